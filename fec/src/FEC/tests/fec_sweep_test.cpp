// Erasure sweep: every filled entry of the encode table, lengths 1, 15, 16, 17, 33, 1352 and
// 2047; every loss pattern of commons and parities for groups of up to 4 commons, random
// patterns beyond. Each pattern with at most as many lost commons as received parities
// rebuilds exactly the lost commons; every other one rebuilds nothing and leaves the
// output buffers untouched.
#include <gtest/gtest.h>

#include "fec_test_util.h"

using fectest::Group;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kRandomPatterns = 1;  // the sanitizer build keeps the walk, fewer patterns
#else
constexpr unsigned kRandomPatterns = 4;
#endif

const uint32_t kLens[] = {1, 15, 16, 17, 33, 1352, 2047};

// Decodes one pattern and checks the all-or-nothing outcome. Returns false on a mismatch.
void check_pattern(Group& g, const std::vector<bool>& lost_c, const std::vector<bool>& lost_e,
                   const vorfec::GfKernels& k) {
  unsigned m = 0, present_e = 0;
  for (bool b : lost_c) m += b;
  for (bool b : lost_e) present_e += !b;
  const bool expect = m >= 1 && m <= present_e;
  g.prepare_decode(lost_c, lost_e, 0xCC);
  vorfec::fec_decode_with(k, &g.task);
  SCOPED_TRACE(testing::Message() << k.name << " alg " << g.task.alg << " c " << g.c << " e " << g.e
                                  << " len " << g.len << " lost " << m << " parities " << present_e);
  if (!expect) {
    ASSERT_EQ(0u, g.task.success_decode_num);
    for (uint32_t i = 0; i < g.c; i++) {
      if (lost_c[i]) {
        ASSERT_EQ(std::vector<uint8_t>(g.len, 0xCC), g.outs[i]);
      }
    }
    return;
  }
  ASSERT_EQ(m, g.task.success_decode_num);
  unsigned n = 0;
  for (uint32_t i = 0; i < g.c; i++) {
    if (!lost_c[i]) continue;
    ASSERT_EQ(i, g.task.success_decode_ids[n++]);
    ASSERT_EQ(g.commons[i], g.outs[i]) << "common " << i;
  }
}

void random_patterns(Group& g, std::mt19937& rng, const vorfec::GfKernels& k) {
  auto pick = [&](uint32_t total, unsigned count) {
    std::vector<bool> v(total, false);
    for (unsigned placed = 0; placed < count;) {
      uint32_t i = rng() % total;
      if (!v[i]) {
        v[i] = true;
        placed++;
      }
    }
    return v;
  };
  for (unsigned r = 0; r < kRandomPatterns; r++) {
    unsigned m = 1 + rng() % std::min(g.c, g.e);
    if (r == 0) m = std::min(g.c, g.e);  // the most a group can lose
    unsigned lose_e = (g.e - m) == 0 ? 0 : rng() % (g.e - m + 1);
    check_pattern(g, pick(g.c, m), pick(g.e, lose_e), k);
  }
  // One parity too few, or more commons lost than parities sent.
  unsigned m = 1 + rng() % std::min(g.c, g.e);
  check_pattern(g, pick(g.c, m), pick(g.e, g.e - m + 1), k);
  if (g.c > g.e) check_pattern(g, pick(g.c, g.e + 1), pick(g.e, 0), k);
}

void every_pattern(Group& g, const vorfec::GfKernels& k) {
  const uint32_t bits = g.c + g.e;
  for (uint32_t mask = 0; mask < (1u << bits); mask++) {
    std::vector<bool> lost_c(g.c), lost_e(g.e);
    for (uint32_t i = 0; i < g.c; i++) lost_c[i] = mask & (1u << i);
    for (uint32_t j = 0; j < g.e; j++) lost_e[j] = mask & (1u << (g.c + j));
    check_pattern(g, lost_c, lost_e, k);
    if (testing::Test::HasFatalFailure()) return;
  }
}

void sweep(const vorfec::GfKernels& k, unsigned entry_step, std::mt19937& rng) {
  uint32_t c;
  FECLossPM l;
  unsigned entries = 0;
  for (int rc = fec_encode_table_first(&c, &l); rc == 0; rc = fec_encode_table_next(&c, &l)) {
    if (entries++ % entry_step != 0 && c > 4) continue;
    FECTask fill{};
    fill.common_num = c;
    fill.loss_pm = l;
    fec_task_encode_fill(&fill);
    for (uint32_t len : kLens) {
      Group g(fill.alg, c, fill.encode_num, len, rng);
      g.task.loss_pm = l;
      g.encode(&k);
      ASSERT_TRUE(fec_task_is_valid(&g.task));
      if (c <= 4) every_pattern(g, k); else random_patterns(g, rng, k);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(entries, 2000u);
}

TEST(FecSweep, EveryTableEntryRebuildsExactly) {
  std::mt19937 rng(20261217);
  sweep(vorfec::gf_kernels(), 1, rng);
}

TEST(FecSweep, EveryKernelOnAThinnedWalk) {
  std::mt19937 rng(77);
  vorfec::GfKernelList l = vorfec::gf_kernels_list(true);
  for (unsigned i = 0; i < l.num; i++) {
    if (l.items[i] == &vorfec::gf_kernels()) continue;
    sweep(*l.items[i], 37, rng);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
