// Decides, for one consumer, between sleeping until a producer signals and polling:
// it enters poll mode when two batches arrive at most 1 ms apart and leaves it after more
// than 1 ms without events and at least four empty polls. While it polls, producers do
// not signal. Written only by the consumer; producers read is_poll.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/time_utils.h"

struct EventSignalPollSwitcher {
  std::atomic<bool> is_poll;
  uint32_t last_event_tick;
  uint32_t poll_not_event_num;
};

enum : uint32_t {
  EVENT_SIGNAL_POLL_SWITCHER_ENTER_TICKS = 10,  // two events at most this far apart
  EVENT_SIGNAL_POLL_SWITCHER_LEAVE_TICKS = 11,  // quiet time before leaving
  EVENT_SIGNAL_POLL_SWITCHER_LEAVE_EMPTY = 3,   // empty polls before the one that leaves
};

static inline void event_signal_poll_switcher_construct(EventSignalPollSwitcher *s) {
  s->is_poll.store(false);
  s->poll_not_event_num = 0;
  s->last_event_tick = update_get_now_tick();
}
static inline bool event_signal_poll_switcher_is_poll(const EventSignalPollSwitcher *s) {
  return s->is_poll.load(std::memory_order_seq_cst);
}
// Consumer only. Reports the poll state before and after.
static inline void event_signal_poll_switcher_update(EventSignalPollSwitcher *s, bool is_event, tick32_t now_tick,
                                                     bool *prev_is_poll, bool *is_poll) {
  bool poll = s->is_poll.load(std::memory_order_relaxed);
  *prev_is_poll = poll;
  if (is_event) {
    if (!poll) {
      uint32_t d = now_tick - s->last_event_tick;
      s->last_event_tick = now_tick;
      if (d <= EVENT_SIGNAL_POLL_SWITCHER_ENTER_TICKS) {
        s->poll_not_event_num = 0;
        s->is_poll.store(true, std::memory_order_seq_cst);
        poll = true;
      }
    } else {
      // Counting restarts so that leaving needs consecutive empty polls.
      s->last_event_tick = now_tick;
      s->poll_not_event_num = 0;
    }
  } else {
    uint32_t before = s->poll_not_event_num++;
    if (poll && now_tick - s->last_event_tick >= EVENT_SIGNAL_POLL_SWITCHER_LEAVE_TICKS &&
        before >= EVENT_SIGNAL_POLL_SWITCHER_LEAVE_EMPTY) {
      s->poll_not_event_num = 0;
      // Ordered before the consumer's next take, whose reads are seq_cst too.
      s->is_poll.store(false, std::memory_order_seq_cst);
      poll = false;
    }
  }
  *is_poll = poll;
}
