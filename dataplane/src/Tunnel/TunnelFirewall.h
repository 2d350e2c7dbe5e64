// TunnelFirewall: decides about datagrams whose key has no tunnel on this device.  An
// accepted sender gets a new server tunnel over the link the datagram came in on; the
// datagrams themselves are dropped.  Its handle runs on worker 0.
//
// Bound on what the network can make grow: at most TUNNEL_FIREWALL_REQUESTS_PER_SEC tunnel
// requests per second pass; every refusal is logged and counted.
#pragma once

#include <atomic>
#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "ThreadPool/Handle.h"
#include "common/Queue.h"
#include "common/list.h"

constexpr uint32_t TUNNEL_FIREWALL_REQUESTS_PER_SEC = 64;

struct TunnelMod;

struct TunnelFirewallConfig {
  TunnelFirewallConfigInfo info;
  struct TunnelMod* mod;
  const char* name_prefix;
};

struct TunnelFirewall {
  char name[64];  // "firewalls[%u]" with the module's dev_id
  struct TunnelMod* mod;
  TunnelFirewallAccessControlInfo access_control[TUNNEL_FIREWALL_DIRECT_NUM];
  Queue in_queue;
  Handle handle;
  tick32_t window_tick;
  uint32_t window_num;
  std::atomic<uint64_t> refused_num;
  std::atomic<uint64_t> accepted_num;
};

// The rules pass their descriptor.
bool tunnel_firewall_config_is_valid(const TunnelFirewallConfigInfo* info);
void tunnel_firewall_construct(TunnelFirewall* firewall, const TunnelFirewallConfig* config);
void tunnel_firewall_run(TunnelFirewall* firewall);
// Stops the handle and frees what waits in its queue (tests).
void tunnel_firewall_destruct(TunnelFirewall* firewall);
// Packets whose key has no tunnel (a receive line's worker); the list is taken.
void tunnel_firewall_in(TunnelFirewall* firewall, struct list_head* packets);
