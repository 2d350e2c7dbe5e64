// Worker pool and handles: scheduling, synchronous adds, wake-ups, idle sleep, one-shot
// timers, exclusive handler runs, stop.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "ThreadPool/Handle.h"
#include "ThreadPool/ThreadPool.h"
#include "common/sem.h"
#include "common/time_utils.h"

namespace {

// Gives each test a fresh global pool of four workers. Tests stop their handles before they end,
// since the handles are mostly locals that the workers would otherwise still reach.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    ThreadPoolConfig c{kWorkers};
    thread_pool_global_construct(&c);
  }
  void TearDown() override { thread_pool_global_destruct(); }
  static constexpr uint32_t kWorkers = 4;
};

// Runs f on the given worker and waits for it, so f may use the caller's locals and may touch
// state that belongs to that worker, such as its wheel.
template <typename F>
void run_on(uint32_t worker, F &&f) {
  thread_pool_add_at_sync_fn(&g_thread_pool, worker, f);
}

}  // namespace

TEST_F(PoolTest, CountsIdsAndScheduling) {
  EXPECT_EQ(g_thread_pool.pool_threads_num, kWorkers + 1);
  for (uint32_t i = 0; i < kWorkers; i++) {
    // No worker has id 99, so a task that did not run would show up in the comparison.
    uint32_t seen = 99;
    run_on(i, [&] { seen = get_pool_thread_id(); });
    EXPECT_EQ(seen, i);
    EXPECT_EQ(g_thread_pool.worker_threads[i].id, i);
  }
  g_sched_id.store(0);
  SchedInfo send{};
  send.type = SCHED_NET_DEV_SEND;
  // A sender group takes as many places in the rotation as it has senders: the draw returns 0 and
  // moves the rotation to 3, which the next draw then returns.
  send.net_dev_send.senders_num = 3;
  EXPECT_EQ(sched_worker_thread_id(&send), 0u);
  SchedInfo mod{};
  mod.type = SCHED_TUNNEL_MOD;
  EXPECT_EQ(sched_worker_thread_id(&mod), 3u);
  uint32_t used[] = {0, 1};
  g_sched_id.store(0);
  // From 0 the draws give 0 and 1, both in use, and then 2. The rotation now stands at 3, and with
  // ids_num 0 nothing is excluded, so the next call returns 3.
  EXPECT_EQ(sched_get_unused_worker_thread_id(&mod, used, 2), 2u);
  EXPECT_EQ(sched_get_unused_worker_thread_id(&mod, used, 0), 3u);

  // Registration marks the calling thread through thread-locals, so it happens on a thread of its
  // own. Otherwise the main thread would become a pool thread and could no longer make synchronous
  // adds.
  std::thread poll([] {
    uint32_t id = thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL);
    EXPECT_EQ(id, kWorkers);
    EXPECT_TRUE(is_pool_thread());
    EXPECT_TRUE(thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_POLL, id));
    EXPECT_FALSE(thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_WORKER, id));
  });
  poll.join();
  EXPECT_TRUE(thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_WORKER, kWorkers - 1));
  EXPECT_FALSE(thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_NUM, 0));
}

TEST_F(PoolTest, AddSyncRunsOnAWorkerAndWaits) {
  for (int i = 0; i < 20; i++) {
    std::atomic<bool> ran{false};
    bool on_pool = false;
    std::thread::id caller = std::this_thread::get_id(), runner;
    thread_pool_add_sync_fn(&g_thread_pool, [&] {
      // The first round is slow on purpose: a call that did not wait would return well before ran
      // is set.
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 20 : 0));
      // on_pool and runner are plain variables. They may be read after the call only because it
      // waits for the function to finish.
      on_pool = is_pool_thread();
      runner = std::this_thread::get_id();
      ran = true;
    });
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(on_pool);
    EXPECT_NE(runner, caller);
  }
}

TEST_F(PoolTest, PastDueTaskRunsInTheNextPass) {
  std::atomic<int> runs{0};
  Task t{};
  t.func = [](void *o) { ++*(std::atomic<int> *)o; };
  t.object = &runs;
  // The wheel belongs to its worker, so the task is added from worker 1 itself.
  run_on(1, [&] {
    worker_thread_add_delay_move_if_in(&g_thread_pool.worker_threads[1], &t, get_now_tick() - 50);
    // A due tick 50 ticks in the past is still filed in the wheel and not run on the spot.
    EXPECT_TRUE(t.is_in_thread_tick_wheel);
  });
  for (int i = 0; i < 2000 && runs.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(t.is_in_thread_tick_wheel);
}

TEST_F(PoolTest, WakeUpDuringAPassLeadsToAnotherPass) {
  // The first task blocks its worker until a second task has been queued to the same
  // worker from another thread; the second must still run.
  sem_t go;
  sem_init(&go, 0, 0);
  std::atomic<bool> second{false};
  Task a{}, b{};
  a.func = [](void *o) { sem_wait_wrap((sem_t *)o, 1); };
  a.object = &go;
  b.func = [](void *o) { ((std::atomic<bool> *)o)->store(true); };
  b.object = &second;
  thread_pool_add_at(&g_thread_pool, &a, 2);
  // Gives worker 2 time to enter the first task, so that the second add arrives in the middle of a
  // pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  thread_pool_add_at(&g_thread_pool, &b, 2);
  sem_post_wrap(&go, 1);
  for (int i = 0; i < 5000 && !second.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(second.load());
  sem_destroy(&go);
}

TEST_F(PoolTest, IdleWorkersSleep) {
  // Once the work is done (a worker may poll a few ticks after a burst), no worker wakes
  // up again while nothing is queued and no timer is set. Wake-ups are counted, so a
  // busy machine cannot make this pass or fail.
  run_on(0, [] {});
  auto wakeups = [] {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < kWorkers; i++) v.push_back(g_thread_pool.worker_threads[i].wakeups.load());
    return v;
  };
  std::vector<uint64_t> before = wakeups();
  // Compares snapshots 20 ms apart for up to 2 s. The last one taken becomes the baseline, so
  // wake-ups from the settling phase are not held against the workers.
  for (int i = 0; i < 100; i++) {  // settled: no wake-up across 20 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<uint64_t> now = wakeups();
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<uint64_t> after = wakeups();
  for (uint32_t i = 0; i < kWorkers; i++) EXPECT_EQ(after[i], before[i]) << "worker " << i << " woke while idle";
}

namespace {

// Records what its handler and its stop callback observed. The fields are atomics because the
// worker writes them while the test thread polls them.
struct Counter {
  Handle h;
  std::atomic<int> running{0};
  std::atomic<int> runs{0};
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> wrong_worker{false};
  std::atomic<bool> overlap{false};
  std::atomic<int> stops{0};
  std::atomic<bool> stop_on_worker{true};
};

void counter_func(void *o) {
  Counter *c = (Counter *)o;
  // A nonzero old value means another run of the same handler had not finished, which exclusive
  // runs rule out.
  if (c->running.fetch_add(1) != 0) c->overlap = true;
  if (!is_pool_thread() || get_pool_thread_id() != c->h.worker_thread_id) c->wrong_worker = true;
  // The bits go into seen before runs is raised, so a test that has waited for runs can check seen
  // right away.
  c->seen.fetch_or(c->h.events);
  c->h.events = 0;
  c->runs++;
  c->running.fetch_sub(1);
}

// A failed assertion returns from this helper only, with the handle left unconstructed; the test
// itself goes on.
void counter_construct(Counter *c, uint32_t worker) {
  HandleConfig cfg{c, "counter", counter_func, "counter_func", worker};
  ASSERT_TRUE(handle_config_is_valid(&cfg));
  handle_construct(&c->h, &cfg);
}

// The thread check comes before stops is raised, so stop_on_worker is final once the waiting
// thread sees the count.
void counter_stopped(void *o) {
  Counter *c = (Counter *)o;
  if (!is_pool_thread() || get_pool_thread_id() != c->h.worker_thread_id) c->stop_on_worker = false;
  c->stops++;
}

// Waits about 5 s at most for stops to leave 0. A test that stops the same counter twice must set
// stops back to 0 first, or the second wait ends at once.
void stop_and_wait(Counter *c) {
  handle_stop(&c->h, Callback{c, counter_stopped});
  for (int i = 0; i < 5000 && c->stops.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST_F(PoolTest, HandleConfigValidity) {
  Counter c;
  HandleConfig cfg{&c, "counter", counter_func, "counter_func", kWorkers};
  EXPECT_FALSE(handle_config_is_valid(&cfg));  // not a worker id
  cfg.worker_thread_id = 0;
  cfg.func_name = nullptr;
  EXPECT_FALSE(handle_config_is_valid(&cfg));
  // A timer needs exactly one event bit from 0 to 27. The cases are no bit, bit 28 just above the
  // range, two bits at once (3), and bit 27, the highest one accepted.
  TimerOneshotConfig t{&c.h, 0};
  EXPECT_FALSE(timer_oneshot_config_is_valid(&t));
  t.event = 1u << 28;
  EXPECT_FALSE(timer_oneshot_config_is_valid(&t));
  t.event = 3;
  EXPECT_FALSE(timer_oneshot_config_is_valid(&t));
  t.event = 1u << 27;
  EXPECT_TRUE(timer_oneshot_config_is_valid(&t));
}

TEST_F(PoolTest, NotifyBeforeRunCollectsBits) {
  Counter c;
  counter_construct(&c, 1);
  // Ten notifies set bits 0 to 9, which together make 0x3ff. The handle is not running yet, so
  // they only accumulate, and the first run after handle_run delivers them all at once.
  for (int b = 0; b < 10; b++) handle_notify(&c.h, 1u << b);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.runs.load(), 0);
  handle_run(&c.h);
  for (int i = 0; i < 5000 && c.runs.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.runs.load(), 1);
  EXPECT_EQ(c.seen.load(), 0x3ffu);
  stop_and_wait(&c);
  EXPECT_EQ(c.stops.load(), 1);
  EXPECT_TRUE(c.stop_on_worker.load());
}

TEST_F(PoolTest, ConcurrentNotifiesRunExclusivelyAndLoseNoBit) {
  Counter c;
  counter_construct(&c, 3);
  handle_run(&c.h);
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&, t] {
      if (t < 3) thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL);  // lock-free inbox slots too
      // The threads start 5 bits apart, so they set different bits at the same moment, and any 28
      // successive notifies of one thread cover the full mask.
      for (int i = 0; i < 20000; i++) handle_notify(&c.h, 1u << ((t * 5 + i) % 28));
    });
  }
  for (auto &t : ts) t.join();
  for (int i = 0; i < 5000 && c.seen.load() != HANDLE_EVENTS_MASK; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.seen.load(), HANDLE_EVENTS_MASK);
  EXPECT_FALSE(c.overlap.load());
  EXPECT_FALSE(c.wrong_worker.load());
  stop_and_wait(&c);
  EXPECT_EQ(c.stops.load(), 1);
  EXPECT_TRUE(c.stop_on_worker.load());
  // After the stop, notifications only set bits.
  int runs = c.runs.load();
  handle_notify(&c.h, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.runs.load(), runs);
  // The low bits of i hold the pending events. Exactly 4 is left, so the earlier bits were
  // consumed and the late notify was recorded without a run.
  EXPECT_EQ(c.h.i.load() & HANDLE_EVENTS_MASK, 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.stops.load(), 1);
}

TEST_F(PoolTest, StopOfAStoppedHandleStillRunsItsCallback) {
  // This handle is never run, yet its stop callback must still come, on its own worker and without
  // the handler being called.
  Counter never;
  counter_construct(&never, 2);
  stop_and_wait(&never);
  EXPECT_EQ(never.stops.load(), 1);
  EXPECT_TRUE(never.stop_on_worker.load());
  EXPECT_EQ(never.runs.load(), 0);

  Counter twice;
  counter_construct(&twice, 0);
  handle_run(&twice.h);
  stop_and_wait(&twice);
  // Cleared so that the next wait sees the second stop and not the first.
  twice.stops = 0;
  stop_and_wait(&twice);  // already stopped
  EXPECT_EQ(twice.stops.load(), 1);
  // A stopped handle can run again.
  int runs = twice.runs.load();
  // handle_run leads to one handler run by itself, without a notify. The count is compared with a
  // saved value because the stop right after the first handle_run may have come before or after
  // that run.
  handle_run(&twice.h);
  for (int i = 0; i < 5000 && twice.runs.load() == runs; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(twice.runs.load(), runs + 1);
  twice.stops = 0;
  stop_and_wait(&twice);
  EXPECT_EQ(twice.stops.load(), 1);
}

namespace {

// A handle with one timer, armed on its first run at a random delay.
struct TimedHandle {
  Handle h;
  TimerOneshot timer;
  tick32_t due;
  uint32_t delay;
  std::atomic<int64_t> late{-1};  // fire tick - due tick, once fired
  std::atomic<int> *fired;
};

// Bit 1 is the start signal that arms the timer, and bit 2 is the timer firing.
void timed_func(void *o) {
  TimedHandle *t = (TimedHandle *)o;
  if (handle_events_is_on_consume(&t->h, 2)) {
    tick32_t now = update_get_now_tick();
    // The distance is taken modulo the 32-bit wrap: due at 0xfffffffe and fired at 1 is 3 ticks
    // late, and a negative value means early. It is stored before fired is raised, so the test can
    // read it once the count is complete.
    t->late = wrap32_distance(t->due, now);
    t->fired->fetch_add(1);
    return;
  }
  if (handle_events_is_on_consume(&t->h, 1)) {
    t->due = update_get_now_tick() + t->delay;
    timer_oneshot_set(&t->timer, t->due);
  }
}

}  // namespace

TEST_F(PoolTest, TimersNeverFireEarly) {
  // The tick runs 3 s before its 2^32 wrap, so due ticks cross the wrap.
  uint32_t saved = g_tick32_test_offset.load();
  time_utils_set_tick_offset_for_test(time_utils_offset_for_ticks_before_wrap(30000));
  const int kTimers = 10000;
  std::atomic<int> fired{0};
  std::vector<TimedHandle> hs(kTimers);
  // The fixed seed gives the same delays in every run.
  std::mt19937 rng(7);
  for (int i = 0; i < kTimers; i++) {
    TimedHandle *t = &hs[i];
    t->delay = rng() % 5001;  // 0 to 500 ms
    t->fired = &fired;
    HandleConfig cfg{t, "timed", timed_func, "timed_func", (uint32_t)i % kWorkers};
    handle_construct(&t->h, &cfg);
    TimerOneshotConfig tc{&t->h, 2};
    timer_oneshot_construct(&t->timer, &tc);
    timer_oneshot_run(&t->timer);
    // The start bit is set before the handle runs, so the first run already finds it and arms the
    // timer.
    handle_notify(&t->h, 1);
    handle_run(&t->h);
  }
  for (int i = 0; i < 20000 && fired.load() < kTimers; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fired.load(), kTimers);
  // Only early fires fail the test. The lateness is just printed, since it depends on how busy the
  // machine is.
  int64_t max_late = 0, sum = 0, early = 0;
  for (auto &t : hs) {
    int64_t l = t.late.load();
    if (l < 0) early++;
    max_late = std::max(max_late, l);
    sum += l;
  }
  printf("timer lateness over %d timers: mean %.2f ticks, max %lld ticks (1 tick = 100 us)\n", kTimers,
         (double)sum / kTimers, (long long)max_late);
  EXPECT_EQ(early, 0);
  sem_t sem;
  sem_init(&sem, 0, 0);
  // All 10000 stop callbacks must have posted before the vector with the handles goes away.
  for (auto &t : hs) handle_stop(&t.h, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, kTimers);
  sem_destroy(&sem);
  // The offset is process-wide, so it is put back for the tests that follow, after the last handle
  // has stopped.
  time_utils_set_tick_offset_for_test(saved);
}

TEST_F(PoolTest, StopTakesPendingTimersOutOfTheWheel) {
  struct S {
    Handle h;
    TimerOneshot t[3];
    std::atomic<int> stops{0};
  } s;
  HandleConfig cfg{&s, "s", [](void *) {}, "noop", 1};
  handle_construct(&s.h, &cfg);
  for (int i = 0; i < 3; i++) {
    TimerOneshotConfig tc{&s.h, 1u << i};
    timer_oneshot_construct(&s.t[i], &tc);
    timer_oneshot_run(&s.t[i]);
  }
  handle_run(&s.h);
  run_on(1, [&] {
    // 100000 ticks are 10 s, far longer than the test takes, so the timers are still pending when
    // the handle is stopped.
    for (auto &t : s.t) timer_oneshot_set(&t, get_now_tick() + 100000);
    // Setting an armed timer again moves its single task to the new due tick; it does not add a
    // second entry.
    timer_oneshot_set(&s.t[0], get_now_tick() + 200000);  // moves
    EXPECT_EQ(wrap32_wheel2_get(&g_thread_pool.worker_threads[1].tick_wheel, get_now_tick() + 200000)->nodes_num, 1u);
  });
  handle_stop(&s.h, Callback{&s, [](void *o) { ((S *)o)->stops++; }});
  for (int i = 0; i < 5000 && s.stops.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.stops.load(), 1);
  // Only worker 1 may look at its wheel, so the check runs there, after the stop callback has been
  // seen.
  run_on(1, [&] { EXPECT_TRUE(wrap32_wheel2_is_empty(&g_thread_pool.worker_threads[1].tick_wheel)); });
  for (auto &t : s.t) {
    EXPECT_FALSE(t.task.is_in_thread_tick_wheel);
    EXPECT_TRUE(list_item_is_valid(&t.list));
  }
}

TEST_F(PoolTest, NotifyRunInPlaceRunsAnIdleHandleAtOnce) {
  Counter c;
  counter_construct(&c, 1);
  handle_run(&c.h);
  // Lets the run caused by handle_run pass first. The handle is then idle, which the in-place run
  // needs.
  for (int i = 0; i < 5000 && c.runs.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(c.runs.load(), 1);
  run_on(1, [&] {
    handle_notify_run_in_place(&c.h, 8);
    EXPECT_EQ(c.runs.load(), 2);  // ran inside the call
    EXPECT_EQ(c.seen.load() & 8u, 8u);
    // While the handle is queued, the bits only wait for that run.
    handle_notify(&c.h, 16);
    // The handle is already queued and its worker is busy with this very function, so no run can
    // start before it returns. Bits 16 and 32 then arrive together in the third run, as 48.
    handle_notify_run_in_place(&c.h, 32);
    EXPECT_EQ(c.runs.load(), 2);
  });
  for (int i = 0; i < 5000 && c.runs.load() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.runs.load(), 3);
  EXPECT_EQ(c.seen.load() & 48u, 48u);
  stop_and_wait(&c);
}

namespace {

// One stop of a token handed round the workers.
struct RingStop {
  Handle h;
  std::atomic<uint32_t> *left;
  RingStop *next;
};

void ring_func(void *o) {
  RingStop *r = (RingStop *)o;
  // Runs without the token must not touch the count, so the event is tested first. fetch_sub
  // returns the old value: the holder that gets 1 has brought left to 0 and passes nothing on.
  if (handle_events_is_on_consume(&r->h, 1) && r->left->fetch_sub(1) > 1) handle_notify(&r->next->h, 1);
}

// Returns once every stop callback has posted, after which the handles can go out of scope.
void stop_all(std::vector<Handle *> hs) {
  sem_t sem;
  sem_init(&sem, 0, 0);
  for (Handle *h : hs) handle_stop(h, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, (unsigned)hs.size());
  sem_destroy(&sem);
}

template <typename P>
bool wait_until(P &&done) {  // bounded, so that a lost wake-up fails instead of hanging
  // Tries for about 20 s. The condition is evaluated once more at the end, and that result is
  // returned.
  for (int i = 0; i < 20000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace

TEST_F(PoolTest, HandOffsToWorkersGoingToSleepAreNeverLost) {
  // A single token goes round the workers, so every hand-off reaches a worker that has just
  // finished its pass and is going to sleep; an outside thread wakes them meanwhile too.
  const uint32_t kRounds = 10000;
  std::atomic<uint32_t> left{kRounds};
  RingStop ring[kWorkers];
  Counter outside_target[kWorkers];
  for (uint32_t i = 0; i < kWorkers; i++) {
    ring[i].left = &left;
    // The last worker hands on to the first, which closes the ring.
    ring[i].next = &ring[(i + 1) % kWorkers];
    HandleConfig cfg{&ring[i], "ring", ring_func, "ring_func", i};
    handle_construct(&ring[i].h, &cfg);
    handle_run(&ring[i].h);
    counter_construct(&outside_target[i], i);
    handle_run(&outside_target[i].h);
  }
  // The token starts only after the loop has constructed every handle, since each ring stop
  // notifies its neighbour directly.
  handle_notify(&ring[0].h, 1);
  std::thread outside([&] {
    // Ends when the token is done, or after 200000 notifies if it got lost, so the join below
    // cannot hang.
    for (uint32_t i = 0; left.load() != 0 && i < 200000; i++) handle_notify(&outside_target[i % kWorkers].h, 1);
    for (auto &c : outside_target) handle_notify(&c.h, 2);  // the last wake-up of each worker
  });
  EXPECT_TRUE(wait_until([&] { return left.load() == 0; })) << left.load() << " hand-offs left";
  outside.join();
  for (auto &c : outside_target) EXPECT_TRUE(wait_until([&] { return (c.seen.load() & 2) != 0; }));
  std::vector<Handle *> hs;
  for (uint32_t i = 0; i < kWorkers; i++) hs.insert(hs.end(), {&ring[i].h, &outside_target[i].h});
  stop_all(hs);
}

namespace {

// A handle that re-arms its timer every few ticks and counts the fires.
struct Ticker {
  Handle h;
  TimerOneshot timer;
  std::atomic<uint32_t> fires{0};
};

// Bit 1 starts the ticker and bit 2 is its timer. A run with neither returns without arming, so
// the run that handle_run causes does not start the ticking.
void ticker_func(void *o) {
  Ticker *t = (Ticker *)o;
  bool start = handle_events_is_on_consume(&t->h, 1);
  if (handle_events_is_on_consume(&t->h, 2)) t->fires++;
  else if (!start) return;
  // Re-armed from the current tick, 5 ticks or 500 us ahead, so the ticker keeps going only as
  // long as its worker wakes for each fire.
  timer_oneshot_set(&t->timer, update_get_now_tick() + 5);
}

}  // namespace

TEST_F(PoolTest, PollingWorkerWokenFromOutsideKeepsItsTick) {
  // A pool thread keeps worker 1 polling (the worker then sleeps on a timer that fires every
  // tick); an outside thread's wake-ups meanwhile re-arm that timer to fire once. After the
  // last of them the worker must still keep its tick: its ticker goes on firing.
  const uint32_t w = 1;
  Ticker ticker;
  HandleConfig tcfg{&ticker, "ticker", ticker_func, "ticker_func", w};
  handle_construct(&ticker.h, &tcfg);
  TimerOneshotConfig tc{&ticker.h, 2};
  timer_oneshot_construct(&ticker.timer, &tc);
  timer_oneshot_run(&ticker.timer);
  // Two handles on the same worker keep the sources apart: the registered thread notifies one, the
  // outside thread the other.
  Counter polled, woken;
  counter_construct(&polled, w);
  counter_construct(&woken, w);
  handle_run(&ticker.h);
  handle_run(&polled.h);
  handle_run(&woken.h);
  handle_notify(&ticker.h, 1);
  for (int round = 0; round < 5; round++) {
    std::atomic<bool> stop{false};
    std::thread pool_thread([&] {
      thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL);
      while (!stop.load()) {
        handle_notify(&polled.h, 1);
        // 100 us is one tick, so the pool thread keeps work coming at about the rate at which the
        // worker polls.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    for (int i = 0; i < 50; i++) {
      handle_notify(&woken.h, 1);
      // A wake-up every 1.5 ms leaves about 15 ticks in between, so the worker can return to its
      // per-tick sleep before the timer is armed again.
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    stop = true;
    pool_thread.join();
    // The last wake-up comes after the pool thread has ended, so no later notify can hide a lost
    // tick.
    handle_notify(&woken.h, 1);
    uint32_t fires = ticker.fires.load();
    // Twenty fires take about 100 ticks, or 10 ms, when the tick is kept. The count is read after
    // the last wake-up, so earlier fires do not help.
    EXPECT_TRUE(wait_until([&] { return ticker.fires.load() >= fires + 20; })) << "round " << round;
  }
  stop_all({&ticker.h, &polled.h, &woken.h});
}
