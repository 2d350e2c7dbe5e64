// The halves of a tunnel on their workers: handles, timers and the send half's input queue.
#include "Tunnel/Tunnel.h"
#include "Tunnel/TunnelClock.h"
#include "common/Packet.h"
#include "Tunnel/TunnelHandle.h"

namespace {

// Runs the send half once: collects the raised events, empties the input queue, does the work,
// then arms the timers with the ticks that the work left in send.
void send_handle(void* object) {
  auto* send = static_cast<TunnelSend*>(object);
  Handle* h = &send->handle;
  uint32_t events = 0;
  for (uint32_t e : {TUNNEL_SEND_IN, TUNNEL_SEND_GROUP_TIMEOUT, TUNNEL_SEND_CACHE_OUT, TUNNEL_SEND_NET_INFO_UPDATE}) {
    if (handle_events_is_on_consume(h, e)) events |= e;
  }
  struct list_head packets;
  INIT_LIST_HEAD(&packets);
  bool is_poll = false;
  if (events & TUNNEL_SEND_IN) is_poll = queue8_dequeue_list_try_is_poll(send->in_queue, &packets);
  tunnel_send_handle_events(send, events, &packets);
  tick32_t now = get_now_tick();
  // In poll mode producers do not signal, so the handle must wake itself on the next tick or
  // queued packets would wait.
  if (is_poll) timer_oneshot_set(&send->in_timer, now + 1);
  // Armed on every run, so a group also times out when there is no traffic.
  timer_oneshot_set(&send->group_timeout_timer, send->group_timeout_timer_tick);
  if (send->is_cache_out_timer) timer_oneshot_set(&send->cache_out_timer, send->cache_out_timer_tick);
}

void recv_handle(void* object) {
  auto* recv = static_cast<TunnelRecv*>(object);
  Handle* h = &recv->handle;
  uint32_t events = 0;
  for (uint32_t e : {TUNNEL_RECV_IN, TUNNEL_RECV_NET_INFO_UPDATE}) {
    if (handle_events_is_on_consume(h, e)) events |= e;
  }
  tunnel_recv_handle_events(recv, events);
}

// These callbacks only raise an event; each half applies queued address changes in its own handle.
void notify_send(void* object) { handle_notify(&static_cast<Tunnel*>(object)->send.handle, TUNNEL_SEND_NET_INFO_UPDATE); }
void notify_recv(void* object) { handle_notify(&static_cast<Tunnel*>(object)->recv.handle, TUNNEL_RECV_NET_INFO_UPDATE); }

}  // namespace

// Builds queue, handles and timers but starts nothing. The callbacks and timers keep pointers into
// t, so the tunnel must not move afterwards.
void tunnel_prepare(Tunnel* t, uint32_t send_worker, uint32_t recv_worker) {
  TunnelSend* send = &t->send;
  TunnelRecv* recv = &t->recv;
  send->net_info.notify = notify_send;
  send->net_info.notify_object = t;
  recv->net_info.notify = notify_recv;
  recv->net_info.notify_object = t;
  send->in_queue = queue8_new_for(1);
  send->in_queue_slot = queue8_slot_from(send->in_queue);
  HandleConfig sc{send, send->name, send_handle, "tunnel_send_handle", send_worker};
  handle_construct(&send->handle, &sc);
  tunnel_timer_construct(&send->in_timer, &send->handle, TUNNEL_SEND_IN, true);
  tunnel_timer_construct(&send->cache_out_timer, &send->handle, TUNNEL_SEND_CACHE_OUT, true);
  tunnel_timer_construct(&send->group_timeout_timer, &send->handle, TUNNEL_SEND_GROUP_TIMEOUT, true);
  HandleConfig rc{recv, recv->name, recv_handle, "tunnel_recv_handle", recv_worker};
  handle_construct(&recv->handle, &rc);
}

void tunnel_run(Tunnel* t) {
  handle_run(&t->send.handle);
  handle_run(&t->recv.handle);
  // Gives the send half a first run even without traffic, because the group timeout timer is armed
  // only in send_handle.
  handle_notify(&t->send.handle, TUNNEL_SEND_IN);
}

// Both handles must have stopped before the queue is emptied and deleted, as send_handle reads it.
// Callers of tunnel_send_in must have finished too, since the queue pointer becomes null.
void tunnel_stop(Tunnel* t) {
  for (Handle* h : {&t->send.handle, &t->recv.handle}) {
    tunnel_handle_stop_wait(h);
  }
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue8_dequeue_list_try_is_poll(t->send.in_queue, &rest);
  packet_delete_list(&rest);
  queue8_delete(t->send.in_queue);
  t->send.in_queue = nullptr;
  handle_destruct(&t->send.handle);
  handle_destruct(&t->recv.handle);
}

// Notifies only when the queue asks for it; in poll mode the one-tick timer finds the packets.
void tunnel_send_in(TunnelSend* send, struct list_head* packets) {
  if (queue8_enqueue_list_is_signal(send->in_queue, packets, &send->in_queue_slot)) {
    handle_notify(&send->handle, TUNNEL_SEND_IN);
  }
}

// Packets must be on in_packets before this call; with an empty list the run ends early.
void tunnel_recv_in(TunnelRecv* recv) { handle_notify_run_in_place(&recv->handle, TUNNEL_RECV_IN); }
