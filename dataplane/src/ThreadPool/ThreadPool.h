// Identity of pool threads: the workers (ids 0 to N - 1) and the registered poll thread
// (id N). Every other thread reads "not a pool thread".
#pragma once

#include <cstdint>

enum ThreadType : uint32_t {
  THREAD_TYPE_WORKER = 0,
  THREAD_TYPE_POLL = 1,
  THREAD_TYPE_NUM = 2,
};

inline thread_local bool tls_is_pool_thread = false;
inline thread_local ThreadType tls_thread_type = THREAD_TYPE_WORKER;
inline thread_local uint32_t tls_pool_thread_id = 0;

static inline bool is_pool_thread() { return tls_is_pool_thread; }
static inline uint32_t get_pool_thread_id() { return tls_pool_thread_id; }
static inline bool thread_type_is_valid(uint32_t type) { return type < THREAD_TYPE_NUM; }

// ---- The worker thread pool ------------------------------------------------------------
// Every event-driven piece of work runs on a fixed set of workers. A worker runs Tasks
// from its inbox and run list, and delayed ones from its own timing wheel; it sleeps on a
// timer descriptor of the boot-time clock, which producers arm to fire at once.

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <type_traits>

#include "common/Callback.h"
#include "common/Queue8.h"
#include "common/Task.h"
#include "common/Wrap32Wheel2.h"
#include "common/wrap.h"

// Largest worker count the configuration accepts.
enum : uint32_t { THREAD_POOL_WORKER_THREADS_MAX = 1024 };

struct ThreadPoolConfig {
  uint32_t worker_threads_num;
};

struct ThreadPool;

enum WorkerTimerKind : uint32_t {
  WORKER_TIMER_DISARMED = 0,
  WORKER_TIMER_ONESHOT = 1,   // fires once at timer_at
  WORKER_TIMER_PER_TICK = 2,  // fires on every tick boundary (poll mode)
  WORKER_TIMER_UNKNOWN = 3,
};

struct WorkerThread {
  ThreadPool *pool;
  uint32_t id;                  // pool thread id 0 to N - 1
  std::atomic<bool> is_run;
  pid_t tid;                    // system thread id
  sem_t sem;                    // start handshake
  struct list_head tasks;       // run list (worker only)
  Queue9 tasks_queue;           // inbox
  std::atomic<wrap32_t> notify_id;  // bumped by every wake-up
  // Set by the worker just before it blocks on timer_fd. The first waker that takes it back
  // arms the timer and then counts that in wakes_armed; every other wake-up only bumps
  // notify_id, which the worker reads after this announcement and before it blocks.
  std::atomic<bool> is_sleeping;
  std::atomic<uint32_t> wakes_armed;
  std::atomic<uint64_t> wakeups;    // returns from the sleep on timer_fd (an idle worker adds none)
  int timer_fd;                 // boot-time clock
  // Worker only: what it last set timer_fd to, which holds while no waker's arming can
  // have come after (then it skips setting the same again); the sleeps wakers took; and
  // wakes_armed as read before the timer was last set.
  uint32_t timer_kind;          // WorkerTimerKind
  struct timespec timer_at;     // absolute, for WORKER_TIMER_ONESHOT
  uint32_t wakes_taken;
  uint32_t wakes_armed_seen;
  Wrap32Wheel2 tick_wheel;      // delayed tasks by due tick (worker only)
  pthread_t thread;
};

struct ThreadPool {
  uint32_t threads_num[THREAD_TYPE_NUM];
  uint32_t thread_id_offsets[THREAD_TYPE_NUM];
  std::atomic<uint32_t> thread_ids[THREAD_TYPE_NUM];
  uint32_t pool_threads_num;  // N + 1
  WorkerThread *worker_threads;
};

extern ThreadPool g_thread_pool;
extern std::atomic<uint32_t> g_sched_id;

enum SchedType : uint32_t {
  SCHED_VOR_ROUTER = 0,
  SCHED_TUNNEL_MOD = 1,
  SCHED_TUNNEL_IO = 2,
  SCHED_TUNNEL_RECV_LINE = 3,
  SCHED_TUNNEL_SEND_LINE = 4,
  SCHED_NET_DEV = 5,
  SCHED_NET_DEV_SEND = 6,
  SCHED_NET_DEV_RECV = 7,
  SCHED_ENDPOINT = 8,
  SCHED_ENDPOINT_LINE_UP = 9,
  SCHED_ENDPOINT_LINE_DOWN = 10,
  SCHED_TUNNEL_GROUP = 11,
  SCHED_UNSPEC = 12,
};

struct SchedInfo {
  SchedType type;
  union {
    struct {
      uint16_t dev_id;
    } router;
    struct {
      uint16_t dev_id;
    } tunnel_mod;
    struct {
      uint16_t dev_id;
    } tunnel_io;
    struct {
      uint16_t dev_id;
      uint16_t peer_dev_id;
    } tunnel_group;
    struct {
      uint32_t senders_num;
    } net_dev_send;
    struct {
      uint32_t receivers_num;
    } net_dev_recv;
  };
};

// Constructs g_thread_pool, starts its workers and resets the scheduling rotation.
void thread_pool_global_construct(const ThreadPoolConfig *config);
// Stops and destructs g_thread_pool.
void thread_pool_global_destruct();
void thread_pool_construct(ThreadPool *pool, const ThreadPoolConfig *config);
// Starts the workers in id order.
void thread_pool_run(ThreadPool *pool);
// Stops and joins every worker.
void thread_pool_stop(ThreadPool *pool);
void thread_pool_destruct(ThreadPool *pool);
// Queues task on a worker. Any thread.
void thread_pool_add_at(ThreadPool *pool, Task *task, uint32_t worker_id);
// Appends task to the worker's run list; it runs in the current pass. That worker only.
void thread_pool_add_at_same_thread(ThreadPool *pool, Task *task, uint32_t worker_id);
// Runs func(object) once on a worker and waits until it has returned. Not from a pool
// thread (it would wait on itself or on a peer): that aborts.
void thread_pool_add_sync(ThreadPool *pool, Callback func);
// Runs func(object) once on worker `worker_id` and waits until it has returned. Not from a
// pool thread (aborts, as thread_pool_add_sync).
void thread_pool_add_at_sync(ThreadPool *pool, uint32_t worker_id, Callback func);
// Gives the calling (non-worker) thread the next pool thread id of `type`.
uint32_t thread_pool_register(ThreadPool *pool, ThreadType type);
bool thread_pool_is_valid_thread_id(const ThreadPool *pool, uint32_t type, uint32_t id);
// Wakes a worker that sleeps or is about to (its blocking read returns at once). A worker
// that is awake reads notify_id before it sleeps: bump that first to make it pass again.
void worker_thread_wake(WorkerThread *worker);
// Moves a task in the wheel to due_tick, or adds it when it is in no list; a task in the
// run list is left alone. The worker only.
void worker_thread_add_delay_move_if_in(WorkerThread *worker, Task *task, tick32_t due_tick);
// Takes the task out of the wheel if it is there. The worker only.
void worker_thread_remove_delay_if_in(WorkerThread *worker, Task *task);
// The next worker of the rotation (N >= 1).
uint32_t sched_worker_thread_id(const SchedInfo *info);
// Draws workers until one is not among ids[0..ids_num).
uint32_t sched_get_unused_worker_thread_id(const SchedInfo *info, const uint32_t *ids, uint32_t ids_num);

// Conveniences over thread_pool_add_sync and thread_pool_add_at_sync for any callable.
template <typename F>
void thread_pool_add_sync_fn(ThreadPool *pool, F &&f) {
  Callback cb{&f, [](void *o) { (*(std::remove_reference_t<F> *)o)(); }};
  thread_pool_add_sync(pool, cb);
}
template <typename F>
void thread_pool_add_at_sync_fn(ThreadPool *pool, uint32_t worker_id, F &&f) {
  Callback cb{&f, [](void *o) { (*(std::remove_reference_t<F> *)o)(); }};
  thread_pool_add_at_sync(pool, worker_id, cb);
}
