// Connection tuples: the hash vectors, tuples of packets, keepalives, look-up with refresh,
// ageing driven by explicit ticks across the tick wrap, and a full table.
#include "VorTuple/VorTuple.h"

#include <gtest/gtest.h>

#include "VorRouter/tests/router_test_packets.h"

using namespace router_test;

namespace {

struct Table {
  mthread_tuple_info t;
  explicit Table(uint32_t capacity, tick32_t now = 0) { EXPECT_EQ(tuple_table_construct(&t, capacity, now), 0); }
  ~Table() { tuple_table_destruct(&t); }
};

// Prepares the packet as the router does and runs tuple_update.
bool update(mthread_tuple_info* t, Packet* p, dev_id_t dev) {
  p->tuple1 = get_tuple_from_skb(p);
  p->tuple2 = tuple_invert(&p->tuple1);
  p->tuple_hash1 = get_tuple_hash(&p->tuple1, dev);
  return tuple_update(p, t);
}

}  // namespace

TEST(VorTuple, HashVectorsAndPosition) {
  EXPECT_EQ(j_hash_2(1, 2), 0x458C89F8u);
  EXPECT_EQ(j_hash_6(1, 2, 3, 4, 5, 6), 0x5DFD92BAu);
  EXPECT_EQ(get_array_num_by_tuple_hash(0xF00001F5u), (15u << 16) | (0xF00001F5u % TUPLE_ARRAY_COLS));
  auto p = make_packet({.protocol = IPPROTO_TCP});
  tuple_info t = get_tuple_from_skb(p.get());
  EXPECT_EQ(get_tuple_hash(&t, 7), j_hash_6(t.src_ip, t.dst_ip, t.src_port, t.dst_port, IPPROTO_TCP, 7));
  auto g = make_packet({.protocol = IPPROTO_GRE});
  tuple_info tg = get_tuple_from_skb(g.get());
  EXPECT_EQ(get_tuple_hash(&tg, 7), j_hash_4(tg.src_ip, tg.dst_ip, IPPROTO_GRE, 7));
}

TEST(VorTuple, TuplesOfPackets) {
  auto u = make_packet({.protocol = IPPROTO_UDP, .sport = 5000, .dport = 53, .direct = PACKET_DOWN});
  tuple_info t = get_tuple_from_skb(u.get());
  EXPECT_EQ(t.dir, PACKET_DOWN);
  EXPECT_EQ(ntohs(t.src_port), 5000);
  EXPECT_EQ(ntohs(t.dst_port), 53);
  tuple_info r = tuple_invert(&t);
  EXPECT_EQ(r.src_ip, t.dst_ip);
  EXPECT_EQ(r.src_port, t.dst_port);
  EXPECT_EQ(r.dir, PACKET_UP);

  // Echo request and reply of one id compare equal (the type is not compared).
  auto req = make_packet({.protocol = IPPROTO_ICMP, .sport = 77, .icmp_type = ICMP_ECHO});
  auto rep = make_packet({.protocol = IPPROTO_ICMP, .sport = 77, .icmp_type = ICMP_ECHOREPLY});
  tuple_info a = get_tuple_from_skb(req.get()), b = get_tuple_from_skb(rep.get());
  EXPECT_NE(a.icmp_type, b.icmp_type);
  EXPECT_TRUE(tuple_info_is_equal(&a, &b));

  // A later fragment carries payload where ports would be: none are read.
  auto frag = make_packet({.protocol = IPPROTO_UDP, .payload = 64, .frag_off = 10});
  tuple_info f = get_tuple_from_skb(frag.get());
  EXPECT_EQ(f.src_port, 0);
  EXPECT_EQ(f.dst_port, 0);
  // A packet cut before its ports gets none either.
  auto cut = make_packet({.protocol = IPPROTO_TCP});
  cut->ip_payload_len = 22;
  EXPECT_EQ(get_tuple_from_skb(cut.get()).dst_port, 0);
}

TEST(VorTuple, Keepalives) {
  struct Case {
    uint8_t protocol;
    uint8_t flags;
    uint16_t life;
  } cases[] = {
      {IPPROTO_TCP, TH_SYN, 3600},          {IPPROTO_TCP, TH_ACK, 3600},
      {IPPROTO_TCP, TH_SYN | TH_ACK, 3600}, {IPPROTO_TCP, TH_PUSH | TH_ACK, 3600},
      {IPPROTO_TCP, TH_FIN, 15},            {IPPROTO_TCP, TH_FIN | TH_ACK, 15},
      {IPPROTO_TCP, TH_RST, 15},            {IPPROTO_TCP, TH_RST | TH_ACK, 15},
      {IPPROTO_TCP, 0, 15},                 {IPPROTO_ICMP, 0, 60},
      {IPPROTO_UDP, 0, 120},                {IPPROTO_GRE, 0, 120},
  };
  for (const Case& c : cases) {
    auto p = make_packet({.protocol = c.protocol, .tcp_flags = c.flags});
    p->tuple1 = get_tuple_from_skb(p.get());
    EXPECT_EQ(tuple_keepalive(p.get()), c.life) << int(c.protocol) << " flags " << int(c.flags);
  }
}

TEST(VorTuple, LookupRefreshAndSeparateDevices) {
  Table tb(64);
  auto syn = make_packet({.protocol = IPPROTO_TCP, .tcp_flags = TH_SYN});
  ASSERT_TRUE(update(&tb.t, syn.get(), 3));
  tsTupleInfoList* e = tuple_entry_of_packet(&tb.t, syn.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->life_time, 3600);
  EXPECT_EQ(e->f_record.f_type, FLOW_UNKOWN);
  // An undecided entry never matches: the flow decision must run on the new entry.
  e->f_record.f_type = FLOW_KEEP;
  auto fin = make_packet({.protocol = IPPROTO_TCP, .tcp_flags = TH_FIN});
  ASSERT_TRUE(update(&tb.t, fin.get(), 3));
  EXPECT_EQ(tuple_entry_of_packet(&tb.t, fin.get()), e);
  EXPECT_EQ(e->life_time, 15);
  EXPECT_EQ(tb.t.used_num, 1u);
  // Same addresses and ports towards another device: another entry.
  auto other = make_packet({.protocol = IPPROTO_TCP, .tcp_flags = TH_SYN});
  ASSERT_TRUE(update(&tb.t, other.get(), 4));
  EXPECT_NE(tuple_entry_of_packet(&tb.t, other.get()), e);
  EXPECT_EQ(tb.t.used_num, 2u);
}

TEST(VorTuple, DropDecisionRunsOut) {
  Table tb(64);
  auto p = make_packet({.protocol = IPPROTO_UDP});
  ASSERT_TRUE(update(&tb.t, p.get(), 3));
  tsTupleInfoList* e = tuple_entry_of_packet(&tb.t, p.get());
  e->f_record.f_type = FLOW_DROP;
  e->life_time = TUPLE_DROP_LIFE_TIME;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(update(&tb.t, p.get(), 3));
    EXPECT_EQ(tuple_entry_of_packet(&tb.t, p.get()), e);
    EXPECT_EQ(e->life_time, TUPLE_DROP_LIFE_TIME);  // the flow's own traffic does not refresh it
  }
  // One second at a time, the flow sending all along: the decision runs out on time and the
  // next packet starts a new, undecided entry.
  tick32_t now = 0;
  for (int s = 1; s <= TUPLE_DROP_LIFE_TIME; s++) {
    now += 10001;
    tuple_table_tick(&tb.t, now, nullptr);
    ASSERT_TRUE(update(&tb.t, p.get(), 3));
    tsTupleInfoList* found = tuple_entry_of_packet(&tb.t, p.get());
    EXPECT_EQ(found->f_record.f_type, s < TUPLE_DROP_LIFE_TIME ? FLOW_DROP : FLOW_UNKOWN) << s;
  }
}

TEST(VorTuple, AgeingAcrossTheTickWrap) {
  const tick32_t start = 0xFFFFFFFFu - 12000;
  Table tb(64, start);
  auto p = make_packet({.protocol = IPPROTO_ICMP});
  ASSERT_TRUE(update(&tb.t, p.get(), 3));
  tsTupleInfoList* e = tuple_entry_of_packet(&tb.t, p.get());
  e->f_record.f_type = FLOW_KEEP;
  EXPECT_EQ(e->life_time, 60);
  // Exactly one second pending ages nothing.
  tuple_table_tick(&tb.t, start + 10000, nullptr);
  EXPECT_EQ(e->life_time, 60);
  // 2.5 s pending (across the wrap): two seconds off, half a second stays pending.
  tuple_table_tick(&tb.t, start + 25000, nullptr);
  EXPECT_EQ(e->life_time, 58);
  EXPECT_EQ(tb.t.sTimeStamp.pending_tick, 5000u);
  // Lifetimes follow the clock: 58 more seconds in steps of one remove the entry, not before.
  tick32_t now = start + 25000;
  for (int i = 0; i < 57; i++) {
    now += 10000;
    tuple_table_tick(&tb.t, now, nullptr);
  }
  EXPECT_EQ(tb.t.used_num, 1u);
  EXPECT_EQ(e->life_time, 1);
  now += 10000;
  tuple_table_tick(&tb.t, now, nullptr);
  EXPECT_EQ(tb.t.used_num, 0u);
  EXPECT_FALSE(tuple_table_is_any_tuple(&tb.t));
}

TEST(VorTuple, FullTableRefusesNewFlowsOnly) {
  Table tb(4);
  std::vector<PacketPtr> flows;
  for (uint16_t i = 0; i < 3; i++) {
    flows.push_back(make_packet({.protocol = IPPROTO_UDP, .sport = static_cast<uint16_t>(1000 + i)}));
    ASSERT_TRUE(update(&tb.t, flows.back().get(), 3));
    tuple_entry_of_packet(&tb.t, flows.back().get())->f_record.f_type = FLOW_KEEP;
  }
  // One entry left: a new flow could not add its reverse entry, so it is refused.
  auto refused = make_packet({.protocol = IPPROTO_UDP, .sport = 2000});
  EXPECT_FALSE(update(&tb.t, refused.get(), 3));
  EXPECT_EQ(refused->tuple_id, 0u);
  EXPECT_EQ(tb.t.refused_cnt, 1u);
  for (auto& f : flows) {
    ASSERT_TRUE(update(&tb.t, f.get(), 3));
    EXPECT_NE(tuple_entry_of_packet(&tb.t, f.get()), nullptr);
  }
  clean_all_tuple_entry(&tb.t, nullptr);
  EXPECT_EQ(tb.t.used_num, 0u);
  EXPECT_TRUE(update(&tb.t, refused.get(), 3));
}
