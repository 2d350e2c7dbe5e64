// The group on its worker: the handle, its queues and timers.
#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelGroup.h"
#include "common/Packet.h"
#include "Tunnel/TunnelHandle.h"

namespace {

// Adds are handled before reports and sends, so a tunnel that joins in this pass can already take
// the reports and packets handled further down.
void group_handle(void* object) {
  auto* g = static_cast<TunnelGroup*>(object);
  Handle* h = &g->handle;
  tunnel_now_refresh();
  bool update = false;
  if (handle_events_is_on_consume(h, TUNNEL_GROUP_ADD)) {
    // The count before the drain shows whether this pass brought the group its first tunnel: 0 to
    // 2 sets update, 2 to 3 does not.
    uint32_t had = g->tunnels_num;
    struct list_head list;
    INIT_LIST_HEAD(&list);
    queue_dequeue_list(&g->add_queue, &list);
    while (!list_empty(&list)) {
      auto* arg = list_entry(list.next, TunnelAddArg, list);
      list_del(&arg->list);
      tunnel_group_add_impl(g, arg);
      delete arg;
    }
    update = had == 0 && g->tunnels_num > 0;
  }
  // The event is tested first on purpose: with update on the left, the short circuit would leave a
  // pending event unconsumed and cause a second update.
  if (handle_events_is_on_consume(h, TUNNEL_GROUP_UPDATE_IS_SENDABLE) || update) {
    tunnel_group_update_is_sendable(g);
    // The timer fires once, so the periodic update goes on only because each update arms the next.
    if (g->is_update_is_sendable_timer) timer_oneshot_set(&g->update_is_sendable_timer, g->update_is_sendable_timer_tick);
  }
  if (handle_events_is_on_consume(h, TUNNEL_GROUP_IN_GROUP_RECV_MSG)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    queue_dequeue_list(&g->in_group_recv_msg_queue, &list);
    while (!list_empty(&list)) {
      Packet* p = list_entry(list.next, Packet, list);
      list_del(&p->list);
      // The id is checked before it indexes the array. An id out of range or an empty slot gives
      // null and the report is dropped; the packet is deleted here either way, so the callee must
      // not keep it.
      Tunnel* t = p->tunnel_id < TUNNEL_GROUP_TUNNELS_NUM ? g->tunnels[p->tunnel_id] : nullptr;
      if (t != nullptr) tunnel_group_in_group_recv_msg_impl(g, t, p);
      packet_delete(p);
    }
  }
  if (handle_events_is_on_consume(h, TUNNEL_GROUP_SEND)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    bool is_poll = queue8_dequeue_list_try_is_poll(g->send_queue, &list);
    tunnel_group_spread(g, &list);
    // When the dequeue asks for polling, the timer raises the send event again one tick later.
    if (is_poll) timer_oneshot_set(&g->send_timer, get_now_tick() + 1);
  }
}

}  // namespace

void tunnel_group_run(TunnelGroup* g, uint32_t worker) {
  queue_construct(&g->add_queue);
  queue_construct(&g->in_group_recv_msg_queue);
  g->send_queue = queue8_new();
  g->send_queue_slot = queue8_slot_from(g->send_queue);
  HandleConfig c{g, g->name, group_handle, "tunnel_group_handle", worker};
  handle_construct(&g->handle, &c);
  tunnel_timer_construct(&g->send_timer, &g->handle, TUNNEL_GROUP_SEND, true);
  tunnel_timer_construct(&g->update_is_sendable_timer, &g->handle, TUNNEL_GROUP_UPDATE_IS_SENDABLE, true);
  g->is_running = true;
  handle_run(&g->handle);
  // Raised by hand after the slot was taken, so the handler makes a first dequeue without waiting
  // for a producer.
  handle_notify(&g->handle, TUNNEL_GROUP_SEND);
}

// Only the handle: the queues stay until tunnel_group_runtime_destruct, because the
// receive halves of the group's tunnels may still hand reports in until they stop.
void tunnel_group_stop(TunnelGroup* g) {
  if (g->is_running) tunnel_handle_stop_wait(&g->handle);
}

// A group that was never run has no queues to free and returns at once. tunnel_group_stop leaves
// is_running set, so the cleanup still happens after it.
void tunnel_group_runtime_destruct(TunnelGroup* g) {
  if (!g->is_running) return;
  tunnel_handle_stop_wait(&g->handle);
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue8_dequeue_list_try_is_poll(g->send_queue, &rest);
  packet_delete_list(&rest);
  queue_dequeue_list(&g->in_group_recv_msg_queue, &rest);
  packet_delete_list(&rest);
  queue_dequeue_list(&g->add_queue, &rest);
  while (!list_empty(&rest)) {
    auto* arg = list_entry(rest.next, TunnelAddArg, list);
    list_del(&arg->list);
    delete arg;
  }
  queue8_delete(g->send_queue);
  queue_destruct(&g->add_queue);
  queue_destruct(&g->in_group_recv_msg_queue);
  handle_destruct(&g->handle);
  g->is_running = false;
}

// Takes over arg: the handler deletes it after the add, or tunnel_group_runtime_destruct does if
// it is still queued.
void tunnel_group_add(TunnelGroup* g, TunnelAddArg* arg) {
  if (queue_enqueue_is_signal(&g->add_queue, &arg->list)) handle_notify(&g->handle, TUNNEL_GROUP_ADD);
}

void tunnel_group_in_group_recv_msg(TunnelGroup* g, Packet* packet) {
  if (queue_enqueue_is_signal(&g->in_group_recv_msg_queue, &packet->list)) {
    handle_notify(&g->handle, TUNNEL_GROUP_IN_GROUP_RECV_MSG);
  }
}

void tunnel_group_send(TunnelGroup* g, struct list_head* packets, Queue8Slot* slot) {
  if (queue8_enqueue_list_is_signal(g->send_queue, packets, slot)) handle_notify(&g->handle, TUNNEL_GROUP_SEND);
}
