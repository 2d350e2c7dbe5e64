// The send half of a tunnel: FEC groups, GROUP_SEND, token-bucket pacing.
#include <cstring>

#include "Tunnel/Tunnel.h"
#include "Tunnel/TunnelClock.h"
#include "common/Packet.h"
#include "common/log.h"
#include "common/net_utils.h"

namespace {

// Sizes here include the IP and UDP overhead, so that pacing and speeds refer to what the network
// carries.
uint32_t msg_size(const Packet* p) { return p->tunnel_msg_len + TUNNEL_MSG_IP_UDP_OVERHEAD; }

// Brings the bucket up to date: first the current limit, then the tokens earned up to now, then
// the bytes that the receive half sent by itself. The exchange with 0 makes sure that those bytes
// are charged once.
void refill(TunnelSend* send, tick32_t now) {
  uint32_t limit = send->speed_limit.load(std::memory_order_acquire);
  tunnel_token_bucket_set_speed_limit(&send->bucket, limit);
  tunnel_token_bucket_refill(&send->bucket, now);
  uint32_t used = send->token_used_from_recv.exchange(0, std::memory_order_acq_rel);
  if (used > 0) {
    tunnel_token_bucket_take(&send->bucket, used);
    speed_counter_add(&send->speed_counter, used, now);
  }
}

// Moves packets from the cache to the device in order, as far as the token bucket allows. What has
// to wait stays in the cache, and cache_tick tells other threads how long that will take.
void send_from_cache(TunnelSend* send) {
  tick32_t now = tunnel_now_refresh();
  TunnelTokenBucket* b = &send->bucket;
  while (!list_empty(&send->cache_packets)) {
    // Packets may be released up to TUNNEL_SEND_AHEAD_TICK before their tokens are due. The signed
    // difference survives a wrap: react tick 5 and now 0xFFFFFFFE give 7.
    if (static_cast<int32_t>(b->token_react_tick - now) > TUNNEL_SEND_AHEAD_TICK) break;
    Packet* p = list_entry(send->cache_packets.next, Packet, list);
    uint32_t s = msg_size(p);
    list_del(&p->list);
    // Reduced for dropped packets too, so that cache_bytes keeps matching the contents of the
    // cache.
    send->cache_bytes -= s;
    // A packet without a usable address or device is dropped before it takes tokens; keeping it
    // would block those behind it.
    if (!tunnel_net_info_can_send(&send->net_info, tunnel_msg_hdr_get_tuple_id(p->tunnel_msg_hdr)) ||
        send->net_dev == nullptr) {
      send->drop_no_addr_num++;
      packet_delete(p);
      continue;
    }
    tunnel_token_bucket_take(b, s);
    p->expected_send_tick_100us = b->token_react_tick;
    // Each packet counts as 1024 units, a scale that close_group divides out again when it
    // estimates the packet rate.
    speed_counter_add(&send->expected_packets_per_sec_counter, 1024, b->token_react_tick);
    tunnel_net_info_fill_packet_io_buf(&send->net_info, p);
    p->send_hash = packet_tunnel_send_hash(p);
    list_add_tail(&p->list, &send->ready_packets);
  }
  // Time until the cache is empty: the wait already owed plus the time for the remaining bytes. 20
  // ticks owed and 30 ticks of data give 50; a react tick in the past counts as 0, and the sum is
  // capped at INT32_MAX.
  int32_t ahead = static_cast<int32_t>(b->token_react_tick - now);
  uint64_t cache_tick = ahead > 0 ? static_cast<uint64_t>(ahead) : 0;
  cache_tick += tunnel_token_bucket_ticks_for(b, send->cache_bytes);
  send->cache_tick.store(cache_tick > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cache_tick),
                         std::memory_order_release);
  if (!list_empty(&send->ready_packets)) {
    struct list_head ready;
    INIT_LIST_HEAD(&ready);
    list_splice_tail_init(&send->ready_packets, &ready);
    send->net_dev->send_list(send->net_dev->object, &ready);  // the device owns them now
  }
}

// The next tuple of the rotation that can carry traffic; a tuple the peer never completes
// (a server's tuple no client datagram has taught) is skipped, so its groups are not lost.
uint8_t next_tuple_id(const TunnelSend* send) {
  // Must not be 0, as it is used as a divisor. With n = 4 and current tuple 2 the search tries 3,
  // 0, 1 and finally 2 itself. If no tuple has an address, the rotation simply moves on by one.
  uint32_t n = send->tunnel_used_net_dev_senders_num;
  for (uint32_t k = 1; k <= n; k++) {
    uint32_t id = (send->tuple_id + k) % n;
    if (tunnel_net_info_is_l34_addr_not_zero(&send->net_info, id)) return static_cast<uint8_t>(id);
  }
  return static_cast<uint8_t>((send->tuple_id + 1) % n);
}

// Ends the current group and prepares the next. Parity messages and the GROUP_SEND go into the
// cache, so callers run send_from_cache afterwards. Then the group id, the target size and the
// tuple for the next group are set. On a timeout this also runs for a group without messages.
void close_group(TunnelSend* send) {
  Tunnel* tunnel = send->tunnel;
  // Copied once, so that the encoder and the GROUP_SEND record kept for this group refer to the
  // same loss figures.
  send->send_loss_pm = send->loss_pm.load(std::memory_order_acquire);
  send->send_base_loss_pm = send->base_loss_pm.load(std::memory_order_acquire);
  struct list_head parity;
  INIT_LIST_HEAD(&parity);
  FECEncoderSendArg arg{send->name, send->key, send->tuple_id, &send->send_info};
  // Has to run before the GROUP_SEND is written: the encoder gets send_info by pointer, and
  // nothing else here fills in the group's encode counts.
  fec_encoder_encode_send(&send->encoder, &arg, send->send_loss_pm, &parity);
  while (!list_empty(&parity)) {
    Packet* p = list_entry(parity.next, Packet, list);
    list_del(&p->list);
    speed_counter_add(&send->encode_speed_counter, msg_size(p), tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr));
    tunnel_send_cache_add(send, p);
  }
  auto ver = static_cast<GroupSendMsgVer>(tunnel->group_send_msg_ver.load(std::memory_order_acquire));
  Packet* p = packet_new();
  tick32_t now = tunnel_now_refresh();
  if (p != nullptr) {
    p->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_SEND;
    p->tunnel_msg_type_ver = ver;
    p->tunnel_msg_len = group_send_msg_len(ver);
    p->tunnel_id = send->key.tunnel_id;
    p->peer_dev_id = send->key.peer_dev_id;
    packet_fill_tunnel_msg_hdr(p, send->key.dev_id);
    tunnel_msg_hdr_set_tuple_id(p->tunnel_msg_hdr, send->tuple_id);
    tick32_t t = tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr);
    send->send_info.common_speed = speed_counter_speed(&send->common_speed_counter, t);
    send->send_info.encode_speed = speed_counter_speed(&send->encode_speed_counter, t);
    send->send_info.speed = speed_counter_speed(&send->speed_counter, t);
    p->group_send_msg = reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN;
    group_send_msg_write(p->group_send_msg, ver, &send->send_info);
    if (log_level_enabled(LOG_LEVEL_DEBUG)) {
      char a[BYTES_PER_SEC_STR_SIZE], b[BYTES_PER_SEC_STR_SIZE], c[BYTES_PER_SEC_STR_SIZE];
      LOG_DEBUG("%s generate group_send_msg: send_tick %u, packets[%u], group_id 0x%04x, common_num %u, send_bytes "
                "(%u, %u), send_speed (%s, %s, %s)",
                send->name, t, p->id, send->send_info.group_id, send->send_info.common_num,
                send->send_info.common_bytes, send->send_info.encode_bytes,
                bytes_per_sec_to_str(send->send_info.common_speed, a), bytes_per_sec_to_str(send->send_info.encode_speed, b),
                bytes_per_sec_to_str(send->send_info.speed, c));
    }
    p->loss_pm = send->send_loss_pm;
    p->base_loss_pm = send->send_base_loss_pm;
    packet_shallow_copy(p);  // one reference for the wire, one for the group
    tunnel_send_cache_add(send, p);
    // The same packet sits in the cache and in this queue at once, through two separate list
    // nodes. tunnel_send_take_group_send_msgs collects it from here.
    queue_enqueue(&send->group_send_msg_queue, &p->group_send_msg_list);
    send->common_speed.store(send->send_info.common_speed, std::memory_order_release);
    send->speed.store(send->send_info.speed, std::memory_order_release);
    send->last_send_group_send_msg_tick = t;
  } else {
    // No packet for the GROUP_SEND: the group goes unreported (the receiver answers
    // nothing for it and the group sees a gap); the next group starts as usual.
    LOG_NOTICE("%s generate group_send_msg failed: no packet, group_id 0x%04x", send->name, send->send_info.group_id);
    // Set even without a GROUP_SEND, because the group timeout is measured from this tick and
    // would otherwise be due again at once.
    send->last_send_group_send_msg_tick = now;
  }
  wrap16_t next_group = wrap16_next(send->send_info.group_id);
  send->send_info = GroupSendInfo{};
  send->send_info.group_id = next_group;
  // The planned duration of a group is a quarter of the round trip, kept between the two limits.
  // With limits 20 and 100, a round trip of 200 ticks gives 50, 40 gives 20 and 1000 gives 100.
  int32_t rtt4 = send->rtt_tick.load(std::memory_order_acquire) / 4;
  int32_t t = rtt4 < send->msg_group_timeout_min_tick
                  ? send->msg_group_timeout_min_tick
                  : (rtt4 < send->msg_group_timeout_max_tick ? rtt4 : send->msg_group_timeout_max_tick);
  // Packets expected during t ticks. The divisor is 1024 units per packet times 10000 ticks per
  // second: 2000 packets/s make 2048000 units/s, and over 100 ticks that gives 20 packets.
  uint64_t inf = uint64_t{speed_counter_speed2(&send->expected_packets_per_sec_counter)} * static_cast<uint64_t>(t) /
                 10240000u;
  uint32_t loss = send->loss_pm.load(std::memory_order_acquire);
  // With loss, the group must be at least as large as the FEC code wants for that loss rate, even
  // if this takes longer to fill.
  if (loss != 0) {
    uint32_t min_inf = fec_get_expected_common_num_inf_by_loss_pm(u32_to_fec_loss_pm(loss));
    if (inf < min_inf) inf = min_inf;
  }
  send->expected_group_common_num_inf = inf > TUNNEL_GROUP_COMMON_NUM_MAX ? TUNNEL_GROUP_COMMON_NUM_MAX
                                                                         : static_cast<uint32_t>(inf);
  // The tuple moves on only after the GROUP_SEND has been stamped with it, so that one goes the
  // same way as the group's messages.
  send->tuple_id = next_tuple_id(send);
}

// Turns an input packet into the next COMMON message of the open group. Its common_id is the
// number of messages before it, so ids run from 0 without gaps and the receiver can check them
// against the announced count.
void handle_in_packet(TunnelSend* send, Packet* p) {
  p->tunnel_id = send->key.tunnel_id;
  p->peer_dev_id = send->key.peer_dev_id;
  p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
  p->tunnel_msg_type_ver = 0;
  packet_fill_tunnel_msg_hdr(p, send->key.dev_id);
  tunnel_msg_hdr_set_tuple_id(p->tunnel_msg_hdr, send->tuple_id);
  p->common_msg_hdr = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
  common_msg_hdr_set_group_id(p->common_msg_hdr, send->send_info.group_id);
  common_msg_hdr_set_common_id(p->common_msg_hdr, send->send_info.common_num);
  common_msg_hdr_set_is_bypass_fec(p->common_msg_hdr, send->encoder.enable_encode ? 0 : 1);
  // Takes the same id as the header, so it must come before common_num is raised.
  fec_encoder_in_common(&send->encoder, p, send->send_info.common_num);
  send->send_info.common_num++;
  send->common_in_num.fetch_add(1, std::memory_order_relaxed);
  uint32_t s = msg_size(p);
  send->send_info.common_bytes += s;
  speed_counter_add(&send->common_speed_counter, s, tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr));
  tunnel_send_cache_add(send, p);
  // The encoder's limit is reached, so the group closes in the middle of a batch. The first
  // send_from_cache also updates the packet rate from which close_group sizes the next group; the
  // second sends the parity and the GROUP_SEND.
  if (send->send_info.common_num >= send->encoder.max_common_num) {
    tunnel_now_refresh();
    send_from_cache(send);
    close_group(send);
    send_from_cache(send);
  }
}

}  // namespace

// Used for COMMON, parity and GROUP_SEND messages. send_from_cache subtracts the size again, so
// tunnel_msg_len must not change while the packet is cached.
void tunnel_send_cache_add(TunnelSend* send, Packet* packet) {
  uint32_t s = msg_size(packet);
  speed_counter_add(&send->speed_counter, s, tunnel_msg_hdr_get_send_tick_100us(packet->tunnel_msg_hdr));
  send->cache_bytes += s;
  list_add_tail(&packet->list, &send->cache_packets);
}

void tunnel_send_take_group_send_msgs(TunnelSend* send, struct list_head* out) {
  queue_dequeue_list(&send->group_send_msg_queue, out);
}

namespace {

// Tells the module when the role, link or client peer address of the tunnel changed, so
// that its watcher subscriptions are replaced (the record refuses client -> server itself).
void report_net_info_change(TunnelSend* send) {
  // The peer address matters only for a client; addresses that a server learns from datagrams
  // cause no report by themselves.
  const TunnelNetInfo* ni = &send->net_info;
  bool peer_changed = ni->role == TUNNEL_ROLE_CLIENT &&
                      (strcmp(ni->peer_addr.address, send->reported_peer_addr.address) != 0 ||
                       ni->peer_addr.port != send->reported_peer_addr.port);
  if (ni->role == send->reported_role && ni->link_id == send->reported_link_id && !peer_changed) return;
  // Remembered before the callback runs, so that one change is reported once.
  send->reported_role = ni->role;
  send->reported_link_id = ni->link_id;
  send->reported_peer_addr = ni->peer_addr;
  if (send->env->net_info_changed != nullptr) send->env->net_info_changed(send->env->object, send->tunnel);
}

}  // namespace

// One run of the send half: address changes, tokens, new packets, group timeout, then the cache.
// It sets the timer ticks but leaves the arming of the timers to send_handle.
void tunnel_send_handle_events(TunnelSend* send, uint32_t events, struct list_head* packets) {
  tick32_t now = tunnel_now_refresh();
  if (events & TUNNEL_SEND_NET_INFO_UPDATE) {
    if (tunnel_net_info_handle_queued(&send->net_info)) {
      send->net_dev = send->env->net_devs[send->net_info.link_id];
      uint32_t n = send->net_dev != nullptr && send->net_dev->senders_num > 0 ? send->net_dev->senders_num : 1;
      // The largest multiple of n up to 16, a whole number of tuples per sender: 3 senders give
      // 15, 4 give 16. More than 16 senders give 16. n is at least 1 here, so the result is never
      // 0.
      send->tunnel_used_net_dev_senders_num = n > 16 ? 16 : 16 / n * n;
      // The current tuple may lie outside the new, smaller range.
      send->tuple_id %= send->tunnel_used_net_dev_senders_num;
    }
    report_net_info_change(send);
  }
  // Noted before any work, to tell later whether this run put the first packets into the cache.
  bool cache_was_empty = list_empty(&send->cache_packets);
  send->is_in_timer = false;
  refill(send, now);
  if (events & TUNNEL_SEND_IN) {
    if (packets != nullptr) {
      uint32_t k = speed_counter_ps_update_now_num(&send->expected_packets_per_sec_counter);
      uint32_t i = 0;
      while (!list_empty(packets)) {
        Packet* p = list_entry(packets->next, Packet, list);
        list_del(&p->list);
        // Refreshes the clock during a long batch, for k = 8 at the 8th and 16th packet, so that
        // later packets do not carry an old tick. k = 0 means no refresh and avoids a division by
        // zero.
        if (k > 0 && ++i % k == 0) tunnel_now_refresh();
        handle_in_packet(send, p);
      }
    }
    send_from_cache(send);
    // An empty batch (a wake-up in poll mode) closes nothing: only traffic or the group
    // timeout closes a group.
    if (send->send_info.common_num > 0 && send->send_info.common_num >= send->expected_group_common_num_inf) {
      close_group(send);
      send_from_cache(send);
    }
  }
  now = tunnel_now_refresh();
  if (events & TUNNEL_SEND_GROUP_TIMEOUT) {
    // Groups closed by traffic move the start tick, so an early timer does nothing. An empty group
    // is closed as well, which keeps GROUP_SEND messages flowing on an idle tunnel.
    if (static_cast<int32_t>(now - send->last_send_group_send_msg_tick) >= send->msg_group_timeout_max_tick) {
      close_group(send);
      send_from_cache(send);
    }
  }
  send->group_timeout_timer_tick = send->last_send_group_send_msg_tick + send->msg_group_timeout_max_tick;
  send->is_cache_out_timer = false;
  if ((events & TUNNEL_SEND_CACHE_OUT) || (cache_was_empty && !list_empty(&send->cache_packets))) {
    send_from_cache(send);
  }
  // Packets still here are waiting for tokens, so a timer has to bring the handle back even if no
  // new traffic comes.
  if (!list_empty(&send->cache_packets)) {
    send->is_cache_out_timer = true;
    send->cache_out_timer_tick = tunnel_now_refresh() + TUNNEL_SEND_AHEAD_TICK;
  }
}
