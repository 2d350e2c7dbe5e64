// The data plane's clock: a 100-microsecond tick of the boot-time clock, cached per
// thread. Every component works on the cached tick of its thread; the worker loop, the
// queues and the constructors refresh it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "common/wrap.h"

// Last reading of the boot-time clock on this thread and its tick.
inline thread_local struct timespec tls_now_ts;
inline thread_local tick32_t tls_now_tick;

// Test hook: added to every tick computed from the clock, so that a test can put the
// tick a few seconds before its 2^32 wrap (about five days after boot) and run the wrap
// paths at once. Always 0 in the daemon.
inline std::atomic<uint32_t> g_tick32_test_offset{0};

static inline void time_utils_set_tick_offset_for_test(uint32_t offset) {
  g_tick32_test_offset.store(offset, std::memory_order_seq_cst);
}
// Returns the offset that makes the current tick equal `ticks_before_wrap` below 2^32.
static inline uint32_t time_utils_offset_for_ticks_before_wrap(uint32_t ticks_before_wrap) {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint32_t raw = (uint32_t)((uint64_t)ts.tv_sec * 10000u + (uint64_t)ts.tv_nsec / 100000u);
  return (uint32_t)(0u - ticks_before_wrap - raw);
}

// seconds x 10000 + nanoseconds / 100000, truncated to 32 bits (plus the test offset).
static inline tick32_t tick32_from_ts(const struct timespec *ts) {
  return (tick32_t)((uint64_t)ts->tv_sec * 10000u + (uint64_t)ts->tv_nsec / 100000u) +
         g_tick32_test_offset.load(std::memory_order_relaxed);
}

static inline void update_now_tick() {
  clock_gettime(CLOCK_BOOTTIME, &tls_now_ts);
  tls_now_tick = tick32_from_ts(&tls_now_ts);
}
static inline tick32_t update_get_now_tick() {
  update_now_tick();
  return tls_now_tick;
}
// The cached tick of this thread; does not read the clock.
static inline tick32_t get_now_tick() { return tls_now_tick; }
static inline struct timespec get_now_ts() { return tls_now_ts; }

static inline void tick32_interval_to_us(tick32_interval_t d, uint64_t *us) { *us = (uint64_t)d * 100u; }
static inline uint64_t time_us_to_100us(uint64_t us) { return us / 100u; }
