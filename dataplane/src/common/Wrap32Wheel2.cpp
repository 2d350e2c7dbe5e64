/*
 * Keeps caller-owned nodes ordered by 32-bit key in a tree with one layer per key byte; nodes with
 * equal keys share a leaf, in order of arrival. The used children of an item form a ring in key
 * order, so an iterator, which is the path from root to leaf, steps sideways, climbs at an end and
 * descends again. Adding creates the missing part of a path, and removal returns emptied blocks to
 * free lists kept per layer. Add and the remove functions maintain val_min and val_max, which mean
 * nothing while the wheel is empty.
 */
#include "common/Wrap32Wheel2.h"

#include <cstdlib>

namespace {

typedef Wrap32Wheel2Item Item;

inline bool item_is_used(const Item *item) { return item->list.next != nullptr; }
inline Item *item_of_list(struct list_head *l) { return (Item *)l; }  // list is the first member
inline uint32_t key_byte(wrap32_t val, uint32_t layer) { return (val >> (8 * (4 - layer))) & 0xffu; }
inline uint32_t item_index(const Item *parent, const Item *child) { return (uint32_t)(child - parent->childs); }

// The key of the leaf path[4], from the positions along the path: the same as the key
// stored in its nodes, without reading them (they live in the stored records, which are
// often far from cache when a walk passes them).
inline wrap32_t path_val(Item *const *path) {
  wrap32_t v = 0;
  for (uint32_t layer = 1; layer <= 4; layer++) v = (v << 8) | item_index(path[layer - 1], path[layer]);
  return v;
}

Item *block_new(uint8_t layer) {
  g_wrap32_wheel2_blocks_allocated.fetch_add(1, std::memory_order_relaxed);
  Item *block = (Item *)calloc(256, sizeof(Item));
  // calloc leaves list.next null, which marks a child as unused. The layer is written once and
  // stays with the block, so block_give can read the right free list from item 0.
  for (int i = 0; i < 256; i++) {
    block[i].layer = layer;
    if (layer == 4) INIT_LIST_HEAD(&block[i].nodes);
  }
  return block;
}

Item *block_take(Wrap32Wheel2 *wheel, uint8_t layer) {
  struct list_head *fl = &wheel->free_childs[layer - 1];
  if (!list_empty(fl)) {
    struct list_head *l = fl->next;
    list_del(l);  // the first item's link held the block in the free list
    return item_of_list(l);
  }
  return block_new(layer);
}

void block_give(Wrap32Wheel2 *wheel, Item *block) {
  list_add(&block[0].list, &wheel->free_childs[block[0].layer - 1]);
}

// Used child with the smallest index above x (circular), x itself excluded.
uint32_t next_used_circular(const Item *parent, uint32_t x) {
  // Scans the rest of x's group of four, then lets m skip groups without used children. With x =
  // 10 and children 2 and 8 used, s is 3, groups 0 and 2 become bits 61 and 63 of r, and ng = (3 +
  // 61) & 63 = 0 leads to child 2. At least one child must be used, since __builtin_ctzll(0) is
  // undefined.
  uint32_t g = x >> 2;
  for (uint32_t i = x + 1; i < (g + 1) * 4; i++)
    if (item_is_used(&parent->childs[i])) return i;
  uint64_t m = parent->m;
  uint32_t s = (g + 1) & 63;
  // s = 0 has its own case because shifting by 64 is undefined.
  uint64_t r = (m >> s) | (s ? (m << (64 - s)) : 0);
  // r's bit k is group (s + k) & 63; group g itself is bit 63 (its lower part).
  uint32_t ng = (s + (uint32_t)__builtin_ctzll(r)) & 63;
  uint32_t lim = ng == g ? x : ng * 4 + 4;
  for (uint32_t i = ng * 4; i < lim; i++)
    if (item_is_used(&parent->childs[i])) return i;
  return x;  // unreachable while another child is used
}

// Key order of children x and y of a parent of layer `layer`: negative when x comes first.
inline int child_cmp(uint32_t layer, uint32_t x, uint32_t y) {
  // Top bytes are ordered round the circle: 0x02 comes after 0xfe, as the difference is 4. This
  // holds while they lie within 127 of each other. Lower layers share the top byte and compare
  // plainly.
  return layer == 0 ? (int)(int8_t)(uint8_t)(x - y) : (int)x - (int)y;
}

void link_child(Item *parent, uint32_t x) {
  Item *child = &parent->childs[x];
  uint32_t f = parent->first_child_id, l = parent->last_child_id;
  Item *first = &parent->childs[f];
  Item *last = &parent->childs[l];
  int df = child_cmp(parent->layer, x, f), dl = child_cmp(parent->layer, x, l);
  if (df < 0 && (parent->layer != 0 || dl < 0)) {
    // The ring has no head, so the place before the first child is also the place after the last;
    // the id updated next decides which end moved.
    __list_add(&child->list, &last->list, &first->list);
    parent->first_child_id = (uint8_t)x;
  } else if (dl > 0 && (parent->layer != 0 || df > 0)) {
    __list_add(&child->list, &last->list, &first->list);
    parent->last_child_id = (uint8_t)x;
  } else if (parent->layer == 0 && df <= 0 && dl <= 0) {
    __list_add(&child->list, &last->list, &first->list);
    parent->first_child_id = (uint8_t)x;
  } else {
    Item *succ = &parent->childs[next_used_circular(parent, x)];
    __list_add(&child->list, succ->list.prev, &succ->list);
  }
  parent->m |= 1ull << (x >> 2);
}

// Descends from the root to the leaf of val, creating what is missing.
Item *path_create(Wrap32Wheel2 *wheel, wrap32_t val) {
  Item *item = &wheel->root;
  for (uint32_t layer = 1; layer <= 4; layer++) {
    uint32_t x = key_byte(val, layer);
    if (!item->childs) {
      item->childs = block_take(wheel, (uint8_t)layer);
      Item *child = &item->childs[x];
      // An only child is linked to itself: a ring of one, whose non-null link marks it used.
      child->list.next = child->list.prev = &child->list;
      item->first_child_id = item->last_child_id = (uint8_t)x;
      item->m = 1ull << (x >> 2);
    } else if (!item_is_used(&item->childs[x])) {
      link_child(item, x);
    }
    item = &item->childs[x];
  }
  return item;
}

// Fills path[0..4] for val; path[4] null when the key is absent.
void path_find(Wrap32Wheel2 *wheel, wrap32_t val, Item **path) {
  Item *item = &wheel->root;
  path[0] = item;
  for (uint32_t layer = 1; layer <= 4; layer++) {
    if (!item->childs) {
      for (; layer <= 4; layer++) path[layer] = nullptr;
      return;
    }
    Item *child = &item->childs[key_byte(val, layer)];
    if (!item_is_used(child)) {
      for (; layer <= 4; layer++) path[layer] = nullptr;
      return;
    }
    path[layer] = item = child;
  }
}

// Tests no childs pointer: a used item above the leaves has a used child, because removal drops
// emptied items at once. From the root, the wheel must not be empty.
void descend_first(Item **path, uint32_t from_layer) {
  for (uint32_t layer = from_layer; layer < 4; layer++)
    path[layer + 1] = &path[layer]->childs[path[layer]->first_child_id];
}
void descend_last(Item **path, uint32_t from_layer) {
  for (uint32_t layer = from_layer; layer < 4; layer++)
    path[layer + 1] = &path[layer]->childs[path[layer]->last_child_id];
}

// Removes the emptied leaf path[4] and every ancestor that it leaves empty.
void path_remove_leaf(Wrap32Wheel2 *wheel, Item **path) {
  for (int layer = 4; layer >= 1; layer--) {
    Item *item = path[layer];
    Item *parent = path[layer - 1];
    uint32_t x = item_index(parent, item);
    if (parent->first_child_id == parent->last_child_id) {
      // An only child leaves its parent empty, so the block is given back and the loop climbs. The
      // links are cleared before that because this may be item 0, whose link then holds the block
      // in the free list.
      item->list.next = item->list.prev = nullptr;
      if (item->layer == 4) item->nodes_num = 0, INIT_LIST_HEAD(&item->nodes);
      else item->childs = nullptr, item->m = 0;
      block_give(wheel, parent->childs);
      parent->childs = nullptr;
      parent->m = 0;
      continue;
    }
    Item *prev = item_of_list(item->list.prev);
    Item *next = item_of_list(item->list.next);
    uint32_t pi = item_index(parent, prev), ni = item_index(parent, next);
    list_del(&item->list);
    if (item->layer == 4) item->nodes_num = 0, INIT_LIST_HEAD(&item->nodes);
    // Used children of one group are neighbours in the ring, so both sides tell enough. Removing 9
    // between 7 and 12 clears bit 2 of m; between 7 and 10 the bit stays.
    if ((pi >> 2) != (x >> 2) && (ni >> 2) != (x >> 2)) parent->m &= ~(1ull << (x >> 2));
    if (parent->first_child_id == x) parent->first_child_id = (uint8_t)ni;
    if (parent->last_child_id == x) parent->last_child_id = (uint8_t)pi;
    return;
  }
}

wrap32_t leftmost_val(Wrap32Wheel2 *wheel) {
  Item *path[5];
  path[0] = &wheel->root;
  descend_first(path, 0);
  return path_val(path);
}
wrap32_t rightmost_val(Wrap32Wheel2 *wheel) {
  Item *path[5];
  path[0] = &wheel->root;
  descend_last(path, 0);
  return path_val(path);
}

void free_tree(Item *item) {
  if (item->layer == 4 || !item->childs) return;
  for (int i = 0; i < 256; i++) free_tree(&item->childs[i]);
  free(item->childs);
  item->childs = nullptr;
}

}  // namespace

void wrap32_wheel2_construct(Wrap32Wheel2 *wheel) {
  wheel->val_min = wheel->val_max = 0;
  wheel->root = Item{};
  wheel->root.layer = 0;
  for (auto &fl : wheel->free_childs) INIT_LIST_HEAD(&fl);
}

void wrap32_wheel2_destruct(Wrap32Wheel2 *wheel) {
  free_tree(&wheel->root);  // an empty wheel has nothing attached
  for (auto &fl : wheel->free_childs) {
    while (!list_empty(&fl)) {
      struct list_head *l = fl.next;
      list_del(l);
      free(item_of_list(l));
    }
  }
}

void wrap32_wheel2_add(Wrap32Wheel2 *wheel, Wrap32Wheel2Node *node) {
  // Asked before path_create, which puts a leaf into the tree. The bounds of an empty wheel are
  // leftovers to be replaced, not compared with.
  bool was_empty = wrap32_wheel2_is_empty(wheel);
  Item *leaf = path_create(wheel, node->val);
  list_add_tail(&node->list, &leaf->nodes);
  leaf->nodes_num++;
  if (was_empty) {
    wheel->val_min = wheel->val_max = node->val;
  } else if (wrap32_lt(node->val, wheel->val_min)) {
    wheel->val_min = node->val;
  } else if (wrap32_gt(node->val, wheel->val_max)) {
    wheel->val_max = node->val;
  }
}

void wrap32_wheel2_add_not_exist(Wrap32Wheel2 *wheel, Wrap32Wheel2Node *node, bool *is_exist) {
  *is_exist = wrap32_wheel2_get(wheel, node->val) != nullptr;
  if (!*is_exist) wrap32_wheel2_add(wheel, node);
}

Wrap32Wheel2Item *wrap32_wheel2_get(Wrap32Wheel2 *wheel, wrap32_t val) {
  Item *path[5];
  path_find(wheel, val, path);
  return path[4];
}

void wrap32_wheel2_remove(Wrap32Wheel2 *wheel, Wrap32Wheel2Node *node) {
  Item *path[5];
  // The node must be linked in this wheel with the val it was added under, because the leaf found
  // here is used without a test.
  path_find(wheel, node->val, path);
  Item *leaf = path[4];
  list_del(&node->list);
  // Other nodes with this key keep the leaf, so tree and bounds stay as they are.
  if (--leaf->nodes_num != 0) return;
  path_remove_leaf(wheel, path);
  if (wrap32_wheel2_is_empty(wheel)) return;
  if (node->val == wheel->val_min) wheel->val_min = leftmost_val(wheel);
  if (node->val == wheel->val_max) wheel->val_max = rightmost_val(wheel);
}

size_t wrap32_wheel2_remove_le(Wrap32Wheel2 *wheel, wrap32_t val, struct list_head *list) {
  size_t n = 0;
  if (wrap32_wheel2_is_empty(wheel) || wrap32_gt(wheel->val_min, val)) return 0;
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val_min(wheel);
  while (it.items[4] && wrap32_le(path_val(it.items), val)) {
    // Count and nodes are taken before the removal, which resets both in the leaf. Keys go from
    // the low end, so val_max stays right as long as one is left.
    n += it.items[4]->nodes_num;
    list_splice_tail_init(&it.items[4]->nodes, list);
    wrap32_wheel2_iter_remove_next(wheel, &it);
  }
  if (it.items[4]) wheel->val_min = path_val(it.items);
  return n;
}

size_t wrap32_wheel2_remove_range(Wrap32Wheel2 *wheel, wrap32_t min, wrap32_t max, struct list_head *list) {
  if (wrap32_wheel2_is_empty(wheel) || wrap32_lt(wheel->val_max, min) || wrap32_gt(wheel->val_min, max)) return 0;
  // Here the range covers the front of the wheel. Otherwise a key below min survives, so val_min
  // stands and the wheel is not empty when rightmost_val runs.
  if (wrap32_ge(wheel->val_min, min)) return wrap32_wheel2_remove_le(wheel, max, list);
  size_t n = 0;
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val_ge(wheel, min);
  while (it.items[4] && wrap32_le(path_val(it.items), max)) {
    n += it.items[4]->nodes_num;
    list_splice_tail_init(&it.items[4]->nodes, list);
    wrap32_wheel2_iter_remove_next(wheel, &it);
  }
  if (n && wrap32_le(wheel->val_max, max)) wheel->val_max = rightmost_val(wheel);
  return n;
}

size_t wrap32_wheel2_remove_first_n(Wrap32Wheel2 *wheel, size_t n, struct list_head *list) {
  size_t moved = 0;
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val_min(wheel);
  while (moved < n && it.items[4]) {
    Item *leaf = it.items[4];
    // With n = 5 and leaves of 3 and 4 nodes, the first leaf is removed, two nodes leave the
    // second, and the second leaf's key becomes val_min.
    if (leaf->nodes_num <= n - moved) {
      moved += leaf->nodes_num;
      list_splice_tail_init(&leaf->nodes, list);
      wrap32_wheel2_iter_remove_next(wheel, &it);
    } else {
      while (moved < n) {
        list_move_tail(leaf->nodes.next, list);
        leaf->nodes_num--;
        moved++;
      }
    }
  }
  if (it.items[4]) wheel->val_min = path_val(it.items);
  return moved;
}

Wrap32Wheel2Iter wrap32_wheel2_iter_from_val_min(Wrap32Wheel2 *wheel) {
  // A zeroed iterator has a null items[4], which the loops and step functions read as the end.
  Wrap32Wheel2Iter it{};
  if (wrap32_wheel2_is_empty(wheel)) return it;
  it.items[0] = &wheel->root;
  descend_first(it.items, 0);
  return it;
}

Wrap32Wheel2Iter wrap32_wheel2_iter_from_val_max(Wrap32Wheel2 *wheel) {
  Wrap32Wheel2Iter it{};
  if (wrap32_wheel2_is_empty(wheel)) return it;
  it.items[0] = &wheel->root;
  descend_last(it.items, 0);
  return it;
}

Wrap32Wheel2Iter wrap32_wheel2_iter_from_val(Wrap32Wheel2 *wheel, wrap32_t val) {
  Wrap32Wheel2Iter it{};
  path_find(wheel, val, it.items);
  return it;
}

Wrap32Wheel2Iter wrap32_wheel2_iter_from_val_ge(Wrap32Wheel2 *wheel, wrap32_t val) {
  Wrap32Wheel2Iter it{};
  if (wrap32_wheel2_is_empty(wheel)) return it;
  it.items[0] = &wheel->root;
  for (uint32_t layer = 0; layer < 4; layer++) {
    Item *item = it.items[layer];
    uint32_t x = key_byte(val, layer + 1);
    Item *child = &item->childs[x];
    if (item_is_used(child)) {
      it.items[layer + 1] = child;
      continue;
    }
    // The key's byte is absent here: the answer is the first key of the next used child,
    // or of the next subtree above.
    uint32_t f = item->first_child_id, l = item->last_child_id;
    if (child_cmp(layer, x, f) < 0 && (layer != 0 || child_cmp(layer, x, l) < 0)) {
      it.items[layer + 1] = &item->childs[f];
    } else if (child_cmp(layer, x, l) > 0 || (layer == 0 && child_cmp(layer, x, f) <= 0)) {
      // After the last child: step to the next key after this whole subtree.
      if (layer == 0) return Wrap32Wheel2Iter{};
      // Going to the last leaf before the gap lets one step forward climb out of the subtree. With
      // keys 0x105 and 0x200 stored, a search for 0x107 stands on 0x105 and moves to 0x200.
      it.items[layer + 1] = &item->childs[l];
      descend_last(it.items, layer + 1);
      wrap32_wheel2_iter_next(&it);
      return it;
    } else {
      it.items[layer + 1] = &item->childs[next_used_circular(item, x)];
    }
    descend_first(it.items, layer + 1);
    return it;
  }
  return it;
}

void wrap32_wheel2_iter_next(Wrap32Wheel2Iter *iter) {
  if (!iter->items[4]) return;
  for (int layer = 4; layer >= 1; layer--) {
    Item *item = iter->items[layer];
    Item *parent = iter->items[layer - 1];
    // The last child is told by its id, since its ring link leads back to the first. The climb
    // ends at the lowest layer with a later sibling, whose smallest key comes next.
    if (item_index(parent, item) != parent->last_child_id) {
      iter->items[layer] = item_of_list(item->list.next);
      descend_first(iter->items, (uint32_t)layer);
      return;
    }
  }
  iter->items[4] = nullptr;
}

void wrap32_wheel2_iter_prev(Wrap32Wheel2Iter *iter) {
  if (!iter->items[4]) return;
  for (int layer = 4; layer >= 1; layer--) {
    Item *item = iter->items[layer];
    Item *parent = iter->items[layer - 1];
    if (item_index(parent, item) != parent->first_child_id) {
      iter->items[layer] = item_of_list(item->list.prev);
      descend_last(iter->items, (uint32_t)layer);
      return;
    }
  }
  iter->items[4] = nullptr;
}

void wrap32_wheel2_iter_remove_next(Wrap32Wheel2 *wheel, Wrap32Wheel2Iter *iter) {
  // The successor is found first, as removal clears the links needed to reach it. Its path stays
  // valid because the ancestors it shares still have a used child, so their blocks are not given
  // back. The iterator must stand on a leaf, and the bounds are left to the caller.
  Wrap32Wheel2Iter next = *iter;
  wrap32_wheel2_iter_next(&next);
  path_remove_leaf(wheel, iter->items);
  *iter = next;
}
