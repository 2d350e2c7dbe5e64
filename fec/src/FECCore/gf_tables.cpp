// Coefficient tables of the kernels, computed at compile time from the field's definition.
#include "FECCore/GF2p8.h"
#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

constexpr GfMulTable make_mul_table() {
  GfMulTable t{};
  for (unsigned a = 0; a < 256; a++)
    for (unsigned b = 0; b < 256; b++)
      t.v[a][b] = (a == 0 || b == 0) ? 0
                  : g_GF2p8_power_table[(g_GF2p8_log_x_table[a] + g_GF2p8_log_x_table[b]) % 255];
  return t;
}

constexpr GfNibbleTable make_nibble_table() {
  GfNibbleTable t{};
  for (unsigned c = 0; c < 256; c++)
    for (unsigned x = 0; x < 16; x++) {
      t.v[c][x] = GF2p8_multiply(static_cast<GF2p8>(c), static_cast<GF2p8>(x));
      t.v[c][16 + x] = GF2p8_multiply(static_cast<GF2p8>(c), static_cast<GF2p8>(x << 4));
    }
  return t;
}

// GF2P8AFFINEQB sets bit i of each result byte to the parity of (matrix byte 7 - i) AND the
// input byte, so that byte holds, at bit j, bit i of c * 2^j.
constexpr GfAffineTable make_affine_table() {
  GfAffineTable t{};
  for (unsigned c = 0; c < 256; c++) {
    uint64_t m = 0;
    for (unsigned i = 0; i < 8; i++) {
      uint64_t row = 0;
      for (unsigned j = 0; j < 8; j++)
        if (GF2p8_multiply(static_cast<GF2p8>(c), static_cast<GF2p8>(1u << j)) & (1u << i)) row |= 1u << j;
      m |= row << (8 * (7 - i));
    }
    t.v[c] = m;
  }
  return t;
}

constexpr GfCauchyTable make_cauchy_table() {
  GfCauchyTable t{};
  for (unsigned i = 0; i < 256; i++)
    for (unsigned j = 0; j < 256; j++) t.v[i][j] = GF2p8_inv(static_cast<GF2p8>(i ^ (255 - j)));
  return t;
}

}  // namespace

alignas(64) constinit const GfMulTable g_gf_mul_table = make_mul_table();
alignas(64) constinit const GfNibbleTable g_gf_nibble_table = make_nibble_table();
alignas(64) constinit const GfAffineTable g_gf_affine_table = make_affine_table();
alignas(64) constinit const GfCauchyTable g_gf_cauchy_table = make_cauchy_table();

}  // namespace vorfec
