// The four codes over GF(2^8). Reached through fec_encode and fec_decode (FEC/FEC.h); the
// `_with` forms take the kernel table explicitly (tests and the benchmark compare kernels).
#pragma once

#include "FEC/FEC.h"
#include "FECCore/gf_kernels.h"

void fec_encode_copy(FECTask* task);
void fec_encode_xor(FECTask* task);
void fec_encode_GF2p8_vandermonde(FECTask* task);
void fec_encode_GF2p8_cauchy(FECTask* task);
void fec_decode_copy(FECTask* task);
void fec_decode_xor(FECTask* task);
void fec_decode_GF2p8_vandermonde(FECTask* task);
void fec_decode_GF2p8_cauchy(FECTask* task);

namespace vorfec {

// Coefficient of common i in parity j.
inline uint8_t cauchy_coef(unsigned i, unsigned j) { return g_gf_cauchy_table.v[i][j]; }
inline uint8_t vandermonde_coef(unsigned i, unsigned j) { return g_vandermonde_coef_table.v[i][j]; }
// Coefficient of common i in parity j of any code (i, j < 256; copy: common 0 only).
inline uint8_t code_coef(FECAlg alg, unsigned i, unsigned j) {
  switch (alg) {
    case FEC_ALG_COPY: return i == 0 ? 1 : 0;
    case FEC_ALG_XOR: return 1;
    case FEC_ALG_GF2P8_VANDERMONDE: return vandermonde_coef(i, j);
    default: return cauchy_coef(i, j);
  }
}

// Encode or decode with one kernel table; the task is trusted (see fec_encode/fec_decode).
void fec_encode_with(const GfKernels& k, FECTask* task);
void fec_decode_with(const GfKernels& k, FECTask* task);

}  // namespace vorfec
