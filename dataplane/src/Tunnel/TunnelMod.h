// TunnelMod: the hub of the bonding engine on one device.  It owns the tunnel I/O (the
// tunnel port or port block and one WAN packet device per link), the firewall, the
// configured peers, one group per peer device and the receive and send lines, and keeps
// what it knows of each link.  Its handle is woken by seven events; every other component
// talks to it through its queues:
//   SEND      upstream packets from the endpoint, sorted by destination into the groups;
//   FORWARD   packets the receive halves relay to another device, sorted the same way;
//   RECV      datagrams from the WAN packet devices, checked and keyed to receive lines;
//   ADD, ADD_TUNNEL, REGISTER_TUNNEL, UPDATE_DEV  peers, tunnels, line registration and
//             link address changes.
//
// Its I/O (TunnelIO) builds a packet device per link unless the caller hands in a
// TunnelNetDev of its own; received datagrams arrive through tunnel_mod_recv_channel_in.
// Link MACs and addresses come from the interface watcher (watch_net_info) or from
// tunnel_mod_update_dev_mac / _ips.  Configured peers are TunnelPeer records, datagrams
// of unknown tunnels go to the TunnelFirewall.
//
// Bounds on what the network can make grow: the firewall passes at most
// TUNNEL_FIREWALL_REQUESTS_PER_SEC tunnel requests per second, the module makes at most
// TUNNEL_MOD_GROUPS_MAX groups and TUNNEL_MOD_GROUPS_ADD_PER_SEC new ones per second for
// senders that are not configured peers, and each group at most TUNNEL_GROUP_TUNNELS_MAX
// tunnels; every refusal is logged and counted.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "NetDev/NetDev.h"
#include "NetInfo/NetInfoMod.h"
#include "common/PortRange.h"
#include "ThreadPool/Handle.h"
#include "Tunnel/Tunnel.h"
#include "Tunnel/TunnelFirewall.h"
#include "Tunnel/TunnelGroup.h"
#include "Tunnel/TunnelIO.h"
#include "Tunnel/TunnelLine.h"
#include "Tunnel/TunnelPeer.h"
#include "common/Queue.h"
#include "common/Queue7.h"
#include "common/Queue8.h"
#include "common/Type.h"

constexpr uint32_t TUNNEL_MOD_GROUPS_MAX = 256;
constexpr uint32_t TUNNEL_MOD_GROUPS_ADD_PER_SEC = 16;

enum TunnelModEvent : uint32_t {
  TUNNEL_MOD_SEND = 1,
  TUNNEL_MOD_FORWARD = 2,
  TUNNEL_MOD_RECV = 4,
  TUNNEL_MOD_ADD_TUNNEL = 8,
  TUNNEL_MOD_REGISTER_TUNNEL = 16,
  TUNNEL_MOD_ADD = 32,
  TUNNEL_MOD_UPDATE_DEV = 64,
};

struct TunnelModLinkInfo {
  struct ether_addr mac;
  in_addr_t ips[16];
  uint32_t ips_num;
  NetDevLayer layer;
};

struct TunnelModUpdateDevArg {
  struct list_head list;
  bool is_mac;
  uint32_t link_id;
  struct ether_addr mac;
  in_addr_t ips[16];
  uint32_t ips_num;
};

struct TunnelModAddArg {
  struct list_head list;
  TunnelPeerConfigInfo info;
};

struct TunnelModConfig {
  TunnelModConfigInfo info;
  uint16_t dev_id;
  MsgVerConfigInfo msg_ver;
  const TunnelNetInfoLink* links;
  uint32_t links_num;
  // Per link: a device of the caller's, or null to have the I/O build a packet device from
  // link_io[i] (the link's I/O settings) on the link's interface.
  TunnelNetDev* net_devs[TUNNEL_LINKS_MAX];
  const NetDevIOConfigInfo* link_io;
  FlowController2* up_flow_controller;
  FlowController2* down_flow_controller;
  // The endpoint's down path: local COMMON packets of a receive line (taken).
  void* endpoint;
  void (*endpoint_in_down)(void* endpoint, struct list_head* packets, uint32_t line_id);
  // Registers a peer device with the endpoint, so that it accepts down connections from it:
  // called on the module's worker for every peer the module makes a group for (a configured
  // peer, or a sender the firewall accepted), before any tunnel of that peer exists.
  void (*endpoint_peer_add)(void* endpoint, uint16_t peer_dev_id);
  bool enable_status;  // post on the tunnel status board
  // Subscribe at the interface watcher (g_net_info_mod): each link's MAC and addresses for
  // the module, each tunnel half's link MAC and, for a client, its peer's next hop, resolved
  // address and preferred source.
  bool watch_net_info;
};

// One tunnel's watcher subscriptions; both halves get what they report.
struct TunnelWatch {
  struct TunnelMod* mod;
  Tunnel* tunnel;
  uint32_t dev_subscriber_id;
  uint32_t peer_subscriber_id;
  bool is_peer;
  // What the subscriptions are for: the link, and for a peer subscription the address.
  uint32_t link_id;
  SockAddr peer_addr;
};

struct TunnelMod {
  uint16_t dev_id;
  char name[64];
  TunnelModConfig config;
  TunnelEnv env;
  uint32_t lines_num;
  TunnelIO io;
  TunnelFirewall firewall;
  std::unordered_map<uint32_t, TunnelGroup*> groups;  // module's worker only
  std::unordered_map<uint32_t, TunnelPeer*> peers;
  uint16_t default_nexthop_dev_id;
  TunnelRecvLine** tunnel_recv_lines;
  uint32_t* tunnel_recv_line_worker_thread_ids;
  uint32_t tunnel_recv_lines_num;
  TunnelSendLine** tunnel_send_lines;
  uint32_t* tunnel_send_line_worker_thread_ids;
  uint32_t tunnel_send_lines_num;
  struct list_head in_tunnel_recv_lines;
  TunnelModLinkInfo link_infos[TUNNEL_LINKS_MAX];  // written by the module's worker under link_lock
  std::mutex link_lock;                            // the groups read link_infos when they start a tunnel
  Queue8* send_queue;
  TimerOneshot send_timer;
  Queue7 forward_queue;
  TimerOneshot forward_timer;
  Queue8* recv_queue;
  TimerOneshot recv_timer;
  Queue add_queue;
  Queue add_tunnel_queue;
  Queue register_tunnel_queue;
  Queue update_dev_queue;
  Handle handle;
  // Rate limit of groups for senders that are not configured peers.
  tick32_t group_window_tick;
  uint32_t group_window_num;
  // Watcher subscriptions: the links' ids, every tunnel's record (made on the groups'
  // workers, under watch_lock), and how many are still live (their hooks count down).
  uint32_t dev_subscriber_ids[TUNNEL_LINKS_MAX];
  std::mutex watch_lock;
  std::vector<TunnelWatch*> watches;
  bool watches_closed;  // under watch_lock: destruct has unsubscribed; nothing subscribes again
  std::atomic<uint32_t> live_subscriptions;
  // Counters (module's worker; read after a sync in tests).
  uint64_t drop_unknown_nexthop_num;
  uint64_t drop_not_sendable_num;
  uint64_t drop_back_to_prevhop_num;
  uint64_t drop_recv_num;
  uint64_t refused_group_num;
};

// The module's configuration: its settings and message versions pass their descriptors
// (the checks of the configuration file), a device id, 1 to 16 links each with a device or
// its I/O settings, and no more lines than workers.  A refusal is logged with its reason.
bool tunnel_mod_config_is_valid(const TunnelModConfig* config);
// Checks one part of the settings against its descriptor; a refusal is logged as
// "tunnel_mod config invalid: <what><reason>" (the module and its I/O, peers and firewall).
bool tunnel_mod_config_passes(const char* what, const void* object, const Type* type);
// Builds the module in place (any thread; no handle runs yet).
void tunnel_mod_construct(TunnelMod* mod, const TunnelModConfig* config);
// Starts the firewall, the timers, the module's handle and the packet devices the I/O built
// (each told the tunnel ports).  Call it in the network namespace of the links when the
// I/O builds devices: their sockets are opened there.
void tunnel_mod_run(TunnelMod* mod);
// Stops every handle and frees what the module holds (tests; the daemon never stops it).
void tunnel_mod_destruct(TunnelMod* mod);

// Any thread.
void tunnel_mod_add(TunnelMod* mod, const TunnelPeerConfigInfo* peer);
void tunnel_mod_add_tunnel(TunnelMod* mod, TunnelAddArg* arg);
void tunnel_mod_register_tunnel(TunnelMod* mod, Tunnel* tunnel);
void tunnel_mod_update_dev_mac(TunnelMod* mod, uint32_t link_id, const struct ether_addr* mac);
void tunnel_mod_update_dev_ips(TunnelMod* mod, uint32_t link_id, const in_addr_t* ips, uint32_t ips_num);
// A producer slot of the SEND queue (one per endpoint up line, on its worker).
Queue8Slot tunnel_mod_send_queue_slot_get(TunnelMod* mod);
void tunnel_mod_send(TunnelMod* mod, struct list_head* packets, Queue8Slot* slot);
// A receive line's worker: relays packets to another device (slot = line id).
void tunnel_mod_forward(TunnelMod* mod, struct list_head* packets, uint32_t line_id);
// A packet device's receiver: one slot per receiver, then its batches (ip, ip_len, eth
// on L2 links, link_id and recv_tick_100us set).
Queue8Slot tunnel_mod_recv_queue_slot_get(TunnelMod* mod);
void tunnel_mod_recv_channel_in(TunnelMod* mod, struct list_head* packets, Queue8Slot* slot);
// The receive channel given to the packet devices the I/O builds.
NetDevRecvChannelConfig tunnel_mod_recv_channel_config(TunnelMod* mod);

// The module's global: the FEC decoder buffer pool (once at start-up).
void tunnel_mod_global_construct();
void tunnel_mod_global_destruct();
