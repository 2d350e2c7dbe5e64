// Field arithmetic of GF(2^8) (polynomial 0x11D, generator 2) and the byte-array multiplies
// by powers of 2. Addition is XOR. Stateless; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FECCore/GF2p8_table.h"

// The exponent of s (log base 2); 0 for s = 0 and s = 1.
constexpr uint32_t GF2p8_log_x(GF2p8 s) { return g_GF2p8_log_x_table[s]; }

// The exponent of 1/s: (255 - log s) mod 255. Gives 1/0 = 1, which no code needs.
constexpr uint32_t GF2p8_inv_log(GF2p8 s) { return (255 - GF2p8_log_x(s)) % 255; }

// b times 2^p (p = 0 to 254): XOR of the power-table entries p + k over the set bits k of b.
constexpr GF2p8 GF2p8_multiply_x_p(uint32_t p, GF2p8 b) {
  GF2p8 r = 0;
  for (uint32_t k = 0; k < 8; k++)
    if (b & (1u << k)) r ^= g_GF2p8_power_table[p + k];
  return r;
}

// a times b.
constexpr GF2p8 GF2p8_multiply(GF2p8 a, GF2p8 b) {
  return a == 0 ? 0 : GF2p8_multiply_x_p(GF2p8_log_x(a), b);
}

// 1/s (s != 0).
constexpr GF2p8 GF2p8_inv(GF2p8 s) { return g_GF2p8_power_table[GF2p8_inv_log(s)]; }

// s^n.
constexpr GF2p8 GF2p8_power(GF2p8 s, uint32_t n) {
  if (n == 0) return 1;
  if (s == 0) return 0;
  return g_GF2p8_power_table[(static_cast<uint64_t>(GF2p8_log_x(s)) * n) % 255];
}

namespace gf2p8_detail {

// 8 bytes at a time: every byte times 2, times 4 or times 8 (the bits shifted out of each
// byte fold back with 0x1D, 0x3A = 0x1D * 2 and 0x74 = 0x1D * 4).
inline uint64_t swar_mul2(uint64_t v) {
  uint64_t hi = (v >> 7) & 0x0101010101010101ull;
  return ((v << 1) & 0xFEFEFEFEFEFEFEFEull) ^ (hi * 0x1D);
}
inline uint64_t swar_mul4(uint64_t v) {
  uint64_t b7 = (v >> 7) & 0x0101010101010101ull;
  uint64_t b6 = (v >> 6) & 0x0101010101010101ull;
  return ((v << 2) & 0xFCFCFCFCFCFCFCFCull) ^ (b7 * 0x3A) ^ (b6 * 0x1D);
}
inline uint64_t swar_mul8(uint64_t v) {
  uint64_t b7 = (v >> 7) & 0x0101010101010101ull;
  uint64_t b6 = (v >> 6) & 0x0101010101010101ull;
  uint64_t b5 = (v >> 5) & 0x0101010101010101ull;
  return ((v << 3) & 0xF8F8F8F8F8F8F8F8ull) ^ (b7 * 0x74) ^ (b6 * 0x3A) ^ (b5 * 0x1D);
}

// X = f(Y) over n bytes, 16 bytes per step (two words), then 8, then single bytes. X may
// equal Y.
template <uint64_t (*F)(uint64_t)>
inline void swar_apply(uint8_t* x, const uint8_t* y, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint64_t a, b;
    std::memcpy(&a, y + i, 8);
    std::memcpy(&b, y + i + 8, 8);
    a = F(a);
    b = F(b);
    std::memcpy(x + i, &a, 8);
    std::memcpy(x + i + 8, &b, 8);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    std::memcpy(&a, y + i, 8);
    a = F(a);
    std::memcpy(x + i, &a, 8);
  }
  for (; i < n; i++) {
    uint64_t a = y[i];
    x[i] = static_cast<uint8_t>(F(a) & 0xFF);
  }
}

}  // namespace gf2p8_detail

// X = 2 * Y, 4 * Y, 8 * Y over N bytes (X may equal Y).
inline void GF2p8_multiply_x_array(uint8_t* X, const uint8_t* Y, size_t N) {
  gf2p8_detail::swar_apply<gf2p8_detail::swar_mul2>(X, Y, N);
}
inline void GF2p8_multiply_x_eq_array(uint8_t* X, size_t N) { GF2p8_multiply_x_array(X, X, N); }
inline void GF2p8_multiply_x_p2_array(uint8_t* X, const uint8_t* Y, size_t N) {
  gf2p8_detail::swar_apply<gf2p8_detail::swar_mul4>(X, Y, N);
}
inline void GF2p8_multiply_x_p2_eq_array(uint8_t* X, size_t N) { GF2p8_multiply_x_p2_array(X, X, N); }
inline void GF2p8_multiply_x_p3_array(uint8_t* X, const uint8_t* Y, size_t N) {
  gf2p8_detail::swar_apply<gf2p8_detail::swar_mul8>(X, Y, N);
}
inline void GF2p8_multiply_x_p3_eq_array(uint8_t* X, size_t N) { GF2p8_multiply_x_p3_array(X, X, N); }

// X = 2^p * Y over N bytes (p = 0 to 254; X may equal Y). Runs on the fastest kernel.
void GF2p8_multiply_x_p_array(uint8_t* X, uint32_t p, const uint8_t* Y, size_t N);
// X = 2^p * X.
void GF2p8_multiply_x_p_eq_array(uint8_t* X, uint32_t p, size_t N);
// X = X xor 2^p * Y.
void GF2p8_add_eq_multiply_x_p_array(uint8_t* X, uint32_t p, const uint8_t* Y, size_t N);

// Solves A * Y = X in place over GF(2^8): X is M rows of N bytes, A is M rows of M
// coefficients used as scratch. Pivots are taken in row order without exchanging rows; a
// zero pivot is not detected (its inverse comes out as 1). Afterwards X[q] holds Y[q].
void GF2p8_inv_multiply_eq_matrix(uint8_t* const* X, uint8_t* const* A, uint32_t M, uint32_t N);
