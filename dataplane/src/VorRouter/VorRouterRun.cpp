// The active router: its handle on one worker, the up and down queues that feed it, the
// timers that make it poll and age, and the entries its neighbours call.
#include <semaphore.h>

#include "NetInfo/NetInfoMod.h"
#include "ThreadPool/ThreadPool.h"
#include "VorEndpoint/VorEndpoint.h"
#include "VorRouter/VorRouter.h"
#include "common/sem.h"
#include "common/time_utils.h"

namespace {

// These two adapters turn the sink's untyped object back into the endpoint, so the router can call
// it through plain function pointers and a test can plug in something else.
Queue8Slot endpoint_slot(void* object) { return vor_endpoint_up_queue_slot_get(static_cast<VorEndpoint*>(object)); }
void endpoint_in_up(void* object, struct list_head* packets, Queue8Slot* slot) {
  vor_endpoint_in_up(static_cast<VorEndpoint*>(object), packets, slot);
}

// The scan runs once a second while the table holds entries; the first entry (the batch
// functions mark it) starts it in the same run.
void scan_arm_if_first(VorRouter* self) {
  // Raising SCAN on the handle, rather than setting the timer, lets the SCAN test at the end of
  // vor_router_handle pick it up, so this has to run before that test. While scan_armed is true
  // nothing is raised, and a steady flow of batches does not cause a scan per batch.
  if (self->lines[0]->is_any_tuple && !self->scan_armed) {
    self->scan_armed = true;
    handle_events_set_is_on(&self->handle, VOR_ROUTER_SCAN);
  }
}

}  // namespace

VorRouterUpSink vor_router_endpoint_up_sink(VorEndpoint* endpoint) { return {endpoint, endpoint_slot, endpoint_in_up}; }

void vor_router_run(VorRouter* self) {
  self->up_queue = queue8_new();
  self->down_queue = queue8_new();
  SchedInfo si{};
  si.type = SCHED_VOR_ROUTER;
  si.router.dev_id = self->config.dev_id;
  self->worker_thread_id = sched_worker_thread_id(&si);
  HandleConfig hc{self, self->lines[0]->name, vor_router_handle, "vor_router_handle", self->worker_thread_id};
  handle_construct(&self->handle, &hc);
  TimerOneshotConfig up{&self->handle, VOR_ROUTER_UP}, down{&self->handle, VOR_ROUTER_DOWN},
      scan{&self->handle, VOR_ROUTER_SCAN};
  timer_oneshot_construct(&self->up_timer, &up);
  timer_oneshot_construct(&self->down_timer, &down);
  timer_oneshot_construct(&self->scan_timer, &scan);
  // Running a timer gives it no deadline here; the handler sets one when a queue asks for polling
  // or the tuple table holds entries.
  timer_oneshot_run(&self->up_timer);
  timer_oneshot_run(&self->down_timer);
  timer_oneshot_run(&self->scan_timer);
  self->is_running = true;
  self->scan_armed = false;
  handle_run(&self->handle);
  handle_notify(&self->handle, VOR_ROUTER_ADD | VOR_ROUTER_ROUTE);  // what was queued before the start
}

// A router that is not running returns at once, so a second call does nothing. Neighbours must
// have ceased to use the queue entries before this, as those reach the queues and handle without
// looking at is_running.
void vor_router_stop(VorRouter* self) {
  if (!self->is_running) return;
  sem_t sem;
  sem_init(&sem, 0, 0);
  handle_stop(&self->handle, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, 1);
  sem_destroy(&sem);
  self->is_running = false;
  // With the handle stopped, this function is the only consumer left. It runs synchronously on a
  // pool thread, so the queues outlive the drain and the packets are deleted there.
  thread_pool_add_sync_fn(&g_thread_pool, [self] {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    queue8_dequeue_list_try_is_poll(self->up_queue, &packets);
    queue8_dequeue_list_try_is_poll(self->down_queue, &packets);
    packet_delete_list(&packets);
  });
  handle_destruct(&self->handle);
  queue8_delete(self->up_queue);
  queue8_delete(self->down_queue);
  self->up_queue = self->down_queue = nullptr;
}

NetDevRecvChannelConfig vor_router_up_channel_config(VorRouter* self) {
  return {self, vor_router_in_up, vor_router_up_queue_slot_get};
}

Queue8Slot vor_router_up_queue_slot_get(void* object) {
  auto* self = static_cast<VorRouter*>(object);
  // The notify makes the worker look at the queue once for the new producer, even if nothing has
  // been enqueued yet; an empty list is fine for the handler.
  Queue8Slot slot = queue8_slot_from(self->up_queue);
  handle_notify(&self->handle, VOR_ROUTER_UP);
  return slot;
}

void vor_router_in_up(void* object, struct list_head* packets, NetDevRecvChannel* channel) {
  auto* self = static_cast<VorRouter*>(object);
  // The worker is woken only when the enqueue asks for it, which spares a notify per batch.
  if (queue8_enqueue_list_is_signal(self->up_queue, packets, &channel->slot)) handle_notify(&self->handle, VOR_ROUTER_UP);
}

Queue8Slot vor_router_down_queue_slot_get(void* object) {
  auto* self = static_cast<VorRouter*>(object);
  Queue8Slot slot = queue8_slot_from(self->down_queue);
  handle_notify(&self->handle, VOR_ROUTER_DOWN);
  return slot;
}

void vor_router_in_down(void* object, struct list_head* packets, Queue8Slot* slot) {
  auto* self = static_cast<VorRouter*>(object);
  if (queue8_enqueue_list_is_signal(self->down_queue, packets, slot)) handle_notify(&self->handle, VOR_ROUTER_DOWN);
}

// The ADD and ROUTE tests are joined with | and not ||, so both events are consumed in one run and
// the queued work is applied once.
void vor_router_handle(void* object) {
  auto* self = static_cast<VorRouter*>(object);
  tick32_t now = update_get_now_tick();
  Handle* h = &self->handle;
  // Routes and tables first, so that the batches below see them.
  if (handle_events_is_on_consume(h, VOR_ROUTER_ADD) | handle_events_is_on_consume(h, VOR_ROUTER_ROUTE))
    vor_router_apply_queued(self);
  if (handle_events_is_on_consume(h, VOR_ROUTER_UP)) {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    bool poll = queue8_dequeue_list_try_is_poll(self->up_queue, &packets);
    vor_router_handle_up(self, &packets, now);
    // Polling raises UP again one tick later without any producer signal. It ends when a dequeue
    // no longer asks for it.
    if (poll) timer_oneshot_set(&self->up_timer, now + 1);
    scan_arm_if_first(self);
  }
  if (handle_events_is_on_consume(h, VOR_ROUTER_DOWN)) {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    bool poll = queue8_dequeue_list_try_is_poll(self->down_queue, &packets);
    vor_router_handle_down(self, &packets);
    if (poll) timer_oneshot_set(&self->down_timer, now + 1);
    scan_arm_if_first(self);
  }
  if (handle_events_is_on_consume(h, VOR_ROUTER_SCAN)) {
    // The clock is read again because the batches above may have taken time. When no tuples
    // remain, scan_armed turns false and the timer stays unset until a later batch finds an entry.
    self->scan_armed = vor_router_handle_scan(self, update_get_now_tick());
    // The deadline counts from the start of this run: with now at 50000 the next scan is due at
    // 60000, one second later.
    if (self->scan_armed) timer_oneshot_set(&self->scan_timer, now + 10000);
  }
}

void vor_router_net_info_handle(void* object, const NetInfoMsgs* msgs) {
  auto* self = static_cast<VorRouter*>(object);
  for (uint32_t i = 0; i < msgs->msgs_num; i++) {
    const NetInfoMsg& m = msgs->msgs[i];
    // Only updates of a system route table pass. Three of them in one delivery queue three tables
    // in order, and an update without routes queues an empty table.
    if (m.type != NET_INFO_SYSTEM_ROUTE || m.system_route.event != NET_INFO_SYSTEM_ROUTE_UPDATE) continue;
    const SystemRouteTable& t = m.system_route.route_table;
    std::vector<VorNatRoute> routes;
    routes.reserve(t.routes_num);
    for (uint32_t k = 0; k < t.routes_num && k < SYSTEM_ROUTE_TABLE_ROUTES_MAX; k++)
      routes.push_back({t.routes[k].dst.ip, t.routes[k].dst.netmask_len, t.routes[k].prefsrc});
    vor_router_route_table_set(self, std::move(routes));  // the newest one wins at the handler
  }
}

uint32_t vor_router_subscribe_routes(VorRouter* self, NetInfoMod* mod) {
  NetInfoSubscriberConfig c{vor_router_net_info_handle, vor_router_unsubscribe_hook, self, {}, NET_INFO_SYSTEM_ROUTE_UPDATE};
  c.topic.type = NET_INFO_SYSTEM_ROUTE;
  c.topic.system_route.table = SYSTEM_ROUTE_CLASS_MAIN;
  // The reference is taken before subscribing, so the unsubscribe hook has one to drop however
  // early it runs.
  rc_add_weak_ref(&self->rc);
  self->watcher = mod;
  self->dev_subscriber_id = net_info_mod_subscribe(mod, &c);
  return self->dev_subscriber_id;
}

// vor_router_destruct waits for this release, so the router must not be touched after it.
void vor_router_unsubscribe_hook(void* object) { rc_remove_weak_ref(&static_cast<VorRouter*>(object)->rc); }
