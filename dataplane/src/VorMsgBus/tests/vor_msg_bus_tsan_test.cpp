// Message bus with a small counter kind: late subscribers see the current state, queries
// run once, synchronous calls work from threads outside the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "VorMsgBus/VorMsgBus.h"
#include "common/list_utils.h"
#include "common/sem.h"

namespace {

// The kind: a running sum; every update visits every subscriber.
struct SumMsg {
  VorMsg msg;
  int delta;
};
struct SumState {
  int sum = 0;
  std::vector<VorMsgBusVisitor *> subs;  // bus worker only
  std::atomic<int> adds{0}, removes{0};
} g_state;

const VorMsgSlot g_sum_slot = {
    [](VorMsgBusVisitor *) { return true; },
    [](VorMsg *) { return true; },
    [](VorMsg *m, struct list_head *visit_list) {
      g_state.sum += ((SumMsg *)m)->delta;
      for (VorMsgBusVisitor *v : g_state.subs) list_add_tail(&v->visit_list, visit_list);
    },
    [](VorMsgBusVisitor *) -> void * { return &g_state.sum; },
    [](VorMsgBusVisitor *v) {
      g_state.adds++;
      if (v->mode == VOR_MSG_BUS_VISITOR_SUBSCRIBE) g_state.subs.push_back(v);
    },
    [](VorMsgBusVisitor *v) {
      g_state.removes++;
      std::erase(g_state.subs, v);
    },
};

struct Watcher {
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> visits{0}, add_hooks{0}, remove_hooks{0};
  std::atomic<void *> hook_object{nullptr};
  std::atomic<bool> wrong_thread{false};
};

void watcher_visit(void *o, void *data) {
  Watcher *w = (Watcher *)o;
  if (!is_pool_thread() || get_pool_thread_id() != g_vor_msg_bus.handle.worker_thread_id) w->wrong_thread = true;
  std::lock_guard<std::mutex> g(w->mu);
  w->seen.push_back(*(int *)data);
  w->visits++;
}
void watcher_add_hook(void *o) {
  ((Watcher *)o)->add_hooks++;
  ((Watcher *)o)->hook_object = o;
}
void watcher_remove_hook(void *o) {
  ((Watcher *)o)->remove_hooks++;
  ((Watcher *)o)->hook_object = o;
}

VorMsgBusVisitor make_visitor(Watcher *w, VorMsgBusVisitorMode mode) {
  VorMsgBusVisitorConfig c{mode, w, watcher_visit, watcher_add_hook, watcher_remove_hook};
  EXPECT_TRUE(vor_msg_bus_visitor_config_is_valid(&c));
  VorMsgBusVisitor v = vor_msg_bus_visitor_from(&g_sum_slot, &c);
  EXPECT_TRUE(vor_msg_bus_visitor_is_valid(&v));
  return v;
}

template <typename P>
bool wait_for(P p) {
  for (int i = 0; i < 5000; i++) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

class BusTest : public testing::Test {
 protected:
  void SetUp() override {
    ThreadPoolConfig c{3};
    thread_pool_global_construct(&c);
    g_state.sum = 0;
    g_state.subs.clear();
    g_state.adds = 0;
    g_state.removes = 0;
    vor_msg_bus_global_construct();
  }
  void TearDown() override {
    vor_msg_bus_global_destruct();
    thread_pool_global_destruct();
  }
  void post_sync(int delta) {
    SumMsg m{vor_msg_from(&g_sum_slot, &cfg_), delta};
    ASSERT_TRUE(vor_msg_is_valid(&m.msg));
    vor_msg_bus_update_sync(&g_vor_msg_bus, &m.msg);
  }
  // Holds the bus's worker until *hold is posted, so that what is queued meanwhile lands
  // in one run of the bus. The caller destroys *hold.
  void hold_bus_worker(sem_t *hold) {
    sem_init(hold, 0, 0);
    hold_task_.func = [](void *o) { sem_wait_wrap((sem_t *)o, 1); };
    hold_task_.object = hold;
    thread_pool_add_at(&g_thread_pool, &hold_task_, g_vor_msg_bus.handle.worker_thread_id);
  }
  VorMsgConfig cfg_{{nullptr, nullptr}};
  Task hold_task_{};  // a member: it outlives the test body, whose frame the worker may still touch
};

}  // namespace

TEST_F(BusTest, LateSubscriberSeesTheCurrentStateAtOnce) {
  post_sync(1);
  post_sync(2);
  post_sync(3);
  Watcher w;
  VorMsgBusVisitor v = make_visitor(&w, VOR_MSG_BUS_VISITOR_SUBSCRIBE);
  EXPECT_EQ(v.id, 0u);  // ids start at 0 with each bus
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &v);
  EXPECT_EQ(w.add_hooks.load(), 1);
  ASSERT_TRUE(wait_for([&] { return w.visits.load() == 1; }));
  post_sync(10);
  ASSERT_TRUE(wait_for([&] { return w.visits.load() == 2; }));
  {
    std::lock_guard<std::mutex> g(w.mu);
    EXPECT_EQ(w.seen, (std::vector<int>{6, 16}));
  }
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &v);
  ASSERT_TRUE(wait_for([&] { return w.remove_hooks.load() == 1; }));
  post_sync(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.visits.load(), 2);
  EXPECT_FALSE(w.wrong_thread.load());
  EXPECT_TRUE(hash_table_is_empty(&g_vor_msg_bus.visitors));
}

TEST_F(BusTest, UpdateSyncReturnsBeforeTheVisits) {
  // A subscriber whose visit waits until the poster has returned: if update_sync waited
  // for the visits, the visit would time out.
  struct Gate {
    Watcher w;
    sem_t gate;
    std::atomic<bool> timed_out{false};
  } g;
  sem_init(&g.gate, 0, 0);
  VorMsgBusVisitorConfig c{VOR_MSG_BUS_VISITOR_SUBSCRIBE, &g,
                           [](void *o, void *) {
                             Gate *gt = (Gate *)o;
                             if (gt->w.visits++ == 0) return;  // the visit on adding
                             struct timespec ts;
                             clock_gettime(CLOCK_REALTIME, &ts);
                             ts.tv_sec += 10;
                             if (sem_timedwait(&gt->gate, &ts) != 0) gt->timed_out = true;
                           },
                           nullptr, nullptr};
  VorMsgBusVisitor v = vor_msg_bus_visitor_from(&g_sum_slot, &c);
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &v);
  ASSERT_TRUE(wait_for([&] { return g.w.visits.load() == 1; }));
  post_sync(5);
  sem_post_wrap(&g.gate, 1);
  ASSERT_TRUE(wait_for([&] { return g.w.visits.load() == 2; }));
  EXPECT_FALSE(g.timed_out.load());
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &v);
  ASSERT_TRUE(wait_for([&] { return g_state.removes.load() == 1; }));
  sem_destroy(&g.gate);
}

TEST_F(BusTest, QuerySyncFromAThreadOutsideThePool) {
  post_sync(7);
  Watcher w;
  std::thread([&] {
    VorMsgBusVisitor q = make_visitor(&w, VOR_MSG_BUS_VISITOR_QUERY);
    vor_msg_bus_visitor_query_sync(&g_vor_msg_bus, &q);
    // Visited once with the state, hooks saw the caller's object, and the visitor is the
    // caller's again.
    EXPECT_EQ(w.visits.load(), 1);
    EXPECT_EQ(w.add_hooks.load(), 1);
    EXPECT_EQ(w.remove_hooks.load(), 1);
    EXPECT_EQ(w.hook_object.load(), &w);
    EXPECT_EQ(q.object, &w);
  }).join();
  {
    std::lock_guard<std::mutex> g(w.mu);
    EXPECT_EQ(w.seen, std::vector<int>{7});
  }
  post_sync(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.visits.load(), 1);  // never visited again
  EXPECT_TRUE(hash_table_is_empty(&g_vor_msg_bus.visitors));
  EXPECT_EQ(g_state.adds.load(), 1);
  EXPECT_EQ(g_state.removes.load(), 1);
}

TEST_F(BusTest, RemoveStillInTheAddQueueRunsAfterTheAdd) {
  // The add and the remove land in one run.
  sem_t hold;
  hold_bus_worker(&hold);
  Watcher w;
  VorMsgBusVisitor v = make_visitor(&w, VOR_MSG_BUS_VISITOR_SUBSCRIBE);
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &v);
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &v);
  sem_post_wrap(&hold, 1);
  ASSERT_TRUE(wait_for([&] { return w.remove_hooks.load() == 1; }));
  EXPECT_EQ(w.visits.load(), 1);
  EXPECT_EQ(g_state.adds.load(), 1);
  EXPECT_EQ(g_state.removes.load(), 1);
  EXPECT_TRUE(hash_table_is_empty(&g_vor_msg_bus.visitors));
  sem_destroy(&hold);
}

TEST_F(BusTest, AddAndRemoveAcrossRunsKeepAddBeforeRemove) {
  // A remove of Y is pending when a run starts with an update and that remove; while the
  // update is applied, V is added (its add is raised for the next run) and removed (the
  // remove queue already holds Y, so nothing is raised). V's add must still come first,
  // and V must end unsubscribed.
  Watcher wy, wv;
  VorMsgBusVisitor y = make_visitor(&wy, VOR_MSG_BUS_VISITOR_SUBSCRIBE);
  VorMsgBusVisitor v = make_visitor(&wv, VOR_MSG_BUS_VISITOR_SUBSCRIBE);
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &y);
  ASSERT_TRUE(wait_for([&] { return wy.visits.load() == 1; }));
  sem_t hold;
  hold_bus_worker(&hold);
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &y);
  // Runs on the bus's worker once the update is applied, in the run that holds Y's remove.
  auto add_and_remove_v = [](void *o) {
    VorMsgBusVisitor *vv = (VorMsgBusVisitor *)o;
    vor_msg_bus_visitor_add(&g_vor_msg_bus, vv);
    vor_msg_bus_visitor_remove(&g_vor_msg_bus, vv);
  };
  SumMsg m{vor_msg_from(&g_sum_slot, &cfg_), 1};
  m.msg.remove_hook = Callback{&v, add_and_remove_v};
  vor_msg_bus_update(&g_vor_msg_bus, &m.msg);
  sem_post_wrap(&hold, 1);
  ASSERT_TRUE(wait_for([&] { return wv.remove_hooks.load() == 1 && wy.remove_hooks.load() == 1; }));
  // Let any later run happen before looking: a query waits for a run of its own.
  Watcher wq;
  VorMsgBusVisitor q = make_visitor(&wq, VOR_MSG_BUS_VISITOR_QUERY);
  vor_msg_bus_visitor_query_sync(&g_vor_msg_bus, &q);
  post_sync(1);
  EXPECT_EQ(wv.visits.load(), 1);  // the visit on adding, and nothing after the remove
  EXPECT_EQ(g_state.adds.load(), 3);
  EXPECT_EQ(g_state.removes.load(), 3);
  Watcher wq2;
  VorMsgBusVisitor q2 = make_visitor(&wq2, VOR_MSG_BUS_VISITOR_QUERY);
  vor_msg_bus_visitor_query_sync(&g_vor_msg_bus, &q2);
  EXPECT_EQ(wv.visits.load(), 1);
  EXPECT_TRUE(hash_table_is_empty(&g_vor_msg_bus.visitors));
  sem_destroy(&hold);
}

TEST_F(BusTest, UpdatesFromManyThreads) {
  Watcher w;
  VorMsgBusVisitor v = make_visitor(&w, VOR_MSG_BUS_VISITOR_SUBSCRIBE);
  vor_msg_bus_visitor_add(&g_vor_msg_bus, &v);
  ASSERT_TRUE(wait_for([&] { return w.visits.load() == 1; }));  // subscribed before the updates
  const int kThreads = 4, kEach = 500;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      if (i % 2) thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL);  // lock-free part
      for (int k = 0; k < kEach; k++) post_sync(1);
    });
  }
  for (auto &t : ts) t.join();
  ASSERT_TRUE(wait_for([&] { return w.visits.load() == 1 + kThreads * kEach; }));
  {
    std::lock_guard<std::mutex> g(w.mu);
    EXPECT_EQ(w.seen.back(), kThreads * kEach);
  }
  vor_msg_bus_visitor_remove(&g_vor_msg_bus, &v);
  ASSERT_TRUE(wait_for([&] { return w.remove_hooks.load() == 1; }));
  VorMsgBusVisitor v2 = make_visitor(&w, VOR_MSG_BUS_VISITOR_QUERY);
  EXPECT_EQ(v2.id, v.id + 1);
  EXPECT_FALSE(vor_msg_bus_visitor_mode_is_need_remove(VOR_MSG_BUS_VISITOR_QUERY));
  EXPECT_TRUE(vor_msg_bus_visitor_mode_is_need_remove(VOR_MSG_BUS_VISITOR_SUBSCRIBE));
}
