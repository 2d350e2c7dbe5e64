// GF(2^8) kernels with GFNI affine transforms on 512-bit vectors (AVX-512 BW masked tails).
// Compiled with -mavx512f -mavx512bw -mgfni; only called when the CPU has them.
#include <immintrin.h>

#include <utility>

#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

// Gives the shared kernel template its 512-bit operations: one affine instruction multiplies 64
// bytes by a constant held as a 64-bit matrix. Unlike the narrower variants it also supplies
// masked loads and stores, so a tail shorter than a vector can be handled without touching bytes
// beyond it.
struct Isa {
  using V = __m512i;
  using Src = __m512i;
  using Coef = __m512i;
  using Mask = __mmask64;
  static constexpr size_t kWidth = 64;
  static constexpr unsigned kMaxBlock = 16;
  static constexpr unsigned kWideBlock = 16;
  static constexpr unsigned kUnroll = 1;
  static constexpr bool kUnitRowApart = false;
  static constexpr bool kRollSources = false;
  static constexpr bool kMasked = true;
  static V load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  // Sets the low n bits, one per byte: n = 5 gives 0x1F, and n = 64 keeps all bits, where a plain
  // shift by 64 would be undefined.
  static Mask tail_mask(size_t n) { return _bzhi_u64(~0ull, static_cast<unsigned>(n)); }
  // Bytes outside the mask read as zero and can't fault.
  static V load_mask(const uint8_t* p, Mask m) { return _mm512_maskz_loadu_epi8(m, p); }
  static void store_mask(uint8_t* p, Mask m, V v) { _mm512_mask_storeu_epi8(p, m, v); }
  static V vxor(V a, V b) { return _mm512_xor_si512(a, b); }
  static Src prep(V v) { return v; }
  using Entry = uint64_t;
  static constexpr Entry entry(uint8_t c) { return gf_affine_entry(c); }
  static Coef coef_at(const Entry& e) { return _mm512_set1_epi64(static_cast<long long>(e)); }
  static Coef coef(uint8_t c) { return coef_at(g_gf_affine_table.v[c]); }
  static V mul(Src s, Coef m) { return _mm512_gf2p8affine_epi64_epi8(s, m, 0); }
};

#include "FECCore/gf_kernel_impl.h"

}  // namespace

const GfKernels g_gf_kernels_gfni_avx512 = make_kernels("gfni_avx512");

}  // namespace vorfec
