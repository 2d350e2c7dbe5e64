/*
 * Checks a configured peer, builds or frees its object, and asks the module for its client
 * tunnels. The object copies the configuration by value but keeps a plain pointer to the module,
 * so the module must still exist when tunnel_peer_run reads its link count.
 */
#include "Tunnel/TunnelPeer.h"

#include <cstdio>

#include "Tunnel/TunnelMod.h"
#include "common/log.h"

bool tunnel_peer_config_is_valid(const TunnelPeerConfigInfo* info, uint16_t dev_id) {
  if (info == nullptr || !tunnel_mod_config_passes("peer", info, &g_type_TunnelPeerConfigInfo)) return false;
  if (info->dev_id == 0 || info->dev_id == dev_id) {
    LOG_NOTICE("tunnel_mod config invalid: peer.dev_id %u, dev_id %u", info->dev_id, dev_id);
    return false;
  }
  return true;
}

TunnelPeer* tunnel_peer_new(const TunnelPeerConfig* c) {
  auto* peer = new TunnelPeer{};
  peer->info = c->info;
  peer->key = c->key;
  peer->mod = c->mod;
  tunnel_peer_key_to_str(&peer->key, peer->name, sizeof(peer->name));
  return peer;
}

void tunnel_peer_delete(TunnelPeer* peer) { delete peer; }

// One client tunnel per link: tunnel i over link i to address i.
void tunnel_peer_run(TunnelPeer* peer) {
  // The shorter list decides: 3 addresses over 2 links give tunnels 0 and 1.
  for (uint32_t i = 0; i < peer->info.sock_addrs_num && i < peer->mod->env.links_num; i++) {
    auto* a = new TunnelAddArg{};
    a->key = {peer->key.dev_id, peer->key.peer_dev_id, i};
    a->link_id = i;
    a->role = TUNNEL_ROLE_CLIENT;
    a->peer_addr = peer->info.sock_addrs[i];
    tunnel_mod_add_tunnel(peer->mod, a);
  }
}
