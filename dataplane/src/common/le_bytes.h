// Little-endian loads and stores on unaligned byte pointers, for wire formats whose fields
// are laid out byte by byte.  Written by hand so that the layout never depends on the
// compiler's struct packing or the host's byte order.
#pragma once

#include <cstdint>

static inline uint16_t le16_get(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static inline uint32_t le32_get(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static inline void le16_put(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

static inline void le32_put(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Bits [shift, shift + width) of one byte, numbered from the least significant bit.
static inline uint8_t bits8_get(uint8_t b, unsigned shift, unsigned width) {
  return static_cast<uint8_t>((b >> shift) & ((1u << width) - 1u));
}

static inline void bits8_put(uint8_t* p, unsigned shift, unsigned width, unsigned v) {
  const unsigned mask = ((1u << width) - 1u) << shift;
  *p = static_cast<uint8_t>((*p & ~mask) | ((v << shift) & mask));
}
