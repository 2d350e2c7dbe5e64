// A binary prefix trie over the bits of IPv4 addresses, most significant bit first: the
// router's forwarding routes, the kernel's main-table routes and the SNAT rules each live in
// one.  The trie owns its nodes, never its infos.  Not thread-safe: one owner.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct tsTrie_node {
  tsTrie_node* child[2];  // 0 bit, 1 bit
  bool is_leaf;           // a prefix ends here
  void* info;             // what the prefix maps to
};

// An empty node; null when memory runs out.
tsTrie_node* new_tree_node();
// Files `info` under ip/mask_len (ip in network order; bits beyond the length are
// ignored); returns the info that the prefix held before, or null.  A length of 0 marks the
// root.  Lengths above 32 count as 32.
void* ip_route_tree_insert(tsTrie_node* root, in_addr_t ip, uint32_t mask_len, void* info);
// Takes the prefix out (its node stays, no longer a leaf) and returns its info, or null
// when the trie did not hold it.
void* ip_route_tree_remove(tsTrie_node* root, in_addr_t ip, uint32_t mask_len);
// The info of the longest prefix that holds ip (network order), or null.
void* ip_route_tree_query(const tsTrie_node* root, in_addr_t ip);
// Frees every node (post-order), root included; the infos are the caller's.
void ip_route_tree_delete(tsTrie_node* root);
