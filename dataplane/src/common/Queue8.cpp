#include "common/Queue8.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "ThreadPool/ThreadPool.h"

namespace {

// Detaches the records of a headed list into a headless circular list.
struct list_head *headless_from(struct list_head *list) {
  struct list_head *first = list->next, *last = list->prev;
  first->prev = last;
  last->next = first;
  INIT_LIST_HEAD(list);
  return first;
}

// x then y, both headless.
struct list_head *headless_join(struct list_head *x, struct list_head *y) {
  struct list_head *xl = x->prev, *yl = y->prev;
  xl->next = y;
  y->prev = xl;
  yl->next = x;
  x->prev = yl;
  return x;
}

void headless_append_to(struct list_head *x, struct list_head *list) {
  struct list_head *last = x->prev;
  x->prev = list->prev;
  list->prev->next = x;
  last->next = list;
  list->prev = last;
}

constexpr uintptr_t kPtrMask = (1ull << 48) - 1;

// A list pointer tagged with its producer's id. User-space pointers of this platform fit
// in 48 bits (the kernel hands out higher ones only on request).
inline uintptr_t cell_tag(struct list_head *l, uint32_t id) {
  uintptr_t v = (uintptr_t)l;
  if (v & ~kPtrMask) {
    fprintf(stderr, "queue8: record address %p does not fit in 48 bits\n", (void *)l);
    abort();
  }
  return v | ((uintptr_t)id << 48);
}
inline struct list_head *cell_list(uintptr_t v) { return (struct list_head *)(v & kPtrMask); }

bool enqueue_headless(Queue8 *q, struct list_head *l, Queue8Slot *slot) {
  uint32_t mask = q->datas_num - 1;
  // Append to this producer's last cell while the consumer has not taken it. Only a cell
  // that holds this producer's own tagged list is touched.
  std::atomic<uintptr_t> *cell = &q->datas[slot->d & mask];
  uintptr_t v = cell->load(std::memory_order_acquire);
  if (v > QUEUE8_CELL_BUSY && (v >> 48) == slot->id &&
      cell->compare_exchange_strong(v, QUEUE8_CELL_BUSY, std::memory_order_acq_rel)) {
    l = headless_join(cell_list(v), l);
    uintptr_t busy = QUEUE8_CELL_BUSY;
    if (cell->compare_exchange_strong(busy, cell_tag(l, slot->id), std::memory_order_acq_rel)) return false;
    // The consumer took the cell while it was busy (and skipped it): publish the joined list.
  }
  wrap32_t n = q->b.fetch_add(1, std::memory_order_seq_cst);
  // Each producer holds at most one unconsumed cell, so the ring (4 cells per slot) cannot
  // fill; should it ever, wait rather than overwrite an unconsumed cell.
  while (n - q->a.load(std::memory_order_acquire) >= q->datas_num) sched_yield();
  // Published and then c and the poll mode read, all in the single order of seq_cst
  // operations; the consumer writes c (or leaves poll mode) before it reads the cells the
  // same way. So either the consumer sees this cell or this producer sees that it must wake
  // the consumer.
  q->datas[n & mask].store(cell_tag(l, slot->id), std::memory_order_seq_cst);
  slot->d = n;
  return n == q->c.load(std::memory_order_seq_cst) && !event_signal_poll_switcher_is_poll(&q->switcher);
}

// Takes what is published; *all is true when nothing was left behind. True when records
// were taken (skipped markers are no event for the poll switch).
bool drain(Queue8 *q, struct list_head *list, bool *all) {
  uint32_t mask = q->datas_num - 1;
  wrap32_t c = q->b.load(std::memory_order_seq_cst);
  q->c.store(c, std::memory_order_seq_cst);
  wrap32_t a0 = q->a.load(std::memory_order_relaxed), i = a0;
  bool stopped = false, taken = false;
  for (; i != c; i++) {
    uintptr_t v = q->datas[i & mask].exchange(QUEUE8_CELL_RESERVED, std::memory_order_seq_cst);
    if (v == QUEUE8_CELL_RESERVED) {
      stopped = true;  // reserved, not yet written
      break;
    }
    if (v > QUEUE8_CELL_BUSY) {
      headless_append_to(cell_list(v), list);
      taken = true;
    }
  }
  q->a.store(i, std::memory_order_release);
  *all = !stopped && q->b.load(std::memory_order_seq_cst) == c;
  update_now_tick();
  (void)a0;
  return taken;
}

uint32_t ring_size_for(uint32_t producers_num) {
  uint32_t n = QUEUE8_DATAS_NUM_MIN;
  while (n < 4ull * producers_num) n <<= 1;
  return n;
}

}  // namespace

Queue8 *queue8_new_for(uint32_t producers_num) {
  Queue8 *q = new Queue8();
  q->slots_num.store(0);
  event_signal_poll_switcher_construct(&q->switcher);
  q->a.store(0);
  q->b.store(0);
  q->c.store(0);
  q->datas_num = ring_size_for(producers_num);
  q->datas = new std::atomic<uintptr_t>[q->datas_num];
  for (uint32_t i = 0; i < q->datas_num; i++) q->datas[i].store(QUEUE8_CELL_RESERVED);
  return q;
}

Queue8 *queue8_new() { return queue8_new_for(g_thread_pool.pool_threads_num); }

void queue8_delete(Queue8 *queue) {
  if (!queue) return;
  delete[] queue->datas;
  delete queue;
}

Queue8Slot queue8_slot_from(Queue8 *queue) {
  uint32_t id = queue->slots_num.fetch_add(1) + 1;
  if (4ull * id > queue->datas_num || id > 0xffff) {
    fprintf(stderr, "queue8: %u producer slots exceed a ring of %u cells\n", id, queue->datas_num);
    abort();
  }
  // No cell yet: the tag check keeps the first enqueue from touching whatever cell d names.
  return Queue8Slot{queue->b.load(std::memory_order_relaxed) - 1, id};
}

bool queue8_enqueue_is_signal(Queue8 *queue, struct list_head *item, Queue8Slot *slot) {
  item->next = item->prev = item;
  return enqueue_headless(queue, item, slot);
}

bool queue8_enqueue_list_is_signal(Queue8 *queue, struct list_head *list, Queue8Slot *slot) {
  if (list_empty(list)) return false;
  return enqueue_headless(queue, headless_from(list), slot);
}

bool queue8_dequeue_list_try_is_poll(Queue8 *queue, struct list_head *list) {
  bool all;
  bool taken = drain(queue, list, &all);
  bool prev_is_poll, is_poll;
  event_signal_poll_switcher_update(&queue->switcher, taken, get_now_tick(), &prev_is_poll, &is_poll);
  if (prev_is_poll && !is_poll) {
    // Producers did not signal while the mode was on.
    drain(queue, list, &all);
    return !all;
  }
  return is_poll || !all;
}

void queue9_construct_n(Queue9 *queue, uint32_t pool_threads_num) {
  queue4_construct(&queue->q1);
  queue->q2 = queue8_new_for(pool_threads_num);
  queue->q2_slots = new Queue8Slot[pool_threads_num];
  queue->q2_slots_num = pool_threads_num;
  for (uint32_t i = 0; i < pool_threads_num; i++) queue->q2_slots[i] = queue8_slot_from(queue->q2);
  queue->events.store(QUEUE9_Q2);
  queue->poll_events = 0;
}

void queue9_construct(Queue9 *queue) { queue9_construct_n(queue, g_thread_pool.pool_threads_num); }

void queue9_destruct(Queue9 *queue) {
  queue4_destruct(&queue->q1);
  queue8_delete(queue->q2);
  delete[] queue->q2_slots;
  queue->q2 = nullptr;
  queue->q2_slots = nullptr;
}

static bool queue9_after_enqueue(Queue9 *queue, bool sig, uint32_t part) {
  if (!sig) return false;
  return queue->events.fetch_or(part, std::memory_order_seq_cst) == 0;
}

bool queue9_enqueue_is_signal(Queue9 *queue, struct list_head *item) {
  if (is_pool_thread() && get_pool_thread_id() < queue->q2_slots_num)
    return queue9_after_enqueue(queue, queue8_enqueue_is_signal(queue->q2, item, &queue->q2_slots[get_pool_thread_id()]),
                                QUEUE9_Q2);
  return queue9_after_enqueue(queue, queue4_enqueue_is_signal(&queue->q1, item), QUEUE9_Q1);
}

bool queue9_enqueue_list_is_signal(Queue9 *queue, struct list_head *list) {
  if (list_empty(list)) return false;
  if (is_pool_thread() && get_pool_thread_id() < queue->q2_slots_num)
    return queue9_after_enqueue(
        queue, queue8_enqueue_list_is_signal(queue->q2, list, &queue->q2_slots[get_pool_thread_id()]), QUEUE9_Q2);
  return queue9_after_enqueue(queue, queue4_enqueue_list_is_signal(&queue->q1, list), QUEUE9_Q1);
}

bool queue9_dequeue_list_try_is_poll(Queue9 *queue, struct list_head *list) {
  uint32_t ev = queue->events.exchange(0, std::memory_order_seq_cst) | queue->poll_events;
  uint32_t keep = 0;
  if (ev & QUEUE9_Q2) {
    if (queue8_dequeue_list_try_is_poll(queue->q2, list)) keep |= QUEUE9_Q2;
  } else {
    update_now_tick();
  }
  if (ev & QUEUE9_Q1) {
    if (queue4_dequeue_list_try_is_poll(&queue->q1, list, get_now_tick())) keep |= QUEUE9_Q1;
  }
  queue->poll_events = keep;
  return keep != 0;
}
