// Vector kernels of the codes: one table of functions per instruction set, picked once at
// run time (the best the CPU has, `_base` last). Internal to the FEC library; the tests and
// the benchmark reach every kernel through gf_kernels_list().
#pragma once

#include <cstddef>
#include <cstdint>

#include "FECCore/GF2p8.h"

namespace vorfec {

// How gf_dot treats the outputs.
enum GfDotMode : unsigned {
  GF_DOT_SET = 0,             // dst_j = sum_i coef(i, j) * src_i
  GF_DOT_SET_FIRST_ONES = 1,  // the same, every coef(0, j) is 1: source 0 is copied, not multiplied
  GF_DOT_ADD = 2,             // dst_j ^= sum_i coef(i, j) * src_i
  GF_DOT_SET_UNIT_EDGES = 3,  // GF_DOT_SET with every coef(0, j) and coef(i, 0) 1: plain XOR there
};

// The two codes over GF(2^8); coefficient of common i in parity j:
// Vandermonde 2^((i * j) mod 255) (row 0 and column 0 all ones), Cauchy 1 / (i xor (255 - j)).
enum GfCode : unsigned { GF_CODE_VANDERMONDE = 0, GF_CODE_CAUCHY = 1 };
constexpr uint8_t gf_code_coef(GfCode code, unsigned i, unsigned j) {
  return code == GF_CODE_VANDERMONDE ? g_GF2p8_power_table[(i * j) % 255]
                                     : GF2p8_inv(static_cast<GF2p8>(i ^ (255 - j)));
}
// The corner of each code (commons x parities) that the vector kernels also hold in their
// own form, so that small groups read every coefficient at a fixed offset.
constexpr unsigned kGfCodeRows = 16, kGfCodeCols = 16;

// A coefficient c in the forms of the kernels.
struct GfNibbleEntry { uint8_t v[32]; };  // v[x] = c * x, v[16 + x] = c * (x << 4), x < 16
constexpr GfNibbleEntry gf_nibble_entry(uint8_t c) {
  GfNibbleEntry e{};
  for (unsigned x = 0; x < 16; x++) {
    e.v[x] = GF2p8_multiply(c, static_cast<GF2p8>(x));
    e.v[16 + x] = GF2p8_multiply(c, static_cast<GF2p8>(x << 4));
  }
  return e;
}
// The GF2P8AFFINEQB matrix multiplying by c. The instruction sets bit i of each result byte
// to the parity of (matrix byte 7 - i) AND the input byte, so that byte holds, at bit j,
// bit i of c * 2^j.
constexpr uint64_t gf_affine_entry(uint8_t c) {
  uint64_t m = 0;
  for (unsigned i = 0; i < 8; i++) {
    uint64_t row = 0;
    for (unsigned j = 0; j < 8; j++)
      if (GF2p8_multiply(c, static_cast<GF2p8>(1u << j)) & (1u << i)) row |= 1u << j;
    m |= row << (8 * (7 - i));
  }
  return m;
}

// dst_j (j < ndst) from src_i (i < nsrc), len bytes each; coef(i, j) = coef[i * stride + j].
// A destination may equal a source only when nsrc is 1. Buffers need no alignment; no byte
// outside [0, len) of any buffer is read or written.
using GfDotFn = void (*)(size_t len, unsigned nsrc, unsigned ndst, const uint8_t* coef,
                         size_t stride, const uint8_t* const* src, uint8_t* const* dst,
                         GfDotMode mode);
// dst = src_0 xor ... xor src_(nsrc-1) over len bytes (nsrc >= 1).
using GfXorFn = void (*)(size_t len, unsigned nsrc, const uint8_t* const* src, uint8_t* dst);

// dst_j = src for j < ndst, len bytes each.
using GfCopyFn = void (*)(size_t len, const uint8_t* src, unsigned ndst, uint8_t* const* dst);

// dst_j = sum_i code(i, j) * src_i, j < ndst, i < nsrc (nsrc >= 1); buffers as for GfDotFn.
using GfCodeDotFn = void (*)(size_t len, unsigned nsrc, unsigned ndst, GfCode code,
                             const uint8_t* const* src, uint8_t* const* dst);
// The same for one block of ndst outputs, 2 <= nsrc <= kGfCodeRows, len >= min_len.
using GfCodeBlockFn = void (*)(size_t len, unsigned nsrc, const uint8_t* const* src, uint8_t* const* dst);

// One block of up to max_block outputs kept in registers (the shape of GfDotFn without ndst
// and mode); len >= min_len.
using GfDotBlockFn = void (*)(size_t len, unsigned nsrc, const uint8_t* coef, size_t stride,
                              const uint8_t* const* src, uint8_t* const* dst);

struct GfKernels {
  const char* name;  // "gfni_avx512", "gfni_avx2", "avx2", "ssse3", "base"
  GfDotFn dot;
  GfXorFn xor_gen;
  GfCopyFn copy;
  // blocks[mode * max_block + ndst - 1]: the block functions behind `dot`, so that small
  // groups skip a call level (none for `_base`: max_block 0).
  const GfDotBlockFn* blocks;
  unsigned max_block;
  size_t min_len;
  GfCodeDotFn code_dot;
  // code_blocks[code * code_max_block + ndst - 1]: the blocks behind `code_dot` for the
  // groups inside the corner the kernels hold (none for `_base`).
  const GfCodeBlockFn* code_blocks;
  unsigned code_max_block;
};

// `k.dot` with the one-block case called directly.
inline void gf_dot(const GfKernels& k, size_t len, unsigned nsrc, unsigned ndst, const uint8_t* coef,
                   size_t stride, const uint8_t* const* src, uint8_t* const* dst, GfDotMode mode) {
  if (ndst - 1 < k.max_block && len >= k.min_len && nsrc != 0)
    k.blocks[mode * k.max_block + ndst - 1](len, nsrc, coef, stride, src, dst);
  else
    k.dot(len, nsrc, ndst, coef, stride, src, dst, mode);
}

// `k.code_dot` with the one-block case of a small group called directly.
inline void gf_code_dot(const GfKernels& k, GfCode code, size_t len, unsigned nsrc, unsigned ndst,
                        const uint8_t* const* src, uint8_t* const* dst) {
  if (ndst - 1 < k.code_max_block && nsrc - 2 < kGfCodeRows - 1 && len >= k.min_len)
    k.code_blocks[code * k.code_max_block + ndst - 1](len, nsrc, src, dst);
  else
    k.code_dot(len, nsrc, ndst, code, src, dst);
}

// Every kernel table built into the library, best first, `_base` last; with `supported`
// only those this CPU can run.
struct GfKernelList {
  const GfKernels* const* items;
  unsigned num;
};
GfKernelList gf_kernels_list(bool supported);
// The kernel table in use: the first supported one, resolved once.
const GfKernels& gf_kernels_resolve();
extern const GfKernels* g_gf_kernels_best;  // set at start-up (or by the first resolve)
inline const GfKernels& gf_kernels() {
  const GfKernels* k = __atomic_load_n(&g_gf_kernels_best, __ATOMIC_RELAXED);
  return k != nullptr ? *k : gf_kernels_resolve();
}
// The supported kernel table of that name, or null.
const GfKernels* gf_kernels_find(const char* name);

// Per-ISA tables (defined in their own translation units).
extern const GfKernels g_gf_kernels_base;
extern const GfKernels g_gf_kernels_ssse3;
extern const GfKernels g_gf_kernels_avx2;
extern const GfKernels g_gf_kernels_gfni_avx2;
extern const GfKernels g_gf_kernels_gfni_avx512;

// Coefficient tables, built at compile time.
struct GfMulTable { uint8_t v[256][256]; };      // v[a][b] = a * b
struct GfNibbleTable { GfNibbleEntry v[256]; };  // v[c] = gf_nibble_entry(c)
struct GfAffineTable { uint64_t v[256]; };       // v[c] = gf_affine_entry(c)
struct GfCoefTable { uint8_t v[256][256]; };     // v[i][j] = gf_code_coef(code, i, j)
extern const GfMulTable g_gf_mul_table;
extern const GfNibbleTable g_gf_nibble_table;
extern const GfAffineTable g_gf_affine_table;
extern const GfCoefTable g_gf_cauchy_table;
extern const GfCoefTable g_vandermonde_coef_table;
// The byte table of a code; coefficient (i, j) at [i * 256 + j].
inline const uint8_t* gf_code_table(GfCode code) {
  return code == GF_CODE_VANDERMONDE ? &g_vandermonde_coef_table.v[0][0] : &g_gf_cauchy_table.v[0][0];
}

// Convenience wrappers over one kernel table.
// dst = c * src (dst may equal src).
void gf_mul(const GfKernels& k, size_t len, uint8_t c, const uint8_t* src, uint8_t* dst);
// dst ^= c * src.
void gf_mul_add(const GfKernels& k, size_t len, uint8_t c, const uint8_t* src, uint8_t* dst);

}  // namespace vorfec
