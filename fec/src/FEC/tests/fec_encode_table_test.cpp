// Regenerates the encode information table from its rules and compares every entry: the
// algorithm by group size and class, and the smallest parity count e whose expected share
// of packets lost in undecodable groups, R(c, e, p), stays at or below
// theta(p) = 0.001 * (100 p)^0.677, with independent losses of probability p.
#include <gtest/gtest.h>

#include <cmath>

#include "FEC/FEC.h"

namespace {

// sum over x = e+1 .. c+e of binom(n, x) p^x (1-p)^(n-x) x / n, n = c + e.
long double undecodable_share(uint32_t c, uint32_t e, long double p) {
  const uint32_t n = c + e;
  long double sum = 0;
  for (uint32_t x = e + 1; x <= n; x++) {
    long double log_term = std::lgamma(static_cast<long double>(n) + 1) -
                           std::lgamma(static_cast<long double>(x) + 1) -
                           std::lgamma(static_cast<long double>(n - x) + 1) + x * std::log(p) +
                           (n - x) * std::log1p(-p);
    sum += std::exp(log_term) * x / n;
  }
  return sum;
}

FECAlg expected_alg(uint32_t c, uint32_t pm) {
  if (c == 1) return FEC_ALG_COPY;
  if (pm == 10 && c <= 10) return FEC_ALG_XOR;
  if (pm == 20 && c <= 4) return FEC_ALG_XOR;
  if (pm == 30 && c == 2) return FEC_ALG_XOR;
  if (c <= 4) return FEC_ALG_GF2P8_VANDERMONDE;
  return FEC_ALG_GF2P8_CAUCHY;
}

TEST(FecEncodeTable, EqualsTheTableRegeneratedFromItsLossRule) {
  const uint32_t max_c[16] = {0, 250, 247, 243, 190, 163, 145, 132, 113, 114, 108, 102, 100, 106, 119, 0};
  for (uint32_t l = 0; l < FEC_LOSS_PM_NUM; l++) {
    ASSERT_EQ(max_c[l], g_fec_loss_pm_to_max_common_num_table[l]);
    const uint32_t pm = fec_loss_pm_to_u32(static_cast<FECLossPM>(l));
    const long double p = pm / 1000.0L;
    const long double theta = 0.001L * std::pow(100 * p, 0.677L);
    for (uint32_t c = 0; c <= 256; c++) {
      const FECEncodeInfo& got = g_fec_encode_info_table[c][l];
      if (c == 0 || c > max_c[l]) {
        EXPECT_EQ(0u, got.encode_num) << c << "," << l;
        EXPECT_EQ(FEC_ALG_UNKNOWN, got.alg) << c << "," << l;
        EXPECT_EQ(0u, got.common_num);
        continue;
      }
      uint32_t e = 1;
      while (undecodable_share(c, e, p) > theta) e++;
      EXPECT_EQ(e, got.encode_num) << "common_num " << c << " class " << l;
      EXPECT_EQ(expected_alg(c, pm), got.alg) << "common_num " << c << " class " << l;
      EXPECT_EQ(c, got.common_num);
      EXPECT_EQ(l, static_cast<uint32_t>(got.loss_pm));
      EXPECT_LE(c + got.encode_num, 256u);
    }
  }
}

TEST(FecEncodeTable, RowsGivenAsExamples) {
  struct Row { FECLossPM l; uint32_t c, e; };
  const Row rows[] = {{FEC_LOSS_PM_10, 10, 1},   {FEC_LOSS_PM_10, 11, 2},  {FEC_LOSS_PM_10, 53, 3},
                      {FEC_LOSS_PM_10, 241, 6},  {FEC_LOSS_PM_40, 2, 2},   {FEC_LOSS_PM_40, 172, 13},
                      {FEC_LOSS_PM_100, 1, 2},   {FEC_LOSS_PM_100, 34, 9}, {FEC_LOSS_PM_100, 108, 19},
                      {FEC_LOSS_PM_300, 1, 3},   {FEC_LOSS_PM_300, 8, 9},  {FEC_LOSS_PM_300, 119, 68}};
  for (const Row& r : rows) EXPECT_EQ(r.e, fec_get_encode_num_by_loss_pm_common_num(r.l, r.c)) << r.l << "," << r.c;
}

}  // namespace
