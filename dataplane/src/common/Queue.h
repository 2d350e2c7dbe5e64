// Small mutex-protected queues of intrusive lists: any number of producers, one consumer.
//   Queue   mutex and list
//   Queue3  Queue with a counting semaphore for a blocking consumer thread
//   Queue4  Queue with a switcher: producers do not signal while the consumer polls
//   Queue10 latest-value mailbox
#pragma once

#include <atomic>

#include "common/EventSignalPollSwitcher.h"
#include "common/Mutex.h"
#include "common/list_utils.h"
#include "common/sem.h"

struct Queue {
  struct list_head list;
  Mutex lock;
};

static inline void queue_construct(Queue *q) {
  INIT_LIST_HEAD(&q->list);
  mutex_construct(&q->lock);
}
static inline void queue_destruct(Queue *q) {
  mutex_lock(&q->lock);
  mutex_unlock(&q->lock);
  mutex_destruct(&q->lock);
}
static inline void queue_enqueue(Queue *q, struct list_head *item) {
  mutex_lock(&q->lock);
  list_add_tail(item, &q->list);
  mutex_unlock(&q->lock);
}
// True when the queue was empty before.
static inline bool queue_enqueue_is_signal(Queue *q, struct list_head *item) {
  mutex_lock(&q->lock);
  bool r = list_enqueue_is_signal(&q->list, item);
  mutex_unlock(&q->lock);
  return r;
}
// Splices the whole list in (leaving it empty); an empty list gives false; true when the
// queue was empty before.
static inline bool queue_enqueue_list_is_signal(Queue *q, struct list_head *list) {
  if (list_empty(list)) return false;
  mutex_lock(&q->lock);
  bool r = list_empty(&q->list);
  list_splice_tail_init(list, &q->list);
  mutex_unlock(&q->lock);
  return r;
}
// Consumer: appends everything to list.
static inline void queue_dequeue_list(Queue *q, struct list_head *list) {
  mutex_lock(&q->lock);
  list_splice_tail_init(&q->list, list);
  mutex_unlock(&q->lock);
}
// As queue_dequeue_list with a try-lock; non-zero when the lock was busy (nothing taken).
static inline int queue_dequeue_list_try(Queue *q, struct list_head *list) {
  int r = mutex_trylock(&q->lock);
  if (r != 0) return r;
  list_splice_tail_init(&q->list, list);
  mutex_unlock(&q->lock);
  return 0;
}
static inline bool queue_is_empty(Queue *q) {
  mutex_lock(&q->lock);
  bool r = list_empty(&q->list);
  mutex_unlock(&q->lock);
  return r;
}

struct Queue3 {
  Queue q;
  sem_t sem;
};

static inline void queue3_construct(Queue3 *q) {
  queue_construct(&q->q);
  sem_init(&q->sem, 0, 0);
}
static inline void queue3_destruct(Queue3 *q) {
  queue_destruct(&q->q);
  sem_destroy(&q->sem);
}
// Appends; posts the semaphore when the queue was empty.
static inline void queue3_enqueue(Queue3 *q, struct list_head *item) {
  if (queue_enqueue_is_signal(&q->q, item)) sem_post_wrap(&q->sem, 1);
}
static inline void queue3_enqueue_list(Queue3 *q, struct list_head *list) {
  if (queue_enqueue_list_is_signal(&q->q, list)) sem_post_wrap(&q->sem, 1);
}
static inline void queue3_wait(Queue3 *q) { sem_wait_wrap(&q->sem, 1); }
static inline void queue3_dequeue_list(Queue3 *q, struct list_head *list) { queue_dequeue_list(&q->q, list); }

struct Queue4 {
  Queue q;
  EventSignalPollSwitcher switcher;
};

static inline void queue4_construct(Queue4 *q) {
  queue_construct(&q->q);
  event_signal_poll_switcher_construct(&q->switcher);
}
static inline void queue4_destruct(Queue4 *q) { queue_destruct(&q->q); }
// True only when the queue was empty and its consumer does not poll.
static inline bool queue4_enqueue_is_signal(Queue4 *q, struct list_head *item) {
  mutex_lock(&q->q.lock);
  bool r = list_enqueue_is_signal(&q->q.list, item) && !event_signal_poll_switcher_is_poll(&q->switcher);
  mutex_unlock(&q->q.lock);
  return r;
}
static inline bool queue4_enqueue_list_is_signal(Queue4 *q, struct list_head *list) {
  if (list_empty(list)) return false;
  mutex_lock(&q->q.lock);
  bool r = list_empty(&q->q.list);
  list_splice_tail_init(list, &q->q.list);
  r = r && !event_signal_poll_switcher_is_poll(&q->switcher);
  mutex_unlock(&q->q.lock);
  return r;
}
// Consumer: moves everything onto list and updates the switcher. Returns true when the
// consumer should poll again soon (the lock was busy, or the switcher polls). When the
// switcher leaves poll mode, the list is taken once more under the blocking lock, since
// producers did not signal while it polled.
static inline bool queue4_dequeue_list_try_is_poll(Queue4 *q, struct list_head *list, tick32_t now_tick) {
  if (mutex_trylock(&q->q.lock) != 0) return true;
  bool is_event = !list_empty(&q->q.list);
  list_splice_tail_init(&q->q.list, list);
  mutex_unlock(&q->q.lock);
  bool prev_is_poll, is_poll;
  event_signal_poll_switcher_update(&q->switcher, is_event, now_tick, &prev_is_poll, &is_poll);
  if (prev_is_poll && !is_poll) {
    mutex_lock(&q->q.lock);
    list_splice_tail_init(&q->q.list, list);
    mutex_unlock(&q->q.lock);
  }
  return is_poll;
}

typedef void (*Queue10DeleteFunc)(void *item);

struct Queue10Config {
  Queue10DeleteFunc delete_func;  // disposes of an item that a newer one replaced
};

struct Queue10 {
  Queue10DeleteFunc delete_func;
  std::atomic<void *> item;
};

static inline void queue10_construct(Queue10 *q, const Queue10Config *config) {
  q->delete_func = config->delete_func;
  q->item.store(nullptr);
}
// Swaps item in. An older item still there goes to delete_func and the result is false;
// true when the box was empty.
static inline bool queue10_enqueue_is_signal(Queue10 *q, void *item) {
  void *old = q->item.exchange(item, std::memory_order_acq_rel);
  if (old) {
    q->delete_func(old);
    return false;
  }
  return true;
}
// Takes the item (null when empty).
static inline void *queue10_dequeue(Queue10 *q) { return q->item.exchange(nullptr, std::memory_order_acq_rel); }
