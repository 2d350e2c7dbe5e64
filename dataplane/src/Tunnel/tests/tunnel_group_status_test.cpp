// What a group posts on the tunnel status board: its tunnels, their sendability and the
// RTT and rates of each report, seen by queries and by a late subscriber.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>

#include "Tunnel/TunnelGroup.h"
#include "Tunnel/TunnelModStatus.h"
#include "Tunnel/tests/tunnel_test_util.h"

namespace {

using namespace tunnel_test;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(true));

const TunnelNetInfoLink kLinks[1] = {{"wan0", 3, NET_DEV_LAYER_IP}};

// Waits for the bus: a query returns after everything posted before it was applied.
void bus_barrier() { tunnel_mod_status_visit(nullptr, [](void*, TunnelModStatus*) {}); }

// What a worker posted reaches the board in the bus's own time, not ordered with a query
// from this thread: polls the tunnel's entry (bounded) until it is sendable or not with
// the given RTT (the group posts the RTT last).
bool tunnel_shows(TunnelKey key, bool is_sendable, uint32_t rtt_us) {
  return wait_for([&] {
    TunnelStatus2* st = tunnel_status2_new_from_query(key);
    bool ok = st != nullptr && st->is_sendable == is_sendable && st->rtt_us == rtt_us;
    if (st != nullptr) tunnel_status2_delete(st);
    return ok;
  });
}

TEST(TunnelGroupStatus, ReportsAppearOnTheBoard) {
  TunnelEnv env = sink_env(1, kLinks);
  TunnelGroup* g = nullptr;
  on_worker([&] {
    set_now(1000);
    tunnel_mod_status_post_add_peer({1, 2}, false);
    TunnelGroupConfig c{{1, 2}, {TUNNEL_GROUP_LINK_DIFF, 1000, 1000}, &env, true, nullptr,
                        [](void*, Tunnel*, struct list_head* l) { packet_delete_list(l); }, nullptr};
    g = tunnel_group_new(&c);
    TunnelAddArg a{};
    a.key = {1, 2, 0};
    a.role = TUNNEL_ROLE_SERVER;
    tunnel_group_add_impl(g, &a);
  });
  bus_barrier();
  TunnelStatus2* st = tunnel_status2_new_from_query({1, 2, 0});
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st->ifname, "wan0");
  EXPECT_FALSE(st->is_sendable);
  tunnel_status2_delete(st);

  on_worker([&] {
    Tunnel* t = g->tunnels[0];
    // The idle group closes at its timeout: one GROUP_SEND, kept for the group.
    set_now(1000 + 1000);
    tunnel_send_handle_events(&t->send, TUNNEL_SEND_GROUP_TIMEOUT, nullptr);
    struct list_head kept;
    INIT_LIST_HEAD(&kept);
    tunnel_send_take_group_send_msgs(&t->send, &kept);
    ASSERT_FALSE(list_empty(&kept));
    Packet* gs = container_of(kept.next, Packet, group_send_msg_list);
    wrap16_t gid = packet_group_send_msg_group_id(gs);
    tick32_t sent = tunnel_msg_hdr_get_send_tick_100us(gs->tunnel_msg_hdr);
    list_splice_tail_init(&kept, &t->group_send_msgs);
    // The peer's answer, 35 ticks later, after holding it 5 ticks: RTT 30 ticks.
    Packet* r = packet_new();
    r->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_RECV;
    r->tunnel_msg_type_ver = GROUP_RECV_MSG_V1;
    r->tunnel_msg_len = group_recv_msg_len(GROUP_RECV_MSG_V1, 0);
    r->tunnel_id = 0;
    packet_fill_tunnel_msg_hdr(r, 2);
    GroupRecvInfo info{};
    info.group_id = gid;
    info.last_send_tick = sent;
    info.delay_tick = 5;
    info.speed = 5000;
    auto* body = reinterpret_cast<GroupRecvMsgV1*>(reinterpret_cast<uint8_t*>(r->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
    group_recv_msg_v1_write(body, &info);
    char err[TUNNEL_MSG_ERROR_STR_LEN];
    ASSERT_TRUE(packet_parse_check_is_valid(r, err)) << err;
    r->recv_tick_100us = sent + 35;
    set_now(sent + 35);
    t->recv.last_recv_tick.store(sent + 35);
    tunnel_group_in_group_recv_msg_impl(g, t, r);
    packet_delete(r);
    EXPECT_TRUE(t->is_sendable);
    EXPECT_EQ(t->rtt_us, 3000u);
    EXPECT_TRUE(tunnel_group_is_sendable(g));
  });
  ASSERT_TRUE(tunnel_shows({1, 2, 0}, true, 3000));
  st = tunnel_status2_new_from_query({1, 2, 0});
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->rtt_us, 3000u);
  EXPECT_EQ(st->recv_speed_bytes_per_sec, 5000u);
  tunnel_status2_delete(st);
  TunnelPeerStatus2* ps = tunnel_peer_status2_new_from_query({1, 2});
  ASSERT_NE(ps, nullptr);
  EXPECT_TRUE(ps->is_sendable);
  EXPECT_EQ(ps->tunnels_num, 1u);
  tunnel_peer_status2_delete(ps);

  // A late subscriber gets the board with the tunnel at once.
  struct Seen {
    std::atomic<int> tunnels{-1};
  } seen;
  TunnelModStatusVisitorConfig vc{};
  vc.visitor = {VOR_MSG_BUS_VISITOR_SUBSCRIBE, &seen,
                [](void* o, void* data) {
                  auto* board = static_cast<TunnelModStatus*>(data);
                  static_cast<Seen*>(o)->tunnels = static_cast<int>(board->tunnels.size());
                },
                nullptr, nullptr};
  vc.events = TUNNEL_MOD_STATUS_ADD_TUNNEL;
  TunnelModStatusVisitor* v = tunnel_mod_status_visitor_new(&vc);
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &v->visitor);
  bus_barrier();
  EXPECT_GE(seen.tunnels.load(), 1);
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &v->visitor);
  bus_barrier();
  bus_barrier();
  tunnel_mod_status_visitor_delete(v);

  // Silence past the sendable timeout: the tunnel and the peer stop being sendable.
  on_worker([&] {
    set_now(get_now_tick() + 10001);
    tunnel_group_update_is_sendable(g);
    EXPECT_FALSE(g->tunnels[0]->is_sendable);
    EXPECT_EQ(g->tunnels[0]->send.rtt_tick.load(), 30000);
    EXPECT_FALSE(tunnel_group_is_sendable(g));
  });
  ASSERT_TRUE(tunnel_shows({1, 2, 0}, false, 0));
  st = tunnel_status2_new_from_query({1, 2, 0});
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->rtt_us, 0u);
  tunnel_status2_delete(st);
  on_worker([&] { tunnel_group_delete(g); });
}

}  // namespace
