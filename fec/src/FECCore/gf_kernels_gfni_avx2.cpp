// GF(2^8) kernels with GFNI affine transforms on 256-bit vectors (VEX encoding).
// Compiled with -mavx2 -mgfni; only called when the CPU has them.
#include <immintrin.h>

#include <utility>

#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

// Gives the shared kernel template its 256-bit operations, with multiplication by a constant done
// as one affine instruction per vector. A coefficient is an 8x8 bit matrix packed in 64 bits,
// looked up by coef or passed to coef_at, then applied by mul to every byte.
struct Isa {
  using V = __m256i;
  using Src = __m256i;
  using Coef = __m256i;
  static constexpr size_t kWidth = 32;
  static constexpr unsigned kMaxBlock = 6;
  static constexpr unsigned kWideBlock = 8;
  static constexpr unsigned kUnroll = 2;
  static constexpr bool kUnitRowApart = false;
  static constexpr bool kRollSources = false;
  static constexpr bool kMasked = false;
  static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static Src prep(V v) { return v; }
  using Entry = uint64_t;
  static constexpr Entry entry(uint8_t c) { return gf_affine_entry(c); }
  // The instruction takes one matrix for each 8 bytes, so the entry is repeated four times.
  static Coef coef_at(const Entry& e) { return _mm256_set1_epi64x(static_cast<long long>(e)); }
  static Coef coef(uint8_t c) { return coef_at(g_gf_affine_table.v[c]); }
  // The last argument is a constant added to each result; a product has none, hence 0.
  static V mul(Src s, Coef m) { return _mm256_gf2p8affine_epi64_epi8(s, m, 0); }
};

#include "FECCore/gf_kernel_impl.h"

}  // namespace

const GfKernels g_gf_kernels_gfni_avx2 = make_kernels("gfni_avx2");

}  // namespace vorfec
