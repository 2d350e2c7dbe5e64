// The tunnel status board on the running message bus: late subscribers, filters, queries,
// and the refusal of duplicate additions.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorMsgBus/VorMsgBus.h"

namespace {

// Drives the process-wide status board through the message bus and reads it back by queries and
// counting subscribers. Helpers post a change and wait for both the board and its visitors, so a
// test can check counters right after a call. The board outlives each test and is shared by them,
// so tests that add records use device pairs of their own: 1-2, 7-8, 3-4 and 5-6. Subscribed
// visitors must be removed from the bus before they and their counters go away.
class BusEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ThreadPoolConfig config{2};
    thread_pool_global_construct(&config);
    vor_msg_bus_global_construct();
    tunnel_mod_status_global_construct();
  }
  void TearDown() override {
    // The bus goes first, while the board its worker visits still exists; the thread pool goes
    // last because the bus runs on one of its workers.
    vor_msg_bus_global_destruct();
    tunnel_mod_status_global_destruct();
    thread_pool_global_destruct();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnv);

void post_sync(TunnelModStatusEvent event, const TunnelModStatusMsgBody& body) {
  TunnelModStatusMsgConfig c{};
  c.event = event;
  c.body = body;
  VorMsg* m = tunnel_mod_status_msg_new(&c);
  // A failed assertion here leaves only this helper, not the calling test, which then goes on
  // without the change.
  ASSERT_TRUE(vor_msg_is_valid(m));
  vor_msg_bus_update_sync(&g_vor_msg_bus, m);
  // The sync update returns once the board has changed; a query after it returns once
  // the bus has also visited for it.
  tunnel_mod_status_visit(nullptr, [](void*, TunnelModStatus*) {});
}
void add_peer(uint16_t d, uint16_t p) {
  TunnelModStatusMsgBody b{};
  b.add_peer.key = {d, p};
  post_sync(TUNNEL_MOD_STATUS_ADD_PEER, b);
}
void add_tunnel(TunnelKey k, const char* ifname) {
  TunnelModStatusMsgBody b{};
  b.add_tunnel.key = k;
  snprintf(b.add_tunnel.ifname, sizeof(IfName), "%s", ifname);
  post_sync(TUNNEL_MOD_STATUS_ADD_TUNNEL, b);
}
void tunnel_sendable(TunnelKey k, bool v) {
  TunnelModStatusMsgBody b{};
  b.update_tunnel_is_sendable = {k, v};
  post_sync(TUNNEL_MOD_STATUS_UPDATE_TUNNEL_IS_SENDABLE, b);
}
void quantity(TunnelKey k, uint32_t rtt, uint32_t s, uint32_t r) {
  TunnelModStatusMsgBody b{};
  b.update_tunnel_quantity = {k, rtt, s, r};
  post_sync(TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY, b);
}

// Counts its visits; the visits of a subscription run on the bus worker.
struct Counter {
  // Atomic because the bus worker increments it while the test's thread reads it.
  std::atomic<int> visits{0};
  std::atomic<int> null_visits{0};
};
void count_visit(void* o, void* data) {
  auto* c = static_cast<Counter*>(o);
  c->visits++;
  if (data == nullptr) c->null_visits++;
}
// Has nothing to free: the object is a counter on the test's stack, and the visitor is deleted by
// unsubscribe.
void free_visitor(void* o) { (void)o; }

// Both device ids are always filtered on; the tunnel id counts only when is_tunnel is set, so the
// 0 in a key is otherwise ignored. The add is queued, so run a query before reading the counter.
// The caller ends the subscription with unsubscribe.
TunnelModStatusVisitor* subscribe(Counter* c, uint32_t events, bool is_tunnel, TunnelKey k) {
  TunnelModStatusVisitorConfig cfg{};
  cfg.visitor = {VOR_MSG_BUS_VISITOR_SUBSCRIBE, c, count_visit, nullptr, free_visitor};
  cfg.events = events;
  cfg.is_dev_id = cfg.is_peer_dev_id = true;
  cfg.dev_id = k.dev_id;
  cfg.peer_dev_id = k.peer_dev_id;
  cfg.is_tunnel_id = is_tunnel;
  cfg.tunnel_id = k.tunnel_id;
  TunnelModStatusVisitor* v = tunnel_mod_status_visitor_new(&cfg);
  EXPECT_TRUE(vor_msg_bus_visitor_is_valid(&v->visitor));
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &v->visitor);
  return v;
}
void unsubscribe(TunnelModStatusVisitor* v) {
  // A query after the removal has been queued orders it: the bus works adds after removes
  // of the same run, so wait with a query of the board.
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &v->visitor);
  tunnel_mod_status_visit(nullptr, [](void*, TunnelModStatus*) {});
  tunnel_mod_status_visit(nullptr, [](void*, TunnelModStatus*) {});
  // Only now is the bus done with the visitor; deleting it earlier would leave the worker a
  // dangling pointer.
  tunnel_mod_status_visitor_delete(v);
}

TEST(TunnelModStatus, PeerWithTunnelsInOrderAndDuplicatesRefused) {
  add_peer(1, 2);
  add_tunnel({1, 2, 0}, "wan0");
  add_tunnel({1, 2, 1}, "wan1");
  add_tunnel({1, 2, 1}, "wan9");  // a repeat is refused, not a second record
  add_peer(1, 2);
  TunnelPeerStatus2* p = tunnel_peer_status2_new_from_query({1, 2});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->tunnels_num, 2u);
  EXPECT_EQ(p->tunnels[0].tunnel_id, 0u);
  EXPECT_STREQ(p->tunnels[0].ifname, "wan0");
  EXPECT_EQ(p->tunnels[1].tunnel_id, 1u);
  EXPECT_STREQ(p->tunnels[1].ifname, "wan1");
  tunnel_peer_status2_delete(p);
  uint32_t peers = 0, refused = 0;
  // The callback captures nothing, so the results travel through the context pointer. Locals are
  // fine here because the visit has finished when the call returns.
  struct R { uint32_t* peers; uint32_t* refused; } r{&peers, &refused};
  tunnel_mod_status_visit(&r, [](void* o, TunnelModStatus* board) {
    auto* rr = static_cast<R*>(o);
    *rr->peers = board->peers_num;
    *rr->refused = board->refused_num;
  });
  // Counts the peers of the whole board, so this holds only while no other test has added one:
  // this test has to run first.
  EXPECT_EQ(peers, 1u);
  // Two repeats were posted, tunnel 1 as wan9 and the peer itself. The counter belongs to the
  // board, hence a lower bound.
  EXPECT_GE(refused, 2u);
}

TEST(TunnelModStatus, QueriesOfUnknownRecordsAreNull) {
  EXPECT_EQ(tunnel_peer_status2_new_from_query({7, 8}), nullptr);
  EXPECT_EQ(tunnel_status2_new_from_query({7, 8, 0}), nullptr);
  add_peer(7, 8);
  TunnelPeerStatus2* p = tunnel_peer_status2_new_from_query({7, 8});
  ASSERT_NE(p, nullptr);
  // A known peer without tunnels gives a record with count 0, which keeps it distinct from the
  // null of an unknown peer.
  EXPECT_EQ(p->tunnels_num, 0u);
  tunnel_peer_status2_delete(p);
}

TEST(TunnelModStatus, NotSendableZeroesTheQuantities) {
  add_peer(3, 4);
  add_tunnel({3, 4, 0}, "wan0");
  tunnel_sendable({3, 4, 0}, true);
  // Three different nonzero values, so that swapped fields would show and the zeros checked later
  // cannot be left over from the start.
  quantity({3, 4, 0}, 12300, 1000, 900);
  TunnelStatus2* t = tunnel_status2_new_from_query({3, 4, 0});
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->is_sendable);
  EXPECT_EQ(t->rtt_us, 12300u);
  EXPECT_EQ(t->send_speed_bytes_per_sec, 1000u);
  EXPECT_EQ(t->recv_speed_bytes_per_sec, 900u);
  tunnel_status2_delete(t);
  // No quantity message follows, so the zeros come from this change alone.
  tunnel_sendable({3, 4, 0}, false);
  t = tunnel_status2_new_from_query({3, 4, 0});
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->is_sendable);
  EXPECT_EQ(t->rtt_us, 0u);
  EXPECT_EQ(t->send_speed_bytes_per_sec, 0u);
  EXPECT_EQ(t->recv_speed_bytes_per_sec, 0u);
  tunnel_status2_delete(t);
}

TEST(TunnelModStatus, LateSubscriberAndFilters) {
  add_peer(5, 6);
  add_tunnel({5, 6, 0}, "wan0");
  add_tunnel({5, 6, 1}, "wan1");
  Counter quantity_of_1, add_only, peer_events;
  TunnelModStatusVisitor* a = subscribe(&quantity_of_1, TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY, true, {5, 6, 1});
  TunnelModStatusVisitor* b = subscribe(&add_only, TUNNEL_MOD_STATUS_ADD_TUNNEL, false, {5, 6, 0});
  TunnelModStatusVisitor* c = subscribe(&peer_events, TUNNEL_MOD_STATUS_ADD_PEER, false, {5, 6, 0});
  // Waits until the queued subscriptions have been worked and their first visits made.
  tunnel_mod_status_visit(nullptr, [](void*, TunnelModStatus*) {});
  // The current state at once: each visited once with its record.
  EXPECT_EQ(quantity_of_1.visits.load(), 1);
  EXPECT_EQ(quantity_of_1.null_visits.load(), 0);
  EXPECT_EQ(add_only.visits.load(), 1);
  quantity({5, 6, 0}, 1, 2, 3);  // other tunnel: not visited
  quantity({5, 6, 1}, 1, 2, 3);
  tunnel_sendable({5, 6, 1}, true);  // another event: not visited
  // One visit at subscription plus one for tunnel 1's quantity; the tunnel filter dropped tunnel 0
  // and the event filter the sendable change.
  EXPECT_EQ(quantity_of_1.visits.load(), 2);
  TunnelModStatusMsgBody rm{};
  rm.remove_tunnel.key = {5, 6, 1};
  post_sync(TUNNEL_MOD_STATUS_REMOVE_TUNNEL, rm);  // an ADD_TUNNEL visitor sees removals too
  EXPECT_EQ(add_only.visits.load(), 2);
  TunnelModStatusMsgBody rp{};
  rp.remove_peer.key = {5, 6};
  post_sync(TUNNEL_MOD_STATUS_REMOVE_PEER, rp);  // refused: the peer still has a tunnel
  // One visit at subscription and one since, although the peer stays: a visit does not prove that
  // the record changed, so the query below checks it.
  EXPECT_EQ(peer_events.visits.load(), 2);
  TunnelPeerStatus2* kept = tunnel_peer_status2_new_from_query({5, 6});
  EXPECT_NE(kept, nullptr);
  tunnel_peer_status2_delete(kept);
  unsubscribe(a);
  unsubscribe(b);
  unsubscribe(c);
}

// The visitors are put to the slot's check directly and never added to the bus, so they can be
// deleted at once. One configuration is reused and each step alters it, so the order of the steps
// matters.
TEST(TunnelModStatus, VisitorAndMessageChecks) {
  TunnelModStatusVisitorConfig cfg{};
  Counter c;
  cfg.visitor = {VOR_MSG_BUS_VISITOR_SUBSCRIBE, &c, count_visit, nullptr, nullptr};
  // One peer event in the mask is enough to rule out a tunnel filter, even beside an event that
  // accepts it.
  cfg.events = TUNNEL_MOD_STATUS_ADD_PEER | TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY;
  cfg.is_tunnel_id = true;  // a peer event with a tunnel filter
  TunnelModStatusVisitor* v = tunnel_mod_status_visitor_new(&cfg);
  EXPECT_FALSE(g_vor_msg_slot_tunnel_mod_status.visitor_is_valid(&v->visitor));
  tunnel_mod_status_visitor_delete(v);
  cfg.events = TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY;
  cfg.tunnel_id = 256;
  v = tunnel_mod_status_visitor_new(&cfg);
  EXPECT_FALSE(g_vor_msg_slot_tunnel_mod_status.visitor_is_valid(&v->visitor));
  tunnel_mod_status_visitor_delete(v);
  cfg.tunnel_id = 3;
  v = tunnel_mod_status_visitor_new(&cfg);
  // Passing here also shows that the free callback and the device filters may be left out.
  EXPECT_TRUE(g_vor_msg_slot_tunnel_mod_status.visitor_is_valid(&v->visitor));
  tunnel_mod_status_visitor_delete(v);

  // Tunnel ids end at 255, so 256 is the first refused. A device cannot be its own peer, and
  // device id 0 is refused. Events are flags that combine in a mask, so 3 is not a single event.
  struct Case {
    TunnelModStatusEvent event;
    TunnelKey key;
    const char* ifname;
    bool ok;
  } cases[] = {
      {TUNNEL_MOD_STATUS_ADD_TUNNEL, {1, 2, 255}, "wan0", true},
      {TUNNEL_MOD_STATUS_ADD_TUNNEL, {1, 2, 256}, "wan0", false},
      {TUNNEL_MOD_STATUS_ADD_TUNNEL, {1, 2, 0}, "bad/name", false},
      {TUNNEL_MOD_STATUS_ADD_TUNNEL, {1, 1, 0}, "wan0", false},
      {TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY, {0, 2, 0}, "", false},
      {static_cast<TunnelModStatusEvent>(3), {1, 2, 0}, "", false},
  };
  for (const Case& k : cases) {
    TunnelModStatusMsgConfig mc{};
    mc.event = k.event;
    mc.body.add_tunnel.key = k.key;
    snprintf(mc.body.add_tunnel.ifname, sizeof(IfName), "%s", k.ifname);
    VorMsg* m = tunnel_mod_status_msg_new(&mc);
    EXPECT_EQ(vor_msg_is_valid(m), k.ok) << k.event << " " << k.key.tunnel_id << " " << k.ifname;
    // These messages were never posted, so the test returns them to their pool itself, the invalid
    // ones too: creation hands out a message even when its content fails the check.
    pool2_release(&g_tunnel_mod_status_msg_pool, container_of(m, TunnelModStatusMsg, msg));
  }
}

}  // namespace

namespace {

// A query from the bus's own worker would wait for itself: it ends the process instead.
TEST(TunnelModStatusDeathTest, QueryOnTheBusWorkerIsRefused) {
  // This style runs the test program again for the child instead of only forking. A plain fork
  // copies just the calling thread, and the child would lack the pool's workers that the statement
  // needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Places the query on the very thread that would have to answer it. The death counts only if the
  // error output matches the text below, so another crash does not pass.
  EXPECT_DEATH(thread_pool_add_at_sync_fn(&g_thread_pool, g_vor_msg_bus.handle.worker_thread_id,
                                          [] { tunnel_peer_status2_new_from_query({1, 2}); }),
               "message bus's own worker");
}

}  // namespace
