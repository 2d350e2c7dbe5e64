// Queue7: signalled slots only, slot numbers modulo the slot count, one wake-up per burst,
// and no lost record or wake-up with many producers.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/Queue7.h"
#include "common/list_utils.h"
#include "common/time_utils.h"

namespace {

struct Rec {
  struct list_head list;
  uint32_t producer, seq;
};

}  // namespace

TEST(Queue7, SignalTables) {
  EXPECT_EQ(g_queue7_signals_from_table[0].signals_num, 0);
  EXPECT_EQ(g_queue7_signals_from_table[0xa5].signals_num, 4);
  EXPECT_EQ(g_queue7_signals_from_table[0xa5].signals[0], 0);
  EXPECT_EQ(g_queue7_signals_from_table[0xa5].signals[3], 7);
  EXPECT_EQ(g_queue7_signals_from_offset_u64[3], 0x0303030303030303ull);
}

TEST(Queue7, SlotsModuloAndSignals) {
  Queue7 q;
  queue7_construct(&q, 256);
  Rec r[4] = {};
  EXPECT_TRUE(queue7_enqueue_is_signal(&q, &r[0].list, 300));  // slot 44
  EXPECT_FALSE(queue7_enqueue_is_signal(&q, &r[1].list, 44));  // slot not empty
  EXPECT_FALSE(queue7_enqueue_is_signal(&q, &r[2].list, 45));  // consumer already signalled
  EXPECT_FALSE(queue_is_empty(&q.queues[44].q));
  struct list_head l;
  INIT_LIST_HEAD(&l);
  tick32_t now = update_get_now_tick();
  for (uint32_t i = 0; i < q.slots_num; i++) q.queues[i].switcher.last_event_tick = now - 1000;
  EXPECT_FALSE(queue7_dequeue_list_try(&q, &l, now));
  EXPECT_EQ(list_count(&l), 3u);
  EXPECT_TRUE(queue7_is_empty_unsafe(&q));
  EXPECT_TRUE(queue7_enqueue_is_signal(&q, &r[3].list, 255));
  queue7_destruct(&q);
}

TEST(Queue7, BurstsPollASlot) {
  Queue7 q;
  queue7_construct(&q, 8);
  Rec r[3] = {};
  struct list_head l;
  INIT_LIST_HEAD(&l);
  tick32_t now = 5000;
  q.queues[2].switcher.last_event_tick = now - 100;
  EXPECT_TRUE(queue7_enqueue_is_signal(&q, &r[0].list, 2));
  EXPECT_FALSE(queue7_dequeue_list_try(&q, &l, now));
  EXPECT_TRUE(queue7_enqueue_is_signal(&q, &r[1].list, 2));
  EXPECT_TRUE(queue7_dequeue_list_try(&q, &l, now + 2));  // second batch within 1 ms: polls
  EXPECT_EQ(q.poll_slots_num, 1u);
  EXPECT_FALSE(queue7_enqueue_is_signal(&q, &r[2].list, 2));  // polled slot: no signal
  bool poll = true;
  for (int i = 0; i < 10 && poll; i++) poll = queue7_dequeue_list_try(&q, &l, now + 20 + 5 * (tick32_t)i);
  EXPECT_FALSE(poll);
  EXPECT_EQ(list_count(&l), 3u);
  EXPECT_EQ(q.poll_slots_num, 0u);
  queue7_destruct(&q);
}

// 1025 slots (one per worker of the largest pool plus the poll thread), many producers, a
// consumer thread that sleeps until signalled: every record arrives once, in order.
TEST(Queue7, ManyProducersNoLostWakeUp) {
  const uint32_t kSlots = 1025, kThreads = 8, kEach = 20000;
  Queue7 q;
  queue7_construct(&q, kSlots);
  sem_t wake;
  sem_init(&wake, 0, 0);
  std::vector<std::vector<Rec>> recs(kThreads, std::vector<Rec>(kEach));
  std::atomic<bool> bad{false};
  std::thread consumer([&] {
    std::vector<uint32_t> expect(kThreads, 0);
    uint64_t got = 0;
    struct list_head l;
    INIT_LIST_HEAD(&l);
    while (got < (uint64_t)kThreads * kEach) {
      bool poll = queue7_dequeue_list_try(&q, &l, update_get_now_tick());
      while (struct list_head *p = list_dequeue_impl(&l)) {
        Rec *r = container_of(p, Rec, list);
        if (r->seq != expect[r->producer]++) bad = true;
        got++;
      }
      if (!poll && got < (uint64_t)kThreads * kEach) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 20;
        if (sem_timedwait(&wake, &ts) != 0) {
          bad = true;  // a lost wake-up
          return;
        }
      }
    }
  });
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; i++) {
        Rec *r = &recs[t][i];
        r->producer = t;
        r->seq = i;
        // Each producer keeps to one slot so that its order is kept; slots spread widely.
        if (queue7_enqueue_is_signal(&q, &r->list, t * 131 + 7)) sem_post(&wake);
      }
    });
  }
  for (auto &t : ts) t.join();
  consumer.join();
  EXPECT_FALSE(bad.load());
  EXPECT_TRUE(queue7_is_empty_unsafe(&q));
  sem_destroy(&wake);
  queue7_destruct(&q);
}
