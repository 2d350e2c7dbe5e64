#include "Tunnel/TunnelLine.h"

#include <cstdio>

#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelMod.h"
#include "common/Packet.h"
#include "common/log.h"
#include "common/sem.h"

namespace {

void stop_handle(Handle* h) {
  sem_t done;
  sem_init(&done, 0, 0);
  handle_stop(h, sem_post_as_callback(&done));
  sem_wait_wrap(&done, 1);
  sem_destroy(&done);
}

void recv_line_handle(void* object) {
  auto* line = static_cast<TunnelRecvLine*>(object);
  tunnel_now_refresh();
  if (handle_events_is_on_consume(&line->handle, TUNNEL_RECV_LINE_REGISTER)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    queue_dequeue_list(&line->register_queue, &list);
    while (!list_empty(&list)) {
      auto* arg = list_entry(list.next, TunnelRegisterArg, list);
      list_del(&arg->list);
      line->tunnel_recvs[tunnel_key_to_u64(arg->tunnel->key)] = &arg->tunnel->recv;
      LOG_NOTICE("%s register: %s", line->name, arg->tunnel->recv.name);
      delete arg;
    }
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
      if (list_empty(&recv->in_packets)) list_add_tail(&recv->in_list, &line->in_tunnel_recvs);
      list_move_tail(&p->list, &recv->in_packets);
    }
    while (!list_empty(&line->in_tunnel_recvs)) {
      TunnelRecv* recv = list_entry(line->in_tunnel_recvs.next, TunnelRecv, in_list);
      list_del(&recv->in_list);
      tunnel_recv_in(recv);
    }
    if (!list_empty(&no_tunnel)) tunnel_firewall_in(&line->mod->firewall, &no_tunnel);
    if (is_poll) timer_oneshot_set(&line->in_timer, get_now_tick() + 1);
  }
}

void send_line_handle(void* object) {
  auto* line = static_cast<TunnelSendLine*>(object);
  if (handle_events_is_on_consume(&line->handle, TUNNEL_SEND_LINE_REGISTER)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    queue_dequeue_list(&line->register_queue, &list);
    while (!list_empty(&list)) {
      auto* arg = list_entry(list.next, TunnelRegisterArg, list);
      list_del(&arg->list);
      line->tunnel_sends[tunnel_key_to_u64(arg->tunnel->key)] = &arg->tunnel->send;
      LOG_NOTICE("%s register: %s", line->name, arg->tunnel->send.name);
      delete arg;
    }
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
  line->in_queue = queue8_new_for(1);
  queue_construct(&line->register_queue);
  HandleConfig c{line, line->name, recv_line_handle, "tunnel_recv_line_handle", worker};
  handle_construct(&line->handle, &c);
  TimerOneshotConfig tc{&line->handle, TUNNEL_RECV_LINE_IN};
  timer_oneshot_construct(&line->in_timer, &tc);
  return line;
}

void tunnel_recv_line_run(TunnelRecvLine* line) {
  timer_oneshot_run(&line->in_timer);
  line->in_queue_slot = queue8_slot_from(line->in_queue);
  handle_run(&line->handle);
  handle_notify(&line->handle, TUNNEL_RECV_LINE_IN);
}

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

void tunnel_recv_line_delete(TunnelRecvLine* line) {
  stop_handle(&line->handle);
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue8_dequeue_list_try_is_poll(line->in_queue, &rest);
  list_splice_tail_init(&line->in_packets, &rest);
  packet_delete_list(&rest);
  queue_dequeue_list(&line->register_queue, &rest);
  while (!list_empty(&rest)) {
    auto* arg = list_entry(rest.next, TunnelRegisterArg, list);
    list_del(&arg->list);
    delete arg;
  }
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

void tunnel_send_line_delete(TunnelSendLine* line) {
  stop_handle(&line->handle);
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue_dequeue_list(&line->register_queue, &rest);
  while (!list_empty(&rest)) {
    auto* arg = list_entry(rest.next, TunnelRegisterArg, list);
    list_del(&arg->list);
    delete arg;
  }
  queue_destruct(&line->register_queue);
  handle_destruct(&line->handle);
  delete line;
}
