// Array multiplies by powers of 2 and the in-place solver, on the fastest kernel.
#include "FECCore/GF2p8.h"
#include "FECCore/gf_kernels.h"

using vorfec::gf_kernels;

void GF2p8_multiply_x_p_array(uint8_t* X, uint32_t p, const uint8_t* Y, size_t N) {
  vorfec::gf_mul(gf_kernels(), N, g_GF2p8_power_table[p % 255], Y, X);
}

void GF2p8_multiply_x_p_eq_array(uint8_t* X, uint32_t p, size_t N) {
  GF2p8_multiply_x_p_array(X, p, X, N);
}

void GF2p8_add_eq_multiply_x_p_array(uint8_t* X, uint32_t p, const uint8_t* Y, size_t N) {
  vorfec::gf_mul_add(gf_kernels(), N, g_GF2p8_power_table[p % 255], Y, X);
}

void GF2p8_inv_multiply_eq_matrix(uint8_t* const* X, uint8_t* const* A, uint32_t M, uint32_t N) {
  const vorfec::GfKernels& k = gf_kernels();
  uint8_t factors[256];
  uint8_t* a_dsts[256];
  uint8_t* x_dsts[256];
  for (uint32_t kk = 0; kk < M; kk++) {
    uint8_t pv = A[kk][kk];
    if (pv != 1) {
      uint8_t inv = GF2p8_inv(pv);  // a zero pivot gives 1, as documented
      vorfec::gf_mul(k, M, inv, A[kk], A[kk]);
      vorfec::gf_mul(k, N, inv, X[kk], X[kk]);
    }
    // Clear column kk of the other rows, in chunks of the factor array.
    uint32_t row = 0;
    while (row < M) {
      unsigned n = 0;
      for (; row < M && n < 256; row++) {
        if (row != kk && A[row][kk] != 0) {
          factors[n] = A[row][kk];
          a_dsts[n] = A[row];
          x_dsts[n++] = X[row];
        }
      }
      if (n == 0) continue;
      const uint8_t* a_src = A[kk];
      const uint8_t* x_src = X[kk];
      k.dot(M, 1, n, factors, n, &a_src, a_dsts, vorfec::GF_DOT_ADD);
      k.dot(N, 1, n, factors, n, &x_src, x_dsts, vorfec::GF_DOT_ADD);
    }
  }
}
