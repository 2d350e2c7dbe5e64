// GF(2^8) kernels with 4-bit lookup tables (PSHUFB) on 128-bit vectors.
// Compiled with -mssse3; only called when the CPU has it.
#include <immintrin.h>

#include <utility>

#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

// Gives the shared kernel template its 128-bit operations, multiplying by table lookup on half
// bytes. prep splits each data byte into two 4-bit indices, coef fetches the two 16-entry product
// tables of a constant, and mul looks both up and XORs the results.
struct Isa {
  using V = __m128i;
  struct Src { V lo, hi; };
  struct Coef { V lo, hi; };
  static constexpr size_t kWidth = 16;
  static constexpr unsigned kMaxBlock = 4;
  static constexpr unsigned kWideBlock = 8;
  static constexpr unsigned kUnroll = 2;
  static constexpr bool kUnitRowApart = false;
  static constexpr bool kRollSources = false;
  static constexpr bool kMasked = false;
  static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V vxor(V a, V b) { return _mm_xor_si128(a, b); }
  static Src prep(V v) {
    const V low4 = _mm_set1_epi8(0x0F);
    // There is no byte-wise shift, so the 64-bit one drags in bits of the neighbouring byte and
    // the mask drops them: 0xB7 gives 7 and 0x0B.
    return {_mm_and_si128(v, low4), _mm_and_si128(_mm_srli_epi64(v, 4), low4)};
  }
  using Entry = GfNibbleEntry;
  static constexpr Entry entry(uint8_t c) { return gf_nibble_entry(c); }
  static Coef coef_at(const Entry& e) { return {load(e.v), load(e.v + 16)}; }
  static Coef coef(uint8_t c) { return coef_at(g_gf_nibble_table.v[c]); }
  // Multiplication distributes over XOR, so c * 0xB7 is c * 0x07 ^ c * 0xB0.
  static V mul(const Src& s, const Coef& c) {
    return _mm_xor_si128(_mm_shuffle_epi8(c.lo, s.lo), _mm_shuffle_epi8(c.hi, s.hi));
  }
};

#include "FECCore/gf_kernel_impl.h"

}  // namespace

const GfKernels g_gf_kernels_ssse3 = make_kernels("ssse3");

}  // namespace vorfec
