#include "common/Packet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/FlowController2.h"
#include "common/time_utils.h"

Pool2 g_packet_pool;

namespace {

constexpr PoolVTable kPacketPoolVTable = {packet_alloc_wrap, packet_release_wrap};

void packet_reset_for_pool(Packet* packet) {
  packet->tunnel_msg_hdr = reinterpret_cast<TunnelMsgHdr*>(packet->buf + PACKET_TUNNEL_MSG_HDR_OFFSET);
}

// The last reference is gone: end the marks and make the packet fresh for the pool.
void packet_release_marks(Packet* packet) {
  packet_reset_flow_controller(packet);
  packet->is_now_ignore_in_flow_controller = false;
  packet->is_backlog_drop = false;
  packet_reset_for_pool(packet);
}

// Moves a pointer of src into the same distance from the start of dst's buffer.
template <typename T>
T* rebase(const Packet* src, T* p, Packet* dst) {
  if (p == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<T*>(dst->buf + (reinterpret_cast<const uint8_t*>(p) - src->buf));
}

// Drops one reference; true when it was the last.  A sole owner needs no atomic
// read-modify-write: nobody else holds a reference that could be added to or dropped
// meanwhile, and the acquire load orders it after the other owners' earlier drops.  (The
// locked operation would also wait for every store still in flight, such as a payload just
// copied into a fresh buffer.)
bool packet_ref_drop_is_last(Packet* packet) {
  if (packet->rc.load(std::memory_order_acquire) == 1) {
    packet->rc.store(0, std::memory_order_relaxed);
    return true;
  }
  return packet->rc.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace

void* packet_alloc_wrap() {
  void* block = aligned_alloc(64, PACKET_SIZE);
  if (block == nullptr) {
    return nullptr;
  }
  memset(block, 0, PACKET_SIZE);
  auto* packet = new (block) Packet;
  packet->rc.store(0, std::memory_order_relaxed);
  packet->is_now_ignore_in_flow_controller = false;
  packet->flow_controller = nullptr;
  packet->group_send_msg_list.next = nullptr;
  packet->group_send_msg_list.prev = nullptr;
  packet_reset_for_pool(packet);
  return packet;
}

void packet_release_wrap(void* object) { free(object); }

void packet_global_construct() {
  Pool2Config config{};
  config.vtable = kPacketPoolVTable;
  config.offset_of_node = offsetof(Packet, pool2_node);
  pool2_construct(&g_packet_pool, &config);
  pool2_run(&g_packet_pool);
}

size_t packet_global_destruct() { return pool2_destruct(&g_packet_pool); }

void packet_delete(Packet* packet) {
  if (!packet_ref_drop_is_last(packet)) {
    return;
  }
  packet_release_marks(packet);
  pool2_release(&g_packet_pool, packet);
}

void packet_delete_list(struct list_head* list) {
  struct list_head freed;
  INIT_LIST_HEAD(&freed);
  while (!list_empty(list)) {
    Packet* packet = list_first_entry(list, Packet, list);
    list_del(&packet->list);
    if (!packet_ref_drop_is_last(packet)) {
      continue;
    }
    packet_release_marks(packet);
    list_add_tail(&packet->list, &freed);
  }
  if (!list_empty(&freed)) {
    pool2_release_list(&g_packet_pool, &freed);
  }
}

Packet* packet_copy_not_buf(const Packet* src) {
  Packet* dst = packet_new();
  if (dst == nullptr) {
    return nullptr;
  }
  dst->eth = rebase(src, src->eth, dst);
  dst->eth_len = src->eth_len;
  dst->ip = rebase(src, src->ip, dst);
  dst->ip_len = src->ip_len;
  dst->io_buf = rebase(src, src->io_buf, dst);
  dst->io_buf_len = src->io_buf_len;
  // Without a tunnel header the copy keeps none: no type, version or length either.
  dst->tunnel_msg_hdr = rebase(src, src->tunnel_msg_hdr, dst);
  if (src->tunnel_msg_hdr != nullptr) {
    dst->tunnel_msg_type = src->tunnel_msg_type;
    dst->tunnel_msg_type_ver = src->tunnel_msg_type_ver;
    dst->tunnel_msg_len = src->tunnel_msg_len;
  } else {
    dst->tunnel_msg_type = TUNNEL_MSG_TYPE_UNKNOWN;
    dst->tunnel_msg_type_ver = 0;
    dst->tunnel_msg_len = 0;
  }
  dst->l2_header = rebase(src, src->l2_header, dst);
  dst->raw_payload = rebase(src, src->raw_payload, dst);
  dst->raw_payload_len = src->raw_payload_len;

  dst->tunnel_id = src->tunnel_id;
  dst->conn_key = src->conn_key;
  dst->peer_dev_id = src->peer_dev_id;
  dst->generate_tick = src->generate_tick;
  dst->reduce_tick = src->reduce_tick;
  dst->generate_tick_reduce_begin = src->generate_tick_reduce_begin;
  dst->generate_tick_reduce_end = src->generate_tick_reduce_end;
  dst->expected_transit_tick_reduce_end = src->expected_transit_tick_reduce_end;
  dst->recv_tick_100us = src->recv_tick_100us;
  dst->expected_send_tick_100us = src->expected_send_tick_100us;
  dst->link_id = src->link_id;
  dst->direct = src->direct;

  if (src->flow_controller != nullptr) {
    dst->flow_controller = src->flow_controller;
    if (src->is_now_ignore_in_flow_controller) {
      // Held like its source: not counted until its ignore mark ends.
      dst->is_now_ignore_in_flow_controller = true;
    } else {
      flow_controller2_mark(dst->flow_controller);
    }
  }
  return dst;
}

Packet* packet_copy(const Packet* src) {
  Packet* dst = packet_copy_not_buf(src);
  if (dst != nullptr) {
    memcpy(dst->buf, src->buf, PACKET_BUF_SIZE);
  }
  return dst;
}

void packet_set_flow_controller(Packet* packet, FlowController2* flow_controller) {
  packet->flow_controller = flow_controller;
  flow_controller2_mark(flow_controller);
}

void packet_reset_flow_controller(Packet* packet) {
  if (packet->flow_controller == nullptr) {
    return;
  }
  if (packet->is_now_ignore_in_flow_controller) {
    // The controller was told to leave the packet out: count it in again before it leaves,
    // so that the unmark below balances.
    flow_controller2_ignore_end(packet->flow_controller, packet);
  }
  flow_controller2_unmark(packet->flow_controller);
  packet->flow_controller = nullptr;
}

// A packet without a controller has no count to pause; a mark is never begun or ended
// twice, so the controller's count stays balanced whatever the holders do.
void packet_flow_controller_ignore_begin(Packet* packet) {
  if (packet->flow_controller != nullptr && !packet->is_now_ignore_in_flow_controller) {
    flow_controller2_ignore_begin(packet->flow_controller, packet);
  }
}

void packet_flow_controller_ignore_end(Packet* packet) {
  if (packet->flow_controller != nullptr && packet->is_now_ignore_in_flow_controller) {
    flow_controller2_ignore_end(packet->flow_controller, packet);
  }
}

void packet_fill_tunnel_msg_hdr(Packet* packet, dev_id_t prevhop_dev_id) {
  tunnel_msg_hdr_fill(packet->tunnel_msg_hdr, packet->tunnel_msg_type, packet->tunnel_msg_len, packet->tunnel_id,
                      packet->tunnel_msg_type_ver, prevhop_dev_id, get_now_tick());
}

bool packet_parse_check_is_valid(Packet* packet, char* error_str) {
  const auto* msg = reinterpret_cast<const uint8_t*>(packet->tunnel_msg_hdr);
  // The header must lie inside this packet's buffer before the room after it means
  // anything, and the receiver's length must stay inside that room.
  const uintptr_t start = reinterpret_cast<uintptr_t>(packet->buf);
  const uintptr_t at = reinterpret_cast<uintptr_t>(msg);
  if (at < start || at - start > PACKET_BUF_SIZE || packet->tunnel_msg_len > PACKET_BUF_SIZE - (at - start)) {
    snprintf(error_str, TUNNEL_MSG_ERROR_STR_LEN, "invalid TunnelMsgHdr::len (%u, %u)", 0u, packet->tunnel_msg_len);
    return false;
  }
  TunnelMsgParseInfo info;
  const bool ok = tunnel_msg_parse_check_is_valid(msg, packet->tunnel_msg_len, &info, error_str);
  if (info.type != TUNNEL_MSG_TYPE_UNKNOWN) {
    packet->tunnel_msg_type = info.type;
    packet->tunnel_id = info.tunnel_id;
    packet->tunnel_msg_type_ver = info.type_ver;
  }
  if (info.peer_dev_id != 0) {
    packet->peer_dev_id = info.peer_dev_id;
    packet->l2_header = packet->buf + (msg - packet->buf) + info.body_offset;
  }
  if (info.type == TUNNEL_MSG_TYPE_COMMON && info.payload_offset != 0) {
    packet->raw_payload = packet->buf + (msg - packet->buf) + info.payload_offset;
    packet->raw_payload_len = info.payload_len;
    packet->conn_key = info.conn_key;
  }
  return ok;
}

bool packet_common_frag_is_valid_impl(const Packet* packet, TunnelFragBadPiece* bad_piece, const char** error) {
  return tunnel_frags_is_valid(packet->frags, packet->frags_len, bad_piece, error);
}

bool packet_common_msg_is_valid(const Packet* packet) {
  if (packet == nullptr || packet->common_msg_hdr == nullptr || packet->raw_payload == nullptr) {
    return false;
  }
  const auto* body = reinterpret_cast<const uint8_t*>(packet->common_msg_hdr);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(packet) + PACKET_SIZE;
  if (body < packet->buf || body + COMMON_MSG_HDR_LEN > end || packet->raw_payload != body + COMMON_MSG_HDR_LEN) {
    return false;
  }
  if (packet->raw_payload_len < COMMON_MSG_PAYLOAD_MIN_LEN || packet->raw_payload_len > COMMON_MSG_PAYLOAD_MAX_LEN ||
      packet->raw_payload_len > static_cast<size_t>(end - packet->raw_payload)) {
    return false;
  }
  if (packet->tunnel_msg_type != TUNNEL_MSG_TYPE_COMMON) {
    return false;
  }
  const uint16_t src = common_msg_hdr_get_src_dev_id(packet->common_msg_hdr);
  const uint16_t dst = common_msg_hdr_get_dst_dev_id(packet->common_msg_hdr);
  if (src == 0 || dst == 0 || src == dst) {
    return false;
  }
  if (common_msg_hdr_get_is_frag(packet->common_msg_hdr)) {
    TunnelFragBadPiece bad;
    const char* error = nullptr;
    return tunnel_frags_is_valid(packet->raw_payload, packet->raw_payload_len, &bad, &error);
  }
  return true;
}

wrap16_t packet_group_send_msg_group_id(const Packet* packet) {
  return group_send_msg_group_id_from_body(packet->group_send_msg, packet->group_send_msg_ver);
}

GroupSendInfo group_send_info_from_msg(const Packet* packet) {
  return group_send_info_from_body(packet->group_send_msg, packet->group_send_msg_ver);
}

GroupRecvInfo group_recv_info_from_msg(const Packet* packet) {
  return group_recv_info_from_body(packet->group_recv_msg, packet->group_recv_msg_ver);
}
