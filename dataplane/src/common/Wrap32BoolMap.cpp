/*
 * Answers and changes bits by descending one key byte per level and stopping at the first uniform
 * item, which speaks for its whole span. Public calls cut a range that runs through 0 into two
 * ascending pieces, and the recursive helpers clip each piece to the children they enter. Writes
 * split uniform items on the way down; on the way back they refresh the parent's bit and mixed
 * count and give away child arrays that became uniform. Between calls, an item above the leaves
 * has a child array exactly when it is not uniform.
 */
#include "common/Wrap32BoolMap.h"

#include <cstdlib>

namespace {

typedef Wrap32BoolMapItem Item;

// Keys covered by an item of each level.
inline uint64_t span_of(int level) { return 1ull << (8 * (4 - level)); }

// The mixed count must be zero too, because vals tells nothing about a mixed child: its bit keeps
// the value the child had when it was last uniform. With no mixed child, one value being absent
// from all eight words is enough.
inline bool item_is_uniform(const Item *it) {
  return it->mixed_childs_num == 0 && (it->vals_any[0] == 0 || it->vals_any[1] == 0);
}
// The value of a uniform item.
inline bool item_uniform_val(const Item *it) { return it->vals_any[0] == 0; }

// Must follow every write to vals[w], or the uniformity tests read old summaries. A word of
// 0x00000001 holds both values and so sets bit w in vals_any[0] and in vals_any[1].
inline void item_update_word_masks(Item *it, uint32_t w) {
  uint8_t bit = (uint8_t)(1u << w);
  if (it->vals[w] != 0) it->vals_any[1] |= bit;
  else it->vals_any[1] &= (uint8_t)~bit;
  if (it->vals[w] != 0xffffffffu) it->vals_any[0] |= bit;
  else it->vals_any[0] &= (uint8_t)~bit;
}

// Leaves vals alone. That is enough for the first item of a reused array: the free-list link
// overwrote its other fields, while its words still hold b.
inline void item_set_uniform_fields(Item *it, bool b) {
  it->childs = nullptr;
  it->mixed_childs_num = 0;
  it->vals_any[b] = 0xff;
  it->vals_any[!b] = 0;
}

inline void item_set_uniform(Item *it, bool b) {
  item_set_uniform_fields(it, b);
  for (auto &w : it->vals) w = b ? 0xffffffffu : 0u;
}

inline void item_set_bit(Item *it, uint32_t i, bool b) {
  uint32_t w = i / 32, m = 1u << (i % 32);
  if (b) it->vals[w] |= m;
  else it->vals[w] &= ~m;
  item_update_word_masks(it, w);
}

inline bool item_get_bit(const Item *it, uint32_t i) { return (it->vals[i / 32] >> (i % 32)) & 1u; }

// Sets bits lo..hi (indexes within the item) to b.
void item_set_bits(Item *it, uint32_t lo, uint32_t hi, bool b) {
  for (uint32_t w = lo / 32; w <= hi / 32; w++) {
    // Bits a..z are the part of the range inside word w. For lo = 30 and hi = 33, word 0 gets a =
    // 30, z = 31, m = 0xc0000000, and word 1 gets a = 0, z = 1, m = 0x3.
    uint32_t a = w == lo / 32 ? lo % 32 : 0, z = w == hi / 32 ? hi % 32 : 31;
    uint32_t m = (z == 31 ? 0xffffffffu : ((2u << z) - 1)) & (0xffffffffu << a);
    if (b) it->vals[w] |= m;
    else it->vals[w] &= ~m;
    item_update_word_masks(it, w);
  }
}

// All bits lo..hi equal b.
bool item_vals_range_all(const Item *it, uint32_t lo, uint32_t hi, bool b) {
  for (uint32_t w = lo / 32; w <= hi / 32; w++) {
    uint32_t a = w == lo / 32 ? lo % 32 : 0, z = w == hi / 32 ? hi % 32 : 31;
    uint32_t m = (z == 31 ? 0xffffffffu : ((2u << z) - 1)) & (0xffffffffu << a);
    uint32_t v = b ? it->vals[w] : ~it->vals[w];
    if ((v & m) != m) return false;
  }
  return true;
}

Item *array_take(Wrap32BoolMap *map, bool u) {
  for (int k = 0; k < 2; k++) {
    bool from = k == 0 ? u : !u;
    struct list_head *fl = &map->free_childs[from];
    if (list_empty(fl)) continue;
    struct list_head *l = fl->next;
    list_del2(l);
    Item *arr = (Item *)l;  // the list overlays the first item's node fields
    if (from == u) {
      item_set_uniform_fields(&arr[0], u);
    } else {
      for (int i = 0; i < 256; i++) item_set_uniform(&arr[i], u);
    }
    return arr;
  }
  g_wrap32_bool_map_arrays_allocated.fetch_add(1, std::memory_order_relaxed);
  Item *arr = (Item *)malloc(256 * sizeof(Item));
  for (int i = 0; i < 256; i++) item_set_uniform(&arr[i], u);
  return arr;
}

// The array's items are all uniform v.
void array_give(Wrap32BoolMap *map, Item *arr, bool v) { list_add(&arr[0].list, &map->free_childs[v]); }

// Makes a non-uniform item uniform b, releasing every child array below it.
void map_item_set_all_recursively_assume_not_all_some(Wrap32BoolMap *map, Item *it, bool b) {
  if (it->childs) {
    for (int i = 0; i < 256; i++) {
      Item *c = &it->childs[i];
      if (c->childs) map_item_set_all_recursively_assume_not_all_some(map, c, b);
      else item_set_uniform(c, b);
    }
    // Comes after the loop because the list link is written over the first item: setting the
    // children later would destroy it, and array_take expects the items to hold the value of their
    // list.
    array_give(map, it->childs, b);
  }
  item_set_uniform(it, b);
}

// After children changed: a parent whose children are all uniform with one value becomes
// uniform and releases its array.
void item_collapse_if_uniform(Wrap32BoolMap *map, Item *it) {
  if (it->childs && item_is_uniform(it)) {
    bool v = item_uniform_val(it);
    array_give(map, it->childs, v);
    it->childs = nullptr;
  }
}

// lo and hi are inclusive offsets within the item. The caller compares the item's uniformity
// before and after, since the parent's bit and mixed count are out of reach here. Setting key 5
// alone in an all-0 map splits three items, sets bit 5 of the first leaf and leaves a mixed count
// of 1 in all three; clearing it again collapses them and puts three arrays on free_childs[0].
void set_range_rec(Wrap32BoolMap *map, Item *it, int level, uint64_t lo, uint64_t hi, bool b) {
  if (item_is_uniform(it) && item_uniform_val(it) == b) return;
  if (level == 3) {
    item_set_bits(it, (uint32_t)lo, (uint32_t)hi, b);
    return;
  }
  uint64_t span = span_of(level), csz = span / 256;
  if (lo == 0 && hi == span - 1) {
    map_item_set_all_recursively_assume_not_all_some(map, it, b);
    return;
  }
  // The new children start with the item's old value, which its own 256 bits already show, so only
  // the children visited below need their bits updated.
  if (!it->childs) it->childs = array_take(map, item_uniform_val(it));  // split a uniform item
  for (uint64_t ci = lo / csz; ci <= hi / csz; ci++) {
    Item *c = &it->childs[ci];
    uint64_t base = ci * csz;
    // The child's share, in its own offsets. With csz = 0x10000, lo = 0x12345 and hi = 0x2ffff,
    // child 1 gets 0x2345..0xffff and child 2 gets 0..0xffff, its whole span.
    uint64_t clo = lo > base ? lo - base : 0, chi = hi < base + csz - 1 ? hi - base : csz - 1;
    bool was_uniform = item_is_uniform(c);
    set_range_rec(map, c, level + 1, clo, chi, b);
    if (level + 1 < 3) item_collapse_if_uniform(map, c);
    bool now_uniform = item_is_uniform(c);
    // Only a change between uniform and mixed moves the count, so a child that stays mixed is not
    // counted twice. The bit is written once the child is uniform; until then the count sends
    // readers into the child.
    if (was_uniform && !now_uniform) it->mixed_childs_num++;
    if (!was_uniform && now_uniform) it->mixed_childs_num--;
    if (now_uniform) item_set_bit(it, (uint32_t)ci, item_uniform_val(c));
  }
  item_collapse_if_uniform(map, it);
}

bool range_all_rec(const Item *it, int level, uint64_t lo, uint64_t hi, bool b) {
  // A uniform item answers for any part of its span, so the recursion enters only mixed items,
  // whose child array exists.
  if (item_is_uniform(it)) return item_uniform_val(it) == b;
  if (level == 3) return item_vals_range_all(it, (uint32_t)lo, (uint32_t)hi, b);
  uint64_t span = span_of(level), csz = span / 256;
  if (lo == 0 && hi == span - 1) return false;  // a non-uniform item is not all b
  for (uint64_t ci = lo / csz; ci <= hi / csz; ci++) {
    uint64_t base = ci * csz;
    uint64_t clo = lo > base ? lo - base : 0, chi = hi < base + csz - 1 ? hi - base : csz - 1;
    if (!range_all_rec(&it->childs[ci], level + 1, clo, chi, b)) return false;
  }
  return true;
}

uint64_t popcount_rec(const Item *it, int level, uint64_t lo, uint64_t hi) {
  if (item_is_uniform(it)) return item_uniform_val(it) ? hi - lo + 1 : 0;
  if (level == 3) {
    uint64_t n = 0;
    for (uint32_t w = (uint32_t)lo / 32; w <= (uint32_t)hi / 32; w++) {
      uint32_t a = w == lo / 32 ? lo % 32 : 0, z = w == hi / 32 ? hi % 32 : 31;
      uint32_t m = (z == 31 ? 0xffffffffu : ((2u << z) - 1)) & (0xffffffffu << a);
      n += (uint64_t)__builtin_popcount(it->vals[w] & m);
    }
    return n;
  }
  uint64_t csz = span_of(level) / 256, n = 0;
  for (uint64_t ci = lo / csz; ci <= hi / csz; ci++) {
    uint64_t base = ci * csz;
    uint64_t clo = lo > base ? lo - base : 0, chi = hi < base + csz - 1 ? hi - base : csz - 1;
    n += popcount_rec(&it->childs[ci], level + 1, clo, chi);
  }
  return n;
}

// First index in [lo, hi] of a leaf whose bit is b, or -1.
int64_t leaf_find(const Item *it, uint32_t lo, uint32_t hi, bool b) {
  for (uint32_t w = lo / 32; w <= hi / 32; w++) {
    if (!((it->vals_any[b] >> w) & 1u)) continue;  // no bit b in this word
    uint32_t a = w == lo / 32 ? lo % 32 : 0, z = w == hi / 32 ? hi % 32 : 31;
    uint32_t m = (z == 31 ? 0xffffffffu : ((2u << z) - 1)) & (0xffffffffu << a);
    uint32_t v = (b ? it->vals[w] : ~it->vals[w]) & m;
    if (v) return (int64_t)(w * 32 + (uint32_t)__builtin_ctz(v));
  }
  return -1;
}

// First offset in [lo, hi] whose bit is b, or -1.
int64_t find_rec(const Item *it, int level, uint64_t lo, uint64_t hi, bool b) {
  // In a uniform item the first match is lo itself. The signed 64-bit result keeps -1 apart from
  // offset 0xffffffff.
  if (item_is_uniform(it)) return item_uniform_val(it) == b ? (int64_t)lo : -1;
  if (level == 3) return leaf_find(it, (uint32_t)lo, (uint32_t)hi, b);
  uint64_t csz = span_of(level) / 256;
  for (uint64_t ci = lo / csz; ci <= hi / csz; ci++) {
    uint64_t base = ci * csz;
    uint64_t clo = lo > base ? lo - base : 0, chi = hi < base + csz - 1 ? hi - base : csz - 1;
    int64_t r = find_rec(&it->childs[ci], level + 1, clo, chi, b);
    if (r >= 0) return (int64_t)base + r;
  }
  return -1;
}

bool item_is_valid_recursively(const Item *it, int level) {
  for (uint32_t w = 0; w < 8; w++) {
    bool has1 = it->vals[w] != 0, has0 = it->vals[w] != 0xffffffffu;
    if (((it->vals_any[1] >> w) & 1u) != has1 || ((it->vals_any[0] >> w) & 1u) != has0) return false;
  }
  if ((it->vals_any[0] | it->vals_any[1]) != 0xff) return false;
  if (it->mixed_childs_num > 256) return false;
  if (level == 3) return it->childs == nullptr && it->mixed_childs_num == 0;
  if (!it->childs) return it->mixed_childs_num == 0;
  if (item_is_uniform(it)) return false;  // a uniform item keeps no array
  uint32_t mixed = 0;
  for (uint32_t i = 0; i < 256; i++) {
    const Item *c = &it->childs[i];
    if (!item_is_valid_recursively(c, level + 1)) return false;
    // The parent's bit is compared for uniform children only; for a mixed child it may be out of
    // date.
    if (!item_is_uniform(c)) mixed++;
    else if (item_uniform_val(c) != item_get_bit(it, i)) return false;
  }
  return mixed == it->mixed_childs_num;
}

void item_free_recursively(Item *it, int level) {
  if (level == 3 || !it->childs) return;
  for (int i = 0; i < 256; i++) item_free_recursively(&it->childs[i], level + 1);
  free(it->childs);
  it->childs = nullptr;
}

}  // namespace

void wrap32_bool_map_construct(Wrap32BoolMap *self, bool b) {
  INIT_LIST_HEAD(&self->free_childs[0]);
  INIT_LIST_HEAD(&self->free_childs[1]);
  item_set_uniform(&self->root, b);
}

void wrap32_bool_map_destruct(Wrap32BoolMap *self) {
  // Leaf items never own arrays; a leaf-level item's union may still hold stale bytes, so
  // only levels 0 to 2 are walked.
  item_free_recursively(&self->root, 0);
  for (auto &fl : self->free_childs) {
    while (!list_empty(&fl)) {
      struct list_head *l = fl.next;
      list_del2(l);
      free((Item *)l);
    }
  }
}

bool wrap32_bool_map_is_valid(const Wrap32BoolMap *self) { return item_is_valid_recursively(&self->root, 0); }

bool wrap32_bool_map_vals_all_same(const Wrap32BoolMap *self) { return item_is_uniform(&self->root); }

bool wrap32_bool_map_vals_all(const Wrap32BoolMap *self, bool b) {
  return item_is_uniform(&self->root) && item_uniform_val(&self->root) == b;
}

bool wrap32_bool_map_get(const Wrap32BoolMap *self, wrap32_t val) {
  const Item *it = &self->root;
  for (int level = 0; level < 3; level++) {
    // Without an array the whole span has one value. Otherwise key 0x01020304 leads through
    // children 1, 2 and 3 to bit 4 of the leaf.
    if (!it->childs) return item_uniform_val(it);
    it = &it->childs[(val >> (8 * (3 - level))) & 0xffu];
  }
  return item_get_bit(it, val & 0xffu);
}

void wrap32_bool_map_set(Wrap32BoolMap *self, wrap32_t val, bool b) {
  // The common case of a mixed leaf that stays mixed: no item above it changes (a parent
  // only follows its children's uniformity), so the bit is set in place.
  Item *it = &self->root;
  for (int level = 0; level < 3 && it != nullptr; level++) {
    it = it->childs != nullptr ? &it->childs[(val >> (8 * (3 - level))) & 0xffu] : nullptr;
  }
  // A uniform leaf is left to the range path: changing a bit makes it mixed, and its parent must
  // count that.
  if (it != nullptr && !item_is_uniform(it)) {
    const uint32_t w = (val & 0xffu) / 32, m = 1u << (val % 32);
    const uint32_t old = it->vals[w];
    const uint32_t now = b ? old | m : old & ~m;
    // Uniform afterwards only if this word becomes all b and every other word already is.
    const uint8_t other = static_cast<uint8_t>(it->vals_any[!b] & ~(1u << w));
    // The bit just written is b, so one remaining !b bit keeps the leaf mixed. Setting key 0 when
    // the other 255 keys are already 1 gives other = 0 and now = 0xffffffff, and the range path
    // then collapses the leaf.
    if (other != 0 || now != (b ? 0xffffffffu : 0u)) {
      it->vals[w] = now;
      item_update_word_masks(it, w);
      return;
    }
  }
  wrap32_bool_map_set_range(self, val, val, b);
}

void wrap32_bool_map_set_range(Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b) {
  if (val_min <= val_max) {
    set_range_rec(self, &self->root, 0, val_min, val_max, b);
  } else {
    // From 0xfffffff0 to 0xf this sets 16 keys up to 0xffffffff, then 16 from 0. With val_min =
    // val_max + 1 the two pieces cover every key.
    set_range_rec(self, &self->root, 0, val_min, 0xffffffffull, b);
    set_range_rec(self, &self->root, 0, 0, val_max, b);
  }
}

bool wrap32_bool_map_get_range_all(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b) {
  if (val_min <= val_max) return range_all_rec(&self->root, 0, val_min, val_max, b);
  return range_all_rec(&self->root, 0, val_min, 0xffffffffull, b) && range_all_rec(&self->root, 0, 0, val_max, b);
}

bool wrap32_bool_map_get_range_any(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b) {
  return !wrap32_bool_map_get_range_all(self, val_min, val_max, !b);
}

uint32_t wrap32_bool_map_popcount(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max) {
  if (val_min <= val_max) return (uint32_t)popcount_rec(&self->root, 0, val_min, val_max);
  return (uint32_t)(popcount_rec(&self->root, 0, val_min, 0xffffffffull) + popcount_rec(&self->root, 0, 0, val_max));
}

int wrap32_bool_map_find_min_any(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b,
                                 wrap32_t *val) {
  // Most searches end in the leaf of val_min (a mixed one): looked at first, directly.
  const Item *leaf = &self->root;
  for (int level = 0; level < 3 && leaf != nullptr; level++) {
    leaf = leaf->childs != nullptr ? &leaf->childs[(val_min >> (8 * (3 - level))) & 0xffu] : nullptr;
  }
  if (leaf != nullptr && !item_is_uniform(leaf)) {
    const uint32_t lo = val_min & 0xffu;
    // Unsigned subtraction gives the right distance across 0: for 0xfffffff0 to 0xf, rest is 31
    // while 15 keys follow in the leaf, so hi is 255. Comparing low bytes instead would fail for a
    // range that goes all the way round and ends in this leaf before val_min.
    const uint32_t rest = val_max - val_min;  // keys of the range after val_min, in wrap order
    const uint32_t hi = rest < 255 - lo ? lo + rest : 255;
    const int64_t i = leaf_find(leaf, lo, hi, b);
    if (i >= 0) {
      *val = (val_min & ~0xffu) | (wrap32_t)i;
      return 0;
    }
    if (hi - lo == rest) return -1;  // the range ends inside this leaf
  }
  int64_t r;
  if (val_min <= val_max) {
    r = find_rec(&self->root, 0, val_min, val_max, b);
  } else {
    r = find_rec(&self->root, 0, val_min, 0xffffffffull, b);
    if (r < 0) r = find_rec(&self->root, 0, 0, val_max, b);
  }
  if (r < 0) return -1;
  *val = (wrap32_t)r;
  return 0;
}

int wrap32_bool_map_find_max_all(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b,
                                 wrap32_t *val) {
  wrap32_t f;
  // The run of b ends just before the first key with !b. The subtraction below may wrap: a run
  // from 0xfffffff0 with f = 0 ends at 0xffffffff.
  if (wrap32_bool_map_find_min_any(self, val_min, val_max, !b, &f) != 0) {
    *val = val_max;
    return 0;
  }
  if (f == val_min) return -1;
  *val = f - 1;
  return 0;
}
