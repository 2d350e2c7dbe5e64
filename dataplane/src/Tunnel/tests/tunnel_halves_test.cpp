// A client tunnel and a server tunnel of two devices over the in-process wire, driven tick
// by tick: exact delivery, one answer per group, the idle GROUP_SEND, FEC under seeded
// loss across the tick wrap with unrelated clocks, and the server's address learning.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Tunnel/Tunnel.h"
#include "Tunnel/tests/tunnel_test_util.h"
#include "Tunnel/tests/tunnel_wire.h"

namespace {

using namespace tunnel_test;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(false));

const TunnelNetInfoLink kLinks[1] = {{"wan0", 3, NET_DEV_LAYER_L2}};

struct Side {
  TunnelEnv env{};
  WireSide wire;
  Tunnel* tunnel = nullptr;
  std::map<uint32_t, uint32_t> delivered;  // seq -> times
  std::map<uint32_t, uint32_t> reports;    // group_id -> times
};

void deliver_local(void* o, struct list_head* packets, uint32_t) {
  auto* s = static_cast<Side*>(o);
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    s->delivered[common_msg_hdr_get_seq(p->common_msg_hdr)]++;
    packet_delete(p);
  }
}
void group_recv_msg(void* o, Tunnel*, Packet* p) {
  auto* s = static_cast<Side*>(o);
  GroupRecvInfo info = group_recv_info_from_msg(p);
  s->reports[info.group_id]++;
  packet_delete(p);
}

struct Pair {
  uint64_t now = 0;
  Side a, b;  // a: device 1, client; b: device 2, server
  WireLink ab, ba;
  uint32_t next_seq = 0;
  uint32_t payload_len = 200;

  Pair(uint32_t base_loss_pm, uint32_t off_a, uint32_t off_b, GroupSendMsgVer ver = GROUP_SEND_MSG_V1) {
    a.wire.offset = off_a;
    b.wire.offset = off_b;
    a.wire.wire_now = b.wire.wire_now = &now;
    wire_link_init(&ab, &a.wire, &b.wire, 0);
    wire_link_init(&ba, &b.wire, &a.wire, 0);
    ba.rng.seed(999);
    setup(&a, 1, &ab, base_loss_pm, ver);
    setup(&b, 2, &ba, base_loss_pm, ver);
    set_now(a_now());
    a.tunnel = new_tunnel(&a, {1, 2, 0}, TUNNEL_ROLE_CLIENT);
    set_now(b_now());
    b.tunnel = new_tunnel(&b, {2, 1, 0}, TUNNEL_ROLE_SERVER);
    a.wire.tunnels_by_key[0] = a.tunnel;
    b.wire.tunnels_by_key[0] = b.tunnel;
    struct ether_addr ma = {{2, 0, 0, 0, 0, 1}}, mb = {{2, 0, 0, 0, 0, 2}};
    // The client knows its route; the server only its own MAC.
    for (TunnelNetInfo* ni : {&a.tunnel->send.net_info, &a.tunnel->recv.net_info}) {
      TunnelNetInfoMsg* msgs[] = {tunnel_net_info_msg_new_from_src_mac(&ma), tunnel_net_info_msg_new_from_nexthop_mac(&mb),
                                  tunnel_net_info_msg_new_from_src_ip(inet_addr("10.0.0.1")),
                                  tunnel_net_info_msg_new_from_dst_ip(inet_addr("10.0.0.2"))};
      for (TunnelNetInfoMsg* m : msgs) {
        tunnel_net_info_handle_msg(ni, m);
        tunnel_net_info_msg_delete(m);
      }
    }
    for (TunnelNetInfo* ni : {&b.tunnel->send.net_info, &b.tunnel->recv.net_info}) {
      TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_src_mac(&mb);
      tunnel_net_info_handle_msg(ni, m);
      tunnel_net_info_msg_delete(m);
    }
  }
  ~Pair() {
    wire_link_clear(&ab);
    wire_link_clear(&ba);
    tunnel_delete(a.tunnel);
    tunnel_delete(b.tunnel);
  }
  uint32_t a_now() const { return static_cast<uint32_t>(now) + a.wire.offset; }
  uint32_t b_now() const { return static_cast<uint32_t>(now) + b.wire.offset; }

  void setup(Side* s, uint16_t dev_id, WireLink* out, uint32_t base_loss_pm, GroupSendMsgVer ver) {
    TunnelEnv& e = s->env;
    e.dev_id = dev_id;
    e.tunnel = TunnelConfigInfo{base_loss_pm, false, true, 10, 100};
    e.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, ver, group_recv_msg_ver_from_send(ver)};
    e.lines_num = 1;
    e.links = kLinks;
    e.links_num = 1;
    e.port = htons(8888);
    e.net_devs[0] = &out->dev;
    e.object = s;
    e.deliver_local = deliver_local;
    e.group_recv_msg = group_recv_msg;
  }
  Tunnel* new_tunnel(Side* s, TunnelKey key, TunnelRole role) {
    TunnelConfig c{};
    c.key = key;
    c.role = role;
    c.group = s;
    c.env = &s->env;
    snprintf(c.peer_addr.address, sizeof(c.peer_addr.address), "10.0.0.2");
    c.peer_addr.port = htons(8888);
    Tunnel* t = tunnel_new(&c);
    EXPECT_NE(t, nullptr);
    return t;
  }

  Packet* new_message() {
    Packet* p = packet_new();
    p->tunnel_msg_len = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + payload_len;
    auto* c = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
    common_msg_hdr_set_src_dev_id(c, 1);
    common_msg_hdr_set_dst_dev_id(c, 2);
    common_msg_hdr_set_seq(c, next_seq++);
    memset(reinterpret_cast<uint8_t*>(c) + COMMON_MSG_HDR_LEN, 0x42, payload_len);
    return p;
  }

  static uint32_t timer_events(const TunnelSend* s, uint32_t now) {
    uint32_t e = TUNNEL_SEND_NET_INFO_UPDATE;
    if (static_cast<int32_t>(now - s->group_timeout_timer_tick) >= 0) e |= TUNNEL_SEND_GROUP_TIMEOUT;
    if (s->is_cache_out_timer && static_cast<int32_t>(now - s->cache_out_timer_tick) >= 0) e |= TUNNEL_SEND_CACHE_OUT;
    return e;
  }

  // One wire tick: `messages` new COMMON messages into the client's send half, both send
  // halves' timers, then the frames due.
  void step(uint32_t messages, bool timers = true) {
    set_now(a_now());
    struct list_head batch;
    INIT_LIST_HEAD(&batch);
    for (uint32_t i = 0; i < messages; i++) list_add_tail(&new_message()->list, &batch);
    uint32_t ea = timers ? timer_events(&a.tunnel->send, a_now()) : 0;
    if (messages > 0) ea |= TUNNEL_SEND_IN;
    if (ea != 0) tunnel_send_handle_events(&a.tunnel->send, ea, &batch);
    set_now(b_now());
    if (timers) tunnel_send_handle_events(&b.tunnel->send, timer_events(&b.tunnel->send, b_now()), nullptr);
    wire_link_deliver(&ab, now);
    wire_link_deliver(&ba, now);
    now++;
  }
  void drain() {
    for (int i = 0; i < 2000 && (!ab.frames.empty() || !ba.frames.empty()); i++) step(0, false);
  }
};

void run_on_worker(std::function<void()> fn) { on_worker(std::move(fn)); }

// The design rate of the code: with independent loss p, a group of n messages and k parity
// blocks (a maximum-distance code) loses its missing messages only when more than k of its
// n + k blocks are lost.  Expected lost messages over all groups, per message sent.
double design_residual(const std::vector<std::pair<uint32_t, uint32_t>>& groups, double p) {
  auto binom = [](uint32_t n, uint32_t a, double q) {
    double c = std::lgamma(n + 1.0) - std::lgamma(a + 1.0) - std::lgamma(n - a + 1.0);
    return std::exp(c + a * std::log(q) + (n - a) * std::log(1 - q));
  };
  double lost = 0, sent = 0;
  for (auto [n, k] : groups) {
    sent += n;
    for (uint32_t a = 1; a <= n; a++) {
      double pa = binom(n, a, p);
      double beyond = 0;  // P(a + b > k)
      for (uint32_t b = 0; b <= k; b++) {
        if (a + b > k) beyond += binom(k, b, p);
      }
      lost += pa * beyond * a;
    }
  }
  return sent == 0 ? 0 : lost / sent;
}

TEST(TunnelHalves, LosslessExactlyOnceAndOneAnswerPerGroup) {
  run_on_worker([] {
    auto pair = std::make_unique<Pair>(0, 1000, 77777);
    for (int i = 0; i < 10000; i++) pair->step(10);
    pair->drain();
    EXPECT_EQ(pair->next_seq, 100000u);
    ASSERT_EQ(pair->b.delivered.size(), 100000u);
    for (auto& [seq, n] : pair->b.delivered) ASSERT_EQ(n, 1u) << seq;
    uint32_t group_sends = pair->ab.type_count[TUNNEL_MSG_TYPE_GROUP_SEND];
    EXPECT_GT(group_sends, 100u);
    EXPECT_EQ(pair->ab.type_count[TUNNEL_MSG_TYPE_ENCODE], 0u);  // base loss 0: no parity
    EXPECT_EQ(pair->a.reports.size(), group_sends);
    for (auto& [g, n] : pair->a.reports) ASSERT_EQ(n, 1u) << g;
    EXPECT_EQ(pair->b.tunnel->recv.invalid_num, 0u);
  });
}

TEST(TunnelHalves, IdleTunnelSendsOneGroupSendPerMaximumGroupTime) {
  run_on_worker([] {
    auto pair = std::make_unique<Pair>(40, 5, 9);
    for (int i = 0; i < 20000; i++) pair->step(0);  // 2 s; maximum group time 100 ms
    uint32_t n = pair->ab.type_count[TUNNEL_MSG_TYPE_GROUP_SEND];
    EXPECT_GE(n, 19u);
    EXPECT_LE(n, 21u);
    EXPECT_EQ(pair->ab.type_count[TUNNEL_MSG_TYPE_ENCODE], 0u);  // empty groups carry no parity
    EXPECT_EQ(pair->ab.type_count[TUNNEL_MSG_TYPE_COMMON], 0u);
    EXPECT_GE(pair->a.reports.size(), 18u);  // each answered
  });
}

// base_loss_pm 40 against 2% seeded loss on the data direction; the client's clock crosses
// the 2^32 wrap during the run, the server's clock is unrelated.
TEST(TunnelHalves, FecUnderSeededLossAcrossTheTickWrap) {
  run_on_worker([] {
    // 2% loss (below the design's 4%) with both message versions, and 4% loss.
    struct Run {
      GroupSendMsgVer ver;
      double loss;
    } runs[] = {{GROUP_SEND_MSG_V1, 0.02}, {GROUP_SEND_MSG_V0, 0.02}, {GROUP_SEND_MSG_V1, 0.04}};
    for (const Run& run : runs) {
      GroupSendMsgVer ver = run.ver;
      auto pair = std::make_unique<Pair>(40, UINT32_MAX - 3000, 123456, ver);
      pair->ab.loss = run.loss;
      for (int i = 0; i < 10000; i++) pair->step(10);
      for (int i = 0; i < 2000; i++) pair->step(0);  // the last group closes at its timeout
      pair->drain();
      double residual = 1.0 - static_cast<double>(pair->b.delivered.size()) / pair->next_seq;
      uint64_t commons = pair->ab.type_count[TUNNEL_MSG_TYPE_COMMON];
      uint64_t parity = pair->ab.type_count[TUNNEL_MSG_TYPE_ENCODE];
      double design = design_residual(pair->ab.fec_groups, run.loss);
      printf("fec 40 pm, %.0f%% loss, group send v%u: residual loss %.6f, design %.6f (raw %.5f), parity overhead %.3f\n",
             run.loss * 100, ver, residual, design, static_cast<double>(pair->ab.lost) / pair->ab.sent,
             static_cast<double>(parity) / commons);
      EXPECT_GT(parity, 0u);
      // Within twice the design rate; a handful of messages of slack, since at these rates
      // a run loses only a few.
      EXPECT_LE(residual, 2 * design + 5.0 / pair->next_seq);
      for (auto& [seq, n] : pair->b.delivered) ASSERT_EQ(n, 1u) << seq;
      EXPECT_EQ(pair->b.tunnel->recv.invalid_num, 0u);
      EXPECT_GT(pair->a.reports.size(), 100u);
    }
  });
}

// A server moves a tuple to a new client address only after several GROUP_SEND datagrams
// in a row from it.
TEST(TunnelHalves, ServerSwitchesAddressOnlyAfterSeveralInARow) {
  run_on_worker([] {
    auto pair = std::make_unique<Pair>(0, 0, 0);
    for (int i = 0; i < 300; i++) pair->step(1);
    const TunnelNetInfoTuple* t0 = &pair->b.tunnel->recv.net_info.tuples[0];
    ASSERT_TRUE(t0->is_l34_addr_not_zero);
    in_port_t learnt = t0->dst_port;
    uint32_t forged = 0;
    uint32_t limit = 0;
    // GROUP_SEND datagrams of tuple 0 come from port 9999 instead.
    pair->ab.mangle = [&](Packet* p) {
      if (tunnel_msg_hdr_get_type(p->tunnel_msg_hdr) != TUNNEL_MSG_TYPE_GROUP_SEND ||
          tunnel_msg_hdr_get_tuple_id(p->tunnel_msg_hdr) != 0 || forged >= limit) {
        return;
      }
      auto* udp = reinterpret_cast<struct udphdr*>(p->ip + 20);
      udp->source = htons(9999);
      forged++;
    };
    limit = TUNNEL_ADDR_SWITCH_MSGS - 1;
    for (int i = 0; i < 30000 && forged < limit; i++) pair->step(1);
    for (int i = 0; i < 3000; i++) pair->step(1);  // the genuine address again
    EXPECT_EQ(forged, limit);
    EXPECT_EQ(t0->dst_port, learnt);
    forged = 0;
    limit = TUNNEL_ADDR_SWITCH_MSGS;
    for (int i = 0; i < 60000 && forged < limit; i++) pair->step(1);
    EXPECT_EQ(forged, limit);
    EXPECT_EQ(ntohs(t0->dst_port), 9999u);
  });
}

// The group size the send half expects is rate x time: at high packet rates the product
// does not fit 32 bits.
TEST(TunnelHalves, ExpectedGroupSizeIsComputedIn64Bits) {
  run_on_worker([] {
    auto pair = std::make_unique<Pair>(0, 0, 0);
    TunnelSend* s = &pair->a.tunnel->send;
    // About 4e9 / 1024 packets per second expected, 1000 ticks of group time: 3.9e5
    // messages, far beyond a group (255); 32-bit arithmetic would wrap to a small number.
    s->expected_packets_per_sec_counter.all_value_total = 400000000;
    s->rtt_tick.store(40000);
    set_now(pair->a_now() + 2000);
    tunnel_send_handle_events(s, TUNNEL_SEND_GROUP_TIMEOUT, nullptr);
    EXPECT_EQ(s->expected_group_common_num_inf, 255u);
  });
}

// A server's send half rotates only over the tuples the client has taught it.
TEST(TunnelHalves, RotationSkipsIncompleteTuples) {
  run_on_worker([] {
    auto pair = std::make_unique<Pair>(0, 0, 0);
    TunnelSend* bs = &pair->b.tunnel->send;
    for (uint32_t id : {0u, 5u}) {
      TunnelNetInfoMsg* msgs[] = {tunnel_net_info_msg_new_from_dst_ip2(id, inet_addr("10.0.0.1")),
                                  tunnel_net_info_msg_new_from_dst_port2(id, htons(8880 + id))};
      for (TunnelNetInfoMsg* m : msgs) {
        tunnel_net_info_handle_msg(&bs->net_info, m);
        tunnel_net_info_msg_delete(m);
      }
    }
    TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_src_ip(inet_addr("10.0.0.2"));
    tunnel_net_info_handle_msg(&bs->net_info, m);
    tunnel_net_info_msg_delete(m);
    std::set<uint32_t> tuples;
    uint64_t before = pair->ba.type_count[TUNNEL_MSG_TYPE_GROUP_SEND];
    pair->ab.blackhole = true;  // the client teaches nothing more
    for (int i = 0; i < 10000; i++) {
      pair->step(0);
      for (auto& f : pair->ba.frames) {
        if (tunnel_msg_hdr_get_type(f.packet->tunnel_msg_hdr) == TUNNEL_MSG_TYPE_GROUP_SEND) {
          tuples.insert(tunnel_msg_hdr_get_tuple_id(f.packet->tunnel_msg_hdr));
        }
      }
    }
    EXPECT_GT(pair->ba.type_count[TUNNEL_MSG_TYPE_GROUP_SEND], before + 5);
    EXPECT_EQ(bs->drop_no_addr_num, 0u);
    EXPECT_EQ(tuples, (std::set<uint32_t>{0, 5}));
  });
}

// The send half reports each change of role, link or client peer address once, after it is
// in its record, so that the tunnel's watcher subscriptions follow; an equal or refused
// change (client -> server) reports nothing.
TEST(TunnelHalves, SendHalfReportsRoleLinkAndPeerChanges) {
  run_on_worker([] {
    static const TunnelNetInfoLink links[2] = {{"wan0", 3, NET_DEV_LAYER_L2}, {"wan1", 4, NET_DEV_LAYER_L2}};
    TunnelEnv env = sink_env(1, links);
    env.links_num = 2;
    env.net_devs[1] = &g_sink_dev;
    struct Seen {
      uint32_t calls = 0;
      TunnelRole role = TUNNEL_ROLE_NUM;
      uint32_t link_id = 99;
      std::string peer;
    } seen;
    env.object = &seen;
    env.net_info_changed = [](void* o, Tunnel* t) {
      auto* s = static_cast<Seen*>(o);
      s->calls++;
      s->role = t->send.net_info.role;
      s->link_id = t->send.net_info.link_id;
      s->peer = t->send.net_info.peer_addr.address;
    };
    TunnelConfig c{};
    c.key = {1, 2, 0};
    c.role = TUNNEL_ROLE_SERVER;
    c.group = &seen;
    c.env = &env;
    set_now(1000);
    Tunnel* t = tunnel_new(&c);
    ASSERT_NE(t, nullptr);
    SockAddr a{}, b{};
    snprintf(a.address, sizeof(a.address), "10.0.0.2");
    a.port = htons(8888);
    snprintf(b.address, sizeof(b.address), "10.0.0.3");
    b.port = htons(8888);
    auto apply = [&](TunnelNetInfoMsg* m) {
      tunnel_net_info_update(&t->send.net_info, m);
      tunnel_send_handle_events(&t->send, TUNNEL_SEND_NET_INFO_UPDATE, nullptr);
    };
    struct Step {
      const char* name;
      std::function<TunnelNetInfoMsg*()> msg;
      uint32_t calls;
      TunnelRole role;
      uint32_t link_id;
      const char* peer;
    };
    const Step steps[] = {
        {"server becomes client", [&] { return tunnel_net_info_msg_new_from_role(TUNNEL_ROLE_CLIENT, &a); }, 1,
         TUNNEL_ROLE_CLIENT, 0, "10.0.0.2"},
        {"same address", [&] { return tunnel_net_info_msg_new_from_role(TUNNEL_ROLE_CLIENT, &a); }, 1,
         TUNNEL_ROLE_CLIENT, 0, "10.0.0.2"},
        {"new address", [&] { return tunnel_net_info_msg_new_from_role(TUNNEL_ROLE_CLIENT, &b); }, 2,
         TUNNEL_ROLE_CLIENT, 0, "10.0.0.3"},
        {"other link", [] { return tunnel_net_info_msg_new_from_link_id(1); }, 3, TUNNEL_ROLE_CLIENT, 1, "10.0.0.3"},
        {"client to server refused", [] { return tunnel_net_info_msg_new_from_role(TUNNEL_ROLE_SERVER, nullptr); }, 3,
         TUNNEL_ROLE_CLIENT, 1, "10.0.0.3"},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.name);
      apply(st.msg());
      EXPECT_EQ(seen.calls, st.calls);
      EXPECT_EQ(seen.role, st.role);
      EXPECT_EQ(seen.link_id, st.link_id);
      EXPECT_EQ(seen.peer, st.peer);
      EXPECT_EQ(t->send.net_dev, env.net_devs[t->send.net_info.link_id]);
    }
    tunnel_delete(t);
  });
}

}  // namespace
