// Test packets for the tuple, NAT and router tests: IPv4 packets built byte by byte in
// packets that live outside the pool, and a checksum oracle that recomputes every checksum
// from scratch.
#pragma once

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Packet.h"
#include "common/checksum.h"

namespace router_test {

inline in_addr_t ip4(const char* s) { return inet_addr(s); }

struct PacketFree {
  void operator()(Packet* p) const { std::free(p); }
};
using PacketPtr = std::unique_ptr<Packet, PacketFree>;

struct PacketSpec {
  uint8_t protocol = IPPROTO_UDP;
  const char* src = "10.0.0.2";
  const char* dst = "8.8.8.8";
  uint16_t sport = 5000;  // host order; ICMP: the echo identifier
  uint16_t dport = 53;
  uint32_t payload = 32;  // bytes after the layer-4 header
  uint8_t tcp_flags = TH_SYN;
  uint8_t icmp_type = ICMP_ECHO;
  bool udp_checksum = true;
  uint32_t ip_options = 0;  // extra header bytes (multiple of 4)
  uint16_t frag_off = 0;    // host order, flags included
  PacketDirect direct = PACKET_UP;
  uint32_t seed = 1;
};

inline uint32_t l4_hdr_len(uint8_t protocol) {
  return protocol == IPPROTO_TCP ? 20 : 8;
}

// The layer-4 checksum over pseudo header and segment, computed anew.
inline uint16_t l4_checksum_full(const uint8_t* ip, uint32_t len) {
  const auto* h = reinterpret_cast<const struct iphdr*>(ip);
  uint32_t hl = h->ihl * 4u;
  const uint8_t* l4 = ip + hl;
  uint32_t l4_len = len - hl;
  std::vector<uint8_t> copy(l4, l4 + l4_len);
  uint32_t off = h->protocol == IPPROTO_TCP ? 16 : h->protocol == IPPROTO_UDP ? 6 : 2;
  copy[off] = copy[off + 1] = 0;
  uint32_t sum = checksum_add(copy.data(), copy.size());
  if (h->protocol != IPPROTO_ICMP) {
    PseudoHdr ph{h->saddr, h->daddr, 0, h->protocol, htons(static_cast<uint16_t>(l4_len))};
    sum = checksum_add_carry(sum, checksum_add(&ph, sizeof ph));
  }
  uint16_t c = static_cast<uint16_t>(~checksum_fold(sum));
  if (h->protocol == IPPROTO_UDP && c == 0) c = 0xFFFF;
  return c;
}

inline void fill_checksums(uint8_t* ip, uint32_t len, bool udp_checksum) {
  auto* h = reinterpret_cast<struct iphdr*>(ip);
  h->check = 0;
  h->check = checksum(ip, h->ihl * 4u);
  if ((ntohs(h->frag_off) & IP_OFFMASK) != 0) return;
  uint8_t* l4 = ip + h->ihl * 4u;
  uint32_t off = h->protocol == IPPROTO_TCP ? 16 : h->protocol == IPPROTO_UDP ? 6 : 2;
  l4[off] = l4[off + 1] = 0;
  if (h->protocol == IPPROTO_UDP && !udp_checksum) return;
  if (ntohs(h->frag_off) & IP_MF) return;  // a first fragment keeps what the caller set
  uint16_t c = l4_checksum_full(ip, len);
  std::memcpy(l4 + off, &c, 2);
}

// Writes the packet into p: the IPv4 header 28 bytes behind the tunnel message header, as
// received packets have it.
inline void build_into(Packet* p, const PacketSpec& s) {
  uint32_t hl = 20 + s.ip_options;
  bool later = (s.frag_off & IP_OFFMASK) != 0;
  uint32_t l4 = later ? 0 : l4_hdr_len(s.protocol);
  uint32_t len = hl + l4 + s.payload;
  uint8_t* ip = p->buf + PACKET_TUNNEL_MSG_HDR_OFFSET + 28;
  std::memset(ip, 0, len);
  auto* h = reinterpret_cast<struct iphdr*>(ip);
  h->version = 4;
  h->ihl = hl / 4;
  h->tot_len = htons(static_cast<uint16_t>(len));
  h->id = htons(static_cast<uint16_t>(s.seed));
  h->frag_off = htons(s.frag_off);
  h->ttl = 64;
  h->protocol = s.protocol;
  h->saddr = ip4(s.src);
  h->daddr = ip4(s.dst);
  for (uint32_t i = 0; i < s.ip_options; i++) ip[20 + i] = 1;  // NOP options
  uint8_t* l = ip + hl;
  uint32_t r = s.seed * 2654435761u;
  for (uint32_t i = 0; i < s.payload; i++) {
    r = r * 1103515245u + 12345u;
    l[l4 + i] = static_cast<uint8_t>(r >> 16);
  }
  if (!later) {
    if (s.protocol == IPPROTO_TCP || s.protocol == IPPROTO_UDP) {
      uint16_t sp = htons(s.sport), dp = htons(s.dport);
      std::memcpy(l, &sp, 2);
      std::memcpy(l + 2, &dp, 2);
      if (s.protocol == IPPROTO_TCP) {
        l[12] = 5 << 4;
        l[13] = s.tcp_flags;
      } else {
        uint16_t ul = htons(static_cast<uint16_t>(8 + s.payload));
        std::memcpy(l + 4, &ul, 2);
      }
    } else if (s.protocol == IPPROTO_ICMP) {
      l[0] = s.icmp_type;
      uint16_t id = htons(s.sport);
      std::memcpy(l + 4, &id, 2);
    }
  }
  fill_checksums(ip, len, s.udp_checksum);
  p->ip_payload = ip;
  p->ip_payload_len = len;
  p->ip = ip;
  p->ip_len = len;
  p->direct = s.direct;
}

inline PacketPtr make_packet(const PacketSpec& s) {
  PacketPtr p(static_cast<Packet*>(std::calloc(1, sizeof(Packet))));
  build_into(p.get(), s);
  return p;
}

inline struct iphdr* iph(Packet* p) { return reinterpret_cast<struct iphdr*>(p->ip_payload); }
inline uint8_t* l4(Packet* p) { return p->ip_payload + iph(p)->ihl * 4u; }
inline uint16_t rd16(const uint8_t* b) {
  uint16_t v;
  std::memcpy(&v, b, 2);
  return ntohs(v);
}

// Every checksum of the packet as a fresh computation gives it (a zero UDP checksum passes).
inline bool checksums_ok(Packet* p) {
  uint8_t* ip = p->ip_payload;
  auto* h = iph(p);
  if (checksum(ip, h->ihl * 4u) != 0) return false;
  if ((ntohs(h->frag_off) & (IP_OFFMASK | IP_MF)) != 0) return true;
  uint32_t off = h->protocol == IPPROTO_TCP ? 16 : h->protocol == IPPROTO_UDP ? 6 : 2;
  uint16_t stored;
  std::memcpy(&stored, l4(p) + off, 2);
  if (h->protocol == IPPROTO_UDP && stored == 0) return true;
  return stored == l4_checksum_full(ip, p->ip_payload_len);
}

}  // namespace router_test
