// Bit helpers over 32-, 16- and 8-bit words. Index results are bit positions (0 = least
// significant); the first/last-true forms need a non-zero argument.
#pragma once

#include <cstdint>

// All ones when b is true, else zero.
static inline uint32_t u32_bits_all(bool b) { return b ? 0xffffffffu : 0u; }
static inline uint32_t u32_bits_popcount(uint32_t x) { return (uint32_t)__builtin_popcount(x); }
static inline uint32_t u32_bits_first_true(uint32_t x) { return (uint32_t)__builtin_ctz(x); }
static inline uint32_t u32_bits_last_true(uint32_t x) { return 31u - (uint32_t)__builtin_clz(x); }
// Index of the lowest bit of x equal to b (x must hold such a bit).
static inline uint32_t u32_bits_first(uint32_t x, bool b) { return u32_bits_first_true(b ? x : ~x); }
// Bits i to 31.
static inline uint32_t u32_bits_mask_ge(uint32_t i) { return i >= 32 ? 0u : 0xffffffffu << i; }
// Bits 0 to i.
static inline uint32_t u32_bits_mask_le(uint32_t i) { return i >= 31 ? 0xffffffffu : (2u << i) - 1u; }
// The n highest bits; n = 32 gives all, 0 none.
static inline uint32_t u32_bits_mask_high(uint32_t n) { return n == 0 ? 0u : n >= 32 ? 0xffffffffu : ~(0xffffffffu >> n); }
// The n highest of 16 bits; n = 16 gives all.
static inline uint16_t u16_bits_mask_high(uint32_t n) {
  return n == 0 ? 0 : n >= 16 ? 0xffff : (uint16_t)~(0xffffu >> n);
}

static inline uint32_t u8_bits_popcount(uint8_t x) { return (uint32_t)__builtin_popcount(x); }
static inline uint32_t u8_bits_first_true(uint8_t x) { return (uint32_t)__builtin_ctz(x); }
static inline uint32_t u8_bits_last_true(uint8_t x) { return 31u - (uint32_t)__builtin_clz(x); }
// Bits i to 7 (i <= 8).
static inline uint8_t u8_bits_mask_ge(uint32_t i) { return i >= 8 ? 0 : (uint8_t)(0xffu << i); }
// Bits i + 1 to 7.
static inline uint8_t u8_bits_mask_gt(uint32_t i) { return u8_bits_mask_ge(i + 1); }
// Bits 0 to i.
static inline uint8_t u8_bits_mask_le(uint32_t i) { return i >= 7 ? 0xff : (uint8_t)((2u << i) - 1u); }
// Bits 0 to i - 1.
static inline uint8_t u8_bits_mask_lt(uint32_t i) { return i == 0 ? 0 : u8_bits_mask_le(i - 1); }
