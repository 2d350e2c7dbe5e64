// Portable GF(2^8) kernels: the byte-wise definition every vector kernel is compared with.
#include <cstring>

#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

// Reference kernels built from plain byte loops over the full multiplication table. base_dot
// finishes one output before starting the next, reading the coefficient of source i for output j
// at coef[i * stride + j]. base_code_dot is the same product with a code's table as the matrix,
// whose rows lie 256 entries apart.
void base_dot(size_t len, unsigned nsrc, unsigned ndst, const uint8_t* coef, size_t stride,
              const uint8_t* const* src, uint8_t* const* dst, GfDotMode mode) {
  for (unsigned j = 0; j < ndst; j++) {
    uint8_t* d = dst[j];
    unsigned i = 0;
    // Any mode but GF_DOT_ADD lets the first source overwrite the output, so its old bytes never
    // count. With no sources the sum is empty and the output becomes zero.
    if (mode != GF_DOT_ADD) {
      if (nsrc == 0) {
        std::memset(d, 0, len);
        continue;
      }
      const uint8_t* row = g_gf_mul_table.v[coef[j]];
      const uint8_t* s = src[0];
      if (coef[j] == 1) {
        if (s != d) std::memmove(d, s, len);
      } else {
        for (size_t p = 0; p < len; p++) d[p] = row[s[p]];
      }
      i = 1;
    }
    for (; i < nsrc; i++) {
      uint8_t c = coef[i * stride + j];
      const uint8_t* s = src[i];
      if (c == 1) {
        for (size_t p = 0; p < len; p++) d[p] ^= s[p];
      } else if (c != 0) {
        const uint8_t* row = g_gf_mul_table.v[c];
        for (size_t p = 0; p < len; p++) d[p] ^= row[s[p]];
      }
    }
  }
}

// Needs at least one source, since src[0] is read unconditionally.
void base_xor_gen(size_t len, unsigned nsrc, const uint8_t* const* src, uint8_t* dst) {
  for (size_t p = 0; p < len; p++) {
    uint8_t a = src[0][p];
    for (unsigned i = 1; i < nsrc; i++) a ^= src[i][p];
    dst[p] = a;
  }
}

void base_copy(size_t len, const uint8_t* src, unsigned ndst, uint8_t* const* dst) {
  for (unsigned j = 0; j < ndst; j++) std::memcpy(dst[j], src, len);
}

void base_code_dot(size_t len, unsigned nsrc, unsigned ndst, GfCode code, const uint8_t* const* src,
                   uint8_t* const* dst) {
  base_dot(len, nsrc, ndst, gf_code_table(code), 256, src, dst, GF_DOT_SET);
}

}  // namespace

const GfKernels g_gf_kernels_base = {"base",  base_dot, base_xor_gen, base_copy, nullptr, 0, 0, base_code_dot,
                                     nullptr, 0};

}  // namespace vorfec
