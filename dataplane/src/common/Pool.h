// Object pools for records allocated and freed at packet rate. Each thread allocates from
// and frees to its own list without a lock.
//   Pool2: one slot per worker; objects freed on another worker travel back to the worker
//          that allocated them, in batches (64 ticks at each of two hops).
//   Pool3: one free list per pool thread; objects stay where they are freed.
// Objects are never handed back to the vtable while the pool lives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ThreadPool/Handle.h"
#include "common/Mutex.h"
#include "common/PoolVTable.h"
#include "common/Queue.h"
#include "common/Queue8.h"
#include "common/list.h"

struct Pool2Config {
  PoolVTable vtable;
  ptrdiff_t offset_of_node;  // of the Pool2Node in the pooled object
};

// The low 16 bits of object_id are the slot (worker) that allocated the object, the upper
// bits count that slot's allocations; 16 bits serve every worker count the configuration
// accepts (up to 1024).
enum : uint32_t { POOL2_SLOT_BITS = 16 };
static inline uint32_t pool2_object_id_slot(uint64_t object_id) {
  return (uint32_t)(object_id & ((1u << POOL2_SLOT_BITS) - 1));
}

struct Pool2Node {
  struct list_head list;
  uint64_t object_id;
};

struct Pool2;

enum : uint32_t { POOL2_EVENT_RECV = 1, POOL2_EVENT_SEND = 2 };
enum : uint32_t { POOL2_BATCH_TICKS = 64 };

struct Pool2Slot {
  Pool2 *pool;
  uint32_t slot_id;
  struct list_head free_objects;     // owned here and free
  struct list_head release_objects;  // freed here, owned by other slots
  uint64_t object_id;                // next id
  Queue8Slot pool_recv_queue_slot;   // this slot's producer slot in the pool's recv_queue
  struct list_head recv_list;        // link in the pool's recv_slots
  struct list_head recv_objects;     // returned objects gathered by the central handle
  Queue8 *recv_queue;                // returned objects come back through it
  Queue8Slot recv_queue_slot;        // the central handle's producer slot in it
  TimerOneshot recv_timer;
  TimerOneshot send_timer;
  Handle handle;                     // on worker slot_id
};

struct Pool2 {
  PoolVTable vtable;
  ptrdiff_t offset_of_node;
  Pool2Slot *slots;
  uint32_t slots_num;
  struct list_head recv_slots;
  struct list_head recv_objects;
  Queue8 *recv_queue;
  TimerOneshot recv_timer;
  TimerOneshot send_timer;
  Handle handle;
  // Objects released by threads that are not workers (the packet receive poller, side
  // threads): they reach the central handle under this mutex.
  Queue release_queue;
};

bool pool2_config_is_valid(const Pool2Config *config);
// After the thread pool runs.
void pool2_construct(Pool2 *pool, const Pool2Config *config);
void pool2_run(Pool2 *pool);
// Any worker; from other threads the object is new and counts as worker 0's.
void *pool2_alloc(Pool2 *pool);
// Any thread: workers keep their own objects and batch the others back; other threads
// hand the object to the central handle.
void pool2_release(Pool2 *pool, void *object);
// The same for a list of objects linked through their Pool2Node (left empty).
void pool2_release_list(Pool2 *pool, struct list_head *list);
// Stops the handles (waits for them; not from a pool thread) and hands every object the
// pool holds to the vtable's release. Returns that number. For tests and tools: the
// daemon keeps its pools for the life of the process.
size_t pool2_destruct(Pool2 *pool);

struct Pool3Config {
  PoolVTable vtable;
  ptrdiff_t offset_of_list;  // of the list_head in the pooled object
};

struct Pool3Slot {
  struct list_head free_objects;
};

struct Pool3 {
  PoolVTable vtable;
  ptrdiff_t offset_of_list;
  Pool3Slot *slots;  // one per pool thread, plus one for every other thread (locked)
  uint32_t slots_num;
  Mutex other_lock;  // guards the last slot
};

bool pool3_config_is_valid(const Pool3Config *config);
void pool3_construct(Pool3 *pool, const Pool3Config *config);
// Any pool thread lock-free; other threads share one locked list.
void *pool3_alloc(Pool3 *pool);
void pool3_release(Pool3 *pool, void *object);
// Hands every free object to the vtable's release; returns their number.
size_t pool3_destruct(Pool3 *pool);
