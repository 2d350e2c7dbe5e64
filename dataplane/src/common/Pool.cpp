/*
 * Keeps freed objects for reuse, so that allocation and release on a worker mostly touch that
 * worker's own lists without a lock. In the Pool2 half an object belongs to the worker encoded in
 * its id: freed on another worker, it is batched, passed to the pool's handler, sorted by owner
 * and sent back to the owner's free list. Notifications and one-shot timers drive these hops, so
 * pool2_run has to follow pool2_construct. The Pool3 half has no owners: an object stays with the
 * thread that released it, and threads outside the pool share one locked list.
 */
#include "common/Pool.h"

#include "ThreadPool/ThreadPool.h"
#include "common/list_utils.h"
#include "common/sem.h"

namespace {

Pool2Node *node_of(const Pool2 *pool, void *object) { return (Pool2Node *)((char *)object + pool->offset_of_node); }
// Reverses node_of, starting from the link inside the node: with offset_of_node 16, an object at
// 1000 has its node at 1016, and taking 16 off again leads back to 1000.
void *object_of(const Pool2 *pool, struct list_head *l) {
  return (char *)container_of(l, Pool2Node, list) - pool->offset_of_node;
}

// The thread type is checked as well as the id, so a poll thread takes the off-worker path even if
// its id is below slots_num. A true result means the id can index slots.
bool on_worker(const Pool2 *pool) {
  return is_pool_thread() && tls_thread_type == THREAD_TYPE_WORKER && get_pool_thread_id() < pool->slots_num;
}

// Runs on the slot's own worker, the same thread that allocates from and releases into these
// lists, which is why free_objects and release_objects need no lock. RECV takes in objects coming
// home; SEND hands foreign ones to the pool's handler.
void pool2_slot_handle(void *arg) {
  Pool2Slot *slot = (Pool2Slot *)arg;
  Pool2 *pool = slot->pool;
  if (handle_events_is_on_consume(&slot->handle, POOL2_EVENT_RECV)) {
    // A true result asks for another look, so the handler wakes itself on the next tick instead of
    // relying on a notification.
    if (queue8_dequeue_list_try_is_poll(slot->recv_queue, &slot->free_objects))
      timer_oneshot_set(&slot->recv_timer, get_now_tick() + 1);
  }
  if (handle_events_is_on_consume(&slot->handle, POOL2_EVENT_SEND)) {
    if (queue8_enqueue_list_is_signal(pool->recv_queue, &slot->release_objects, &slot->pool_recv_queue_slot))
      handle_notify(&pool->handle, POOL2_EVENT_RECV);
  }
}

void pool2_handle(void *arg) {
  Pool2 *pool = (Pool2 *)arg;
  if (handle_events_is_on_consume(&pool->handle, POOL2_EVENT_RECV)) {
    bool was_empty = list_empty(&pool->recv_slots);
    bool is_poll = queue8_dequeue_list_try_is_poll(pool->recv_queue, &pool->recv_objects);
    // Objects released outside the workers join the same list, so one loop sorts both sources by
    // owner.
    queue_dequeue_list(&pool->release_queue, &pool->recv_objects);
    while (struct list_head *l = list_dequeue_impl(&pool->recv_objects)) {
      Pool2Slot *owner = &pool->slots[pool2_object_id_slot(container_of(l, Pool2Node, list)->object_id)];
      list_add_tail(l, &owner->recv_objects);
      // Links the slot once per batch: of three objects for worker 2, only the first adds its
      // recv_list, since linking it again would corrupt recv_slots.
      if (list_item_is_valid(&owner->recv_list)) list_add_tail(&owner->recv_list, &pool->recv_slots);
    }
    if (is_poll) timer_oneshot_set(&pool->recv_timer, get_now_tick() + 1);
    // Only the change from empty to filled starts the timer. Later passes join the batch that is
    // already waiting, so its send time is not pushed back.
    if (was_empty && !list_empty(&pool->recv_slots))
      timer_oneshot_set(&pool->send_timer, get_now_tick() + POOL2_BATCH_TICKS);
  }
  if (handle_events_is_on_consume(&pool->handle, POOL2_EVENT_SEND)) {
    while (struct list_head *l = list_dequeue_impl(&pool->recv_slots)) {
      Pool2Slot *slot = container_of(l, Pool2Slot, recv_list);
      if (queue8_enqueue_list_is_signal(slot->recv_queue, &slot->recv_objects, &slot->recv_queue_slot))
        handle_notify(&slot->handle, POOL2_EVENT_RECV);
    }
  }
}

void timer_init(TimerOneshot *t, Handle *h, uint32_t event) {
  TimerOneshotConfig c{h, event};
  timer_oneshot_construct(t, &c);
}

}  // namespace

bool pool2_config_is_valid(const Pool2Config *config) {
  return config && config->vtable.alloc && config->vtable.release && config->offset_of_node >= 0;
}

void pool2_construct(Pool2 *pool, const Pool2Config *config) {
  pool->vtable = config->vtable;
  pool->offset_of_node = config->offset_of_node;
  // The worker count is read once and fixes the number of slots, so the thread pool has to be set
  // up before this pool.
  pool->slots_num = g_thread_pool.threads_num[THREAD_TYPE_WORKER];
  pool->slots = new Pool2Slot[pool->slots_num];
  for (uint32_t i = 0; i < pool->slots_num; i++) {
    Pool2Slot *s = &pool->slots[i];
    s->pool = pool;
    s->slot_id = i;
    INIT_LIST_HEAD(&s->free_objects);
    INIT_LIST_HEAD(&s->release_objects);
    // Ids start at the slot number and grow by 1 << POOL2_SLOT_BITS, so the low bits keep naming
    // the owner: worker 3 hands out 3, then 3 + (1 << POOL2_SLOT_BITS), and so on. This needs
    // slots_num to fit in those bits.
    s->object_id = i;
    s->pool_recv_queue_slot = Queue8Slot{};
    s->recv_list.next = s->recv_list.prev = nullptr;
    INIT_LIST_HEAD(&s->recv_objects);
    s->recv_queue = queue8_new_for(1);
    s->recv_queue_slot = queue8_slot_from(s->recv_queue);
    timer_init(&s->recv_timer, &s->handle, POOL2_EVENT_RECV);
    timer_init(&s->send_timer, &s->handle, POOL2_EVENT_SEND);
    HandleConfig hc{s, "", pool2_slot_handle, "pool2_slot_handle", i};
    handle_construct(&s->handle, &hc);
  }
  INIT_LIST_HEAD(&pool->recv_slots);
  INIT_LIST_HEAD(&pool->recv_objects);
  pool->recv_queue = queue8_new_for(pool->slots_num);
  timer_init(&pool->recv_timer, &pool->handle, POOL2_EVENT_RECV);
  timer_init(&pool->send_timer, &pool->handle, POOL2_EVENT_SEND);
  SchedInfo info = {};
  info.type = SCHED_UNSPEC;
  HandleConfig hc{pool, "", pool2_handle, "pool2_handle", sched_worker_thread_id(&info)};
  handle_construct(&pool->handle, &hc);
  queue_construct(&pool->release_queue);
}

// Gives each slot its producer place in the pool's queue, left empty by construct, before the
// slot's first notification. The notifications make the handlers look at their queues once without
// waiting for a producer.
void pool2_run(Pool2 *pool) {
  for (uint32_t i = 0; i < pool->slots_num; i++) {
    Pool2Slot *s = &pool->slots[i];
    timer_oneshot_run(&s->recv_timer);
    timer_oneshot_run(&s->send_timer);
    handle_run(&s->handle);
    s->pool_recv_queue_slot = queue8_slot_from(pool->recv_queue);
    handle_notify(&s->handle, POOL2_EVENT_RECV);
  }
  timer_oneshot_run(&pool->recv_timer);
  timer_oneshot_run(&pool->send_timer);
  handle_run(&pool->handle);
  handle_notify(&pool->handle, POOL2_EVENT_RECV);
}

// A worker tries its own free list before vtable.alloc; other threads go straight to vtable.alloc.
// The contents of a reused object are not reset here.
void *pool2_alloc(Pool2 *pool) {
  if (!on_worker(pool)) {
    void *object = pool->vtable.alloc();
    Pool2Node *node = node_of(pool, object);
    node->list.next = node->list.prev = nullptr;
    node->object_id = 0;  // counts as worker 0's
    return object;
  }
  Pool2Slot *s = &pool->slots[get_pool_thread_id()];
  void *object;
  if (struct list_head *l = list_dequeue_impl(&s->free_objects)) {
    object = object_of(pool, l);
  } else {
    object = pool->vtable.alloc();
    Pool2Node *node = node_of(pool, object);
    node->list.next = node->list.prev = nullptr;
  }
  // A new id on each worker allocation tells two uses of the same memory apart, while the owner
  // bits stay those of this worker.
  node_of(pool, object)->object_id = s->object_id;
  s->object_id += 1ull << POOL2_SLOT_BITS;
  return object;
}

void pool2_release(Pool2 *pool, void *object) {
  Pool2Node *node = node_of(pool, object);
  if (!on_worker(pool)) {
    if (queue_enqueue_is_signal(&pool->release_queue, &node->list)) handle_notify(&pool->handle, POOL2_EVENT_RECV);
    return;
  }
  Pool2Slot *s = &pool->slots[get_pool_thread_id()];
  if (pool2_object_id_slot(node->object_id) == s->slot_id) {
    // Added at the head, where the next allocation takes from, so the memory used last, likely
    // still cached, is reused first.
    list_add(&node->list, &s->free_objects);
    return;
  }
  if (list_enqueue_is_signal(&s->release_objects, &node->list))
    timer_oneshot_set(&s->send_timer, get_now_tick() + POOL2_BATCH_TICKS);
}

// Splits the list by owner in one pass and leaves it empty. Own objects become available at once;
// foreign ones wait for the send timer, which is armed only if release_objects was empty before,
// since otherwise an earlier release has armed it.
void pool2_release_list(Pool2 *pool, struct list_head *list) {
  if (list_empty(list)) return;
  if (!on_worker(pool)) {
    if (queue_enqueue_list_is_signal(&pool->release_queue, list)) handle_notify(&pool->handle, POOL2_EVENT_RECV);
    return;
  }
  Pool2Slot *s = &pool->slots[get_pool_thread_id()];
  bool was_empty = list_empty(&s->release_objects);
  struct list_head own;
  INIT_LIST_HEAD(&own);
  while (struct list_head *l = list_dequeue_impl(list)) {
    if (pool2_object_id_slot(container_of(l, Pool2Node, list)->object_id) == s->slot_id) list_add_tail(l, &own);
    else list_add_tail(l, &s->release_objects);
  }
  list_splice_init(&own, &s->free_objects);
  if (was_empty && !list_empty(&s->release_objects))
    timer_oneshot_set(&s->send_timer, get_now_tick() + POOL2_BATCH_TICKS);
}

static size_t release_all(Pool2 *pool, struct list_head *list) {
  size_t n = 0;
  while (struct list_head *l = list_dequeue_impl(list)) {
    pool->vtable.release(object_of(pool, l));
    n++;
  }
  return n;
}

// The handlers move objects between the lists, so they are stopped before anything is drained:
// with 4 workers the wait takes 5 posts, four for the slots and one for the pool. Objects that
// callers still hold are neither freed nor counted.
size_t pool2_destruct(Pool2 *pool) {
  sem_t sem;
  sem_init(&sem, 0, 0);
  for (uint32_t i = 0; i < pool->slots_num; i++) handle_stop(&pool->slots[i].handle, sem_post_as_callback(&sem));
  handle_stop(&pool->handle, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, pool->slots_num + 1);
  sem_destroy(&sem);
  size_t n = 0;
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue8_dequeue_list_try_is_poll(pool->recv_queue, &rest);
  queue_dequeue_list(&pool->release_queue, &rest);
  list_splice_tail_init(&pool->recv_objects, &rest);
  for (uint32_t i = 0; i < pool->slots_num; i++) {
    Pool2Slot *s = &pool->slots[i];
    queue8_dequeue_list_try_is_poll(s->recv_queue, &rest);
    list_splice_tail_init(&s->free_objects, &rest);
    list_splice_tail_init(&s->release_objects, &rest);
    list_splice_tail_init(&s->recv_objects, &rest);
    queue8_delete(s->recv_queue);
  }
  n += release_all(pool, &rest);
  queue8_delete(pool->recv_queue);
  queue_destruct(&pool->release_queue);
  delete[] pool->slots;
  pool->slots = nullptr;
  return n;
}

bool pool3_config_is_valid(const Pool3Config *config) {
  return config && config->vtable.alloc && config->vtable.release && config->offset_of_list >= 0;
}

// One list per pool thread plus a last one for all other threads: 8 pool threads give 9 slots, 0
// to 7 used without a lock and 8 behind other_lock.
void pool3_construct(Pool3 *pool, const Pool3Config *config) {
  pool->vtable = config->vtable;
  pool->offset_of_list = config->offset_of_list;
  pool->slots_num = g_thread_pool.pool_threads_num + 1;
  pool->slots = new Pool3Slot[pool->slots_num];
  for (uint32_t i = 0; i < pool->slots_num; i++) INIT_LIST_HEAD(&pool->slots[i].free_objects);
  mutex_construct(&pool->other_lock);
}

static bool pool3_own_slot(const Pool3 *pool) { return is_pool_thread() && get_pool_thread_id() < pool->slots_num - 1; }

// The lock covers only the list operation. vtable.alloc runs outside it, so a slow allocation does
// not hold up other threads.
void *pool3_alloc(Pool3 *pool) {
  struct list_head *l;
  if (pool3_own_slot(pool)) {
    l = list_dequeue_impl(&pool->slots[get_pool_thread_id()].free_objects);
  } else {
    mutex_lock(&pool->other_lock);
    l = list_dequeue_impl(&pool->slots[pool->slots_num - 1].free_objects);
    mutex_unlock(&pool->other_lock);
  }
  if (l) return (char *)l - pool->offset_of_list;
  void *object = pool->vtable.alloc();
  struct list_head *link = (struct list_head *)((char *)object + pool->offset_of_list);
  link->next = link->prev = nullptr;
  return object;
}

// The object goes to the releasing thread's list whoever allocated it, so a different pool thread
// cannot reuse it from there.
void pool3_release(Pool3 *pool, void *object) {
  struct list_head *link = (struct list_head *)((char *)object + pool->offset_of_list);
  if (pool3_own_slot(pool)) {
    list_add(link, &pool->slots[get_pool_thread_id()].free_objects);
    return;
  }
  mutex_lock(&pool->other_lock);
  list_add(link, &pool->slots[pool->slots_num - 1].free_objects);
  mutex_unlock(&pool->other_lock);
}

// Empties the per-thread lists from the calling thread and takes no lock, so no thread may still
// be allocating or releasing.
size_t pool3_destruct(Pool3 *pool) {
  size_t n = 0;
  for (uint32_t i = 0; i < pool->slots_num; i++) {
    while (struct list_head *l = list_dequeue_impl(&pool->slots[i].free_objects)) {
      pool->vtable.release((char *)l - pool->offset_of_list);
      n++;
    }
  }
  mutex_destruct(&pool->other_lock);
  delete[] pool->slots;
  pool->slots = nullptr;
  return n;
}
