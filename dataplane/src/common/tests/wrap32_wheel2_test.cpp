// Timing wheel: edge cases and a randomised comparison with std::multimap.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "common/Wrap32Wheel2.h"
#include "common/list_utils.h"

namespace {

// A test entry with the wheel's node embedded in it; list_entry gets back from the list link to
// the entry. The wheel links the node in place, so an N must not move while it is in the wheel.
struct N {
  Wrap32Wheel2Node node;
  int id;
  int64_t key;  // unwrapped key, for the reference
  bool in;
};

// Empties the list and returns the ids in list order, so a test can check both the content and the
// order of a removal and then use the same list head again.
std::vector<int> drain_ids(struct list_head *l) {
  std::vector<int> ids;
  while (struct list_head *p = list_dequeue_impl(l)) ids.push_back(list_entry(p, N, node.list)->id);
  return ids;
}

// Ties a wheel to a scope. The tests declare their nodes after it, so the nodes are destroyed
// first, and each test takes its nodes out before it ends.
struct Wheel {
  Wrap32Wheel2 w;
  Wheel() { wrap32_wheel2_construct(&w); }
  ~Wheel() { wrap32_wheel2_destruct(&w); }
};

// Sets the value before linking, since the wheel files the node by it, and clears both links so
// that a node removed earlier can be added again.
void add(Wrap32Wheel2 *w, N *n, wrap32_t v) {
  n->node.val = v;
  n->node.list.next = n->node.list.prev = nullptr;
  wrap32_wheel2_add(w, &n->node);
}

// Adds up the recycled blocks over all the free lists of the wheel.
size_t free_blocks(Wrap32Wheel2 *w) {
  size_t n = 0;
  for (auto &fl : w->free_childs) n += list_count(&fl);
  return n;
}

}  // namespace

TEST(Wrap32Wheel2, KeysAcrossTheWrap) {
  // Runs both insertion orders. In the second one the earlier key arrives last, so val_min has to
  // move back across the wrap, from 16 to 4294967280, which lies 32 before it.
  for (int order = 0; order < 2; order++) {
    Wheel wh;
    N a{}, b{};
    a.id = 1, b.id = 2;
    if (order == 0) add(&wh.w, &a, 4294967280u), add(&wh.w, &b, 16);
    else add(&wh.w, &b, 16), add(&wh.w, &a, 4294967280u);
    EXPECT_EQ(wh.w.val_min, 4294967280u);
    EXPECT_EQ(wh.w.val_max, 16u);
    struct list_head l;
    INIT_LIST_HEAD(&l);
    // The limit 0 falls between the two keys: 4294967280 is 16 before it in wrap order and is
    // removed, while 16 stays and becomes the new minimum.
    EXPECT_EQ(wrap32_wheel2_remove_le(&wh.w, 0, &l), 1u);
    EXPECT_EQ(drain_ids(&l), std::vector<int>{1});
    EXPECT_EQ(wh.w.val_min, 16u);
    EXPECT_EQ(wrap32_wheel2_remove_le(&wh.w, 16, &l), 1u);
    EXPECT_TRUE(wrap32_wheel2_is_empty(&wh.w));
    drain_ids(&l);
  }
}

TEST(Wrap32Wheel2, EqualKeysKeepInsertionOrder) {
  Wheel wh;
  N n[4] = {};
  for (int i = 0; i < 3; i++) n[i].id = i, add(&wh.w, &n[i], 77);
  struct list_head l;
  INIT_LIST_HEAD(&l);
  // All three nodes share one key, so the removal must hand them out in the order they were added.
  EXPECT_EQ(wrap32_wheel2_remove_le(&wh.w, 100, &l), 3u);
  EXPECT_EQ(drain_ids(&l), (std::vector<int>{0, 1, 2}));
}

TEST(Wrap32Wheel2, RemoveFirstNSplitsAKey) {
  Wheel wh;
  N n[4] = {};
  for (int i = 0; i < 3; i++) n[i].id = i, add(&wh.w, &n[i], 5);
  n[3].id = 3, add(&wh.w, &n[3], 7);
  struct list_head l;
  INIT_LIST_HEAD(&l);
  // Key 5 holds three nodes and only two are asked for. Node 2 stays behind, so the key is still
  // present and val_min does not advance to 7.
  EXPECT_EQ(wrap32_wheel2_remove_first_n(&wh.w, 2, &l), 2u);
  EXPECT_EQ(drain_ids(&l), (std::vector<int>{0, 1}));
  EXPECT_EQ(wh.w.val_min, 5u);
  EXPECT_EQ(wrap32_wheel2_get(&wh.w, 5)->nodes_num, 1u);
  // Asking for more than is left is allowed; the return value is the number actually taken.
  EXPECT_EQ(wrap32_wheel2_remove_first_n(&wh.w, 5, &l), 2u);
  EXPECT_EQ(drain_ids(&l), (std::vector<int>{2, 3}));
  EXPECT_TRUE(wrap32_wheel2_is_empty(&wh.w));
}

TEST(Wrap32Wheel2, EmptyingRecyclesEveryBlock) {
  Wheel wh;
  N a{};
  add(&wh.w, &a, 0x12345678u);
  EXPECT_EQ(free_blocks(&wh.w), 0u);
  wrap32_wheel2_remove(&wh.w, &a.node);
  EXPECT_TRUE(list_item_is_valid(&a.node.list));
  EXPECT_TRUE(wrap32_wheel2_is_empty(&wh.w));
  // One key occupies one block on each of the four levels, and removing its last node sends all
  // four to the free lists.
  EXPECT_EQ(free_blocks(&wh.w), 4u);
  uint64_t before = g_wrap32_wheel2_blocks_allocated.load();
  // This key differs from 0x12345678 in every byte, so it needs a block of its own on each level.
  // The unchanged counter shows that all four came from the free lists.
  add(&wh.w, &a, 0x9abcdef0u);
  EXPECT_EQ(g_wrap32_wheel2_blocks_allocated.load(), before);
  EXPECT_EQ(free_blocks(&wh.w), 0u);
  wrap32_wheel2_remove(&wh.w, &a.node);
}

TEST(Wrap32Wheel2, AddNotExist) {
  Wheel wh;
  N a{}, b{};
  // Starts as true so that the first call has to write false for the check to pass.
  bool exist = true;
  a.node.val = 9;
  wrap32_wheel2_add_not_exist(&wh.w, &a.node, &exist);
  EXPECT_FALSE(exist);
  b.node.val = 9;
  wrap32_wheel2_add_not_exist(&wh.w, &b.node, &exist);
  EXPECT_TRUE(exist);
  // The refused node was not linked anywhere and still belongs to the caller; the item for key 9
  // holds just the first node.
  EXPECT_TRUE(list_item_is_valid(&b.node.list));
  EXPECT_EQ(wrap32_wheel2_get(&wh.w, 9)->nodes_num, 1u);
  EXPECT_EQ(wrap32_wheel2_item_val(wrap32_wheel2_get(&wh.w, 9)), 9u);
  EXPECT_EQ(wrap32_wheel2_get(&wh.w, 10), nullptr);
  wrap32_wheel2_remove(&wh.w, &a.node);
}

TEST(Wrap32Wheel2, IteratorsWalkKeysInWrapOrder) {
  Wheel wh;
  // Inserted out of order. In wrap order the first key is 0xffffff00 and the last is 0x6f000000,
  // 0x6f000100 apart, which is below 2^31, so the comparisons between them are well defined.
  std::vector<wrap32_t> keys = {0xfffffff0u, 0xffffff00u, 0x10u, 0x1000u, 0x20000u, 0x7f000000u - 0x10000000u};
  std::vector<N> n(keys.size());
  for (size_t i = 0; i < keys.size(); i++) add(&wh.w, &n[i], keys[i]);
  std::vector<wrap32_t> sorted = {0xffffff00u, 0xfffffff0u, 0x10u, 0x1000u, 0x20000u, 0x6f000000u};
  std::vector<wrap32_t> got;
  for (auto it = wrap32_wheel2_iter_from_val_min(&wh.w); wrap32_wheel2_iter_get(&it); wrap32_wheel2_iter_next(&it))
    got.push_back(wrap32_wheel2_item_val(wrap32_wheel2_iter_get(&it)));
  EXPECT_EQ(got, sorted);
  got.clear();
  for (auto it = wrap32_wheel2_iter_from_val_max(&wh.w); wrap32_wheel2_iter_get(&it); wrap32_wheel2_iter_prev(&it))
    got.push_back(wrap32_wheel2_item_val(wrap32_wheel2_iter_get(&it)));
  EXPECT_EQ(got, std::vector<wrap32_t>(sorted.rbegin(), sorted.rend()));
  // Each query is placed before, between or after the stored keys, and the answer is the next key
  // at or after it. The value 0 can stand for the end because no stored key is 0.
  struct {
    wrap32_t val;
    wrap32_t want;  // 0 = end
  } ge[] = {{0xfffffe00u, 0xffffff00u}, {0xffffff01u, 0xfffffff0u}, {0xfffffff1u, 0x10u}, {0, 0x10u},
            {0x11u, 0x1000u}, {0x1001u, 0x20000u}, {0x20001u, 0x6f000000u}, {0x6f000001u, 0}};
  for (auto &c : ge) {
    auto it = wrap32_wheel2_iter_from_val_ge(&wh.w, c.val);
    Wrap32Wheel2Item *item = wrap32_wheel2_iter_get(&it);
    if (c.want == 0) EXPECT_EQ(item, nullptr) << std::hex << c.val;
    else {
      ASSERT_NE(item, nullptr) << std::hex << c.val;
      EXPECT_EQ(wrap32_wheel2_item_val(item), c.want) << std::hex << c.val;
    }
  }
  struct list_head l;
  INIT_LIST_HEAD(&l);
  // Both ends are included and the range crosses the wrap, so it takes 0xfffffff0, 0x10 and
  // 0x1000. The outermost keys are not in it, so val_min and val_max stay.
  EXPECT_EQ(wrap32_wheel2_remove_range(&wh.w, 0xfffffff0u, 0x1000u, &l), 3u);
  EXPECT_EQ(wh.w.val_min, 0xffffff00u);
  EXPECT_EQ(wh.w.val_max, 0x6f000000u);
  EXPECT_EQ(wrap32_wheel2_remove_range(&wh.w, 0x20000u, 0x7000000u, &l), 1u);
  // Removes the largest key, which leaves 0xffffff00 alone, so val_max has to fall back across the
  // wrap to it. The repeated call then finds nothing.
  EXPECT_EQ(wrap32_wheel2_remove_range(&wh.w, 0x30000000u, 0x7f000000u, &l), 1u);
  EXPECT_EQ(wh.w.val_max, 0xffffff00u);
  EXPECT_EQ(wrap32_wheel2_remove_range(&wh.w, 0x30000000u, 0x7f000000u, &l), 0u);
  EXPECT_EQ(wrap32_wheel2_remove_le(&wh.w, 0, &l), 1u);
  drain_ids(&l);
}

// A million random operations against std::multimap keyed by the unwrapped value, with a
// window of keys that slides across the 2^32 wrap several times.
TEST(Wrap32Wheel2, RandomisedAgainstMultimap) {
  std::mt19937_64 rng(12345);
  Wheel wh;
  const int kNodes = 4096;
  std::vector<N> nodes(kNodes);
  // The reference keeps unwrapped 64-bit keys, so its plain ordering is the expected wrap order. A
  // multimap keeps equal keys in insertion order, which matches the wheel.
  std::multimap<int64_t, N *> ref;
  for (int i = 0; i < kNodes; i++) nodes[i].id = i;
  int64_t base = 0xffffffffll - 5000000;  // window start (unwrapped)
  // Ids of the nodes that are in neither container. Every removal path gives its ids back here,
  // otherwise additions would run dry.
  std::vector<int> free_ids;
  for (int i = 0; i < kNodes; i++) free_ids.push_back(i);
  struct list_head l;
  INIT_LIST_HEAD(&l);
  // Checks that the removed nodes are exactly the expected ones in the expected order, returns
  // their ids to the pool and requires l to be empty, since the next removal appends to the same
  // list.
  auto check_taken = [&](size_t n, std::vector<std::pair<int64_t, N *>> want) {
    ASSERT_EQ(n, want.size());
    for (auto &[k, p] : want) {
      struct list_head *h = list_dequeue_impl(&l);
      ASSERT_NE(h, nullptr);
      N *got = list_entry(h, N, node.list);
      ASSERT_EQ(got, p);
      got->in = false;
      free_ids.push_back(got->id);
    }
    ASSERT_TRUE(list_empty(&l));
  };
  uint64_t blocks_at_warm = 0;
  const int kOps = 1000000;
  for (int op = 0; op < kOps; op++) {
    if (op == kOps / 2) blocks_at_warm = g_wrap32_wheel2_blocks_allocated.load();
    // Windows of different widths: dense (shared leaves) and sparse (all four levels).
    int64_t width = (op / 50000) % 3 == 0 ? 2000 : (op / 50000) % 3 == 1 ? 300000 : (1ll << 29);
    unsigned r = (unsigned)(rng() % 100);
    if (r < 45 && !free_ids.empty()) {
      int id = free_ids.back();
      free_ids.pop_back();
      N *n = &nodes[id];
      // Keys are drawn from base upwards and base only moves forward, so all live keys lie within
      // 2^29 of it. That keeps them less than half the 32-bit range apart even when the width
      // changes.
      n->key = base + (int64_t)(rng() % (uint64_t)width);
      n->in = true;
      add(&wh.w, n, (wrap32_t)n->key);
      ref.emplace(n->key, n);
    } else if (r < 70 && !ref.empty()) {
      // Takes the first node at or after a random key, or the very first one when the draw lands
      // past the end.
      auto it = ref.lower_bound(base + (int64_t)(rng() % (uint64_t)width));
      if (it == ref.end()) it = ref.begin();
      N *n = it->second;
      ref.erase(it);
      wrap32_wheel2_remove(&wh.w, &n->node);
      ASSERT_TRUE(list_item_is_valid(&n->node.list));
      n->in = false;
      free_ids.push_back(n->id);
    } else if (r < 85) {
      int64_t lim = base + (int64_t)(rng() % (uint64_t)(width / 8 + 1));
      // The expected nodes are copied out before the erase, which would invalidate the iterators
      // to them.
      std::vector<std::pair<int64_t, N *>> want(ref.begin(), ref.upper_bound(lim));
      ref.erase(ref.begin(), ref.upper_bound(lim));
      size_t n = wrap32_wheel2_remove_le(&wh.w, (wrap32_t)lim, &l);
      check_taken(n, want);
      base = lim;  // everything up to here is gone: slide the window
    } else if (r < 93) {
      int64_t a = base + (int64_t)(rng() % (uint64_t)width);
      // The end is at most 2^29 + 2^27 past base, still under 2^31, so the range keeps its meaning
      // once both ends are cut to 32 bits.
      int64_t b = a + (int64_t)(rng() % (uint64_t)(width / 4 + 1));
      std::vector<std::pair<int64_t, N *>> want(ref.lower_bound(a), ref.upper_bound(b));
      ref.erase(ref.lower_bound(a), ref.upper_bound(b));
      size_t n = wrap32_wheel2_remove_range(&wh.w, (wrap32_t)a, (wrap32_t)b, &l);
      check_taken(n, want);
    } else {
      // The count runs from 0 to 7, so asking for nothing and asking for more than the wheel holds
      // are both covered.
      size_t cnt = rng() % 8;
      std::vector<std::pair<int64_t, N *>> want;
      auto it = ref.begin();
      for (size_t i = 0; i < cnt && it != ref.end(); i++) want.push_back(*it++);
      ref.erase(ref.begin(), it);
      size_t n = wrap32_wheel2_remove_first_n(&wh.w, cnt, &l);
      check_taken(n, want);
    }
    ASSERT_EQ(wrap32_wheel2_is_empty(&wh.w), ref.empty()) << op;
    if (!ref.empty()) {
      // The cached bounds must be exact after every operation, whichever path removed the old
      // minimum or maximum.
      ASSERT_EQ(wh.w.val_min, (wrap32_t)ref.begin()->first) << op;
      ASSERT_EQ(wh.w.val_max, (wrap32_t)ref.rbegin()->first) << op;
    }
    if (op % 997 == 0 && !ref.empty()) {
      int64_t q = base + (int64_t)(rng() % (uint64_t)width);
      auto it = wrap32_wheel2_iter_from_val_ge(&wh.w, (wrap32_t)q);
      auto rit = ref.lower_bound(q);
      if (rit == ref.end()) ASSERT_EQ(wrap32_wheel2_iter_get(&it), nullptr);
      else {
        ASSERT_NE(wrap32_wheel2_iter_get(&it), nullptr);
        ASSERT_EQ(wrap32_wheel2_item_val(wrap32_wheel2_iter_get(&it)), (wrap32_t)rit->first);
      }
    }
  }
  EXPECT_GT(base, 0xffffffffll * 2);  // the window crossed the wrap more than once
  // The second half ran on recycled blocks only... unless a wider window needed more.
  EXPECT_LE(g_wrap32_wheel2_blocks_allocated.load() - blocks_at_warm, 64u);
  std::vector<std::pair<int64_t, N *>> rest(ref.begin(), ref.end());
  // At most kNodes nodes exist, so this count takes everything left, in key order.
  size_t n = wrap32_wheel2_remove_first_n(&wh.w, kNodes, &l);
  check_taken(n, rest);
  EXPECT_TRUE(wrap32_wheel2_is_empty(&wh.w));
}
