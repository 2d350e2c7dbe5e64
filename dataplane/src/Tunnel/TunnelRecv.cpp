// The receive half of a tunnel: checks, group contexts, decoding, answers and delivery.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstring>

#include "Tunnel/Tunnel.h"
#include "Tunnel/TunnelClock.h"
#include "common/FlowController2.h"
#include "common/Packet.h"
#include "common/log.h"
#include "common/net_utils.h"

namespace {

// Gathers the packets of one pass over in_packets, so that the environment gets one call per
// destination with a whole list. Packets for this device go to local, those for other devices to
// relay.
struct Deliveries {
  struct list_head local;
  struct list_head relay;
};

void deliveries_init(Deliveries* d) {
  INIT_LIST_HEAD(&d->local);
  INIT_LIST_HEAD(&d->relay);
}

// Runs once at the end of tunnel_recv_handle_events. An empty list causes no call, and a list
// whose callback is null is deleted here, because nobody else would free its packets.
void deliveries_flush(TunnelRecv* recv, Deliveries* d) {
  const TunnelEnv* env = recv->env;
  if (!list_empty(&d->local)) {
    if (env->deliver_local != nullptr) {
      env->deliver_local(env->object, &d->local, recv->line_id);
    } else {
      packet_delete_list(&d->local);
    }
  }
  if (!list_empty(&d->relay)) {
    if (env->deliver_forward != nullptr) {
      env->deliver_forward(env->object, &d->relay, recv->line_id);
    } else {
      packet_delete_list(&d->relay);
    }
  }
}

// Packets addressed to this device use the down controller, relayed ones the up controller. Either
// may be null, so callers test the result.
FlowController2* flow_controller_of(const TunnelRecv* recv, const Packet* p) {
  return p->conn_key.dst == recv->env->dev_id ? recv->env->down_flow_controller : recv->env->up_flow_controller;
}

// Takes over the packet. Appending at the tail keeps the order of arrival within each list.
void deliver(TunnelRecv* recv, Packet* p, Deliveries* d) {
  if (p->conn_key.dst == recv->env->dev_id) {
    p->direct = PACKET_DOWN;
    list_add_tail(&p->list, &d->local);
  } else {
    p->direct = PACKET_UP;
    list_add_tail(&p->list, &d->relay);
  }
}

// Size used for the speed and byte counts. Without an IP length it is derived from the message
// length plus the fixed overhead, the same formula that the send half uses.
uint32_t size_of(const Packet* p) {
  return p->ip_len != 0 ? p->ip_len : p->tunnel_msg_len + TUNNEL_MSG_IP_UDP_OVERHEAD;
}

// A group is complete once its GROUP_SEND is known and the received and rebuilt messages together
// reach the announced number. With 10 announced, 8 received and 2 rebuilt are enough. A GROUP_SEND
// announcing 0 is complete at once.
bool can_answer(const TunnelGroupRecvContext* c) {
  return c->is_group_send_msg &&
         uint32_t{c->send_info.common_num} <= uint32_t{c->recv_info.common_num} + c->recv_info.decode_num;
}

// Gives the slot of group g to that group and then answers older groups that have gone quiet. The
// contexts form a ring of 16 slots indexed by the low 4 bits of the group id, so a new group
// displaces whatever its slot held.
void open_group(TunnelRecv* recv, TunnelGroupRecvContext* ctx, wrap16_t g) {
  // The old group has to be finished before its id is overwritten: this call answers it, or just
  // drops it if its GROUP_SEND never came, and clears the slot either way. A slot with the flag
  // set was cleared when its group was answered.
  if (!ctx->is_group_recv_msg) tunnel_recv_send_group_recv_msg(recv, ctx);
  ctx->recv_info.group_id = g;
  ctx->is_group_recv_msg = false;
  tick32_t now = tunnel_now_refresh();
  // Visits the other 15 slots from the oldest group to the newest. For g = 0x0020 these are 0x0011
  // to 0x001f; the cast keeps the ids right when g - k wraps below 0.
  for (uint32_t k = 15; k >= 1; k--) {
    wrap16_t h = static_cast<wrap16_t>(g - k);
    // The slot may belong to another round of the ring, hence the id comparison. Groups without a
    // GROUP_SEND are left alone, since they cannot be answered yet. Ticks are 100 us, so a
    // difference above 99 means at least 10 ms without a message, and the signed cast keeps the
    // comparison right across a clock wrap.
    TunnelGroupRecvContext* c = &recv->recv_contexts[h & 15];
    if (c->recv_info.group_id == h && c->is_group_send_msg && !c->is_group_recv_msg &&
        static_cast<int32_t>(now - c->last_recv_tick) > 99) {
      tunnel_recv_send_group_recv_msg(recv, c);
    }
  }
}

// Groups 0x0012 and 0x0022 share slot 2, so an id that differs from the stored one reopens the
// slot. The context returned may already be answered (is_group_recv_msg set); callers count the
// packet as late then.
TunnelGroupRecvContext* select_context(TunnelRecv* recv, wrap16_t g) {
  TunnelGroupRecvContext* ctx = &recv->recv_contexts[g & 15];
  if (ctx->recv_info.group_id != g) open_group(recv, ctx, g);
  return ctx;
}

// Puts rebuilt packets through the same parse check as received ones, then checks that they belong
// to this tunnel, peer and group. Each packet is either delivered or deleted, so the list is empty
// on return.
void from_fec(TunnelRecv* recv, TunnelGroupRecvContext* ctx, struct list_head* rebuilt, Deliveries* d) {
  char err[TUNNEL_MSG_ERROR_STR_LEN];
  while (!list_empty(rebuilt)) {
    Packet* p = list_entry(rebuilt->next, Packet, list);
    list_del(&p->list);
    bool ok = packet_parse_check_is_valid(p, err);
    // The message is compared with the low 8 bits of the key: a key of 0x105 matches tunnel_id 5.
    if (ok && p->tunnel_id != (recv->key.tunnel_id & 0xFF)) {
      snprintf(err, sizeof(err), "tunnel_id %u != %u", p->tunnel_id, recv->key.tunnel_id);
      ok = false;
    } else if (ok && p->peer_dev_id != recv->key.peer_dev_id) {
      snprintf(err, sizeof(err), "peer_dev_id %u != %u", p->peer_dev_id, recv->key.peer_dev_id);
      ok = false;
    } else if (ok && p->tunnel_msg_type != TUNNEL_MSG_TYPE_COMMON) {
      snprintf(err, sizeof(err), "type %u", p->tunnel_msg_type);
      ok = false;
    }
    // The common header is read only after the packet passed the checks above; the 0 for a failed
    // packet is not used further.
    uint32_t cid = ok ? common_msg_hdr_get_common_id(p->common_msg_hdr) : 0;
    // A rebuilt message is one of this group's: the decoder only rebuilds ids below the
    // task's count, and the GROUP_SEND's count bounds them too once known.
    if (ok && (common_msg_hdr_get_group_id(p->common_msg_hdr) != ctx->recv_info.group_id ||
               (ctx->is_group_send_msg && cid >= ctx->send_info.common_num))) {
      snprintf(err, sizeof(err), "group_id 0x%04x != 0x%04x or common_id %u", common_msg_hdr_get_group_id(p->common_msg_hdr),
               ctx->recv_info.group_id, cid);
      ok = false;
    }
    if (!ok) {
      LOG_NOTICE("%s recv_from_fec invalid: group_id 0x%04x, packets[%u], %s", recv->name, ctx->recv_info.group_id, p->id,
                 err);
      recv->invalid_num++;
      packet_delete(p);
      continue;
    }
    FlowController2* fc = flow_controller_of(recv, p);
    if (fc != nullptr) packet_set_flow_controller(p, fc);
    // The message already arrived directly. handle_common sets this flag before it tries to
    // decode, so the message that triggers the decoding is not delivered from here as well.
    if (ctx->is_common_msg[cid]) {
      LOG_NOTICE("%s recv_from_fec repeat: packets[%u], group_id 0x%04x, common_id %u", recv->name, p->id,
                 ctx->recv_info.group_id, cid);
      packet_delete(p);
      continue;
    }
    // Rebuilt messages are counted apart from received ones. can_answer adds the two numbers,
    // while the answer reports them separately.
    ctx->is_decode_msg[cid] = true;
    ctx->recv_info.decode_num++;
    uint32_t s = p->tunnel_msg_len + TUNNEL_MSG_IP_UDP_OVERHEAD;
    ctx->recv_info.decode_bytes += s;
    speed_counter_add(&recv->decode_speed_counter, s, p->recv_tick_100us);
    ctx->recv_info.decode_speed = speed_counter_speed(&recv->decode_speed_counter, p->recv_tick_100us);
    deliver(recv, p, d);
  }
}

// Called after a COMMON or ENCODE was taken by the decoder, since either kind may be the last
// piece it needs. Rebuilt packets go through from_fec before they count for the group.
void try_decode(TunnelRecv* recv, TunnelGroupRecvContext* ctx, Deliveries* d) {
  struct list_head rebuilt;
  INIT_LIST_HEAD(&rebuilt);
  if (fec_decoder_try_decode(&ctx->decoder, ctx->recv_info.encode_num, recv->name, ctx->recv_info.group_id, &rebuilt) >
      0) {
    from_fec(recv, ctx, &rebuilt, d);
  }
}

// Owns the packet from here on: it is deleted when dropped, late or invalid, and otherwise counted
// for its group, offered to the decoder and passed on. The checks come before the counters, so a
// rejected message does not change the group's numbers.
void handle_common(TunnelRecv* recv, Packet* p, uint32_t s, Deliveries* d) {
  FlowController2* fc = flow_controller_of(recv, p);
  // Tested before select_context, so a dropped message opens no group. If 10 were announced and
  // this was the tenth, the group stays at 9 until a copy is rebuilt, or it is answered short by
  // open_group.
  if (fc != nullptr && flow_controller2_is_backlog(fc)) {
    LOG_INFO("%s drop backlog: packets[%u]", recv->name, p->id);
    recv->backlog_num++;
    if (p->conn_key.dst != recv->env->dev_id) {
      packet_delete(p);
      return;
    }
    // Its sequence number was given at the sender: the reorder module of its connection
    // learns that the number is gone (and gives it up at once) instead of waiting for it.
    // Not counted by the flow controller, not accounted to its group.
    p->is_backlog_drop = true;
    deliver(recv, p, d);
    return;
  }
  if (fc != nullptr) packet_set_flow_controller(p, fc);
  tick32_t rt = p->recv_tick_100us;
  // Counted here and not in tunnel_recv_handle_events, so that backlog drops stay out of the total
  // speed. Late messages and those beyond the group are part of it.
  speed_counter_add(&recv->speed_counter, s, rt);
  wrap16_t g = common_msg_hdr_get_group_id(p->common_msg_hdr);
  uint32_t cid = common_msg_hdr_get_common_id(p->common_msg_hdr);
  TunnelGroupRecvContext* ctx = select_context(recv, g);
  // A group holds at most 255 messages, and no more than its GROUP_SEND announced.
  if (cid >= TUNNEL_GROUP_COMMON_NUM_MAX || (ctx->is_group_send_msg && cid >= ctx->send_info.common_num)) {
    LOG_NOTICE("%s recv invalid: packets[%u], group_id 0x%04x, common_id %u beyond the group", recv->name, p->id, g, cid);
    recv->invalid_num++;
    packet_delete(p);
    return;
  }
  // Either the group was already answered, or this common_id was received before. Counting it
  // again would push common_num past the announced number, and the answer would then be refused.
  if (ctx->is_group_recv_msg || ctx->is_common_msg[cid]) {
    recv->late_num++;
    packet_delete(p);
    return;
  }
  GroupRecvInfo* ri = &ctx->recv_info;
  tick32_t st = tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr);
  // Unsigned subtraction stays right when the tick wraps: rt = 5 and st = 0xFFFFFFFB give 10. The
  // two ticks come from different devices, so the value includes the offset between their clocks
  // and is useful mainly in comparison with other transits.
  uint32_t transit = rt - st;
  ctx->is_common_msg[cid] = true;
  ctx->transit_tick[cid] = transit;
  ri->last_send_tick = st;
  // The first message sets both ends of the range, replacing one that handle_group_send may have
  // taken from the GROUP_SEND. This test needs the count before it is raised below. Later messages
  // widen the range with the wrap-aware helper, because a plain comparison fails around the wrap.
  if (ri->common_num == 0) {
    ri->min_transit_tick = ri->max_transit_tick = transit;
  } else {
    wrap32_range_add(&ri->min_transit_tick, &ri->max_transit_tick, transit);
  }
  ri->common_num++;
  ri->common_bytes += s;
  ctx->last_recv_tick = rt;
  speed_counter_add(&recv->common_speed_counter, s, rt);
  ri->common_speed = speed_counter_speed(&recv->common_speed_counter, rt);
  ri->speed = speed_counter_speed(&recv->speed_counter, rt);
  // The sender sets this mark when its encoder is switched off; such a message plays no part in
  // decoding.
  if (!common_msg_hdr_get_is_bypass_fec(p->common_msg_hdr)) {
    FECDecoderRefuse r = fec_decoder_in_common(&ctx->decoder, p, cid);
    // A refusal is not a loss: the message has already been counted and goes on as usual, but it
    // cannot help to rebuild others.
    if (r != FEC_DECODER_TAKEN) {
      LOG_INFO("%s decoder refused common: packets[%u], group_id 0x%04x, common_id %u, reason %u", recv->name, p->id, g,
               cid, r);
    } else {
      try_decode(recv, ctx, d);
    }
  }
  if (can_answer(ctx)) tunnel_recv_send_group_recv_msg(recv, ctx);
  if (ctx->is_decode_msg[cid]) {
    packet_delete(p);  // its rebuilt copy was delivered
    return;
  }
  deliver(recv, p, d);
}

// An ENCODE is not delivered itself; it feeds the decoder, which may rebuild missing messages.
// Once the decoder has taken it, this function no longer deletes it and reads it again only if it
// was new.
void handle_encode(TunnelRecv* recv, Packet* p, uint32_t s, Deliveries* d) {
  wrap16_t g = fec_header_get_group_id(p->fec_header);
  TunnelGroupRecvContext* ctx = select_context(recv, g);
  if (ctx->is_group_recv_msg) {
    recv->late_num++;
    packet_delete(p);
    return;
  }
  bool is_new = false;
  FECDecoderRefuse r = fec_decoder_in_encode(&ctx->decoder, p, &is_new);
  if (r != FEC_DECODER_TAKEN) {
    LOG_NOTICE("%s recv invalid: packets[%u], group_id 0x%04x, ENCODE not of the group's task", recv->name, p->id, g);
    recv->invalid_num++;
    packet_delete(p);
    return;
  }
  // A repeated ENCODE must not raise encode_num, because try_decode passes that number to the
  // decoder as the count of parity messages.
  if (is_new) {
    ctx->recv_info.encode_bytes += s;
    ctx->recv_info.encode_num++;
    speed_counter_add(&recv->encode_speed_counter, s, p->recv_tick_100us);
    ctx->recv_info.encode_speed = speed_counter_speed(&recv->encode_speed_counter, p->recv_tick_100us);
  }
  try_decode(recv, ctx, d);
  // Messages rebuilt just above may have completed the group.
  if (can_answer(ctx)) tunnel_recv_send_group_recv_msg(recv, ctx);
}

// A server learns the client's address from its GROUP_SEND datagrams.  The first address
// of a tuple is taken at once; a change only after TUNNEL_ADDR_SWITCH_MSGS datagrams in a
// row from the same new address.
void learn_addr(TunnelRecv* recv, const Packet* p) {
  // Without an IP header there is no address to learn. A client takes its peer address from the
  // configuration instead.
  if (recv->net_info.role != TUNNEL_ROLE_SERVER || p->ip == nullptr) return;
  uint32_t tuple_id = tunnel_msg_hdr_get_tuple_id(p->tunnel_msg_hdr);
  const auto* iph = reinterpret_cast<const struct iphdr*>(p->ip);
  // The IP header length is given in 32-bit words: ihl = 5 puts the UDP header at byte 20, and
  // options move it further.
  const auto* udp = reinterpret_cast<const struct udphdr*>(p->ip + iph->ihl * 4u);
  // Zero-filled, so that the MAC stays zero on links that are not L2 and two candidates there
  // compare equal. Addresses and port stay in network byte order. The datagram's destination is
  // our source address, its source is the peer.
  TunnelAddrCandidate now_addr{};
  now_addr.link_id = p->link_id;
  now_addr.src_ip = iph->daddr;
  now_addr.ip = iph->saddr;
  now_addr.port = udp->source;
  bool is_l2 = p->link_id < recv->env->links_num && recv->env->links[p->link_id].layer == NET_DEV_LAYER_L2;
  // Bytes 6 to 11 of the Ethernet header are the source MAC, which becomes the next hop for the
  // way back.
  if (is_l2 && p->eth != nullptr) memcpy(&now_addr.mac, p->eth + 6, 6);
  const TunnelNetInfo* ni = &recv->net_info;
  const TunnelNetInfoTuple* t = &ni->tuples[tuple_id];
  bool link_diff = now_addr.link_id != ni->link_id;
  bool src_diff = now_addr.src_ip != ni->src_ip;
  bool mac_diff = is_l2 && memcmp(&now_addr.mac, &t->nexthop_mac, 6) != 0;
  bool ip_diff = now_addr.ip != t->dst_ip;
  bool port_diff = now_addr.port != t->dst_port;
  TunnelAddrCandidate* cand = &recv->addr_candidates[tuple_id];
  // A datagram from the address in use ends the run of any candidate, because a switch needs
  // consecutive datagrams.
  if (!link_diff && !src_diff && !mac_diff && !ip_diff && !port_diff) {
    cand->count = 0;
    return;
  }
  // With nothing learned there is no working address to protect, so the new one is taken without
  // counting. src_ip belongs to the whole tunnel, the other two fields to the tuple.
  bool is_first = t->dst_ip == 0 || t->dst_port == 0 || ni->src_ip == 0;
  if (!is_first) {
    // Datagrams from new addresses A, A, B, A give counts 1, 2, 1, 1 as long as they stay below
    // TUNNEL_ADDR_SWITCH_MSGS.
    bool same = cand->count > 0 && cand->link_id == now_addr.link_id && cand->src_ip == now_addr.src_ip &&
                memcmp(&cand->mac, &now_addr.mac, 6) == 0 && cand->ip == now_addr.ip && cand->port == now_addr.port;
    uint32_t count = same ? cand->count + 1 : 1;
    *cand = now_addr;
    cand->count = count;
    if (count < TUNNEL_ADDR_SWITCH_MSGS) return;
  }
  cand->count = 0;
  // One message for each of the five fields that can differ; unchanged fields produce none.
  TunnelNetInfoMsg* msgs[5];
  uint32_t n = 0;
  if (link_diff) msgs[n++] = tunnel_net_info_msg_new_from_link_id(now_addr.link_id);
  if (src_diff) msgs[n++] = tunnel_net_info_msg_new_from_src_ip(now_addr.src_ip);
  if (mac_diff) msgs[n++] = tunnel_net_info_msg_new_from_nexthop_mac2(tuple_id, &now_addr.mac);
  if (ip_diff) msgs[n++] = tunnel_net_info_msg_new_from_dst_ip2(tuple_id, now_addr.ip);
  if (port_diff) msgs[n++] = tunnel_net_info_msg_new_from_dst_port2(tuple_id, now_addr.port);
  for (uint32_t i = 0; i < n; i++) {
    // Applied to the receive half's own record first, and handed to the send half last, since the
    // message is not touched here after that. The device is looked up again because the link may
    // have changed.
    if (tunnel_net_info_handle_msg(&recv->net_info, msgs[i])) {
      recv->net_dev = recv->env->net_devs[recv->net_info.link_id];
    }
    tunnel_net_info_update(&recv->tunnel->send.net_info, msgs[i]);  // the send half takes it
  }
}

void handle_group_send(TunnelRecv* recv, Packet* p, Deliveries* d) {
  Tunnel* tunnel = recv->tunnel;
  // Comes first, so that an answer sent further down already goes to the newly learned address.
  learn_addr(recv, p);
  uint32_t ver = p->tunnel_msg_type_ver;
  // The peer's format decides ours: close_group writes GROUP_SEND in this version, and answers use
  // the GROUP_RECV version derived from it. Both are atomic because the two halves may run on
  // different workers.
  uint32_t old = tunnel->group_send_msg_ver.exchange(ver, std::memory_order_acq_rel);
  if (old != ver) {
    uint32_t rv = group_recv_msg_ver_from_send(static_cast<GroupSendMsgVer>(ver));
    uint32_t old_rv = tunnel->group_recv_msg_ver.exchange(rv, std::memory_order_acq_rel);
    LOG_NOTICE("%s compat: group_send_msg_ver %u->%u, group_recv_msg_ver %u->%u", recv->name, old, ver, old_rv, rv);
  }
  TunnelGroupRecvContext* ctx = select_context(recv, packet_group_send_msg_group_id(p));
  // A repeated GROUP_SEND for an answered group is ignored, otherwise the group would be answered
  // twice.
  if (!ctx->is_group_recv_msg) {
    ctx->is_group_send_msg = true;
    ctx->tuple_id = tunnel_msg_hdr_get_tuple_id(p->tunnel_msg_hdr);
    ctx->send_info = group_send_info_from_msg(p);
    GroupRecvInfo* ri = &ctx->recv_info;
    // No message of the group has come, so the GROUP_SEND itself supplies the times. reset_context
    // leaves these fields alone, and without this the answer and the 10 ms test in open_group
    // would use times of the slot's previous group.
    if (ri->common_num == 0 && ri->decode_num == 0) {
      tick32_t rt = p->recv_tick_100us;
      tick32_t st = tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr);
      ri->last_send_tick = st;
      ri->min_transit_tick = ri->max_transit_tick = rt - st;
      ri->common_speed = speed_counter_speed(&recv->common_speed_counter, rt);
      ri->speed = speed_counter_speed(&recv->speed_counter, rt);
      ctx->last_recv_tick = rt;
    }
    // An empty group is answered here at once. With 5 announced and none received the group stays
    // open, to be finished by later messages or by open_group.
    if (can_answer(ctx)) tunnel_recv_send_group_recv_msg(recv, ctx);
  }
  (void)d;
  packet_delete(p);
}

// Sends an answer straight from the receive half, past the send half's cache and pacing, and takes
// over the packet.
void send_from_recv(TunnelRecv* recv, Packet* p) {
  if (!tunnel_net_info_can_send(&recv->net_info, tunnel_msg_hdr_get_tuple_id(p->tunnel_msg_hdr)) ||
      recv->net_dev == nullptr) {
    packet_delete(p);
    return;
  }
  // The send half charges these bytes to its token bucket at its next refill, so answers still
  // count against the speed limit. An answer dropped above costs nothing.
  recv->tunnel->send.token_used_from_recv.fetch_add(p->tunnel_msg_len + TUNNEL_MSG_IP_UDP_OVERHEAD,
                                                     std::memory_order_acq_rel);
  tunnel_net_info_fill_packet_io_buf(&recv->net_info, p);
  p->send_hash = packet_tunnel_send_hash(p);
  struct list_head one;
  INIT_LIST_HEAD(&one);
  list_add_tail(&p->list, &one);
  recv->net_dev->send_list(recv->net_dev->object, &one);
}

// Closes the group but keeps its group_id, so that stragglers still find this slot and are
// recognised as late. open_group clears the flag when the next group moves in.
void reset_context(TunnelGroupRecvContext* ctx) {
  memset(ctx->is_common_msg, 0, sizeof(ctx->is_common_msg));
  memset(ctx->is_decode_msg, 0, sizeof(ctx->is_decode_msg));
  ctx->is_group_send_msg = false;
  ctx->is_group_recv_msg = true;
  fec_decoder_reset(&ctx->decoder);
  GroupRecvInfo* ri = &ctx->recv_info;
  ri->common_num = 0;
  ri->common_bytes = 0;
  ri->encode_num = 0;
  ri->encode_bytes = 0;
  ri->decode_num = 0;
  ri->decode_bytes = 0;
}

}  // namespace

// Answers one group and closes it. The slot is reset on every path, including a refused answer and
// a failed packet allocation, so a group gets at most one answer.
void tunnel_recv_send_group_recv_msg(TunnelRecv* recv, TunnelGroupRecvContext* ctx) {
  tick32_t now = tunnel_now_refresh();
  const GroupSendInfo* si = &ctx->send_info;
  GroupRecvInfo* ri = &ctx->recv_info;
  // An answer needs a known GROUP_SEND and counts no higher than it announced. A displaced group
  // whose GROUP_SEND never came ends here with a log line and no answer.
  if (ctx->is_group_recv_msg || !ctx->is_group_send_msg || si->common_num < ri->common_num ||
      si->common_bytes < ri->common_bytes) {
    LOG_NOTICE("%s send group_recv_msg invalid: group_id 0x%04x, delay_us %u, is_group_recv_msg %u, is_group_send_msg "
               "%u, common_num %u/%u, common_bytes %u/%u",
               recv->name, ri->group_id, static_cast<uint32_t>(now - ctx->last_recv_tick) * 100u, ctx->is_group_recv_msg,
               ctx->is_group_send_msg, ri->common_num, si->common_num, ri->common_bytes, si->common_bytes);
    reset_context(ctx);
    return;
  }
  auto ver = static_cast<GroupRecvMsgVer>(recv->tunnel->group_recv_msg_ver.load(std::memory_order_acquire));
  Packet* p = packet_new();
  if (p != nullptr) {
    p->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_RECV;
    p->tunnel_msg_type_ver = ver;
    p->tunnel_msg_len = group_recv_msg_len(ver, ri->common_num);
    p->tunnel_id = recv->key.tunnel_id;
    p->peer_dev_id = recv->key.peer_dev_id;
    now = tunnel_now_refresh();
    packet_fill_tunnel_msg_hdr(p, recv->key.dev_id);
    tunnel_msg_hdr_set_tuple_id(p->tunnel_msg_hdr, ctx->tuple_id);
    tick32_t st = tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr);
    p->expected_send_tick_100us = st;
    // Time between the group's last message and this answer. It is taken from the tick in the
    // header, so it has to follow packet_fill_tunnel_msg_hdr and precede the writers, which read
    // it from ri.
    ri->delay_tick = static_cast<tick32_interval_t>(st - ctx->last_recv_tick);
    p->group_recv_msg = reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN;
    if (ver == GROUP_RECV_MSG_V1) {
      group_recv_msg_v1_write(reinterpret_cast<GroupRecvMsgV1*>(p->group_recv_msg), ri);
    } else {
      // The older format lists one transit time per received message, in order of common_id and
      // without gaps: ids 0, 2 and 5 fill entries 0, 1 and 2. That is why the message length above
      // depends on common_num.
      uint32_t transits[TUNNEL_GROUP_COMMON_ID_NUM];
      uint32_t n = 0;
      for (uint32_t i = 0; i < TUNNEL_GROUP_COMMON_ID_NUM && n < ri->common_num; i++) {
        if (ctx->is_common_msg[i]) transits[n++] = ctx->transit_tick[i];
      }
      group_recv_msg_v0_write(reinterpret_cast<GroupRecvMsgV0*>(p->group_recv_msg), si, ri,
                              ctx->last_recv_tick - ri->last_send_tick, transits);
    }
    if (log_level_enabled(LOG_LEVEL_DEBUG)) {
      LOG_DEBUG("%s generate group_recv_msg: group_id 0x%04x, delay_us %u, common_num %u/%u, common_bytes %u/%u, "
                "encode_num %u/%u, encode_bytes %u/%u, decode_num %u, decode_bytes %u",
                recv->name, ri->group_id, static_cast<uint32_t>(ri->delay_tick) * 100u, ri->common_num, si->common_num,
                ri->common_bytes, si->common_bytes, ri->encode_num, si->encode_num, ri->encode_bytes, si->encode_bytes,
                ri->decode_num, ri->decode_bytes);
    }
    recv->group_recv_msg_num++;
    send_from_recv(recv, p);
  }
  reset_context(ctx);
}

// Runs one pass of the receive half. Address updates come first, so that answers produced by the
// packets of the same pass already use the new record and device.
void tunnel_recv_handle_events(TunnelRecv* recv, uint32_t events) {
  tick32_t now = tunnel_now_refresh();
  if (events & TUNNEL_RECV_NET_INFO_UPDATE) {
    if (tunnel_net_info_handle_queued(&recv->net_info)) recv->net_dev = recv->env->net_devs[recv->net_info.link_id];
  }
  if (!(events & TUNNEL_RECV_IN) || list_empty(&recv->in_packets)) return;
  recv->last_recv_tick.store(now, std::memory_order_release);
  Deliveries d;
  deliveries_init(&d);
  char err[TUNNEL_MSG_ERROR_STR_LEN];
  while (!list_empty(&recv->in_packets)) {
    Packet* p = list_entry(recv->in_packets.next, Packet, list);
    list_del(&p->list);
    uint32_t s = size_of(p);
    if (!packet_parse_check_is_valid(p, err)) {
      LOG_NOTICE("%s recv invalid: packets[%u], %s", recv->name, p->id, err);
      recv->invalid_num++;
      packet_delete(p);
      continue;
    }
    if (p->tunnel_msg_type == TUNNEL_MSG_TYPE_COMMON) {
      handle_common(recv, p, s, &d);
      continue;
    }
    speed_counter_add(&recv->speed_counter, s, p->recv_tick_100us);
    switch (p->tunnel_msg_type) {
      case TUNNEL_MSG_TYPE_GROUP_RECV:
        // This answers a group of our own send half. The callback takes over the packet; without
        // one it is deleted here.
        if (recv->env->group_recv_msg != nullptr) {
          recv->env->group_recv_msg(recv->env->object, recv->tunnel, p);
        } else {
          packet_delete(p);
        }
        break;
      case TUNNEL_MSG_TYPE_ENCODE: handle_encode(recv, p, s, &d); break;
      case TUNNEL_MSG_TYPE_GROUP_SEND: handle_group_send(recv, p, &d); break;
      default: packet_delete(p); break;
    }
  }
  deliveries_flush(recv, &d);
}
