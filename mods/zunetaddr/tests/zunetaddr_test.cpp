/*
 * Checks address and CIDR parsing through text: accepted input is compared with its printed form,
 * refused input with the empty result and, for CIDR, the error text.
 */
#include <gtest/gtest.h>

#include "zunetaddr/netaddr.h"

namespace zunetaddr {
namespace {

TEST(NetAddr, ParseIPForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"}, {"0.0.0.0", "0.0.0.0"},       {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},         {"1.2.3", nullptr},           {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},          {"", nullptr},                {"host", nullptr},
      {"fe80::1", "fe80::1"},         {"FE80:0:0:0:0:0:0:1", "fe80::1"}, {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.1.2.3", "10.1.2.3"}, {"fe80::1%eth0", nullptr},   {"::", "::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"}, {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
  };
  // Accepted forms need not print as written: upper case and written-out zeros come back as
  // fe80::1, and a mapped address as a dotted quad.
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseIP("::")->IsUnspecified());
  EXPECT_FALSE(ParseIP("0.0.0.1")->IsUnspecified());
  EXPECT_TRUE(IsIPv4Literal("10.0.0.1"));
  // The same address in mapped form is IPv6 text, so it is no IPv4 literal.
  EXPECT_FALSE(IsIPv4Literal("::ffff:10.0.0.1"));
}

TEST(NetAddr, ParseCIDR) {
  std::string err;
  auto p = ParseCIDR("192.168.1.5/24", &err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ip.String(), "192.168.1.5");
  EXPECT_EQ(p->NetworkString(), "192.168.1.0/24");
  EXPECT_EQ(p->bits, 32);
  // Both ends of the range: /0 clears all 32 address bits, /32 clears none.
  EXPECT_EQ(ParseCIDR("10.0.0.1/0")->NetworkString(), "0.0.0.0/0");
  EXPECT_EQ(ParseCIDR("10.200.0.1/32")->NetworkString(), "10.200.0.1/32");
  EXPECT_EQ(ParseCIDR("2001:db8::7/32")->NetworkString(), "2001:db8::/32");
  EXPECT_EQ(ParseCIDR("10.0.0.1/024")->len, 24);
  // Signs are refused because the length may hold digits only, and ::1/129 is one past the IPv6
  // limit.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/+4", "x/8", "::1/129"}) {
    EXPECT_FALSE(ParseCIDR(bad, &err)) << bad;
    EXPECT_EQ(err, std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace zunetaddr
