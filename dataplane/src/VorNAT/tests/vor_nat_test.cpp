// NAT translation on one line's state: SNAT and DNAT of TCP, UDP and ICMP echo checked
// against a full checksum recomputation on random packets (with and without a UDP checksum,
// odd lengths, IP options, first fragments), the UDP checksum difference built whatever
// the first datagram carried, ICMP errors quoting a translated packet, and the pools.
#include "ConfigInfo/GlobalConfigInfo.h"
#include "VorNAT/VorNAT.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "VorRouter/tests/router_test_packets.h"

using namespace router_test;

namespace {

constexpr dev_id_t kOwn = 1;     // this device (an aggregation server)
constexpr dev_id_t kPeer = 5;    // the device whose LAN clients are translated
constexpr dev_id_t kInner = 7;   // the device behind which the DNAT host sits
const char* const kWanSrc = "203.0.113.1";

VorNATConfig make_config(uint16_t start = 12000, uint16_t end = 50000) {
  g_info = {};
  g_info.local_dev_id = kOwn;
  vor_nat_config_default_set(AGG_ROLE_SERVER, inet_addr("10.0.0.0"));
  VorNATConfig c = g_vor_nat_config_default;
  c.snat.port_range = {htons(start), htons(end)};
  c.dnat.rules[0] = {htons(8080), {kInner, inet_addr("192.168.1.10"), htons(80)}};
  c.dnat.rules_num = 1;
  return c;
}

struct Line {
  VorNATConfig config;
  mthread_tuple_info table;
  mthread_nat_info* nat;
  explicit Line(VorNATConfig c, uint32_t capacity = 4096) : config(c) {
    EXPECT_EQ(tuple_table_construct(&table, capacity, 0), 0);
    nat = vor_nat_line_new(&config, 0, 1);
    VorNatRoute def{0, 0, inet_addr(kWanSrc)};
    vor_nat_route_table_set(nat, &def, 1);
  }
  ~Line() {
    tuple_table_destruct(&table);
    vor_nat_line_delete(nat);
  }

  // The router's downstream path for one packet from `from`: tuple, look-up, decision, NAT.
  tsTupleInfoList* down(Packet* p, dev_id_t from) {
    p->direct = PACKET_DOWN;
    p->conn_key = {from, kOwn, 0};
    p->tuple1 = get_tuple_from_skb(p);
    p->tuple_hash1 = get_tuple_hash(&p->tuple1, from);
    if (!tuple_update(p, &table)) return nullptr;
    tsTupleInfoList* e = tuple_entry_of_packet(&table, p);
    switch (e->f_record.f_type) {
      case FLOW_UNKOWN:
        if (snat_is_need(nat, &p->tuple1)) do_snat_out(p, e, &table, nat);
        break;
      case FLOW_SNAT:
        read_snat_record(p, e);
        break;
      case FLOW_DNAT:
        do_dnat_out(p, e);
        break;
      default:
        break;
    }
    return e;
  }
  // The upstream path: the device the packet goes to (0 when not translated).
  dev_id_t up(Packet* p) {
    p->direct = PACKET_UP;
    p->conn_key = {kOwn, 0, 0};
    p->tuple1 = get_tuple_from_skb(p);
    p->tuple_hash1 = get_tuple_hash(&p->tuple1, kOwn);
    if (!tuple_update(p, &table)) return 0;
    tsTupleInfoList* e = tuple_entry_of_packet(&table, p);
    switch (e->f_record.f_type) {
      case FLOW_SNAT:
        return do_snat_back(p, e);
      case FLOW_DNAT:
        return read_dnat_record(p, e);
      case FLOW_UNKOWN:
        if (do_dnat_in(p, e, &table, nat)) return e->f_record.dev_id;
        return 0;
      default:
        return 0;
    }
  }
};

std::string addr(in_addr_t a) {
  char b[INET_ADDRSTRLEN];
  struct in_addr x{a};
  return inet_ntop(AF_INET, &x, b, sizeof b);
}

PacketSpec random_spec(std::mt19937& rng, uint32_t i) {
  static const uint8_t protos[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDP, IPPROTO_ICMP};
  PacketSpec s;
  s.protocol = protos[rng() % 4];
  static thread_local char src[16], dst[16];
  auto r8 = [&](uint32_t base, uint32_t mod) { return static_cast<unsigned>(base + rng() % mod); };
  snprintf(src, sizeof src, "10.%u.%u.%u", r8(1, 200), r8(0, 256), r8(1, 254));
  snprintf(dst, sizeof dst, "%u.%u.%u.%u", r8(1, 200), r8(0, 256), r8(0, 256), r8(1, 254));
  s.src = src;
  s.dst = dst;
  s.sport = static_cast<uint16_t>(1024 + rng() % 60000);
  s.dport = static_cast<uint16_t>(1 + rng() % 65000);
  s.payload = rng() % 301;  // odd lengths included
  s.tcp_flags = TH_ACK;
  s.icmp_type = ICMP_ECHO;
  s.udp_checksum = rng() % 2 == 0;
  s.ip_options = (rng() % 3) * 4;
  s.seed = i + 1;
  return s;
}

}  // namespace

TEST(VorNAT, SnatRandomPacketsAgainstFullChecksums) {
  Line line(make_config());
  std::mt19937 rng(42);
  for (uint32_t i = 0; i < 2000; i++) {
    PacketSpec s = random_spec(rng, i);
    auto p = make_packet(s);
    line.down(p.get(), kPeer);
    SCOPED_TRACE(testing::Message() << "packet " << i << " proto " << int(s.protocol) << " payload " << s.payload);
    ASSERT_EQ(addr(iph(p.get())->saddr), kWanSrc);
    ASSERT_TRUE(checksums_ok(p.get()));
    uint16_t outer = rd16(l4(p.get()) + (s.protocol == IPPROTO_ICMP ? 4 : 0));
    if (s.protocol == IPPROTO_ICMP) {
      ASSERT_GE(outer, 1);
    } else {
      ASSERT_GE(outer, 12000);
      ASSERT_LT(outer, 49999);
    }
    // The reply comes back to the original source and device.
    PacketSpec r = s;
    r.src = s.dst;
    r.dst = kWanSrc;
    r.sport = s.protocol == IPPROTO_ICMP ? outer : s.dport;
    r.dport = outer;
    r.icmp_type = ICMP_ECHOREPLY;
    r.udp_checksum = !s.udp_checksum;  // checksum state may differ between directions
    r.seed = s.seed + 7;
    auto reply = make_packet(r);
    ASSERT_EQ(line.up(reply.get()), kPeer);
    ASSERT_EQ(addr(iph(reply.get())->daddr), s.src);
    ASSERT_EQ(rd16(l4(reply.get()) + (s.protocol == IPPROTO_ICMP ? 4 : 2)), s.sport);
    ASSERT_TRUE(checksums_ok(reply.get()));
    // A later packet of the flow, with the UDP checksum state flipped.
    PacketSpec again = s;
    again.udp_checksum = !s.udp_checksum;
    again.seed = s.seed + 13;
    auto p2 = make_packet(again);
    line.down(p2.get(), kPeer);
    ASSERT_EQ(rd16(l4(p2.get()) + (s.protocol == IPPROTO_ICMP ? 4 : 0)), outer);
    ASSERT_TRUE(checksums_ok(p2.get()));
  }
}

TEST(VorNAT, DnatRandomPacketsAgainstFullChecksums) {
  Line line(make_config());
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < 1000; i++) {
    PacketSpec s = random_spec(rng, i);
    s.protocol = rng() % 2 ? IPPROTO_TCP : IPPROTO_UDP;
    s.src = "198.51.100.9";
    s.dst = kWanSrc;
    s.sport = static_cast<uint16_t>(1024 + i);
    s.dport = 8080;
    auto p = make_packet(s);
    SCOPED_TRACE(testing::Message() << "packet " << i);
    ASSERT_EQ(line.up(p.get()), kInner);
    ASSERT_EQ(addr(iph(p.get())->daddr), "192.168.1.10");
    ASSERT_EQ(rd16(l4(p.get()) + 2), 80);
    ASSERT_TRUE(checksums_ok(p.get()));
    PacketSpec r = s;
    r.src = "192.168.1.10";
    r.dst = "198.51.100.9";
    r.sport = 80;
    r.dport = s.sport;
    r.udp_checksum = !s.udp_checksum;
    auto reply = make_packet(r);
    line.down(reply.get(), kInner);
    ASSERT_EQ(addr(iph(reply.get())->saddr), kWanSrc);
    ASSERT_EQ(rd16(l4(reply.get())), 8080);
    ASSERT_TRUE(checksums_ok(reply.get()));
  }
  // Ports from the SNAT range upward never match a DNAT rule.
  auto high = make_packet({.protocol = IPPROTO_TCP, .src = "198.51.100.9", .dst = kWanSrc, .dport = 12001});
  EXPECT_EQ(is_dnat_first_in(high->ip_payload, high->ip_payload_len, line.nat), 0);
  auto icmp = make_packet({.protocol = IPPROTO_ICMP, .src = "198.51.100.9", .dst = kWanSrc, .dport = 8080});
  EXPECT_EQ(line.up(icmp.get()), 0);
}

TEST(VorNAT, FirstFragmentChecksumMatchesTheWholeDatagram) {
  for (uint8_t proto : {IPPROTO_TCP, IPPROTO_UDP}) {
    // The whole datagram through one line, its first fragment through an identical one.
    Line whole_line(make_config()), frag_line(make_config());
    PacketSpec s{.protocol = proto, .src = "10.1.2.3", .dst = "8.8.4.4", .sport = 4321, .dport = 443, .payload = 601};
    auto whole = make_packet(s);
    auto frag = make_packet(s);
    auto* h = iph(frag.get());
    uint32_t cut = h->ihl * 4u + l4_hdr_len(proto) + 64;
    h->tot_len = htons(static_cast<uint16_t>(cut));
    h->frag_off = htons(IP_MF);
    frag->ip_payload_len = cut;
    ip_send_check(h);
    whole_line.down(whole.get(), kPeer);
    frag_line.down(frag.get(), kPeer);
    uint32_t off = proto == IPPROTO_TCP ? 16 : 6;
    EXPECT_EQ(rd16(l4(frag.get()) + off), rd16(l4(whole.get()) + off));
    EXPECT_EQ(rd16(l4(frag.get())), rd16(l4(whole.get())));
    EXPECT_TRUE(checksums_ok(whole.get()));
    EXPECT_EQ(checksum(frag->ip_payload, 20), 0);
    // A later fragment: the address changes, its payload is never taken for ports.
    PacketSpec later = s;
    later.frag_off = 40;
    later.payload = 100;
    auto rest = make_packet(later);
    std::vector<uint8_t> before(rest->ip_payload + 20, rest->ip_payload + 120);
    frag_line.down(rest.get(), kPeer);
    EXPECT_EQ(addr(iph(rest.get())->saddr), kWanSrc);
    EXPECT_EQ(std::vector<uint8_t>(rest->ip_payload + 20, rest->ip_payload + 120), before);
    EXPECT_EQ(checksum(rest->ip_payload, 20), 0);
  }
}

TEST(VorNAT, UdpWithoutChecksumFirstThenWithChecksum) {
  Line line(make_config());
  PacketSpec s{.protocol = IPPROTO_UDP, .src = "10.1.1.1", .dst = "8.8.8.8", .udp_checksum = false};
  auto first = make_packet(s);
  line.down(first.get(), kPeer);
  EXPECT_EQ(rd16(l4(first.get()) + 6), 0);  // none computed, none invented
  s.udp_checksum = true;
  s.seed = 9;
  auto second = make_packet(s);
  line.down(second.get(), kPeer);
  EXPECT_NE(rd16(l4(second.get()) + 6), 0);
  EXPECT_TRUE(checksums_ok(second.get()));
}

TEST(VorNAT, IcmpTooBigAboutASnatFlowReachesTheSender) {
  Line line(make_config());
  PacketSpec s{.protocol = IPPROTO_TCP, .src = "10.1.1.1", .dst = "93.184.216.34", .sport = 40000, .dport = 443,
               .payload = 1400, .tcp_flags = TH_ACK};
  auto big = make_packet(s);
  line.down(big.get(), kPeer);
  // A router on the way answers "fragmentation needed" and quotes the translated header.
  auto err = make_packet({.protocol = IPPROTO_ICMP, .src = "198.18.0.1", .dst = kWanSrc, .payload = 48});
  uint8_t* icmp = l4(err.get());
  icmp[0] = ICMP_DEST_UNREACH;
  icmp[1] = ICMP_FRAG_NEEDED;
  icmp[4] = icmp[5] = 0;
  uint16_t mtu = htons(1400);
  std::memcpy(icmp + 6, &mtu, 2);
  std::memcpy(icmp + 8, big->ip_payload, 48);
  fill_checksums(err->ip_payload, err->ip_payload_len, true);
  err->direct = PACKET_UP;
  tsTupleInfoList* e = nat_icmp_error_translate(err.get(), &line.table, kOwn);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->f_record.dev_id, kPeer);
  EXPECT_EQ(addr(iph(err.get())->daddr), "10.1.1.1");
  EXPECT_EQ(addr(iph(err.get())->saddr), "198.18.0.1");
  const uint8_t* quoted = icmp + 8;
  auto* qh = reinterpret_cast<const struct iphdr*>(quoted);
  EXPECT_EQ(addr(qh->saddr), "10.1.1.1");
  EXPECT_EQ(addr(qh->daddr), "93.184.216.34");
  EXPECT_EQ(rd16(quoted + 20), 40000);
  EXPECT_EQ(rd16(quoted + 22), 443);
  EXPECT_EQ(checksum(quoted, 20), 0);
  EXPECT_TRUE(checksums_ok(err.get()));  // the ICMP checksum over the new quote
  // The quoted TCP checksum is that of the original packet again.
  auto orig = make_packet(s);
  EXPECT_EQ(rd16(quoted + 36), rd16(l4(orig.get()) + 16));
  // An error quoting a flow the table does not know is left alone.
  std::memcpy(icmp + 8 + 20, "\x11\x11\x22\x22", 4);
  EXPECT_EQ(nat_icmp_error_translate(err.get(), &line.table, kOwn), nullptr);
}

TEST(VorNAT, LineSharesOfPortsAndIds) {
  VorNATConfig c = make_config();
  mthread_nat_info* nat = vor_nat_line_new(&c, 0, 4);
  EXPECT_EQ(nat->ports.start, 12000);
  EXPECT_EQ(nat->ports.end, 21499);
  EXPECT_EQ(nat->icmp_ids.start, 1);
  EXPECT_EQ(nat->icmp_ids.end, 16383);
  vor_nat_line_delete(nat);
}

TEST(VorNAT, PortsStayInRangeAndNeverReuseAPortInUse) {
  Line line(make_config(12000, 12004));  // fresh ports 12000 to 12002
  auto flow = [&](uint16_t sport) {
    auto p = make_packet({.protocol = IPPROTO_UDP, .src = "10.1.1.1", .dst = "8.8.8.8", .sport = sport});
    tsTupleInfoList* e = line.down(p.get(), kPeer);
    return std::make_pair(rd16(l4(p.get())), e);
  };
  auto [a, ea] = flow(1);
  auto [b, eb] = flow(2);
  EXPECT_EQ(a, 12000);
  EXPECT_EQ(b, 12001);
  // Flow a's forward entry ages out while its replies keep the reverse entry: the port
  // stays in use.
  ea->life_time = 1;
  for (tsTupleInfoList* x = line.table.head_tuple_node->lt_next; x; x = x->lt_next)
    if (x != ea) x->life_time = 100;
  tuple_table_tick(&line.table, 20001, line.nat);
  auto [c, ec] = flow(3);
  EXPECT_EQ(c, 12002);
  // Now the pool is empty: the next flow clears the others and reuses their ports, oldest
  // first; the cleared flows hand every port back exactly once.
  auto [d, ed] = flow(4);
  EXPECT_GE(d, 12000);
  EXPECT_LE(d, 12002);
  EXPECT_EQ(line.nat->pool_exhausted_cnt, 1u);
  std::set<uint16_t> seen{d};
  for (uint16_t sp = 5; sp < 7; sp++) {
    auto [v, ev] = flow(sp);
    EXPECT_TRUE(seen.insert(v).second) << v;
    EXPECT_GE(v, 12000);
    EXPECT_LE(v, 12002);
  }
}

TEST(VorNAT, IcmpEchoIdsFromThePool) {
  Line line(make_config());
  auto p = make_packet({.protocol = IPPROTO_ICMP, .src = "10.1.1.1", .dst = "8.8.8.8", .sport = 999});
  line.down(p.get(), kPeer);
  EXPECT_EQ(rd16(l4(p.get()) + 4), 1);
  EXPECT_TRUE(checksums_ok(p.get()));
  // Other ICMP messages keep their fields (address only).
  auto other = make_packet({.protocol = IPPROTO_ICMP, .src = "10.1.1.2", .dst = "8.8.8.8", .sport = 5,
                            .icmp_type = ICMP_TIMESTAMP});
  line.down(other.get(), kPeer);
  EXPECT_EQ(rd16(l4(other.get()) + 4), 5);
  EXPECT_EQ(addr(iph(other.get())->saddr), kWanSrc);
}

TEST(VorNAT, NoRouteLeavesTheFlowUndecided) {
  Line line(make_config());
  vor_nat_route_table_set(line.nat, nullptr, 0);
  auto p = make_packet({.protocol = IPPROTO_UDP, .src = "10.1.1.1", .dst = "8.8.8.8"});
  tsTupleInfoList* e = line.down(p.get(), kPeer);
  EXPECT_EQ(e->f_record.f_type, FLOW_UNKOWN);
  EXPECT_EQ(addr(iph(p.get())->saddr), "10.1.1.1");
  EXPECT_EQ(line.nat->no_route_cnt, 1u);
}
