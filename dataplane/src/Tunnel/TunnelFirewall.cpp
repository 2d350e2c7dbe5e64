/*
 * Decides whether a datagram without a tunnel may open one, and asks the module to add it. Receive
 * lines queue packets through tunnel_firewall_in; the handle later drains the queue and tests each
 * packet for form, then sender, then request rate. Refused and accepted packets alike stay on the
 * batch list, which is freed once at the end.
 */
#include "Tunnel/TunnelFirewall.h"

#include <cstring>

#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelHandle.h"
#include "Tunnel/TunnelMod.h"
#include "common/Packet.h"
#include "common/log.h"

namespace {

// With ALLOW just listed senders pass, so an empty list refuses everyone; otherwise listed senders
// are refused and an empty list accepts everyone.
bool firewall_accepts(const TunnelFirewall* fw, uint16_t sender) {
  const TunnelFirewallAccessControlInfo* ac = &fw->access_control[TUNNEL_FIREWALL_IN];
  if (ac->apply_op == TUNNEL_FIREWALL_ALLOW) {
    for (uint32_t i = 0; i < ac->allow_dev_ids_num && i < TUNNEL_FIREWALL_DEV_IDS_MAX; i++) {
      if (ac->allow_dev_ids[i] == sender) return true;
    }
    return false;
  }
  for (uint32_t i = 0; i < ac->deny_dev_ids_num && i < TUNNEL_FIREWALL_DEV_IDS_MAX; i++) {
    if (ac->deny_dev_ids[i] == sender) return false;
  }
  return true;
}

void firewall_handle(void* object) {
  auto* fw = static_cast<TunnelFirewall*>(object);
  tick32_t now = tunnel_now_refresh();
  // The event is consumed before the queue is drained, so input arriving after the drain raises it
  // anew.
  if (!handle_events_is_on_consume(&fw->handle, 1)) return;
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(&fw->in_queue, &list);
  char err[TUNNEL_MSG_ERROR_STR_LEN];
  struct list_head* pos;
  list_for_each(pos, &list) {
    Packet* p = list_entry(pos, Packet, list);
    if (!packet_parse_check_is_valid(p, err)) {
      LOG_INFO("%s recv invalid: packets[%u], %s", fw->name, p->id, err);
      continue;
    }
    uint16_t sender = tunnel_msg_hdr_get_prevhop_dev_id(p->tunnel_msg_hdr);
    uint32_t tid = tunnel_msg_hdr_get_tunnel_id(p->tunnel_msg_hdr);
    if (!firewall_accepts(fw, sender)) {
      fw->refused_num++;
      LOG_INFO("%s drop: direct %s, packets[%u], peer_dev_id %u, tunnel_id %u, link_id %u", fw->name, "IN", p->id, sender,
               tid, p->link_id);
      continue;
    }
    // A window lasts 10000 ticks (1 s) from its first request. The test for 0 opens the first
    // window, whatever window_tick holds.
    if (static_cast<int32_t>(now - fw->window_tick) >= 10000 || fw->window_num == 0) {
      fw->window_tick = now;
      fw->window_num = 0;
    }
    if (fw->window_num >= TUNNEL_FIREWALL_REQUESTS_PER_SEC) {
      fw->refused_num++;
      LOG_INFO("%s drop rate: packets[%u], peer_dev_id %u, tunnel_id %u, link_id %u", fw->name, p->id, sender, tid,
               p->link_id);
      continue;
    }
    fw->window_num++;
    fw->accepted_num++;
    // Requests for the same key are not merged: each spends one slot of the window.
    auto* a = new TunnelAddArg{};
    a->key = {fw->mod->dev_id, sender, tid};
    a->link_id = p->link_id;
    a->role = TUNNEL_ROLE_SERVER;
    tunnel_mod_add_tunnel(fw->mod, a);
  }
  // The datagrams that open a tunnel are not delivered.
  packet_delete_list(&list);
}

}  // namespace

bool tunnel_firewall_config_is_valid(const TunnelFirewallConfigInfo* info) {
  return info != nullptr && tunnel_mod_config_passes("firewall", info, &g_type_TunnelFirewallConfigInfo);
}

void tunnel_firewall_construct(TunnelFirewall* fw, const TunnelFirewallConfig* c) {
  snprintf(fw->name, sizeof(fw->name), "firewalls[%u]", c->mod->dev_id);
  fw->mod = c->mod;
  memcpy(fw->access_control, c->info.access_control, sizeof(fw->access_control));
  fw->window_tick = 0;
  fw->window_num = 0;
  queue_construct(&fw->in_queue);
  HandleConfig hc{fw, fw->name, firewall_handle, "tunnel_firewall_handle", 0};
  handle_construct(&fw->handle, &hc);
}

void tunnel_firewall_run(TunnelFirewall* fw) { handle_run(&fw->handle); }

void tunnel_firewall_destruct(TunnelFirewall* fw) {
  // The handle must be stopped first, so that it does not work on the queue while the rest is
  // freed.
  tunnel_handle_stop_wait(&fw->handle);
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  queue_dequeue_list(&fw->in_queue, &rest);
  packet_delete_list(&rest);
  queue_destruct(&fw->in_queue);
  handle_destruct(&fw->handle);
}

void tunnel_firewall_in(TunnelFirewall* fw, struct list_head* packets) {
  if (list_empty(packets)) return;
  // One run drains the whole queue, so a notify is needed only when the enqueue asks for it.
  if (queue_enqueue_list_is_signal(&fw->in_queue, packets)) handle_notify(&fw->handle, 1);
}
