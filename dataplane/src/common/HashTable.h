// HashTable: intrusive map from a key embedded in a user record (the "pair") to that
// record, with a caller-given 32-bit hash and equality. It never rehashes: its buckets are
// the leaves of a HashTree, a 256-ary trie over the hash's bytes (least significant
// first) that grows only where hashes collide on their first bytes. No locks: a table
// belongs to one handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/list.h"

typedef const void *HashTableKey;
typedef void *HashTablePair;

struct HashTableNode {
  struct list_head list;  // among records of equal hash
  uint32_t hash;
};

struct HashTreeItem {
  uint32_t childs_num;  // non-empty children; 0 for a leaf
  union {
    struct list_head nodes;  // leaf: records whose hashes share the bytes so far
    HashTreeItem *childs;    // inner: 256 items
  };
};

struct HashTree {
  struct list_head blocks;  // freed blocks, linked through their first item
  HashTreeItem depth_0_item;
};

typedef uint32_t (*HashTableKeyHashFunc)(HashTableKey key);
typedef bool (*HashTableKeyIsEqualFunc)(HashTableKey a, HashTableKey b);

struct HashTableConfig {
  ptrdiff_t offset_from_pair_to_node;
  ptrdiff_t offset_from_pair_to_key;
  HashTableKeyHashFunc key_hash_func;
  HashTableKeyIsEqualFunc key_is_equal_func;
};

struct HashTable {
  ptrdiff_t offset_from_pair_to_node;
  ptrdiff_t offset_from_pair_to_key;
  ptrdiff_t offset_from_list_to_key;  // key offset minus node offset
  HashTableKeyHashFunc key_hash_func;
  HashTableKeyIsEqualFunc key_is_equal_func;
  HashTree tree;
};

// Blocks allocated by all trees of the process (a diagnostic).
inline std::atomic<uint64_t> g_hash_tree_blocks_allocated{0};

void hash_tree_construct(HashTree *tree);
// Frees the recycled blocks; the tree must be empty.
void hash_tree_destruct(HashTree *tree);
bool hash_tree_is_empty(const HashTree *tree);
// The leaf list of records with exactly this hash, or null.
struct list_head *hash_tree_get(HashTree *tree, uint32_t hash);
// node->hash already set.
void hash_tree_add(HashTree *tree, HashTableNode *node);
void hash_tree_remove(HashTree *tree, HashTableNode *node);
bool hash_tree_is_valid(const HashTree *tree);
void hash_tree_printf(const HashTree *tree);

bool hash_table_config_is_valid(const HashTableConfig *config);
void hash_table_construct(HashTable *table, const HashTableConfig *config);
void hash_table_destruct(HashTable *table);
// Adds pair without looking for an equal key (check with hash_table_get first).
void hash_table_add(HashTable *table, HashTablePair pair);
// The first record whose key equals key, or null.
HashTablePair hash_table_get(HashTable *table, HashTableKey key);
void hash_table_remove(HashTable *table, HashTablePair pair);
bool hash_table_is_empty(const HashTable *table);
bool hash_table_is_valid(const HashTable *table);
void hash_table_printf(const HashTable *table);
