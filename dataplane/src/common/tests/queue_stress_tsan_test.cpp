// Multi-producer queues under load: 15 workers, the registered poll thread and a thread
// outside the pool push records through one Queue9 (its lock-free Queue8 part and its
// mutex-protected Queue4 part) into one handle. Every record must arrive exactly once, in
// its producer's order, and no wake-up may be lost: each producer may run at most a
// bounded number of records ahead of the consumer, so a lost wake-up stalls the test.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "ThreadPool/Handle.h"
#include "ThreadPool/ThreadPool.h"
#include "common/Queue8.h"
#include "common/list_utils.h"
#include "common/sem.h"

namespace {

// The full count also runs under the sanitizers (a few seconds under ThreadSanitizer);
// VOR_QUEUE_STRESS_SCALE divides it on slow machines.
uint64_t scale() {
  const char *e = getenv("VOR_QUEUE_STRESS_SCALE");
  uint64_t s = e ? strtoull(e, nullptr, 10) : 1;
  return s ? s : 1;
}

constexpr uint32_t kWorkers = 16;  // worker 0 consumes, 1 to 15 produce
constexpr uint32_t kRing = 1u << 13;

struct Rec {
  struct list_head list;
  uint32_t producer;
  uint32_t seq;
};

struct Producer {
  std::unique_ptr<Rec[]> ring{new Rec[kRing]};
  uint64_t total = 0;
  std::atomic<uint64_t> consumed{0};
  uint64_t expect = 0;  // consumer only
};

struct Consumer {
  Handle h;
  TimerOneshot timer;
  Queue9 q;
  std::vector<Producer> *producers;
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> received{0};
};

void consumer_func(void *o) {
  Consumer *c = (Consumer *)o;
  c->h.events = 0;
  struct list_head l;
  INIT_LIST_HEAD(&l);
  bool poll = queue9_dequeue_list_try_is_poll(&c->q, &l);
  uint64_t n = 0;
  while (struct list_head *p = list_dequeue_impl(&l)) {
    Rec *r = container_of(p, Rec, list);
    Producer &pr = (*c->producers)[r->producer];
    if (r->seq != (uint32_t)pr.expect) c->errors++;
    pr.expect++;
    pr.consumed.store(pr.expect, std::memory_order_release);
    n++;
  }
  c->received.fetch_add(n, std::memory_order_relaxed);
  if (poll) timer_oneshot_set(&c->timer, get_now_tick() + 1);
}

// Pushes producer p's records, some one by one and some as lists of up to 8.
void produce(Consumer *c, uint32_t p, bool bursts) {
  Producer &pr = (*c->producers)[p];
  uint64_t seq = 0, enqueues = 0;
  while (seq < pr.total) {
    uint64_t batch = (seq % 3 == 0) ? 8 : 1;
    if (batch > pr.total - seq) batch = pr.total - seq;
    while (seq + batch - pr.consumed.load(std::memory_order_acquire) > kRing) sched_yield();
    struct list_head l;
    INIT_LIST_HEAD(&l);
    Rec *last = nullptr;
    for (uint64_t i = 0; i < batch; i++, seq++) {
      last = &pr.ring[seq % kRing];
      last->producer = p;
      last->seq = (uint32_t)seq;
      if (batch > 1) list_add_tail(&last->list, &l);
    }
    bool sig = batch == 1 ? queue9_enqueue_is_signal(&c->q, &last->list) : queue9_enqueue_list_is_signal(&c->q, &l);
    if (sig) handle_notify(&c->h, 1);
    // The outside thread pauses between bursts so that the consumer's Queue4 part keeps
    // entering and leaving poll mode.
    if (bursts && ++enqueues % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1500));
  }
}

}  // namespace

TEST(QueueStress, ManyProducersOneHandle) {
  ThreadPoolConfig cfg{kWorkers};
  thread_pool_global_construct(&cfg);
  const uint32_t kProducers = 15 + 2;  // workers 1-15, the poll thread, an outside thread
  std::vector<Producer> producers(kProducers);
  const uint64_t kScale = scale();
  for (uint32_t p = 0; p < 15; p++) producers[p].total = 650000 / kScale;
  producers[15].total = 400000 / kScale;
  producers[16].total = 20000 / kScale;
  uint64_t total = 0;
  for (auto &p : producers) total += p.total;
  if (kScale == 1) {
    ASSERT_GE(total, 10000000u);
  }

  Consumer c;
  c.producers = &producers;
  queue9_construct(&c.q);
  HandleConfig hc{&c, "consumer", consumer_func, "consumer_func", 0};
  handle_construct(&c.h, &hc);
  TimerOneshotConfig tc{&c.h, 2};
  timer_oneshot_construct(&c.timer, &tc);
  timer_oneshot_run(&c.timer);
  handle_run(&c.h);  // its first run drains once, so the ring's first cell signals

  auto start = std::chrono::steady_clock::now();
  sem_t done;
  sem_init(&done, 0, 0);
  struct Job {
    Task task;
    Consumer *c;
    uint32_t p;
    sem_t *done;
  };
  std::vector<Job> jobs(15);
  for (uint32_t p = 0; p < 15; p++) {
    jobs[p] = Job{{}, &c, p, &done};
    jobs[p].task.func = [](void *o) {
      Job *j = (Job *)o;
      produce(j->c, j->p, false);
      sem_post_wrap(j->done, 1);
    };
    jobs[p].task.object = &jobs[p];
    thread_pool_add_at(&g_thread_pool, &jobs[p].task, p + 1);
  }
  std::thread poller([&] {
    EXPECT_EQ(thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL), kWorkers);
    produce(&c, 15, false);
  });
  std::thread outside([&] { produce(&c, 16, true); });
  poller.join();
  outside.join();
  sem_wait_wrap(&done, 15);
  sem_destroy(&done);
  for (int i = 0; i < 60000 && c.received.load() < total; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%llu records from %u producers in %.2f s (%.1f M records/s)\n", (unsigned long long)total, kProducers, secs,
         total / secs / 1e6);
  EXPECT_EQ(c.received.load(), total);
  EXPECT_EQ(c.errors.load(), 0u);
  for (uint32_t p = 0; p < kProducers; p++) EXPECT_EQ(producers[p].consumed.load(), producers[p].total) << p;

  sem_t stopped;
  sem_init(&stopped, 0, 0);
  handle_stop(&c.h, sem_post_as_callback(&stopped));
  sem_wait_wrap(&stopped, 1);
  sem_destroy(&stopped);
  thread_pool_global_destruct();
  queue9_destruct(&c.q);
}

// Queue8 on its own: producers signal a sleeping consumer thread only when it must wake.
TEST(Queue8, SignalsOnlyTheFirstCellAfterTheSnapshot) {
  Queue8 *q = queue8_new_for(2);
  Queue8Slot s0 = queue8_slot_from(q), s1 = queue8_slot_from(q);
  struct list_head l;
  INIT_LIST_HEAD(&l);
  EXPECT_FALSE(queue8_dequeue_list_try_is_poll(q, &l));  // initial drain: takes the slot markers
  Rec r[6] = {};
  EXPECT_TRUE(queue8_enqueue_is_signal(q, &r[0].list, &s0));   // first cell after the snapshot
  EXPECT_FALSE(queue8_enqueue_is_signal(q, &r[1].list, &s0));  // appended to its own cell
  EXPECT_FALSE(queue8_enqueue_is_signal(q, &r[2].list, &s1));  // second new cell
  q->switcher.last_event_tick = get_now_tick() - 1000;
  EXPECT_FALSE(queue8_dequeue_list_try_is_poll(q, &l));
  EXPECT_EQ(list_count(&l), 3u);
  EXPECT_EQ(l.next, &r[0].list);
  EXPECT_EQ(l.next->next, &r[1].list);
  // The last cell of s0 was taken: it publishes in a new one, the first after the snapshot.
  EXPECT_TRUE(queue8_enqueue_is_signal(q, &r[3].list, &s0));
  struct list_head two;
  INIT_LIST_HEAD(&two);
  list_add_tail(&r[4].list, &two);
  list_add_tail(&r[5].list, &two);
  EXPECT_FALSE(queue8_enqueue_list_is_signal(q, &two, &s1));
  EXPECT_TRUE(list_empty(&two));
  EXPECT_FALSE(queue8_enqueue_list_is_signal(q, &two, &s1));  // empty list
  INIT_LIST_HEAD(&l);
  queue8_dequeue_list_try_is_poll(q, &l);
  EXPECT_EQ(list_count(&l), 3u);
  queue8_delete(q);
}

// A producer never appends to a cell that it did not publish itself, and a fresh queue
// signals its first record even before the consumer has ever drained.
TEST(Queue8, AppendsOnlyToItsOwnCell) {
  Queue8 *q = queue8_new_for(2);
  Queue8Slot s0 = queue8_slot_from(q), s1 = queue8_slot_from(q);
  Rec r[3] = {};
  EXPECT_TRUE(queue8_enqueue_is_signal(q, &r[0].list, &s0));
  s1.d = s0.d;  // as if s1's last cell index had been reused by s0
  EXPECT_FALSE(queue8_enqueue_is_signal(q, &r[1].list, &s1));
  EXPECT_NE(s1.d, s0.d);  // published a cell of its own
  EXPECT_FALSE(queue8_enqueue_is_signal(q, &r[2].list, &s0));  // appended to its own cell
  struct list_head l;
  INIT_LIST_HEAD(&l);
  queue8_dequeue_list_try_is_poll(q, &l);
  ASSERT_EQ(list_count(&l), 3u);
  EXPECT_EQ(l.next, &r[0].list);
  EXPECT_EQ(l.next->next, &r[2].list);
  EXPECT_EQ(l.prev, &r[1].list);
  queue8_delete(q);
}

// A Queue9 used by threads outside the pool wakes its consumer through the mutex part.
TEST(Queue9, OutsideThreadsUseTheLockedPart) {
  Queue9 q;
  queue9_construct_n(&q, 3);
  struct list_head l;
  INIT_LIST_HEAD(&l);
  EXPECT_FALSE(queue9_dequeue_list_try_is_poll(&q, &l));
  Rec r[3] = {};
  EXPECT_TRUE(queue9_enqueue_is_signal(&q, &r[0].list));
  EXPECT_FALSE(queue9_enqueue_is_signal(&q, &r[1].list));
  EXPECT_EQ(q.events.load(), (uint32_t)QUEUE9_Q1);
  queue9_dequeue_list_try_is_poll(&q, &l);
  EXPECT_EQ(list_count(&l), 2u);
  std::thread([&] {
    tls_is_pool_thread = true;
    tls_pool_thread_id = 2;
    EXPECT_TRUE(queue9_enqueue_is_signal(&q, &r[2].list));
  }).join();
  EXPECT_EQ(q.events.load(), (uint32_t)QUEUE9_Q2);
  queue9_dequeue_list_try_is_poll(&q, &l);
  EXPECT_EQ(list_count(&l), 3u);
  queue9_destruct(&q);
}

// The lock-free part serves every worker count the configuration accepts.
TEST(Queue9, ThousandAndOneProducerSlots) {
  Queue9 q;
  queue9_construct_n(&q, 1025);
  EXPECT_GE(q.q2->datas_num, 4u * 1025);
  std::vector<Rec> r(1025);
  struct list_head l;
  INIT_LIST_HEAD(&l);
  queue9_dequeue_list_try_is_poll(&q, &l);
  for (uint32_t i = 0; i < 1025; i++) {
    tls_is_pool_thread = true;
    tls_pool_thread_id = i;
    r[i].seq = i;
    queue9_enqueue_is_signal(&q, &r[i].list);
  }
  tls_is_pool_thread = false;
  tls_pool_thread_id = 0;
  queue9_dequeue_list_try_is_poll(&q, &l);
  ASSERT_EQ(list_count(&l), 1025u);
  uint32_t i = 0;
  struct list_head *p;
  list_for_each(p, &l) EXPECT_EQ(container_of(p, Rec, list)->seq, i++);
  queue9_destruct(&q);
}
