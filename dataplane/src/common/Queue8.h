// Queue8: lock-free multi-producer queue of intrusive lists, one producer slot per pool
// thread, one consumer. Producers publish headless circular lists in the cells of a ring;
// a producer whose last cell is still unconsumed appends to it instead of taking a new
// cell, so each producer holds at most one unconsumed cell and the ring never fills. A
// cell's value carries its producer's slot id in the pointer's unused top 16 bits, so a
// producer never appends to a cell that another producer has reused.
// Queue9: the inbox of every worker: a Queue8 for pool threads plus a mutex-protected
// Queue4 for every other thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/EventSignalPollSwitcher.h"
#include "common/Queue.h"
#include "common/list.h"
#include "common/wrap.h"

// Cell markers: 0 reserved and not yet written (or consumed), 1 busy or empty.
enum : uintptr_t { QUEUE8_CELL_RESERVED = 0, QUEUE8_CELL_BUSY = 1 };
enum : uint32_t { QUEUE8_DATAS_NUM_MIN = 1024 };

struct Queue8 {
  std::atomic<uint32_t> slots_num;  // producer slots taken
  EventSignalPollSwitcher switcher;
  std::atomic<wrap32_t> a;  // consumer read index (written by the consumer only)
  std::atomic<wrap32_t> b;  // producer reservation counter
  std::atomic<wrap32_t> c;  // b at the start of the consumer's last drain
  uint32_t datas_num;       // ring size, a power of two >= 4 x the producer slots
  std::atomic<uintptr_t> *datas;
};

struct Queue8Slot {
  wrap32_t d;   // the cell this producer published last
  uint32_t id;  // 1 to 65535: tags this producer's cells, so it only ever appends to its own
};

// A queue whose ring serves at least `producers_num` producer slots (at least 1024 cells).
Queue8 *queue8_new_for(uint32_t producers_num);
// A queue sized for every pool thread of g_thread_pool.
Queue8 *queue8_new();
void queue8_delete(Queue8 *queue);
// Takes one producer slot; its owner thread is the only one that enqueues with it. The
// first enqueue signals an idle consumer even when it has never drained.
Queue8Slot queue8_slot_from(Queue8 *queue);
// Owner of slot only. True when the consumer must be woken.
bool queue8_enqueue_is_signal(Queue8 *queue, struct list_head *item, Queue8Slot *slot);
// Owner of slot only. Moves the records out of list (left empty); an empty list gives false.
bool queue8_enqueue_list_is_signal(Queue8 *queue, struct list_head *list, Queue8Slot *slot);
// Consumer only: appends every published record, oldest cell first, to list; true when
// the consumer should come back soon (polling, or a cell was not yet written).
bool queue8_dequeue_list_try_is_poll(Queue8 *queue, struct list_head *list);

enum : uint32_t { QUEUE9_Q1 = 1, QUEUE9_Q2 = 2 };

struct Queue9 {
  Queue4 q1;                // other threads
  Queue8 *q2;               // pool threads
  Queue8Slot *q2_slots;     // indexed by pool thread id
  uint32_t q2_slots_num;
  std::atomic<uint32_t> events;  // parts that may hold items
  uint32_t poll_events;          // parts being polled (consumer only)
};

// For the pool threads of g_thread_pool (constructed after the pool).
void queue9_construct(Queue9 *queue);
// For `pool_threads_num` pool threads (ids 0 to pool_threads_num - 1).
void queue9_construct_n(Queue9 *queue, uint32_t pool_threads_num);
void queue9_destruct(Queue9 *queue);
// Any thread. True when the consumer must be woken.
bool queue9_enqueue_is_signal(Queue9 *queue, struct list_head *item);
bool queue9_enqueue_list_is_signal(Queue9 *queue, struct list_head *list);
// Consumer only.
bool queue9_dequeue_list_try_is_poll(Queue9 *queue, struct list_head *list);
