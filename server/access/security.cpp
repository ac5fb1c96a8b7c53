#include "server/access/security.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "net/lookup.h"
#include "server/build_settings.h"

namespace server {

const base::Error& errNotLocal = base::Error::Sentinel(
    "this address is not on your local network. Corvane Voza only connects to local network addresses; "
    "to allow another one, run: corvane-voza allow <address>");

namespace {

// ---- origins ----

// The parts of an origin URL that the origin rule looks at.
struct OriginURL {
  std::string scheme;    // lower case
  std::string_view host;      // host part as written, with its port: "[::1]:3000"
  std::string_view hostname;  // without port and brackets: "::1"
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// A character of a registered host name: letters, digits, the unreserved and sub-delimiter
// marks, and bytes of multi-byte UTF-8 text. No percent escapes.
bool isHostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// A strict reading of an origin as a URL "scheme://host[:port][/][?query][#fragment]".
// Query and fragment are cut off unexamined. Refused (nullopt): control characters anywhere,
// a missing or malformed scheme, user information, a malformed host, a port that is not
// decimal. A URL without an authority ("file:", "https:x", a bare word) gives an empty host;
// a path is returned for the caller to judge.
std::optional<OriginURL> parseOrigin(std::string_view s, std::string_view* path) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);

  OriginURL u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return std::nullopt;
  for (size_t i = 0; i < colon; i++) {
    char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = base::AsciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) {
    *path = rest;  // no authority: no host
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  *path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information

  std::string_view name, port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      hasPort = true;
      port = after.substr(1);
    }
    // Only an IPv6 address goes in brackets (zones are not written in origins).
    std::optional<net::IP> ip = net::IP::Parse(name);
    if (!ip || !ip->is6() || !ip->zone().empty()) return std::nullopt;
  } else {
    size_t c = authority.find(':');
    name = authority.substr(0, c);
    if (c != std::string_view::npos) {
      hasPort = true;
      port = authority.substr(c + 1);
    }
    for (char ch : name)
      if (!isHostChar(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  if (hasPort && !allDigits(port)) return std::nullopt;
  u.host = authority;
  u.hostname = name;
  return u;
}

// ---- targets ----

std::vector<net::Prefix> buildPrivatePrefixes() {
  static constexpr const char* kNets[] = {
      "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
      "127.0.0.0/8", "::1/128",      "fe80::/10",      "fc00::/7",
  };
  std::vector<net::Prefix> out;
  for (const char* n : kNets) {
    std::optional<net::Prefix> p = net::Prefix::Parse(n);
    if (!p) std::abort();  // a broken constant: refuse to run rather than guess
    out.push_back(*p);
  }
  return out;
}

// Built once at start-up, read-only afterwards.
const std::vector<net::Prefix> privatePrefixes = buildPrivatePrefixes();

}  // namespace

bool originAllowed(std::string_view origin, const std::vector<std::string>& configured, bool noDevOrigins) {
  if (origin.empty() || origin == "null") return false;
  std::string_view path;
  std::optional<OriginURL> u = parseOrigin(origin, &path);
  if (!u || u->host.empty()) return false;
  if (!path.empty() && path != "/") return false;

  std::string key = u->scheme + "://" + base::AsciiLower(u->host);
  auto matches = [&key](std::string_view candidate) {
    while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
    return base::EqualFoldAscii(candidate, key);
  };
  for (std::string_view c : builtinOrigins)
    if (matches(c)) return true;
  for (const std::string& c : configured)
    if (matches(c)) return true;

  if (!noDevOrigins && u->scheme == "http" && (u->hostname == "localhost" || u->hostname == "127.0.0.1"))
    return true;
  return false;
}

bool hostAllowedFor(std::string_view host, int64_t port) {
  std::string name, portText;
  if (!net::SplitHostPort(host, &name, &portText)) return false;
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]" && name != "::1") return false;
  return portText == std::to_string(port);
}

bool IsPrivate(const net::IP& ip) {
  net::IP u = ip.Unmap();
  for (const net::Prefix& p : privatePrefixes)
    if (p.Contains(u)) return true;
  return false;
}

bool targetAllowedFor(const net::IP& ip, const std::vector<std::string>& allow) {
  net::IP u = ip.Unmap();
  if (!u.valid() || u.IsUnspecified() || u.IsMulticast()) return false;
  if (IsPrivate(u)) return true;
  for (const std::string& entry : allow) {
    if (std::optional<net::Prefix> p = net::Prefix::Parse(entry)) {
      if (p->Contains(u)) return true;
    } else if (std::optional<net::IP> a = net::IP::Parse(entry)) {
      if (a->Unmap() == u) return true;
    }
  }
  return false;
}

std::optional<std::string> allowEntryProblem(std::string_view entry) {
  if (net::Prefix::Parse(entry) || net::IP::Parse(entry)) return std::nullopt;
  return "not an IP address or network, such as 203.0.113.7 or 203.0.113.0/28";
}

bool AllowEntryIsLocal(std::string_view entry) {
  if (std::optional<net::Prefix> p = net::Prefix::Parse(entry)) {
    const net::IP first = p->Masked().addr();
    for (const net::Prefix& local : privatePrefixes) {
      if (local.bits() <= p->bits() && local.Contains(first)) return true;
    }
    return false;
  }
  std::optional<net::IP> a = net::IP::Parse(entry);
  return a && IsPrivate(*a);
}

std::optional<std::string> originEntryProblem(std::string_view entry) {
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  std::string_view path;
  std::optional<OriginURL> u = parseOrigin(entry, &path);
  // A browser's origin is compared as scheme, "://" and host: nothing else ever matches.
  if (u && !u->host.empty() && !path.empty()) {
    return "an origin has no path: only scheme, \"://\", host and an optional port, such as https://plc.example";
  }
  if (!u || u->host.empty() || !base::EqualFoldAscii(entry, u->scheme + "://" + std::string(u->host))) {
    return "not an origin: scheme, \"://\", host and an optional port, such as https://plc.example";
  }
  return std::nullopt;
}

base::Result<std::string> resolveWith(std::string_view host, int64_t port, const std::vector<std::string>& allow,
                                      const LookupFunc& lookup) {
  if (port < 1 || port > 65535) return base::Err("port must be 1..65535");
  std::string_view h = base::TrimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h.empty()) return base::Err("type the PLC's IP address");

  if (std::optional<net::IP> ip = net::IP::Parse(h)) {
    if (!targetAllowedFor(*ip, allow)) return base::Err(errNotLocal);
    const net::IP u = ip->Unmap();
    if (!u.is4()) return net::JoinHostPort(u.String(), static_cast<int>(port));
    // The common case on every request, written without the general formatter.
    const uint32_t v = u.v4();
    std::string out;
    out.reserve(21);
    char num[8];
    auto append = [&out, &num](uint32_t n) { out.append(num, std::to_chars(num, num + sizeof num, n).ptr); };
    for (int shift = 24; shift >= 0; shift -= 8) {
      append((v >> shift) & 0xff);
      out += shift != 0 ? '.' : ':';
    }
    append(static_cast<uint32_t>(port));
    return out;
  }

  // A host name: no port, scheme, user or blank in it, and no control characters, which the
  // resolver would read differently (a NUL ends the name early).
  bool name = h.size() <= 253 && h.find_first_of("/ @:") == std::string_view::npos;
  for (char c : h) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) name = false;
  }
  if (!name) return base::Err("not a valid IP address or host name");

  base::Result<std::vector<net::IP>> addrs =
      lookup ? lookup(h, kLookupLimit) : net::LookupIP(h, kLookupLimit);
  if (!addrs || addrs->empty()) return base::Err("cannot find " + std::string(h) + " on the network");
  for (const net::IP& a : *addrs)
    if (!targetAllowedFor(a, allow)) return base::Err(errNotLocal);
  return net::JoinHostPort(addrs->front().Unmap().String(), static_cast<int>(port));
}

std::string SafeOrigin(std::string_view origin) {
  if (origin.starts_with("https://")) origin.remove_prefix(8);
  if (origin.starts_with("http://")) origin.remove_prefix(7);
  return std::string(origin);
}

// ---- the Server's policy methods, over its fixed settings ----

bool Server::OriginAllowed(std::string_view origin) const { return originAllowed(origin, cfg.Origins, NoDevOrigins); }

bool Server::hostAllowed(std::string_view host) const { return hostAllowedFor(host, port); }

bool Server::TargetAllowed(const net::IP& ip) const { return targetAllowedFor(ip, cfg.Allow); }

base::Result<std::string> Server::resolve(std::string_view host, int64_t port) const {
  return resolveWith(host, port, cfg.Allow, lookup);
}

}  // namespace server
