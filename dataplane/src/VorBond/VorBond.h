// The data plane's device object: the WAN links, the up and down flow controllers, the
// endpoint, the LAN side's host record and the tunnel port block, wired to each other; and
// the preparation of the host's network for them (sysctls, the LAN interface, policy
// routing, connection marks, the drop rule of the tunnel ports) with its undo.
//
// The process has one, built on a pool worker by vorbond's start-up: construct, prepare
// the host, run.  It is never stopped; only the host changes are undone at exit
// (vor_bond_net_cleanup).
//
// Every host command runs through the process runner from an argument vector (each
// configured interface name, table, mark and address is one argument no shell reads);
// sysctls are written to /proc/sys directly.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include <atomic>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "LAN/BpfProgMod.h"
#include "LAN/LANMod.h"
#include "Tunnel/TunnelMod.h"
#include "VorRouter/VorFIB.h"
#include "VorRouter/VorRouter.h"
#include "common/FlowController2.h"
#include "common/PortRange.h"
#include "common/Queue8.h"

struct VorEndpoint;

inline constexpr size_t VOR_BOND_NAME_SIZE = 64;

// One WAN interface that carries tunnels.
struct Link {
  uint32_t id;  // its index, 0 to 15
  char ifname[16];
  uint32_t ifindex;  // 0 when the system does not know the name
  NetDevLayer layer;
  NetDevIOConfigInfo io_config_info;
};

struct LinkConfig {
  LinkConfigInfo info;
  uint32_t id;
};

// The host side of the first LAN: the interface the device prepares and its routing.
struct VorBondLan {
  char ifname[16];
  char peer_ifname[16];
  in_addr_t ip;  // network order: the subnet address plus the device id
  char ip_str[16];
  SubNet subnet;
  char rt_table[16];
  char fwmark[16];
  uint32_t mtu;
  NetDevLayer layer;  // always L2: a non-veth LAN is a TAP device
  bool is_hosted;
  NetDevIOConfigInfo io_config_info;
};

struct VorBond {
  char name[VOR_BOND_NAME_SIZE];  // "d%u" with the device id
  dev_id_t dev_id;
  Link links[VOR_BOND_LINKS_MAX];
  uint32_t links_num;
  VorEndpoint* endpoint;
  FlowController2 up_flow_controller;
  FlowController2 down_flow_controller;
  VorBondLan lan;
  PortRange tunnel_ports;  // the tunnel module's port block (network order)
  TunnelMod tunnel_mod;
  // What the tunnel module keeps by pointer: its view of the links and their I/O settings.
  TunnelNetInfoLink tunnel_links[VOR_BOND_LINKS_MAX];
  NetDevIOConfigInfo link_ios[VOR_BOND_LINKS_MAX];
  // The endpoint's down-queue slot of each tunnel receive line, taken by the line itself on
  // its first batch (each entry is touched by its line's worker only).
  Queue8Slot* endpoint_down_slots;
  bool* endpoint_down_slots_is_set;
  uint32_t endpoint_down_slots_num;
  VorRouter router;
  LANMod lan_mod;
  bool lan_mod_is_built;
  BpfProgMod bpf_prog_mod;
  bool bpf_prog_mod_is_built;
  // The forwarding-table reader of the "fib" thread.
  VorFIBReader fib_reader;
};

bool link_config_is_valid(const LinkConfig* config);
// Zeroes the link, copies id, layer, io and ifname, and looks the interface index up.
void link_construct(Link* link, const LinkConfig* config);
// Turns generic XDP off on the interface; an XDP link then gets its queue count set to
// its thread count (a failure is logged at ERROR).
void link_run(Link* link);

// The LAN address: the subnet address plus `dev_id` in host order.  0, or -1 with the reason
// in `error_str` when that address leaves the subnet's host part (it would fall into the
// next subnet, or be the subnet's broadcast address), so the configuration is refused.
int vor_bond_lan_ip_from(const SubNet* subnet, dev_id_t dev_id, in_addr_t* ip, char* error_str, size_t n);

// Passes the descriptor's checks and the LAN address check above.
bool vor_bond_config_is_valid(const VorBondConfigInfo* config, char* error_str, size_t n);

// Builds the device from `config` (which must be valid): name, links, flow controllers,
// the endpoint record, the LAN host record and the tunnel port block.  On a pool worker.
void vor_bond_construct(VorBond* dev, const VorBondConfigInfo* config);
// Prepares the host (see vor_bond_net_cleanup for what is undone).  Failed commands are
// logged and the next one runs.
void vor_bond_net_init(const VorBond* dev);
// Runs the links, then the components that exist, and routes the LAN subnet to the LAN.
void vor_bond_run(VorBond* dev);
// The "fib" thread's body: re-reads /var/vor/fib.json every 3 s into the router.
void vor_bond_fib_proc(VorBond* dev);
// Adds a configured tunnel peer: the tunnel module opens its tunnels and registers the peer
// with the endpoint, which then accepts its down connections.  Any thread.
void vor_bond_peer_add(VorBond* dev, const TunnelPeerConfigInfo* peer);
// Removes what vor_bond_net_init added: generic XDP on XDP links and the LAN's peer, the
// drop rule of the tunnel ports, the LAN's routing table and "pref 9000" rule (unless the
// LAN is hosted), the four CONNMARK rules and the "pref 90" rule; with a non-hosted LAN the
// interfaces the preparation made are deleted too, and every sysctl it wrote is set back
// to the value it had before.  Called by vorbond after the exit signal.
void vor_bond_net_cleanup(const VorBond* dev);

// Writes `value` to /proc/sys/<key> (key with '/' separators).  0, or -1 logged at NOTICE.
int sysctl_write(const char* key, const char* value);
