#include "server/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace server {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Equal lengths and equal bytes; the time taken depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<> osRandom(std::span<uint8_t> buf) {
  // RAND_bytes takes an int; our requests are a few bytes, but stay correct for any size.
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = std::min<size_t>(buf.size() - done, 1 << 20);
    if (RAND_bytes(buf.data() + done, static_cast<int>(n)) != 1) {
      unsigned long e = ERR_get_error();
      char text[256] = "unknown error";
      if (e != 0) ERR_error_string_n(e, text, sizeof text);
      return base::Err(fmt::format("secure random source failed: {}", text));
    }
    done += n;
  }
  return {};
}

std::string sysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// ---- dates: RFC 3339 in local time, nanoseconds with trailing zeros dropped ----

std::string formatTime(SysTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<SysTime> parseTime(std::string_view s) {
  using namespace std::chrono;
  auto num = [&s](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, &Y) || !num(5, 2, &M) || !num(8, 2, &D) || !num(11, 2, &h) || !num(14, 2, &m) ||
      !num(17, 2, &sec))
    return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      i++;
    }
    if (i == start || i - start > 9) return std::nullopt;
    for (size_t k = i - start; k < 9; k++) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Whole seconds first (no four-digit year overflows them), then only a time that the
  // system clock's nanoseconds can hold (about the years 1678 to 2261) is taken.
  const sys_seconds whole = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  const auto earliest = ceil<seconds>(system_clock::time_point::min()) + seconds(1);
  const auto latest = floor<seconds>(system_clock::time_point::max()) - seconds(1);
  if (whole.time_since_epoch() < earliest.time_since_epoch() || whole.time_since_epoch() > latest.time_since_epoch())
    return std::nullopt;
  return time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(nanoseconds(nanos));
}

// ---- the store file ----

// Two-blank indentation, origins in ascending byte order, "hash" before "created", no final
// line end, "{}" for an empty store; "<", ">" and "&" written as escapes like all our JSON.
std::string encodeStore(const std::map<std::string, pairRecord>& records) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [origin, rec] : records) {  // std::map: ascending byte order
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["hash"] = rec.Hash;
    r["created"] = formatTime(rec.Created);
    root[origin] = std::move(r);
  }
  std::string text = root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The records of a store file. Anything but a JSON object gives none; within the object, a
// member that is not a record with a text "hash" is skipped, and an unreadable "created" date
// leaves the record with the zero date (the date is never used for decisions).
std::map<std::string, pairRecord> decodeStore(const std::string& text) {
  std::map<std::string, pairRecord> out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;  // also a parse failure (discarded)
  for (const auto& [origin, value] : doc.items()) {
    if (!value.is_object()) continue;
    auto hash = value.find("hash");
    if (hash == value.end() || !hash->is_string()) continue;
    pairRecord rec;
    rec.Hash = hash->get<std::string>();
    auto created = value.find("created");
    if (created != value.end() && created->is_string()) {
      if (std::optional<SysTime> t = parseTime(created->get<std::string>())) rec.Created = *t;
    }
    out[origin] = std::move(rec);
  }
  return out;
}

// Creates `dir` and its missing parents, each with owner-only permissions. Existing folders
// are left as they are.
base::Result<> mkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Err(sysError("mkdir", dir.string(), ENOTDIR));
  }
  std::filesystem::path parent = dir.parent_path();
  if (parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Err(sysError("mkdir", dir.string(), errno));
  return {};
}

base::Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string hashToken(std::string_view token) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    return std::string();  // never equal to a stored hash
  }
  return base::HexEncode(std::span<const uint8_t>(md.data(), len));
}

pairing::pairing(std::string path) : random(osRandom), path_(std::move(path)) {}

std::unique_ptr<pairing> loadPairing(const std::string& path) {
  auto p = std::make_unique<pairing>(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return p;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return p;
  p->records_ = decodeStore(buf.str());
  return p;
}

base::Result<> pairing::saveLocked() {
  std::string data = encodeStore(records_);
  std::filesystem::path file(path_);
  if (auto r = mkdirAll(file.parent_path()); !r) return r;

  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(sysError("open", tmp, errno));
  // A stale temporary file may carry wider permissions; the store is the owner's alone.
  base::Result<> r;
  if (::fchmod(fd, 0600) != 0) r = base::Err(sysError("chmod", tmp, errno));
  if (r) r = writeAll(fd, data, tmp);
  // On disk before it replaces the old store, so a crash never leaves a truncated file.
  if (r && ::fsync(fd) != 0) r = base::Err(sysError("sync", tmp, errno));
  if (::close(fd) != 0 && r) r = base::Err(sysError("close", tmp, errno));
  if (r && ::rename(tmp.c_str(), path_.c_str()) != 0) r = base::Err(sysError("rename " + tmp, path_, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

bool pairing::paired(const std::string& origin) {
  std::scoped_lock lock(mu_);
  return records_.contains(origin);
}

bool pairing::check(const std::string& origin, std::string_view token) {
  std::scoped_lock lock(mu_);
  auto it = records_.find(origin);
  if (it == records_.end()) return false;
  if (token.size() < kTokenBytes) return false;
  return constantTimeEqual(hashToken(token), it->second.Hash);
}

base::Result<std::string> pairing::drawCodeLocked() {
  // Rejection sampling over 32-bit draws: values at or above the largest multiple of 1,000,000
  // are drawn again, so every code is equally likely. A real source almost never rejects; the
  // cap only keeps a broken one from spinning forever.
  constexpr uint64_t kRange = 1000000;
  constexpr uint64_t kLimit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % kRange);
  for (int attempt = 0; attempt < 64; attempt++) {
    std::array<uint8_t, 4> b{};
    if (auto r = random(b); !r) return std::unexpected(r.error());
    uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | uint64_t{b[3]};
    OPENSSL_cleanse(b.data(), b.size());
    if (v < kLimit) return fmt::format("{:06d}", v % kRange);
  }
  return base::Err("secure random source failed: no usable number");
}

base::Result<std::string> pairing::begin(const std::string& origin) {
  std::scoped_lock lock(mu_);
  net::TimePoint now = this->now();
  if (lastCode_ && now - *lastCode_ < kCodeSpacing) return base::Err("wait a moment before asking for a new code");
  base::Result<std::string> code = drawCodeLocked();
  if (!code) return code;
  if (!code_.empty()) OPENSSL_cleanse(code_.data(), code_.size());
  code_ = *code;
  codeFor_ = origin;
  codeExp_ = now + kCodeLifetime;
  tries_ = 0;
  lastCode_ = now;
  return code;
}

base::Result<std::string> pairing::finish(const std::string& origin, std::string_view entered) {
  std::scoped_lock lock(mu_);
  const net::TimePoint now = this->now();
  std::erase_if(fails_, [now](net::TimePoint t) { return now - t >= kFailWindow; });
  if (fails_.size() >= kFailsPerWindow) return base::Err("too many wrong codes. Wait a minute and try again");
  if (code_.empty() || codeFor_ != origin || now > codeExp_) return base::Err("the code has expired. Ask for a new code");

  if (!constantTimeEqual(base::TrimSpace(entered), code_)) {
    tries_++;
    fails_.push_back(now);
    if (tries_ < kTriesPerCode) return base::Err("wrong code. Type the 6 digits Corvane Voza shows");
    OPENSSL_cleanse(code_.data(), code_.size());
    code_.clear();
    return base::Err("wrong code too many times. Ask for a new code");
  }

  OPENSSL_cleanse(code_.data(), code_.size());
  code_.clear();  // used up, whatever happens next
  std::array<uint8_t, kTokenBytes> raw{};
  if (auto r = random(raw); !r) return std::unexpected(r.error());
  std::string token = base::HexEncode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  records_[origin] = pairRecord{hashToken(token), wallNow()};
  if (auto r = saveLocked(); !r) {
    OPENSSL_cleanse(token.data(), token.size());
    return std::unexpected(r.error());
  }
  return token;
}

base::Result<> pairing::forget(const std::string& origin) {
  std::scoped_lock lock(mu_);
  if (origin.empty()) {
    records_.clear();
  } else {
    records_.erase(origin);
  }
  return saveLocked();  // the change in memory stands either way
}

}  // namespace server
