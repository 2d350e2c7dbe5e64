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

constexpr GfCoefTable make_vandermonde_table() {
  GfCoefTable t{};
  for (unsigned i = 0; i < 256; i++)
    for (unsigned j = 0; j < 256; j++) t.v[i][j] = g_GF2p8_power_table[(i * j) % 255];
  return t;
}

using CoefFn = uint8_t (*)(unsigned i, unsigned j);

// The lost commons of a group are rebuilt from the first m present parities (m = lost
// commons, at most `limit`), all or nothing.
void decode_gf(const GfKernels& k, FECTask* t, CoefFn coef, unsigned limit) {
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
    for (unsigned q = 0; q < m; q++) p[q] = coef(lost_ids[q], e);
    for (unsigned s = 0; s < np; s++) p[m + s] = coef(present_ids[s], e);
    std::memset(p + m + np, 0, m);
    p[m + np + row] = 1;
  }
  // Gauss-Jordan to [I | A^-1 K | A^-1]. The matrices of valid groups are invertible; a
  // singular one (only from a task outside the table) rebuilds nothing.
  uint8_t factors[256];
  uint8_t* dsts[256];
  bool ok = true;
  for (unsigned kk = 0; kk < m && ok; kk++) {
    unsigned piv = kk;
    while (piv < m && rows[piv][kk] == 0) piv++;
    if (piv == m) {
      ok = false;
      break;
    }
    uint8_t* tmp = rows[kk];
    rows[kk] = rows[piv];
    rows[piv] = tmp;
    uint8_t pv = rows[kk][kk];
    if (pv != 1) gf_mul(k, L, GF2p8_inv(pv), rows[kk], rows[kk]);
    unsigned n = 0;
    for (unsigned row = 0; row < m; row++) {
      if (row != kk && rows[row][kk] != 0) {
        factors[n] = rows[row][kk];
        dsts[n++] = rows[row];
      }
    }
    const uint8_t* src = rows[kk];
    if (n != 0) k.dot(L, 1, n, factors, n, &src, dsts, GF_DOT_ADD);
  }
  if (ok) {
    // lost_q = sum_s D[q][s] * src_s; the kernel wants the coefficients source-major.
    uint8_t* coef_t = mem + m * L;
    for (unsigned s = 0; s < c; s++)
      for (unsigned q = 0; q < m; q++) coef_t[s * m + q] = rows[q][m + s];
    k.dot(t->len, c, m, coef_t, m, srcs, outs, GF_DOT_SET);
    std::memcpy(t->success_decode_ids, lost_ids, m);
    t->success_decode_num = m;
  }
  if (mem != local) std::free(mem);
}

void encode_copy(const GfKernels&, FECTask* t) {
  for (uint32_t j = 0; j < t->encode_num; j++) std::memcpy(t->encode_matrix[j], t->common_matrix[0], t->len);
}

void encode_xor(const GfKernels& k, FECTask* t) {
  k.xor_gen(t->len, t->common_num, t->common_matrix, t->encode_matrix[0]);
}

void encode_vandermonde(const GfKernels& k, FECTask* t) {
  // Row 0 and column 0 are all ones: parity 0 is plain XOR, common 0 is added unmultiplied.
  k.xor_gen(t->len, t->common_num, t->common_matrix, t->encode_matrix[0]);
  if (t->encode_num > 1)
    k.dot(t->len, t->common_num, t->encode_num - 1, &g_vandermonde_coef_table.v[0][1], 256,
          t->common_matrix, t->encode_matrix + 1, GF_DOT_SET_FIRST_ONES);
}

void encode_cauchy(const GfKernels& k, FECTask* t) {
  k.dot(t->len, t->common_num, t->encode_num, &g_gf_cauchy_table.v[0][0], 256, t->common_matrix,
        t->encode_matrix, GF_DOT_SET);
}

void decode_copy(const GfKernels&, FECTask* t) {
  t->success_decode_num = 0;
  if (t->common_matrix[0] != nullptr || t->decode_matrix[0] == nullptr) return;
  for (uint32_t j = 0; j < t->encode_num; j++) {
    if (t->encode_matrix[j] != nullptr) {
      std::memcpy(t->decode_matrix[0], t->encode_matrix[j], t->len);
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

void decode_vandermonde(const GfKernels& k, FECTask* t) { decode_gf(k, t, vandermonde_coef, 4); }
void decode_cauchy(const GfKernels& k, FECTask* t) { decode_gf(k, t, cauchy_coef, 256); }

using CodeFn = void (*)(const GfKernels&, FECTask*);
constexpr CodeFn kEncoders[FEC_ALG_NUM] = {nullptr, encode_copy, encode_xor, encode_vandermonde,
                                           encode_cauchy};
constexpr CodeFn kDecoders[FEC_ALG_NUM] = {nullptr, decode_copy, decode_xor, decode_vandermonde,
                                           decode_cauchy};

// Counts outside the 256-entry arrays, an unknown algorithm or an empty length do nothing:
// on the receiving side these fields come from the wire.
bool task_shape_ok(const FECTask* t) {
  return t->alg > FEC_ALG_UNKNOWN && t->alg < FEC_ALG_NUM && t->common_num >= 1 &&
         t->common_num <= 256 && t->encode_num >= 1 && t->encode_num <= 256 && t->len >= 1;
}

}  // namespace

constinit const GfCoefTable g_vandermonde_coef_table = make_vandermonde_table();

void fec_encode_with(const GfKernels& k, FECTask* task) {
  if (!task_shape_ok(task)) return;
  kEncoders[task->alg](k, task);
}

void fec_decode_with(const GfKernels& k, FECTask* task) {
  task->success_decode_num = 0;
  if (!task_shape_ok(task)) return;
  kDecoders[task->alg](k, task);
}

}  // namespace vorfec

using vorfec::gf_kernels;

void fec_encode_copy(FECTask* task) { vorfec::encode_copy(gf_kernels(), task); }
void fec_encode_xor(FECTask* task) { vorfec::encode_xor(gf_kernels(), task); }
void fec_encode_GF2p8_vandermonde(FECTask* task) { vorfec::encode_vandermonde(gf_kernels(), task); }
void fec_encode_GF2p8_cauchy(FECTask* task) { vorfec::encode_cauchy(gf_kernels(), task); }
void fec_decode_copy(FECTask* task) { vorfec::decode_copy(gf_kernels(), task); }
void fec_decode_xor(FECTask* task) { vorfec::decode_xor(gf_kernels(), task); }
void fec_decode_GF2p8_vandermonde(FECTask* task) { vorfec::decode_vandermonde(gf_kernels(), task); }
void fec_decode_GF2p8_cauchy(FECTask* task) { vorfec::decode_cauchy(gf_kernels(), task); }
