/*
 * Tests the network helpers: SockAddr and SubNet as text and JSON, Internet checksums, the IPv4
 * and layer-4 header check, and two number conversions. Most tests walk a table of inputs with
 * expected results or messages. The packet tests start from make_packet(), which builds a packet
 * with correct checksums, then change single bytes and pass it to check(). After a change to the
 * IP header they call ip_fix_checksum() when the packet has to get past the header checksum test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Object.h"
#include "common/checksum.h"
#include "common/json.h"
#include "common/net_utils.h"

namespace {

// Gives "ok" or the reader's message. The buffer starts empty, so a failure that wrote no message
// returns "" and matches no expected text.
std::string read_error(const Type* type, void* object, const char* json) {
  JSONPtr j(json_parse(json));
  char err[128] = "";
  if (object_from_json_with_error(object, type, j.get(), err, sizeof err) == 0) return "ok";
  return err;
}

TEST(SockAddr, ConstraintMessages) {
  struct {
    const char* json;
    const char* msg;
  } cases[] = {
      {R"({"address": "vpn-1.example", "port": 8888})", "ok"},
      {R"({"address": "10.0.0.1", "port": 1})", "ok"},
      {R"({"address": "fe80::1", "port": 1})", "ok"},
      {R"({"address": "::1", "port": 0})", ". expected .port not zero"},
      {R"({"address": "10.0.0.1", "port": 0})", ". expected .port not zero"},
      {R"({"address": "vpn", "port": 0})", ". expected .port not zero"},
      {R"({"address": "-vpn", "port": 1})", ". invalid .address first char '-'"},
      {R"({"address": "vpn-", "port": 1})", ". invalid .address last char '-'"},
      {R"({"address": ".vpn", "port": 1})", ". invalid .address first char '.'"},
      {R"({"address": "vpn.", "port": 1})", ". invalid .address last char '.'"},
      {R"({"address": "a_b", "port": 1})", ". invalid .address char '_', id 1"},
      {R"({"address": "a b;c", "port": 1})", ". invalid .address char ' ', id 1"},
      {R"({"address": "", "port": 1})", ".address out of range buf_size 1, [2, 100]"},
      {R"({"address": "x", "port": 70000})", ".port overflow 70000"},
  };
  // A message about the object as a whole starts with ". ", one about a single field with that
  // field's path. For a bad character the id is its index from 0: the space in "a b;c" is at 1,
  // and the later ';' is not reported.
  for (auto& c : cases) {
    SockAddr a;
    EXPECT_EQ(read_error(&g_type_SockAddr, &a, c.json), c.msg) << c.json;
  }
  // The size counts the terminating zero: 100 letters make 101, one above the limit, so the
  // longest accepted name has 99 characters.
  std::string long_name(100, 'a');
  SockAddr a;
  EXPECT_EQ(read_error(&g_type_SockAddr, &a, ("{\"address\": \"" + long_name + "\", \"port\": 1}").c_str()),
            ".address out of range buf_size 101, [2, 100]");
}

TEST(SockAddr, TextAndResolution) {
  SockAddr a{};
  std::strcpy(a.address, "127.0.0.1");
  // The port is held in network byte order; the text form converts it back to 8888, while
  // sock_addr_to_inet() passes it on as it is.
  a.port = htons(8888);
  char buf[128];
  EXPECT_STREQ(sock_addr_to_str(&a, buf, sizeof buf), "127.0.0.1:8888");
  struct sockaddr_in in {};
  ASSERT_EQ(sock_addr_to_inet(&a, &in), 0);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(in.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(in.sin_port, htons(8888));
  std::strcpy(a.address, "localhost");
  ASSERT_EQ(sock_addr_to_inet(&a, &in), 0);
  EXPECT_EQ(in.sin_addr.s_addr, inet_addr("127.0.0.1"));
  std::strcpy(a.address, "::1");  // IPv6 only: no IPv4 answer
  EXPECT_NE(sock_addr_to_inet(&a, &in), 0);
}

TEST(SubNet, FromStr) {
  struct {
    const char* text;
    int ret;
    const char* ip;
    uint32_t len;
  } cases[] = {
      {"default", 0, "0.0.0.0", 0},
      {"10.0.0.0/8", 0, "10.0.0.0", 8},
      {"10.0.0.1/8", 0, "10.0.0.1", 8},  // read; validation refuses the host bits
      {"255.255.255.255/32", 0, "255.255.255.255", 32},
      {"1.2.3.4", 0, "1.2.3.4", 32},
      {"10.0.0.1/33", -1, "", 0},
      {"10.0.0.1/", -1, "", 0},
      {"10.0.0.1/8x", -1, "", 0},
      {"10.0.0/24", -1, "", 0},
      {"1.2.3/8", -1, "", 0},
      {"garbage", -1, "", 0},   // without '/' an unreadable address is refused
      {"1.2.3.04", -1, "", 0},  // not a strict dotted quad
      {"1.2.3", -1, "", 0},     // shorter than 7
      {"255.255.255.255/032", -1, "", 0},  // 19 characters
  };
  for (auto& c : cases) {
    // Starts from a value that no case contains, so a failed parse that still wrote the address is
    // noticed.
    SubNet s{inet_addr("9.9.9.9"), 7};
    EXPECT_EQ(subnet_from_str(&s, c.text), c.ret) << c.text;
    if (c.ret == 0) {
      EXPECT_EQ(s.ip, inet_addr(c.ip)) << c.text;
      EXPECT_EQ(s.netmask_len, c.len) << c.text;
    } else {
      EXPECT_EQ(s.ip, inet_addr("9.9.9.9")) << c.text;
    }
  }
  SubNet s = subnet_from_str2("172.16.0.0/16");
  char buf[SUBNET_STR_SIZE];
  EXPECT_STREQ(subnet_to_str(&s, buf, sizeof buf), "172.16.0.0/16");
  // This is the longest form, 18 characters, so it also tests that SUBNET_STR_SIZE has room for it
  // and the terminating zero.
  s = subnet_from_str2("255.255.255.255/32");
  EXPECT_STREQ(subnet_to_str(&s, buf, sizeof buf), "255.255.255.255/32");
}

TEST(SubNet, Handler) {
  SubNet s;
  EXPECT_EQ(read_error(&g_type_SubNet, &s, "\"10.0.0.0/8\""), "ok");
  EXPECT_EQ(read_error(&g_type_SubNet, &s, "\"10.0.0.1/33\""), ". invalid format 10.0.0.1/33");
  EXPECT_EQ(read_error(&g_type_SubNet, &s, "8"), ". expected JSON string");
  // The strict reading also applies the validation: host bits must be clear.
  EXPECT_EQ(read_error(&g_type_SubNet, &s, "\"10.0.0.1/8\""), ". invalid subnet 10.0.0.1/8");
  ASSERT_EQ(subnet_from_str(&s, "10.0.0.1/8"), 0);
  char err[128];
  EXPECT_FALSE(object_is_valid_with_error(&s, &g_type_SubNet, err, sizeof err));
  EXPECT_STREQ(err, ". invalid subnet 10.0.0.1/8");
  s = subnet_from_str2("10.0.0.0/8");
  EXPECT_TRUE(object_is_valid(&s, &g_type_SubNet));
  // Same address, other length, so the message must name netmask_len; the next pair differs in the
  // address alone.
  SubNet t = subnet_from_str2("10.0.0.0/9");
  EXPECT_FALSE(object_is_equal_with_error(&s, &t, &g_type_SubNet, err, sizeof err));
  EXPECT_STREQ(err, "..netmask_len 8 != 9");
  t = subnet_from_str2("11.0.0.0/8");
  EXPECT_FALSE(object_is_equal_with_error(&s, &t, &g_type_SubNet, err, sizeof err));
  EXPECT_STREQ(err, "..ip 10.0.0.0 != 11.0.0.0");
  char dump[128];
  // The dump is written as a C compound literal, whereas the JSON form is the short
  // "address/length" string.
  snprintf_object(dump, sizeof dump, &s, &g_type_SubNet);
  EXPECT_STREQ(dump, "(SubNet){ .ip = inet_addr(\"10.0.0.0\"), .netmask_len = 8, }");
  JSONPtr j(object_to_json(&s, &g_type_SubNet));
  EXPECT_STREQ(json_string_get(j.get()), "10.0.0.0/8");
}

TEST(SubNet, OlderKeysAndMasks) {
  struct {
    const char* in;
    int ret;
    const char* out;
  } cases[] = {
      {R"({"subnet_ip": "10.8.0.0", "netmask_len": 16, "x": 1})", 0, R"({"x": 1, "subnet": "10.8.0.0/16"})"},
      {R"({"subnet_ip": "10.8.0.0", "netmask_len": 15.6})", 0, R"({"subnet": "10.8.0.0/16"})"},
      {R"({"subnet": "1.0.0.0/8", "subnet_ip": "10.8.0.0", "netmask_len": 16})", -1, nullptr},
      {R"({"subnet_ip": "10.8.0.0", "netmask_len": 33})", -1, nullptr},
      {R"({"subnet_ip": "10.8.0.0"})", -1, nullptr},
      {R"({"subnet_ip": "1234567890123456", "netmask_len": 1})", -1, nullptr},
  };
  // The two older keys are replaced by one "subnet" string and other keys stay. A length of 15.6
  // is rounded to 16. Refused are an object that already has "subnet", a length above 32, a
  // missing length, and an address of 16 characters, one more than a dotted quad can have.
  for (auto& c : cases) {
    JSONPtr j(json_parse(c.in));
    JSONPtr before(json_copy_new(j.get()));
    EXPECT_EQ(json_subnet_from_subnet_ip_netmask_len(j.get()), c.ret) << c.in;
    // On failure the object must equal the copy taken before the call, so a half-done conversion
    // is caught.
    JSONPtr expect(c.out ? json_parse(c.out) : json_copy_new(before.get()));
    EXPECT_TRUE(json_is_equal(j.get(), expect.get())) << c.in;
  }
  // Masks are in network byte order, as inet_addr() gives them. Length 0 is an edge of its own:
  // shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(netmask_from_len(0), 0u);
  EXPECT_EQ(netmask_from_len(8), inet_addr("255.0.0.0"));
  EXPECT_EQ(netmask_from_len(31), inet_addr("255.255.255.254"));
  EXPECT_EQ(netmask_from_len(32), inet_addr("255.255.255.255"));

  in_addr_t ip = 1;
  uint32_t len = 1;
  EXPECT_EQ(ip_slash_netmark_len_from_str("192.168.1.5/24", &ip, &len), 0);
  EXPECT_EQ(ip, inet_addr("192.168.1.5"));
  EXPECT_EQ(len, 24u);
  // Here the slash and length are required, unlike in subnet_from_str(), which reads a bare
  // address as /32.
  for (const char* bad : {"", "192.168.1.5", "/24", "192.168.1.5/", "192.168.1.5/x", "192.168.1.5/33",
                          "192.168.001.005/24", "1.2.3/8"}) {
    EXPECT_EQ(ip_slash_netmark_len_from_str(bad, &ip, &len), -1) << bad;
  }
  SubNet m = subnet_from_str2("224.0.0.0/4");
  EXPECT_TRUE(subnet_is_multicast(&m));
  m = subnet_from_str2("224.0.0.0/3");
  EXPECT_FALSE(subnet_is_multicast(&m));
  m = subnet_from_str2("240.0.0.0/8");
  EXPECT_FALSE(subnet_is_multicast(&m));
}

// --- Packets ------------------------------------------------------------------------------

struct Packet {
  std::vector<uint8_t> bytes;
  struct iphdr* ip() { return reinterpret_cast<struct iphdr*>(bytes.data()); }
  uint8_t* l4() { return bytes.data() + ip()->ihl * 4; }
  uint32_t len() const { return static_cast<uint32_t>(bytes.size()); }
};

void ip_fix_checksum(Packet& p) {
  // The field is part of the summed header, so it must be zero while the sum is taken.
  p.ip()->check = 0;
  p.ip()->check = checksum(p.ip(), p.ip()->ihl * 4);
}

// l4_len covers the layer-4 header and its payload. The ports are used for UDP and TCP only;
// another protocol, such as 47, just keeps the byte pattern.
Packet make_packet(uint8_t proto, uint32_t l4_len, uint16_t sport = 1000, uint16_t dport = 53) {
  Packet p;
  // Room for every header even when the packet is shorter; cut to size at the end.
  p.bytes.assign(20 + std::max<uint32_t>(l4_len, 64), 0);
  // A varied pattern (3, 10, 17, ...) gives the checksums real data. Header fields not set below
  // keep their pattern bytes.
  for (uint32_t i = 0; i < l4_len; ++i) p.bytes[20 + i] = static_cast<uint8_t>(i * 7 + 3);
  auto* ip = p.ip();
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<uint16_t>(20 + l4_len));
  ip->ttl = 64;
  ip->protocol = proto;
  ip->saddr = inet_addr("10.0.0.1");
  ip->daddr = inet_addr("10.0.0.2");
  // Derived from the IP header, so it is taken after the addresses, protocol and length are set.
  PseudoHdr ph = pseudo_hdr_from(ip);
  if (proto == IPPROTO_UDP) {
    auto* u = reinterpret_cast<struct udphdr*>(p.l4());
    u->source = htons(sport);
    u->dest = htons(dport);
    u->len = htons(static_cast<uint16_t>(l4_len));
    u->check = 0;
    udp_hdr_checksum_set(u, &ph, l4_len);
  } else if (proto == IPPROTO_TCP) {
    auto* t = reinterpret_cast<struct tcphdr*>(p.l4());
    t->source = htons(sport);
    t->dest = htons(dport);
    t->doff = 5;
    t->check = 0;
    // The pseudo header and the segment are summed apart, joined with the carry, folded to 16 bits
    // and inverted. The check field was zeroed above because it lies inside the segment.
    t->check = static_cast<uint16_t>(
        ~checksum_fold(checksum_add_carry(checksum_add(&ph, sizeof ph), checksum_add(p.l4(), l4_len))));
  } else if (proto == IPPROTO_ICMP) {
    p.l4()[0] = ICMP_ECHO;
    p.l4()[1] = 0;
    p.l4()[2] = p.l4()[3] = 0;
    // ICMP over IPv4 has no pseudo header: the sum covers the message alone, with bytes 2 and 3
    // zeroed first.
    uint16_t c = checksum(p.l4(), l4_len);
    std::memcpy(p.l4() + 2, &c, 2);
  }
  ip_fix_checksum(p);
  p.bytes.resize(20 + l4_len);
  return p;
}

// Runs the check on an exact-size heap copy, so the sanitizer sees any read beyond ip_len.
std::string check(const Packet& p, bool l4_checksum = true) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[p.bytes.size()]);
  std::memcpy(copy.get(), p.bytes.data(), p.bytes.size());
  char err[64] = "";
  // The real buffer size is passed as ip_len, so a packet whose tot_len differs from it can be
  // tested too.
  bool ok = ip_l4_hdr_is_valid(reinterpret_cast<const struct iphdr*>(copy.get()), p.len(), l4_checksum, err, sizeof err);
  return ok ? "ok" : err;
}

TEST(Checksum, KnownHeader) {
  const uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                           0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The 16-bit words add up to 0x2479c; folding the carry gives 0x479e, and its inverse is 0xb861.
  // The bytes are compared as stored, which makes the test independent of the host's byte order.
  uint16_t c = checksum(hdr, sizeof hdr);
  uint8_t bytes[2];
  std::memcpy(bytes, &c, 2);
  EXPECT_EQ(bytes[0], 0xb8);
  EXPECT_EQ(bytes[1], 0x61);
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  uint8_t even[4] = {0x01, 0x02, 0x03, 0x00};
  // An odd last byte counts as if a zero byte followed it.
  EXPECT_EQ(checksum_add(odd, 3), checksum_add(even, 4));
}

TEST(Checksum, UdpZeroAndComputedZero) {
  Packet p = make_packet(IPPROTO_UDP, 40);
  auto* u = reinterpret_cast<struct udphdr*>(p.l4());
  EXPECT_EQ(check(p), "ok");
  // Offset 20 is past the 8-byte UDP header, so this damages the payload only.
  p.l4()[20] ^= 0xff;
  EXPECT_EQ(check(p), "udp checksum invalid");
  EXPECT_EQ(check(p, false), "ok");
  u->check = 0;  // no checksum: valid whatever the payload
  EXPECT_EQ(check(p), "ok");
  // Make the datagram sum to zero: a payload word equal to its checksum.
  PseudoHdr ph = pseudo_hdr_from(p.ip());
  std::memset(p.l4() + 8, 0, 2);
  udp_hdr_checksum_set(u, &ph, 40);
  uint16_t c = u->check;
  std::memcpy(p.l4() + 8, &c, 2);
  u->check = 0;
  udp_hdr_checksum_set(u, &ph, 40);
  // With the payload word at 0 the checksum is c, the inverse of the sum S. Writing c there makes
  // the sum S + ~S = 0xffff, whose inverse is 0. In UDP a stored 0 means "no checksum", so the
  // setter must write 0xffff instead.
  EXPECT_EQ(u->check, 0xffff);
  EXPECT_EQ(check(p), "ok");
}

TEST(Checksum, IncrementalUpdateMatchesRecomputation) {
  // The fixed seed repeats the same packets on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    uint8_t proto = round % 2 ? IPPROTO_UDP : IPPROTO_TCP;
    // At least 20 bytes, so that a TCP header fits; the source port starts at 1 because the check
    // refuses port 0.
    Packet p = make_packet(proto, 20 + rng() % 200, static_cast<uint16_t>(1 + rng() % 60000));
    auto* ip = p.ip();
    uint16_t* l4_check = proto == IPPROTO_UDP ? &reinterpret_cast<struct udphdr*>(p.l4())->check
                                              : &reinterpret_cast<struct tcphdr*>(p.l4())->check;
    in_addr_t new_ip = static_cast<in_addr_t>(rng());
    uint16_t new_port = static_cast<uint16_t>(1 + rng() % 65000);
    // The source address counts in the IP checksum and, through the pseudo header, in the layer-4
    // one; the port counts in the latter only. Hence two differences, collected before the old
    // values are overwritten.
    uint32_t ip_diff = 0, l4_diff = 0;
    checksum_diff_add_u32(&ip_diff, ip->saddr, new_ip);
    checksum_diff_add_u32(&l4_diff, ip->saddr, new_ip);
    uint16_t old_port;
    std::memcpy(&old_port, p.l4(), 2);
    // Both ports are in network byte order, the old one read straight from the packet.
    checksum_diff_add_u16(&l4_diff, old_port, htons(new_port));
    ip->saddr = new_ip;
    uint16_t np = htons(new_port);
    std::memcpy(p.l4(), &np, 2);
    checksum_update(&ip->check, ip_diff);
    l4_checksum_update(l4_check, proto, l4_diff);
    ASSERT_EQ(check(p), "ok") << round;
    uint16_t incremental = *l4_check;
    Packet q = make_packet(proto, p.len() - 20);
    q.bytes = p.bytes;
    PseudoHdr ph = pseudo_hdr_from(q.ip());
    // Taken after the bytes were replaced, since that assignment may move the buffer.
    uint16_t* q_check = proto == IPPROTO_UDP ? &reinterpret_cast<struct udphdr*>(q.l4())->check
                                             : &reinterpret_cast<struct tcphdr*>(q.l4())->check;
    *q_check = 0;
    if (proto == IPPROTO_UDP) {
      udp_hdr_checksum_set(reinterpret_cast<struct udphdr*>(q.l4()), &ph, q.len() - 20);
    } else {
      *q_check = static_cast<uint16_t>(
          ~checksum_fold(checksum_add_carry(checksum_add(&ph, sizeof ph), checksum_add(q.l4(), q.len() - 20))));
    }
    // Stricter than check(): 0 and 0xffff are the same value in ones' complement, yet here the
    // bits must agree.
    EXPECT_EQ(incremental, *q_check) << round;
  }
  uint16_t none = 0;
  // A zero UDP checksum stands for none and must stay zero; applying the difference would turn it
  // into a wrong one.
  udp_checksum_update(&none, 0x1234);
  EXPECT_EQ(none, 0);
}

TEST(IpHeader, ChecksInOrder) {
  struct {
    const char* name;
    Packet p;
    const char* msg;
  } cases[] = {
      {"udp", make_packet(IPPROTO_UDP, 30), "ok"},
      {"tcp", make_packet(IPPROTO_TCP, 40), "ok"},
      {"icmp", make_packet(IPPROTO_ICMP, 16), "ok"},
      {"gre", make_packet(47, 4), "ok"},
  };
  // Protocol 47 has no layer-4 test here, so a sound IP header is enough.
  for (auto& c : cases) EXPECT_EQ(check(c.p), c.msg) << c.name;

  // Short buffers: nothing is read before the header's size is known to fit.
  Packet tiny;
  tiny.bytes = {0x45, 0, 0, 10, 0, 0, 0, 0, 64, 17};
  EXPECT_EQ(check(tiny), "ip_len 10 < 20");
  Packet p = make_packet(IPPROTO_UDP, 30);
  // The IP checksum is left stale on purpose: the message shows that ihl is tested before it.
  p.ip()->ihl = 4;
  EXPECT_EQ(check(p), "ihl 4 < 5");
  p = make_packet(IPPROTO_UDP, 20);
  // 15 * 4 = 60 bytes of header cannot fit in a packet of 20 + 20 = 40.
  p.ip()->ihl = 15;
  EXPECT_EQ(check(p), "ihl 15 * 4 > ip_len 40");
  p = make_packet(IPPROTO_UDP, 30);
  // tot_len still says 20 + 30 = 50 while the buffer now has 48 bytes.
  p.bytes.resize(48);
  EXPECT_EQ(check(p), "ip_len 50 != 48");
  p = make_packet(IPPROTO_UDP, 30);
  p.ip()->daddr = 0;
  // Keeps the checksum right, so the zero address is the one thing wrong with the header.
  ip_fix_checksum(p);
  EXPECT_EQ(check(p), "dst_ip 0.0.0.0 invalid");
  p = make_packet(IPPROTO_UDP, 30);
  uint16_t good = p.ip()->check;
  p.ip()->check = static_cast<uint16_t>(good + htons(1));
  char expect[64];
  // Summed with its check field included, a correct header gives 0; the expected text holds the
  // remainder that the altered field leaves.
  snprintf(expect, sizeof expect, "ip checksum 0x%04x != 0x0000",
           static_cast<uint16_t>(~checksum_fold(checksum_add(p.ip(), 20))));
  EXPECT_EQ(check(p), expect);
  // A later fragment passes without layer-4 tests.
  p = make_packet(IPPROTO_TCP, 6);
  // The offset counts units of 8 bytes, so this fragment starts at byte 80 and has no TCP header.
  // Without it, 6 bytes of TCP would be too short.
  p.ip()->frag_off = htons(10);
  ip_fix_checksum(p);
  EXPECT_EQ(check(p), "ok");
  p = make_packet(IPPROTO_TCP, 10);
  EXPECT_EQ(check(p), "tcp_len 10");
  p = make_packet(IPPROTO_TCP, 20, 0, 80);
  EXPECT_EQ(check(p), "src_port 0 invalid");
  p = make_packet(IPPROTO_UDP, 20, 5, 0);
  EXPECT_EQ(check(p), "dst_port 0 invalid");
  p = make_packet(IPPROTO_TCP, 40);
  p.l4()[30] ^= 1;
  // rfind(text, 0) == 0 means "starts with"; the checksum value that follows is not spelled out.
  EXPECT_EQ(check(p).rfind("tcp checksum 0x", 0), 0u);
  EXPECT_EQ(check(p, false), "ok");
  p = make_packet(IPPROTO_UDP, 4);
  EXPECT_EQ(check(p), "udp_len 4");
  p = make_packet(IPPROTO_UDP, 30);
  // The change also spoils the UDP checksum, so the message shows that the length is tested first.
  reinterpret_cast<struct udphdr*>(p.l4())->len = htons(29);
  EXPECT_EQ(check(p), "udp_len 29 != 30");
  p = make_packet(IPPROTO_ICMP, 16);
  p.l4()[10] ^= 1;
  EXPECT_EQ(check(p).rfind("icmp checksum 0x", 0), 0u);
  EXPECT_EQ(check(p, false), "ok");
}

TEST(IpHeader, Descriptions) {
  char buf[128];
  Packet p = make_packet(IPPROTO_UDP, 30, 5000, 53);
  EXPECT_STREQ(ip_hdr_to_str(p.ip(), p.len(), buf, sizeof buf),
               "ip: 10.0.0.1:5000->10.0.0.2:53, protocol 17, udp: len 30");
  p = make_packet(IPPROTO_TCP, 20, 5000, 80);
  // Byte 13 of a TCP header holds the flags; 0x02 is SYN. The checksum is now stale, which does
  // not matter for a description.
  p.l4()[13] = 0x02;
  EXPECT_STREQ(ip_hdr_to_str(p.ip(), p.len(), buf, sizeof buf),
               "ip: 10.0.0.1:5000->10.0.0.2:80, protocol 6, tcp: flags 0x02");
  p = make_packet(IPPROTO_ICMP, 8);
  // In an echo message bytes 4-5 are the id and 6-7 the sequence number, high byte first.
  p.l4()[4] = 0;
  p.l4()[5] = 7;
  p.l4()[6] = 0;
  p.l4()[7] = 9;
  EXPECT_STREQ(ip_hdr_to_str(p.ip(), p.len(), buf, sizeof buf),
               "ip: 10.0.0.1->10.0.0.2, protocol 1, icmp: type 8, code 0, id 7, seq 9");
  // Type 3, destination unreachable, has no id or sequence number, so the text must stop after the
  // code.
  p.l4()[0] = 3;
  EXPECT_STREQ(ip_hdr_to_str(p.ip(), p.len(), buf, sizeof buf), "ip: 10.0.0.1->10.0.0.2, protocol 1, icmp: type 3, code 0");
  p = make_packet(47, 4);
  EXPECT_STREQ(ip_hdr_to_str(p.ip(), p.len(), buf, sizeof buf), "ip: 10.0.0.1->10.0.0.2, protocol 47");
  // A cut layer-4 header is left out; a cut IP header is named.
  p = make_packet(IPPROTO_UDP, 4);
  EXPECT_STREQ(ip_hdr_to_str(p.ip(), p.len(), buf, sizeof buf), "ip: 10.0.0.1->10.0.0.2, protocol 17");
  std::unique_ptr<uint8_t[]> tiny(new uint8_t[8]{0x45, 0, 0, 8, 0, 0, 0, 0});
  EXPECT_STREQ(ip_hdr_to_str(reinterpret_cast<struct iphdr*>(tiny.get()), 8, buf, sizeof buf),
               "ip: invalid header, ip_len 8 < 20");
}

TEST(Numbers, BytesPerSecToStr) {
  struct {
    uint64_t rate;
    const char* text;
  } cases[] = {
      {0, "0.0000b/s"},          {127, "1016.0b/s"},        {128, "1.0000K/s"},
      {192, "1.5000K/s"},        {131071, "1023.9K/s"},     {131072, "1.0000M/s"},
      {134217727, "1024.0M/s"},  {134217728, "1.0000G/s"},  {1073741824, "8.0000G/s"},
      {UINT64_MAX, "137438G/s"}, {1500000000000, "11175.G/s"},
  };
  // The rate is in bytes, the text in bits with steps of 1024: 128 * 8 = 1024 gives 1.0000K, 192 *
  // 8 = 1536 gives 1.5000K. The number is cut to six characters, so 1023.9922 becomes 1023.9. With
  // a three-character unit and the terminating zero that makes ten bytes.
  for (auto& c : cases) {
    // Exactly ten bytes on the heap: the sanitizer build sees any write beyond them.
    std::unique_ptr<char[]> buf(new char[BYTES_PER_SEC_STR_SIZE]);
    EXPECT_STREQ(bytes_per_sec_to_str(c.rate, buf.get()), c.text) << c.rate;
  }
}

TEST(Numbers, U32FromStr) {
  struct {
    const char* text;
    int ret;
    uint32_t v;
  } cases[] = {
      {"12abc", 0, 12}, {" 7", 0, 7}, {"4294967295", 0, 4294967295u}, {"4294967296", -1, 0},
      {"", -1, 0},      {"x1", -1, 0}, {"-1", -1, 0},                  {"+1", -1, 0},
  };
  // Leading blanks and trailing text are accepted, a sign is not, although strtoul() would take
  // "-1". 4294967296 is one above the 32-bit range. On failure the output must keep its 99.
  for (auto& c : cases) {
    uint32_t v = 99;
    EXPECT_EQ(u32_from_str(&v, c.text), c.ret) << c.text;
    EXPECT_EQ(v, c.ret == 0 ? c.v : 99u) << c.text;
  }
}

}  // namespace
