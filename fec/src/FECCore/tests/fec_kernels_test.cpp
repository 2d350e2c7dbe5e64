// Every vector kernel against the byte-wise `_base` one (and `_base` against the field's
// definition): zeros, random data, every length up to 300 and some long ones, unaligned
// pointers with guard bytes, and buffers that end flush with an inaccessible page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FECCore/GF2p8.h"
#include "FECCore/gf_kernels.h"

using namespace vorfec;

namespace {

// Runs each supported kernel and the base kernel on identical pseudo-random input and requires
// identical output bytes. check_dot does this for one shape, length and mode, and the
// parameterised tests sweep those; Guarded buffers reveal stray writes, while Flush buffers make
// an overrun crash. The base kernel is in turn checked against GF2p8_multiply, and the last test
// covers the choice of kernel. Generators have fixed seeds, so a failure repeats on the same
// kernel.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// A buffer of len bytes at a chosen misalignment, with guard bytes on both sides.
struct Guarded {
  std::vector<uint8_t> mem;
  size_t off;
  // The spare 64 bytes make room for the shift: at misalign 63 the data starts at 127 and 65 guard
  // bytes still follow it.
  Guarded(size_t len, size_t misalign) : mem(len + 2 * kGuard + 64, kGuardByte), off(kGuard + misalign) {}
  uint8_t* data() { return mem.data() + off; }
  // Pass the length given to the constructor; a smaller one would count data bytes as guards.
  bool guards_intact(size_t len) const {
    for (size_t i = 0; i < mem.size(); i++)
      if ((i < off || i >= off + len) && mem[i] != kGuardByte) return false;
    return true;
  }
};

// A buffer whose last byte is the last readable byte before a PROT_NONE page.
struct Flush {
  uint8_t* base = nullptr;
  size_t map_len = 0;
  uint8_t* ptr = nullptr;
  explicit Flush(size_t len) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One page more than the data needs, so even length 0 has a readable page. With 4096-byte
    // pages, len 1352 gives 2 data pages and a map of 3, and ptr is base + 8192 - 1352 = base +
    // 6840.
    size_t data_pages = (len + page - 1) / page + 1;
    map_len = (data_pages + 1) * page;
    void* m = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed map leaves ptr null, and the destructor then has nothing to unmap.
    if (m == MAP_FAILED) return;
    base = static_cast<uint8_t*>(m);
    mprotect(base + data_pages * page, page, PROT_NONE);
    ptr = base + data_pages * page - len;
  }
  ~Flush() {
    if (base) munmap(base, map_len);
  }
  // The destructor unmaps the pages, so a copy would unmap them twice. The tests hold these
  // through unique_ptr for that reason.
  Flush(const Flush&) = delete;
  Flush& operator=(const Flush&) = delete;
};

// Filled by position in the tests, so the order of the fields matters.
struct Case {
  size_t len;
  unsigned nsrc, ndst;
  GfDotMode mode;
  size_t stride = 0;  // of the coefficient rows; 0: ndst
  int code = -1;      // a GfCode: the kernel's code path against `_base` on the code's table
};

// Runs kernel `k` and `_base` on the same random inputs and compares outputs and guards.
void check_dot(const GfKernels& k, const Case& c, std::mt19937& rng, bool zero_data, unsigned coef_kind) {
  const size_t stride = c.stride != 0 ? c.stride : c.ndst;
  std::vector<uint8_t> coef(c.nsrc * stride + 1);
  for (auto& x : coef) {
    unsigned r = rng() % 8;
    // Kind 0 is random with 0 and 1 made frequent, about one in eight each, because kernels may
    // treat them specially. Kind 1 is all zeros, any other kind all ones.
    x = coef_kind == 0 ? static_cast<uint8_t>(rng()) : coef_kind == 1 ? 0 : 1;
    if (coef_kind == 0 && r == 0) x = 0;
    if (coef_kind == 0 && r == 1) x = 1;
  }
  // These modes state that the first source's coefficients are all 1. The base kernel still reads
  // the matrix, so the ones must really be there for both results to agree.
  if (c.mode == GF_DOT_SET_FIRST_ONES || c.mode == GF_DOT_SET_UNIT_EDGES)
    for (unsigned j = 0; j < c.ndst; j++) coef[j] = 1;
  // The first output has coefficient 1 for every source too: with stride 256 these are entries 0,
  // 256, 512 and so on.
  if (c.mode == GF_DOT_SET_UNIT_EDGES)
    for (unsigned i = 0; i < c.nsrc; i++) coef[i * stride] = 1;
  std::vector<Guarded> srcs, dk, db;
  std::vector<const uint8_t*> sp;
  std::vector<uint8_t*> dkp, dbp;
  for (unsigned i = 0; i < c.nsrc; i++) {
    srcs.emplace_back(c.len, rng() % 64);
  }
  for (unsigned j = 0; j < c.ndst; j++) {
    // Both copies of an output get the same offset, and offsets up to 63 cover every position
    // within a 64-byte vector.
    size_t mis = rng() % 64;
    dk.emplace_back(c.len, mis);
    db.emplace_back(c.len, mis);
  }
  for (auto& s : srcs) {
    for (size_t p = 0; p < c.len; p++) s.data()[p] = zero_data ? 0 : static_cast<uint8_t>(rng());
    sp.push_back(s.data());
  }
  for (unsigned j = 0; j < c.ndst; j++) {
    // Both outputs start from the same random bytes. GF_DOT_ADD needs equal starting values, and
    // in the other modes a byte the kernel failed to write would show up as a difference.
    for (size_t p = 0; p < c.len; p++) dk[j].data()[p] = db[j].data()[p] = static_cast<uint8_t>(rng());
    dkp.push_back(dk[j].data());
    dbp.push_back(db[j].data());
  }
  // The random coefficients go unused here: the kernel takes the code by name, while the base
  // kernel reads the same code's byte table with its rows of 256.
  if (c.code >= 0) {
    const GfCode code = static_cast<GfCode>(c.code);
    gf_code_dot(k, code, c.len, c.nsrc, c.ndst, sp.data(), dkp.data());
    g_gf_kernels_base.dot(c.len, c.nsrc, c.ndst, gf_code_table(code), 256, sp.data(), dbp.data(), GF_DOT_SET);
  } else {
    k.dot(c.len, c.nsrc, c.ndst, coef.data(), stride, sp.data(), dkp.data(), c.mode);
    g_gf_kernels_base.dot(c.len, c.nsrc, c.ndst, coef.data(), stride, sp.data(), dbp.data(), c.mode);
  }
  for (unsigned j = 0; j < c.ndst; j++) {
    // ASSERT macros return from the function on failure, which is why this helper has to return
    // void.
    ASSERT_EQ(0, std::memcmp(dk[j].data(), db[j].data(), c.len))
        << k.name << " len " << c.len << " nsrc " << c.nsrc << " ndst " << c.ndst << " mode " << c.mode
        << " stride " << stride << " dst " << j;
    ASSERT_TRUE(dk[j].guards_intact(c.len)) << k.name << " wrote outside dst " << j << " len " << c.len;
    // Zero sources must give zero whatever the coefficients, a check that doesn't depend on the
    // base kernel. GF_DOT_ADD is left out because it keeps the old output.
    if (zero_data && c.mode != GF_DOT_ADD) {
      for (size_t p = 0; p < c.len; p++) ASSERT_EQ(0, dk[j].data()[p]);
    }
  }
  for (auto& s : srcs) ASSERT_TRUE(s.guards_intact(c.len));
}

class KernelTest : public ::testing::TestWithParam<const GfKernels*> {};

TEST_P(KernelTest, DotEveryLengthAndShape) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(1234);
  // Output counts 17 and 33 are one more than one and two times 16, the largest kMaxBlock of the
  // vector kernels, so they can't divide evenly into full blocks.
  const unsigned shapes[][2] = {{1, 1}, {2, 3}, {5, 17}, {12, 9}, {3, 33}};
  // 300 is four 64-byte vectors plus 44 bytes, so every tail length occurs for each vector width,
  // as does the empty buffer.
  for (size_t len = 0; len <= 300; len++)
    for (auto& sh : shapes)
      for (GfDotMode mode : {GF_DOT_SET, GF_DOT_SET_FIRST_ONES, GF_DOT_ADD, GF_DOT_SET_UNIT_EDGES})
        check_dot(k, {len, sh[0], sh[1], mode}, rng, false, 0);
  // Rows 256 coefficients apart, as in the code tables.
  const unsigned table_shapes[][2] = {{2, 2}, {3, 6}, {4, 7}, {4, 1}, {5, 3}, {8, 16}};
  for (size_t len = 0; len <= 300; len++)
    for (auto& sh : table_shapes)
      for (GfDotMode mode : {GF_DOT_SET, GF_DOT_SET_FIRST_ONES, GF_DOT_ADD, GF_DOT_SET_UNIT_EDGES})
        check_dot(k, {len, sh[0], sh[1], mode, 256}, rng, false, 0);
}

// The codes through each kernel's own path: the corner it holds in its own form (every
// block split, the Vandermonde all-ones edges), and the byte tables past the corner.
TEST_P(KernelTest, CodeDotMatchesTheCodeTables) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(21);
  for (int code : {GF_CODE_VANDERMONDE, GF_CODE_CAUCHY})
    for (unsigned nsrc = 1; nsrc <= kGfCodeRows + 2; nsrc++)
      for (unsigned ndst = 1; ndst <= kGfCodeCols + 2; ndst++)
        for (size_t len : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 300, 1352})
          check_dot(k, {len, nsrc, ndst, GF_DOT_SET, 256, code}, rng, false, 0);
  // A single large shape, far more costly than those above, so it runs at one length only.
  for (int code : {GF_CODE_VANDERMONDE, GF_CODE_CAUCHY})
    check_dot(k, {1352, 119, 68, GF_DOT_SET, 256, code}, rng, false, 0);
}

TEST_P(KernelTest, DotLongBuffersAndWideGroups) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(99);
  for (size_t len : {511, 512, 513, 1352, 2047, 2048, 4099})
    for (GfDotMode mode : {GF_DOT_SET, GF_DOT_ADD})
      check_dot(k, {len, 7, 5, mode}, rng, false, 0);
  // Many sources and outputs at once, up to a 250 by 68 matrix, to exercise the splitting into
  // groups.
  for (unsigned nsrc : {1u, 119u, 250u})
    for (unsigned ndst : {1u, 16u, 68u})
      for (GfDotMode mode : {GF_DOT_SET, GF_DOT_SET_UNIT_EDGES})
        check_dot(k, {1352, nsrc, ndst, mode}, rng, false, 0);
}

TEST_P(KernelTest, DotZerosAndUnitCoefficients) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(7);
  for (size_t len : {1, 15, 16, 17, 33, 64, 65, 1352, 2047}) {
    check_dot(k, {len, 4, 6, GF_DOT_SET}, rng, true, 0);   // zero data
    check_dot(k, {len, 4, 6, GF_DOT_SET}, rng, false, 1);  // zero coefficients
    check_dot(k, {len, 4, 6, GF_DOT_SET}, rng, false, 2);  // all ones: plain XOR
    check_dot(k, {len, 4, 6, GF_DOT_ADD}, rng, false, 2);
  }
}

// Source and destination are the same buffer, so a kernel must load each byte before storing over
// it. The expected bytes are computed first because gf_mul destroys its input.
TEST_P(KernelTest, InPlaceMultiply) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(5);
  for (size_t len : {1, 31, 32, 63, 64, 100, 1352}) {
    for (unsigned c : {0u, 1u, 2u, 0x53u, 255u}) {
      std::vector<uint8_t> a(len), want(len);
      for (auto& x : a) x = static_cast<uint8_t>(rng());
      for (size_t p = 0; p < len; p++) want[p] = GF2p8_multiply(static_cast<GF2p8>(c), a[p]);
      gf_mul(k, len, static_cast<uint8_t>(c), a.data(), a.data());
      ASSERT_EQ(want, a) << k.name << " c " << c << " len " << len;
    }
  }
}

// Every source and output ends right at an inaccessible page, so touching even one byte past the
// end kills the test with a fault. This catches over-reads, which guard bytes can't show.
TEST_P(KernelTest, FlushWithEndOfAllocation) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(11);
  for (size_t len : {1, 7, 15, 16, 17, 31, 33, 63, 64, 65, 127, 1352, 2047}) {
    const unsigned nsrc = 3, ndst = 4;
    std::vector<std::unique_ptr<Flush>> bufs;
    std::vector<const uint8_t*> sp;
    std::vector<uint8_t*> dp;
    std::vector<std::vector<uint8_t>> want(ndst, std::vector<uint8_t>(len));
    std::vector<const uint8_t*> wsp;
    std::vector<uint8_t*> wdp;
    std::vector<std::vector<uint8_t>> wsrc(nsrc, std::vector<uint8_t>(len));
    for (unsigned i = 0; i < nsrc; i++) {
      bufs.push_back(std::make_unique<Flush>(len));
      ASSERT_NE(nullptr, bufs.back()->ptr);
      // The same bytes also go to ordinary vectors, on which the base kernel computes the expected
      // output.
      for (size_t p = 0; p < len; p++) wsrc[i][p] = bufs.back()->ptr[p] = static_cast<uint8_t>(rng());
      sp.push_back(bufs.back()->ptr);
      wsp.push_back(wsrc[i].data());
    }
    for (unsigned j = 0; j < ndst; j++) {
      bufs.push_back(std::make_unique<Flush>(len));
      dp.push_back(bufs.back()->ptr);
      wdp.push_back(want[j].data());
    }
    uint8_t coef[nsrc * ndst];
    for (auto& x : coef) x = static_cast<uint8_t>(rng());
    k.dot(len, nsrc, ndst, coef, ndst, sp.data(), dp.data(), GF_DOT_SET);
    g_gf_kernels_base.dot(len, nsrc, ndst, coef, ndst, wsp.data(), wdp.data(), GF_DOT_SET);
    for (unsigned j = 0; j < ndst; j++) ASSERT_EQ(0, std::memcmp(dp[j], want[j].data(), len)) << k.name << " len " << len;
    // Adding the same products onto the result of the previous call cancels them, since x ^ x = 0.
    // The outputs must therefore still hold that result here.
    k.dot(len, nsrc, ndst, coef, ndst, sp.data(), dp.data(), GF_DOT_ADD);
    for (unsigned j = 0; j < ndst; j++)
      for (size_t p = 0; p < len; p++) ASSERT_EQ(0, dp[j][p]);
    // Overwrites the first output, now all zero, with the plain XOR of the three sources.
    k.xor_gen(len, nsrc, sp.data(), dp[0]);
    for (size_t p = 0; p < len; p++) ASSERT_EQ(wsrc[0][p] ^ wsrc[1][p] ^ wsrc[2][p], dp[0][p]);
  }
}

TEST_P(KernelTest, CopyToEveryOutput) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(13);
  for (size_t len = 0; len <= 200; len++) {
    Guarded s(len, rng() % 64);
    for (size_t p = 0; p < len; p++) s.data()[p] = static_cast<uint8_t>(rng());
    std::vector<Guarded> d;
    std::vector<uint8_t*> dp;
    for (unsigned j = 0; j < 3; j++) d.emplace_back(len, rng() % 64);
    // Pointers are collected once all outputs exist, after the vector has stopped growing.
    for (auto& x : d) dp.push_back(x.data());
    k.copy(len, s.data(), 3, dp.data());
    for (auto& x : d) {
      ASSERT_EQ(0, std::memcmp(x.data(), s.data(), len)) << k.name << " len " << len;
      ASSERT_TRUE(x.guards_intact(len));
    }
  }
}

TEST_P(KernelTest, XorGen) {
  const GfKernels& k = *GetParam();
  std::mt19937 rng(3);
  for (size_t len = 0; len <= 300; len++) {
    for (unsigned nsrc : {1u, 2u, 9u}) {
      std::vector<Guarded> srcs;
      std::vector<const uint8_t*> sp;
      for (unsigned i = 0; i < nsrc; i++) srcs.emplace_back(len, rng() % 64);
      std::vector<uint8_t> want(len, 0);
      for (auto& s : srcs) {
        for (size_t p = 0; p < len; p++) {
          s.data()[p] = static_cast<uint8_t>(rng());
          // The expected XOR is built up while the sources are filled, independently of the base
          // kernel.
          want[p] ^= s.data()[p];
        }
        sp.push_back(s.data());
      }
      Guarded d(len, rng() % 64);
      k.xor_gen(len, nsrc, sp.data(), d.data());
      // An empty vector may return a null data pointer, which memcmp must not be given even for
      // length 0.
      if (len != 0) {
        ASSERT_EQ(0, std::memcmp(want.data(), d.data(), len)) << k.name << " len " << len;
      }
      ASSERT_TRUE(d.guards_intact(len));
    }
  }
}

// Limited to supported kernels, as running another would stop on an illegal instruction.
std::vector<const GfKernels*> supported_kernels() {
  GfKernelList l = gf_kernels_list(true);
  return {l.items, l.items + l.num};
}

// Test names take the kernel's name, so it may hold only letters, digits and underscores, and must
// be unique.
INSTANTIATE_TEST_SUITE_P(Supported, KernelTest, ::testing::ValuesIn(supported_kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

// `_base` itself against the field's definition, one coefficient at a time.
TEST(KernelBase, MatchesFieldDefinition) {
  std::mt19937 rng(17);
  const size_t len = 300;
  for (unsigned c = 0; c < 256; c++) {
    std::vector<uint8_t> s(len), d(len), acc(len);
    // acc keeps the output's starting bytes, because GF_DOT_ADD changes d in place and the check
    // needs old value ^ product.
    for (size_t p = 0; p < len; p++) acc[p] = d[p] = static_cast<uint8_t>(rng());
    for (auto& x : s) x = static_cast<uint8_t>(rng());
    uint8_t cc = static_cast<uint8_t>(c);
    const uint8_t* sp = s.data();
    uint8_t* dp = d.data();
    // Going through all 256 coefficients reaches each branch of the add loop: 0 is skipped, 1 is a
    // plain XOR, and the rest use the table.
    g_gf_kernels_base.dot(len, 1, 1, &cc, 1, &sp, &dp, GF_DOT_ADD);
    for (size_t p = 0; p < len; p++) ASSERT_EQ(acc[p] ^ GF2p8_multiply(cc, s[p]), d[p]);
  }
}

TEST(KernelDispatch, PicksTheBestSupportedOnce) {
  GfKernelList all = gf_kernels_list(false);
  GfKernelList sup = gf_kernels_list(true);
  ASSERT_GE(sup.num, 1u);
  // The base kernel must close both lists, as it is the one that runs on any CPU.
  EXPECT_STREQ("base", all.items[all.num - 1]->name);
  EXPECT_STREQ("base", sup.items[sup.num - 1]->name);
  EXPECT_EQ(sup.items[0], &gf_kernels());
  EXPECT_EQ(&gf_kernels(), &gf_kernels());
  EXPECT_EQ(nullptr, gf_kernels_find("no-such-isa"));
  // This CPU's flags decide which kernels must be present.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512bw")) {
    EXPECT_STREQ("gfni_avx512", gf_kernels().name);
  }
  if (__builtin_cpu_supports("avx2")) {
    // Looked up by name and not compared with the default, since a GFNI kernel may rank ahead of
    // it.
    EXPECT_NE(nullptr, gf_kernels_find("avx2"));
  }
}

}  // namespace
