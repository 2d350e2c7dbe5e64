/*
 * Stores records in a tree with 256 children per inner item, choosing the child at each level by
 * one byte of the hash, lowest byte first. An item with childs_num 0 is a leaf whose list holds
 * records of a single hash; otherwise childs_num is the number of its non-empty children. Adding
 * splits a leaf only when two different hashes meet in it, and removing gives a block back once
 * its last child is empty. The table functions on top turn pairs and keys into nodes and hashes by
 * byte offsets.
 */
#include "common/HashTable.h"

#include <cstdio>
#include <cstdlib>

#include "common/list_utils.h"

namespace {

typedef HashTreeItem Item;

// For 0x12345678, d = 0 gives 0x78 and d = 1 gives 0x56; d must stay below 4.
inline uint32_t hash_byte(uint32_t hash, uint32_t d) { return (hash >> (8 * d)) & 0xffu; }

Item *block_take(HashTree *tree) {
  if (!list_empty(&tree->blocks)) {
    struct list_head *l = tree->blocks.next;
    list_del(l);
    Item *block = container_of(l, Item, nodes);
    // Only the first item needs resetting, since its list served as the link; the other 255 are
    // still empty leaves.
    INIT_LIST_HEAD(&block[0].nodes);
    return block;
  }
  g_hash_tree_blocks_allocated.fetch_add(1, std::memory_order_relaxed);
  Item *block = (Item *)malloc(256 * sizeof(Item));
  for (int i = 0; i < 256; i++) {
    block[i].childs_num = 0;
    INIT_LIST_HEAD(&block[i].nodes);
  }
  return block;
}

// The block's items are all empty leaves; the first one's list links it into `blocks`.
void block_give(HashTree *tree, Item *block) { list_add(&block[0].nodes, &tree->blocks); }

// Frees blocks only. The records in the leaves belong to the caller, and the item itself lies in
// its parent's block or in the tree.
void item_free(Item *item) {
  if (item->childs_num == 0) return;
  for (int i = 0; i < 256; i++) item_free(&item->childs[i]);
  free(item->childs);
}

bool item_is_valid(const Item *item, uint32_t depth) {
  if (item->childs_num == 0) {
    const struct list_head *h = &item->nodes;
    if (!h->next || !h->prev) return false;
    bool first = true;
    uint32_t hash = 0;
    for (const struct list_head *p = h->next; p != h; p = p->next) {
      if (p->next->prev != p || p->prev->next != p) return false;
      const HashTableNode *n = container_of(p, HashTableNode, list);
      if (first) hash = n->hash, first = false;
      else if (n->hash != hash) return false;
    }
    return true;
  }
  // Four levels use up all 32 bits of the hash, so an item at depth 4 can only be a leaf.
  if (item->childs_num > 256 || depth >= 4) return false;
  uint32_t non_empty = 0;
  for (int i = 0; i < 256; i++) {
    const Item *c = &item->childs[i];
    if (c->childs_num > 0 || !list_empty(&c->nodes)) non_empty++;
    if (!item_is_valid(c, depth + 1)) return false;
  }
  return non_empty == item->childs_num;
}

void item_printf(const Item *item, int depth) {
  printf("{");
  if (item->childs_num > 0) {
    printf(".childs = {\n");
    for (int i = 0; i < 256; i++) {
      const Item *c = &item->childs[i];
      if (c->childs_num == 0 && list_empty(&c->nodes)) continue;
      // Empty children are left out, and the index printed is the hash byte that leads to the
      // child.
      printf("%*s[0x%02x] = ", 4 * (depth + 1), "", i);
      item_printf(c, depth + 1);
      printf("\n");
    }
    printf("%*s},", 4 * depth, "");
  } else if (!list_empty(&item->nodes)) {
    printf(" .hash = 0x%08x, ", container_of(item->nodes.next, HashTableNode, list)->hash);
  }
  printf("}");
}

}  // namespace

void hash_tree_construct(HashTree *tree) {
  INIT_LIST_HEAD(&tree->blocks);
  tree->depth_0_item.childs_num = 0;
  INIT_LIST_HEAD(&tree->depth_0_item.nodes);
}

void hash_tree_destruct(HashTree *tree) {
  item_free(&tree->depth_0_item);  // nothing when empty
  tree->depth_0_item.childs_num = 0;
  INIT_LIST_HEAD(&tree->depth_0_item.nodes);
  // The link sits in item 0 of each block, so container_of yields the very pointer malloc
  // returned.
  while (!list_empty(&tree->blocks)) {
    struct list_head *l = tree->blocks.next;
    list_del(l);
    free(container_of(l, Item, nodes));
  }
}

bool hash_tree_is_empty(const HashTree *tree) {
  return tree->depth_0_item.childs_num == 0 && list_empty(&tree->depth_0_item.nodes);
}

struct list_head *hash_tree_get(HashTree *tree, uint32_t hash) {
  Item *item = &tree->depth_0_item;
  for (uint32_t d = 0; item->childs_num > 0; d++) item = &item->childs[hash_byte(hash, d)];
  if (list_empty(&item->nodes)) return nullptr;
  // The path proves only the bytes used so far. A lone record with hash 0x101 sits in the root,
  // where a search for 0x201 also ends, so the full hash must be compared.
  return container_of(item->nodes.next, HashTableNode, list)->hash == hash ? &item->nodes : nullptr;
}

void hash_tree_add(HashTree *tree, HashTableNode *node) {
  Item *item = &tree->depth_0_item, *parent = nullptr;
  uint32_t d = 0;
  for (; item->childs_num > 0; d++) {
    parent = item;
    item = &item->childs[hash_byte(node->hash, d)];
  }
  // Repeats while both hashes share the next byte. Adding 0x201 to a root that holds 0x101 splits
  // twice: byte 0 is 0x01 for both, then byte 1 sends them to children 1 and 2. Different 32-bit
  // hashes differ in some byte, so this ends within four levels.
  for (;;) {
    if (list_empty(&item->nodes)) {
      list_add_tail(&node->list, &item->nodes);
      if (parent) parent->childs_num++;
      return;
    }
    uint32_t existing = container_of(item->nodes.next, HashTableNode, list)->hash;
    if (existing == node->hash) {
      list_add_tail(&node->list, &item->nodes);
      return;
    }
    // Split: the existing records move one level down, by byte d of their hash.
    Item *block = block_take(tree);
    list_splice_init(&item->nodes, &block[hash_byte(existing, d)].nodes);
    item->childs = block;
    // Counts the child that received the existing records; the new record's child is counted when
    // it lands in an empty leaf.
    item->childs_num = 1;
    parent = item;
    item = &block[hash_byte(node->hash, d)];
    d++;
  }
}

void hash_tree_remove(HashTree *tree, HashTableNode *node) {
  // The root and at most four levels below it.
  Item *path[5];
  Item *item = &tree->depth_0_item;
  int depth = 0;
  path[0] = item;
  for (uint32_t d = 0; item->childs_num > 0; d++) {
    item = &item->childs[hash_byte(node->hash, d)];
    path[++depth] = item;
  }
  // The node must be in this tree with its hash unchanged since the add, because the path above
  // was found from that hash.
  list_del(&node->list);
  if (!list_empty(&item->nodes)) return;
  for (int i = depth - 1; i >= 0; i--) {
    Item *p = path[i];
    // A parent with other non-empty children stops the climb; otherwise its whole block is empty
    // and can be reused.
    if (--p->childs_num > 0) return;
    block_give(tree, p->childs);
    INIT_LIST_HEAD(&p->nodes);  // an empty leaf again
  }
}

bool hash_tree_is_valid(const HashTree *tree) {
  const struct list_head *b = &tree->blocks;
  if (!b->next || !b->prev) return false;
  return item_is_valid(&tree->depth_0_item, 0);
}

void hash_tree_printf(const HashTree *tree) {
  item_printf(&tree->depth_0_item, 0);
  printf("\n");
}

bool hash_table_config_is_valid(const HashTableConfig *config) {
  return config && config->key_hash_func && config->key_is_equal_func;
}

void hash_table_construct(HashTable *table, const HashTableConfig *config) {
  table->offset_from_pair_to_node = config->offset_from_pair_to_node;
  table->offset_from_pair_to_key = config->offset_from_pair_to_key;
  // Lets a search step from a list link straight to the key: with the node at 8 and the key at 32,
  // the distance is 24.
  table->offset_from_list_to_key = config->offset_from_pair_to_key - config->offset_from_pair_to_node;
  table->key_hash_func = config->key_hash_func;
  table->key_is_equal_func = config->key_is_equal_func;
  hash_tree_construct(&table->tree);
}

void hash_table_destruct(HashTable *table) { hash_tree_destruct(&table->tree); }

// Equal keys are not rejected; hash_table_get then returns the one added first.
void hash_table_add(HashTable *table, HashTablePair pair) {
  HashTableNode *node = (HashTableNode *)((char *)pair + table->offset_from_pair_to_node);
  node->hash = table->key_hash_func((char *)pair + table->offset_from_pair_to_key);
  hash_tree_add(&table->tree, node);
}

HashTablePair hash_table_get(HashTable *table, HashTableKey key) {
  struct list_head *head = hash_tree_get(&table->tree, table->key_hash_func(key));
  if (!head) return nullptr;
  // Different keys can share a hash, so each record's key is compared. The offsets count from the
  // list link, which therefore has to be the first member of HashTableNode.
  for (struct list_head *p = head->next; p != head; p = p->next) {
    if (table->key_is_equal_func((char *)p + table->offset_from_list_to_key, key))
      return (char *)p - table->offset_from_pair_to_node;
  }
  return nullptr;
}

void hash_table_remove(HashTable *table, HashTablePair pair) {
  hash_tree_remove(&table->tree, (HashTableNode *)((char *)pair + table->offset_from_pair_to_node));
}

bool hash_table_is_empty(const HashTable *table) { return hash_tree_is_empty(&table->tree); }
bool hash_table_is_valid(const HashTable *table) { return table && hash_tree_is_valid(&table->tree); }
void hash_table_printf(const HashTable *table) { hash_tree_printf(&table->tree); }
