// TunnelPeer: a peer device from the configuration.  Started, it asks the module for one
// client tunnel per link: tunnel i runs over link i towards the peer's address i.
#pragma once

#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "Tunnel/TunnelKey.h"

struct TunnelMod;

struct TunnelPeerConfig {
  TunnelPeerConfigInfo info;
  struct TunnelMod* mod;
  TunnelPeerKey key;  // {module dev_id, the peer's dev_id}
};

struct TunnelPeer {
  TunnelPeerConfigInfo info;
  TunnelPeerKey key;
  struct TunnelMod* mod;
  char name[64];  // "peers[%u,%u]"
};

// A configured peer of device dev_id: it passes its descriptor (device id, at most 16
// addresses, each a valid address) and its id is neither 0 nor dev_id.
bool tunnel_peer_config_is_valid(const TunnelPeerConfigInfo* info, uint16_t dev_id);
TunnelPeer* tunnel_peer_new(const TunnelPeerConfig* config);
void tunnel_peer_delete(TunnelPeer* peer);
// Asks the module for the peer's tunnels (on the module's worker, while it adds the peer).
void tunnel_peer_run(TunnelPeer* peer);
