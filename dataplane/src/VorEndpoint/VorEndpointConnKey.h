// The key of an endpoint connection: the flow of payloads from one device to another under
// one connection id.  Carried in every packet as conn_key and used as a hash-table key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct VorEndpointConnKey {
  uint16_t src;     // dev_id_t of the sending device
  uint16_t dst;     // dev_id_t of the receiving device
  uint8_t conn_id;  // 0 to 63 (a 6-bit field of the COMMON header)
};

constexpr uint32_t VOR_ENDPOINT_CONN_ID_NUM = 64;
// Callers format keys into buffers of this size.
constexpr size_t VOR_ENDPOINT_CONN_KEY_STR_LEN = 32;

// True when the key is given, both devices are set and differ, and conn_id is below 64.
static inline bool vor_endpoint_conn_key_is_valid(const VorEndpointConnKey* key) {
  return key != nullptr && key->src != 0 && key->dst != 0 && key->src != key->dst &&
         key->conn_id < VOR_ENDPOINT_CONN_ID_NUM;
}

// src + dst + conn_id, added as unsigned 32-bit values.
static inline uint32_t vor_endpoint_conn_key_hash(const VorEndpointConnKey* key) {
  return static_cast<uint32_t>(key->src) + key->dst + key->conn_id;
}

static inline bool vor_endpoint_conn_key_is_equal(const VorEndpointConnKey* a, const VorEndpointConnKey* b) {
  return a->src == b->src && a->dst == b->dst && a->conn_id == b->conn_id;
}

// Writes "conns[src,dst,conn_id]" into str (n bytes, cut to fit) and returns str.
static inline char* vor_endpoint_conn_key_to_str(const VorEndpointConnKey* key, char* str, size_t n) {
  snprintf(str, n, "conns[%u,%u,%u]", static_cast<unsigned>(key->src), static_cast<unsigned>(key->dst),
           static_cast<unsigned>(key->conn_id));
  return str;
}
