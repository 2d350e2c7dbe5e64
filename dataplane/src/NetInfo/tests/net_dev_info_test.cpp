// Device and route records and the readers behind the watcher: the records' JSON forms on
// tables of texts, then the real `ip` tool and rtnetlink on a veth pair (net_info_fixture.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "NetInfo/NetDevInfo.h"
#include "NetInfo/SystemRouteTable.h"
#include "NetInfo/rtnl.h"
#include "NetInfo/tests/net_info_fixture.h"
#include "common/Object.h"

namespace {

using nitest::PeerLab;
using nitest::Sh;

// Gives the address in network order, as the records hold it; text that does not parse gives 0.
in_addr_t ip(const char* s) {
  in_addr_t a = 0;
  inet_pton(AF_INET, s, &a);
  return a;
}

std::string text(in_addr_t a) {
  char s[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, s, sizeof s);
}

// Static storage, so that tests can take its address: valid until the next call.
const NetDevIPs* ips_of(std::initializer_list<const char*> list) {
  // The four slots are used in turn, so one expression can hold several results at once; the fifth
  // call reuses the first slot.
  static NetDevIPs slots[4];
  static int next = 0;
  NetDevIPs& x = slots[next++ % 4];
  x = NetDevIPs{};
  for (const char* s : list) {
    // The prefix length is stored first because the next line advances ips_num, and both arrays
    // must be filled at the same index.
    x.netmask_lens[x.ips_num] = 24;
    x.ips[x.ips_num++] = ip(s);
  }
  return &x;
}

// Covers three rules for an address list: it holds no zero address, no duplicate and no more than
// 16 entries. Equality depends on order and count, and the text form is cut to fit the buffer it
// is given.
TEST(NetDevIPs, ValidEqualAndText) {
  EXPECT_TRUE(net_dev_ips_is_valid(ips_of({})));
  EXPECT_TRUE(net_dev_ips_is_valid(ips_of({"10.0.0.1", "10.0.0.2"})));
  EXPECT_FALSE(net_dev_ips_is_valid(ips_of({"10.0.0.1", "0.0.0.0"})));
  EXPECT_FALSE(net_dev_ips_is_valid(ips_of({"10.0.0.1", "10.0.0.2", "10.0.0.1"})));
  // Works on a copy, since ips_of returns a const slot. Only the count is raised, to one more than
  // the 16 addresses a record keeps, so the count alone must make it invalid.
  NetDevIPs many = *ips_of({"10.0.0.1"});
  many.ips_num = 17;
  EXPECT_FALSE(net_dev_ips_is_valid(&many));

  NetDevIPs a = *ips_of({"10.0.0.1", "10.0.0.2"}), b = a;
  b.netmask_lens[0] = 8;  // prefix lengths are not compared
  EXPECT_TRUE(net_dev_ips_is_equal(&a, &b));
  EXPECT_FALSE(net_dev_ips_is_equal(&a, ips_of({"10.0.0.2", "10.0.0.1"})));
  EXPECT_FALSE(net_dev_ips_is_equal(&a, ips_of({"10.0.0.1"})));

  char s[64];
  EXPECT_STREQ(net_dev_ips_to_str(&a, s, sizeof s), "[10.0.0.1,10.0.0.2]");
  EXPECT_STREQ(net_dev_ips_to_str(ips_of({}), s, sizeof s), "[]");
  // Six bytes leave room for five characters and the terminator, which cuts the text inside the
  // first address.
  EXPECT_STREQ(net_dev_ips_to_str(&a, s, 6), "[10.0");
  // The marker shows that a one-byte buffer really is written: without the terminator the string
  // would still begin with 'x'.
  s[0] = 'x';
  EXPECT_STREQ(net_dev_ips_to_str(&a, s, 1), "");
}

// Reads the address from JSON, writes it back, dumps it and compares it. Input may mix upper and
// lower case, but output is lower case, and the text must be exactly 17 characters with colons
// between the octets.
TEST(MacAddr, JsonFormsAndMessages) {
  struct Case {
    const char* json;
    const char* err;  // empty: read
  } cases[] = {
      {"\"02:aa:0B:cc:0d:ff\"", ""},
      {"\"02:aa:0b:cc:0d:f\"", ". invalid format 02:aa:0b:cc:0d:f"},      // 16 characters
      {"\"02:aa:0b:cc:0d:ff0\"", ". invalid format 02:aa:0b:cc:0d:ff0"},  // 18 characters
      {"\"02-aa-0b-cc-0d-ff\"", ". invalid format 02-aa-0b-cc-0d-ff"},
      {"\"0g:aa:0b:cc:0d:ff\"", ". invalid format 0g:aa:0b:cc:0d:ff"},
      {"17", ". expected JSON string"},
  };
  for (const auto& c : cases) {
    JSONPtr j(json_parse(c.json));
    struct ether_addr mac {};
    char err[128] = "";
    int rc = object_from_json_with_error(&mac, &g_type_MacAddr, j.get(), err, sizeof err);
    // A row with a message expects -1, one with an empty message expects 0; the message itself is
    // compared in both cases, so a successful read must leave `err` empty.
    EXPECT_EQ(rc, *c.err ? -1 : 0) << c.json;
    EXPECT_STREQ(err, c.err) << c.json;
  }
  struct ether_addr mac;
  ASSERT_EQ(mac_from_str(&mac, "02:aa:0B:cc:0d:ff"), 0);
  JSONPtr out(object_to_json(&mac, &g_type_MacAddr));
  EXPECT_STREQ(json_string_get(out.get()), "02:aa:0b:cc:0d:ff");
  char dump[128];
  snprintf_object(dump, sizeof dump, &mac, &g_type_MacAddr);
  EXPECT_STREQ(dump, "(struct ether_addr){ .ether_addr_octet = { 0x02, 0xaa, 0x0b, 0xcc, 0x0d, 0xff, }, }");
  // Changes only the last octet, so the message must show both whole addresses and not just the
  // byte that differs.
  struct ether_addr other = mac;
  other.ether_addr_octet[5] = 0;
  char err[128];
  EXPECT_FALSE(object_is_equal_with_error(&mac, &other, &g_type_MacAddr, err, sizeof err));
  EXPECT_STREQ(err, ". 02:aa:0b:cc:0d:ff != 02:aa:0b:cc:0d:00");
}

// A table id can be given by name or by number up to 255, while a scope is accepted by name only,
// so the number 200 fails for its type and not for its range. In rows that expect an error, `want`
// is not looked at.
TEST(SystemRouteClassScope, JsonForms) {
  struct Case {
    const Type* type;
    const char* json;
    uint32_t want;
    const char* err;
  } cases[] = {
      {&g_type_SystemRouteClass, "\"main\"", 254, ""},
      {&g_type_SystemRouteClass, "\"local\"", 255, ""},
      {&g_type_SystemRouteClass, "\"default\"", 253, ""},
      {&g_type_SystemRouteClass, "\"unspec\"", 0, ""},
      {&g_type_SystemRouteClass, "100", 100, ""},
      {&g_type_SystemRouteClass, "\"mine\"", 0, ". mine"},
      {&g_type_SystemRouteClass, "256", 0, ". out of range 256, [0, 255]"},
      {&g_type_SystemRouteClass, "true", 0, ". expected JSON string or number"},
      {&g_type_SystemRouteScope, "\"global\"", 0, ""},
      {&g_type_SystemRouteScope, "\"link\"", 253, ""},
      {&g_type_SystemRouteScope, "\"host\"", 254, ""},
      {&g_type_SystemRouteScope, "\"site\"", 0, ". site"},
      {&g_type_SystemRouteScope, "200", 0, ". expected JSON string"},
  };
  for (const auto& c : cases) {
    JSONPtr j(json_parse(c.json));
    uint32_t v = 0;
    char err[128] = "";
    int rc = object_from_json_with_error(&v, c.type, j.get(), err, sizeof err);
    EXPECT_EQ(rc, *c.err ? -1 : 0) << c.json;
    EXPECT_STREQ(err, c.err) << c.json;
    if (!*c.err) {
      EXPECT_EQ(v, c.want) << c.json;
    }
  }
  // 256 is the first value past the table range, and 1 is none of the three known scopes. Both are
  // set directly in memory, so this exercises the validity check apart from the JSON reader.
  uint32_t bad = 256, scope = 1;
  char err[128];
  EXPECT_FALSE(object_is_valid_with_error(&bad, &g_type_SystemRouteClass, err, sizeof err));
  EXPECT_STREQ(err, ". out of range 256");
  EXPECT_FALSE(object_is_valid_with_error(&scope, &g_type_SystemRouteScope, err, sizeof err));
  EXPECT_STREQ(err, ".1 invalid");
}

// --- On the veth pair ---------------------------------------------------------------------

using NetDevInfoLab = PeerLab;

// Checks what net_dev_info_from reports as the interface changes: the facts at the start, then
// with more addresses than a record holds, with the link down, for a device without an Ethernet
// address, and for names that cannot be read. The steps build on each other, so their order
// matters.
TEST_F(NetDevInfoLab, InterfaceFacts) {
  NetDevInfo info{};
  ASSERT_EQ(net_dev_info_from(&info, "ni0"), 0);
  EXPECT_STREQ(info.ifname, "ni0");
  EXPECT_GE(info.ifindex, 1u);
  EXPECT_EQ(info.layer, NET_DEV_LAYER_L2);
  EXPECT_TRUE(info.is_running);
  ASSERT_EQ(info.ips.ips_num, 1u);
  EXPECT_EQ(info.ips.ips[0], ip("10.77.0.1"));
  EXPECT_EQ(info.ips.netmask_lens[0], 24u);
  struct ether_addr mac;
  // A second way of getting the address must agree with the record, byte for byte.
  ASSERT_EQ(netdevice_ifname_to_mac("ni0", &mac), 0);
  EXPECT_EQ(std::memcmp(&mac, &info.mac, sizeof mac), 0);
  EXPECT_FALSE(mac_is_zero(&mac));

  // 20 more addresses: the first 16 IPv4 addresses are kept, IPv6 ones skipped.
  Sh("for i in $(seq 1 20); do ip addr add 10.66.0.$i/32 dev ni0 || exit 1; done; ip addr add fd00::1/64 dev ni0");
  ASSERT_EQ(net_dev_info_from(&info, "ni0"), 0);
  // There are 21 IPv4 addresses by now, the original one and 20 new ones, and 16 of them are kept.
  // The original has to stay first, as checked below.
  EXPECT_EQ(info.ips.ips_num, 16u);
  EXPECT_TRUE(net_dev_ips_is_valid(&info.ips));
  EXPECT_EQ(info.ips.ips[0], ip("10.77.0.1"));

  Sh("ip link set ni0 down");
  ASSERT_EQ(net_dev_info_from(&info, "ni0"), 0);
  EXPECT_FALSE(info.is_running);

  // A TUN device has no Ethernet address: layer IP, mac untouched.
  Sh("ip tuntap add dev nitun0 mode tun && ip link set nitun0 up");
  // The fill pattern makes an untouched field visible: if the reader had cleared or written the
  // address, the first octet would no longer be 0xab.
  std::memset(&info.mac, 0xab, sizeof info.mac);
  ASSERT_EQ(net_dev_info_from(&info, "nitun0"), 0);
  EXPECT_EQ(info.layer, NET_DEV_LAYER_IP);
  EXPECT_EQ(info.mac.ether_addr_octet[0], 0xab);
  Sh("ip link del nitun0");

  // One name belongs to no device and the other contains a '/', which an interface name may not
  // have; both give the same failure.
  EXPECT_EQ(net_dev_info_from(&info, "nosuch0"), -1);
  EXPECT_EQ(net_dev_info_from(&info, "bad/name"), -1);
  EXPECT_EQ(netdevice_ifname_to_mac("nosuch0", &mac), -1);
}

// Looks up a neighbour's link-layer address in several states, then the next hop and source
// through a given interface. The first lookup must come before the ping, because it relies on the
// peer being unknown to the kernel until traffic has passed.
TEST_F(NetDevInfoLab, NeighbourAndRouteThroughInterface) {
  struct ether_addr mac;
  // No entry yet; a failed or incomplete one has no link-layer address.
  EXPECT_EQ(ifname_ip_to_mac("ni0", ip("10.77.0.2"), &mac), -1);
  Sh("ip neigh add 10.77.0.6 dev ni0 nud failed && ip neigh replace 10.77.0.7 dev ni0 nud incomplete");
  EXPECT_EQ(ifname_ip_to_mac("ni0", ip("10.77.0.6"), &mac), -1);
  EXPECT_EQ(ifname_ip_to_mac("ni0", ip("10.77.0.7"), &mac), -1);
  Sh("ip neigh add 10.77.0.8 lladdr 00:00:00:00:00:00 dev ni0");
  EXPECT_EQ(ifname_ip_to_mac("ni0", ip("10.77.0.8"), &mac), -1);  // all zero
  // After traffic the kernel knows the peer's address.
  Sh("ping -c 1 -W 2 10.77.0.2 >/dev/null");
  // Only now is `mac` expected to be filled, so it is compared with the address the peer reports
  // for its own end of the pair.
  ASSERT_EQ(ifname_ip_to_mac("ni0", ip("10.77.0.2"), &mac), 0);
  auto peer_mac = peer_->Run({"cat", "/sys/class/net/ni1/address"}).out;
  char s[MAC_STR_SIZE];
  // The sysfs file ends in a newline, so one is added to the formatted address before the
  // comparison.
  EXPECT_EQ(std::string(mac_to_str(&mac, s, sizeof s)) + "\n", peer_mac);

  in_addr_t hop = 0, src = 0;
  ASSERT_EQ(route_get_nexthop_ip_by_oif_and_dst(&hop, &src, "ni0", ip("10.77.0.2")), 0);
  EXPECT_EQ(text(hop), "10.77.0.2");
  EXPECT_EQ(text(src), "10.77.0.1");
  Sh("ip route add 10.88.0.0/24 via 10.77.0.2 dev ni0");
  ASSERT_EQ(route_get_nexthop_ip_by_oif_and_dst(&hop, &src, "ni0", ip("10.88.0.1")), 0);
  EXPECT_EQ(text(hop), "10.77.0.2");
  EXPECT_EQ(text(src), "10.77.0.1");
  EXPECT_EQ(route_get_nexthop_ip_by_oif_and_dst(&hop, &src, "nosuch0", ip("10.88.0.1")), -1);
}

// Covers the rtnetlink lookup from end to end, for a destination on the link and for one without a
// route.
TEST_F(NetDevInfoLab, PrefsrcOverRtnetlink) {
  in_addr_t src = 0;
  ASSERT_EQ(route_get_prefsrc_by_dst(ip("10.77.0.2"), &src), 0);
  EXPECT_EQ(text(src), "10.77.0.1");
  // No route: the kernel's error comes back as a failure, the process goes on.
  src = 0;
  // The kernel answers with an error message, which makes the talk fail before any reply is
  // parsed. That is why `src` must still hold the 0 set above.
  EXPECT_LT(route_get_prefsrc_by_dst(ip("192.0.2.1"), &src), 0);
  EXPECT_EQ(src, 0u);
}

// Builds a route reply with RTA_PREFSRC `src` addressed to `rth`'s next request.
std::string forged_reply(const rtnl_handle& rth, in_addr_t src) {
  RouteGetRequest m;  // the same layout serves a reply
  std::memset(&m, 0, sizeof m);
  // The length covers only the header and the route part at first; addattr_l appends the source
  // after them and raises it to 36.
  m.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  m.n.nlmsg_type = RTM_NEWROUTE;
  // The talk increments the sequence number before it sends, so the forged reply has to carry the
  // next one. With the port set as well, its header matches the request completely and only the
  // sender can give it away.
  m.n.nlmsg_seq = rth.seq + 1;
  m.n.nlmsg_pid = rth.local.nl_pid;
  m.r.rtm_family = AF_INET;
  addattr_l(&m.n, sizeof m, RTA_PREFSRC, &src, sizeof src);
  // Copies just the bytes in use, not the whole structure with its unused buffer, so the datagram
  // length agrees with nlmsg_len.
  return std::string(reinterpret_cast<const char*>(&m), m.n.nlmsg_len);
}

// Queues a well-formed but forged reply before the request is sent, so the talk reads it first.
// The expected result is an error code returned to the caller, with the process still running and
// the next lookup working.
TEST_F(NetDevInfoLab, ReplyFromAnotherSenderIsAnErrorNotAnExit) {
  // A user-space netlink socket slips a reply into our socket before the kernel answers.
  rtnl_handle rth;
  ASSERT_EQ(rtnl_open(&rth), 0);
  int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(forger, 0);
  struct sockaddr_nl to {};
  to.nl_family = AF_NETLINK;
  // Addresses the datagram to the port the kernel gave `rth`, the one rtnl_open read back.
  to.nl_pid = rth.local.nl_pid;
  std::string fake = forged_reply(rth, ip("6.6.6.6"));
  ASSERT_EQ(::sendto(forger, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(fake.size()));
  RouteGetRequest req;
  route_get_request_init(&req, ip("10.77.0.2"));
  struct iovec iov = {&req.n, req.n.nlmsg_len};
  struct nlmsghdr* answer = nullptr;
  // The forger's own port is not 0, so the talk stops at the sender check, before it looks at any
  // message header.
  EXPECT_EQ(__rtnl_talk_iov(&rth, &iov, &answer), -EPROTO);
  // Nothing was handed out, so there is no buffer to free here.
  EXPECT_EQ(answer, nullptr);
  ::close(forger);
  rtnl_close(&rth);

  // A socket of another family: the sender address has the wrong length.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  // This handle is filled by hand and never passes through rtnl_open. Its port and sequence number
  // are 0, so the forged reply carries port 0 and sequence number 1, just what the talk will look
  // for.
  rtnl_handle u{};
  u.fd = sv[0];
  fake = forged_reply(u, ip("6.6.6.6"));
  // The reply must be waiting before the talk starts, since nothing at the other end of the pair
  // answers the request.
  ASSERT_EQ(::send(sv[1], fake.data(), fake.size(), 0), static_cast<ssize_t>(fake.size()));
  route_get_request_init(&req, ip("10.77.0.2"));
  iov = {&req.n, req.n.nlmsg_len};
  EXPECT_EQ(__rtnl_talk_iov(&u, &iov, &answer), -EPROTO);
  ::close(sv[0]);
  ::close(sv[1]);

  // The real lookup still works afterwards.
  in_addr_t src = 0;
  // Each lookup opens its own socket, so nothing left over from the two exchanges above can reach
  // this one.
  ASSERT_EQ(route_get_prefsrc_by_dst(ip("10.77.0.2"), &src), 0);
  EXPECT_EQ(text(src), "10.77.0.1");
}

TEST_F(NetDevInfoLab, RouteElements) {
  struct Case {
    const char* json;
    const char* err;  // empty: read
    const char* want;  // object_to_json of the route
  } cases[] = {
      {R"({"dst":"default","gateway":"10.77.0.2","dev":"ni0","flags":[]})", "",
       R"({"scope":"global","dev":"ni0","dst":"0.0.0.0/0","prefsrc":"10.77.0.1","gateway":"10.77.0.2"})"},
      {R"({"dst":"10.5.0.0/24","dev":"ni0","scope":"link","flags":[]})", "",
       R"({"scope":"link","dev":"ni0","dst":"10.5.0.0/24","prefsrc":"10.77.0.1"})"},
      {R"({"dst":"10.77.0.0/24","dev":"ni0","scope":"link","prefsrc":"10.77.0.9"})", "",
       R"({"scope":"link","dev":"ni0","dst":"10.77.0.0/24","prefsrc":"10.77.0.9"})"},
      {R"({"type":"local","dst":"10.8.0.1","dev":"ni0","scope":"host","prefsrc":"10.8.0.1"})", "",
       R"({"scope":"host","dev":"ni0","dst":"10.8.0.1/32","prefsrc":"10.8.0.1"})"},
      {R"({"type":"local","dst":"10.8.0.1","dev":"ni0","scope":"host","flags":[]})", ".prefsrc missing", ""},
      {R"({"type":"blackhole","dst":"10.6.0.0/24","flags":[]})", ".gateway missing", ""},
      {R"({"dst":"10.7.0.0/24","flags":[],"nexthops":[{"gateway":"10.77.0.2","dev":"ni0"}]})", ".gateway missing", ""},
      {R"({"dst":"10.5.0.0/24","scope":"link"})", ".dev missing", ""},
      {R"({"dev":"ni0","scope":"link"})", ".dst missing", ""},
      {R"({"dst":"10.5.0.0/33","dev":"ni0","scope":"link"})", ".dst 10.5.0.0/33", ""},
      {R"({"dst":"10.5.0.0/24","dev":"n/0","scope":"link"})", ".dev invalid char '/', id 1", ""},
      {R"({"dst":"10.5.0.0/24","dev":"ni0","scope":"site"})", ".scope site", ""},
      {R"({"dst":"default","gateway":"10.77.0.256","dev":"ni0"})", ".gateway format error: \"10.77.0.256\"", ""},
      {R"({"dst":"default","gateway":"0.0.0.0","dev":"ni0"})", ".gateway 0 invalid", ""},
      {R"({"dst":"default","gateway":"192.0.2.1","dev":"ni0"})", ".prefsrc from gateway 192.0.2.1 failed", ""},
      {R"(["dst"])", "expected JSON object", ""},
  };
  for (const auto& c : cases) {
    JSONPtr j(json_parse(c.json));
    // Stops on a row whose text does not parse, so a typing error in the table is not mistaken for
    // a reader failure.
    ASSERT_TRUE(j) << c.json;
    SystemRoute r{};
    char err[128] = "";
    int rc = system_route_from_json_with_error(&r, j.get(), err, sizeof err);
    EXPECT_EQ(rc, *c.err ? -1 : 0) << c.json;
    EXPECT_STREQ(err, c.err) << c.json;
    // After a failed read the contents of `r` are not examined; the result code and message are
    // the whole expectation.
    if (*c.err) continue;
    EXPECT_TRUE(object_is_valid(&r, &g_type_SystemRoute)) << c.json;
    JSONPtr out(object_to_json(&r, &g_type_SystemRoute));
    JSONPtr want(json_parse(c.want));
    // Compares parsed values, not text, so the spacing of the output plays no part.
    EXPECT_TRUE(json_is_equal(out.get(), want.get())) << c.json;
  }
}

// Reads real tables made with the ip tool: one mixing readable and unreadable routes, one longer
// than a record can hold, and one that does not exist. The same object is reused throughout, so
// each read must also replace what the previous one left.
TEST_F(NetDevInfoLab, TableSkipsUnreadableRoutesAndReadsLongOutput) {
  Sh("ip route add default via 10.77.0.2 dev ni0 table 100 && "
     "ip route add 10.5.0.0/24 dev ni0 table 100 && "
     "ip route add blackhole 10.6.0.0/24 table 100 && "
     "ip route add 10.7.0.0/24 table 100 nexthop via 10.77.0.2 dev ni0 nexthop via 10.77.0.3 dev ni0 && "
     "ip route add local 10.8.0.1 dev ni0 table 100 && "
     "ip route add 10.9.0.0/24 via 10.77.0.2 dev ni0 src 10.77.0.1 table 100");
  // The record embeds room for 256 routes, so it is kept on the heap and not on the test's stack.
  auto t = std::make_unique<SystemRouteTable>();
  ASSERT_EQ(system_route_table_read(t.get(), 100), 0);
  EXPECT_EQ(t->table, 100u);
  // Three of the six routes drop out: the blackhole has no interface, the multipath route has no
  // single gateway, and the local route has no preferred source.
  ASSERT_EQ(t->routes_num, 3u);  // default, 10.5.0.0/24, 10.9.0.0/24
  char s[SUBNET_STR_SIZE];
  EXPECT_STREQ(subnet_to_str(&t->routes[0].dst, s, sizeof s), "0.0.0.0/0");
  EXPECT_EQ(t->routes[0].gateway, ip("10.77.0.2"));
  EXPECT_STREQ(subnet_to_str(&t->routes[1].dst, s, sizeof s), "10.5.0.0/24");
  EXPECT_EQ(t->routes[1].scope, SYSTEM_ROUTE_SCOPE_LINK);
  // The command named no source for this route, so the value comes from the interface's first
  // address.
  EXPECT_EQ(t->routes[1].prefsrc, ip("10.77.0.1"));
  EXPECT_STREQ(subnet_to_str(&t->routes[2].dst, s, sizeof s), "10.9.0.0/24");
  char err[256];
  EXPECT_TRUE(object_is_valid_with_error(t.get(), &g_type_SystemRouteTable, err, sizeof err)) << err;

  // 300 routes print far more than 4096 bytes: every one is read, the first 256 kept.
  Sh("for i in $(seq 0 299); do echo \"route add 10.$((100 + i / 250)).$((i % 250)).0/24 dev ni0 src 10.77.0.1 "
     "table 101\"; done | ip -batch -");
  ASSERT_EQ(system_route_table_read(t.get(), 101), 0);
  ASSERT_EQ(t->routes_num, SYSTEM_ROUTE_TABLE_ROUTES_MAX);
  EXPECT_STREQ(subnet_to_str(&t->routes[0].dst, s, sizeof s), "10.100.0.0/24");
  // Entry 255 shows that the first 256 were kept in order: 100 + 255 / 250 gives 101 and 255 % 250
  // gives 5, hence 10.101.5.0.
  EXPECT_STREQ(subnet_to_str(&t->routes[255].dst, s, sizeof s), "10.101.5.0/24");

  // Copy and comparison.
  auto u = std::make_unique<SystemRouteTable>();
  system_route_table_copy(u.get(), t.get());
  EXPECT_TRUE(object_is_equal(u.get(), t.get(), &g_type_SystemRouteTable));
  // Alters one field of one route in the copy, so the comparison has to look inside the routes and
  // name the field that differs.
  u->routes[7].prefsrc = ip("10.77.0.9");
  EXPECT_FALSE(object_is_equal_with_error(u.get(), t.get(), &g_type_SystemRouteTable, err, sizeof err));
  EXPECT_NE(std::string(err).find(".prefsrc"), std::string::npos) << err;

  // A table the kernel does not have fails to read and is empty; so is output that is no array.
  EXPECT_EQ(system_route_table_read(t.get(), 102), -1);
  // The object held 256 routes before this call, so a count of 0 shows that a failed read empties
  // it instead of leaving old routes behind.
  EXPECT_EQ(t->routes_num, 0u);
  JSONPtr obj(json_parse("{}"));
  // An object parses as JSON but is no array, so this reaches the type check without running any
  // command.
  EXPECT_EQ(system_route_table_from_json(t.get(), 5, obj.get()), -1);
  EXPECT_EQ(t->routes_num, 0u);
}

}  // namespace
