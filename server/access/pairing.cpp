#include "server/access/pairing.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os.h"
#include "base/text.h"

namespace server {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// What the page is told when the store cannot be written: the reason alone, never the path
// (the log gets the whole text).
base::Error saveError(const base::Error& e) {
  const base::FileError* f = e.As<base::FileError>();
  std::string reason = f != nullptr ? f->reason : e.message();
  return base::Error::WithDetail("Corvane Voza cannot save its pairings: " + reason,
                                 pairingSaveFailure{e.message()});
}

// ---- dates: RFC 3339 in local time, nanoseconds with trailing zeros dropped ----

std::string formatTime(SysTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  const base::LocalTime local = base::ToLocalTime(tt);
  const std::tm& tm = local.tm;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = local.utcOffset;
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
// leaves the record with the zero date (the date is never used for decisions). Member names
// of a record are matched without regard to letter case, the later of two winning; null
// leaves a member unset.
std::map<std::string, pairRecord> decodeStore(const std::string& text) {
  std::map<std::string, pairRecord> out;
  // Ordered, so that members are seen in the order of the text.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;  // also a parse failure (discarded)
  for (const auto& [origin, value] : doc.items()) {
    if (!value.is_object()) continue;
    std::optional<std::string> hash;
    bool badHash = false;
    std::optional<std::string> created;
    for (const auto& [name, member] : value.items()) {
      if (member.is_null()) continue;
      if (base::EqualFoldAscii(name, "hash")) {
        badHash = !member.is_string();
        hash = badHash ? std::nullopt : std::optional<std::string>(member.get<std::string>());
      } else if (base::EqualFoldAscii(name, "created")) {
        created = member.is_string() ? std::optional<std::string>(member.get<std::string>()) : std::nullopt;
      }
    }
    if (badHash || !hash) continue;
    pairRecord rec;
    rec.Hash = std::move(*hash);
    if (created) {
      if (std::optional<SysTime> t = parseTime(*created)) rec.Created = *t;
    }
    out[origin] = std::move(rec);
  }
  return out;
}

// The host and port of an origin as the console shows a site: what follows "scheme://",
// without a final "/".
std::string_view siteOf(std::string_view origin) {
  size_t at = origin.find("://");
  if (at == std::string_view::npos) return std::string_view();
  std::string_view rest = origin.substr(at + 3);
  while (rest.ends_with("/")) rest.remove_suffix(1);
  return rest;
}

}  // namespace

std::string hashToken(std::string_view token) { return base::Sha256Hex(token); }

pairing::pairing(std::string path) : random(base::SecureRandom), path_(std::move(path)) {}

std::unique_ptr<pairing> loadPairing(const std::string& path) {
  auto p = std::make_unique<pairing>(path);
  auto content = base::ReadWholeFile(path);
  if (content && *content) p->records_ = decodeStore(**content);
  return p;
}

bool pairing::codeOpen() {
  std::scoped_lock lock(mu_);
  return !code_.empty();
}

base::Result<> pairing::saveLocked() {
  std::string data = encodeStore(records_);
  const std::string folder = base::ParentDir(path_);
  if (auto r = base::MakeDirs(folder); !r) return base::Err(saveError(r.error()));
  if (auto r = base::ReplaceWholeFile(path_, data); !r) return base::Err(saveError(r.error()));
  return {};
}

bool pairing::paired(const std::string& origin) {
  std::scoped_lock lock(mu_);
  return records_.contains(origin);
}

bool pairing::check(const std::string& origin, std::string_view token, uint64_t* epoch) {
  std::scoped_lock lock(mu_);
  auto it = records_.find(origin);
  if (it == records_.end()) return false;
  if (token.size() < kTokenBytes) return false;
  if (!base::ConstantTimeEqual(hashToken(token), it->second.Hash)) return false;
  if (epoch != nullptr) *epoch = forgets_.load();
  return true;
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
    base::SecureWipe(b.data(), b.size());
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
  if (!code_.empty() && codeFor_ == origin) {
    // The page asked again (a second press, a reload): the code it had is no longer the one.
    replaced_.push_back(code_);
    if (replaced_.size() > kReplacedKept) {
      base::SecureWipe(replaced_.front().data(), replaced_.front().size());
      replaced_.pop_front();
    }
    base::SecureWipe(code_.data(), code_.size());
  } else {
    dropCodeLocked();
  }
  code_ = *code;
  codeFor_ = origin;
  codeExp_ = now + kCodeLifetime;
  tries_ = 0;
  lastCode_ = now;
  return code;
}

base::Result<std::string> pairing::finish(const std::string& origin, std::string_view entered, uint64_t* epoch) {
  std::scoped_lock lock(mu_);
  const net::TimePoint now = this->now();
  std::erase_if(fails_, [now](net::TimePoint t) { return now - t >= kFailWindow; });
  if (fails_.size() >= kFailsPerWindow) return base::Err("too many wrong codes. Wait a minute and try again");
  if (code_.empty() || codeFor_ != origin || now > codeExp_) return base::Err("the code has expired. Ask for a new code");

  // As the console shows it ("401 634") or typed with blanks around it: blanks do not count.
  std::string typed = base::RemoveSpace(entered);
  const bool match = base::ConstantTimeEqual(typed, code_);
  // Every replaced code is compared, so the time taken tells nothing about which one it was.
  bool replaced = false;
  for (const std::string& old : replaced_) replaced |= base::ConstantTimeEqual(typed, old);
  base::SecureWipe(typed.data(), typed.size());
  if (!match && replaced) return base::Err("the code has expired. Ask for a new code");
  if (!match) {
    tries_++;
    fails_.push_back(now);
    if (tries_ < kTriesPerCode) return base::Err("wrong code. Type the 6 digits Corvane Voza shows");
    dropCodeLocked();
    return base::Err("wrong code too many times. Ask for a new code");
  }

  dropCodeLocked();  // used up, whatever happens next
  std::array<uint8_t, kTokenBytes> raw{};
  if (auto r = random(raw); !r) return std::unexpected(r.error());
  std::string token = base::HexEncode(raw);
  base::SecureWipe(raw.data(), raw.size());
  // A store that cannot be saved keeps what it had: no pairing without its token at the page.
  std::optional<pairRecord> previous;
  if (auto it = records_.find(origin); it != records_.end()) previous = it->second;
  records_[origin] = pairRecord{hashToken(token), wallNow()};
  if (auto r = saveLocked(); !r) {
    if (previous) {
      records_[origin] = *previous;
    } else {
      records_.erase(origin);
    }
    base::SecureWipe(token.data(), token.size());
    return std::unexpected(r.error());
  }
  if (epoch != nullptr) *epoch = forgets_.load();
  return token;
}

void pairing::dropCodeLocked() {
  base::SecureWipe(code_.data(), code_.size());
  code_.clear();
  for (std::string& old : replaced_) base::SecureWipe(old.data(), old.size());
  replaced_.clear();
}

base::Result<> pairing::forgetLocked(const std::vector<std::string>& origins) {
  {
    std::scoped_lock lock(epochMu_);
    const uint64_t n = forgets_.load() + 1;
    for (const std::string& o : origins) {
      records_.erase(o);
      lastForget_[o] = n;
    }
    forgets_.store(n);
  }
  return saveLocked();  // the change in memory stands either way
}

base::Result<> pairing::forget(const std::string& origin) {
  std::scoped_lock lock(mu_);
  std::vector<std::string> gone;
  for (const auto& [o, rec] : records_) {
    if (origin.empty() || o == origin) gone.push_back(o);
  }
  return forgetLocked(gone);
}

base::Result<std::vector<std::string>> pairing::ForgetSite(std::string_view site) {
  std::scoped_lock lock(mu_);
  std::vector<std::string> gone;
  const bool exact = site.find("://") != std::string_view::npos;
  for (const auto& [o, rec] : records_) {  // ascending order
    if (site.empty() || (exact ? o == site : base::EqualFoldAscii(siteOf(o), site))) gone.push_back(o);
  }
  if (gone.empty() && !site.empty()) return gone;
  if (auto r = forgetLocked(gone); !r) return std::unexpected(r.error());
  return gone;
}

bool pairing::stillPaired(const std::string& origin, std::atomic<uint64_t>& epoch) {
  const uint64_t seen = epoch.load();
  if (forgets_.load() == seen) return true;  // nothing forgotten since the proof
  std::scoped_lock lock(epochMu_);
  auto it = lastForget_.find(origin);
  if (it != lastForget_.end() && it->second > seen) return false;
  epoch.store(forgets_.load());
  return true;
}

}  // namespace server
