// The tunnel engine reads the clock only through tunnel_now_refresh, so that in-process
// tests can drive every tick explicitly: with g_tunnel_clock_is_manual set, the refresh
// keeps the calling thread's cached tick (tls_now_tick) as the test has set it.
#pragma once

#include <atomic>

#include "common/time_utils.h"

inline std::atomic<bool> g_tunnel_clock_is_manual{false};

// Refreshes and returns the calling thread's tick.
static inline tick32_t tunnel_now_refresh() {
  if (!g_tunnel_clock_is_manual.load(std::memory_order_relaxed)) update_now_tick();
  return get_now_tick();
}
