#include "ThreadPool/Handle.h"

#include "ThreadPool/ThreadPool.h"
#include "common/list_utils.h"
#include "common/log.h"

namespace {

WorkerThread *handle_worker(const Handle *h) { return &g_thread_pool.worker_threads[h->worker_thread_id]; }

// Unlinks every timer, takes it out of the wheel (or the run list) and runs the stop
// callback.
void handle_stop_finish(Handle *h) {
  WorkerThread *w = handle_worker(h);
  while (struct list_head *l = list_dequeue_impl(&h->timers)) {
    TimerOneshot *t = container_of(l, TimerOneshot, list);
    if (t->task.is_in_thread_tick_wheel) {
      worker_thread_remove_delay_if_in(w, &t->task);
    } else if (!list_item_is_valid(&t->task.node.list)) {
      // Due in this very pass: take it out of the run list too, so that once the stop
      // callback has run the owner may free the timer.
      list_del(&t->task.node.list);
    }
  }
  Callback cb = h->stop_callback;
  if (cb.func) callback_run(&cb);
}

}  // namespace

bool handle_config_is_valid(const HandleConfig *config) {
  return config && config->object && config->object_name && config->func && config->func_name &&
         thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_WORKER, config->worker_thread_id);
}

void handle_construct(Handle *handle, const HandleConfig *config) {
  handle->object = config->object;
  handle->object_name = config->object_name;
  handle->func = config->func;
  handle->func_name = config->func_name;
  handle->events = 0;
  handle->worker_thread_id = config->worker_thread_id;
  handle->task = Task{};
  handle->task.func = handle_proc;
  handle->task.object = handle;
  INIT_LIST_HEAD(&handle->timers);
  handle->stop_callback = Callback{nullptr, nullptr};
  handle->i.store(HANDLE_STOPPED, std::memory_order_seq_cst);
  unsigned tid = 0;
  if (g_thread_pool.worker_threads && config->worker_thread_id < g_thread_pool.threads_num[THREAD_TYPE_WORKER])
    tid = (unsigned)g_thread_pool.worker_threads[config->worker_thread_id].tid;
  LOG_NOTICE("handle construct: func %s(%p), object %s(%p), worker_thread_id %u, tid %u", config->func_name,
             (void *)config->func, config->object_name, config->object, config->worker_thread_id, tid);
}

void handle_destruct(Handle *) {}

void handle_run(Handle *handle) {
  handle->i.fetch_and(~HANDLE_STOPPED, std::memory_order_seq_cst);
  uint32_t s = handle->i.load(std::memory_order_seq_cst);
  for (;;) {
    if (s & HANDLE_STOPPED) return;  // stopped again meanwhile
    if (handle->i.compare_exchange_weak(s, s | HANDLE_PENDING | HANDLE_QUEUED, std::memory_order_seq_cst)) break;
  }
  if (!(s & HANDLE_QUEUED)) thread_pool_add_at(&g_thread_pool, &handle->task, handle->worker_thread_id);
}

// Raises events; true when the caller must start the handle's run (queued was clear).
static bool handle_raise(Handle *handle, uint32_t events) {
  uint32_t s = handle->i.load(std::memory_order_seq_cst);
  for (;;) {
    uint32_t n = (s & HANDLE_STOPPED) ? (s | events) : (s | events | HANDLE_PENDING | HANDLE_QUEUED);
    if (handle->i.compare_exchange_weak(s, n, std::memory_order_seq_cst)) break;
  }
  return !(s & HANDLE_STOPPED) && !(s & HANDLE_QUEUED);
}

void handle_notify(Handle *handle, uint32_t events) {
  if (handle_raise(handle, events & HANDLE_EVENTS_MASK))
    thread_pool_add_at(&g_thread_pool, &handle->task, handle->worker_thread_id);
}

void handle_notify_run_in_place(Handle *handle, uint32_t events) {
  if (handle_raise(handle, events & HANDLE_EVENTS_MASK)) handle_proc(handle);
}

void handle_stop(Handle *handle, Callback callback) {
  handle->stop_callback = callback;
  uint32_t s = handle->i.load(std::memory_order_seq_cst);
  for (;;) {
    // A stopped handle (or one that never ran) still gets its task queued, so that the
    // callback runs on its worker instead of never.
    uint32_t n = s | HANDLE_STOP_REQUESTED | HANDLE_QUEUED;
    if (!(s & HANDLE_STOPPED)) n |= HANDLE_PENDING;
    if (handle->i.compare_exchange_weak(s, n, std::memory_order_seq_cst)) break;
  }
  if (!(s & HANDLE_QUEUED)) thread_pool_add_at(&g_thread_pool, &handle->task, handle->worker_thread_id);
}

void handle_proc(void *arg) {
  Handle *h = (Handle *)arg;
  uint32_t s = h->i.load(std::memory_order_seq_cst);
  // Queued by handle_stop on a stopped handle: complete that stop, unless handle_run raced
  // in (then this task is its run, and the stop follows it below).
  while (s & HANDLE_STOPPED) {
    if (h->i.compare_exchange_weak(s, s & ~(HANDLE_QUEUED | HANDLE_STOP_REQUESTED), std::memory_order_seq_cst)) {
      if (s & HANDLE_STOP_REQUESTED) handle_stop_finish(h);
      return;
    }
  }
  for (;;) {
    uint32_t old = h->i.fetch_and(~(HANDLE_PENDING | HANDLE_EVENTS_MASK), std::memory_order_seq_cst);
    h->events |= old & HANDLE_EVENTS_MASK;
    if (old & HANDLE_PENDING) {
      h->func(h->object);
      continue;
    }
    // Nothing pending: give up the queued bit, and stop in the same step when asked, so
    // no producer can queue the task between the two.
    s = h->i.load(std::memory_order_seq_cst);
    uint32_t n;
    do {
      if (s & HANDLE_PENDING) break;
      n = (s & HANDLE_STOP_REQUESTED) ? ((s & ~(HANDLE_QUEUED | HANDLE_STOP_REQUESTED)) | HANDLE_STOPPED)
                                      : (s & ~HANDLE_QUEUED);
    } while (!h->i.compare_exchange_weak(s, n, std::memory_order_seq_cst));
    if (s & HANDLE_PENDING) continue;  // events arrived meanwhile: we still own the run
    if (s & HANDLE_STOP_REQUESTED) handle_stop_finish(h);
    return;
  }
}

bool timer_oneshot_config_is_valid(const TimerOneshotConfig *config) {
  return config && config->handle && handle_event_is_valid(config->event);
}

void timer_oneshot_construct(TimerOneshot *timer, const TimerOneshotConfig *config) {
  timer->list.next = timer->list.prev = nullptr;
  timer->handle = config->handle;
  timer->event = config->event;
  timer->task = Task{};
  timer->task.func = timer_oneshot_handle;
  timer->task.object = timer;
}

void timer_oneshot_run(TimerOneshot *timer) { list_add_tail(&timer->list, &timer->handle->timers); }

void timer_oneshot_set(TimerOneshot *timer, tick32_t due_tick) {
  worker_thread_add_delay_move_if_in(handle_worker(timer->handle), &timer->task, due_tick);
}

void timer_oneshot_reset(TimerOneshot *timer) {
  worker_thread_remove_delay_if_in(handle_worker(timer->handle), &timer->task);
}

void timer_oneshot_handle(void *arg) {
  TimerOneshot *timer = (TimerOneshot *)arg;
  Handle *h = timer->handle;
  if (handle_raise(h, timer->event))
    thread_pool_add_at_same_thread(&g_thread_pool, &h->task, h->worker_thread_id);
}
