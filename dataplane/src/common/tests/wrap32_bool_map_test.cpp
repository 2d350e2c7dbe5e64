// Compressed sequence bitmap: edge cases and a randomised comparison with a plain bit
// array over a window of keys that straddles the 2^32 wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/Wrap32BoolMap.h"

namespace {

// Ties a map to a scope: each key starts as b, and the destructor runs even when a failed ASSERT
// leaves the test early. The free lists are circular with their heads inside m, so a Map has to
// stay where it was constructed.
struct Map {
  Wrap32BoolMap m;
  explicit Map(bool b = false) { wrap32_bool_map_construct(&m, b); }
  ~Map() { wrap32_bool_map_destruct(&m); }
};

// Counts the child arrays parked on free list v. The list is circular, so the walk ends on
// returning to the head, and an empty list gives 0.
size_t spare(Wrap32BoolMap *m, int v) {
  size_t n = 0;
  for (struct list_head *p = m->free_childs[v].next; p != &m->free_childs[v]; p = p->next) n++;
  return n;
}

}  // namespace

TEST(Wrap32BoolMap, EmptyMap) {
  Map mp(false);
  // A marker value: the two failed searches below must leave the output untouched.
  wrap32_t v = 7;
  EXPECT_FALSE(wrap32_bool_map_get(&mp.m, 123456));
  EXPECT_TRUE(wrap32_bool_map_vals_all(&mp.m, false));
  EXPECT_FALSE(wrap32_bool_map_vals_all(&mp.m, true));
  EXPECT_EQ(wrap32_bool_map_find_min_any(&mp.m, 0, 0xffffffffu, true, &v), -1);
  // The start is above the end as a plain number, so this range runs through the wrap and covers
  // 16 + 6 = 22 keys.
  EXPECT_EQ(wrap32_bool_map_find_min_any(&mp.m, 0xfffffff0u, 5, true, &v), -1);
  EXPECT_EQ(v, 7u);
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
  Map ones(true);
  EXPECT_TRUE(wrap32_bool_map_get(&ones.m, 99));
  // Both ends of a range are included, so 10 to 19 is ten keys.
  EXPECT_EQ(wrap32_bool_map_popcount(&ones.m, 10, 19), 10u);
}

TEST(Wrap32BoolMap, OneKeySplitsThreeLevelsAndCollapsesBack) {
  Map mp;
  // One byte per tree level: 18, 52 and 86 choose the child at each of the three inner levels, and
  // 120 is the bit inside the leaf.
  wrap32_t key = (18u << 24) | (52u << 16) | (86u << 8) | 120u;
  wrap32_bool_map_set(&mp.m, key, true);
  EXPECT_TRUE(wrap32_bool_map_get(&mp.m, key));
  // The neighbour shares all three upper bytes, so it sits in the same leaf and shows that only
  // one bit changed.
  EXPECT_FALSE(wrap32_bool_map_get(&mp.m, key + 1));
  EXPECT_FALSE(wrap32_bool_map_vals_all_same(&mp.m));
  const Wrap32BoolMapItem *it = &mp.m.root;
  // Follows the key down from the root with shifts of 24, 16 and 8. Only the child on the path
  // differs from a uniform 0, hence one mixed child per array. The null check is an ASSERT because
  // the next step indexes childs.
  for (int l = 0; l < 3; l++) {
    ASSERT_NE(it->childs, nullptr) << l;
    EXPECT_EQ(it->mixed_childs_num, 1u);
    it = &it->childs[(key >> (8 * (3 - l))) & 0xff];
  }
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
  wrap32_bool_map_set(&mp.m, key, false);
  EXPECT_TRUE(wrap32_bool_map_vals_all_same(&mp.m));
  EXPECT_TRUE(wrap32_bool_map_vals_all(&mp.m, false));
  // Clearing the only set key makes the leaf uniform, then each level above it in turn. All three
  // arrays end up on the free list for value 0 and the root has none.
  EXPECT_EQ(spare(&mp.m, 0), 3u);
  EXPECT_EQ(mp.m.root.childs, nullptr);
  // The counter is global and other maps add to it, so the test compares against a reading taken
  // here instead of a fixed number.
  uint64_t before = g_wrap32_bool_map_arrays_allocated.load();
  // Flipping the lowest bit of each byte gives 19, 53, 87 and 121, a different child at every
  // level, so the arrays are reused on a new path.
  wrap32_bool_map_set(&mp.m, key ^ 0x01010101u, true);  // reuses the three arrays
  EXPECT_EQ(g_wrap32_bool_map_arrays_allocated.load(), before);
  EXPECT_EQ(spare(&mp.m, 0), 0u);
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
}

TEST(Wrap32BoolMap, FullLeafBecomesUniformInItsParent) {
  Map mp;
  // These 256 keys differ only in their last byte, so they fill exactly one leaf, and the last
  // call is the one that makes it uniform.
  for (wrap32_t k = 0; k < 256; k++) wrap32_bool_map_set(&mp.m, k, true);
  const Wrap32BoolMapItem *l2 = &mp.m.root.childs[0].childs[0];
  ASSERT_NE(l2->childs, nullptr);  // its other children are still 0
  // The full leaf no longer counts as mixed, yet its parent keeps its array because child 0 is now
  // 1 while the others are 0. Bit 0 of vals[0] carries that child's value.
  EXPECT_EQ(l2->mixed_childs_num, 0u);
  EXPECT_TRUE(l2->vals[0] & 1u);
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 0, 255), 256u);
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
}

TEST(Wrap32BoolMap, RangesAcrossTheWrap) {
  Map mp;
  // Sets 16 keys below the wrap and 16 from 0 to 15, 32 in all.
  wrap32_bool_map_set_range(&mp.m, 0xfffffff0u, 15, true);
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 0xffffff00u, 0xff), 32u);
  wrap32_t v = 0;
  // The start already lies inside the run of ones, so the search must return the start itself and
  // not the beginning of the run.
  ASSERT_EQ(wrap32_bool_map_find_min_any(&mp.m, 0xfffffff8u, 8, true, &v), 0);
  EXPECT_EQ(v, 0xfffffff8u);
  EXPECT_TRUE(wrap32_bool_map_get_range_all(&mp.m, 0xfffffff0u, 15, true));
  EXPECT_FALSE(wrap32_bool_map_get_range_all(&mp.m, 0xfffffff0u, 16, true));
  // This range goes the long way round, from 16 up to 0xfffffff0, and meets a set key only at its
  // last position. Ending one key earlier, as on the next line, it meets none.
  EXPECT_TRUE(wrap32_bool_map_get_range_any(&mp.m, 16, 0xfffffff0u, true));
  EXPECT_FALSE(wrap32_bool_map_get_range_any(&mp.m, 16, 0xffffffefu, true));
  // The first 0 lies on the far side of the wrap, so the search has to carry on from 0xffffffff to
  // 0 and pass 15.
  ASSERT_EQ(wrap32_bool_map_find_min_any(&mp.m, 0xfffffff0u, 100, false, &v), 0);
  EXPECT_EQ(v, 16u);
  wrap32_bool_map_set_range(&mp.m, 0xfffffff0u, 15, false);
  EXPECT_TRUE(wrap32_bool_map_vals_all(&mp.m, false));
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
}

TEST(Wrap32BoolMap, FindMaxAll) {
  Map mp;
  wrap32_t v = 1234;
  wrap32_bool_map_set_range(&mp.m, 5, 7, true);
  // Finds the end of the unbroken run that begins at the start of the range: 5, 6 and 7 are set
  // and 8 is not, so the answer is 7.
  ASSERT_EQ(wrap32_bool_map_find_max_all(&mp.m, 5, 9, true, &v), 0);
  EXPECT_EQ(v, 7u);
  // With the start key cleared there is no run from 5, although 6 and 7 are still set. The call
  // fails and leaves v alone.
  wrap32_bool_map_set(&mp.m, 5, false);
  v = 1234;
  EXPECT_EQ(wrap32_bool_map_find_max_all(&mp.m, 5, 9, true, &v), -1);
  EXPECT_EQ(v, 1234u);
  wrap32_bool_map_set_range(&mp.m, 5, 9, true);
  // When the whole range matches, the answer is the end of the range.
  ASSERT_EQ(wrap32_bool_map_find_max_all(&mp.m, 5, 9, true, &v), 0);
  EXPECT_EQ(v, 9u);
}

TEST(Wrap32BoolMap, PopcountOfAWholeLeaf) {
  Map mp;
  // Keys 256 to 511 are the whole of leaf 1, so the counts below cover a full leaf, a full leaf
  // among empty ones, and two keys inside it.
  wrap32_bool_map_set_range(&mp.m, 256, 511, true);
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 256, 511), 256u);
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 0, 0xfffffu), 256u);
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 300, 301), 2u);
  EXPECT_EQ(mp.m.root.childs[0].childs[0].childs[1].vals_any[0], 0u);  // uniform 1 leaf
}

TEST(Wrap32BoolMap, LargeRangesStayCompact) {
  Map mp;
  // The top bytes 0x10 to 0x8f are 128 whole children of the root, 2^24 keys each. Child 0x20 is
  // therefore uniform and needs no array.
  wrap32_bool_map_set_range(&mp.m, 0x10000000u, 0x8fffffffu, true);  // 2^31 keys
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 0x10000000u, 0x8fffffffu), 0x80000000u);
  EXPECT_EQ(mp.m.root.childs[0x20].childs, nullptr);
  // Clears everything but the two end keys, which forces a split down to the leaf at both ends.
  // The search below starts one past the first survivor and so must reach the second.
  wrap32_bool_map_set_range(&mp.m, 0x10000001u, 0x8ffffffeu, false);
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, 0, 0xffffffffu), 2u);
  wrap32_t v;
  ASSERT_EQ(wrap32_bool_map_find_min_any(&mp.m, 0x10000001u, 0x9fffffffu, true, &v), 0);
  EXPECT_EQ(v, 0x8fffffffu);
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
}

// A million random operations and queries against a plain array of the window's bits
// (2^20 keys straddling the wrap); every answer must agree.
TEST(Wrap32BoolMap, RandomisedAgainstPlainArray) {
  std::mt19937_64 rng(4242);
  Map mp;
  const int64_t W = 1 << 20;
  std::vector<uint8_t> ref(W, 0);
  // The window starts at 0xfff80000, so position W/2 maps to key 0 and half of the window lies on
  // each side of the wrap.
  const wrap32_t base = (wrap32_t)(0x100000000ull - W / 2);
  auto key = [&](int64_t p) { return (wrap32_t)(base + (wrap32_t)p); };
  // Picks an inclusive range of 1 to maxlen keys. The end is clamped to the window, so a and b are
  // valid indexes into ref.
  auto rand_range = [&](int64_t maxlen, int64_t &a, int64_t &b) {
    a = (int64_t)(rng() % W);
    int64_t len = (int64_t)(rng() % (uint64_t)maxlen);
    b = std::min<int64_t>(W - 1, a + len);
  };
  auto first = [&](int64_t a, int64_t b, uint8_t v) {
    for (int64_t p = a; p <= b; p++)
      if (ref[p] == v) return p;
    return (int64_t)-1;
  };
  uint64_t arrays_at_half = 0;
  const int kOps = 1000000;
  for (int op = 0; op < kOps; op++) {
    if (op == kOps / 2) arrays_at_half = g_wrap32_bool_map_arrays_allocated.load();
    unsigned r = (unsigned)(rng() % 1000);
    int64_t a, b;
    bool bit = rng() % 2;
    if (r < 400) {
      // Keys cluster so that leaves fill up and collapse.
      a = (int64_t)(rng() % 4096) + (int64_t)(rng() % 4) * (W / 4);
      wrap32_bool_map_set(&mp.m, key(a), bit);
      ref[a] = bit;
    } else if (r < 560) {
      rand_range(r < 555 ? 600 : 200000, a, b);
      wrap32_bool_map_set_range(&mp.m, key(a), key(b), bit);
      std::fill(ref.begin() + a, ref.begin() + b + 1, (uint8_t)bit);
    } else if (r < 650) {
      a = (int64_t)(rng() % W);
      ASSERT_EQ(wrap32_bool_map_get(&mp.m, key(a)), ref[a] == 1) << op;
    } else if (r < 750) {
      rand_range(5000, a, b);
      uint64_t n = 0;
      for (int64_t p = a; p <= b; p++) n += ref[p];
      ASSERT_EQ(wrap32_bool_map_popcount(&mp.m, key(a), key(b)), n) << op;
      ASSERT_EQ(wrap32_bool_map_get_range_all(&mp.m, key(a), key(b), true), n == (uint64_t)(b - a + 1)) << op;
      ASSERT_EQ(wrap32_bool_map_get_range_all(&mp.m, key(a), key(b), false), n == 0) << op;
      ASSERT_EQ(wrap32_bool_map_get_range_any(&mp.m, key(a), key(b), true), n != 0) << op;
    } else if (r < 875) {
      rand_range(5000, a, b);
      for (uint8_t v = 0; v < 2; v++) {
        wrap32_t got;
        int64_t want = first(a, b, v);
        int rc = wrap32_bool_map_find_min_any(&mp.m, key(a), key(b), v == 1, &got);
        if (want < 0) {
          ASSERT_EQ(rc, -1) << op;
        } else {
          ASSERT_EQ(rc, 0) << op;
          ASSERT_EQ(got, key(want)) << op;
        }
      }
    } else {
      rand_range(5000, a, b);
      wrap32_t got = 77;
      // The expected answer follows from the first 0 at or after a. If it is a itself, the run is
      // empty and the call fails; if there is none, the run reaches b; otherwise it ends one
      // before the gap, so a = 10 with a gap at 14 gives 13.
      int64_t gap = first(a, b, 0);
      int rc = wrap32_bool_map_find_max_all(&mp.m, key(a), key(b), true, &got);
      if (gap == a) {
        ASSERT_EQ(rc, -1) << op;
        ASSERT_EQ(got, 77u);
      } else {
        ASSERT_EQ(rc, 0) << op;
        ASSERT_EQ(got, key(gap < 0 ? b : gap - 1)) << op;
      }
    }
    if (op % 20000 == 0) {
      ASSERT_TRUE(wrap32_bool_map_is_valid(&mp.m)) << op;
    }
  }
  EXPECT_TRUE(wrap32_bool_map_is_valid(&mp.m));
  uint64_t total = 0;
  for (uint8_t v : ref) total += v;
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, base, key(W - 1)), total);
  // From key(W), 0x80000, round to key(-1), 0xfff7ffff, is every key outside the window; no
  // operation may have touched them.
  EXPECT_EQ(wrap32_bool_map_popcount(&mp.m, key(W), key(-1)), 0u);
  EXPECT_LE(g_wrap32_bool_map_arrays_allocated.load() - arrays_at_half, 8u);  // steady state reuses arrays
  // Clearing everything collapses the tree; destruction (ASan checks) frees every array.
  wrap32_bool_map_set_range(&mp.m, base, key(W - 1), false);
  EXPECT_TRUE(wrap32_bool_map_vals_all(&mp.m, false));
  // A map destructed while arrays are still attached frees them too.
  Map busy;
  // Sets 101 keys spaced 997 * 4099 = 4086703 apart. That is more than 65536, so no two share a
  // leaf or the array above it.
  for (wrap32_t k = 0; k < 100000; k += 997) wrap32_bool_map_set(&busy.m, k * 4099, true);
}
