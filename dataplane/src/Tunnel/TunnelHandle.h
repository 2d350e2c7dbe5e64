// Small helpers of the tunnel engine's handles: a one-shot timer built (and optionally
// linked) on a handle, and a stop that waits until the handle's worker has stopped it.
#pragma once

#include <semaphore.h>

#include "ThreadPool/Handle.h"
#include "common/sem.h"

static inline void tunnel_timer_construct(TimerOneshot* timer, Handle* handle, uint32_t event, bool is_run) {
  TimerOneshotConfig c{handle, event};
  timer_oneshot_construct(timer, &c);
  if (is_run) timer_oneshot_run(timer);
}

// Not from the handle's own worker.
static inline void tunnel_handle_stop_wait(Handle* handle) {
  sem_t done;
  sem_init(&done, 0, 0);
  handle_stop(handle, sem_post_as_callback(&done));
  sem_wait_wrap(&done, 1);
  sem_destroy(&done);
}
