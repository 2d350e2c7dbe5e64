// Handle: the data plane's unit of concurrency. An object with a handler, bound for its
// life to one worker. Any thread raises event bits with handle_notify; the handler then
// runs on that worker, never on two threads at once, and consumes the bits it cares
// about. TimerOneshot raises one event bit of its handle at a given tick.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Callback.h"
#include "common/Task.h"
#include "common/list.h"
#include "common/wrap.h"

typedef void (*HandleFunc)(void *object);

struct HandleConfig {
  void *object;
  const char *object_name;
  HandleFunc func;
  const char *func_name;
  uint32_t worker_thread_id;
};

// Bits of the state word.
enum : uint32_t {
  HANDLE_STOPPED = 1u << 31,
  HANDLE_STOP_REQUESTED = 1u << 30,
  HANDLE_PENDING = 1u << 29,
  HANDLE_QUEUED = 1u << 28,
  HANDLE_EVENTS_MASK = (1u << 28) - 1,
};

struct Handle {
  void *object;
  const char *object_name;
  HandleFunc func;
  const char *func_name;
  uint32_t events;           // bits collected for the handler; worker only
  std::atomic<uint32_t> i;   // state word
  uint32_t worker_thread_id;
  Task task;                 // runs handle_proc
  struct list_head timers;   // TimerOneshot.list
  Callback stop_callback;
};

struct TimerOneshotConfig {
  Handle *handle;
  uint32_t event;
};

struct TimerOneshot {
  struct list_head list;  // in the handle's timers
  Handle *handle;
  uint32_t event;
  Task task;              // runs timer_oneshot_handle; task.node.val is the due tick
};

// A single bit below bit 28.
static inline bool handle_event_is_valid(uint32_t event) {
  return event != 0 && (event & (event - 1)) == 0 && event <= HANDLE_EVENTS_MASK;
}
// Whether event is set in the handle's events; clears it. Handle's worker only.
static inline bool handle_events_is_on_consume(Handle *handle, uint32_t event) {
  bool on = (handle->events & event) != 0;
  handle->events &= ~event;
  return on;
}
// Sets event so that the handler sees it again in the same run. Handle's worker only.
static inline void handle_events_set_is_on(Handle *handle, uint32_t event) { handle->events |= event; }

bool handle_config_is_valid(const HandleConfig *config);
// Constructed handles are stopped: events collect until handle_run.
void handle_construct(Handle *handle, const HandleConfig *config);
void handle_destruct(Handle *handle);
// Starts the handle; its handler runs once. Any thread.
void handle_run(Handle *handle);
// Raises event bits. Any thread.
void handle_notify(Handle *handle, uint32_t events);
// As handle_notify, but an idle handle runs at once on the calling thread.
void handle_notify_run_in_place(Handle *handle, uint32_t events);
// Requests a stop; it completes on the handle's worker, which then unlinks every timer
// and runs callback. Any thread. On a handle that is already stopped (or never ran) the
// callback runs at once on the calling thread, so a waiter never hangs.
void handle_stop(Handle *handle, Callback callback);
// The handler's run loop; called by the worker.
void handle_proc(void *handle);

bool timer_oneshot_config_is_valid(const TimerOneshotConfig *config);
void timer_oneshot_construct(TimerOneshot *timer, const TimerOneshotConfig *config);
// Links the timer into its handle's timers.
void timer_oneshot_run(TimerOneshot *timer);
// (Re)schedules the timer at an absolute tick. Handle's worker only.
void timer_oneshot_set(TimerOneshot *timer, tick32_t due_tick);
// Takes the timer out of the wheel if it is there. Handle's worker only.
void timer_oneshot_reset(TimerOneshot *timer);
// Run by the worker when the due tick has come.
void timer_oneshot_handle(void *timer);
