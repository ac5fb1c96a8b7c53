#include "net/ip.h"

#include <algorithm>

namespace net {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields 0..255 without leading zeros, separated by single dots, nothing else.
bool parseV4(std::string_view s, uint8_t out[4]) {
  size_t i = 0;
  for (int field = 0; field < 4; field++) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (i - start == 3) return false;  // more than three digits
      value = value * 10 + (s[i] - '0');
      i++;
    }
    size_t len = i - start;
    if (len == 0) return false;
    if (len > 1 && s[start] == '0') return false;  // leading zero
    if (value > 255) return false;
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

// RFC 4291 text form without zone: up to eight groups of one to four hexadecimal digits, at
// most one "::" standing for one or more zero groups, and optionally an IPv4 address in place
// of the last two groups.
bool parseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip = {};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  int n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;  // "::"
  }
  while (n < 16) {
    // One group: hexadecimal digits, or an embedded IPv4 address.
    size_t start = i;
    int value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      if (i - start == 4) return false;
      value = value * 16 + hexValue(s[i]);
      i++;
    }
    if (i == start) return false;  // empty group
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 from the start of this group to the end of the text.
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      uint8_t v4[4];
      if (!parseV4(s.substr(start), v4)) return false;
      std::copy(v4, v4 + 4, ip.begin() + n);
      n += 4;
      i = s.size();
      break;
    }
    ip[n] = static_cast<uint8_t>(value >> 8);
    ip[n + 1] = static_cast<uint8_t>(value);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = n;
      i++;
      if (i == s.size()) break;  // trailing "::"
    } else if (i == s.size()) {
      return false;  // a single trailing ':'
    }
  }
  if (i != s.size()) return false;  // text left after eight groups
  if (n < 16) {
    if (ellipsis < 0) return false;  // too short
    int shift = 16 - n;
    for (int j = n - 1; j >= ellipsis; j--) ip[j + shift] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + shift, uint8_t{0});
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

std::string v4String(const uint8_t* b) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; i++) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
  return out;
}

// "0".."32" or "0".."128": decimal, no sign, no leading zeros.
std::optional<int> parseBits(std::string_view s, int max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.family_ = 4;
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

IP IP::V4(uint32_t h) {
  return V4(static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h));
}

IP IP::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IP ip;
  ip.family_ = 6;
  ip.b_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view s) {
  // A dot before any colon means IPv4 (which never carries a zone).
  size_t colon = s.find(':');
  size_t dot = s.find('.');
  if (colon == std::string_view::npos) {
    if (dot == std::string_view::npos) return std::nullopt;
    uint8_t b[4];
    if (!parseV4(s, b)) return std::nullopt;
    return V4(b[0], b[1], b[2], b[3]);
  }
  std::string_view addr = s;
  std::string zone;
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    addr = s.substr(0, pct);
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
  }
  std::array<uint8_t, 16> b;
  if (!parseV6(addr, b)) return std::nullopt;
  return V6(b, std::move(zone));
}

bool IP::is4in6() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; i++)
    if (b_[i] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

IP IP::Unmap() const {
  if (!is4in6()) return *this;
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

std::array<uint8_t, 16> IP::bytes16() const {
  std::array<uint8_t, 16> out = b_;
  if (family_ == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
  }
  return out;
}

uint32_t IP::v4() const {
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) | uint32_t{b_[15]};
}

// The three predicates look through the IPv4-mapped form and ignore the zone: "::ffff:0.0.0.0"
// and "::%eth0" are unspecified addresses all the same.
bool IP::IsUnspecified() const {
  IP u = Unmap();
  if (u.family_ == 4) return u.v4() == 0;
  if (u.family_ == 6) return std::all_of(u.b_.begin(), u.b_.end(), [](uint8_t x) { return x == 0; });
  return false;
}

bool IP::IsMulticast() const {
  IP u = Unmap();
  if (u.family_ == 4) return (u.b_[12] & 0xf0) == 0xe0;
  if (u.family_ == 6) return u.b_[0] == 0xff;
  return false;
}

bool IP::IsLoopback() const {
  IP u = Unmap();
  if (u.family_ == 4) return u.b_[12] == 127;
  if (u.family_ == 6) {
    for (int i = 0; i < 15; i++)
      if (u.b_[i] != 0) return false;
    return u.b_[15] == 1;
  }
  return false;
}

std::string IP::String() const {
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) return v4String(&b_[12]);
  std::string out;
  out.reserve(46 + zone_.size());
  if (is4in6()) {
    out = "::ffff:" + v4String(&b_[12]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
    // Longest run of two or more zero groups, the first one on a tie.
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) j++;
      if (j - i > bestLen && j - i >= 2) {
        best = i;
        bestLen = j - i;
      }
      i = j;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (i > 0 && i != best + bestLen) out.push_back(':');
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (g[i] >> shift) & 0xf;
        if (d != 0 || started || shift == 0) {
          out.push_back(kHex[d]);
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const IP& a, const IP& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.b_ <=> b.b_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash);
  if (addr.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = IP::Parse(addr);
  if (!ip) return std::nullopt;
  std::optional<int> bits = parseBits(s.substr(slash + 1), ip->is4() ? 32 : 128);
  if (!bits) return std::nullopt;
  return Prefix(std::move(*ip), *bits);
}

Prefix Prefix::Masked() const {
  if (!valid()) return *this;
  std::array<uint8_t, 16> b = addr_.bytes16();
  int total = addr_.is4() ? 32 : 128;
  int offset = addr_.is4() ? 96 : 0;  // IPv4 lives in the last 32 bits
  for (int bit = bits_; bit < total; bit++) {
    int k = offset + bit;
    b[k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8)));
  }
  IP ip = addr_.is4() ? IP::V4(b[12], b[13], b[14], b[15]) : IP::V6(b);
  return Prefix(std::move(ip), bits_);
}

bool Prefix::Contains(const IP& ip) const {
  if (!valid() || !ip.valid() || !ip.zone().empty()) return false;
  if (ip.is4() != addr_.is4()) return false;
  std::array<uint8_t, 16> a = addr_.bytes16();
  std::array<uint8_t, 16> b = ip.bytes16();
  int offset = addr_.is4() ? 96 : 0;
  int total = addr_.is4() ? 32 : 128;
  int bits = std::min(bits_, total);
  for (int bit = 0; bit < bits; bit++) {
    int k = offset + bit;
    uint8_t m = static_cast<uint8_t>(0x80 >> (k % 8));
    if ((a[k / 8] & m) != (b[k / 8] & m)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!valid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace net
