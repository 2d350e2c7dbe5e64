// GF(2^8) kernels with 4-bit lookup tables (VPSHUFB) on 256-bit vectors.
// Compiled with -mavx2; only called when the CPU has it.
#include <immintrin.h>

#include <utility>

#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

struct Isa {
  using V = __m256i;
  struct Src { V lo, hi; };
  struct Coef { V lo, hi; };
  static constexpr size_t kWidth = 32;
  static constexpr unsigned kMaxBlock = 6;
  static constexpr unsigned kWideBlock = 8;
  static constexpr unsigned kUnroll = 2;
  // Six outputs of two vectors already fill the 16 registers: the all-ones output of a
  // full Vandermonde block is summed in a pass of its own.
  static constexpr bool kUnitRowApart = true;
  // Unrolled, the sources of a general group would spill the 16 registers.
  static constexpr bool kRollSources = true;
  static constexpr bool kMasked = false;
  static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static Src prep(V v) {
    const V low4 = _mm256_set1_epi8(0x0F);
    return {_mm256_and_si256(v, low4), _mm256_and_si256(_mm256_srli_epi64(v, 4), low4)};
  }
  using Entry = GfNibbleEntry;
  static constexpr Entry entry(uint8_t c) { return gf_nibble_entry(c); }
  static Coef coef_at(const Entry& e) {
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e.v))),
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e.v + 16)))};
  }
  static Coef coef(uint8_t c) { return coef_at(g_gf_nibble_table.v[c]); }
  static V mul(const Src& s, const Coef& c) {
    return _mm256_xor_si256(_mm256_shuffle_epi8(c.lo, s.lo), _mm256_shuffle_epi8(c.hi, s.hi));
  }
};

#include "FECCore/gf_kernel_impl.h"

}  // namespace

const GfKernels g_gf_kernels_avx2 = make_kernels("avx2");

}  // namespace vorfec
