// PortRange: a port with a mask, standing for every port whose bits under the mask equal
// the port's (a block of tunnel ports).  Both fields in network byte order.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

struct PortRange {
  uint16_t port;  // network order, already masked
  uint16_t mask;  // network order
};

// `port` in host order.
static inline uint16_t port_range_first_u16(PortRange range) { return ntohs(range.port); }
// (port | ~mask) in host order.
static inline uint16_t port_range_last_u16(PortRange range) {
  return ntohs(static_cast<uint16_t>(range.port | static_cast<uint16_t>(~range.mask)));
}
// "%u/%u": first port in host order, number of one bits in the mask.
char* port_range_to_str(PortRange range, char* str, uint32_t n);
// The mask of the `bits` leading bits of a 16-bit port, network order; 16 or more gives all
// ones, 0 gives 0.
uint16_t port_range_mask(uint32_t bits);
// Whether `port` (network order) lies in the range.
static inline bool port_range_contains(PortRange range, uint16_t port) {
  return (port & range.mask) == (range.port & range.mask);
}
