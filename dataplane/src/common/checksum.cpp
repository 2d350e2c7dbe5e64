/*
 * Sums buffers as 16-bit words in memory order and turns the totals into UDP checksums to store,
 * to verify or to adjust. A full computation adds the pseudo header's total to the datagram's,
 * folds the sum and complements it. The incremental path gathers word differences into a diff,
 * which the update functions then apply to a stored checksum without reading the packet again.
 */
#include "common/checksum.h"

#include <cstddef>
#include <cstring>

uint32_t checksum_add(const void* buf, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint64_t s = 0;
  // Eight words per round; the 64-bit total cannot overflow for any buffer that fits in memory
  // below 2^48 words, far beyond any packet.
  while (n >= 16) {
    uint16_t w[8];
    std::memcpy(w, p, sizeof w);
    s += uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 16;
    n -= 16;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    s += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint8_t last[2] = {*p, 0};
    uint16_t w;
    std::memcpy(&w, last, sizeof w);
    s += w;
  }
  // End-around carry down to 32 bits keeps the ones'-complement value.
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

PseudoHdr pseudo_hdr_from(const struct iphdr* ip) {
  PseudoHdr h;
  h.src_ip = ip->saddr;
  h.dst_ip = ip->daddr;
  h.zero = 0;
  h.protocol = ip->protocol;
  // ihl counts 4-byte units: a total length of 1400 with ihl 5 gives 1400 - 20 = 1380.
  h.len = htons(static_cast<uint16_t>(ntohs(ip->tot_len) - ip->ihl * 4u));
  return h;
}

// The header may lie at any byte (inside a tunnel message): its check field is copied.
void udp_hdr_checksum_set(struct udphdr* udp, const PseudoHdr* pseudo, uint32_t udp_len) {
  uint32_t s = checksum_add_carry(checksum_add(pseudo, sizeof *pseudo), checksum_add(udp, udp_len));
  uint16_t c = static_cast<uint16_t>(~checksum_fold(s));
  // In ones' complement 0 and 0xffff have the same value, and a stored 0 would tell the receiver
  // that no checksum was computed.
  if (c == 0) c = 0xffff;
  std::memcpy(reinterpret_cast<uint8_t*>(udp) + offsetof(struct udphdr, check), &c, sizeof c);
}

bool udp_hdr_checksum_is_valid(const struct udphdr* udp, const PseudoHdr* pseudo, uint32_t udp_len) {
  uint16_t check;
  std::memcpy(&check, reinterpret_cast<const uint8_t*>(udp) + offsetof(struct udphdr, check), sizeof check);
  if (check == 0) return true;
  // The datagram is summed with its check field included; that field is the complement of the
  // rest, so an intact one folds to 0xffff.
  uint32_t s = checksum_add_carry(checksum_add(pseudo, sizeof *pseudo), checksum_add(udp, udp_len));
  return checksum_fold(s) == 0xffff;
}

// Adding the complement of the old word subtracts it: from 1 to 3 on a zero diff, 0xfffe + 3 =
// 0x10001 folds to 2.
void checksum_diff_add_u16(uint32_t* diff, uint16_t old_val, uint16_t new_val) {
  *diff = checksum_fold(*diff + static_cast<uint16_t>(~old_val) + uint32_t{new_val});
}

void checksum_diff_add_u32(uint32_t* diff, uint32_t old_val, uint32_t new_val) {
  uint16_t o[2], n[2];
  std::memcpy(o, &old_val, sizeof o);
  std::memcpy(n, &new_val, sizeof n);
  checksum_diff_add_u16(diff, o[0], n[0]);
  checksum_diff_add_u16(diff, o[1], n[1]);
}

void checksum_update(uint16_t* checksum, uint32_t diff) {
  *checksum = static_cast<uint16_t>(~checksum_fold(checksum_add_carry(static_cast<uint16_t>(~*checksum), diff)));
}

void udp_checksum_update(uint16_t* checksum, uint32_t diff) {
  if (*checksum == 0) return;
  uint32_t old = *checksum == 0xffff ? 0xffffu : static_cast<uint16_t>(~*checksum);
  uint16_t c = static_cast<uint16_t>(~checksum_fold(checksum_add_carry(old, diff)));
  *checksum = c == 0 ? 0xffff : c;
}

void l4_checksum_update(uint16_t* checksum, uint8_t ip_protocol, uint32_t diff) {
  if (ip_protocol == IPPROTO_TCP || ip_protocol == IPPROTO_ICMP)
    checksum_update(checksum, diff);
  else if (ip_protocol == IPPROTO_UDP)
    udp_checksum_update(checksum, diff);
}
