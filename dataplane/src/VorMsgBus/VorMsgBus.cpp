/*
 * Publishes state changes to registered visitors from a single pool handle, so slot callbacks and
 * visits run one after another. Callers queue messages, visitor adds and visitor removes in three
 * separate queues and raise an event; vor_msg_bus_handle drains them. A message goes to its slot's
 * update, which fills a list of visitors to call, while an added visitor is shown the current
 * state at once. Queued items are linked in place, so their memory must last until the remove hook
 * or the semaphore post reports that the bus has finished. The synchronous calls wrap the queued
 * ones and block on a semaphore on the caller's stack.
 */
#include "VorMsgBus/VorMsgBus.h"

#include <cstdio>
#include <cstdlib>

#include "ThreadPool/ThreadPool.h"
#include "common/list_utils.h"
#include "common/sem.h"

VorMsgBus g_vor_msg_bus;
SeqAllocator g_vor_bus_visitor_id_allocator;

namespace {

uint32_t visitor_id_hash(HashTableKey key) { return *(const uint32_t *)key; }
bool visitor_id_equal(HashTableKey a, HashTableKey b) { return *(const uint32_t *)a == *(const uint32_t *)b; }

// The handler calls the slot's functions without null checks, so a slot missing one of them has to
// be rejected here.
bool slot_is_complete(const VorMsgSlot *s) {
  return s && s->visitor_is_valid && s->msg_is_valid && s->update && s->visitor_get_data && s->visitor_add &&
         s->visitor_remove;
}

// The data is fetched from the slot for each visit, so a visitor sees the state at that moment,
// not the message that caused the visit.
void visit(VorMsgBusVisitor *v) { v->visit(v->object, v->slot->visitor_get_data(v)); }

// The bus is done with the visitor: its owner may free it from here on.
void visitor_done(VorMsgBusVisitor *v) {
  // Read before the hook, because the hook may free the visitor. The post comes last: in a
  // synchronous query the hook's context is on the waiter's stack, which is gone once the waiter
  // wakes.
  sem_t *done = v->sync_done;
  if (v->remove_hook) v->remove_hook(v->object);
  if (done) sem_post_wrap(done, 1);
}

void vor_msg_bus_handle(void *object) {
  VorMsgBus *bus = (VorMsgBus *)object;
  if (handle_events_is_on_consume(&bus->handle, VOR_MSG_BUS_UPDATE)) {
    struct list_head msgs;
    INIT_LIST_HEAD(&msgs);
    bool is_poll = queue9_dequeue_list_try_is_poll(&bus->update_queue, &msgs);
    while (struct list_head *l = list_dequeue_impl(&msgs)) {
      VorMsg *msg = container_of(l, VorMsg, list);
      struct list_head visit_list;
      INIT_LIST_HEAD(&visit_list);
      msg->slot->update(msg, &visit_list);
      // The hook runs after the slot's update but before the visits, so vor_msg_bus_update_sync
      // may return while visitors are still to be called.
      Callback hook = msg->remove_hook;
      if (hook.func) callback_run(&hook);  // msg may be reused or freed from here on
      while (struct list_head *vl = list_dequeue_impl(&visit_list))
        visit(container_of(vl, VorMsgBusVisitor, visit_list));
    }
    // In poll mode the next pass comes from the timer, one tick later.
    if (is_poll) timer_oneshot_set(&bus->update_timer, get_now_tick() + 1);
  }
  // Both events are consumed before either is tested; a short-circuited test could leave the
  // second one raised.
  bool adds_on = handle_events_is_on_consume(&bus->handle, VOR_MSG_BUS_VISITOR_ADD);
  bool removes_on = handle_events_is_on_consume(&bus->handle, VOR_MSG_BUS_VISITOR_REMOVE);
  if (adds_on || removes_on) {
    // A visitor's add is queued before its remove. Taking the removes first and the adds
    // second therefore takes the add of every visitor whose remove is taken (here or in
    // an earlier run), and applying the adds first keeps add before remove per visitor,
    // whichever of the two events this run was raised with.
    struct list_head removes, adds;
    INIT_LIST_HEAD(&removes);
    INIT_LIST_HEAD(&adds);
    queue_dequeue_list(&bus->visitor_remove_queue, &removes);
    queue_dequeue_list(&bus->visitor_add_queue, &adds);
    while (struct list_head *l = list_dequeue_impl(&adds)) {
      VorMsgBusVisitor *v = container_of(l, VorMsgBusVisitor, add_list);
      if (v->mode == VOR_MSG_BUS_VISITOR_SUBSCRIBE) {
        hash_table_add(&bus->visitors, v);
        v->slot->visitor_add(v);
        visit(v);  // the current state at once
      } else if (v->mode == VOR_MSG_BUS_VISITOR_QUERY) {
        v->slot->visitor_add(v);
        visit(v);
        v->slot->visitor_remove(v);
        visitor_done(v);
      }
    }
    while (struct list_head *l = list_dequeue_impl(&removes)) {
      VorMsgBusVisitor *v = container_of(l, VorMsgBusVisitor, remove_list);
      // Comparing the pointer as well as the id keeps a different visitor stored under the same id
      // in the table.
      if (hash_table_get(&bus->visitors, &v->id) == v) hash_table_remove(&bus->visitors, v);
      v->slot->visitor_remove(v);
      visitor_done(v);
    }
  }
}

void query_sync_context_visit(void *object, void *data) {
  QuerySyncContext *ctx = (QuerySyncContext *)object;
  ctx->visit(ctx->object, data);
}
void query_sync_context_add_hook(void *object) {
  QuerySyncContext *ctx = (QuerySyncContext *)object;
  if (ctx->add_hook) ctx->add_hook(ctx->object);
}
void query_sync_context_remove_hook(void *object) {
  QuerySyncContext *ctx = (QuerySyncContext *)object;
  if (ctx->remove_hook) ctx->remove_hook(ctx->object);
}

// The synchronous calls wait for the bus's handle: on its own worker they would wait
// for themselves.
void refuse_on_bus_worker(const VorMsgBus *bus, const char *what) {
  // The thread type is tested too, since the thread id alone is compared with a worker's id.
  if (is_pool_thread() && tls_thread_type == THREAD_TYPE_WORKER && get_pool_thread_id() == bus->handle.worker_thread_id) {
    fprintf(stderr, "%s called on the message bus's own worker %u\n", what, get_pool_thread_id());
    abort();
  }
}

}  // namespace

void vor_msg_bus_global_construct() {
  VorMsgBus *bus = &g_vor_msg_bus;
  HashTableConfig hc{offsetof(VorMsgBusVisitor, node), offsetof(VorMsgBusVisitor, id), visitor_id_hash,
                     visitor_id_equal};
  hash_table_construct(&bus->visitors, &hc);
  queue9_construct(&bus->update_queue);
  queue_construct(&bus->visitor_add_queue);
  queue_construct(&bus->visitor_remove_queue);
  SchedInfo info = {};
  info.type = SCHED_UNSPEC;
  HandleConfig cfg{bus, "vor_msg_bus", vor_msg_bus_handle, "vor_msg_bus_handle", sched_worker_thread_id(&info)};
  handle_construct(&bus->handle, &cfg);
  TimerOneshotConfig tc{&bus->handle, VOR_MSG_BUS_UPDATE};
  timer_oneshot_construct(&bus->update_timer, &tc);
  timer_oneshot_run(&bus->update_timer);
  handle_run(&bus->handle);
  // Raised with nothing queued, so that a first pass over update_queue decides whether the timer
  // is armed.
  handle_notify(&bus->handle, VOR_MSG_BUS_UPDATE);
  // Visitors take their ids from this allocator, so none can be built before this point.
  seq_allocator_construct(&g_vor_bus_visitor_id_allocator);
}

void vor_msg_bus_global_destruct() {
  VorMsgBus *bus = &g_vor_msg_bus;
  sem_t sem;
  sem_init(&sem, 0, 0);
  // The handler uses the queues and the table, so they are destroyed only after the stop callback
  // has posted.
  handle_stop(&bus->handle, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, 1);
  sem_destroy(&sem);
  queue9_destruct(&bus->update_queue);
  queue_destruct(&bus->visitor_add_queue);
  queue_destruct(&bus->visitor_remove_queue);
  hash_table_destruct(&bus->visitors);
}

VorMsg vor_msg_from(const VorMsgSlot *slot, const VorMsgConfig *config) {
  VorMsg m;
  m.list.next = m.list.prev = nullptr;
  m.remove_hook = config->remove_hook;
  m.slot = slot;
  return m;
}

bool vor_msg_is_valid(VorMsg *msg) {
  return msg && callback_is_valid(&msg->remove_hook) && slot_is_complete(msg->slot) && msg->slot->msg_is_valid(msg);
}

void vor_msg_bus_update(VorMsgBus *bus, VorMsg *msg) {
  if (queue9_enqueue_is_signal(&bus->update_queue, &msg->list)) handle_notify(&bus->handle, VOR_MSG_BUS_UPDATE);
}

void vor_msg_bus_update_sync(VorMsgBus *bus, VorMsg *msg) {
  refuse_on_bus_worker(bus, "vor_msg_bus_update_sync");
  sem_t sem;
  sem_init(&sem, 0, 0);
  // Replaces any hook the message had and does not put it back.
  msg->remove_hook = sem_post_as_callback(&sem);
  vor_msg_bus_update(bus, msg);
  sem_wait_wrap(&sem, 1);
  sem_destroy(&sem);
}

VorMsgBusVisitor vor_msg_bus_visitor_from(const VorMsgSlot *slot, const VorMsgBusVisitorConfig *config) {
  VorMsgBusVisitor v = {};
  v.mode = config->mode;
  v.object = config->object;
  v.visit = config->visit;
  v.add_hook = config->add_hook;
  v.remove_hook = config->remove_hook;
  v.slot = slot;
  v.sync_done = nullptr;
  v.id = seq_allocator_alloc(&g_vor_bus_visitor_id_allocator);
  return v;
}

bool vor_msg_bus_visitor_config_is_valid(const VorMsgBusVisitorConfig *config) {
  return config && config->object && config->visit;
}

bool vor_msg_bus_visitor_is_valid(VorMsgBusVisitor *v) {
  return v && list_item_is_valid(&v->visit_list) && list_item_is_valid(&v->add_list) &&
         list_item_is_valid(&v->remove_list) && v->object && v->visit && slot_is_complete(v->slot) &&
         v->slot->visitor_is_valid(v);
}

bool vor_msg_bus_visitor_mode_is_need_remove(VorMsgBusVisitorMode mode) {
  return mode == VOR_MSG_BUS_VISITOR_SUBSCRIBE;
}

void vor_msg_bus_visitor_add(VorMsgBus *bus, VorMsgBusVisitor *visitor) {
  // Runs on the caller's thread before queuing; once queued, the worker could already be running
  // the remove hook.
  if (visitor->add_hook) visitor->add_hook(visitor->object);
  if (queue_enqueue_is_signal(&bus->visitor_add_queue, &visitor->add_list))
    handle_notify(&bus->handle, VOR_MSG_BUS_VISITOR_ADD);
}

// Only queues the request: visits can still happen until remove_hook runs. The separate
// remove_list link lets a visitor wait in both queues at once.
void vor_msg_bus_visitor_remove(VorMsgBus *bus, VorMsgBusVisitor *visitor) {
  if (queue_enqueue_is_signal(&bus->visitor_remove_queue, &visitor->remove_list))
    handle_notify(&bus->handle, VOR_MSG_BUS_VISITOR_REMOVE);
}

// The visitor must be in query mode; a subscriber is reported done only on removal, so the wait
// would not end.
void vor_msg_bus_visitor_query_sync(VorMsgBus *bus, VorMsgBusVisitor *visitor) {
  refuse_on_bus_worker(bus, "vor_msg_bus_visitor_query_sync");
  QuerySyncContext ctx;
  ctx.object = visitor->object;
  ctx.visit = visitor->visit;
  ctx.add_hook = visitor->add_hook;
  ctx.remove_hook = visitor->remove_hook;
  sem_init(&ctx.sem, 0, 0);
  visitor->object = &ctx;
  visitor->visit = query_sync_context_visit;
  visitor->add_hook = query_sync_context_add_hook;
  visitor->remove_hook = query_sync_context_remove_hook;
  visitor->sync_done = &ctx.sem;
  vor_msg_bus_visitor_add(bus, visitor);
  sem_wait_wrap(&ctx.sem, 1);
  sem_destroy(&ctx.sem);
  // The worker no longer touches the visitor after the post, so these writes need no lock. The
  // visitor must outlive its own remove_hook here, as that hook runs before the fields are
  // restored.
  visitor->object = ctx.object;
  visitor->visit = ctx.visit;
  visitor->add_hook = ctx.add_hook;
  visitor->remove_hook = ctx.remove_hook;
  visitor->sync_done = nullptr;
}
