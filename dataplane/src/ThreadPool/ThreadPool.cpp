#include "ThreadPool/ThreadPool.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/list_utils.h"
#include "common/log.h"
#include "common/sem.h"
#include "common/time_utils.h"

ThreadPool g_thread_pool;
std::atomic<uint32_t> g_sched_id{0};

namespace {

enum : long { TICK_NS = 100000 };

// The worker's wish for its timer before it blocks.
struct TimerWant {
  WorkerTimerKind kind;
  struct timespec at;  // ONESHOT: when; PER_TICK: the first tick boundary
};

// Sets the worker's timer, unless it is known to be set so already: a one-shot timer that
// fired is disarmed, a per-tick one stays so, and a waker's arming is counted in
// wakes_armed (the caller checks that count before it calls this).
void worker_timer_set(WorkerThread *w, const TimerWant *want) {
  if (want->kind == w->timer_kind &&
      (want->kind != WORKER_TIMER_ONESHOT ||
       (want->at.tv_sec == w->timer_at.tv_sec && want->at.tv_nsec == w->timer_at.tv_nsec)))
    return;
  struct itimerspec its = {};
  if (want->kind != WORKER_TIMER_DISARMED) its.it_value = want->at;
  if (want->kind == WORKER_TIMER_PER_TICK) its.it_interval.tv_nsec = TICK_NS;
  timerfd_settime(w->timer_fd, want->kind == WORKER_TIMER_DISARMED ? 0 : TFD_TIMER_ABSTIME, &its, nullptr);
  w->timer_kind = want->kind;
  w->timer_at = want->at;
}

// The clock reading ts advanced by `ticks`, on a tick boundary (never before the tick).
struct timespec ts_add_ticks(const struct timespec *ts, uint32_t ticks) {
  struct timespec r;
  r.tv_sec = ts->tv_sec + ticks / 10000;
  long ns = ts->tv_nsec / 100000 * 100000 + (long)(ticks % 10000) * 100000;
  if (ns > 999999999) {
    r.tv_sec += 1;
    ns -= 1000000000;
  }
  r.tv_nsec = ns;
  return r;
}

void run_pass_tasks(WorkerThread *w) {
  while (struct list_head *l = list_dequeue_impl(&w->tasks)) {
    Task *t = container_of(l, Task, node.list);
    t->func(t->object);
  }
}

void *worker_thread_proc(void *arg) {
  WorkerThread *w = (WorkerThread *)arg;
  ThreadPool *pool = w->pool;
  uint32_t id = pool->thread_ids[THREAD_TYPE_WORKER].fetch_add(1);
  tls_is_pool_thread = true;
  tls_thread_type = THREAD_TYPE_WORKER;
  tls_pool_thread_id = id;
  w->id = id;
  char name[16];
  snprintf(name, sizeof(name), "worker%u", id);
  prctl(PR_SET_NAME, name, 0, 0, 0);
  w->tid = (pid_t)syscall(SYS_gettid);
  update_now_tick();
  sem_post_wrap(&w->sem, 1);

  struct list_head due;
  INIT_LIST_HEAD(&due);
  TimerWant want = {WORKER_TIMER_DISARMED, {}};
  // A first pass at once: tasks may have been queued before the worker announced a sleep.
  wrap32_t last = w->notify_id.load(std::memory_order_seq_cst);
  for (;;) {
    for (;;) {
      if (!w->is_run.load(std::memory_order_seq_cst)) return nullptr;
      bool is_poll = queue9_dequeue_list_try_is_poll(&w->tasks_queue, &w->tasks);
      tick32_t now = get_now_tick();
      struct timespec now_ts = get_now_ts();
      if (!wrap32_wheel2_is_empty(&w->tick_wheel) && wrap32_le(w->tick_wheel.val_min, now)) {
        wrap32_wheel2_remove_le(&w->tick_wheel, now, &due);
        struct list_head *p;
        list_for_each(p, &due) container_of(p, Task, node.list)->is_in_thread_tick_wheel = false;
        list_splice_tail_init(&due, &w->tasks);
      }
      run_pass_tasks(w);

      // The next tick boundary is wanted by a polling worker and by one whose first timer is
      // due on the next tick: a timer that fires on every boundary serves both, and a worker
      // that wants it again and again then sets its timer only once.
      if (is_poll) {
        if (get_now_tick() != now) continue;
        want = TimerWant{WORKER_TIMER_PER_TICK, ts_add_ticks(&now_ts, 1)};
      } else if (wrap32_wheel2_is_empty(&w->tick_wheel)) {
        want = TimerWant{WORKER_TIMER_DISARMED, {}};
      } else {
        tick32_t first = w->tick_wheel.val_min;
        if (wrap32_distance(get_now_tick(), first) < 1) continue;
        want = TimerWant{first - now == 1 ? WORKER_TIMER_PER_TICK : WORKER_TIMER_ONESHOT,
                         ts_add_ticks(&now_ts, first - now)};
      }
      wrap32_t cur = w->notify_id.load(std::memory_order_seq_cst);
      if (cur == last) break;
      last = cur;  // a wake-up raced with the pass
    }

    // Sleep. The timer is set only now, once per sleep, and only when it changes. A waker's
    // arming may come after the worker last set it while a taken sleep is not yet counted
    // armed, or when the count moved since: then it is set in any case.
    uint32_t armed = w->wakes_armed.load(std::memory_order_seq_cst);
    if (armed != w->wakes_taken || armed != w->wakes_armed_seen) {
      w->timer_kind = WORKER_TIMER_UNKNOWN;
      w->wakes_armed_seen = armed;
    }
    worker_timer_set(w, &want);
    // Announced before notify_id is read a last time, both seq_cst, as a waker bumps
    // notify_id before it reads is_sleeping: either this read sees the bump, or that waker
    // sees the sleep and arms the timer.
    w->is_sleeping.store(true, std::memory_order_seq_cst);
    if (w->notify_id.load(std::memory_order_seq_cst) == last) {
      uint64_t expirations;
      ssize_t ret = read(w->timer_fd, &expirations, sizeof(expirations));
      w->wakeups.fetch_add(1, std::memory_order_relaxed);
      if (ret == (ssize_t)sizeof(expirations)) {
        if (w->timer_kind == WORKER_TIMER_ONESHOT) w->timer_kind = WORKER_TIMER_DISARMED;  // fired
      } else {
        int e = errno;
        LOG_NOTICE("worker%u read failed: timer_fd %d, ret %d, errno %u:%s\n", id, w->timer_fd, (int)ret, (unsigned)e,
                   strerror(e));
        w->timer_kind = WORKER_TIMER_UNKNOWN;
      }
    }
    if (!w->is_sleeping.exchange(false, std::memory_order_seq_cst)) w->wakes_taken++;
    last = w->notify_id.load(std::memory_order_seq_cst);
  }
}

uint32_t sched_on(std::atomic<uint32_t> *rotation, uint32_t workers, const SchedInfo *info) {
  uint32_t w = 1;
  if (info->type == SCHED_NET_DEV_SEND) w = info->net_dev_send.senders_num;
  else if (info->type == SCHED_NET_DEV_RECV) w = info->net_dev_recv.receivers_num;
  else if (info->type > SCHED_UNSPEC) w = 0;
  return rotation->fetch_add(w) % workers;
}

struct AddSyncContext {
  Callback func;
  sem_t sem;
};

void add_sync_handle(void *object) {
  AddSyncContext *ctx = (AddSyncContext *)object;
  callback_run(&ctx->func);
  sem_post_wrap(&ctx->sem, 1);
}

// Every worker sleeps on a timer descriptor of its own: a large pool (up to 1024 workers)
// needs more descriptors than the usual soft limit of 1024 leaves beside the process's
// sockets and files, so raise the soft limit towards the hard one.
void reserve_descriptors(uint32_t workers) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = (rlim_t)workers + 1024;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

void thread_pool_construct(ThreadPool *pool, const ThreadPoolConfig *config) {
  uint32_t n = config->worker_threads_num;
  reserve_descriptors(n);
  pool->threads_num[THREAD_TYPE_WORKER] = n;
  pool->threads_num[THREAD_TYPE_POLL] = 1;
  pool->thread_id_offsets[THREAD_TYPE_WORKER] = 0;
  pool->thread_id_offsets[THREAD_TYPE_POLL] = n;
  pool->thread_ids[THREAD_TYPE_WORKER].store(0);
  pool->thread_ids[THREAD_TYPE_POLL].store(n);
  pool->pool_threads_num = n + 1;
  pool->worker_threads = new WorkerThread[n];
  for (uint32_t i = 0; i < n; i++) {
    WorkerThread *w = &pool->worker_threads[i];
    w->pool = pool;
    w->id = 0;
    w->is_run.store(true);
    w->tid = 0;
    sem_init(&w->sem, 0, 0);
    INIT_LIST_HEAD(&w->tasks);
    queue9_construct_n(&w->tasks_queue, pool->pool_threads_num);
    w->notify_id.store(0);
    w->is_sleeping.store(false);
    w->wakes_armed.store(0);
    w->wakeups.store(0);
    w->timer_fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (w->timer_fd < 0) {
      // A worker without its timer could never sleep or wake for its timers.
      fprintf(stderr, "thread pool: timerfd_create for worker %u failed: %s\n", i, strerror(errno));
      abort();
    }
    w->timer_kind = WORKER_TIMER_DISARMED;
    w->timer_at = timespec{};
    w->wakes_taken = 0;
    w->wakes_armed_seen = 0;
    wrap32_wheel2_construct(&w->tick_wheel);
    w->thread = pthread_t{};
  }
}

void worker_thread_wake(WorkerThread *worker) {
  // Only the first waker of an announced sleep arms the timer.
  if (!worker->is_sleeping.load(std::memory_order_seq_cst) ||
      !worker->is_sleeping.exchange(false, std::memory_order_seq_cst))
    return;
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  struct itimerspec its = {};
  its.it_value = now;
  timerfd_settime(worker->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
  worker->wakes_armed.fetch_add(1, std::memory_order_seq_cst);
}

// A worker that has not announced its sleep sees the bump before it blocks (see the
// worker's sleep), so only the first waker of an announced sleep pays for arming the timer.
static void worker_thread_notify(WorkerThread *worker) {
  worker->notify_id.fetch_add(1, std::memory_order_seq_cst);
  worker_thread_wake(worker);
}

void thread_pool_run(ThreadPool *pool) {
  for (uint32_t i = 0; i < pool->threads_num[THREAD_TYPE_WORKER]; i++) {
    WorkerThread *w = &pool->worker_threads[i];
    pthread_create(&w->thread, nullptr, worker_thread_proc, w);
    sem_wait_wrap(&w->sem, 1);
    worker_thread_notify(w);
  }
}

void thread_pool_stop(ThreadPool *pool) {
  uint32_t n = pool->threads_num[THREAD_TYPE_WORKER];
  for (uint32_t i = 0; i < n; i++) {
    // Both seq_cst: the worker that sees the notify id move also sees is_run cleared.
    pool->worker_threads[i].is_run.store(false, std::memory_order_seq_cst);
    worker_thread_notify(&pool->worker_threads[i]);
  }
  for (uint32_t i = 0; i < n; i++) pthread_join(pool->worker_threads[i].thread, nullptr);
}

void thread_pool_destruct(ThreadPool *pool) {
  for (uint32_t i = 0; i < pool->threads_num[THREAD_TYPE_WORKER]; i++) {
    WorkerThread *w = &pool->worker_threads[i];
    sem_destroy(&w->sem);
    queue9_destruct(&w->tasks_queue);
    close(w->timer_fd);
    wrap32_wheel2_destruct(&w->tick_wheel);
  }
  delete[] pool->worker_threads;
  pool->worker_threads = nullptr;
  pool->threads_num[THREAD_TYPE_WORKER] = 0;
  pool->pool_threads_num = 0;
}

void thread_pool_global_construct(const ThreadPoolConfig *config) {
  thread_pool_construct(&g_thread_pool, config);
  thread_pool_run(&g_thread_pool);
  g_sched_id.store(0);
}

void thread_pool_global_destruct() {
  thread_pool_stop(&g_thread_pool);
  thread_pool_destruct(&g_thread_pool);
}

void thread_pool_add_at(ThreadPool *pool, Task *task, uint32_t worker_id) {
  WorkerThread *w = &pool->worker_threads[worker_id];
  if (queue9_enqueue_is_signal(&w->tasks_queue, &task->node.list)) worker_thread_notify(w);
}

void thread_pool_add_at_same_thread(ThreadPool *pool, Task *task, uint32_t worker_id) {
  list_add_tail(&task->node.list, &pool->worker_threads[worker_id].tasks);
}

void thread_pool_add_at_sync(ThreadPool *pool, uint32_t worker_id, Callback func) {
  if (is_pool_thread()) {
    // The caller would block a pool thread until a worker runs func: on itself, or on a
    // peer that may be waiting for it. Refuse rather than hang.
    fprintf(stderr, "thread_pool_add_sync called from pool thread %u\n", get_pool_thread_id());
    abort();
  }
  AddSyncContext ctx;
  ctx.func = func;
  sem_init(&ctx.sem, 0, 0);
  Task task = {};
  task.func = add_sync_handle;
  task.object = &ctx;
  thread_pool_add_at(pool, &task, worker_id);
  sem_wait_wrap(&ctx.sem, 1);
  sem_destroy(&ctx.sem);
}

void thread_pool_add_sync(ThreadPool *pool, Callback func) {
  SchedInfo info = {};
  info.type = SCHED_UNSPEC;
  uint32_t worker = pool == &g_thread_pool ? sched_worker_thread_id(&info)
                                           : sched_on(&g_sched_id, pool->threads_num[THREAD_TYPE_WORKER], &info);
  thread_pool_add_at_sync(pool, worker, func);
}

uint32_t thread_pool_register(ThreadPool *pool, ThreadType type) {
  uint32_t id = pool->thread_ids[type].fetch_add(1);
  tls_is_pool_thread = true;
  tls_thread_type = type;
  tls_pool_thread_id = id;
  update_now_tick();
  return id;
}

bool thread_pool_is_valid_thread_id(const ThreadPool *pool, uint32_t type, uint32_t id) {
  if (!thread_type_is_valid(type)) return false;
  return pool->thread_id_offsets[type] <= id && id < pool->thread_id_offsets[type] + pool->threads_num[type];
}

void worker_thread_add_delay_move_if_in(WorkerThread *worker, Task *task, tick32_t due_tick) {
  if (task->is_in_thread_tick_wheel) {
    wrap32_wheel2_remove(&worker->tick_wheel, &task->node);
  } else if (!list_item_is_valid(&task->node.list)) {
    return;  // in the run list: it runs in this pass anyway
  }
  task->node.val = due_tick;
  wrap32_wheel2_add(&worker->tick_wheel, &task->node);
  task->is_in_thread_tick_wheel = true;
}

void worker_thread_remove_delay_if_in(WorkerThread *worker, Task *task) {
  if (!task->is_in_thread_tick_wheel) return;
  wrap32_wheel2_remove(&worker->tick_wheel, &task->node);
  task->is_in_thread_tick_wheel = false;
}

uint32_t sched_worker_thread_id(const SchedInfo *info) {
  return sched_on(&g_sched_id, g_thread_pool.threads_num[THREAD_TYPE_WORKER], info);
}

uint32_t sched_get_unused_worker_thread_id(const SchedInfo *info, const uint32_t *ids, uint32_t ids_num) {
  for (;;) {
    uint32_t id = sched_worker_thread_id(info);
    bool used = false;
    for (uint32_t i = 0; i < ids_num; i++) used = used || ids[i] == id;
    if (!used) return id;
  }
}
