// The tunnel group: deficit round robin by bytes, and two devices with two links over the
// in-process wire: equal links share evenly, a longer link gets less, a blackholed link
// leaves the spread and stops being sendable, and comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "Tunnel/TunnelGroup.h"
#include "Tunnel/tests/tunnel_test_util.h"
#include "Tunnel/tests/tunnel_wire.h"

namespace {

using namespace tunnel_test;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(false));

const TunnelNetInfoLink kLinks[2] = {{"wan0", 3, NET_DEV_LAYER_L2}, {"wan1", 4, NET_DEV_LAYER_L2}};

// Both links, two lines.
TunnelEnv make_env(uint16_t dev_id, uint32_t base_loss_pm) {
  TunnelEnv e = sink_env(dev_id, kLinks, base_loss_pm);
  e.lines_num = 2;
  e.links_num = 2;
  e.net_devs[1] = e.net_devs[0];
  return e;
}

// Counts what the group hands each tunnel, then frees it.
std::map<Tunnel*, uint64_t> g_bytes;
void count_send_in(void*, Tunnel* t, struct list_head* packets) {
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    g_bytes[t] += p->tunnel_msg_len + 28;
    packet_delete(p);
  }
}

Packet* message(uint32_t len) {
  Packet* p = packet_new();
  p->tunnel_msg_len = len;
  return p;
}

TEST(TunnelGroup, DeficitRoundRobinByBytes) {
  on_worker([] {
    TunnelEnv env = make_env(1, 0);
    TunnelNetDev sink{nullptr, [](void*, struct list_head* l) { packet_delete_list(l); }, 1};
    env.net_devs[0] = env.net_devs[1] = &sink;
    TunnelGroupConfig c{{1, 2}, {TUNNEL_GROUP_LINK_DIFF, 1000, 1000}, &env, false, nullptr, count_send_in, nullptr};
    TunnelGroup* g = tunnel_group_new(&c);
    struct list_head batch;
    INIT_LIST_HEAD(&batch);
    list_add_tail(&message(100)->list, &batch);
    tunnel_group_spread(g, &batch);  // no sendable tunnel: dropped
    EXPECT_EQ(g->dropped_num, 1u);
    for (uint32_t i = 0; i < 2; i++) {
      TunnelAddArg a{};
      a.key = {1, 2, i};
      a.link_id = i;
      a.role = TUNNEL_ROLE_SERVER;
      tunnel_group_add_impl(g, &a);
    }
    ASSERT_EQ(g->tunnels_num, 2u);
    for (uint32_t i = 0; i < 2; i++) {  // both sendable with the default weight
      TunnelNode* n = &g->sendable_tunnel_nodes[g->sendable_tunnel_nodes_num++];
      n->tunnel = g->tunnels[i];
      n->scale = TUNNEL_GROUP_SCALE_DEFAULT;
      INIT_LIST_HEAD(&n->packets);
    }
    g->ag_tunnel_nodes_flag++;
    g_bytes.clear();
    // 11 messages of 1400 bytes (1428 counted) fill a 15000-byte turn and cross it: the
    // node carries the 708-byte overshoot into its next turn.
    INIT_LIST_HEAD(&batch);
    for (int i = 0; i < 11; i++) list_add_tail(&message(1400)->list, &batch);
    tunnel_group_spread(g, &batch);
    EXPECT_EQ(g_bytes[g->tunnels[0]], 11u * 1428u);
    EXPECT_EQ(g_bytes[g->tunnels[1]], 0u);
    EXPECT_EQ(g->sendable_tunnel_nodes[0].used_scale, 11u * 1428u - 15000u);
    EXPECT_EQ(g->ag_tunnel_node_id, 1u);
    // Long runs share by scale.
    g_bytes.clear();
    INIT_LIST_HEAD(&batch);
    for (int i = 0; i < 10000; i++) list_add_tail(&message(1000)->list, &batch);
    tunnel_group_spread(g, &batch);
    double share = static_cast<double>(g_bytes[g->tunnels[0]]) / (g_bytes[g->tunnels[0]] + g_bytes[g->tunnels[1]]);
    EXPECT_NEAR(share, 0.5, 0.01);
    // Tunnels per group are capped.
    for (uint32_t i = 2; i < 100; i++) {
      TunnelAddArg a{};
      a.key = {1, 2, i};
      a.role = TUNNEL_ROLE_SERVER;
      tunnel_group_add_impl(g, &a);
    }
    EXPECT_LE(g->tunnels_num, TUNNEL_GROUP_ADD_PER_SEC);  // the rate limit within one second
    EXPECT_GT(g->refused_add_num, 0u);
    tunnel_group_delete(g);
  });
}

// Device 1 (client, group with two tunnels) sends to device 2 (two server tunnels).
struct TwoLinks {
  uint64_t now = 0;
  TunnelEnv ea, eb;
  WireSide wa, wb;
  WireLink ab[2], ba[2];
  TunnelGroup* group = nullptr;
  Tunnel* server[2] = {};
  uint64_t delivered = 0;
  uint64_t sent_on[2] = {};

  static void send_in(void* o, Tunnel* t, struct list_head* packets) {
    auto* self = static_cast<TwoLinks*>(o);
    struct list_head* pos;
    list_for_each(pos, packets) self->sent_on[t->key.tunnel_id]++;
    tunnel_send_handle_events(&t->send, TUNNEL_SEND_IN, packets);
  }
  static void group_recv(void* o, Tunnel* t, Packet* p) {
    auto* self = static_cast<TwoLinks*>(o);
    tunnel_group_in_group_recv_msg_impl(self->group, t, p);
    packet_delete(p);
  }
  static void local(void* o, struct list_head* packets, uint32_t) {
    auto* self = static_cast<TwoLinks*>(o);
    struct list_head* pos;
    list_for_each(pos, packets) self->delivered++;
    packet_delete_list(packets);
  }

  explicit TwoLinks(uint32_t delay1, uint32_t rate1 = 1200) {
    ea = make_env(1, 0);
    eb = make_env(2, 0);
    wa.offset = 100;
    wb.offset = 5000000;
    wa.wire_now = wb.wire_now = &now;
    for (uint32_t i = 0; i < 2; i++) {
      wire_link_init(&ab[i], &wa, &wb, i);
      wire_link_init(&ba[i], &wb, &wa, i);
      ab[i].rng.seed(10 + i);
      ba[i].rng.seed(20 + i);
      ea.net_devs[i] = &ab[i].dev;
      eb.net_devs[i] = &ba[i].dev;
    }
    ab[1].delay_tick = ba[1].delay_tick = delay1;
    // 12 MB/s per link against 21 MB/s offered: one link alone queues, so the other's
    // transit is the smaller and the weights take it in.
    ab[0].rate_bytes_per_tick = 1200;
    ab[1].rate_bytes_per_tick = rate1;
    ea.object = this;
    ea.group_recv_msg = group_recv;
    eb.object = this;
    eb.deliver_local = local;
    set_now(100);
    TunnelGroupConfig c{{1, 2}, {TUNNEL_GROUP_LINK_DIFF, 1000, 1000}, &ea, false, this, send_in, nullptr};
    group = tunnel_group_new(&c);
    struct ether_addr ma = {{2, 0, 0, 0, 0, 1}}, mb = {{2, 0, 0, 0, 0, 2}};
    for (uint32_t i = 0; i < 2; i++) {
      TunnelAddArg a{};
      a.key = {1, 2, i};
      a.link_id = i;
      a.role = TUNNEL_ROLE_CLIENT;
      snprintf(a.peer_addr.address, sizeof(a.peer_addr.address), "10.0.%u.2", i);
      a.peer_addr.port = htons(8888);
      tunnel_group_add_impl(group, &a);
      Tunnel* t = group->tunnels[i];
      wa.tunnels_by_key[i] = t;
      for (TunnelNetInfo* ni : {&t->send.net_info, &t->recv.net_info}) {
        TunnelNetInfoMsg* msgs[] = {tunnel_net_info_msg_new_from_src_mac(&ma), tunnel_net_info_msg_new_from_nexthop_mac(&mb),
                                    tunnel_net_info_msg_new_from_src_ip(htonl(0x0A000001 + (i << 8))),
                                    tunnel_net_info_msg_new_from_dst_ip(htonl(0x0A000002 + (i << 8)))};
        for (TunnelNetInfoMsg* m : msgs) {
          tunnel_net_info_handle_msg(ni, m);
          tunnel_net_info_msg_delete(m);
        }
      }
      set_now(static_cast<uint32_t>(now) + wb.offset);
      TunnelConfig sc{};
      sc.key = {2, 1, i};
      sc.link_id = i;
      sc.role = TUNNEL_ROLE_SERVER;
      sc.group = this;
      sc.env = &eb;
      server[i] = tunnel_new(&sc);
      wb.tunnels_by_key[i] = server[i];
      TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_src_mac(&mb);
      tunnel_net_info_handle_msg(&server[i]->send.net_info, m);
      tunnel_net_info_handle_msg(&server[i]->recv.net_info, m);
      tunnel_net_info_msg_delete(m);
      set_now(100);
    }
  }
  ~TwoLinks() {
    for (uint32_t i = 0; i < 2; i++) {
      wire_link_clear(&ab[i]);
      wire_link_clear(&ba[i]);
      tunnel_delete(server[i]);
    }
    tunnel_group_delete(group);
  }

  static uint32_t timers(const TunnelSend* s, uint32_t t) {
    uint32_t e = TUNNEL_SEND_NET_INFO_UPDATE;
    if (static_cast<int32_t>(t - s->group_timeout_timer_tick) >= 0) e |= TUNNEL_SEND_GROUP_TIMEOUT;
    if (s->is_cache_out_timer && static_cast<int32_t>(t - s->cache_out_timer_tick) >= 0) e |= TUNNEL_SEND_CACHE_OUT;
    return e;
  }

  void step(uint32_t messages) {
    uint32_t ta = static_cast<uint32_t>(now) + wa.offset;
    set_now(ta);
    if (static_cast<int32_t>(ta - group->update_is_sendable_timer_tick) >= 0 || !group->is_update_is_sendable_timer) {
      tunnel_group_update_is_sendable(group);
    }
    struct list_head batch;
    INIT_LIST_HEAD(&batch);
    for (uint32_t i = 0; i < messages; i++) {
      Packet* p = packet_new();
      p->tunnel_msg_len = 1028;
      auto* c = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
      common_msg_hdr_set_src_dev_id(c, 1);
      common_msg_hdr_set_dst_dev_id(c, 2);
      list_add_tail(&p->list, &batch);
    }
    if (!list_empty(&batch)) tunnel_group_spread(group, &batch);
    for (uint32_t i = 0; i < 2; i++) {
      Tunnel* t = group->tunnels[i];
      tunnel_send_handle_events(&t->send, timers(&t->send, ta), nullptr);
    }
    uint32_t tb = static_cast<uint32_t>(now) + wb.offset;
    set_now(tb);
    for (uint32_t i = 0; i < 2; i++) tunnel_send_handle_events(&server[i]->send, timers(&server[i]->send, tb), nullptr);
    for (uint32_t i = 0; i < 2; i++) {
      wire_link_deliver(&ab[i], now);
      wire_link_deliver(&ba[i], now);
    }
    now++;
  }
  double share0(uint64_t before0, uint64_t before1) const {
    double a = sent_on[0] - before0, b = sent_on[1] - before1;
    return a / (a + b);
  }
};

TEST(TunnelGroup, EqualLinksShareEvenly) {
  on_worker([] {
    auto w = std::make_unique<TwoLinks>(20);
    for (int i = 0; i < 5000; i++) w->step(2);  // warm-up: both become sendable
    EXPECT_EQ(w->group->sendable_tunnel_nodes_num, 2u);
    uint64_t b0 = w->sent_on[0], b1 = w->sent_on[1];
    for (int i = 0; i < 20000; i++) w->step(2);
    double s = w->share0(b0, b1);
    printf("equal links: share of link 0 %.3f\n", s);
    EXPECT_GE(s, 0.45);
    EXPECT_LE(s, 0.55);
    EXPECT_TRUE(tunnel_group_is_sendable(w->group));
  });
}

TEST(TunnelGroup, SlowerAndLongerLinkGetsLess) {
  on_worker([] {
    auto w = std::make_unique<TwoLinks>(150, 600);  // 15 ms and 6 MB/s against 2 ms and 12 MB/s
    for (int i = 0; i < 5000; i++) w->step(2);
    uint64_t b0 = w->sent_on[0], b1 = w->sent_on[1];
    for (int i = 0; i < 20000; i++) w->step(2);
    double s = w->share0(b0, b1);
    printf("slower, longer link 1: share of link 0 %.3f\n", s);
    EXPECT_GT(s, 0.55);
  });
}

// A link that goes silent leaves the spread within a few of its RTTs, long before the
// sendable timeout: its overdue report counts as silence in its rates, so it turns busy and
// empty and its weight falls below the aggregate's floor.  The remaining link alone is
// overloaded (the case where its own transit grows too) or has room to spare.
TEST(TunnelGroup, BlackholedLinkLeavesAndComesBack) {
  struct Case {
    const char* name;
    uint32_t messages;  // 1056 bytes each per tick, against 1200 bytes per tick and link
  };
  for (const Case& c : {Case{"remaining link overloaded", 2}, Case{"remaining link with room", 1}}) {
    SCOPED_TRACE(c.name);
    on_worker([&c] {
      auto w = std::make_unique<TwoLinks>(20);
      for (int i = 0; i < 5000; i++) w->step(c.messages);
      ASSERT_EQ(w->group->sendable_tunnel_nodes_num, 2u);
      w->ab[1].blackhole = w->ba[1].blackhole = true;
      uint64_t start = w->now;
      uint64_t last_on_1 = start;
      uint64_t prev = w->sent_on[1];
      uint64_t not_sendable_at = 0;
      for (int i = 0; i < 15000; i++) {
        w->step(c.messages);
        if (w->sent_on[1] != prev) last_on_1 = w->now;
        prev = w->sent_on[1];
        if (not_sendable_at == 0 && !w->group->tunnels[1]->is_sendable) not_sendable_at = w->now;
      }
      printf("blackhole, %s (rtt of link 0 %.1f ms): left the spread after %.1f ms, not sendable after %.1f ms\n", c.name, w->group->tunnels[0]->rtt_us / 1000.0,
             (last_on_1 - start) / 10.0, (not_sendable_at - start) / 10.0);
      ASSERT_NE(not_sendable_at, 0u);
      EXPECT_LT(last_on_1 - start, 3000u);  // out of the spread within 300 ms
      EXPECT_LE(not_sendable_at - start, 10000u + 200u);  // sendable timeout 1 s
      EXPECT_EQ(w->group->sendable_tunnel_nodes_num, 1u);
      // Back: the next answered GROUP_SEND makes it sendable, and the weights take it in.
      w->ab[1].blackhole = w->ba[1].blackhole = false;
      uint64_t b1 = w->sent_on[1];
      for (int i = 0; i < 60000 && w->sent_on[1] == b1; i++) w->step(c.messages);
      EXPECT_TRUE(w->group->tunnels[1]->is_sendable);
      EXPECT_GT(w->sent_on[1], b1);
    });
  }
}

}  // namespace
