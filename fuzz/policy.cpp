// The text handling of the access rules: the origin rule, the host rule and resolve, with
// configured origins and allow entries taken from the input. resolve gets an injected lookup
// that never reaches the system's resolver: it either fails at once or answers with addresses
// taken from the input.
//
// Checks:
//  - the origin rule ignores letter case of configured entries and their trailing slashes,
//    and more entries or the development rule only ever add to what is served;
//  - the host rule accepts only texts of the form name:port with the exact decimal port;
//  - a resolved address is in output form, passes the target rule, resolves again to itself,
//    and a refusal by the target rule is always errNotLocal itself;
//  - SafeOrigin only ever removes a prefix.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "net/conn.h"
#include "net/ip.h"
#include "server/access/security.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t flags = in.u8();
  std::vector<std::string> configured, allow;
  for (int i = 0, n = in.u8() % 4; i < n; i++) configured.push_back(in.shortText());
  for (int i = 0, n = in.u8() % 4; i < n; i++) allow.push_back(in.shortText());
  std::vector<net::IP> answer;
  for (int i = 0, n = in.u8() % 4; i < n; i++) {
    if (auto ip = net::IP::Parse(in.shortText())) answer.push_back(*ip);
  }
  int64_t port = int64_t(int16_t(in.u16())) * ((flags & 0x10) ? 3 : 1);
  std::string text = in.text(in.left());

  // ---- origin ----
  bool noDev = flags & 1;
  bool allowed = server::originAllowed(text, configured, noDev);
  if (text.empty() || text == "null") FUZZ_CHECK(!allowed);
  // More configured entries can only add to what is served.
  if (allowed) {
    std::vector<std::string> more = configured;
    more.push_back("https://other.example");
    FUZZ_CHECK(server::originAllowed(text, more, noDev), text);
  }
  if (allowed && !noDev) FUZZ_CHECK(server::originAllowed(text, configured, false));
  if (server::originAllowed(text, configured, true)) FUZZ_CHECK(server::originAllowed(text, configured, false));
  // Upper-casing a configured entry changes nothing.
  {
    std::vector<std::string> upper = configured;
    for (auto& c : upper)
      for (char& ch : c) ch = (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch;
    FUZZ_CHECK(server::originAllowed(text, upper, noDev) == allowed, text);
    std::vector<std::string> slashed = configured;
    for (auto& c : slashed) c += "//";
    FUZZ_CHECK(server::originAllowed(text, slashed, noDev) == allowed, text);
  }

  // ---- host ----
  int64_t hp = (flags & 2) ? 8547 : (port < 0 ? -port : port);
  if (server::hostAllowedFor(text, hp)) {
    size_t colon = text.rfind(':');
    FUZZ_CHECK(colon != std::string::npos);
    std::string name = text.substr(0, colon), p = text.substr(colon + 1);
    FUZZ_CHECK(p == std::to_string(hp), text);
    FUZZ_CHECK(name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == "::1", text);
  }

  // ---- resolve ----
  bool answers = flags & 4;
  int lookups = 0;
  server::LookupFunc lookup = [&](std::string_view, net::Duration limit) -> base::Result<std::vector<net::IP>> {
    lookups++;
    FUZZ_CHECK(limit > net::Duration::zero());
    if (!answers || answer.empty()) return base::Err("no such host");
    return answer;
  };
  auto r = server::resolveWith(text, port, allow, lookup);
  if (port < 1 || port > 65535) FUZZ_CHECK(!r && lookups == 0);
  if (r) {
    std::string host, p;
    FUZZ_CHECK(net::SplitHostPort(*r, &host, &p), *r);
    FUZZ_CHECK(p == std::to_string(port), *r);
    auto ip = net::IP::Parse(host);
    FUZZ_CHECK(ip.has_value(), *r);
    FUZZ_CHECK(ip->String() == host, *r);  // output form
    FUZZ_CHECK(!ip->is4in6(), *r);         // unmapped
    FUZZ_CHECK(server::targetAllowedFor(*ip, allow), *r);
    // Resolving the answer again gives the same answer, without any lookup.
    int before = lookups;
    auto again = server::resolveWith(host, port, allow, lookup);
    FUZZ_CHECK(again && *again == *r, *r);
    FUZZ_CHECK(lookups == before, *r);
  } else if (r.error().message() == server::errNotLocal.message()) {
    FUZZ_CHECK(r.error().Is(server::errNotLocal), "a copy of errNotLocal instead of the value itself");
  }
  if (auto ip = net::IP::Parse(text)) {
    FUZZ_CHECK(!server::targetAllowedFor(*ip, allow) || !ip->Unmap().IsMulticast());
    FUZZ_CHECK(!server::targetAllowedFor(*ip, allow) || !ip->Unmap().IsUnspecified());
    if (server::IsPrivate(*ip) && !ip->Unmap().IsMulticast()) FUZZ_CHECK(server::targetAllowedFor(*ip, allow));
  }

  // ---- display form ----
  std::string safe = server::SafeOrigin(text);
  FUZZ_CHECK(safe.size() <= text.size() && text.compare(text.size() - safe.size(), safe.size(), safe) == 0);
  return 0;
}
