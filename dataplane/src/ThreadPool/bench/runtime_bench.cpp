// Runtime core against plain baselines measured in the same run:
//   Wrap32Wheel2 add + remove_le   vs std::multimap, 100 000 pending keys
//   Pool2 alloc + release          vs malloc + free
//   handle ping-pong round trips per second
//   Queue9, 15 producers           vs a mutex-protected list (printed last)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ThreadPool/Handle.h"
#include "ThreadPool/ThreadPool.h"
#include "common/Pool.h"
#include "common/Queue8.h"
#include "common/Wrap32Wheel2.h"
#include "common/list_utils.h"
#include "common/sem.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Blocks until f has returned on the worker, so callers may capture locals by reference. Call it
// from the main thread only: from a pool thread the synchronous add aborts.
template <typename F>
void run_on(uint32_t worker, F &&f) {
  thread_pool_add_at_sync_fn(&g_thread_pool, worker, f);
}

// ---- timing wheel ------------------------------------------------------------------------

struct WNode {
  Wrap32Wheel2Node node;
};

// Holds 100000 keys pending while the clock moves one tick per step; what falls due is re-added
// with a fresh delay, so the population stays constant. The multimap then runs the same steps, and
// each side counts its removals plus its re-adds.
double bench_wheel(uint64_t *checksum) {
  const int kPending = 100000, kSteps = 200000;
  std::mt19937 rng(1);
  std::vector<uint32_t> delays(1 << 16);
  // Delays run from 1 to 50000. The minimum of 1 matters: a re-added node is due after the current
  // tick, so it cannot come out again in the same step. The table has 65536 entries, which is why
  // the index is masked with 0xffff.
  for (auto &d : delays) d = 1 + rng() % 50000;
  std::vector<WNode> nodes(kPending);
  Wrap32Wheel2 w;
  wrap32_wheel2_construct(&w);
  // The tick reaches 0 after 65536 of the 200000 steps, so both sides of the wrap are measured.
  uint32_t now = 0xffff0000u;  // crosses the wrap
  size_t di = 0;
  for (auto &n : nodes) {
    n.node.val = now + delays[di++ & 0xffff];
    wrap32_wheel2_add(&w, &n.node);
  }
  struct list_head due;
  INIT_LIST_HEAD(&due);
  auto t0 = Clock::now();
  uint64_t ops = 0;
  for (int s = 0; s < kSteps; s++) {
    now += 1;
    ops += wrap32_wheel2_remove_le(&w, now, &due);
    // A node has to leave the due list before its key changes and it goes back into the wheel,
    // because both use the same list link.
    while (struct list_head *l = list_dequeue_impl(&due)) {
      WNode *n = container_of(l, WNode, node.list);
      n->node.val = now + delays[di++ & 0xffff];
      wrap32_wheel2_add(&w, &n->node);
      ops++;
    }
  }
  double wheel_rate = ops / seconds_since(t0);
  *checksum += ops;
  std::multimap<int64_t, WNode *> mm;
  // The keys are 64-bit and start at 0, so ordinary ordering works here without any wrap handling.
  int64_t mnow = 0;
  di = 0;
  for (auto &n : nodes) mm.emplace(mnow + delays[di++ & 0xffff], &n);
  t0 = Clock::now();
  ops = 0;
  std::vector<WNode *> tmp;
  for (int s = 0; s < kSteps; s++) {
    mnow += 1;
    // This is the first key greater than mnow, so a key equal to mnow counts as due, as it does
    // with remove_le.
    auto end = mm.upper_bound(mnow);
    // The due nodes are copied out first, so the whole range can be erased in one call before they
    // are inserted again under new keys.
    for (auto it = mm.begin(); it != end; ++it) tmp.push_back(it->second);
    mm.erase(mm.begin(), end);
    ops += tmp.size();
    for (WNode *n : tmp) {
      mm.emplace(mnow + delays[di++ & 0xffff], n);
      ops++;
    }
    tmp.clear();
  }
  double mm_rate = ops / seconds_since(t0);
  *checksum += ops;
  // Empty the wheel before destructing it.
  wrap32_wheel2_remove_le(&w, now + 100000, &due);
  // No pending key lies more than 50000 past now, so a bound of now + 100000 takes them all. The
  // nodes belong to the vector, so resetting the head is enough to let go of them.
  INIT_LIST_HEAD(&due);
  wrap32_wheel2_destruct(&w);
  printf("wheel add+remove_le (100000 pending): %.1f M ops/s, std::multimap: %.1f M ops/s, %.2fx\n", wheel_rate / 1e6,
         mm_rate / 1e6, wheel_rate / mm_rate);
  return wheel_rate / mm_rate;
}

// ---- object pool -------------------------------------------------------------------------

struct PObj {
  char payload[192];
  Pool2Node node;
};

// Times batches of 32 live objects, first from the pool and then from malloc. Both loops run
// inside one task on worker 1, so the two rates come from the same thread.
double bench_pool() {
  Pool2 pool;
  // The two callbacks create and delete whole objects; the offset tells the pool where its node
  // sits inside a PObj.
  Pool2Config pc{{[]() -> void * { return new PObj(); }, [](void *o) { delete (PObj *)o; }}, offsetof(PObj, node)};
  pool2_construct(&pool, &pc);
  pool2_run(&pool);
  const int kRounds = 200000, kBatch = 32;
  double pool_rate = 0, malloc_rate = 0;
  run_on(1, [&] {
    void *objs[kBatch];
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; r++) {
      for (auto &o : objs) o = pool2_alloc(&pool);
      for (auto &o : objs) pool2_release(&pool, o);
    }
    pool_rate = (double)kRounds * kBatch / seconds_since(t0);
    t0 = Clock::now();
    for (int r = 0; r < kRounds; r++) {
      for (auto &o : objs) {
        o = malloc(sizeof(PObj));
        ((PObj *)o)->payload[0] = 1;
      }
      for (auto &o : objs) free(o);
    }
    malloc_rate = (double)kRounds * kBatch / seconds_since(t0);
  });
  pool2_destruct(&pool);
  printf("pool2 alloc+release: %.1f M pairs/s, malloc+free: %.1f M pairs/s, %.2fx\n", pool_rate / 1e6,
         malloc_rate / 1e6, pool_rate / malloc_rate);
  return pool_rate / malloc_rate;
}

// ---- handle ping-pong --------------------------------------------------------------------

struct Pinger {
  Handle h;
  Pinger *peer;
  std::atomic<uint64_t> *count;
  std::atomic<bool> *stop;
};

void pinger_func(void *o) {
  Pinger *p = (Pinger *)o;
  // A handle also runs once after handle_run without any event. Returning here keeps that run from
  // sending a second token into the exchange.
  if (!handle_events_is_on_consume(&p->h, 1)) return;
  if (p->count) p->count->fetch_add(1, std::memory_order_relaxed);
  if (!p->stop->load(std::memory_order_relaxed)) handle_notify(&p->peer->h, 1);
}

double bench_ping_pong() {
  std::atomic<uint64_t> trips{0};
  std::atomic<bool> stop{false};
  Pinger a{}, b{};
  a.peer = &b, b.peer = &a;
  a.count = &trips;
  a.stop = b.stop = &stop;
  // The handles live on workers 2 and 3, so each hop has to wake or reach another thread.
  HandleConfig ca{&a, "ping", pinger_func, "pinger_func", 2}, cb{&b, "pong", pinger_func, "pinger_func", 3};
  handle_construct(&a.h, &ca);
  handle_construct(&b.h, &cb);
  handle_run(&a.h);
  handle_run(&b.h);
  auto t0 = Clock::now();
  handle_notify(&a.h, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  double rate = trips.load() / seconds_since(t0);
  sem_t sem;
  sem_init(&sem, 0, 0);
  // Both handles, the flags and the semaphore are locals, so the function must not return before
  // both stop callbacks have posted.
  handle_stop(&a.h, sem_post_as_callback(&sem));
  handle_stop(&b.h, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, 2);
  sem_destroy(&sem);
  printf("handle ping-pong: %.0f round trips/s\n", rate);
  return rate;
}

// ---- queue -------------------------------------------------------------------------------

constexpr uint32_t kRing = 1u << 12;
constexpr int kProducers = 15;

struct Rec {
  struct list_head list;
  uint32_t producer;
};

// Flow control between one producer and the consumer. Record s goes into slot s % 4096, which may
// be reused only once the record before it in that slot is consumed: s = 4096 needs slot 0 back,
// so consumed must be at least 1.
struct Lane {
  std::unique_ptr<Rec[]> ring{new Rec[kRing]};
  std::atomic<uint64_t> consumed{0};
  uint64_t taken = 0;  // consumer only
};

struct Q9Consumer {
  Handle h;
  TimerOneshot timer;
  Queue9 q;
  Lane *lanes;
  std::atomic<uint64_t> received{0};
};

void q9_consumer_func(void *o) {
  Q9Consumer *c = (Q9Consumer *)o;
  // A notify (1) and the timer (2) both lead to the same drain, so all bits are cleared together.
  c->h.events = 0;
  struct list_head l;
  INIT_LIST_HEAD(&l);
  bool poll = queue9_dequeue_list_try_is_poll(&c->q, &l);
  uint64_t n = 0;
  while (struct list_head *p = list_dequeue_impl(&l)) {
    // The producer index must be read before consumed is raised. The release store hands the slot
    // back, and the producer may overwrite the record from then on.
    Lane &ln = c->lanes[container_of(p, Rec, list)->producer];
    ln.consumed.store(++ln.taken, std::memory_order_release);
    n++;
  }
  c->received.fetch_add(n, std::memory_order_relaxed);
  // When the dequeue reports polling, the timer brings the handler back one tick later.
  if (poll) timer_oneshot_set(&c->timer, get_now_tick() + 1);
}

double bench_queue9(uint64_t per_producer) {
  std::vector<Lane> lanes(kProducers);
  Q9Consumer c;
  c.lanes = lanes.data();
  queue9_construct(&c.q);
  HandleConfig hc{&c, "consumer", q9_consumer_func, "q9_consumer_func", 0};
  handle_construct(&c.h, &hc);
  TimerOneshotConfig tc{&c.h, 2};
  timer_oneshot_construct(&c.timer, &tc);
  timer_oneshot_run(&c.timer);
  handle_run(&c.h);
  // Waits for the consumer's worker to get through an empty task before the clock starts.
  run_on(0, [] {});
  sem_t done;
  sem_init(&done, 0, 0);
  struct Job {
    Task task;
    Q9Consumer *c;
    uint32_t p;
    uint64_t n;
    sem_t *done;
  };
  // Sized once and never resized, because the workers hold pointers to the tasks inside it.
  std::vector<Job> jobs(kProducers);
  auto t0 = Clock::now();
  for (uint32_t p = 0; p < kProducers; p++) {
    jobs[p] = Job{{}, &c, p, per_producer, &done};
    jobs[p].task.func = [](void *o) {
      Job *j = (Job *)o;
      Lane &ln = j->c->lanes[j->p];
      for (uint64_t s = 0; s < j->n; s++) {
        while (s + 1 - ln.consumed.load(std::memory_order_acquire) > kRing) sched_yield();
        Rec *r = &ln.ring[s % kRing];
        r->producer = j->p;
        if (queue9_enqueue_is_signal(&j->c->q, &r->list)) handle_notify(&j->c->h, 1);
      }
      sem_post_wrap(j->done, 1);
    };
    jobs[p].task.object = &jobs[p];
    // Producers take workers 1 to 15 and the consumer has worker 0 to itself. A producer occupies
    // its worker until it is done and spins when its ring is full, so one sharing worker 0 could
    // block the drain it waits for.
    thread_pool_add_at(&g_thread_pool, &jobs[p].task, p + 1);
  }
  // This only says that everything was enqueued; records may still be in the queue, so the
  // received count is awaited as well.
  sem_wait_wrap(&done, kProducers);
  while (c.received.load() < per_producer * kProducers) sched_yield();
  double rate = per_producer * kProducers / seconds_since(t0);
  sem_destroy(&done);
  sem_t stopped;
  sem_init(&stopped, 0, 0);
  // The handler uses the queue, so the handle has to be stopped before the queue is destructed.
  handle_stop(&c.h, sem_post_as_callback(&stopped));
  sem_wait_wrap(&stopped, 1);
  sem_destroy(&stopped);
  queue9_destruct(&c.q);
  return rate;
}

// The baseline uses the same lanes and ring limit, but with plain threads and one locked list.
double bench_mutex_list(uint64_t per_producer) {
  std::vector<Lane> lanes(kProducers);
  std::mutex mu;
  struct list_head shared;
  INIT_LIST_HEAD(&shared);
  std::atomic<bool> all_done{false};
  uint64_t total = per_producer * kProducers, received = 0;
  auto t0 = Clock::now();
  std::thread consumer([&] {
    struct list_head l;
    INIT_LIST_HEAD(&l);
    while (received < total) {
      {
        std::lock_guard<std::mutex> g(mu);
        // The whole list is taken under the lock in one splice; the records are then counted with
        // the lock released, so producers can go on appending.
        list_splice_tail_init(&shared, &l);
      }
      if (list_empty(&l)) {
        sched_yield();
        continue;
      }
      while (struct list_head *p = list_dequeue_impl(&l)) {
        Lane &ln = lanes[container_of(p, Rec, list)->producer];
        ln.consumed.store(++ln.taken, std::memory_order_release);
        received++;
      }
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      Lane &ln = lanes[p];
      for (uint64_t s = 0; s < per_producer; s++) {
        while (s + 1 - ln.consumed.load(std::memory_order_acquire) > kRing) sched_yield();
        Rec *r = &ln.ring[s % kRing];
        r->producer = p;
        // Locked only after the wait for a free slot. Spinning with the mutex held would keep the
        // consumer from freeing any.
        std::lock_guard<std::mutex> g(mu);
        list_add_tail(&r->list, &shared);
      }
    });
  }
  for (auto &t : producers) t.join();
  consumer.join();
  all_done = true;
  return total / seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t per_producer = argc > 1 ? strtoull(argv[1], nullptr, 10) : 400000;
  // Sixteen workers cover the queue benchmark: one consumer and 15 producers.
  ThreadPoolConfig cfg{16};
  thread_pool_global_construct(&cfg);
  uint64_t checksum = 0;
  bench_wheel(&checksum);
  bench_pool();
  bench_ping_pong();
  double q9 = bench_queue9(per_producer);
  double ml = bench_mutex_list(per_producer);
  printf("queue9: %.1f M records/s, mutex list: %.1f M records/s (%d producers)\n", q9 / 1e6, ml / 1e6, kProducers);
  thread_pool_global_destruct();
  printf("queue9 vs mutex list: %.2fx\n", q9 / ml);
  return checksum == 0;  // keeps the loops from being optimised away
}
