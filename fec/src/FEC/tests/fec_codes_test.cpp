// The codes on the cases whose bytes are fixed: examples, coefficient rows, the decoders'
// all-or-nothing rule, loss classes, table look-ups, the walk and task validity.
#include <gtest/gtest.h>

#include "fec_test_util.h"

using fectest::Group;

namespace {

// Runs one encode with one byte per common, so a parity is a single field element that can be
// checked by hand. The group may have at most 256 commons, the size of the task's arrays.
std::vector<uint8_t> encode_bytes(FECAlg alg, std::vector<uint8_t> commons, uint32_t e) {
  FECTask t{};
  // Sized before its addresses are taken, so the pointers stay good; the 0xEE filling makes a
  // parity that was never written show up in the comparison.
  std::vector<uint8_t> par(e, 0xEE);
  t.type = FEC_TASK_ENCODE;
  t.alg = alg;
  t.common_num = static_cast<uint32_t>(commons.size());
  t.encode_num = e;
  t.len = 1;
  for (size_t i = 0; i < commons.size(); i++) t.common_matrix[i] = &commons[i];
  for (uint32_t j = 0; j < e; j++) t.encode_matrix[j] = &par[j];
  fec_encode(&t);
  return par;
}

TEST(FecCodes, OneByteExamples) {
  // Parity 1 weights the commons by 1, 2 and 4: 1 ^ 4 ^ 12 = 9. Parity 2 weights them by 1, 4 and
  // 16: 1 ^ 8 ^ 48 = 0x39. Parity 0 is the plain XOR, 1 ^ 2 ^ 3 = 0.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x09, 0x39}),
            encode_bytes(FEC_ALG_GF2P8_VANDERMONDE, {0x01, 0x02, 0x03}, 3));
  EXPECT_EQ((std::vector<uint8_t>{0x40, 0xAC}), encode_bytes(FEC_ALG_GF2P8_CAUCHY, {1, 2, 3, 4, 5}, 2));
  EXPECT_EQ((std::vector<uint8_t>{0x00}), encode_bytes(FEC_ALG_XOR, {1, 2, 3}, 1));
  EXPECT_EQ((std::vector<uint8_t>{0x7F, 0x7F, 0x7F}), encode_bytes(FEC_ALG_COPY, {0x7F}, 3));
}

// Coefficient of common i in parity j, read back by encoding a unit common.
uint8_t coefficient(FECAlg alg, uint32_t c, uint32_t e, uint32_t i, uint32_t j) {
  // Zero commons add nothing to a parity, so with a single 1 at position i the byte of parity j is
  // the coefficient itself.
  std::vector<uint8_t> commons(c, 0);
  commons[i] = 1;
  return encode_bytes(alg, commons, e)[j];
}

TEST(FecCodes, CoefficientRows) {
  // Entry [j][i] is 2 to the power i * j in the field. Row 3, column 3 is 2^9: 2^8 reduces to 29,
  // and doubling that gives 58.
  const uint8_t vander[6][4] = {{1, 1, 1, 1},    {1, 2, 4, 8},      {1, 4, 16, 64},
                                {1, 8, 64, 58},  {1, 16, 29, 205},  {1, 32, 116, 38}};
  for (uint32_t j = 0; j < 6; j++)
    for (uint32_t i = 0; i < 4; i++)
      EXPECT_EQ(vander[j][i], coefficient(FEC_ALG_GF2P8_VANDERMONDE, 4, 6, i, j)) << j << "," << i;
  // Entry [j][i] is the inverse of i ^ (255 - j). Both [0][1] and [1][0] invert 254, hence 126
  // twice; [0][0] and [1][1] invert 255, hence 253.
  const uint8_t cauchy[2][5] = {{253, 126, 255, 127, 117}, {126, 253, 127, 255, 232}};
  for (uint32_t j = 0; j < 2; j++)
    for (uint32_t i = 0; i < 5; i++)
      EXPECT_EQ(cauchy[j][i], coefficient(FEC_ALG_GF2P8_CAUCHY, 5, 2, i, j)) << j << "," << i;
}

TEST(FecField, TablesAndPolynomial) {
  EXPECT_EQ(1, g_GF2p8_power_table[0]);
  EXPECT_EQ(0x1D, g_GF2p8_power_table[8]);  // 2 * 0x80 reduces by 0x11D
  // Powers of 2 repeat with period 255, and the table runs on past one period, so an exponent
  // somewhat above 254 can be looked up without reducing it first.
  for (unsigned i = 255; i < 384; i++) EXPECT_EQ(g_GF2p8_power_table[i - 255], g_GF2p8_power_table[i]);
  // Zero has no logarithm, yet its entry is 0, the same as for 1. A product computed through
  // logarithms must therefore treat a zero factor separately.
  EXPECT_EQ(0u, g_GF2p8_log_x_table[0]);
  EXPECT_EQ(0u, g_GF2p8_log_x_table[1]);
  for (unsigned s = 1; s < 256; s++) {
    // Taking the logarithm and then the power must return the start value for all nonzero
    // elements, which ties the two tables to each other.
    EXPECT_EQ(s, g_GF2p8_power_table[GF2p8_log_x(static_cast<GF2p8>(s))]);
    EXPECT_EQ(1, GF2p8_multiply(static_cast<GF2p8>(s), GF2p8_inv(static_cast<GF2p8>(s))));
  }
  EXPECT_EQ(1, GF2p8_inv(0));  // documented: the inverse of 0 comes out as 1
  EXPECT_EQ(GF2p8_multiply(3, GF2p8_multiply(3, 3)), GF2p8_power(3, 3));
  // Carry-less multiply reduced by 0x11D, bit by bit.
  for (unsigned a = 0; a < 256; a++)
    for (unsigned b = 0; b < 256; b++) {
      // x holds a * 2^k and r collects it for the set bits of b. With a = 0x80 and b = 2, x
      // becomes 0x100 ^ 0x11D = 0x1D after one shift, and r ends as 0x1D.
      unsigned r = 0, x = a;
      for (unsigned k = 0; k < 8; k++) {
        if (b & (1u << k)) r ^= x;
        x <<= 1;
        // Reducing after each shift keeps x below 256, so one XOR with the polynomial is enough
        // per step.
        if (x & 0x100) x ^= 0x11D;
      }
      ASSERT_EQ(r, GF2p8_multiply(static_cast<GF2p8>(a), static_cast<GF2p8>(b)));
    }
}

TEST(FecField, ArrayMultipliesByPowersOfTwo) {
  std::mt19937 rng(2);
  // The lengths sit on and around multiples of 8 and 16, where block-wise loops hand over to their
  // tail; 2047 is the longest len that fec_task_is_valid accepts.
  for (size_t n : {1, 7, 8, 15, 16, 17, 33, 2047}) {
    std::vector<uint8_t> y(n), x(n), acc(n);
    for (auto& b : y) b = static_cast<uint8_t>(rng());
    for (auto& b : acc) b = static_cast<uint8_t>(rng());
    // The expected byte, y[i] times 2^p, comes from the single-element multiply, which the
    // previous test checks against bitwise arithmetic.
    auto want = [&](unsigned p, size_t i) { return GF2p8_multiply(g_GF2p8_power_table[p], y[i]); };
    GF2p8_multiply_x_array(x.data(), y.data(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(want(1, i), x[i]);
    GF2p8_multiply_x_p2_array(x.data(), y.data(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(want(2, i), x[i]);
    GF2p8_multiply_x_p3_array(x.data(), y.data(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(want(3, i), x[i]);
    // The three in-place calls build on each other: factors 2, 4 and 8 multiply to 2^6, hence the
    // check against power 6.
    x = y;
    GF2p8_multiply_x_eq_array(x.data(), n);
    GF2p8_multiply_x_p2_eq_array(x.data(), n);
    GF2p8_multiply_x_p3_eq_array(x.data(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(want(6, i), x[i]);
    // 0 is multiplication by one and 254 the last exponent before the powers repeat, so both ends
    // of the range are covered.
    for (unsigned p : {0u, 1u, 77u, 254u}) {
      GF2p8_multiply_x_p_array(x.data(), p, y.data(), n);
      for (size_t i = 0; i < n; i++) ASSERT_EQ(want(p, i), x[i]);
      // The in-place variant overwrites its input, so x has to start from y again for every
      // exponent.
      x = y;
      GF2p8_multiply_x_p_eq_array(x.data(), p, n);
      for (size_t i = 0; i < n; i++) ASSERT_EQ(want(p, i), x[i]);
      // Starts from random bytes instead of zeros, so a routine that overwrites the target instead
      // of adding to it fails.
      x = acc;
      GF2p8_add_eq_multiply_x_p_array(x.data(), p, y.data(), n);
      for (size_t i = 0; i < n; i++) ASSERT_EQ(acc[i] ^ want(p, i), x[i]);
    }
    std::vector<uint8_t> z(n);
    // Adding acc twice cancels it, so after the in-place call z must equal y again.
    xor_array(z.data(), y.data(), acc.data(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(y[i] ^ acc[i], z[i]);
    xor_eq_array(z.data(), acc.data(), n);
    ASSERT_EQ(y, z);
  }
}

TEST(FecField, SolverInPlace) {
  // A Cauchy system: A * Y = X, solved in row order; X then holds Y.
  std::mt19937 rng(4);
  for (uint32_t M : {1u, 2u, 5u, 17u}) {
    const uint32_t N = 37;
    std::vector<std::vector<uint8_t>> A(M, std::vector<uint8_t>(M)), Y(M, std::vector<uint8_t>(N)),
        X(M, std::vector<uint8_t>(N, 0));
    // q stays at or below 16 and 255 - r at or above 239, so their XOR is never zero and each
    // entry has a true inverse. A Cauchy matrix built this way is invertible at each size tried,
    // so the system has exactly one solution.
    for (uint32_t r = 0; r < M; r++)
      for (uint32_t q = 0; q < M; q++) A[r][q] = GF2p8_inv(static_cast<GF2p8>(q ^ (255 - r)));
    for (auto& y : Y)
      for (auto& b : y) b = static_cast<uint8_t>(rng());
    // Builds the right-hand side one byte at a time with the scalar multiply, independently of the
    // array routines.
    for (uint32_t r = 0; r < M; r++)
      for (uint32_t q = 0; q < M; q++)
        for (uint32_t b = 0; b < N; b++) X[r][b] ^= GF2p8_multiply(A[r][q], Y[q][b]);
    std::vector<uint8_t*> xp, ap;
    for (auto& x : X) xp.push_back(x.data());
    for (auto& a : A) ap.push_back(a.data());
    GF2p8_inv_multiply_eq_matrix(xp.data(), ap.data(), M, N);
    EXPECT_EQ(Y, X) << M;
  }
}

TEST(FecDecode, VandermondeTwoLostFromParities3And5) {
  std::mt19937 rng(1);
  Group g(FEC_ALG_GF2P8_VANDERMONDE, 4, 6, 100, rng);
  g.encode();
  // true marks a loss, so only parities 3 and 5 remain for commons 0 and 2. Their coefficient rows
  // are {1, 64} and {1, 116}; the determinant 64 ^ 116 = 52 is not zero, so the pair can be
  // solved.
  g.prepare_decode({true, false, true, false}, {true, true, true, false, true, false}, 0);
  fec_decode(&g.task);
  ASSERT_EQ(2u, g.task.success_decode_num);
  EXPECT_EQ(0, g.task.success_decode_ids[0]);
  EXPECT_EQ(2, g.task.success_decode_ids[1]);
  EXPECT_EQ(g.commons[0], g.outs[0]);
  EXPECT_EQ(g.commons[2], g.outs[2]);
}

TEST(FecDecode, TooManyLostLeavesOutputsUntouched) {
  std::mt19937 rng(1);
  // The 0xCC given to prepare_decode below is what the output buffers must still contain after a
  // refused decode, so even a partial write would be noticed.
  Group g(FEC_ALG_GF2P8_VANDERMONDE, 4, 6, 100, rng);
  g.encode();
  // 3 lost, 2 parities received.
  g.prepare_decode({true, true, true, false}, {false, true, true, true, false, true}, 0xCC);
  fec_decode(&g.task);
  EXPECT_EQ(0u, g.task.success_decode_num);
  for (int i : {0, 1, 2}) EXPECT_EQ(std::vector<uint8_t>(100, 0xCC), g.outs[i]);
  // More than 4 lost (a task outside the table) rebuilds nothing however many parities.
  std::mt19937 rng2(2);
  // All six parities arrive for five lost commons, so the refusal cannot come from a shortage of
  // parities.
  Group h(FEC_ALG_GF2P8_VANDERMONDE, 6, 6, 50, rng2);
  h.encode();
  h.prepare_decode({true, true, true, true, true, false}, std::vector<bool>(6, false), 0xCC);
  fec_decode(&h.task);
  EXPECT_EQ(0u, h.task.success_decode_num);
  for (int i = 0; i < 5; i++) EXPECT_EQ(std::vector<uint8_t>(50, 0xCC), h.outs[i]);
}

TEST(FecDecode, XorAndCopy) {
  std::mt19937 rng(3);
  Group x(FEC_ALG_XOR, 5, 1, 33, rng);
  x.encode();
  // A single XOR parity gives one equation, so two lost commons cannot be told apart and nothing
  // may be written.
  x.prepare_decode({false, true, false, true, false}, {false}, 0xCC);
  fec_decode(&x.task);
  EXPECT_EQ(0u, x.task.success_decode_num);
  EXPECT_EQ(std::vector<uint8_t>(33, 0xCC), x.outs[1]);
  // With one loss, the parity XORed with the four commons that arrived leaves common 3.
  x.prepare_decode({false, false, false, true, false}, {false}, 0xCC);
  fec_decode(&x.task);
  ASSERT_EQ(1u, x.task.success_decode_num);
  EXPECT_EQ(3, x.task.success_decode_ids[0]);
  EXPECT_EQ(x.commons[3], x.outs[3]);
  // The common is still lost, but now the parity is too, so nothing is left to rebuild it from.
  x.prepare_decode({false, false, false, true, false}, {true}, 0xCC);
  fec_decode(&x.task);
  EXPECT_EQ(0u, x.task.success_decode_num);

  Group c(FEC_ALG_COPY, 1, 3, 17, rng);
  c.encode();
  for (auto& p : c.parities) EXPECT_EQ(c.commons[0], p);
  // Copies are independent of each other: the lost middle one does not matter as long as another
  // arrived.
  c.prepare_decode({true}, {true, false, true}, 0);
  fec_decode(&c.task);
  ASSERT_EQ(1u, c.task.success_decode_num);
  EXPECT_EQ(0, c.task.success_decode_ids[0]);
  EXPECT_EQ(c.commons[0], c.outs[0]);
  c.prepare_decode({true}, {true, true, true}, 0xCC);
  fec_decode(&c.task);
  EXPECT_EQ(0u, c.task.success_decode_num);
  EXPECT_EQ(std::vector<uint8_t>(17, 0xCC), c.outs[0]);
}

TEST(FecDecode, NothingLostGivesZero) {
  std::mt19937 rng(5);
  for (FECAlg alg : {FEC_ALG_COPY, FEC_ALG_XOR, FEC_ALG_GF2P8_VANDERMONDE, FEC_ALG_GF2P8_CAUCHY}) {
    // Group shapes follow the codes: copy takes a single common and XOR has a single parity.
    uint32_t c = alg == FEC_ALG_COPY ? 1 : alg == FEC_ALG_GF2P8_CAUCHY ? 7 : 3;
    uint32_t e = alg == FEC_ALG_XOR ? 1 : 2;
    Group g(alg, c, e, 20, rng);
    g.encode();
    g.prepare_decode(std::vector<bool>(c, false), std::vector<bool>(e, false), 0);
    fec_decode(&g.task);
    // A count of 0 is also what a failed decode returns, so a caller that must tell the two apart
    // has to know whether anything was lost.
    EXPECT_EQ(0u, g.task.success_decode_num) << alg;
  }
}

TEST(FecDecode, WireFieldsOutsideTheArraysDoNothing) {
  std::mt19937 rng(6);
  Group g(FEC_ALG_GF2P8_CAUCHY, 7, 2, 20, rng);
  g.encode();
  // One loss with both parities present can be decoded, so a count of 0 below is due to the
  // altered field alone.
  g.prepare_decode({true, false, false, false, false, false, false}, {false, false}, 0xCC);
  for (auto bad : {0, 1, 2, 3}) {
    // The copy carries the same buffer pointers, so a write made through t would show up in
    // g.outs.
    FECTask t = g.task;
    if (bad == 0) t.alg = FEC_ALG_UNKNOWN;
    // 9 lies beyond FEC_ALG_NUM and would index past the end of the dispatch arrays.
    if (bad == 1) t.alg = static_cast<FECAlg>(9);
    // One more than the 256 entries of the pointer arrays in the task.
    if (bad == 2) t.common_num = 257;
    if (bad == 3) t.encode_num = 0;
    fec_decode(&t);
    EXPECT_EQ(0u, t.success_decode_num);
    EXPECT_EQ(std::vector<uint8_t>(20, 0xCC), g.outs[0]);
    fec_encode(&t);  // no effect, no crash
  }
}

TEST(FecLossPm, Classes) {
  // The pairs straddle the class borders: 10 and 11, 100 and 101, 150 and 151, 250 and 251, 300
  // and 301. The last one shows that very large values end in MAX too.
  const std::pair<uint32_t, FECLossPM> cases[] = {
      {0, FEC_LOSS_PM_MIN},   {1, FEC_LOSS_PM_10},    {10, FEC_LOSS_PM_10},   {11, FEC_LOSS_PM_20},
      {95, FEC_LOSS_PM_100},  {100, FEC_LOSS_PM_100}, {101, FEC_LOSS_PM_150}, {150, FEC_LOSS_PM_150},
      {151, FEC_LOSS_PM_200}, {250, FEC_LOSS_PM_250}, {251, FEC_LOSS_PM_300}, {300, FEC_LOSS_PM_300},
      {301, FEC_LOSS_PM_MAX}, {1000, FEC_LOSS_PM_MAX}, {4000000000u, FEC_LOSS_PM_MAX}};
  for (auto& [pm, cls] : cases) EXPECT_EQ(cls, u32_to_fec_loss_pm(pm)) << pm;
  const uint32_t pms[16] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 150, 200, 250, 300, 1000};
  for (uint32_t l = 0; l < 16; l++) EXPECT_EQ(pms[l], fec_loss_pm_to_u32(static_cast<FECLossPM>(l)));
  // FEC_LOSS_PM_NUM is the first value past the last column, so it must be refused just like 99
  // further down.
  EXPECT_EQ(0u, fec_loss_pm_to_u32(FEC_LOSS_PM_NUM));
  EXPECT_EQ(190u, fec_get_max_common_num_by_loss_pm(FEC_LOSS_PM_40));
  EXPECT_EQ(0u, fec_get_max_common_num_by_loss_pm(FEC_LOSS_PM_MAX));
  EXPECT_EQ(99u, fec_get_expected_common_num_inf_by_loss_pm(FEC_LOSS_PM_300));
  EXPECT_EQ(0u, fec_get_max_common_num_by_loss_pm(static_cast<FECLossPM>(99)));
}

TEST(FecTable, FillAndLookups) {
  FECTask t{};
  t.loss_pm = FEC_LOSS_PM_MAX;
  t.common_num = 10;
  // alg and encode_num start out nonzero, so the test shows that the fill clears old values when
  // the entry is empty.
  t.alg = FEC_ALG_XOR;
  t.encode_num = 9;
  fec_task_encode_fill(&t);
  EXPECT_EQ(0u, t.encode_num);
  EXPECT_EQ(FEC_ALG_UNKNOWN, t.alg);
  t.loss_pm = FEC_LOSS_PM_40;
  // One past class 40's maximum of 190. The row still exists, but its entry in this column is
  // empty.
  t.common_num = 191;
  fec_task_encode_fill(&t);
  EXPECT_EQ(0u, t.encode_num);
  t.common_num = 190;
  fec_task_encode_fill(&t);
  // 190 falls into class 40's last step, which starts at 172 and gives 13.
  EXPECT_EQ(13u, t.encode_num);
  EXPECT_EQ(FEC_ALG_GF2P8_CAUCHY, t.alg);
  // Class 30 gives XOR up to 2 commons, so 3 is the first size that goes to Vandermonde.
  t.common_num = 3;
  t.loss_pm = FEC_LOSS_PM_30;
  fec_task_encode_fill(&t);
  EXPECT_EQ(FEC_ALG_GF2P8_VANDERMONDE, t.alg);
  EXPECT_EQ(6u, fec_get_encode_num_by_loss_pm_common_num(FEC_LOSS_PM_10, 250));
  EXPECT_EQ(0u, fec_get_encode_num_by_loss_pm_common_num(FEC_LOSS_PM_10, 251));
  EXPECT_EQ(68u, fec_get_encode_num_by_loss_pm_common_num(FEC_LOSS_PM_300, 119));
  EXPECT_EQ(0u, fec_get_encode_num_by_loss_pm_common_num(FEC_LOSS_PM_MIN, 5));
  // 300 lies outside the table's 257 rows, so here the bounds check has to answer, not an empty
  // entry.
  EXPECT_EQ(0u, fec_get_encode_num_by_loss_pm_common_num(FEC_LOSS_PM_10, 300));
}

TEST(FecTable, Walk) {
  uint32_t c;
  FECLossPM l;
  ASSERT_EQ(0, fec_encode_table_first(&c, &l));
  EXPECT_EQ(1u, c);
  EXPECT_EQ(FEC_LOSS_PM_10, l);
  struct Step { uint32_t c; FECLossPM l; int rc; uint32_t c2; FECLossPM l2; };
  // The moves cover the end of a row, a step inside a row, a row whose later classes are empty
  // (class 30 stops at 243, so 247 goes on to 248), and the last filled entry, where the position
  // must stay as it was.
  const Step steps[] = {
      {1, FEC_LOSS_PM_300, 0, 2, FEC_LOSS_PM_10},  {247, FEC_LOSS_PM_10, 0, 247, FEC_LOSS_PM_20},
      {247, FEC_LOSS_PM_20, 0, 248, FEC_LOSS_PM_10}, {250, FEC_LOSS_PM_10, -1, 250, FEC_LOSS_PM_10},
  };
  for (const Step& s : steps) {
    c = s.c;
    l = s.l;
    EXPECT_EQ(s.rc, fec_encode_table_next(&c, &l)) << s.c << "," << s.l;
    EXPECT_EQ(s.c2, c);
    EXPECT_EQ(s.l2, l);
  }
  // The walk visits every filled entry exactly once.
  unsigned filled = 0, walked = 1;
  for (uint32_t cc = 0; cc <= 256; cc++)
    for (uint32_t ll = 0; ll < 16; ll++) filled += g_fec_encode_info_table[cc][ll].encode_num != 0;
  fec_encode_table_first(&c, &l);
  while (fec_encode_table_next(&c, &l) == 0) walked++;
  EXPECT_EQ(filled, walked);
}

TEST(FecTable, TaskIsValid) {
  std::mt19937 rng(8);
  // Built without parities because their number comes from the table: 20 commons in class 100 fall
  // into the step from 17, which gives 6. The group's count and its buffers are set to match
  // before encoding.
  Group g(FEC_ALG_GF2P8_CAUCHY, 20, 0, 100, rng);
  g.task.loss_pm = FEC_LOSS_PM_100;
  fec_task_encode_fill(&g.task);
  g.e = g.task.encode_num;
  g.parities.assign(g.e, std::vector<uint8_t>(100));
  g.encode();
  EXPECT_TRUE(fec_task_is_valid(&g.task));
  EXPECT_FALSE(fec_task_is_valid(nullptr));
  // Each case starts from a fresh copy of the valid task and changes one field, so a refusal can
  // be put down to that field.
  FECTask t = g.task;
  t.encode_num++;
  EXPECT_FALSE(fec_task_is_valid(&t));
  t = g.task;
  t.len = 2048;
  EXPECT_FALSE(fec_task_is_valid(&t));
  t = g.task;
  // XOR is a real code but not the one the table names for this entry, so the comparison with the
  // table has to refuse it.
  t.alg = FEC_ALG_XOR;
  EXPECT_FALSE(fec_task_is_valid(&t));
  t = g.task;
  t.encode_matrix[3] = nullptr;
  EXPECT_FALSE(fec_task_is_valid(&t));
  t = g.task;
  // 40 is a per-mille number rather than a class index; the index for that loss is FEC_LOSS_PM_40,
  // which is 4.
  t.loss_pm = static_cast<FECLossPM>(40);
  EXPECT_FALSE(fec_task_is_valid(&t));
  std::vector<bool> lost(20, false);
  lost[4] = true;
  // Turns the same group into a decoding task in which common 4 has an output buffer and the
  // others have their received bytes, the pairing that the validity check demands.
  g.prepare_decode(lost, std::vector<bool>(g.e, false), 0);
  EXPECT_TRUE(fec_task_is_valid(&g.task));
  g.task.decode_matrix[5] = g.outs[5].data();  // both set for a present common
  EXPECT_FALSE(fec_task_is_valid(&g.task));
}

}  // namespace

namespace {

// Every code on every kernel against the byte-wise definition, with sentinel bytes behind
// `len` in every parity and output buffer.
TEST(FecCodes, ByteWiseDefinitionAndNothingWrittenBeyondLen) {
  std::mt19937 rng(9);
  struct Shape { FECAlg alg; uint32_t c, e; };
  // The last shape is the largest class 300 entry, with the most parities of the whole table.
  const Shape shapes[] = {{FEC_ALG_COPY, 1, 3},  {FEC_ALG_XOR, 5, 1},     {FEC_ALG_GF2P8_VANDERMONDE, 4, 6},
                          {FEC_ALG_GF2P8_CAUCHY, 20, 5}, {FEC_ALG_GF2P8_CAUCHY, 119, 68}};
  vorfec::GfKernelList kl = vorfec::gf_kernels_list(true);
  for (const Shape& sh : shapes) {
    for (uint32_t len : {1u, 15u, 16u, 17u, 2047u}) {
      Group g(sh.alg, sh.c, sh.e, len, rng);
      std::vector<std::vector<uint8_t>> want;
      // The expected parities are computed once per group, ahead of the kernel loop, so all
      // kernels are held to the same bytes.
      for (uint32_t j = 0; j < sh.e; j++) want.push_back(fectest::reference_parity(g, j));
      for (unsigned ki = 0; ki < kl.num; ki++) {
        // Adds the kernel, code and length to a failure message, which otherwise would not tell
        // the loop passes apart.
        SCOPED_TRACE(testing::Message() << kl.items[ki]->name << " alg " << sh.alg << " len " << len);
        // Refilled for each kernel, so results of the previous one cannot hide a missing write;
        // the 64 extra bytes catch writes past len.
        for (auto& p : g.parities) p.assign(len + 64, 0x5A);
        g.encode(kl.items[ki]);
        for (uint32_t j = 0; j < sh.e; j++) {
          ASSERT_EQ(want[j], std::vector<uint8_t>(g.parities[j].begin(), g.parities[j].begin() + len));
          ASSERT_EQ(std::vector<uint8_t>(64, 0x5A), std::vector<uint8_t>(g.parities[j].begin() + len, g.parities[j].end()));
        }
        // Lose as many commons as there are parities (one for XOR), rebuild into sentinel buffers.
        std::vector<bool> lost(sh.c, false);
        for (uint32_t i = 0; i < std::min(sh.c, sh.e); i++) lost[(i * 7) % sh.c] = true;
        g.prepare_decode(lost, std::vector<bool>(sh.e, false), 0);
        for (uint32_t i = 0; i < sh.c; i++) {
          if (!lost[i]) continue;
          // Enlarging the buffer may move its storage, so decode_matrix has to be pointed at it
          // again afterwards.
          g.outs[i].assign(len + 64, 0x5A);
          g.task.decode_matrix[i] = g.outs[i].data();
        }
        vorfec::fec_decode_with(*kl.items[ki], &g.task);
        ASSERT_NE(0u, g.task.success_decode_num);
        for (uint32_t i = 0; i < sh.c; i++) {
          if (!lost[i]) continue;
          // The first len bytes must equal the original common, and the 64 bytes behind them must
          // still hold the sentinel.
          ASSERT_EQ(g.commons[i], std::vector<uint8_t>(g.outs[i].begin(), g.outs[i].begin() + len));
          ASSERT_EQ(std::vector<uint8_t>(64, 0x5A), std::vector<uint8_t>(g.outs[i].begin() + len, g.outs[i].end()));
        }
      }
    }
  }
}

}  // namespace
