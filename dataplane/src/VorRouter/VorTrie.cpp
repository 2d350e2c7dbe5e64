/*
 * Keeps prefixes as paths of address bits from the root, so a prefix of length n sits n steps
 * down. Insert and remove share one exact walk and differ in whether missing nodes are made, while
 * the query descends by itself and keeps the deepest info it passes. Removal only clears a node,
 * so memory is given back only when the whole tree is deleted.
 */
#include "VorRouter/VorTrie.h"

#include <arpa/inet.h>

#include <new>

tsTrie_node* new_tree_node() { return new (std::nothrow) tsTrie_node{{nullptr, nullptr}, false, nullptr}; }

namespace {

// The node of ip/len, made on the way when `make`; null when absent (or out of memory).
tsTrie_node* walk(tsTrie_node* root, in_addr_t ip, uint32_t len, bool make) {
  if (len > 32) len = 32;
  uint32_t h = ntohl(ip);
  tsTrie_node* node = root;
  for (uint32_t i = 0; i < len && node != nullptr; i++) {
    uint32_t bit = (h >> (31 - i)) & 1u;
    if (node->child[bit] == nullptr && make) node->child[bit] = new_tree_node();
    node = node->child[bit];
  }
  return node;
}

}  // namespace

void* ip_route_tree_insert(tsTrie_node* root, in_addr_t ip, uint32_t mask_len, void* info) {
  tsTrie_node* node = walk(root, ip, mask_len, true);
  if (node == nullptr) return nullptr;
  void* old = node->is_leaf ? node->info : nullptr;
  node->is_leaf = true;
  node->info = info;
  return old;
}

void* ip_route_tree_remove(tsTrie_node* root, in_addr_t ip, uint32_t mask_len) {
  tsTrie_node* node = walk(root, ip, mask_len, false);
  if (node == nullptr || !node->is_leaf) return nullptr;
  void* old = node->info;
  node->is_leaf = false;
  node->info = nullptr;
  return old;
}

void* ip_route_tree_query(const tsTrie_node* root, in_addr_t ip) {
  uint32_t h = ntohl(ip);
  const tsTrie_node* node = root;
  void* candidate = nullptr;
  for (uint32_t i = 0; node != nullptr; i++) {
    // A leaf with a null info is passed over, so a shorter prefix still answers.
    if (node->is_leaf && node->info != nullptr) candidate = node->info;
    // Depth 32 is a /32's node, looked at above before the stop; no address bit is left to choose
    // a child.
    if (i == 32) break;
    node = node->child[(h >> (31 - i)) & 1u];
  }
  return candidate;
}

void ip_route_tree_delete(tsTrie_node* root) {
  if (root == nullptr) return;
  ip_route_tree_delete(root->child[0]);
  ip_route_tree_delete(root->child[1]);
  delete root;
}
