// Packet: the one packet object of the data plane.  A single 4096-byte block from the
// process-wide pool g_packet_pool: a header record that describes the packet, then the byte
// buffer to the end of the block.  Shared by reference count; a packet counted by a flow
// controller is counted out when its last reference is dropped.
//
// Threads: packets move between workers through queues.  Only rc is shared between owners;
// every other field is written by the current owner.  Allocation and release run on pool
// workers (the pool's slots are per worker).
#pragma once

#include <linux/if_packet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Tunnel/GroupRecvInfo.h"
#include "Tunnel/GroupSendInfo.h"
#include "Tunnel/TunnelKey.h"
#include "Tunnel/TunnelMsg.h"
#include "VorEndpoint/VorEndpointConnKey.h"
#include "common/Pool.h"
#include "common/Wrap32Wheel2.h"
#include "common/id.h"
#include "common/list.h"
#include "common/wrap.h"

struct FlowController2;

enum PacketDirect : uint32_t {
  PACKET_UP = 0,    // towards the tunnels, or relayed to another device
  PACKET_DOWN = 1,  // towards the local LAN
};

// The NAT and connection tuple of one direction.  Addresses and ports in network order.
struct tuple_info {
  PacketDirect dir;
  uint32_t src_ip;
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t protocol;
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint16_t imcp_id;  // ICMP identifier
};

constexpr size_t PACKET_SIZE = 4096;
// Header record size: the buffer starts here.
constexpr size_t PACKET_HEADER_SIZE = 328;
constexpr size_t PACKET_BUF_SIZE = PACKET_SIZE - PACKET_HEADER_SIZE;
// Room before the tunnel message in a fresh packet, for the outer Ethernet, IPv4 and UDP
// headers (42 bytes) written in place.
constexpr size_t PACKET_TUNNEL_MSG_HDR_OFFSET = 64;
// What a packet device may use of the buffer: frame offset + largest frame + 64 must stay
// within it (the device configuration check compares against this).
constexpr size_t PACKET_NET_DEV_BUF_ROOM = 3768;

struct Packet {
  union {
    struct {
      struct list_head list;  // every queue and list the packet passes through
      uint32_t id;            // the pool's object id, "packets[%u]" in logs
    };
    Pool2Node pool2_node;
  };
  union {
    Wrap32Wheel2Node common_seq_node;          // reorder module: common sequence number
    Wrap32Wheel2Node expected_send_tick_node;  // paced sender: expected send tick
  };
  uint8_t* eth;
  uint32_t eth_len;
  // Beside the links: every allocation and release touches this line anyway.
  std::atomic<uint32_t> rc;
  uint8_t* ip;
  uint32_t ip_len;
  uint8_t* io_buf;
  uint32_t io_buf_len;
  TunnelMsgHdr* tunnel_msg_hdr;  // PACKET_TUNNEL_MSG_HDR_OFFSET into buf in a fresh packet
  TunnelMsgType tunnel_msg_type;
  union {
    uint32_t tunnel_msg_type_ver;
    GroupSendMsgVer group_send_msg_ver;
    GroupRecvMsgVer group_recv_msg_ver;
  };
  uint32_t tunnel_msg_len;  // header included
  uint32_t tunnel_id;
  TunnelKey tunnel_key;
  union {  // the body, right behind the tunnel header
    uint8_t* l2_header;
    CommonMsgHdr* common_msg_hdr;
    uint8_t* group_send_msg;  // GroupSendMsgV0 or V1 by group_send_msg_ver
    uint8_t* group_recv_msg;  // GroupRecvMsgV0 or V1 by group_recv_msg_ver
    FECHeader* fec_header;
  };
  union {  // the payload of a COMMON message
    uint8_t* raw_payload;
    uint8_t* ip_payload;
    uint8_t* frags;
  };
  union {
    uint32_t raw_payload_len;
    uint32_t ip_payload_len;
    uint16_t frags_len;
  };
  dev_id_t peer_dev_id;
  bool is_now_ignore_in_flow_controller;
  // A COMMON message refused for backlog after it arrived: it travels to the reorder
  // module only to tell it that its number is gone, so that no one waits for it.
  bool is_backlog_drop;
  FlowController2* flow_controller;
  VorEndpointConnKey conn_key;
  tick32_t generate_tick;
  tick32_interval_t reduce_tick;
  tick32_t generate_tick_reduce_begin;
  tick32_t generate_tick_reduce_end;
  tick32_t expected_transit_tick_reduce_end;
  tick32_t expected_send_tick_100us;  // on the line of the stamps it is computed from
  struct list_head group_send_msg_list;
  uint32_t loss_pm;
  uint32_t base_loss_pm;
  tick32_t recv_tick_100us;
  uint32_t send_hash;
  uint32_t link_id;
  PacketDirect direct;
  uint32_t tuple_id;
  tuple_info tuple1;
  tuple_info tuple2;
  uint32_t tuple_hash1;
  uint32_t tuple_hash2;
  uint16_t tuple_array_h;
  uint16_t tuple_array_l;
  uint16_t tuple_array_d;
  struct sockaddr_ll nexthop_addr_ll;
  uint8_t header_spare[8];  // unused room of the header record
  alignas(8) uint8_t buf[PACKET_BUF_SIZE];
};

static_assert(offsetof(Packet, pool2_node) == 0, "the pool node starts the packet");
static_assert(offsetof(Packet, buf) == PACKET_HEADER_SIZE, "the header record outgrew its room");
static_assert(sizeof(Packet) == PACKET_SIZE);
// The packet device core accepts frame layouts with offset + size + 64 <= 3768: the buffer
// must hold that much.
static_assert(PACKET_BUF_SIZE >= PACKET_NET_DEV_BUF_ROOM);
// The largest tunnel message fits behind the room for the outer headers.
static_assert(PACKET_TUNNEL_MSG_HDR_OFFSET + TUNNEL_MSG_MAX_LEN <= PACKET_BUF_SIZE);

extern Pool2 g_packet_pool;

// Pool and life cycle.
// Builds and starts g_packet_pool.  Once at start-up, after the thread pool, before any
// packet exists.
void packet_global_construct();
// Stops g_packet_pool and frees every packet it holds, also those still travelling back to
// their worker; returns their number.  After every packet is deleted and every flow
// controller destructed.  For tests and tools: the daemon keeps its pool for its life.
size_t packet_global_destruct();
// The pool's operations: a zeroed block with the fresh-packet invariants; free a block.
void* packet_alloc_wrap();
void packet_release_wrap(void* object);

// A packet with rc 1, or null when the pool yields nothing.  Pool worker only.
static inline Packet* packet_new() {
  auto* packet = static_cast<Packet*>(pool2_alloc(&g_packet_pool));
  if (packet != nullptr) {
    packet->rc.store(1, std::memory_order_relaxed);  // fresh from the pool: nobody else holds it
  }
  return packet;
}

// A second owner of the same packet.
static inline Packet* packet_shallow_copy(Packet* packet) {
  packet->rc.fetch_add(1, std::memory_order_relaxed);
  return packet;
}

// Drops one reference; the last one counts the packet out of its flow controller and
// returns it to the pool.  Pool worker only.
void packet_delete(Packet* packet);
// Drops one reference of every packet of list (linked through `list`) and leaves it empty;
// the freed packets go back to the pool together.  Pool worker only.
void packet_delete_list(struct list_head* list);
// A new packet with the same header fields (pointers rebuilt into its own buffer) and no
// buffer contents; null when the pool yields nothing.  Pool worker only.
Packet* packet_copy_not_buf(const Packet* src);
// packet_copy_not_buf plus the whole buffer.
Packet* packet_copy(const Packet* src);

// Flow-controller marks (the controller's side is FlowController2).  Pool worker only.
void packet_set_flow_controller(Packet* packet, FlowController2* flow_controller);
void packet_reset_flow_controller(Packet* packet);
void packet_flow_controller_ignore_begin(Packet* packet);
void packet_flow_controller_ignore_end(Packet* packet);

// Tunnel messages (bytes and rules in Tunnel/TunnelMsg.h).
// Writes the 12-byte header at tunnel_msg_hdr from tunnel_msg_type, tunnel_msg_len,
// tunnel_id, the low four bits of tunnel_msg_type_ver, prevhop_dev_id and the calling
// thread's current tick; tuple id 0.
void packet_fill_tunnel_msg_hdr(Packet* packet, dev_id_t prevhop_dev_id);
// Checks a received message whose tunnel_msg_hdr and tunnel_msg_len the receiver has set
// and fills tunnel_msg_type, tunnel_id, tunnel_msg_type_ver, peer_dev_id, the body pointer
// and, for COMMON, raw_payload, raw_payload_len and conn_key.  On failure writes the reason
// (at most TUNNEL_MSG_ERROR_STR_LEN bytes) into error_str.  Never frees the packet.
bool packet_parse_check_is_valid(Packet* packet, char* error_str);
// The fragment check over a COMMON packet's payload.
bool packet_common_frag_is_valid_impl(const Packet* packet, TunnelFragBadPiece* bad_piece, const char** error);
// Self-check of a built or parsed COMMON packet, for assertions.
bool packet_common_msg_is_valid(const Packet* packet);
// group_id of a GROUP_SEND body of version 0 or 1; 0 for any other version.
wrap16_t packet_group_send_msg_group_id(const Packet* packet);
// The body of a checked GROUP_SEND / GROUP_RECV packet as one record.
GroupSendInfo group_send_info_from_msg(const Packet* packet);
GroupRecvInfo group_recv_info_from_msg(const Packet* packet);

// Send hashes: the paced sender and socket of a packet device are chosen by send_hash.
static inline uint32_t packet_tunnel_send_hash(const Packet* packet) {
  return static_cast<uint32_t>(packet->peer_dev_id) + packet->tunnel_id +
         tunnel_msg_hdr_get_tuple_id(packet->tunnel_msg_hdr);
}
static inline uint32_t packet_tun_send_hash(const Packet* packet) { return packet->tuple_id; }
