// TunnelNetInfo: what one tunnel half needs to put a tunnel message on the wire: role,
// link, the source MAC and IPv4 address, and 16 port tuples (next-hop MAC, destination
// address, UDP ports).  Changes arrive as TunnelNetInfoMsg records, queued by any thread
// (the interface watcher, the receive half of a server, the group) and applied on the
// owning half's worker; tunnel_net_info_fill_packet_io_buf then writes the UDP, IPv4 and
// Ethernet headers in front of a tunnel message.
//
// Threads: the record is written and read on the owning half's worker only; the update
// queue is the one way in for other threads.
#pragma once

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>

#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Queue.h"
#include "common/net_utils.h"

struct Packet;
struct Tunnel;

enum TunnelRole : uint32_t { TUNNEL_ROLE_CLIENT = 0, TUNNEL_ROLE_SERVER = 1, TUNNEL_ROLE_NUM = 2 };
const char* tunnel_role_name(TunnelRole role);


constexpr uint32_t TUNNEL_NET_INFO_TUPLES_NUM = 16;
constexpr uint32_t TUNNEL_LINKS_MAX = 16;
// Room the outer headers take in front of the tunnel message on an L2 link.
constexpr uint32_t TUNNEL_OUTER_HDR_LEN_L2 = 42;
constexpr uint32_t TUNNEL_OUTER_HDR_LEN_IP = 28;

struct TunnelNetInfoTuple {
  uint32_t id;
  struct ether_addr nexthop_mac;
  struct sockaddr_ll nexthop_addr_ll;
  in_addr_t dst_ip;    // network order
  in_port_t src_port;  // network order
  in_port_t dst_port;  // network order
  bool is_l34_addr_not_zero;
};

// What the record needs of the tunnel's links: the interface of each link.
struct TunnelNetInfoLink {
  char ifname[16];
  int ifindex;
  NetDevLayer layer;
};

struct TunnelNetInfoConfig {
  const char* name;
  Tunnel* tunnel;
  TunnelRole role;
  uint32_t link_id;
  const TunnelNetInfoLink* links;  // the module's links (TUNNEL_LINKS_MAX entries at most)
  uint32_t links_num;
  in_port_t port;                  // the I/O's configured port, network order
  bool enable_client_multi_src_port;
  bool enable_udp_checksum;
  SockAddr peer_addr;              // client only
  // Raised when messages wait in the update queue (any thread).
  void (*notify)(void* object);
  void* notify_object;
};

struct TunnelNetInfo {
  char name[64];
  Tunnel* tunnel;
  TunnelRole role;
  uint32_t link_id;
  NetDevLayer layer;
  const TunnelNetInfoLink* links;
  uint32_t links_num;
  in_port_t port;
  bool enable_client_multi_src_port;
  Queue update_queue;
  void (*notify)(void* object);
  void* notify_object;
  SockAddr peer_addr;
  struct ether_addr src_mac;
  in_addr_t src_ip;
  TunnelNetInfoTuple tuples[TUNNEL_NET_INFO_TUPLES_NUM];
  bool enable_udp_checksum;
};

enum TunnelNetInfoMsgType : uint32_t {
  TUNNEL_NET_INFO_ROLE = 0,
  TUNNEL_NET_INFO_LINK_ID = 1,
  TUNNEL_NET_INFO_SRC_MAC = 2,
  TUNNEL_NET_INFO_NEXTHOP_MAC = 3,
  TUNNEL_NET_INFO_SRC_IP = 4,
  TUNNEL_NET_INFO_SRC_PORT = 5,
  TUNNEL_NET_INFO_DST_IP = 6,
  TUNNEL_NET_INFO_DST_PORT = 7,
  TUNNEL_NET_INFO_MSG_TYPE_NUM = 8,
};

struct TunnelNetInfoMsg {
  struct list_head list;
  TunnelNetInfoMsgType type;
  // ROLE: role and, for a client, peer_addr; LINK_ID: link_id; SRC_MAC: mac; SRC_IP: ip;
  // tuple types: is_tuple_id/tuple_id and mac, ip or port.
  TunnelRole role;
  SockAddr peer_addr;
  uint32_t link_id;
  bool is_tuple_id;
  uint32_t tuple_id;
  struct ether_addr mac;
  in_addr_t ip;
  in_port_t port;
};

bool tunnel_net_info_config_is_valid(const TunnelNetInfoConfig* config);
void tunnel_net_info_construct(TunnelNetInfo* info, const TunnelNetInfoConfig* config);
void tunnel_net_info_destruct(TunnelNetInfo* info);
bool tunnel_net_info_msg_is_valid(const TunnelNetInfoMsg* msg);

TunnelNetInfoMsg* tunnel_net_info_msg_new_from_role(TunnelRole role, const SockAddr* peer_addr);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_link_id(uint32_t link_id);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_src_mac(const struct ether_addr* mac);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_src_ip(in_addr_t ip);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_nexthop_mac(const struct ether_addr* mac);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_nexthop_mac2(uint32_t tuple_id, const struct ether_addr* mac);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_dst_ip(in_addr_t ip);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_dst_ip2(uint32_t tuple_id, in_addr_t ip);
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_dst_port2(uint32_t tuple_id, in_port_t port);
void tunnel_net_info_msg_delete(TunnelNetInfoMsg* msg);

// Queues msg for the owner (any thread; the record takes it).
void tunnel_net_info_update(TunnelNetInfo* info, TunnelNetInfoMsg* msg);
// Owner's worker: applies and frees every queued message; true when the link changed.
bool tunnel_net_info_handle_queued(TunnelNetInfo* info);
// Owner's worker: applies one message (the caller keeps it); true when the link changed.
bool tunnel_net_info_handle_msg(TunnelNetInfo* info, const TunnelNetInfoMsg* msg);

static inline bool tunnel_net_info_is_l34_addr_not_zero(const TunnelNetInfo* info, uint32_t tuple_id) {
  return tuple_id < TUNNEL_NET_INFO_TUPLES_NUM && info->tuples[tuple_id].is_l34_addr_not_zero;
}
// The record can send on the tuple: it knows its own address and the tuple is complete.
static inline bool tunnel_net_info_can_send(const TunnelNetInfo* info, uint32_t tuple_id) {
  return info->src_ip != 0 && tunnel_net_info_is_l34_addr_not_zero(info, tuple_id);
}

// Writes the outer headers in front of the packet's tunnel message (tunnel_msg_hdr,
// tunnel_msg_len) on the tuple of its header, and sets ip/eth/io_buf, link_id and
// nexthop_addr_ll.  The packet needs 42 bytes of room before the message.
void tunnel_net_info_fill_packet_io_buf(const TunnelNetInfo* info, Packet* packet);
