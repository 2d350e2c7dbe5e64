// Differential test against Intel ISA-L: the coefficient matrix of every code, fed to its
// ec_encode_data, gives byte-equal parity with ours, for every kernel this CPU runs.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include "fec_test_util.h"

using fectest::Group;

namespace {

// Encodes the group with ISA-L and with kernel k from one coefficient matrix. g stays unchanged,
// so the caller can pass it again for the next kernel.
void compare(const Group& g, const vorfec::GfKernels& k, std::mt19937& rng) {
  const uint32_t c = g.c, e = g.e;
  std::vector<uint8_t> a(c * e), tbls(32 * c * e);
  // Row-major by parity, one row of c coefficients each: with c = 3, common 2 of parity 1 sits at
  // a[5].
  for (uint32_t j = 0; j < e; j++)
    for (uint32_t i = 0; i < c; i++) a[j * c + i] = vorfec::code_coef(g.task.alg, i, j);
  ec_init_tables(static_cast<int>(c), static_cast<int>(e), a.data(), tbls.data());
  std::vector<std::vector<uint8_t>> out(e, std::vector<uint8_t>(g.len));
  std::vector<uint8_t*> data, coding;
  for (auto& v : const_cast<Group&>(g).commons) data.push_back(v.data());
  for (auto& v : out) coding.push_back(v.data());
  ec_encode_data(static_cast<int>(g.len), static_cast<int>(c), static_cast<int>(e), tbls.data(), data.data(),
                 coding.data());
  Group ours = g;
  // Random bytes in the parities make a kernel that adds to its output instead of overwriting it
  // fail the comparison.
  for (auto& p : ours.parities) fectest::fill_random(p, rng);
  ours.encode(&k);
  for (uint32_t j = 0; j < e; j++)
    ASSERT_EQ(out[j], ours.parities[j]) << k.name << " alg " << g.task.alg << " c " << c << " e " << e
                                        << " len " << g.len << " parity " << j;
}

TEST(FecIsal, SameMatricesGiveByteEqualParity) {
  std::mt19937 rng(42);
  vorfec::GfKernelList kl = vorfec::gf_kernels_list(true);
  uint32_t c;
  FECLossPM l;
  unsigned n = 0;
  for (int rc = fec_encode_table_first(&c, &l); rc == 0; rc = fec_encode_table_next(&c, &l)) {
    // n++ comes first so that it counts skipped entries too; groups of up to 4 commons and those
    // of 119 always run.
    if (n++ % 23 != 0 && c > 4 && c != 119) continue;
    FECTask fill{};
    fill.common_num = c;
    fill.loss_pm = l;
    fec_task_encode_fill(&fill);
    for (uint32_t len : {1u, 15u, 16u, 17u, 33u, 64u, 257u, 1352u, 2047u}) {
      Group g(fill.alg, c, fill.encode_num, len, rng);
      for (unsigned i = 0; i < kl.num; i++) {
        compare(g, *kl.items[i], rng);
        // A failed ASSERT in compare leaves only compare, so the loop has to stop here itself.
        if (HasFatalFailure()) return;
      }
    }
  }
  // Groups outside the table still agree: the widest Cauchy shapes.
  for (auto [cc, ee] : {std::pair<uint32_t, uint32_t>{128, 128}, {255, 1}, {1, 255}, {200, 56}}) {
    // Each shape has c + e = 256, the limit at which i and 255 - j stay disjoint: for 200 and 56,
    // i ends at 199 and 255 - j goes down to 200.
    Group g(FEC_ALG_GF2P8_CAUCHY, cc, ee, 300, rng);
    for (unsigned i = 0; i < kl.num; i++) compare(g, *kl.items[i], rng);
  }
}

}  // namespace
