// Common inline utilities: wrap arithmetic, ticks, bits, lists, small queues, switcher.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "ThreadPool/Handle.h"
#include "ThreadPool/ThreadPool.h"
#include "common/Callback.h"
#include "common/EventSignalPollSwitcher.h"
#include "common/PoolVTable.h"
#include "common/Queue.h"
#include "common/RC.h"
#include "common/SeqAllocator.h"
#include "common/common.h"
#include "common/id.h"
#include "common/int_utils.h"
#include "common/list_utils.h"
#include "common/signalfd_utils.h"
#include "common/time_utils.h"
#include "common/wrap.h"

// Order here is by the shorter way round the number circle: 1 comes two steps after 4294967295, so
// it counts as greater. The interval is expected to be the unsigned step count from the first
// argument to the second, hence 4294967294 the other way.
TEST(Wrap, ComparesAcrossTheWrap) {
  EXPECT_TRUE(wrap32_gt(1, 4294967295u));
  EXPECT_EQ(wrap32_distance(4294967295u, 1), 2);
  EXPECT_EQ(wrap32_interval(1, 4294967295u), 4294967294u);
  EXPECT_TRUE(wrap32_lt(4294967295u, 0));
  EXPECT_TRUE(wrap32_le(5, 5));
  EXPECT_TRUE(wrap32_ge(5, 5));
  EXPECT_EQ(wrap32_min(4294967290u, 3), 4294967290u);
  EXPECT_EQ(wrap32_max(4294967290u, 3), 3u);
  EXPECT_EQ(wrap32_next(4294967295u), 0u);
  EXPECT_EQ(wrap32_prev(0), 4294967295u);
  wrap32_t mn = 4294967290u, mx = 2;
  // The range starts as 4294967290 to 2, across the wrap. Adding 7 moves only the upper end,
  // 4294967200 moves only the lower end, and 0 already lies inside and changes neither.
  wrap32_range_add(&mn, &mx, 7);
  EXPECT_EQ(mx, 7u);
  wrap32_range_add(&mn, &mx, 4294967200u);
  EXPECT_EQ(mn, 4294967200u);
  wrap32_range_add(&mn, &mx, 0);
  EXPECT_EQ(mn, 4294967200u);
  EXPECT_EQ(mx, 7u);
  wrap32_t a = 10;
  // 4294967295 lies 11 steps before 10, so it is the smaller of the two.
  wrap32_min_assign(&a, 4294967295u);
  EXPECT_EQ(a, 4294967295u);
  wrap32_max_assign(&a, 3);
  EXPECT_EQ(a, 3u);

  EXPECT_TRUE(wrap16_gt(1, 65535));
  EXPECT_EQ(wrap16_distance(65535, 1), 2);
  // Both ends belong to a range that runs through the wrap: 65530 to 5 holds 0, and 6 is the first
  // value past it.
  EXPECT_TRUE(wrap16_is_in_range(0, 65530, 5));
  EXPECT_FALSE(wrap16_is_in_range(6, 65530, 5));
  EXPECT_EQ(wrap16_next(65535), 0);
}

// A tick is 100 us: 12 s make 120000 ticks and 345678901 ns make 3456 more, the rest being cut
// off, so 123456. The large time gives 4294970000 ticks, which leaves 2704 in 32 bits. The offset
// is global to the process, so it is zeroed for the exact values and put back at the end.
TEST(TimeUtils, TickFromTimespec) {
  uint32_t saved = g_tick32_test_offset.load();
  time_utils_set_tick_offset_for_test(0);
  struct timespec ts = {12, 345678901};
  EXPECT_EQ(tick32_from_ts(&ts), 123456u);
  struct timespec big = {429497, 0};  // 4 294 970 000 ticks: truncated to 32 bits
  EXPECT_EQ(tick32_from_ts(&big), (uint32_t)(4294970000ull & 0xffffffffu));
  uint64_t us = 0;
  tick32_interval_to_us(7, &us);
  EXPECT_EQ(us, 700u);
  EXPECT_EQ(time_us_to_100us(1999), 19u);
  time_utils_set_tick_offset_for_test(saved);
}

// The offset places the clock 1000 ticks before the wrap, and the bound allows 100 ticks of slack
// below that. The update has to happen within those 1000 ticks, a tenth of a second, or the value
// wraps to a small number and the check fails. The plain read is expected to repeat the value of
// the last update.
TEST(TimeUtils, TestOffsetPutsTheTickBeforeTheWrap) {
  uint32_t saved = g_tick32_test_offset.load();
  time_utils_set_tick_offset_for_test(time_utils_offset_for_ticks_before_wrap(1000));
  tick32_t t = update_get_now_tick();
  EXPECT_GE(t, 4294967295u - 1100u);
  EXPECT_EQ(get_now_tick(), t);
  time_utils_set_tick_offset_for_test(saved);
}

TEST(Common, IntegerHelpers) {
  // A value that is already a multiple must stay put: 12 remains 12, while 10 goes up to it.
  EXPECT_EQ(u32_ceil(10, 4), 12u);
  EXPECT_EQ(u32_ceil(12, 4), 12u);
  EXPECT_EQ(u32_floor(11, 4), 8u);
  EXPECT_EQ(u32_div_ceil(9, 4), 3u);
  uint32_t v = 50;
  u32_limit_range(&v, 1, 10);
  EXPECT_EQ(v, 10u);
  v = 0;
  u32_limit_range(&v, 1, 10);
  EXPECT_EQ(v, 1u);
}

// The edges matter most here: index 0, the top index, and mask lengths of zero and the full width,
// where a simple shift by the width of the type would be undefined. 0x50 has bits 4 and 6 set, so
// these are its first and last; in 0xff the first clear bit is 8.
TEST(IntUtils, BitHelpers) {
  EXPECT_EQ(u32_bits_all(true), 0xffffffffu);
  EXPECT_EQ(u32_bits_all(false), 0u);
  EXPECT_EQ(u32_bits_popcount(0xf0f0u), 8u);
  EXPECT_EQ(u32_bits_first_true(0x50u), 4u);
  EXPECT_EQ(u32_bits_last_true(0x50u), 6u);
  EXPECT_EQ(u32_bits_first(0xffu, false), 8u);
  EXPECT_EQ(u32_bits_first(0xf0u, true), 4u);
  struct {
    uint32_t i, ge, le;
  } cases[] = {{0, 0xffffffffu, 1u}, {5, 0xffffffe0u, 0x3fu}, {31, 0x80000000u, 0xffffffffu}};
  for (auto &c : cases) {
    EXPECT_EQ(u32_bits_mask_ge(c.i), c.ge) << c.i;
    EXPECT_EQ(u32_bits_mask_le(c.i), c.le) << c.i;
  }
  EXPECT_EQ(u32_bits_mask_high(0), 0u);
  EXPECT_EQ(u32_bits_mask_high(4), 0xf0000000u);
  EXPECT_EQ(u32_bits_mask_high(32), 0xffffffffu);
  EXPECT_EQ(u16_bits_mask_high(16), 0xffff);
  EXPECT_EQ(u16_bits_mask_high(3), 0xe000);
  EXPECT_EQ(u8_bits_popcount(0x81), 2u);
  EXPECT_EQ(u8_bits_first_true(0x80), 7u);
  EXPECT_EQ(u8_bits_last_true(0x81), 7u);
  EXPECT_EQ(u8_bits_mask_ge(3), 0xf8);
  // The strict forms leave the index itself out: bit 3 is in 0xf8 and 0x0f but not in 0xf0 or
  // 0x07.
  EXPECT_EQ(u8_bits_mask_gt(3), 0xf0);
  EXPECT_EQ(u8_bits_mask_le(3), 0x0f);
  EXPECT_EQ(u8_bits_mask_lt(3), 0x07);
  EXPECT_EQ(u8_bits_mask_lt(0), 0x00);
  EXPECT_EQ(u8_bits_mask_le(7), 0xff);
}

// The link sits behind another member, so list_entry has to subtract a real offset to get from the
// link back to the item.
struct Item {
  int v;
  struct list_head list;
};

TEST(List, OperationsKeepOrderAndLinks) {
  struct list_head a, b;
  INIT_LIST_HEAD(&a);
  INIT_LIST_HEAD(&b);
  Item it[6];
  for (int i = 0; i < 6; i++) {
    it[i].v = i;
    // Null links are what an item outside any list carries, and list_item_is_valid accepts them;
    // the same check is repeated on an item after its dequeue.
    it[i].list.next = it[i].list.prev = nullptr;
    EXPECT_TRUE(list_item_is_valid(&it[i].list));
  }
  EXPECT_TRUE(list_enqueue_is_signal(&a, &it[1].list));
  EXPECT_FALSE(list_enqueue_is_signal(&a, &it[2].list));
  list_add(&it[0].list, &a);
  list_add_tail(&it[3].list, &b);
  list_add_tail(&it[4].list, &b);
  // List a holds 0, 1, 2 at this point and takes 3, 4 at its end. The source head must come out
  // empty and usable, as b is filled again right away.
  list_splice_tail_init(&b, &a);
  EXPECT_TRUE(list_empty(&b));
  list_add_tail(&it[5].list, &b);
  list_splice_init(&b, &a);  // 5 goes first
  std::vector<int> got;
  struct list_head *p;
  list_for_each(p, &a) got.push_back(list_entry(p, Item, list)->v);
  EXPECT_EQ(got, (std::vector<int>{5, 0, 1, 2, 3, 4}));
  // Moving 5 gives 0, 1, 2, 3, 4, 5. Taking one from each end and unlinking 1 leaves 2, 3, 4, the
  // three counted below.
  list_move_tail(&it[5].list, &a);
  EXPECT_EQ(list_dequeue_from_tail_impl(&a), &it[5].list);
  EXPECT_TRUE(list_item_is_valid(&it[5].list));
  EXPECT_EQ(list_dequeue(&a, Item, list), &it[0]);
  list_del2(&it[1].list);
  // Unlike a dequeue, list_del2 is expected to leave the removed item's links non-null, so the
  // item must not be judged free by them.
  EXPECT_NE(it[1].list.next, nullptr);
  EXPECT_EQ(list_count(&a), 3u);
  EXPECT_TRUE(list_is_valid(&a));
  while (list_dequeue_impl(&a)) {
  }
  EXPECT_EQ(list_dequeue_impl(&a), nullptr);
}

// A callback with neither object nor function is a valid "none", but an object without a function
// is not. A pool table is stricter: both functions must be set. The shared x goes from 0 to 1 by
// the callback and to 11 by the task.
TEST(Callbacks, NullValidAndRun) {
  Callback null_cb{nullptr, nullptr};
  EXPECT_TRUE(callback_is_null(&null_cb));
  EXPECT_TRUE(callback_is_valid(&null_cb));
  int x = 0;
  Callback half{&x, nullptr};
  EXPECT_FALSE(callback_is_valid(&half));
  Callback cb{&x, [](void *o) { ++*(int *)o; }};
  callback_run(&cb);
  EXPECT_EQ(x, 1);
  Task t{};
  t.func = [](void *o) { *(int *)o += 10; };
  t.object = &x;
  task_run(&t);
  EXPECT_EQ(x, 11);
  PoolVTable vt{nullptr, nullptr};
  EXPECT_FALSE(pool_vtable_is_valid(&vt));
  vt.alloc = []() -> void * { return nullptr; };
  vt.release = [](void *) {};
  EXPECT_TRUE(pool_vtable_is_valid(&vt));
}

TEST(Ids, SeqAllocatorAndDevId) {
  SeqAllocator s;
  seq_allocator_construct(&s);
  // Sequence numbers start at 0, whereas 0 is not a valid device id.
  EXPECT_EQ(seq_allocator_alloc(&s), 0u);
  EXPECT_EQ(seq_allocator_alloc(&s), 1u);
  EXPECT_FALSE(dev_id_is_valid(0));
  EXPECT_TRUE(dev_id_is_valid(65535));
}

// The semaphore is free while the count is zero: the first reference takes it and the last one
// gives it back. That lets an owner wait for all references to go by waiting on the semaphore.
// With two weak references the first removal must not free it yet.
TEST(RC, SemaphoreHeldWhileCountAboveZero) {
  RC rc;
  rc_construct(&rc);
  rc_add_weak_ref(&rc);
  rc_add_weak_ref(&rc);
  EXPECT_NE(sem_trywait(&rc.weak_ref_count_sem), 0);
  rc_remove_weak_ref(&rc);
  EXPECT_NE(sem_trywait(&rc.weak_ref_count_sem), 0);
  std::thread t([&] { rc_remove_weak_ref(&rc); });
  sem_wait_wrap(&rc.weak_ref_count_sem, 1);  // the owner waits for the last weak reference
  t.join();
  // Returns the unit the owner's wait took, so the weak semaphore is free again as it was with no
  // references.
  sem_post_wrap(&rc.weak_ref_count_sem, 1);
  rc_add_ref(&rc);
  EXPECT_NE(sem_trywait(&rc.ref_count_sem), 0);
  rc_remove_ref(&rc);
  EXPECT_EQ(sem_trywait(&rc.ref_count_sem), 0);
  rc_destruct(&rc);
}

TEST(Sem, PostAsCallback) {
  sem_t s;
  sem_init(&s, 0, 0);
  Callback cb = sem_post_as_callback(&s);
  callback_run(&cb);
  callback_run(&cb);
  // Two runs of the callback are two posts; waiting for two uses up both, and the try below finds
  // nothing left.
  sem_wait_wrap(&s, 2);
  EXPECT_NE(sem_trywait(&s), 0);
  sem_destroy(&s);
}

TEST(Switcher, EntersAndLeavesPollMode) {
  EventSignalPollSwitcher s;
  event_signal_poll_switcher_construct(&s);
  bool prev, now;
  // t + 5 is 4294967295 and last + 10 is then 9, so the tick comparisons of the switcher are
  // exercised across the wrap.
  tick32_t t = 4294967290u;  // across the wrap
  event_signal_poll_switcher_update(&s, true, t, &prev, &now);
  EXPECT_FALSE(now);
  event_signal_poll_switcher_update(&s, true, t + 5, &prev, &now);  // 5 ticks apart
  EXPECT_FALSE(prev);
  EXPECT_TRUE(now);
  tick32_t last = t + 5;
  // Empty polls before 11 ticks keep polling, whatever their number.
  for (int i = 0; i < 6; i++) {
    event_signal_poll_switcher_update(&s, false, last + 10, &prev, &now);
    EXPECT_TRUE(now);
  }
  // An event restarts the count: three empty polls after 11 ticks are not enough.
  event_signal_poll_switcher_update(&s, true, last + 10, &prev, &now);
  last += 10;
  for (int i = 0; i < 3; i++) {
    event_signal_poll_switcher_update(&s, false, last + 11, &prev, &now);
    EXPECT_TRUE(now) << i;
  }
  // This is the fourth empty poll since the last event and comes 11 ticks after it, which ends
  // polling. prev tells the mode before the call and now the mode after it.
  event_signal_poll_switcher_update(&s, false, last + 11, &prev, &now);
  EXPECT_TRUE(prev);
  EXPECT_FALSE(now);
  // Events more than 10 ticks apart do not start polling.
  event_signal_poll_switcher_update(&s, true, last + 30, &prev, &now);
  event_signal_poll_switcher_update(&s, true, last + 41, &prev, &now);
  EXPECT_FALSE(now);
}

TEST(Queue10, LatestValueMailbox) {
  // Static so that the captureless lambda, which has to convert to a plain function pointer, can
  // reach it. It is cleared because it outlives a single run of the test.
  static std::vector<void *> deleted;
  deleted.clear();
  Queue10Config cfg{[](void *p) { deleted.push_back(p); }};
  Queue10 q;
  queue10_construct(&q, &cfg);
  int a, b;
  EXPECT_EQ(queue10_dequeue(&q), nullptr);
  EXPECT_TRUE(queue10_enqueue_is_signal(&q, &a));
  // The queue holds one value. Storing b while a still waits hands a to the delete function and
  // needs no second signal, since the reader has not yet taken the first.
  EXPECT_FALSE(queue10_enqueue_is_signal(&q, &b));
  EXPECT_EQ(deleted, std::vector<void *>{&a});
  EXPECT_EQ(queue10_dequeue(&q), &b);
  EXPECT_TRUE(queue10_enqueue_is_signal(&q, &a));
  EXPECT_EQ(queue10_dequeue(&q), &a);
}

TEST(Queue, SignalsOnlyWhenEmpty) {
  Queue q;
  queue_construct(&q);
  Item it[4] = {};
  EXPECT_TRUE(queue_enqueue_is_signal(&q, &it[0].list));
  EXPECT_FALSE(queue_enqueue_is_signal(&q, &it[1].list));
  struct list_head l;
  INIT_LIST_HEAD(&l);
  EXPECT_FALSE(queue_enqueue_list_is_signal(&q, &l));  // empty source
  // Zero means the lock was obtained and the records were moved. Both are now in l, so putting the
  // whole list back into the empty queue signals once and empties l.
  EXPECT_EQ(queue_dequeue_list_try(&q, &l), 0);
  EXPECT_EQ(list_count(&l), 2u);
  EXPECT_TRUE(queue_is_empty(&q));
  EXPECT_TRUE(queue_enqueue_list_is_signal(&q, &l));
  EXPECT_TRUE(list_empty(&l));
  mutex_lock(&q.lock);
  // While the lock is held the try gives up with a non-zero result and does not wait; l stays
  // empty, which is why the count after the real dequeue is 2.
  EXPECT_NE(queue_dequeue_list_try(&q, &l), 0);
  mutex_unlock(&q.lock);
  queue_dequeue_list(&q, &l);
  EXPECT_EQ(list_count(&l), 2u);
  queue_destruct(&q);

  Queue3 q3;
  queue3_construct(&q3);
  queue3_enqueue(&q3, &it[2].list);
  queue3_enqueue(&q3, &it[3].list);
  queue3_wait(&q3);
  EXPECT_NE(sem_trywait(&q3.sem), 0);  // posted once for two records
  // Drops the two records of the first queue from l, so the count below sees only those of q3.
  INIT_LIST_HEAD(&l);
  queue3_dequeue_list(&q3, &l);
  EXPECT_EQ(list_count(&l), 2u);
  queue3_destruct(&q3);
}

TEST(Queue4, NoSignalWhileNonEmptyOrPolling) {
  Queue4 q;
  queue4_construct(&q);
  Item it[8] = {};
  struct list_head l;
  INIT_LIST_HEAD(&l);
  EXPECT_TRUE(queue4_enqueue_is_signal(&q, &it[0].list));
  EXPECT_FALSE(queue4_enqueue_is_signal(&q, &it[1].list));
  tick32_t t = 1000;
  // Puts the last event 100 ticks back, so the first batch cannot look like part of a burst and
  // the consumer stays in signal mode.
  q.switcher.last_event_tick = t - 100;
  EXPECT_FALSE(queue4_dequeue_list_try_is_poll(&q, &l, t));
  EXPECT_TRUE(queue4_enqueue_is_signal(&q, &it[2].list));
  EXPECT_TRUE(queue4_dequeue_list_try_is_poll(&q, &l, t + 3));  // second batch 3 ticks later: poll
  EXPECT_FALSE(queue4_enqueue_is_signal(&q, &it[3].list));      // consumer polls: no signal
  // Every enqueue so far has been matched by a take into l, which now holds items 0 to 3.
  EXPECT_TRUE(queue4_dequeue_list_try_is_poll(&q, &l, t + 4));
  EXPECT_EQ(list_count(&l), 4u);
  // Leaving poll mode: a record that arrives just before the last empty poll is taken by
  // the blocking re-take.
  bool poll = true;
  int n = 0;
  while (poll) {
    // Bounds the loop, so a consumer that never left poll mode would fail the test and not hang
    // it.
    ASSERT_LT(n, 20);
    poll = queue4_dequeue_list_try_is_poll(&q, &l, t + 20 + 5 * (tick32_t)n);
    n++;
    if (n == 3) {
      // Three empty polls, at t + 20, t + 25 and t + 30, have not ended poll mode. The producer is
      // therefore told not to signal, and only the consumer's own further calls can pick this
      // record up; the count of 5 after the loop shows that it was not lost.
      EXPECT_FALSE(queue4_enqueue_is_signal(&q, &it[4].list));
    }
  }
  EXPECT_EQ(list_count(&l), 5u);
  EXPECT_TRUE(queue4_enqueue_is_signal(&q, &it[5].list));  // asleep now: signal
  queue4_destruct(&q);
}

TEST(PoolThreadIdentity, OtherThreadsAreNotPoolThreads) {
  EXPECT_FALSE(is_pool_thread());
  std::thread t([] {
    // Both variables are thread-local: what is set here marks this thread alone, and the check
    // after the join shows the main thread unaffected.
    tls_is_pool_thread = true;
    tls_pool_thread_id = 7;
    EXPECT_TRUE(is_pool_thread());
    EXPECT_EQ(get_pool_thread_id(), 7u);
  });
  t.join();
  EXPECT_FALSE(is_pool_thread());
  EXPECT_TRUE(thread_type_is_valid(THREAD_TYPE_POLL));
  EXPECT_FALSE(thread_type_is_valid(THREAD_TYPE_NUM));
}

TEST(HandleEvents, ValidityAndConsume) {
  // An event is a single bit among bits 0 to 27; no bit, two bits at once or bit 28 are refused.
  EXPECT_TRUE(handle_event_is_valid(1));
  EXPECT_TRUE(handle_event_is_valid(1u << 27));
  EXPECT_FALSE(handle_event_is_valid(0));
  EXPECT_FALSE(handle_event_is_valid(3));
  EXPECT_FALSE(handle_event_is_valid(1u << 28));
  Handle h{};
  h.events = 6;
  // Consuming clears the bit: 6 becomes 4, so the second attempt finds nothing, and setting 2
  // again restores 6.
  EXPECT_TRUE(handle_events_is_on_consume(&h, 2));
  EXPECT_FALSE(handle_events_is_on_consume(&h, 2));
  handle_events_set_is_on(&h, 2);
  EXPECT_EQ(h.events, 6u);
}

// Runs in a thread of its own because signalfd_alloc blocks the signals for its caller, and that
// mask then ends with the thread. The descriptor has to be allocated before the signal is sent, or
// the default action of SIGQUIT would end the whole process.
TEST(Signalfd, WaitsForAnExitSignal) {
  std::thread t([] {
    int fd = signalfd_alloc();
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStdout();
    // Aimed at this thread, since a signal sent to the process could be delivered to another
    // thread that has not blocked it.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGQUIT);  // pending on this thread only
    signalfd_wait_exit(fd);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("signal fd read: fd " + std::to_string(fd) + ", signal 3:"), std::string::npos) << out;
    close(fd);
  });
  t.join();
}
