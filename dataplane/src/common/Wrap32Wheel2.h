// Wrap32Wheel2: ordered multiset of intrusive nodes keyed by a wrap32_t (due ticks,
// generation ticks, send times). A radix tree of four levels of 256 over the key's bytes,
// most significant first, with the used children of every item chained in key order, so
// that add, remove, min and "take everything up to" cost a bounded number of steps.
// Keys compare in wrap order: the top byte by its signed 8-bit difference, so every key
// in a wheel must lie within 2^31 - 2^24 of every other. Equal keys keep insertion order.
// One thread owns a wheel; it takes no lock. Child blocks are recycled, never freed while
// the wheel lives, so a steady working set allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/list.h"
#include "common/wrap.h"

// Embedded in the stored record.
struct Wrap32Wheel2Node {
  struct list_head list;  // among the nodes of one key
  wrap32_t val;           // the key
};

struct Wrap32Wheel2Item {
  struct list_head list;  // among the used siblings, in key order (no separate head)
  uint8_t layer;          // 0 root, 1 to 3 inner, 4 leaf
  uint8_t first_child_id;
  uint8_t last_child_id;
  union {
    struct {
      struct list_head nodes;
      size_t nodes_num;
    };
    struct {
      Wrap32Wheel2Item *childs;  // 256 items of the next layer, null when none is used
      uint64_t m;                // bit k: one of children 4k..4k+3 is used
    };
  };
};

struct Wrap32Wheel2 {
  wrap32_t val_min;  // smallest key present (stale when empty)
  wrap32_t val_max;  // largest key present (stale when empty)
  Wrap32Wheel2Item root;
  struct list_head free_childs[4];  // emptied child arrays of layers 1 to 4
};

struct Wrap32Wheel2Iter {
  Wrap32Wheel2Item *items[5];  // root .. leaf; items[4] null is the end
};

// Child blocks allocated by all wheels of the process (a diagnostic: a steady working
// set must not make it grow).
inline std::atomic<uint64_t> g_wrap32_wheel2_blocks_allocated{0};

void wrap32_wheel2_construct(Wrap32Wheel2 *wheel);
// Frees the recycled blocks; the wheel must be empty.
void wrap32_wheel2_destruct(Wrap32Wheel2 *wheel);
static inline bool wrap32_wheel2_is_empty(const Wrap32Wheel2 *wheel) { return wheel->root.childs == nullptr; }
// Inserts node (val already set) after the nodes of equal key.
void wrap32_wheel2_add(Wrap32Wheel2 *wheel, Wrap32Wheel2Node *node);
// As add, but when the key is present *is_exist becomes true and node is not inserted.
void wrap32_wheel2_add_not_exist(Wrap32Wheel2 *wheel, Wrap32Wheel2Node *node, bool *is_exist);
// The leaf item of val when it holds nodes, else null.
Wrap32Wheel2Item *wrap32_wheel2_get(Wrap32Wheel2 *wheel, wrap32_t val);
static inline wrap32_t wrap32_wheel2_item_val(const Wrap32Wheel2Item *item) {
  return ((const Wrap32Wheel2Node *)item->nodes.next)->val;
}
// Unlinks node (links set to null), pruning emptied items.
void wrap32_wheel2_remove(Wrap32Wheel2 *wheel, Wrap32Wheel2Node *node);
// Moves every node with key <= val to the end of list, in order; returns their number.
size_t wrap32_wheel2_remove_le(Wrap32Wheel2 *wheel, wrap32_t val, struct list_head *list);
// Moves every node with min <= key <= max to the end of list, in order.
size_t wrap32_wheel2_remove_range(Wrap32Wheel2 *wheel, wrap32_t min, wrap32_t max, struct list_head *list);
// Moves the first n nodes, in order, to the end of list.
size_t wrap32_wheel2_remove_first_n(Wrap32Wheel2 *wheel, size_t n, struct list_head *list);

Wrap32Wheel2Iter wrap32_wheel2_iter_from_val_min(Wrap32Wheel2 *wheel);
Wrap32Wheel2Iter wrap32_wheel2_iter_from_val_max(Wrap32Wheel2 *wheel);
// The path of a key that is present (end when absent).
Wrap32Wheel2Iter wrap32_wheel2_iter_from_val(Wrap32Wheel2 *wheel, wrap32_t val);
// The first key at or after val (end when none).
Wrap32Wheel2Iter wrap32_wheel2_iter_from_val_ge(Wrap32Wheel2 *wheel, wrap32_t val);
void wrap32_wheel2_iter_next(Wrap32Wheel2Iter *iter);
void wrap32_wheel2_iter_prev(Wrap32Wheel2Iter *iter);
static inline Wrap32Wheel2Item *wrap32_wheel2_iter_get(const Wrap32Wheel2Iter *iter) { return iter->items[4]; }
// Removes the current leaf item (which the caller has emptied) with its emptied
// ancestors and moves to the next key.
void wrap32_wheel2_iter_remove_next(Wrap32Wheel2 *wheel, Wrap32Wheel2Iter *iter);
