// fec_bench: encode and decode of the groups the encode table gives at 10, 40, 100 and 300
// per mille (for every parity count of a class, its largest group), lengths 64, 256 and
// 1352, against Intel ISA-L in the same run. Throughput counts the group's common bytes.
//
// Ours: fec_encode / fec_decode as the data plane calls them (decode includes building and
// reducing the coefficient matrix). ISA-L encode: ec_encode_data with its tables prepared
// once per shape outside the timing (its best case). ISA-L decode: invert the lost
// commons' matrix (gf_invert_matrix), combine it with the received rows, ec_init_tables
// and ec_encode_data, all timed. Every output is verified before any figure is printed.
// Every buffer is its own 64-byte aligned allocation, as in ISA-L's own benchmarks. The
// whole sweep runs three times and each side keeps its best time per case, so that a busy
// moment of a shared machine does not decide a case.
// A second sweep compares our AVX2 kernels with ISA-L's AVX2 code (encode).
// The last line is "min encode ratio vs ISA-L: N.NN".
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "FEC/FEC.h"
#include "FECCore/FECCore.h"
#include "FECCore/GF2p8.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls per round so that a round of `fn` takes about 0.3 ms.
template <class F>
unsigned calibrate(const F& fn) {
  fn();
  unsigned iters = 1;
  for (;;) {
    auto t0 = Clock::now();
    for (unsigned i = 0; i < iters; i++) fn();
    if (std::chrono::duration<double>(Clock::now() - t0).count() > 0.0003) return iters;
    iters *= 2;
  }
}

template <class F>
double round_time(const F& fn, unsigned n) {
  auto t0 = Clock::now();
  for (unsigned i = 0; i < n; i++) fn();
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// Best time per call (seconds) of two functions over 31 rounds each, the two taking turns
// (and turns at going first) so that the load of a shared machine falls on both alike.
// Templates, so that the calls are not wrapped in an extra indirect call.
template <class A, class B>
void time_pair(const A& a, const B& b, double* ta, double* tb) {
  const unsigned na = calibrate(a), nb = calibrate(b);
  *ta = *tb = 1e30;
  for (int round = 0; round < 31; round++) {
    if (round % 2 == 0) {
      *ta = std::min(*ta, round_time(a, na));
      *tb = std::min(*tb, round_time(b, nb));
    } else {
      *tb = std::min(*tb, round_time(b, nb));
      *ta = std::min(*ta, round_time(a, na));
    }
  }
}


// A buffer of its own, 64-byte aligned.
struct Buf {
  std::unique_ptr<uint8_t, decltype(&std::free)> p{nullptr, &std::free};
  explicit Buf(size_t len) : p(static_cast<uint8_t*>(std::aligned_alloc(64, (len + 63) / 64 * 64)), &std::free) {
    if (p == nullptr) std::abort();
  }
  uint8_t* data() const { return p.get(); }
};
using Bufs = std::vector<Buf>;
Bufs make_bufs(uint32_t n, uint32_t len) {
  Bufs v;
  for (uint32_t i = 0; i < n; i++) v.emplace_back(len);
  return v;
}
bool same(const uint8_t* a, const uint8_t* b, uint32_t len) { return std::memcmp(a, b, len) == 0; }

struct Case {
  FECLossPM l;
  uint32_t c, e;
  FECAlg alg;
};

struct Result {
  double ours_enc, isal_enc, ours_dec, isal_dec;
};

using IsalEncodeFn = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

bool run_case(const Case& cs, uint32_t len, const vorfec::GfKernels& k, IsalEncodeFn isal_encode,
              bool with_decode, Result* res, std::mt19937& rng) {
  const uint32_t c = cs.c, e = cs.e;
  Bufs commons = make_bufs(c, len), par = make_bufs(e, len), par_isal = make_bufs(e, len), outs = make_bufs(c, len);
  for (auto& v : commons)
    for (uint32_t p = 0; p < len; p++) v.data()[p] = static_cast<uint8_t>(rng());
  std::vector<uint8_t*> cp, pp, pip;
  for (auto& v : commons) cp.push_back(v.data());
  for (auto& v : par) pp.push_back(v.data());
  for (auto& v : par_isal) pip.push_back(v.data());

  FECTask t{};
  t.type = FEC_TASK_ENCODE;
  t.alg = cs.alg;
  t.loss_pm = cs.l;
  t.common_num = c;
  t.encode_num = e;
  t.len = len;
  for (uint32_t i = 0; i < c; i++) t.common_matrix[i] = cp[i];
  for (uint32_t j = 0; j < e; j++) t.encode_matrix[j] = pp[j];

  std::vector<uint8_t> a(c * e), tbls(32 * c * e);
  for (uint32_t j = 0; j < e; j++)
    for (uint32_t i = 0; i < c; i++) a[j * c + i] = vorfec::code_coef(cs.alg, i, j);
  ec_init_tables(static_cast<int>(c), static_cast<int>(e), a.data(), tbls.data());

  vorfec::fec_encode_with(k, &t);
  isal_encode(static_cast<int>(len), static_cast<int>(c), static_cast<int>(e), tbls.data(), cp.data(), pip.data());
  bool equal = true;
  for (uint32_t j = 0; j < e; j++) equal = equal && same(pp[j], pip[j], len);
  if (!equal) {
    std::printf("MISMATCH encode c %u e %u len %u\n", c, e, len);
    return false;
  }
  time_pair([&] { vorfec::fec_encode_with(k, &t); },
            [&] {
              isal_encode(static_cast<int>(len), static_cast<int>(c), static_cast<int>(e), tbls.data(), cp.data(),
                          pip.data());
            },
            &res->ours_enc, &res->isal_enc);
  if (!with_decode) return true;

  // Decode: the group loses as many commons as it has parities (at most all of them), at
  // random positions, and every parity arrives.
  const uint32_t m = std::min(c, e);
  std::vector<uint32_t> idx(c);
  for (uint32_t i = 0; i < c; i++) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), rng);
  std::vector<bool> lost(c, false);
  for (uint32_t q = 0; q < m; q++) lost[idx[q]] = true;
  FECTask d{};
  d.type = FEC_TASK_DECODE;
  d.alg = cs.alg;
  d.loss_pm = cs.l;
  d.common_num = c;
  d.encode_num = e;
  d.len = len;
  std::vector<uint32_t> lost_ids, present_ids;
  for (uint32_t i = 0; i < c; i++) {
    if (lost[i]) {
      d.decode_matrix[i] = outs[i].data();
      lost_ids.push_back(i);
    } else {
      d.common_matrix[i] = cp[i];
      present_ids.push_back(i);
    }
  }
  for (uint32_t j = 0; j < e; j++) d.encode_matrix[j] = pp[j];
  vorfec::fec_decode_with(k, &d);
  for (uint32_t i : lost_ids) {
    if (d.success_decode_num != m || !same(outs[i].data(), cp[i], len)) {
      std::printf("MISMATCH decode c %u e %u len %u\n", c, e, len);
      return false;
    }
    std::memset(outs[i].data(), 0, len);
  }

  // ISA-L: lost = A^-1 (P - K C_present) with A (m x m) the lost commons' coefficients in
  // the first m parities; one pass over the present commons and the parities.
  std::vector<uint8_t> A(m * m), Ainv(m * m), D(m * c), dtbls(32 * m * c);
  std::vector<uint8_t*> srcs, dsts;
  for (uint32_t i : present_ids) srcs.push_back(cp[i]);
  for (uint32_t r = 0; r < m; r++) srcs.push_back(pp[r]);
  Bufs iouts = make_bufs(m, len);
  for (auto& v : iouts) dsts.push_back(v.data());
  auto isal_decode = [&] {
    for (uint32_t r = 0; r < m; r++)
      for (uint32_t q = 0; q < m; q++) A[r * m + q] = vorfec::code_coef(cs.alg, lost_ids[q], r);
    if (gf_invert_matrix(A.data(), Ainv.data(), static_cast<int>(m)) != 0) std::abort();
    const uint32_t np = c - m;
    for (uint32_t q = 0; q < m; q++) {
      for (uint32_t s = 0; s < np; s++) {
        uint8_t acc = 0;
        for (uint32_t r = 0; r < m; r++) acc ^= gf_mul(Ainv[q * m + r], vorfec::code_coef(cs.alg, present_ids[s], r));
        D[q * c + s] = acc;
      }
      for (uint32_t r = 0; r < m; r++) D[q * c + np + r] = Ainv[q * m + r];
    }
    ec_init_tables(static_cast<int>(c), static_cast<int>(m), D.data(), dtbls.data());
    ec_encode_data(static_cast<int>(len), static_cast<int>(c), static_cast<int>(m), dtbls.data(), srcs.data(),
                   dsts.data());
  };
  isal_decode();
  for (uint32_t q = 0; q < m; q++) {
    if (!same(iouts[q].data(), cp[lost_ids[q]], len)) {
      std::printf("MISMATCH isa-l decode c %u e %u len %u\n", c, e, len);
      return false;
    }
  }
  time_pair([&] { vorfec::fec_decode_with(k, &d); }, isal_decode, &res->ours_dec, &res->isal_dec);
  return true;
}


// Each side's best time per case over the passes.
void keep_best(Result* best, const Result& r) {
  best->ours_enc = std::min(best->ours_enc, r.ours_enc);
  best->isal_enc = std::min(best->isal_enc, r.isal_enc);
  best->ours_dec = std::min(best->ours_dec, r.ours_dec);
  best->isal_dec = std::min(best->isal_dec, r.isal_dec);
}

constexpr int kPasses = 3;
constexpr uint32_t kLens[] = {64, 256, 1352};
constexpr unsigned kLenNum = sizeof(kLens) / sizeof(kLens[0]);

// Every case and length, kPasses times; false on a wrong output.
bool sweep(const std::vector<Case>& cases, const vorfec::GfKernels& k, IsalEncodeFn isal_encode, bool with_decode,
           std::vector<Result>* best) {
  best->assign(cases.size() * kLenNum, Result{1e30, 1e30, 1e30, 1e30});
  for (int pass = 0; pass < kPasses; pass++) {
    for (size_t ci = 0; ci < cases.size(); ci++) {
      for (unsigned li = 0; li < kLenNum; li++) {
        std::mt19937 rng(static_cast<uint32_t>(ci * kLenNum + li));  // the same data every pass
        Result r{};
        if (!run_case(cases[ci], kLens[li], k, isal_encode, with_decode, &r, rng)) return false;
        keep_best(&(*best)[ci * kLenNum + li], r);
      }
    }
  }
  return true;
}

}  // namespace

int main() {
  // FEC_BENCH_ONLY="pm,c;pm,c;" limits the run to those groups (for working on one case).
  const char* only = std::getenv("FEC_BENCH_ONLY");
  const FECLossPM classes[] = {FEC_LOSS_PM_10, FEC_LOSS_PM_40, FEC_LOSS_PM_100, FEC_LOSS_PM_300};
  std::vector<Case> cases;
  for (FECLossPM l : classes) {
    const uint32_t max_c = fec_get_max_common_num_by_loss_pm(l);
    for (uint32_t c = 1; c <= max_c; c++) {
      const FECEncodeInfo& info = g_fec_encode_info_table[c][l];
      bool last_of_step = c == max_c || g_fec_encode_info_table[c + 1][l].encode_num != info.encode_num;
      if (only != nullptr) {
        char key[32];
        std::snprintf(key, sizeof(key), "%u,%u;", fec_loss_pm_to_u32(l), c);
        if (std::strstr(only, key) == nullptr) continue;
      }
      if (last_of_step) cases.push_back({l, c, info.encode_num, info.alg});
    }
  }
  const vorfec::GfKernels& best = vorfec::gf_kernels();
  std::printf("kernels: %s; ISA-L: ec_encode_data (dispatched); best of %d passes\n", best.name, kPasses);
  std::printf("%5s %4s %4s %5s | %9s %9s %6s | %9s %9s %6s\n", "pm", "c", "e", "len", "enc GB/s", "isal GB/s",
              "ratio", "dec GB/s", "isal GB/s", "ratio");
  std::vector<Result> res;
  if (!sweep(cases, best, ec_encode_data, true, &res)) return 1;
  double min_enc = 1e9, min_dec = 1e9;
  for (size_t ci = 0; ci < cases.size(); ci++) {
    const Case& cs = cases[ci];
    for (unsigned li = 0; li < kLenNum; li++) {
      const Result& r = res[ci * kLenNum + li];
      const double bytes = static_cast<double>(cs.c) * kLens[li];
      const double re = r.isal_enc / r.ours_enc, rd = r.isal_dec / r.ours_dec;
      min_enc = std::min(min_enc, re);
      min_dec = std::min(min_dec, rd);
      std::printf("%5u %4u %4u %5u | %9.2f %9.2f %6.2f | %9.2f %9.2f %6.2f\n", fec_loss_pm_to_u32(cs.l), cs.c, cs.e,
                  kLens[li], bytes / r.ours_enc / 1e9, bytes / r.isal_enc / 1e9, re, bytes / r.ours_dec / 1e9,
                  bytes / r.isal_dec / 1e9, rd);
    }
  }
  const vorfec::GfKernels* avx2 = vorfec::gf_kernels_find("avx2");
  if (avx2 != nullptr) {
    if (!sweep(cases, *avx2, ec_encode_data_avx2, false, &res)) return 1;
    double min_avx2 = 1e9;
    for (size_t ci = 0; ci < cases.size(); ci++) {
      const Case& cs = cases[ci];
      for (unsigned li = 0; li < kLenNum; li++) {
        const Result& r = res[ci * kLenNum + li];
        const double ratio = r.isal_enc / r.ours_enc;
        min_avx2 = std::min(min_avx2, ratio);
        if (ratio < 1.1)
          std::printf("avx2: %u per mille, c %u e %u len %u: ratio %.2f\n", fec_loss_pm_to_u32(cs.l), cs.c, cs.e,
                      kLens[li], ratio);
      }
    }
    std::printf("min encode ratio, AVX2 kernels vs ISA-L AVX2: %.2f\n", min_avx2);
  }
  std::printf("min decode ratio vs ISA-L: %.2f\n", min_dec);
  std::printf("min encode ratio vs ISA-L: %.2f\n", min_enc);
  return 0;
}
