/*
 * Keeps the addressing state of one tunnel half and turns it into the UDP, IPv4 and Ethernet
 * headers in front of each outgoing tunnel message. A change is built as a heap message, queued by
 * tunnel_net_info_update and later drained by tunnel_net_info_handle_queued, which applies and
 * frees it. Every applied message passes the validity check first, and a value equal to the stored
 * one changes nothing and logs nothing. Construction leaves the IP and MAC addresses zero, so a
 * tuple becomes usable only once later messages have supplied them. The header writer takes the
 * state as it finds it and does not test whether the tuple is complete.
 */
#include "Tunnel/TunnelNetInfo.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstring>

#include "common/Packet.h"
#include "common/checksum.h"
#include "common/log.h"

namespace {

// s must hold 18 bytes, 17 characters and the terminator. It is returned so that the call can sit
// inside log arguments; an old->new line therefore needs two separate buffers.
const char* mac_str(const struct ether_addr* m, char* s) {
  const uint8_t* b = m->ether_addr_octet;
  snprintf(s, 18, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return s;
}
const char* ip_str(in_addr_t ip, char* s) {
  struct in_addr a{ip};
  inet_ntop(AF_INET, &a, s, INET_ADDRSTRLEN);
  return s;
}

// The flag is derived from three fields, so it has to be recomputed after a change to any of them.
// The source IP belongs to the whole record and is tested separately by tunnel_net_info_can_send.
void tuple_update_is_l34(TunnelNetInfoTuple* t) {
  t->is_l34_addr_not_zero = t->dst_ip != 0 && t->src_port != 0 && t->dst_port != 0;
}

// Client ports: tuple i leaves from the block's first port + i, or all from the port.
in_port_t client_src_port(const TunnelNetInfo* info, uint32_t i) {
  if (!info->enable_client_multi_src_port) return info->port;
  // Clearing the low four bits gives a block of 16 ports: port 4789 (0x12B5) gives first 4784, so
  // tuples 0 to 15 use 4784 to 4799. The sum cannot pass 65535, because first is at most 0xFFF0
  // and i at most 15.
  uint16_t first = ntohs(info->port) & 0xFFF0u;
  return htons(static_cast<uint16_t>(first + i));
}

// Overwrites the ports of all tuples, including any set earlier by a port message, and leaves the
// destination IPs and next-hop MACs alone. It reads peer_addr, so the new peer must be stored
// before the call.
void set_client_ports(TunnelNetInfo* info) {
  for (uint32_t i = 0; i < TUNNEL_NET_INFO_TUPLES_NUM; i++) {
    info->tuples[i].src_port = client_src_port(info, i);
    info->tuples[i].dst_port = info->peer_addr.port;
    tuple_update_is_l34(&info->tuples[i]);
  }
}

// The braces zero every field, so is_tuple_id starts false and a tuple message addresses all
// tuples unless its builder narrows it.
TunnelNetInfoMsg* msg_new(TunnelNetInfoMsgType type) {
  auto* m = new TunnelNetInfoMsg{};
  m->type = type;
  return m;
}

void tuple_handle_msg(TunnelNetInfo* info, TunnelNetInfoTuple* t, const TunnelNetInfoMsg* msg) {
  char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], ma[18], mb[18];
  switch (msg->type) {
    case TUNNEL_NET_INFO_NEXTHOP_MAC:
      if (memcmp(&t->nexthop_mac, &msg->mac, sizeof(msg->mac)) != 0) {
        LOG_NOTICE("%s net_info update: tuple_id %u, nexthop_mac %s->%s", info->name, t->id, mac_str(&t->nexthop_mac, ma),
                   mac_str(&msg->mac, mb));
        t->nexthop_mac = msg->mac;
        // The next-hop MAC is held twice, once for the Ethernet header and once in the link-layer
        // socket address that goes out with the packet. Both copies must change together.
        memcpy(t->nexthop_addr_ll.sll_addr, &msg->mac, 6);
      }
      break;
    case TUNNEL_NET_INFO_SRC_PORT:
      if (t->src_port != msg->port) {
        LOG_NOTICE("%s net_info update: tuple_id %u, src_port %u->%u", info->name, t->id, ntohs(t->src_port),
                   ntohs(msg->port));
        t->src_port = msg->port;
      }
      break;
    case TUNNEL_NET_INFO_DST_IP:
      if (t->dst_ip != msg->ip) {
        LOG_NOTICE("%s net_info update: tuple_id %u, dst_ip %s->%s", info->name, t->id, ip_str(t->dst_ip, a),
                   ip_str(msg->ip, b));
        t->dst_ip = msg->ip;
      }
      break;
    case TUNNEL_NET_INFO_DST_PORT:
      if (t->dst_port != msg->port) {
        LOG_NOTICE("%s net_info update: tuple_id %u, dst_port %u->%u", info->name, t->id, ntohs(t->dst_port),
                   ntohs(msg->port));
        t->dst_port = msg->port;
      }
      break;
    default:
      break;
  }
  tuple_update_is_l34(t);
}

}  // namespace

const char* tunnel_role_name(TunnelRole role) {
  return role == TUNNEL_ROLE_CLIENT ? "CLIENT" : role == TUNNEL_ROLE_SERVER ? "SERVER" : "UNKNOWN";
}

bool tunnel_net_info_config_is_valid(const TunnelNetInfoConfig* c) {
  // A name of 64 or more characters would be cut when copied into the record's 64-byte field, so
  // it is refused here.
  if (c == nullptr || c->name == nullptr || strlen(c->name) >= 64 || c->tunnel == nullptr) return false;
  if (c->role >= TUNNEL_ROLE_NUM || c->links == nullptr || c->links_num == 0 || c->links_num > TUNNEL_LINKS_MAX) {
    return false;
  }
  // tunnel_net_info_construct indexes links with link_id without a check of its own and relies on
  // this one.
  if (c->link_id >= c->links_num || c->notify == nullptr) return false;
  if (c->role == TUNNEL_ROLE_CLIENT) {
    char err[128];
    if (!g_type_SockAddr_fields_constraint(&c->peer_addr, err, sizeof(err))) return false;
  }
  return true;
}

// Expects a config that passed tunnel_net_info_config_is_valid. The links array is kept by
// pointer, so it must outlive the record.
void tunnel_net_info_construct(TunnelNetInfo* info, const TunnelNetInfoConfig* c) {
  // Must come before queue_construct, whose result it would wipe. It also leaves every dst_ip
  // zero, which makes the false is_l34_addr_not_zero flags correct without a recomputation below.
  memset(static_cast<void*>(info), 0, sizeof(*info));
  snprintf(info->name, sizeof(info->name), "%s", c->name);
  info->tunnel = c->tunnel;
  info->role = c->role;
  info->link_id = c->link_id;
  info->links = c->links;
  info->links_num = c->links_num;
  info->layer = c->links[c->link_id].layer;
  info->port = c->port;
  info->enable_client_multi_src_port = c->enable_client_multi_src_port;
  info->enable_udp_checksum = c->enable_udp_checksum;
  info->notify = c->notify;
  info->notify_object = c->notify_object;
  queue_construct(&info->update_queue);
  if (c->role == TUNNEL_ROLE_CLIENT) info->peer_addr = c->peer_addr;
  for (uint32_t i = 0; i < TUNNEL_NET_INFO_TUPLES_NUM; i++) {
    TunnelNetInfoTuple* t = &info->tuples[i];
    t->id = i;
    t->nexthop_addr_ll.sll_family = AF_PACKET;
    t->nexthop_addr_ll.sll_protocol = htons(ETH_P_IP);
    t->nexthop_addr_ll.sll_ifindex = c->links[c->link_id].ifindex;
    t->nexthop_addr_ll.sll_halen = 6;
    // A server does not know its peer yet: dst_port stays zero and the tuple incomplete until
    // messages bring the destination address and port.
    if (c->role == TUNNEL_ROLE_SERVER) {
      t->src_port = info->port;
    } else {
      t->src_port = client_src_port(info, i);
      t->dst_port = info->peer_addr.port;
    }
  }
  char ma[18], mb[18], a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
  LOG_NOTICE("%s net_info set: mac %s->%s, ip %s:%u->%s:%u", info->name, mac_str(&info->src_mac, ma),
             mac_str(&info->tuples[0].nexthop_mac, mb), ip_str(info->src_ip, a), ntohs(info->tuples[0].src_port),
             ip_str(info->tuples[0].dst_ip, b), ntohs(info->tuples[0].dst_port));
}

// Messages still queued are freed without being applied. No other thread may be queueing any more
// when this runs.
void tunnel_net_info_destruct(TunnelNetInfo* info) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(&info->update_queue, &list);
  while (!list_empty(&list)) {
    auto* m = list_entry(list.next, TunnelNetInfoMsg, list);
    list_del(&m->list);
    delete m;
  }
  queue_destruct(&info->update_queue);
}

bool tunnel_net_info_msg_is_valid(const TunnelNetInfoMsg* m) {
  if (m == nullptr || m->type >= TUNNEL_NET_INFO_MSG_TYPE_NUM) return false;
  switch (m->type) {
    case TUNNEL_NET_INFO_ROLE: {
      if (m->role >= TUNNEL_ROLE_NUM) return false;
      char err[128];
      return m->role != TUNNEL_ROLE_CLIENT || g_type_SockAddr_fields_constraint(&m->peer_addr, err, sizeof(err));
    }
    // Tests only the general limit, since a message does not know how many links the record has;
    // tunnel_net_info_handle_msg compares with links_num.
    case TUNNEL_NET_INFO_LINK_ID: return m->link_id < TUNNEL_LINKS_MAX;
    case TUNNEL_NET_INFO_SRC_MAC:
    case TUNNEL_NET_INFO_SRC_IP: return true;
    // tuple_id is ignored when is_tuple_id is false, because the message then goes to all tuples.
    default: return !m->is_tuple_id || m->tuple_id < TUNNEL_NET_INFO_TUPLES_NUM;
  }
}

TunnelNetInfoMsg* tunnel_net_info_msg_new_from_role(TunnelRole role, const SockAddr* peer_addr) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_ROLE);
  m->role = role;
  if (role == TUNNEL_ROLE_CLIENT && peer_addr != nullptr) m->peer_addr = *peer_addr;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_link_id(uint32_t link_id) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_LINK_ID);
  m->link_id = link_id;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_src_mac(const struct ether_addr* mac) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_SRC_MAC);
  m->mac = *mac;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_src_ip(in_addr_t ip) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_SRC_IP);
  m->ip = ip;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_nexthop_mac(const struct ether_addr* mac) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_NEXTHOP_MAC);
  m->mac = *mac;
  return m;
}
// Builds the message for all tuples and then narrows it to one. tuple_id is not checked here; an
// id of 16 or more is rejected when the message is applied.
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_nexthop_mac2(uint32_t tuple_id, const struct ether_addr* mac) {
  TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_nexthop_mac(mac);
  m->is_tuple_id = true;
  m->tuple_id = tuple_id;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_dst_ip(in_addr_t ip) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_DST_IP);
  m->ip = ip;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_dst_ip2(uint32_t tuple_id, in_addr_t ip) {
  TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_dst_ip(ip);
  m->is_tuple_id = true;
  m->tuple_id = tuple_id;
  return m;
}
TunnelNetInfoMsg* tunnel_net_info_msg_new_from_dst_port2(uint32_t tuple_id, in_port_t port) {
  TunnelNetInfoMsg* m = msg_new(TUNNEL_NET_INFO_DST_PORT);
  m->port = port;
  m->is_tuple_id = true;
  m->tuple_id = tuple_id;
  return m;
}
void tunnel_net_info_msg_delete(TunnelNetInfoMsg* msg) { delete msg; }

// Once queued, the message may be applied and freed by the worker at any moment, so the caller
// must not touch it again. The notify callback runs only when the enqueue reports that a signal is
// due, not necessarily once per message.
void tunnel_net_info_update(TunnelNetInfo* info, TunnelNetInfoMsg* msg) {
  if (queue_enqueue_is_signal(&info->update_queue, &msg->list)) info->notify(info->notify_object);
}

bool tunnel_net_info_handle_queued(TunnelNetInfo* info) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  // Takes the whole backlog into a local list; whatever is queued after this waits for the next
  // call.
  queue_dequeue_list(&info->update_queue, &list);
  bool link_changed = false;
  while (!list_empty(&list)) {
    auto* m = list_entry(list.next, TunnelNetInfoMsg, list);
    list_del(&m->list);
    // The |= keeps calling the handler after a link change has been seen; a short-circuiting ||
    // would skip the remaining messages and still delete them.
    link_changed |= tunnel_net_info_handle_msg(info, m);
    delete m;
  }
  return link_changed;
}

bool tunnel_net_info_handle_msg(TunnelNetInfo* info, const TunnelNetInfoMsg* msg) {
  if (!tunnel_net_info_msg_is_valid(msg)) {
    LOG_NOTICE("%s net_info update invalid: type %u", info->name, msg ? msg->type : 0u);
    return false;
  }
  char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], ma[18], mb[18], sa[128], sb[128];
  switch (msg->type) {
    case TUNNEL_NET_INFO_ROLE:
      // A role update can give a client a new peer or turn a server into a client. A client never
      // goes back to being a server: that request is logged and dropped.
      if (info->role == msg->role) {
        if (info->role == TUNNEL_ROLE_SERVER ||
            (strcmp(info->peer_addr.address, msg->peer_addr.address) == 0 && info->peer_addr.port == msg->peer_addr.port)) {
          return false;
        }
        LOG_NOTICE("%s net_info update: role %s, peer_addr %s->%s", info->name, tunnel_role_name(info->role),
                   sock_addr_to_str(&info->peer_addr, sa, sizeof(sa)), sock_addr_to_str(&msg->peer_addr, sb, sizeof(sb)));
        info->peer_addr = msg->peer_addr;
        // Only the ports follow from the new peer address here. The tuples keep their dst_ip until
        // a separate destination IP message replaces it.
        set_client_ports(info);
      } else if (msg->role == TUNNEL_ROLE_CLIENT) {
        LOG_NOTICE("%s net_info update: role %s->%s, peer_addr %s", info->name, tunnel_role_name(info->role),
                   tunnel_role_name(msg->role), sock_addr_to_str(&msg->peer_addr, sb, sizeof(sb)));
        info->role = TUNNEL_ROLE_CLIENT;
        info->peer_addr = msg->peer_addr;
        set_client_ports(info);
      } else {
        LOG_NOTICE("%s net_info update invalid: role %s->%s", info->name, tunnel_role_name(info->role),
                   tunnel_role_name(msg->role));
      }
      return false;
    case TUNNEL_NET_INFO_LINK_ID: {
      if (msg->link_id == info->link_id) return false;
      if (msg->link_id >= info->links_num) {
        LOG_NOTICE("%s net_info update invalid: link_id %u, links_num %u", info->name, msg->link_id, info->links_num);
        return false;
      }
      const TunnelNetInfoLink* old_link = &info->links[info->link_id];
      const TunnelNetInfoLink* link = &info->links[msg->link_id];
      LOG_NOTICE("%s net_info update: link_id %u->%u, ifname %s->%s", info->name, info->link_id, msg->link_id,
                 old_link->ifname, link->ifname);
      info->link_id = msg->link_id;
      info->layer = link->layer;
      // Every tuple's socket address names the outgoing interface, so all of them must move to the
      // new link. The MAC and IP addresses are not touched and still hold the previous values
      // until their own messages arrive.
      for (TunnelNetInfoTuple& t : info->tuples) t.nexthop_addr_ll.sll_ifindex = link->ifindex;
      return true;
    }
    case TUNNEL_NET_INFO_SRC_MAC:
      if (memcmp(&info->src_mac, &msg->mac, sizeof(msg->mac)) != 0) {
        LOG_NOTICE("%s net_info update: src_mac %s->%s", info->name, mac_str(&info->src_mac, ma), mac_str(&msg->mac, mb));
        info->src_mac = msg->mac;
      }
      return false;
    case TUNNEL_NET_INFO_SRC_IP:
      if (info->src_ip != msg->ip) {
        LOG_NOTICE("%s net_info update: src_ip %s->%s", info->name, ip_str(info->src_ip, a), ip_str(msg->ip, b));
        info->src_ip = msg->ip;
      }
      return false;
    default:
      if (msg->is_tuple_id) {
        tuple_handle_msg(info, &info->tuples[msg->tuple_id], msg);
      } else {
        for (TunnelNetInfoTuple& t : info->tuples) tuple_handle_msg(info, &t, msg);
      }
      return false;
  }
}

// Headers are laid backwards from the message: Ethernet at -42, IPv4 at -28, UDP at -8. For a
// 100-byte message the UDP length is 108, the IPv4 total length 128 and the frame 142 bytes. The
// message header must already carry its tuple id.
void tunnel_net_info_fill_packet_io_buf(const TunnelNetInfo* info, Packet* packet) {
  const uint32_t len = packet->tunnel_msg_len;
  // The tuple id is a 4-bit field, so it is at most 15 and stays inside the 16 tuples.
  const TunnelNetInfoTuple* t = &info->tuples[tunnel_msg_hdr_get_tuple_id(packet->tunnel_msg_hdr)];
  uint8_t* msg = reinterpret_cast<uint8_t*>(packet->tunnel_msg_hdr);
  uint8_t* eth = msg - TUNNEL_OUTER_HDR_LEN_L2;
  uint8_t* ip = eth + 14;
  memcpy(eth, &t->nexthop_mac, 6);
  memcpy(eth + 6, &info->src_mac, 6);
  eth[12] = 0x08;
  eth[13] = 0x00;
  // The message may start at any byte (a COMMON message's content follows its piece
  // headers): the headers are built aligned here and copied into place.
  struct iphdr iph;
  // Also zeroes the check field, which has to be zero while the header checksum is computed over
  // it.
  memset(&iph, 0, sizeof iph);
  iph.version = 4;
  iph.ihl = 5;
  iph.tot_len = htons(static_cast<uint16_t>(len + TUNNEL_OUTER_HDR_LEN_IP));
  // Sets the Don't Fragment flag with fragment offset 0.
  iph.frag_off = htons(0x4000);
  iph.ttl = 64;
  iph.protocol = IPPROTO_UDP;
  iph.saddr = info->src_ip;
  iph.daddr = t->dst_ip;
  // Must follow the last field assignment, since the sum covers the whole header.
  iph.check = checksum(&iph, sizeof iph);
  memcpy(ip, &iph, sizeof iph);
  struct udphdr udp;
  udp.source = t->src_port;
  udp.dest = t->dst_port;
  udp.len = htons(static_cast<uint16_t>(len + 8));
  // Over IPv4 a zero UDP checksum means that none was computed, so this value stands when
  // enable_udp_checksum is off.
  udp.check = 0;
  memcpy(ip + 20, &udp, sizeof udp);
  if (info->enable_udp_checksum) {
    PseudoHdr pseudo{info->src_ip, t->dst_ip, 0, IPPROTO_UDP, htons(static_cast<uint16_t>(len + 8))};
    // The sum covers the pseudo header, the UDP header and the message, so it runs on the bytes in
    // place after the copy. Changing the message afterwards would invalidate it.
    udp_hdr_checksum_set(reinterpret_cast<struct udphdr*>(ip + 20), &pseudo, len + 8);
  }
  packet->eth = eth;
  packet->eth_len = len + TUNNEL_OUTER_HDR_LEN_L2;
  packet->ip = ip;
  packet->ip_len = len + TUNNEL_OUTER_HDR_LEN_IP;
  packet->link_id = info->link_id;
  // A link at the IP layer takes packets without a link header, so the send buffer starts 14 bytes
  // later. The Ethernet bytes are still written in front but are not part of io_buf.
  if (info->layer == NET_DEV_LAYER_IP) {
    packet->io_buf = ip;
    packet->io_buf_len = packet->ip_len;
  } else {
    packet->io_buf = eth;
    packet->io_buf_len = packet->eth_len;
  }
  packet->nexthop_addr_ll = t->nexthop_addr_ll;
}
