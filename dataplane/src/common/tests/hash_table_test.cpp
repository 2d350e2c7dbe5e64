// Hash table and hash tree: collisions on prefixes and full hashes, block recycling, and a
// randomised comparison with std::unordered_multimap.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "common/HashTable.h"

namespace {

// The table links records through the embedded node and reads the key by its offset, so a record
// must stay at its address and keep its key while it is in the table.
struct Rec {
  int payload;
  HashTableNode node;
  uint64_t key;
  uint32_t forced_hash;  // the hash the test function returns for this key
};

// The test's hash: the key's low 32 bits unless the high half asks for a forced value.
uint32_t rec_hash(HashTableKey k) { return (uint32_t)(*(const uint64_t *)k); }
// Compares all 64 bits while the hash takes the low 32, so keys that differ in the high half
// collide fully and this comparison has to tell them apart.
bool rec_equal(HashTableKey a, HashTableKey b) { return *(const uint64_t *)a == *(const uint64_t *)b; }

struct Table {
  HashTable t;
  Table() {
    HashTableConfig c{offsetof(Rec, node), offsetof(Rec, key), rec_hash, rec_equal};
    EXPECT_TRUE(hash_table_config_is_valid(&c));
    hash_table_construct(&t, &c);
  }
  ~Table() { hash_table_destruct(&t); }
};

// The list is circular with blocks as its head, so the walk ends on returning to the head, and an
// empty list gives 0.
size_t free_blocks(HashTable *t) {
  size_t n = 0;
  for (struct list_head *p = t->tree.blocks.next; p != &t->tree.blocks; p = p->next) n++;
  return n;
}

}  // namespace

TEST(HashTable, HashesDifferingInTheTopByteGoThreeLevelsDeep) {
  Table tb;
  Rec a{}, b{};
  a.key = 0x00112233u;
  b.key = 0x77112233u;
  hash_table_add(&tb.t, &a);
  hash_table_add(&tb.t, &b);
  EXPECT_EQ(hash_table_get(&tb.t, &a.key), &a);
  EXPECT_EQ(hash_table_get(&tb.t, &b.key), &b);
  const HashTreeItem *i = &tb.t.tree.depth_0_item;
  // The low byte picks the child first: the walk takes 0x33, 0x22 and 0x11, and the two records
  // part at the top byte, 0x00 against 0x77.
  for (int d = 0; d < 3; d++) {
    ASSERT_EQ(i->childs_num, 1u) << d;
    i = &i->childs[(0x00112233u >> (8 * d)) & 0xff];
  }
  EXPECT_EQ(i->childs_num, 2u);
  EXPECT_TRUE(hash_table_is_valid(&tb.t));
  testing::internal::CaptureStdout();
  hash_table_printf(&tb.t);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[0x33] = {.childs = {"), std::string::npos) << out;
  EXPECT_NE(out.find("[0x77] = { .hash = 0x77112233, }"), std::string::npos) << out;
  hash_table_remove(&tb.t, &a);
  hash_table_remove(&tb.t, &b);
  EXPECT_TRUE(hash_table_is_empty(&tb.t));
  EXPECT_EQ(free_blocks(&tb.t), 4u);  // one block per level split
}

TEST(HashTable, EqualFullHashesShareALeaf) {
  Table tb;
  Rec a{}, b{};
  a.key = 0x1'00000005ull;  // same low 32 bits: same hash, different keys
  b.key = 0x2'00000005ull;
  hash_table_add(&tb.t, &a);
  hash_table_add(&tb.t, &b);
  // No byte of the hash can separate these two, so the root stays a leaf holding both.
  EXPECT_EQ(tb.t.tree.depth_0_item.childs_num, 0u);
  EXPECT_EQ(hash_table_get(&tb.t, &b.key), &b);
  EXPECT_EQ(hash_table_get(&tb.t, &a.key), &a);
  // This key has the stored hash and fails on the key comparison; the next one, 6, differs in the
  // hash itself.
  uint64_t missing = 0x3'00000005ull;
  EXPECT_EQ(hash_table_get(&tb.t, &missing), nullptr);
  missing = 6;
  EXPECT_EQ(hash_table_get(&tb.t, &missing), nullptr);
  hash_table_remove(&tb.t, &a);
  EXPECT_EQ(hash_table_get(&tb.t, &b.key), &b);
  hash_table_remove(&tb.t, &b);
  EXPECT_TRUE(hash_table_is_empty(&tb.t));
}

TEST(HashTable, RepeatedAddRemoveRecyclesBlocks) {
  Table tb;
  Rec base{}, r{};
  base.key = 0x01020304u;
  r.key = 0x09020304u;  // shares three bytes with base: three levels
  hash_table_add(&tb.t, &base);
  // Read after base is in, so the difference covers the loop's blocks. Without recycling, 1000
  // rounds of splitting would go far past the bound of 4.
  uint64_t before = g_hash_tree_blocks_allocated.load();
  for (int i = 0; i < 1000; i++) {
    hash_table_add(&tb.t, &r);
    ASSERT_EQ(hash_table_get(&tb.t, &r.key), &r);
    hash_table_remove(&tb.t, &r);
  }
  EXPECT_LE(g_hash_tree_blocks_allocated.load() - before, 4u);  // one per level
  hash_table_remove(&tb.t, &base);
  EXPECT_TRUE(hash_table_is_empty(&tb.t));
  EXPECT_TRUE(hash_table_is_valid(&tb.t));
}

TEST(HashTable, RandomisedAgainstUnorderedMap) {
  Table tb;
  std::mt19937_64 rng(99);
  const int kRecs = 20000;
  // Sized once and never grown, because the table and ref both hold pointers into it.
  std::vector<Rec> recs(kRecs);
  std::unordered_map<uint64_t, Rec *> ref;
  std::vector<int> in;
  for (int op = 0; op < 200000; op++) {
    int i = (int)(rng() % kRecs);
    Rec *r = &recs[i];
    // The key alone does not show that this record is in the table: records start with key 0, and
    // a removed record's old key may since have gone to another record. Testing count first keeps
    // operator[] from inserting a null entry.
    if (ref.count(r->key) && ref[r->key] == r) {
      hash_table_remove(&tb.t, r);
      ref.erase(r->key);
    } else {
      // Narrow hashes make prefix and full-hash collisions common.
      uint64_t k = (rng() % 4) << 32 | (rng() % 2 ? rng() % 4096 : (uint32_t)rng());
      // Keeps keys unique in both containers, so a lookup has one right answer; it also skips the
      // checks below for this round.
      if (ref.count(k)) continue;
      r->key = k;
      ASSERT_EQ(hash_table_get(&tb.t, &k), nullptr);
      hash_table_add(&tb.t, r);
      ref[k] = r;
    }
    if (op % 1000 == 0) {
      ASSERT_TRUE(hash_table_is_valid(&tb.t));
    }
    // Drawn from 4 x 4096 = 16384 keys, a range that half of the inserts use, so both hits and
    // misses occur.
    uint64_t q = (rng() % 4) << 32 | (rng() % 4096);
    auto it = ref.find(q);
    ASSERT_EQ(hash_table_get(&tb.t, &q), it == ref.end() ? nullptr : it->second);
  }
  for (auto &[k, r] : ref) ASSERT_EQ(hash_table_get(&tb.t, &k), r);
  for (auto &[k, r] : ref) hash_table_remove(&tb.t, r);
  EXPECT_TRUE(hash_table_is_empty(&tb.t));
  EXPECT_TRUE(hash_table_is_valid(&tb.t));
}
