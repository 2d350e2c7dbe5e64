/*
 * Formats port ranges and builds their masks: 12 bits give 0xFFF0 in host order, which htons then
 * converts.
 */
#include "common/PortRange.h"

#include <cstdio>

char* port_range_to_str(PortRange range, char* str, uint32_t n) {
  snprintf(str, n, "%u/%u", port_range_first_u16(range), static_cast<unsigned>(__builtin_popcount(range.mask)));
  return str;
}

uint16_t port_range_mask(uint32_t bits) {
  if (bits >= 16) return 0xFFFF;
  return htons(static_cast<uint16_t>(~(0xFFFFu >> bits)));
}
