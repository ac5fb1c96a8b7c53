#include "net/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

IP MustParse(std::string_view s) {
  std::optional<IP> ip = IP::Parse(s);
  EXPECT_TRUE(ip.has_value()) << s;
  return ip.value_or(IP());
}

TEST(IPParse, StandardFormsAndTheirOutput) {
  struct Case {
    std::string in;
    int family;
    std::string out;
  } cases[] = {
      {"0.0.0.0", 4, "0.0.0.0"},
      {"192.168.1.10", 4, "192.168.1.10"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::", 6, "::"},
      {"::1", 6, "::1"},
      {"1::", 6, "1::"},
      {"fe80::1", 6, "fe80::1"},
      {"FE80::1", 6, "fe80::1"},
      {"fe80:0000:0000:0000:0000:0000:0000:0001", 6, "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", 6, "2001:db8::1:0:0:1"},    // first run on a tie
      {"2001:db8:0:0:0:1:0:0", 6, "2001:db8::1:0:0"},      // longest run wins
      {"2001:db8:0:1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7::", 6, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", 6, "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8", 6, "1:2:3:4:5:6:7:8"},
      {"::ffff:192.168.1.10", 6, "::ffff:192.168.1.10"},
      {"::FFFF:c0a8:010a", 6, "::ffff:192.168.1.10"},
      {"1:2:3:4:5:6:1.2.3.4", 6, "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", 6, "::102:304"},
      {"fe80::1%5", 6, "fe80::1%5"},
      {"fe80::1%eth0", 6, "fe80::1%eth0"},
      {"::ffff:10.0.0.1%eth0", 6, "::ffff:10.0.0.1%eth0"},
  };
  for (const auto& c : cases) {
    std::optional<IP> ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->is4() ? 4 : ip->is6() ? 6 : 0, c.family) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    // The output form parses back to the same address.
    EXPECT_EQ(IP::Parse(ip->String()), ip) << c.in;
  }
}

TEST(IPParse, EverythingElseIsNotAnAddress) {
  const std::string bad[] = {
      "",
      "192.168.001.010",  // leading zeros
      "01.2.3.4",
      "1.2.3.04",
      "256.1.1.1",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..2.3",
      "1.2.3.4 ",
      " 1.2.3.4",
      "+1.2.3.4",
      "1.2.3.-4",
      "0x1.2.3.4",
      "1.2.3.4%eth0",  // IPv4 has no zone
      "1.2.3.4/32",
      "1234.1.1.1",
      "localhost",
      "plc",
      ":",
      ":::",
      ":1::",
      "1::2::3",
      "1:::2",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",    // "::" must stand for a group
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7:8",
      "12345::",
      "g::1",
      "fe80::1%",  // empty zone
      "[::1]",
      "::1]",
      "1:2:3:4:5:6:7:1.2.3.4",  // embedded IPv4 beyond 128 bits
      "1:2:3:4:1.2.3.4",        // embedded IPv4 not in the last 32 bits
      "1.2.3.4::",
      "::1.2.3.4:5",
      "::ffff:192.168.001.010",
      "::ffff:1.2.3",
      std::string("1.2.3.4\0", 8),
      std::string("::1\0", 4),
      std::string(10000, '1'),
      std::string(5000, ':'),
  };
  for (const auto& s : bad) EXPECT_FALSE(IP::Parse(s).has_value()) << s;
}

TEST(IP, UnmapEqualityAndClasses) {
  IP mapped = MustParse("::ffff:192.168.1.10");
  EXPECT_TRUE(mapped.is4in6());
  EXPECT_EQ(mapped.Unmap(), MustParse("192.168.1.10"));
  EXPECT_TRUE(mapped.Unmap().is4());
  EXPECT_NE(mapped, MustParse("192.168.1.10"));  // family is part of equality
  EXPECT_EQ(MustParse("::ffff:10.0.0.1%eth0").Unmap(), IP::V4(10, 0, 0, 1));  // zone dropped
  EXPECT_EQ(MustParse("fe80::1").Unmap(), MustParse("fe80::1"));
  EXPECT_FALSE(MustParse("::1.2.3.4").is4in6());

  EXPECT_EQ(MustParse("fe80::1%5"), MustParse("fe80::1%5"));
  EXPECT_NE(MustParse("fe80::1%5"), MustParse("fe80::1%6"));
  EXPECT_NE(MustParse("fe80::1%5"), MustParse("fe80::1"));
  EXPECT_EQ(MustParse("FE80::0:1"), MustParse("fe80::1"));
  EXPECT_EQ(IP::V4(0xc0a8010a), MustParse("192.168.1.10"));
  EXPECT_EQ(MustParse("192.168.1.10").v4(), 0xc0a8010au);
  EXPECT_EQ(MustParse("1.2.3.4").bytes16(), MustParse("::ffff:1.2.3.4").bytes16());
  EXPECT_FALSE(IP().valid());
  EXPECT_NE(IP(), MustParse("0.0.0.0"));

  EXPECT_LT(MustParse("255.255.255.255"), MustParse("::"));
  EXPECT_LT(MustParse("10.0.0.2"), MustParse("10.0.0.10"));
  EXPECT_LT(MustParse("fe80::1"), MustParse("fe80::1%a"));

  struct Class {
    std::string ip;
    bool unspecified, multicast, loopback;
  } classes[] = {
      {"0.0.0.0", true, false, false},       {"::", true, false, false},
      {"::%eth0", true, false, false},       {"::ffff:0.0.0.0", true, false, false},
      {"224.0.0.1", false, true, false},     {"239.1.2.3", false, true, false},
      {"223.255.255.255", false, false, false}, {"240.0.0.1", false, false, false},
      {"ff02::1", false, true, false},       {"::ffff:239.1.2.3", false, true, false},
      {"127.0.0.1", false, false, true},     {"127.255.0.9", false, false, true},
      {"::1", false, false, true},           {"::ffff:127.0.0.1", false, false, true},
      {"10.0.0.1", false, false, false},     {"::2", false, false, false},
  };
  for (const auto& c : classes) {
    IP ip = MustParse(c.ip);
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
  }
  EXPECT_FALSE(IP().IsUnspecified());
  EXPECT_EQ(IP().String(), "invalid IP");
}

TEST(Prefix, ParseAndMask) {
  struct Case {
    std::string in;
    bool ok;
    std::string masked;
  } cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},
      {"203.0.113.7/28", true, "203.0.113.0/28"},  // need not be masked
      {"1.2.3.4/32", true, "1.2.3.4/32"},
      {"1.2.3.4/0", true, "0.0.0.0/0"},
      {"fe80::1/10", true, "fe80::/10"},
      {"fc00::/7", true, "fc00::/7"},
      {"::/0", true, "::/0"},
      {"::1/128", true, "::1/128"},
      {"::ffff:10.1.2.3/104", true, "::ffff:10.0.0.0/104"},
      {"1.2.3.4/33", false, ""},
      {"::/129", false, ""},
      {"1.2.3.4/08", false, ""},
      {"1.2.3.4/+8", false, ""},
      {"1.2.3.4/-1", false, ""},
      {"1.2.3.4/", false, ""},
      {"1.2.3.4", false, ""},
      {"/8", false, ""},
      {"fe80::1%eth0/64", false, ""},  // no zone in a network
      {"192.168.001.0/24", false, ""},
      {" 10.0.0.0/8", false, ""},
      {"10.0.0.0/8 ", false, ""},
      {"10.0.0.0/8/8", false, ""},
      {"10.0.0.0/1000", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<Prefix> p = Prefix::Parse(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    if (p) {
      EXPECT_EQ(p->Masked().String(), c.masked) << c.in;
    }
  }
  EXPECT_EQ(Prefix::Parse("203.0.113.7/28")->String(), "203.0.113.7/28");
}

TEST(Prefix, Contains) {
  struct Case {
    std::string prefix, ip;
    bool in;
  } cases[] = {
      {"203.0.113.7/28", "203.0.113.0", true},
      {"203.0.113.7/28", "203.0.113.15", true},
      {"203.0.113.7/28", "203.0.113.16", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fc00::/7", "fdff::1", true},
      {"::/0", "2001:db8::1", true},
      // Never across families, never for a zoned address.
      {"0.0.0.0/0", "::ffff:8.8.8.8", false},
      {"::/0", "8.8.8.8", false},
      {"::ffff:0.0.0.0/96", "8.8.8.8", false},
      {"fe80::/10", "fe80::1%5", false},
      {"::/0", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    std::optional<Prefix> p = Prefix::Parse(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(p->Contains(MustParse(c.ip)), c.in) << c.prefix << " " << c.ip;
  }
  EXPECT_FALSE(Prefix::Parse("0.0.0.0/0")->Contains(IP()));
  EXPECT_FALSE(Prefix().Contains(IP::V4(1, 2, 3, 4)));
}

}  // namespace
}  // namespace net
