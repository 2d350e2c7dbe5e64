/*
 * Spreads the tunnels' halves over workers: each line has a handler with a table from tunnel key
 * to half. Tunnels and datagrams reach a line through its queues, so the table is changed on the
 * line's worker alone and needs no lock. The receive handler sorts a batch by tunnel, runs each
 * receive half on its share and gives the rest to the firewall, while the send handler only
 * registers. Deleting a line first waits for its handler to stop, then frees what is still queued.
 */
#include "Tunnel/TunnelLine.h"

#include <cstdio>

#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelHandle.h"
#include "Tunnel/TunnelMod.h"
#include "common/Packet.h"
#include "common/log.h"

namespace {

// Takes every queued registration and hands each tunnel to add (the line's table).
template <typename F>
void drain_register_queue(Queue* queue, F add) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(queue, &list);
  while (!list_empty(&list)) {
    auto* arg = list_entry(list.next, TunnelRegisterArg, list);
    list_del(&arg->list);
    // Only the record is freed here, not the tunnel. The delete functions pass an add that does
    // nothing, to drop records still queued.
    add(arg->tunnel);
    delete arg;
  }
}

// Registrations come before datagrams, so a tunnel queued together with its first datagrams is
// found in the same pass.
void recv_line_handle(void* object) {
  auto* line = static_cast<TunnelRecvLine*>(object);
  tunnel_now_refresh();
  if (handle_events_is_on_consume(&line->handle, TUNNEL_RECV_LINE_REGISTER)) {
    drain_register_queue(&line->register_queue, [line](Tunnel* t) {
      line->tunnel_recvs[tunnel_key_to_u64(t->key)] = &t->recv;
      LOG_NOTICE("%s register: %s", line->name, t->recv.name);
    });
  }
  if (handle_events_is_on_consume(&line->handle, TUNNEL_RECV_LINE_IN)) {
    struct list_head list, no_tunnel;
    INIT_LIST_HEAD(&list);
    INIT_LIST_HEAD(&no_tunnel);
    bool is_poll = queue8_dequeue_list_try_is_poll(line->in_queue, &list);
    while (!list_empty(&list)) {
      Packet* p = list_entry(list.next, Packet, list);
      auto it = line->tunnel_recvs.find(tunnel_key_to_u64(p->tunnel_key));
      if (it == line->tunnel_recvs.end()) {
        list_move_tail(&p->list, &no_tunnel);
        line->no_tunnel_num++;
        continue;
      }
      TunnelRecv* recv = it->second;
      // A half is linked at its first packet of the pass, so it runs once with its whole batch.
      // This relies on tunnel_recv_in leaving in_packets empty: a half with packets left over
      // would not be linked again.
      if (list_empty(&recv->in_packets)) list_add_tail(&recv->in_list, &line->in_tunnel_recvs);
      list_move_tail(&p->list, &recv->in_packets);
    }
    while (!list_empty(&line->in_tunnel_recvs)) {
      TunnelRecv* recv = list_entry(line->in_tunnel_recvs.next, TunnelRecv, in_list);
      list_del(&recv->in_list);
      tunnel_recv_in(recv);
    }
    // The list head lives on this stack, so the firewall must have taken the packets off it before
    // it returns.
    if (!list_empty(&no_tunnel)) tunnel_firewall_in(&line->mod->firewall, &no_tunnel);
    if (is_poll) timer_oneshot_set(&line->in_timer, get_now_tick() + 1);
  }
}

void send_line_handle(void* object) {
  auto* line = static_cast<TunnelSendLine*>(object);
  if (handle_events_is_on_consume(&line->handle, TUNNEL_SEND_LINE_REGISTER)) {
    drain_register_queue(&line->register_queue, [line](Tunnel* t) {
      line->tunnel_sends[tunnel_key_to_u64(t->key)] = &t->send;
      LOG_NOTICE("%s register: %s", line->name, t->send.name);
    });
  }
}

}  // namespace

TunnelRecvLine* tunnel_recv_line_new(TunnelMod* mod, uint32_t line_id, uint32_t worker) {
  auto* line = new TunnelRecvLine{};
  line->id = line_id;
  snprintf(line->name, sizeof(line->name), "tunnel_recv_lines[%u]", line_id);
  line->mod = mod;
  INIT_LIST_HEAD(&line->in_tunnel_recvs);
  INIT_LIST_HEAD(&line->in_list);
  INIT_LIST_HEAD(&line->in_packets);
  // Made for one producer, the module's worker, which takes its slot in tunnel_recv_line_run.
  line->in_queue = queue8_new_for(1);
  queue_construct(&line->register_queue);
  HandleConfig c{line, line->name, recv_line_handle, "tunnel_recv_line_handle", worker};
  handle_construct(&line->handle, &c);
  // Built but not started; tunnel_recv_line_run starts it.
  tunnel_timer_construct(&line->in_timer, &line->handle, TUNNEL_RECV_LINE_IN, false);
  return line;
}

void tunnel_recv_line_run(TunnelRecvLine* line) {
  timer_oneshot_run(&line->in_timer);
  line->in_queue_slot = queue8_slot_from(line->in_queue);
  handle_run(&line->handle);
  handle_notify(&line->handle, TUNNEL_RECV_LINE_IN);
}

// The enqueue must leave in_packets empty, since handle_recv links a line for hand-over only when
// it adds the first packet to an empty list.
void tunnel_recv_line_in(TunnelRecvLine* line) {
  if (queue8_enqueue_list_is_signal(line->in_queue, &line->in_packets, &line->in_queue_slot)) {
    handle_notify(&line->handle, TUNNEL_RECV_LINE_IN);
  }
}

void tunnel_recv_line_register(TunnelRecvLine* line, Tunnel* tunnel) {
  auto* arg = new TunnelRegisterArg{};
  arg->tunnel = tunnel;
  if (queue_enqueue_is_signal(&line->register_queue, &arg->list)) handle_notify(&line->handle, TUNNEL_RECV_LINE_REGISTER);
}

// The handler is stopped first, so nothing else touches the queues while they are emptied.
// Datagrams keyed but not yet handed over are freed with the queued ones.
void tunnel_recv_line_delete(TunnelRecvLine* line) {
  tunnel_handle_stop_wait(&line->handle);
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue8_dequeue_list_try_is_poll(line->in_queue, &rest);
  list_splice_tail_init(&line->in_packets, &rest);
  packet_delete_list(&rest);
  drain_register_queue(&line->register_queue, [](Tunnel*) {});
  queue8_delete(line->in_queue);
  queue_destruct(&line->register_queue);
  handle_destruct(&line->handle);
  delete line;
}

TunnelSendLine* tunnel_send_line_new(uint32_t line_id, uint32_t worker) {
  auto* line = new TunnelSendLine{};
  snprintf(line->name, sizeof(line->name), "tunnel_send_lines[%u]", line_id);
  queue_construct(&line->register_queue);
  HandleConfig c{line, line->name, send_line_handle, "tunnel_send_line_handle", worker};
  handle_construct(&line->handle, &c);
  return line;
}

void tunnel_send_line_run(TunnelSendLine* line) { handle_run(&line->handle); }

void tunnel_send_line_register(TunnelSendLine* line, Tunnel* tunnel) {
  auto* arg = new TunnelRegisterArg{};
  arg->tunnel = tunnel;
  if (queue_enqueue_is_signal(&line->register_queue, &arg->list)) handle_notify(&line->handle, TUNNEL_SEND_LINE_REGISTER);
}

// Frees queued records without registering them. The send halves in the table belong to their
// tunnels and are left alone.
void tunnel_send_line_delete(TunnelSendLine* line) {
  tunnel_handle_stop_wait(&line->handle);
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  drain_register_queue(&line->register_queue, [](Tunnel*) {});
  queue_destruct(&line->register_queue);
  handle_destruct(&line->handle);
  delete line;
}
