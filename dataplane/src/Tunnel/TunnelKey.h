// The keys of a tunnel and of a peer, shared by the whole tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A tunnel: this device, the other device and the tunnel id (0 to 255 in use; one byte on
// the wire).
struct TunnelKey {
  uint16_t dev_id;
  uint16_t peer_dev_id;
  uint32_t tunnel_id;
};

// A peer, its group and its status record.
struct TunnelPeerKey {
  uint16_t dev_id;
  uint16_t peer_dev_id;
};

static inline uint32_t tunnel_key_hash(const TunnelKey* k) {
  return static_cast<uint32_t>(k->dev_id) + k->peer_dev_id + k->tunnel_id;
}

static inline bool tunnel_key_is_equal(const TunnelKey* a, const TunnelKey* b) {
  return a->dev_id == b->dev_id && a->peer_dev_id == b->peer_dev_id && a->tunnel_id == b->tunnel_id;
}

// Writes "tunnels[dev_id,peer_dev_id,tunnel_id]" into str (n bytes, cut to fit).
static inline char* tunnel_key_to_str(const TunnelKey* k, char* str, size_t n) {
  snprintf(str, n, "tunnels[%u,%u,%u]", static_cast<unsigned>(k->dev_id), static_cast<unsigned>(k->peer_dev_id),
           static_cast<unsigned>(k->tunnel_id));
  return str;
}

static inline uint32_t tunnel_peer_key_hash(const TunnelPeerKey* k) {
  return static_cast<uint32_t>(k->dev_id) + k->peer_dev_id;
}

static inline bool tunnel_peer_key_is_equal(const TunnelPeerKey* a, const TunnelPeerKey* b) {
  return a->dev_id == b->dev_id && a->peer_dev_id == b->peer_dev_id;
}

// Writes "peers[dev_id,peer_dev_id]" into str (n bytes, cut to fit).
static inline char* tunnel_peer_key_to_str(const TunnelPeerKey* k, char* str, size_t n) {
  snprintf(str, n, "peers[%u,%u]", static_cast<unsigned>(k->dev_id), static_cast<unsigned>(k->peer_dev_id));
  return str;
}
