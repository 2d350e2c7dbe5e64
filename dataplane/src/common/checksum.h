// The Internet checksum (RFC 1071) with the incremental update of RFC 1624.  Every sum is
// over 16-bit words as they lie in memory (no byte swapping), so totals, differences and
// stored checksums are all in network order together.
#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstddef>
#include <cstdint>

// The pseudo header of the UDP and TCP checksums, 12 bytes.
struct PseudoHdr {
  in_addr_t src_ip;  // network order
  in_addr_t dst_ip;  // network order
  uint8_t zero;
  uint8_t protocol;
  uint16_t len;      // layer-4 length, network order
} __attribute__((packed));
static_assert(sizeof(PseudoHdr) == 12);
typedef PseudoHdr UDPPseudoHdr;
typedef PseudoHdr TCPPseudoHdr;

// Total of the buffer's 16-bit words (an odd last byte is a word with a zero second byte),
// not folded.  The total is kept with end-around carry, so it stays a correct
// ones'-complement sum for any length.
uint32_t checksum_add(const void* buf, size_t n);

// Adds two totals with end-around carry (the ones'-complement sum of two checksum_add results).
inline uint32_t checksum_add_carry(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return static_cast<uint32_t>((s & 0xffffffffu) + (s >> 32));
}

// Adds the upper 16 bits to the lower 16 bits twice.
inline uint16_t checksum_fold(uint32_t s) {
  s = (s >> 16) + (s & 0xffff);
  s = (s >> 16) + (s & 0xffff);
  return static_cast<uint16_t>(s);
}

// The complement of the folded total.
inline uint16_t checksum(const void* buf, size_t n) { return static_cast<uint16_t>(~checksum_fold(checksum_add(buf, n))); }

// Source, destination and protocol of the IPv4 header; `len` = total length minus header
// length.  The header must have been checked (ip_l4_hdr_is_valid).
PseudoHdr pseudo_hdr_from(const struct iphdr* ip);

// Sets the UDP checksum over the pseudo header and `udp_len` bytes of header and payload;
// the field must be 0 on entry; a result of 0 is stored as 0xFFFF.
void udp_hdr_checksum_set(struct udphdr* udp, const PseudoHdr* pseudo, uint32_t udp_len);
// A checksum field of 0 (none computed) is valid; otherwise the folded total over the
// pseudo header and the datagram must be 0xFFFF.
bool udp_hdr_checksum_is_valid(const struct udphdr* udp, const PseudoHdr* pseudo, uint32_t udp_len);

// Incremental updates: accumulate the differences of every rewritten word into one diff,
// then apply it to each checksum that covers them.
void checksum_diff_add_u16(uint32_t* diff, uint16_t old_val, uint16_t new_val);
void checksum_diff_add_u32(uint32_t* diff, uint32_t old_val, uint32_t new_val);
// checksum = complement of fold(complement of checksum + diff).
void checksum_update(uint16_t* checksum, uint32_t diff);
// As checksum_update, but 0 (no checksum) stays 0, a stored 0xFFFF counts as 0xFFFF, and a
// result of 0 is stored as 0xFFFF.
void udp_checksum_update(uint16_t* checksum, uint32_t diff);
// TCP and ICMP as checksum_update, UDP as udp_checksum_update, others unchanged.
void l4_checksum_update(uint16_t* checksum, uint8_t ip_protocol, uint32_t diff);
