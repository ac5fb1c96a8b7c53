/*
 * Runs tables of inputs through the access rules and the address resolver and compares each
 * decision, dial address or error text with the expected one. No Server is built: settings such as
 * configured origins and allow lists go in as plain arguments, so a row holds its whole input or
 * names a list declared above its table. Most resolver cases put FakeLookup in place of the
 * network, and its record of calls shows whether and how a name was looked up. One test asks the
 * system resolver, for localhost. The tests share no mutable state, so they can run in any order.
 */
#include "server/access/security.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "net/lookup.h"
#include "server/build_settings.h"

namespace server {
namespace {

using std::string;

// Raises ASCII letters only and leaves other bytes alone, which mirrors the ASCII-only case
// folding that the origin rule applies to hosts.
string upper(string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Each origin is judged twice against the same configured list, with development origins on and
// then off. A row whose two answers differ is therefore one that only the development rule lets
// in.
TEST(OriginRule, Decisions) {
  // The table indexes entries 0, 2 and 4, so builtinOrigins needs at least five entries for this
  // test to stay in bounds.
  const string app(builtinOrigins[2]);  // "https://<host>"
  const string appHost = app.substr(8);
  // The first entry keeps its trailing slash to show that the rule strips it before comparing. The
  // last two both shrink to empty text and must match nothing, since the compared key contains at
  // least "://".
  const std::vector<string> configured = {"https://tools.example.org/", "http://intranet.local:8080", "", "/"};
  struct Case {
    string origin;
    bool allowed;     // development origins on
    // The expected answer with noDevOrigins set, when just the built-in and configured origins can
    // match.
    bool allowedNoDev;
  } cases[] = {
      // Absent, opaque, unparsable.
      {"", false, false},
      {"null", false, false},
      {"NULL", false, false},
      {"file://", false, false},
      {"file:///home/user/page.html", false, false},
      {"localhost:5173", false, false},
      {appHost, false, false},
      {"https:" + appHost, false, false},
      {"//" + appHost, false, false},
      {"https://", false, false},
      {"http://:5173", false, false},
      {"1http://localhost", false, false},
      // Built-in and configured origins: letter case ignored, "/" path tolerated, port counts.
      {app, true, true},
      {string(builtinOrigins[0]), true, true},
      {string(builtinOrigins[4]), true, true},
      {"HTTPS://" + appHost, true, true},
      {"https://" + upper(appHost), true, true},
      {app + "/", true, true},
      {app + "?x=1", true, true},   // query not examined
      {app + "#frag", true, true},  // fragment not examined
      {app + "/app", false, false},
      {app + "//", false, false},
      {app + ":443", false, false},
      {app + ":8443", false, false},
      {app + ".evil.example", false, false},
      {"http://" + appHost, false, false},
      {"wss://" + appHost, false, false},
      {"https://user@" + appHost, false, false},
      {"https://user:pw@" + appHost, false, false},
      {"https://evil.example/@" + appHost, false, false},
      {"https://evil.example/" + app, false, false},
      {"https://" + appHost + "@evil.example", false, false},
      {"https://tools.example.org", true, true},
      {"https://TOOLS.example.ORG/", true, true},
      {"http://intranet.local:8080", true, true},
      {"http://intranet.local", false, false},
      {"https://intranet.local:8080", false, false},
      // Development origins: http on localhost or 127.0.0.1, any port.
      {"http://localhost:5173", true, false},
      {"http://localhost", true, false},
      {"http://localhost/", true, false},
      {"http://127.0.0.1", true, false},
      {"http://127.0.0.1:8080", true, false},
      {"HTTP://localhost:3000", true, false},  // the scheme is lowered
      {"https://localhost:5173", false, false},
      {"http://[::1]:3000", false, false},
      {"http://[::1]", false, false},
      {"http://LOCALHOST:3000", false, false},
      {"http://Localhost", false, false},
      {"http://localhost.evil.example", false, false},
      {"http://127.0.0.1.evil.example", false, false},
      {"http://127.0.0.2:3000", false, false},
      {"http://evil.example@localhost", false, false},
      {"http://localhost@evil.example", false, false},
      {"http://localhost:5173/app", false, false},
      {"ws://localhost:5173", false, false},
      {"http://[localhost]:3000", false, false},
      {"http://loc%61lhost:3000", false, false},
      {"http://localhost%00:3000", false, false},
      // Malformed hosts and ports, control characters.
      {"http://localhost:abc", false, false},
      {"http://localhost:-1", false, false},
      {"http://localhost:+80", false, false},
      {"http://localhost:80:80", false, false},
      {"http://local host", false, false},
      {"http://local\\host", false, false},
      {"http://[::1", false, false},
      {"http://[::1]x", false, false},
      {"http://[fe80::1%25eth0]:3000", false, false},
      {"http://[127.0.0.1]:3000", false, false},
      {"http://localhost:5173\r\n", false, false},
      {"http://localhost:5173\n", false, false},
      {string("http://localhost\0:5173", 23), false, false},
      {"http://local\x7fhost", false, false},
      {"\thttp://localhost", false, false},
      {app + "\t", false, false},
      {"http://localhost:5173 ", false, false},
      {" http://localhost:5173", false, false},
      {"https://" + string(100000, 'a') + ".example", false, false},
      {"https://" + string(100000, '[') , false, false},
      {"http://" + string(100000, ':'), false, false},
      {"https://" + string(50000, '@'), false, false},
  };
  for (const auto& c : cases) {
    // Some origins are 100000 characters long, so a failure message shows the first 80 only. The
    // rule itself still gets the full text.
    string shown = c.origin.size() > 80 ? c.origin.substr(0, 80) + "..." : c.origin;
    EXPECT_EQ(originAllowed(c.origin, configured, false), c.allowed) << base::Quote(shown);
    EXPECT_EQ(originAllowed(c.origin, configured, true), c.allowedNoDev) << base::Quote(shown);
  }
  // The table accepts this origin; refusing it with an empty list shows that the acceptance came
  // from the configured entry and not from a built-in one.
  EXPECT_FALSE(originAllowed("https://tools.example.org", {}, false));
}

// With no configured origins and development origins off, the built-in list is the only way left
// for an origin to be accepted.
TEST(OriginRule, BuiltinOriginsAreServedWithNothingConfigured) {
  for (std::string_view o : builtinOrigins) {
    EXPECT_TRUE(originAllowed(o, {}, true)) << o;
    EXPECT_TRUE(o.starts_with("https://")) << o;
  }
}

// The port is compared as text with std::to_string(port), so "localhost:08547" and
// "localhost:+8547" fail although they could be read as 8547. The name is compared exactly, letter
// case included, so "LOCALHOST:8547" fails too, unlike the hosts of built-in and configured
// origins.
TEST(HostRule, OnlyTheBridgesOwnNamesAndPort) {
  struct Case {
    string host;
    // The bridge's own port, given apart from the header so that a mismatch can be tested:
    // "localhost:8547" is refused when this is 9000.
    int64_t port;
    bool allowed;
  } cases[] = {
      {"localhost:8547", 8547, true},
      {"127.0.0.1:8547", 8547, true},
      {"[::1]:8547", 8547, true},
      {"localhost:9000", 9000, true},
      {"localhost:8547", 9000, false},
      {"localhost", 8547, false},
      {"127.0.0.1", 8547, false},
      {"[::1]", 8547, false},
      {"::1", 8547, false},
      {"::1:8547", 8547, false},
      {"localhost:08547", 8547, false},
      {"localhost:+8547", 8547, false},
      {"localhost:8547 ", 8547, false},
      {" localhost:8547", 8547, false},
      {"localhost:", 8547, false},
      {"LOCALHOST:8547", 8547, false},
      {"Localhost:8547", 8547, false},
      {"localhost.:8547", 8547, false},
      {"evil.example:8547", 8547, false},
      {"localhost.evil.example:8547", 8547, false},
      {"127.0.0.2:8547", 8547, false},
      {"0.0.0.0:8547", 8547, false},
      {"[::ffff:127.0.0.1]:8547", 8547, false},
      {"[::1%lo]:8547", 8547, false},
      {":8547", 8547, false},
      {"", 8547, false},
      {"[[::1]]:8547", 8547, false},
      {"localhost:8547\r\n", 8547, false},
      {string("localhost\0:8547", 15), 8547, false},
      {"localhost:8547:8547", 8547, false},
      {string(100000, 'a') + ":8547", 8547, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowedFor(c.host, c.port), c.allowed) << base::Quote(c.host) << " " << c.port;
}

// Parses an address that a test takes for granted. EXPECT is used because ASSERT macros cannot
// stand in a function that returns a value; a mistyped address is reported here and the test goes
// on with the invalid zero address.
net::IP ip(std::string_view s) {
  std::optional<net::IP> a = net::IP::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(net::IP());
}

TEST(TargetRule, LocalNetworks) {
  struct Case {
    string ip;
    bool local;
  } cases[] = {
      {"10.0.0.0", true},          {"10.255.255.255", true},    {"9.255.255.255", false},
      {"11.0.0.0", false},         {"172.16.0.0", true},        {"172.31.255.255", true},
      {"172.15.255.255", false},   {"172.32.0.0", false},       {"192.168.0.1", true},
      {"192.169.0.1", false},      {"169.254.1.1", true},       {"169.255.0.1", false},
      {"127.0.0.1", true},         {"127.200.0.9", true},       {"100.64.0.1", false},
      {"8.8.8.8", false},          {"0.0.0.0", false},          {"::1", true},
      {"::2", false},              {"fe80::1", true},           {"febf:ffff::1", true},
      {"fec0::1", false},          {"fc00::1", true},           {"fdff:ffff::1", true},
      {"fe00::1", false},          {"2001:db8::1", false},      {"::", false},
      {"::ffff:192.168.1.10", true}, {"::ffff:8.8.8.8", false},   {"fe80::1%5", false},
      {"::1%lo", false},           {"::ffff:10.0.0.1%eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivate(ip(c.ip)), c.local) << c.ip;
  // A default-constructed address is not valid and must lie in none of the local prefixes.
  EXPECT_FALSE(IsPrivate(net::IP()));
}

TEST(TargetRule, Decisions) {
  const std::vector<string> none;
  const std::vector<string> public8 = {"8.8.8.8"};
  const std::vector<string> net8 = {"8.8.8.0/24"};
  const std::vector<string> unmasked = {"203.0.113.7/28"};
  // Two entries are needed to cover everything, because an IPv4 network holds no IPv6 address and
  // the other way round.
  const std::vector<string> everything = {"0.0.0.0/0", "::/0"};
  const std::vector<string> zoned = {"fe80::1%5"};
  const std::vector<string> junk = {" 8.8.8.8", "8.8.8.8 ", "8.8.8.8/24 ", "dns.example", "", "8.8.8.008", "/", "%"};
  // A single address is unmapped before the comparison, so this entry admits plain 8.8.4.4. The
  // network below gets no such treatment: it stays IPv6 while the target has become IPv4.
  const std::vector<string> mapped = {"::ffff:8.8.4.4"};
  const std::vector<string> mappedNet = {"::ffff:0.0.0.0/96"};
  struct Case {
    string ip;
    // Refers to one of the lists above or to a temporary made from a row's braces. Aggregate
    // initialization keeps such a temporary alive as long as the array; giving Case a constructor
    // would end that and leave the reference dangling.
    const std::vector<string>& allow;
    bool allowed;
  } cases[] = {
      {"192.168.1.10", none, true},
      {"::ffff:192.168.1.10", none, true},
      {"8.8.8.8", none, false},
      {"8.8.8.8", public8, true},
      {"::ffff:8.8.8.8", public8, true},
      {"8.8.8.9", public8, false},
      {"8.8.8.200", net8, true},
      {"8.8.9.1", net8, false},
      {"203.0.113.0", unmasked, true},
      {"203.0.113.15", unmasked, true},
      {"203.0.113.16", unmasked, false},
      {"8.8.4.4", mapped, true},
      {"8.8.4.4", mappedNet, false},  // a network never spans the families
      {"8.8.8.8", junk, false},
      {"8.8.8.8", everything, true},
      {"2001:db8::1", everything, true},
      // Never the unspecified or multicast addresses, whatever is allowed.
      {"0.0.0.0", everything, false},
      {"::", everything, false},
      {"::ffff:0.0.0.0", everything, false},
      {"::%eth0", {"::%eth0"}, false},
      {"239.1.2.3", everything, false},
      {"224.0.0.1", {"224.0.0.1"}, false},
      {"ff02::1", everything, false},
      {"ff02::1%eth0", {"ff02::1%eth0"}, false},
      {"::ffff:239.1.2.3", everything, false},
      // A zoned address is in no network; only the very same address with its zone admits it.
      {"fe80::1%5", none, false},
      {"fe80::1%5", everything, false},
      {"fe80::1%5", {"fe80::/10"}, false},
      {"fe80::1%5", zoned, true},
      {"fe80::1%6", zoned, false},
      {"fe80::1", zoned, true},  // local anyway
  };
  for (const auto& c : cases) EXPECT_EQ(targetAllowedFor(ip(c.ip), c.allow), c.allowed) << c.ip;
  // The validity check comes before the allow list, so even a list covering both families does not
  // admit the zero address.
  EXPECT_FALSE(targetAllowedFor(net::IP(), everything));
}

// A lookup that answers from a table and records what it was asked.
struct FakeLookup {
  // Keyed by the exact name passed to the lookup. A value may be a list, an empty list or an
  // error, so failed lookups can be scripted as well.
  std::map<string, base::Result<std::vector<net::IP>>> answers;
  std::vector<string> asked;
  std::vector<net::Duration> limits;

  // The returned function holds a pointer to this object, so the FakeLookup must outlive it and
  // stay where it is.
  LookupFunc func() {
    return [this](std::string_view host, net::Duration limit) -> base::Result<std::vector<net::IP>> {
      // Stored as a copy, because the view points into text owned by the caller and may not
      // outlive the call.
      asked.emplace_back(host);
      limits.push_back(limit);
      auto it = answers.find(string(host));
      if (it == answers.end()) return base::Err("no such host");
      return it->second;
    };
  }
};

// Goes through ip(), so a mistyped address in a scripted answer shows up as a test failure.
std::vector<net::IP> ips(std::initializer_list<std::string_view> list) {
  std::vector<net::IP> out;
  for (auto s : list) out.push_back(ip(s));
  return out;
}

// What the allow and disallow commands and the start-up check say about an entry: whether
// the rules use it at all, and whether it only names addresses that are local anyway.
TEST(SettingsEntries, AllowEntries) {
  struct Case {
    string entry;
    bool used, local;
  } cases[] = {
      {"10.1.2.3", true, true},
      {"192.168.7.0/24", true, true},
      {"10.0.0.0/8", true, true},
      {"10.200.0.0/8", true, true},        // host bits set: still the whole of 10/8
      {"172.16.0.0/11", true, false},      // reaches past 172.16.0.0/12
      {"8.0.0.0/6", true, false},          // holds 10/8, and public addresses too
      {"0.0.0.0/0", true, false},
      {"127.0.0.1/32", true, true},
      {"fe80::1", true, true},
      {"fe80::1%eth0", true, false},       // a zoned address is on no network
      {"fd00::/8", true, true},
      {"::ffff:10.0.0.1", true, true},     // compared unmapped
      {"203.0.113.7", true, false},
      {"203.0.113.0/28", true, false},
      {"100.64.0.1", true, false},
      {"bogus", false, false},
      {" 10.0.0.1", false, false},         // blanks are not trimmed in the file
      {"192.168.001.010", false, false},
      {"10.0.0.0/33", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.entry));
    std::optional<string> why = allowEntryProblem(c.entry);
    EXPECT_EQ(!why.has_value(), c.used) << why.value_or("");
    if (why) EXPECT_EQ(*why, "not an IP address or network, such as 203.0.113.7 or 203.0.113.0/28");
    // Checked for unusable entries too: text that parses as neither a network nor an address must
    // come back as not local.
    EXPECT_EQ(AllowEntryIsLocal(c.entry), c.local);
  }
}

TEST(SettingsEntries, OriginEntries) {
  const string notOrigin = "not an origin: scheme, \"://\", host and an optional port, such as https://plc.example";
  const string withPath =
      "an origin has no path: only scheme, \"://\", host and an optional port, such as https://plc.example";
  struct Case {
    string entry;
    string why;  // "" when some origin matches the entry
  } cases[] = {
      {"https://plc.example", ""},
      {"http://intranet.local:8080", ""},
      {"https://tools.example.org/", ""},  // trailing slashes are tolerated
      {"HTTPS://Plc.Example", ""},
      {"http://[fd00::5]:3000", ""},
      {"not a url", notOrigin},
      {"plc.example", notOrigin},
      {"https://", notOrigin},
      {" https://plc.example", notOrigin},
      {"https://user@plc.example", notOrigin},
      {"https://plc.example?x=1", notOrigin},
      {"https://plc.example#top", notOrigin},
      {"https://plc.example:port", notOrigin},
      {"", notOrigin},
      {"null", notOrigin},
      {"https://plc.example/app", withPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.entry));
    EXPECT_EQ(originEntryProblem(c.entry).value_or(""), c.why);
    // An entry said to be usable is one that a browser's origin matches.
    if (c.why.empty()) {
      string origin = c.entry;
      while (origin.ends_with("/")) origin.pop_back();
      // Ties the two functions together: the origin must pass with the entry configured and, on
      // the next line, fail without it. Development origins are off in both calls, so the entry
      // alone makes the difference.
      EXPECT_TRUE(originAllowed(origin, {c.entry}, true));
      EXPECT_FALSE(originAllowed(origin, {}, true));
    }
  }
}

TEST(Resolve, AddressesNamesAndRefusals) {
  // 249 letters plus the 4 of ".lan" make 253, the longest name accepted. The next constant is one
  // longer and must be refused without a lookup.
  const string name253 = string(249, 'p') + ".lan";
  const string name254 = string(250, 'p') + ".lan";
  FakeLookup fake;
  fake.answers.emplace("plc.lan", ips({"192.168.1.20"}));
  fake.answers.emplace("plc6.lan", ips({"fe80::20"}));
  fake.answers.emplace("mapped.lan", ips({"::ffff:10.0.0.7", "10.0.0.8"}));
  fake.answers.emplace("mixed.lan", ips({"192.168.1.5", "8.8.8.8"}));
  fake.answers.emplace("public.lan", ips({"8.8.8.8"}));
  fake.answers.emplace("zoned.lan", ips({"fe80::1%eth0"}));
  fake.answers.emplace("empty.lan", std::vector<net::IP>{});
  // A timeout, an empty answer and an unknown name all end in the same "cannot find" text; the
  // lookup's own error is not passed on.
  fake.answers.emplace("slow.lan", base::Result<std::vector<net::IP>>(std::unexpected(net::ErrTimeout)));
  fake.answers.emplace(name253, ips({"10.1.1.1"}));
  const LookupFunc lookup = fake.func();

  const string notLocal = errNotLocal.message();
  const string invalid = "not a valid IP address or host name";
  const std::vector<string> none;
  struct Case {
    string host;
    // The port is checked before the host, so the row with an empty host and port 0 expects the
    // port message and not the request for an address.
    int64_t port;
    std::vector<string> allow;
    string want;  // the dial address, or the error text
    bool ok;
    bool looksUp = false;
  } cases[] = {
      {"", 0, {}, "port must be 1..65535", false},
      {"192.168.1.10", 65536, {}, "port must be 1..65535", false},
      {"192.168.1.10", -1, {}, "port must be 1..65535", false},
      {"192.168.1.10", 1, {}, "192.168.1.10:1", true},
      {"192.168.1.10", 65535, {}, "192.168.1.10:65535", true},
      {"", 502, {}, "type the PLC's IP address", false},
      {" \t ", 502, {}, "type the PLC's IP address", false},
      {"[]", 502, {}, "type the PLC's IP address", false},
      {"  [192.168.1.10]  ", 502, {}, "192.168.1.10:502", true},
      {"\xc2\xa0" "10.0.0.1\xe3\x80\x80", 502, {}, "10.0.0.1:502", true},
      {"::ffff:192.168.1.10", 502, {}, "192.168.1.10:502", true},
      {"fe80::1", 502, {}, "[fe80::1]:502", true},
      {"[FE80::0:1]", 502, {}, "[fe80::1]:502", true},
      {"[[fe80::1]]", 502, {}, "[fe80::1]:502", true},
      {"fe80::1%5", 502, {}, notLocal, false},
      {"fe80::1%5", 502, {"fe80::1%5"}, "[fe80::1%5]:502", true},
      {"8.8.8.8", 502, {}, notLocal, false},
      {"8.8.8.8", 502, {"8.8.8.8"}, "8.8.8.8:502", true},
      {"8.8.8.8", 502, {"8.8.8.0/24"}, "8.8.8.8:502", true},
      {"8.8.8.8", 502, {" 8.8.8.8 "}, notLocal, false},
      {"0.0.0.0", 502, {"0.0.0.0/0", "::/0"}, notLocal, false},
      {"::", 502, {"0.0.0.0/0", "::/0"}, notLocal, false},
      {"239.1.2.3", 502, {"0.0.0.0/0", "::/0"}, notLocal, false},
      // Host names.
      {"plc.lan", 502, {}, "192.168.1.20:502", true, true},
      {" plc.lan ", 8080, {}, "192.168.1.20:8080", true, true},
      {"plc6.lan", 502, {}, "[fe80::20]:502", true, true},
      {"mapped.lan", 502, {}, "10.0.0.7:502", true, true},
      {"mixed.lan", 502, {}, notLocal, false, true},
      {"mixed.lan", 502, {"8.8.8.8"}, "192.168.1.5:502", true, true},
      {"public.lan", 502, {}, notLocal, false, true},
      {"zoned.lan", 502, {}, notLocal, false, true},
      {"empty.lan", 502, {}, "cannot find empty.lan on the network", false, true},
      {"slow.lan", 502, {}, "cannot find slow.lan on the network", false, true},
      {" unknown.lan ", 502, {}, "cannot find unknown.lan on the network", false, true},
      {"192.168.001.010", 502, {}, "cannot find 192.168.001.010 on the network", false, true},
      {name253, 502, {}, "10.1.1.1:502", true, true},
  };
  for (const auto& c : cases) {
    size_t asked = fake.asked.size();
    base::Result<string> r = resolveWith(c.host, c.port, c.allow, lookup);
    // Counts the calls made by this row alone, so both a needless lookup and a repeated one fail.
    EXPECT_EQ(fake.asked.size() - asked, c.looksUp ? 1u : 0u) << base::Quote(c.host);
    // ASSERT is needed here, since the checks below read either the value or the error and reading
    // the absent one is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << base::Quote(c.host) << " -> " << (r ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << base::Quote(c.host);
    } else {
      EXPECT_EQ(r.error().message(), c.want) << base::Quote(c.host);
      // Checks identity besides the text: exactly the rows that expect the not-local message must
      // carry errNotLocal itself.
      EXPECT_EQ(r.error().Is(errNotLocal), c.want == notLocal) << base::Quote(c.host);
    }
  }
  // The limit is written out instead of naming kLookupLimit, so changing that constant fails here.
  for (net::Duration d : fake.limits) EXPECT_EQ(d, std::chrono::seconds(3));
  // Index 0 comes from the plain "plc.lan" row and index 1 from " plc.lan ", so this is the call
  // that shows the trimming.
  EXPECT_EQ(fake.asked[1], "plc.lan");  // asked trimmed

  // Texts that are neither an address nor a name are refused without a lookup.
  fake.asked.clear();
  // "[::1]:502" loses its leading bracket only, and the remaining "::1]:502" is no address and has
  // colons, so it is no name either. The explicit length 17 keeps the text after the NUL, and the
  // split literal keeps "b" out of the hex escape.
  const string refused[] = {
      "plc:502", "http://plc", "plc/1", "user@plc", "my plc", name254, "1.2.3.4:502", "[::1]:502",
      string("plc\0.evil.example", 17), "pl\tc", "plc\r\nx", "a\x7f" "b",
  };
  for (const string& h : refused) {
    base::Result<string> r = resolveWith(h, 502, none, lookup);
    ASSERT_FALSE(r.has_value()) << base::Quote(h);
    EXPECT_EQ(r.error().message(), invalid) << base::Quote(h);
  }
  EXPECT_TRUE(fake.asked.empty());
}

// Callers can tell this refusal apart by identity and not by wording: Is() must hold for the
// returned error and for one that wraps it, but not for a new error with the same text.
TEST(Resolve, NotLocalIsTheSharedValue) {
  EXPECT_EQ(errNotLocal.message(),
            "this address is not on your local network. Corvane Voza only connects to local network addresses; "
            "to allow another one, run: corvane-voza allow <address>");
  // The empty lookup plays no part, since a typed address is decided before any name is looked up.
  base::Result<string> r = resolveWith("8.8.8.8", 502, {}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errNotLocal));
  EXPECT_TRUE(base::Error::Wrap("modbus: " + r.error().message(), r.error()).Is(errNotLocal));
  EXPECT_FALSE(base::Error(errNotLocal.message()).Is(errNotLocal));
}

// The system resolver, asked only for "localhost".
TEST(Resolve, LocalhostThroughTheSystemResolver) {
  // Passes on to net::LookupIP, the function resolveWith falls back to when it is given no lookup.
  // The result depends on how the machine resolves localhost.
  base::Result<string> r = resolveWith("localhost", 502, {}, [](std::string_view h, net::Duration limit) {
    return net::LookupIP(h, limit);
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The machine decides which address family comes first, so either loopback address will do.
  EXPECT_TRUE(*r == "127.0.0.1:502" || *r == "[::1]:502") << *r;
}

TEST(SafeOrigin, StripsTheSchemeOnly) {
  struct Case {
    string in, want;
  } cases[] = {
      {"https://app.example", "app.example"},
      {"http://localhost:5173", "localhost:5173"},
      {"https://http://x", "x"},
      {"http://https://x", "https://x"},
      {"HTTPS://app.example", "HTTPS://app.example"},
      {"ws://x", "ws://x"},
      {"", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeOrigin(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace server
