/*
 * Builds, checks and frees a tunnel and passes the group's settings on to its two halves.
 * tunnel_new validates the config, refreshes the thread's tick and then constructs the send half
 * and the receive half from the same config; fields the constructors leave out start at zero. Role
 * changes reach the halves as net info messages, loss and speed limit as atomics of the send half.
 * tunnel_delete stops the running handles before it frees the packets both halves still hold.
 */
#include "Tunnel/Tunnel.h"

#include <cstring>
#include <new>
#include <random>

#include "Tunnel/TunnelClock.h"
#include "common/Packet.h"
#include "common/log.h"

namespace {

// The sum is the same with the two device ids swapped, so both ends get one line number if their
// lines_num is equal. Devices 1 and 2, tunnel 3 and 4 lines give 6 % 4 = 2.
uint32_t line_of(const TunnelKey& k, uint32_t lines_num) {
  return lines_num == 0 ? 0 : (uint32_t{k.dev_id} + k.peer_dev_id + k.tunnel_id) % lines_num;
}

// The largest multiple of the sender count not above 16, so that the tuples divide evenly among
// the senders: 3 senders give 15, 4 give 16. No device, or a count of 0, is taken as one sender
// and gives 16.
uint32_t senders_used(const TunnelNetDev* dev) {
  uint32_t n = dev != nullptr && dev->senders_num > 0 ? dev->senders_num : 1;
  return n > 16 ? 16 : 16 / n * n;
}

TunnelNetInfoConfig net_info_config(const TunnelConfig* c, Tunnel* t, const char* name, void (*notify)(void*)) {
  const TunnelEnv* env = c->env;
  TunnelNetInfoConfig n{};
  n.name = name;
  n.tunnel = t;
  n.role = c->role;
  n.link_id = c->link_id;
  n.links = env->links;
  n.links_num = env->links_num;
  n.port = env->port;
  n.enable_client_multi_src_port = env->enable_client_multi_src_port;
  n.enable_udp_checksum = env->tunnel.enable_udp_checksum;
  n.peer_addr = c->peer_addr;
  n.notify = notify;
  n.notify_object = c->notify_object;
  return n;
}

void noop_notify(void*) {}

void send_construct(TunnelSend* send, Tunnel* t, const TunnelConfig* c) {
  const TunnelEnv* env = c->env;
  tick32_t now = get_now_tick();
  snprintf(send->name, sizeof(send->name), "tunnels[%u,%u,%u].send", c->key.dev_id, c->key.peer_dev_id, c->key.tunnel_id);
  send->key = c->key;
  send->tunnel = t;
  send->env = env;
  send->line_id = line_of(c->key, env->lines_num);
  send->last_send_group_send_msg_tick = now;
  // Milliseconds times 10 give ticks of 100 us: 20 ms are 200 ticks.
  send->msg_group_timeout_min_tick = static_cast<int32_t>(env->tunnel.msg_group_timeout_min_ms * 10);
  send->msg_group_timeout_max_tick = static_cast<int32_t>(env->tunnel.msg_group_timeout_max_ms * 10);
  send->group_timeout_timer_tick = now + send->msg_group_timeout_max_tick;
  std::random_device rd;
  // The cast keeps 16 random bits as the first group id. Ids are compared with wrap-around, so
  // numbering need not start at 0.
  send->send_info.group_id = static_cast<wrap16_t>(rd());
  fec_encoder_construct(&send->encoder, env->tunnel.base_loss_pm);
  speed_counter_construct(&send->common_speed_counter);
  speed_counter_construct(&send->encode_speed_counter);
  speed_counter_construct(&send->speed_counter);
  speed_counter_construct(&send->expected_packets_per_sec_counter);
  queue_construct(&send->group_send_msg_queue);
  INIT_LIST_HEAD(&send->cache_packets);
  INIT_LIST_HEAD(&send->ready_packets);
  tunnel_token_bucket_construct(&send->bucket, now);
  send->speed_limit.store(TUNNEL_SPEED_LIMIT_MAX);
  TunnelNetInfoConfig n = net_info_config(c, t, send->name, c->notify_send ? c->notify_send : noop_notify);
  tunnel_net_info_construct(&send->net_info, &n);
  // Copied from the net info built just above, so that a later difference is a real change and not
  // the initial state.
  send->reported_role = send->net_info.role;
  send->reported_link_id = send->net_info.link_id;
  send->reported_peer_addr = send->net_info.peer_addr;
  // link_id is used as an index without a check; tunnel_config_is_valid has bounded it.
  send->net_dev = env->net_devs[c->link_id];
  send->tunnel_used_net_dev_senders_num = senders_used(send->net_dev);
  send->loss_pm.store(env->tunnel.base_loss_pm);
  send->base_loss_pm.store(env->tunnel.base_loss_pm);
  send->send_loss_pm = env->tunnel.base_loss_pm;
  send->send_base_loss_pm = env->tunnel.base_loss_pm;
  send->rtt_tick.store(TUNNEL_RTT_TICK_DEFAULT);
}

void recv_construct(TunnelRecv* recv, Tunnel* t, const TunnelConfig* c) {
  const TunnelEnv* env = c->env;
  snprintf(recv->name, sizeof(recv->name), "tunnels[%u,%u,%u].recv", c->key.dev_id, c->key.peer_dev_id, c->key.tunnel_id);
  recv->key = c->key;
  recv->tunnel = t;
  recv->env = env;
  recv->line_id = line_of(c->key, env->lines_num);
  speed_counter_construct(&recv->common_speed_counter);
  speed_counter_construct(&recv->encode_speed_counter);
  speed_counter_construct(&recv->decode_speed_counter);
  speed_counter_construct(&recv->speed_counter);
  for (uint32_t i = 0; i < TUNNEL_RECV_CONTEXTS_NUM; i++) {
    TunnelGroupRecvContext* ctx = &recv->recv_contexts[i];
    // Must come before fec_decoder_construct, whose work the clear would wipe out.
    memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    ctx->is_group_recv_msg = true;
    // i - 16 wraps to 16 bits, so the contexts start with the distinct ids 0xfff0 to 0xffff.
    ctx->recv_info.group_id = static_cast<wrap16_t>(i - 16);
    fec_decoder_construct(&ctx->decoder);
  }
  TunnelNetInfoConfig n = net_info_config(c, t, recv->name, c->notify_recv ? c->notify_recv : noop_notify);
  tunnel_net_info_construct(&recv->net_info, &n);
  recv->net_dev = env->net_devs[c->link_id];
  recv->last_recv_tick.store(get_now_tick());
  INIT_LIST_HEAD(&recv->in_list);
  INIT_LIST_HEAD(&recv->in_packets);
}

// A Packet has two list links, so the caller passes the offset of the one this list runs through;
// a wrong offset would free a wrong address. The link lies inside the packet and is therefore
// taken off the list before the packet is deleted.
void delete_list_via(struct list_head* list, size_t offset) {
  while (!list_empty(list)) {
    struct list_head* l = list->next;
    list_del(l);
    packet_delete(reinterpret_cast<Packet*>(reinterpret_cast<char*>(l) - offset));
  }
}

}  // namespace

bool tunnel_config_is_valid(const TunnelConfig* c) {
  if (c == nullptr || c->env == nullptr || c->group == nullptr) return false;
  const TunnelKey& k = c->key;
  if (k.dev_id == 0 || k.peer_dev_id == 0 || k.dev_id == k.peer_dev_id || k.tunnel_id > 255) return false;
  if (c->link_id >= TUNNEL_LINKS_MAX || c->link_id >= c->env->links_num || c->role >= TUNNEL_ROLE_NUM) return false;
  // A client needs a valid peer address to start with; for a server the field is not looked at.
  if (c->role == TUNNEL_ROLE_CLIENT) {
    char err[128];
    if (!g_type_SockAddr_fields_constraint(&c->peer_addr, err, sizeof(err))) return false;
  }
  return true;
}

Tunnel* tunnel_new(const TunnelConfig* c) {
  if (!tunnel_config_is_valid(c)) return nullptr;
  auto* t = new (std::nothrow) Tunnel{};
  if (t == nullptr) return nullptr;
  // The send and receive constructors read the cached tick for their first timers, so it is
  // refreshed before them.
  tunnel_now_refresh();
  INIT_LIST_HEAD(&t->list);
  t->key = c->key;
  tunnel_key_to_str(&c->key, t->name, sizeof(t->name));
  t->group = c->group;
  t->env = c->env;
  t->group_send_msg_ver.store(c->env->msg_ver.group_send);
  t->group_recv_msg_ver.store(c->env->msg_ver.group_recv);
  send_construct(&t->send, t, c);
  recv_construct(&t->recv, t, c);
  INIT_LIST_HEAD(&t->group_send_msgs);
  t->send_speed_limit = TUNNEL_SPEED_LIMIT_MAX;
  t->enable_bandwidth_probe = c->env->tunnel.enable_bandwidth_probe;
  t->probe_mode = TUNNEL_BANDWIDTH_PROBE_RELAX;
  return t;
}

void tunnel_delete(Tunnel* t) {
  if (t == nullptr) return;
  // in_queue is null for a tunnel that was never given its runtime, which then has nothing to
  // stop.
  if (t->send.in_queue != nullptr) tunnel_stop(t);
  TunnelSend* send = &t->send;
  fec_encoder_destruct(&send->encoder);
  delete_list_via(&send->cache_packets, offsetof(Packet, list));
  delete_list_via(&send->ready_packets, offsetof(Packet, list));
  struct list_head gs;
  INIT_LIST_HEAD(&gs);
  // Packets still queued for the group are moved out and freed before the queue is destructed.
  // They hang on group_send_msg_list, not on list.
  queue_dequeue_list(&send->group_send_msg_queue, &gs);
  delete_list_via(&gs, offsetof(Packet, group_send_msg_list));
  delete_list_via(&t->group_send_msgs, offsetof(Packet, group_send_msg_list));
  queue_destruct(&send->group_send_msg_queue);
  tunnel_net_info_destruct(&send->net_info);
  TunnelRecv* recv = &t->recv;
  for (TunnelGroupRecvContext& ctx : recv->recv_contexts) fec_decoder_reset(&ctx.decoder);
  delete_list_via(&recv->in_packets, offsetof(Packet, list));
  tunnel_net_info_destruct(&recv->net_info);
  delete t;
}

void tunnel_role_set(Tunnel* t, TunnelRole role, const SockAddr* peer_addr) {
  // Each half gets a message of its own, since each applies the update on its own worker.
  tunnel_net_info_update(&t->send.net_info, tunnel_net_info_msg_new_from_role(role, peer_addr));
  tunnel_net_info_update(&t->recv.net_info, tunnel_net_info_msg_new_from_role(role, peer_addr));
}

uint32_t tunnel_send_loss_pm(const Tunnel* t) { return t->send.loss_pm.load(std::memory_order_acquire); }

void tunnel_send_loss_pm_set(Tunnel* t, uint32_t loss_pm) { t->send.loss_pm.store(loss_pm, std::memory_order_seq_cst); }

void tunnel_send_speed_limit_set(Tunnel* t, uint32_t bytes_per_sec) {
  // The clamped value is kept twice: send_speed_limit for the group's own use and the atomic for
  // the send worker.
  if (bytes_per_sec < TUNNEL_SPEED_LIMIT_MIN) bytes_per_sec = TUNNEL_SPEED_LIMIT_MIN;
  if (bytes_per_sec > TUNNEL_SPEED_LIMIT_MAX) bytes_per_sec = TUNNEL_SPEED_LIMIT_MAX;
  t->send_speed_limit = bytes_per_sec;
  t->send.speed_limit.store(bytes_per_sec, std::memory_order_seq_cst);
}
