// Copy, XOR, Vandermonde and Cauchy codes over GF(2^8).
//
// Parity j of the GF(2^8) codes is sum_i k(j, i) * C_i with k = 2^((i * j) mod 255)
// (Vandermonde) or 1 / (i xor (255 - j)) (Cauchy); both coefficient sets are tables built at
// compile time, so a group only runs the kernels. The decoders reduce the small system of
// the lost commons in the coefficient domain first (one Gauss-Jordan pass over
// [A | K | I], rows of common_num + lost bytes) and then touch the data once: every lost
// common is one dot product of the present commons and the chosen parities.
#include "FECCore/FECCore.h"

#include <cstdlib>
#include <cstring>

#include "FECCore/GF2p8.h"

namespace vorfec {
namespace {

// Gauss-Jordan over m rows of L bytes, with row exchanges: afterwards rows[q] starts with
// unit row q. False when the matrix is singular. Small systems run byte-wise (a kernel
// call per row operation costs more than the bytes); larger ones on the kernels.
bool reduce_rows(const GfKernels& k, uint8_t** rows, unsigned m, size_t L) {
  const bool small = m * L <= 256;
  uint8_t factors[256];
  uint8_t* dsts[256];
  for (unsigned kk = 0; kk < m; kk++) {
    unsigned piv = kk;
    while (piv < m && rows[piv][kk] == 0) piv++;
    if (piv == m) return false;
    uint8_t* tmp = rows[kk];
    rows[kk] = rows[piv];
    rows[piv] = tmp;
    uint8_t* pr = rows[kk];
    uint8_t pv = pr[kk];
    if (small) {
      if (pv != 1) {
        const uint8_t* mt = g_gf_mul_table.v[GF2p8_inv(pv)];
        for (size_t x = kk; x < L; x++) pr[x] = mt[pr[x]];
      }
      for (unsigned row = 0; row < m; row++) {
        uint8_t f = rows[row][kk];
        if (row == kk || f == 0) continue;
        const uint8_t* mt = g_gf_mul_table.v[f];
        uint8_t* d = rows[row];
        for (size_t x = kk; x < L; x++) d[x] ^= mt[pr[x]];
      }
      continue;
    }
    if (pv != 1) gf_mul(k, L, GF2p8_inv(pv), pr, pr);
    unsigned n = 0;
    for (unsigned row = 0; row < m; row++) {
      if (row != kk && rows[row][kk] != 0) {
        factors[n] = rows[row][kk];
        dsts[n++] = rows[row];
      }
    }
    const uint8_t* src = pr;
    if (n != 0) gf_dot(k, L, 1, n, factors, n, &src, dsts, GF_DOT_ADD);
  }
  return true;
}

// The lost commons of a group are rebuilt from the first m present parities (m = lost
// commons, at most `limit`), all or nothing. Coef (i, j): coefficient of common i in parity j.
template <uint8_t (*Coef)(unsigned, unsigned)>
void decode_gf(const GfKernels& k, FECTask* t, unsigned limit) {
  t->success_decode_num = 0;
  const uint32_t c = t->common_num;
  uint8_t lost_ids[256];
  uint8_t present_ids[256];
  const uint8_t* srcs[512];  // present commons, then the chosen parities
  uint8_t* outs[256];
  unsigned m = 0, np = 0;
  for (uint32_t i = 0; i < c; i++) {
    if (t->common_matrix[i] != nullptr) {
      present_ids[np] = static_cast<uint8_t>(i);
      srcs[np++] = t->common_matrix[i];
    } else {
      if (m < limit) lost_ids[m] = static_cast<uint8_t>(i);
      m++;
    }
  }
  if (m == 0 || m > limit) return;
  for (unsigned q = 0; q < m; q++) {
    outs[q] = t->decode_matrix[lost_ids[q]];
    if (outs[q] == nullptr) return;  // nowhere to put it: rebuild nothing
  }
  uint8_t par_ids[256];
  unsigned r = 0;
  for (uint32_t j = 0; j < t->encode_num && r < m; j++) {
    if (t->encode_matrix[j] != nullptr) {
      par_ids[r] = static_cast<uint8_t>(j);
      srcs[np + r] = t->encode_matrix[j];
      r++;
    }
  }
  if (r < m) return;

  // Row r: [coefficients of the lost commons | of the present commons | unit row r], the
  // equation sum_q A[r][q] * lost_q = P_(e_r) + sum_p K[r][p] * C_p.
  const size_t L = c + m;
  const size_t need = m * L + c * m;
  uint8_t local[4096];
  uint8_t* mem = local;
  if (need > sizeof(local)) {
    mem = static_cast<uint8_t*>(std::malloc(need));
    if (mem == nullptr) return;
  }
  uint8_t* rows[256];
  for (unsigned row = 0; row < m; row++) {
    uint8_t* p = mem + row * L;
    rows[row] = p;
    unsigned e = par_ids[row];
    for (unsigned q = 0; q < m; q++) p[q] = Coef(lost_ids[q], e);
    for (unsigned s = 0; s < np; s++) p[m + s] = Coef(present_ids[s], e);
    std::memset(p + m + np, 0, m);
    p[m + np + row] = 1;
  }
  // Gauss-Jordan to [I | A^-1 K | A^-1]. The matrices of valid groups are invertible; a
  // singular one (only from a task outside the table) rebuilds nothing.
  const bool ok = reduce_rows(k, rows, m, L);
  if (ok) {
    // lost_q = sum_s D[q][s] * src_s; the kernel wants the coefficients source-major.
    uint8_t* coef_t = mem + m * L;
    for (unsigned s = 0; s < c; s++)
      for (unsigned q = 0; q < m; q++) coef_t[s * m + q] = rows[q][m + s];
    gf_dot(k, t->len, c, m, coef_t, m, srcs, outs, GF_DOT_SET);
    std::memcpy(t->success_decode_ids, lost_ids, m);
    t->success_decode_num = m;
  }
  if (mem != local) std::free(mem);
}

inline __attribute__((always_inline)) void encode_copy(const GfKernels& k, FECTask* t) {
  k.copy(t->len, t->common_matrix[0], t->encode_num, t->encode_matrix);
}

inline __attribute__((always_inline)) void encode_xor(const GfKernels& k, FECTask* t) {
  k.xor_gen(t->len, t->common_num, t->common_matrix, t->encode_matrix[0]);
}

inline __attribute__((always_inline)) void encode_vandermonde(const GfKernels& k, FECTask* t) {
  gf_code_dot(k, GF_CODE_VANDERMONDE, t->len, t->common_num, t->encode_num, t->common_matrix, t->encode_matrix);
}

inline __attribute__((always_inline)) void encode_cauchy(const GfKernels& k, FECTask* t) {
  gf_code_dot(k, GF_CODE_CAUCHY, t->len, t->common_num, t->encode_num, t->common_matrix, t->encode_matrix);
}

void decode_copy(const GfKernels& k, FECTask* t) {
  t->success_decode_num = 0;
  if (t->common_matrix[0] != nullptr || t->decode_matrix[0] == nullptr) return;
  for (uint32_t j = 0; j < t->encode_num; j++) {
    if (t->encode_matrix[j] != nullptr) {
      k.copy(t->len, t->encode_matrix[j], 1, &t->decode_matrix[0]);
      t->success_decode_ids[0] = 0;
      t->success_decode_num = 1;
      return;
    }
  }
}

void decode_xor(const GfKernels& k, FECTask* t) {
  t->success_decode_num = 0;
  const uint8_t* srcs[257];
  unsigned n = 0, lost = 0, lost_id = 0;
  if (t->encode_matrix[0] == nullptr) return;
  srcs[n++] = t->encode_matrix[0];
  for (uint32_t i = 0; i < t->common_num; i++) {
    if (t->common_matrix[i] != nullptr) {
      srcs[n++] = t->common_matrix[i];
    } else {
      lost_id = i;
      lost++;
    }
  }
  if (lost != 1 || t->decode_matrix[lost_id] == nullptr) return;
  k.xor_gen(t->len, n, srcs, t->decode_matrix[lost_id]);
  t->success_decode_ids[0] = static_cast<uint8_t>(lost_id);
  t->success_decode_num = 1;
}

void decode_vandermonde(const GfKernels& k, FECTask* t) { decode_gf<vandermonde_coef>(k, t, 4); }
void decode_cauchy(const GfKernels& k, FECTask* t) { decode_gf<cauchy_coef>(k, t, 256); }


// Counts outside the 256-entry arrays, an unknown algorithm or an empty length do nothing:
// on the receiving side these fields come from the wire.
bool task_shape_ok(const FECTask* t) {
  return t->alg > FEC_ALG_UNKNOWN && t->alg < FEC_ALG_NUM && t->common_num >= 1 &&
         t->common_num <= 256 && t->encode_num >= 1 && t->encode_num <= 256 && t->len >= 1;
}

inline __attribute__((always_inline)) void encode_inline(const GfKernels& k, FECTask* task) {
  if (!task_shape_ok(task)) return;
  switch (task->alg) {
    case FEC_ALG_COPY: return encode_copy(k, task);
    case FEC_ALG_XOR: return encode_xor(k, task);
    case FEC_ALG_GF2P8_VANDERMONDE: return encode_vandermonde(k, task);
    default: return encode_cauchy(k, task);
  }
}

}  // namespace

void fec_encode_with(const GfKernels& k, FECTask* task) { encode_inline(k, task); }

void fec_decode_with(const GfKernels& k, FECTask* task) {
  task->success_decode_num = 0;
  if (!task_shape_ok(task)) return;
  switch (task->alg) {
    case FEC_ALG_COPY: return decode_copy(k, task);
    case FEC_ALG_XOR: return decode_xor(k, task);
    case FEC_ALG_GF2P8_VANDERMONDE: return decode_vandermonde(k, task);
    default: return decode_cauchy(k, task);
  }
}

}  // namespace vorfec

using vorfec::gf_kernels;

void fec_encode(FECTask* task) { vorfec::encode_inline(gf_kernels(), task); }
void fec_decode(FECTask* task) { vorfec::fec_decode_with(gf_kernels(), task); }

void fec_encode_copy(FECTask* task) { vorfec::encode_copy(gf_kernels(), task); }
void fec_encode_xor(FECTask* task) { vorfec::encode_xor(gf_kernels(), task); }
void fec_encode_GF2p8_vandermonde(FECTask* task) { vorfec::encode_vandermonde(gf_kernels(), task); }
void fec_encode_GF2p8_cauchy(FECTask* task) { vorfec::encode_cauchy(gf_kernels(), task); }
void fec_decode_copy(FECTask* task) { vorfec::decode_copy(gf_kernels(), task); }
void fec_decode_xor(FECTask* task) { vorfec::decode_xor(gf_kernels(), task); }
void fec_decode_GF2p8_vandermonde(FECTask* task) { vorfec::decode_vandermonde(gf_kernels(), task); }
void fec_decode_GF2p8_cauchy(FECTask* task) { vorfec::decode_cauchy(gf_kernels(), task); }
