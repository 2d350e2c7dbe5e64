// Fuzzes the IPv4 header check and description with received bytes of any length: neither
// may read beyond the packet, whatever its header claims.  The first byte steers fix-ups
// that let mutations get past the lengths and checksums (each left out leaves that part as
// received, so wrong values are fuzzed too):
//   bit 0  total length = the packet's size      bit 1  UDP length = the layer-4 length
//   bit 2  IPv4 header checksum                   bit 3  TCP, UDP or ICMP checksum
//   bit 4  rewrite addresses and ports as NAT does, with incremental checksum updates,
//          from the 12 bytes that follow the first (new source, destination, ports)
// With the layer-4 checksum fixed, the layer-4 check must refuse nothing more; after a
// rewrite, every incrementally updated checksum must equal a full recomputation.
#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/checksum.h"
#include "common/net_utils.h"

namespace {

enum : uint8_t {
  FIX_TOT_LEN = 1,
  FIX_UDP_LEN = 2,
  FIX_IP_CHECKSUM = 4,
  FIX_L4_CHECKSUM = 8,
  REWRITE = 16,
};

uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Where the layer-4 checksum field lies (offset from the layer-4 header) and how many
// bytes the header needs to hold it; 0 for protocols without one.
uint32_t l4_checksum_offset(uint8_t protocol, uint32_t* need) {
  switch (protocol) {
    case IPPROTO_TCP:
      *need = 20;
      return 16;
    case IPPROTO_UDP:
      *need = 8;
      return 6;
    case IPPROTO_ICMP:
      *need = 4;
      return 2;
    default:
      *need = 0;
      return 0;
  }
}

// The layer-4 checksum computed in full over the packet as it is now (its field taken as
// zero); UDP stores a computed 0 as 0xFFFF.
uint16_t l4_checksum_full(const struct iphdr* ip, uint8_t* l4, uint32_t l4_len, uint32_t off) {
  uint16_t saved = get16(l4 + off);
  put16(l4 + off, 0);
  uint16_t sum;
  if (ip->protocol == IPPROTO_ICMP) {
    sum = checksum(l4, l4_len);
  } else {
    PseudoHdr pseudo = pseudo_hdr_from(ip);
    sum = static_cast<uint16_t>(
        ~checksum_fold(checksum_add_carry(checksum_add(&pseudo, sizeof pseudo), checksum_add(l4, l4_len))));
    if (ip->protocol == IPPROTO_UDP && sum == 0) sum = 0xFFFF;
  }
  put16(l4 + off, saved);
  return sum;
}

uint16_t ip_checksum_full(struct iphdr* ip) {
  uint16_t saved = ip->check;
  ip->check = 0;
  uint16_t sum = checksum(ip, ip->ihl * 4u);
  ip->check = saved;
  return sum;
}

// Ones'-complement arithmetic has two zeros: an incremental update may store either.
bool same_checksum(uint16_t a, uint16_t b) {
  return a == b || ((a == 0 || a == 0xFFFF) && (b == 0 || b == 0xFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  uint8_t mode = 0;
  uint8_t rewrite[12] = {};
  if (size >= 1) {
    mode = data[0];
    data++;
    size--;
  }
  if ((mode & REWRITE) && size >= sizeof rewrite) {
    std::memcpy(rewrite, data, sizeof rewrite);
    data += sizeof rewrite;
    size -= sizeof rewrite;
  } else {
    mode &= ~REWRITE;
  }
  // An exact-size heap copy, so that any read past the packet is caught (an empty packet
  // still gets one valid address).
  std::unique_ptr<uint8_t[]> pkt(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(pkt.get(), data, size);
  auto* ip = reinterpret_cast<struct iphdr*>(pkt.get());
  const uint32_t len = static_cast<uint32_t>(size);

  // The fix-ups, where the header fits the packet.
  const bool hdr_fits = len >= 20 && ip->ihl >= 5 && ip->ihl * 4u <= len;
  bool l4_fixed = false;
  if (hdr_fits) {
    const uint32_t hl = ip->ihl * 4u;
    if (mode & FIX_TOT_LEN) ip->tot_len = htons(static_cast<uint16_t>(len));
    const bool whole = ntohs(ip->tot_len) == len && !(ntohs(ip->frag_off) & (IP_MF | IP_OFFMASK));
    uint8_t* l4 = pkt.get() + hl;
    const uint32_t l4_len = len - hl;
    if (whole && ip->protocol == IPPROTO_UDP && l4_len >= 8 && (mode & FIX_UDP_LEN))
      put16(l4 + 4, htons(static_cast<uint16_t>(l4_len)));
    uint32_t need;
    const uint32_t off = l4_checksum_offset(ip->protocol, &need);
    if (whole && need && l4_len >= need && (mode & FIX_L4_CHECKSUM)) {
      put16(l4 + off, l4_checksum_full(ip, l4, l4_len, off));
      l4_fixed = true;
    }
    if (mode & FIX_IP_CHECKSUM) ip->check = ip_checksum_full(ip);
  }

  char err[64], text[160];
  const bool ok = ip_l4_hdr_is_valid(ip, len, true, err, sizeof err);
  const bool ok_no_l4 = ip_l4_hdr_is_valid(ip, len, false, err, sizeof err);
  if (ok && !ok_no_l4) abort();       // the layer-4 checksums only ever refuse more
  if (l4_fixed && ok != ok_no_l4) abort();  // and a correct one refuses nothing
  ip_hdr_to_str(ip, len, text, sizeof text);

  // A valid packet rewritten as NAT does: addresses (IPv4 and pseudo header) and, for TCP
  // and UDP, ports, with the checksums updated incrementally from one diff.
  if (ok && (mode & REWRITE)) {
    const uint32_t hl = ip->ihl * 4u;
    uint8_t* l4 = pkt.get() + hl;
    const uint32_t l4_len = len - hl;
    const bool whole = !(ntohs(ip->frag_off) & (IP_MF | IP_OFFMASK));
    uint32_t need;
    const uint32_t off = l4_checksum_offset(ip->protocol, &need);
    const bool ports = whole && (ip->protocol == IPPROTO_TCP || ip->protocol == IPPROTO_UDP);
    const bool l4_sum = whole && need && l4_len >= need;

    in_addr_t saddr, daddr;
    std::memcpy(&saddr, rewrite, 4);
    std::memcpy(&daddr, rewrite + 4, 4);
    if (daddr == 0) daddr = htonl(1);
    uint32_t ip_diff = 0;
    checksum_diff_add_u32(&ip_diff, ip->saddr, saddr);
    checksum_diff_add_u32(&ip_diff, ip->daddr, daddr);
    ip->saddr = saddr;
    ip->daddr = daddr;
    checksum_update(&ip->check, ip_diff);
    if (!same_checksum(ip->check, ip_checksum_full(ip))) abort();

    if (l4_sum && ip->protocol != IPPROTO_ICMP) {
      // A UDP checksum of 0 (none) stays 0 and is not compared.
      const uint16_t before = get16(l4 + off);
      uint32_t l4_diff = ip_diff;
      if (ports) {
        uint16_t sport = get16(rewrite + 8), dport = get16(rewrite + 10);
        if (sport == 0) sport = htons(1);
        if (dport == 0) dport = htons(1);
        checksum_diff_add_u16(&l4_diff, get16(l4), sport);
        checksum_diff_add_u16(&l4_diff, get16(l4 + 2), dport);
        put16(l4, sport);
        put16(l4 + 2, dport);
      }
      uint16_t sum = before;
      l4_checksum_update(&sum, ip->protocol, l4_diff);
      put16(l4 + off, sum);
      if (ip->protocol == IPPROTO_UDP && before == 0) {
        if (sum != 0) abort();
      } else if (!same_checksum(sum, l4_checksum_full(ip, l4, l4_len, off))) {
        abort();
      }
    }
    // Still a valid packet, the layer-4 checksums included.
    if (!ip_l4_hdr_is_valid(ip, len, true, err, sizeof err)) abort();
  }
  return 0;
}
