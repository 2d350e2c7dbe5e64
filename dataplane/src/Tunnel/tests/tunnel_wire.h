// An in-process wire between the tunnels of two devices for the tunnel engine's tests:
// each side's packet devices hand their frames to it; it copies each frame, applies a
// fixed delay and seeded loss, and delivers it at the due tick into the receive half of
// the peer's tunnel as the tunnel module would (tunnel message, length, link, receive
// tick).  Each side keeps its own tick offset, so the two clocks are unrelated.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "Tunnel/Tunnel.h"
#include "common/Packet.h"

namespace tunnel_test {

struct WireSide;

// One direction of one link.
struct WireLink {
  WireSide* from = nullptr;
  WireSide* to = nullptr;
  uint32_t to_link_id = 0;
  uint32_t delay_tick = 20;
  uint32_t rate_bytes_per_tick = 0;  // 0: unlimited; else frames queue behind each other
  uint64_t free_at = 0;              // wire tick the link is free again
  double loss = 0.0;
  bool blackhole = false;
  std::mt19937 rng{12345};
  struct Frame {
    uint64_t due;  // in wire time
    Packet* packet;
  };
  std::deque<Frame> frames;
  uint64_t sent = 0, lost = 0;
  uint32_t type_count[TUNNEL_MSG_TYPE_NUM] = {};
  // (COMMON messages, parity blocks) of every encoded group sent, from its first ENCODE.
  std::vector<std::pair<uint32_t, uint32_t>> fec_groups;
  // Changes a copied frame before delivery (tests that forge datagrams).
  std::function<void(Packet*)> mangle;
  TunnelNetDev dev{};
};

struct WireSide {
  uint32_t offset = 0;  // this side's tick = wire tick + offset
  std::map<uint32_t, Tunnel*> tunnels_by_key;  // tunnel_id -> tunnel of this side
  uint64_t* wire_now = nullptr;
};

inline void wire_send_list(void* object, struct list_head* packets) {
  auto* link = static_cast<WireLink*>(object);
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    link->sent++;
    link->type_count[tunnel_msg_hdr_get_type(p->tunnel_msg_hdr) % TUNNEL_MSG_TYPE_NUM]++;
    if (tunnel_msg_hdr_get_type(p->tunnel_msg_hdr) == TUNNEL_MSG_TYPE_ENCODE &&
        fec_header_get_encode_id(p->fec_header) == 0) {
      link->fec_groups.emplace_back(fec_header_get_send_common_num(p->fec_header),
                                    fec_header_get_send_encode_num(p->fec_header));
    }
    bool drop = link->blackhole || std::uniform_real_distribution<double>(0, 1)(link->rng) < link->loss;
    if (drop) {
      link->lost++;
      packet_delete(p);
      continue;
    }
    Packet* copy = packet_copy(p);
    packet_delete(p);
    // The frame leaves at its stamped tick (sender's clock) and arrives after the delay.
    uint64_t leave = *link->from->wire_now + static_cast<int32_t>(copy->expected_send_tick_100us -
                                                                  (static_cast<uint32_t>(*link->from->wire_now) +
                                                                   link->from->offset));
    if (link->rate_bytes_per_tick != 0) {
      if (leave < link->free_at) leave = link->free_at;
      link->free_at = leave + (copy->ip_len + link->rate_bytes_per_tick - 1) / link->rate_bytes_per_tick;
    }
    link->frames.push_back({leave + link->delay_tick, copy});
  }
}

inline void wire_link_init(WireLink* link, WireSide* from, WireSide* to, uint32_t to_link_id) {
  link->from = from;
  link->to = to;
  link->to_link_id = to_link_id;
  link->dev = TunnelNetDev{link, wire_send_list, 1};
}

// Delivers the frames due at wire tick `now` into the peer tunnels' receive halves.
inline void wire_link_deliver(WireLink* link, uint64_t now) {
  std::map<Tunnel*, bool> touched;
  // Frames may be out of order by their stamps: deliver every due one.
  for (auto it = link->frames.begin(); it != link->frames.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    Packet* p = it->packet;
    it = link->frames.erase(it);
    if (link->mangle) link->mangle(p);
    p->tunnel_msg_len = p->ip_len - TUNNEL_MSG_IP_UDP_OVERHEAD;
    p->link_id = link->to_link_id;
    p->recv_tick_100us = static_cast<uint32_t>(now) + link->to->offset;
    uint32_t tid = tunnel_msg_hdr_get_tunnel_id(p->tunnel_msg_hdr);
    auto t = link->to->tunnels_by_key.find(tid);
    if (t == link->to->tunnels_by_key.end()) {
      packet_delete(p);
      continue;
    }
    list_add_tail(&p->list, &t->second->recv.in_packets);
    touched[t->second] = true;
  }
  for (auto& [tunnel, _] : touched) {
    tls_now_tick = static_cast<uint32_t>(now) + link->to->offset;
    tunnel_recv_handle_events(&tunnel->recv, TUNNEL_RECV_IN);
  }
}

inline void wire_link_clear(WireLink* link) {
  for (auto& f : link->frames) packet_delete(f.packet);
  link->frames.clear();
}

}  // namespace tunnel_test
