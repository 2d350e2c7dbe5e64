// TunnelGroup: every tunnel between this device and one peer device.  It makes the
// tunnels, decides which are sendable (from the first valid GROUP_RECV report until nothing
// has arrived for the sendable timeout), turns each report into the tunnel's metrics (RTT,
// transit range, rates, busy factor), keeps a weight (`scale`, bytes per round-robin turn)
// per sendable tunnel and spreads the peer's traffic over them by a byte-based deficit
// round robin.  Sendability and RTT changes are posted on the tunnel status board.
//
// The steps are plain functions on the group's state, driven on its worker (the module's
// handle wiring, or a test with explicit ticks).
//
// Decisions this code makes where the design leaves a choice:
// - LINK_DIFF busy factors: K is the total of scale x busy over every sendable node, like
//   its sibling totals B_s and B_r (not the last node's term alone), so that r and R
//   compare like with like.
// - TRANSIT_RANGE with a non-zero send rate keeps every scale as it is, and the
//   normalisation never divides by a total of 0.
// - The probe's loss estimate is capped at TUNNEL_PROBE_LOSS_PM_MAX (300, the top class
//   that still encodes): raising it past the last class would switch FEC off exactly when
//   loss is highest.
// - Tunnels per group are capped (TUNNEL_GROUP_TUNNELS_MAX) and new tunnels are limited to
//   TUNNEL_GROUP_ADD_PER_SEC per second: tunnel ids come from the network.
#pragma once

#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "Tunnel/Tunnel.h"
#include "ThreadPool/Handle.h"
#include "common/HashTable.h"
#include "common/Queue.h"
#include "common/Queue8.h"
#include "common/list.h"

constexpr uint32_t TUNNEL_GROUP_TUNNELS_NUM = 256;
constexpr uint32_t TUNNEL_GROUP_TUNNELS_MAX = 32;
constexpr uint32_t TUNNEL_GROUP_ADD_PER_SEC = 16;
constexpr uint32_t TUNNEL_GROUP_SCALE_DEFAULT = 15000;
constexpr uint32_t TUNNEL_PROBE_LOSS_PM_MAX = 300;
// Kept GROUP_SEND packets of a tunnel that is not sendable are dropped after this long.
constexpr int32_t TUNNEL_GROUP_SEND_MSG_KEEP_TICK = 30000;

struct TunnelNode {
  Tunnel* tunnel;
  uint32_t scale;
  uint32_t used_scale;
  tick32_t last_update_scale_tick_100us;
  struct list_head packets;
  uint32_t send_common_speed;
  double diff;
  double diff_transit;
  double diff_busy;
  wrap32_t max_transit_us_with_fix;
  wrap32_t rtt_us_with_fix;
  double adj;
  // The tunnel's receive rate, receive/send rate ratio and busy factor as the weights see
  // them: the last report's, lowered while its next report is overdue (see
  // tunnel_group_update_weights).
  uint32_t recv_speed_with_fix;
  double recv_send_speed_rate_with_fix;
  double busy_with_fix;
};

struct TunnelAddArg {
  struct list_head list;
  TunnelKey key;
  uint32_t link_id;
  TunnelRole role;
  SockAddr peer_addr;  // client only
};

struct TunnelGroupConfig {
  TunnelPeerKey key;
  TunnelGroupConfigInfo info;
  const TunnelEnv* env;
  bool enable_status;  // post on the tunnel status board (needs the bus)
  void* object;
  // Hands a list of COMMON packets to a tunnel's send half (the callee takes them).
  void (*send_in)(void* object, Tunnel* tunnel, struct list_head* packets);
  // A new tunnel was made (the module starts and registers it).
  void (*tunnel_added)(void* object, Tunnel* tunnel);
};

struct TunnelGroup {
  char name[64];
  TunnelPeerKey key;
  TunnelGroupConfig config;
  Tunnel* tunnels[TUNNEL_GROUP_TUNNELS_NUM];
  struct list_head tunnels_list;
  uint32_t tunnels_num;
  TunnelNode sendable_tunnel_nodes[TUNNEL_GROUP_TUNNELS_NUM];
  uint32_t sendable_tunnel_nodes_num;
  int32_t is_sendable_timeout_tick;
  double adjust_by_transit_scale;
  TunnelGroupAlg alg;
  uint32_t ag_tunnel_nodes_flag;
  uint32_t current_ag_tunnel_nodes_flag;
  TunnelNode* ag_tunnel_nodes[TUNNEL_GROUP_TUNNELS_NUM];
  uint32_t ag_tunnel_nodes_num;
  uint32_t ag_tunnel_node_id;
  std::atomic<bool> is_sendable;
  tick32_t update_is_sendable_timer_tick;
  bool is_update_is_sendable_timer;
  // Rate limit of new tunnels.
  tick32_t add_window_tick;
  uint32_t add_window_num;
  uint32_t refused_add_num;
  uint32_t dropped_num;  // packets dropped for want of a sendable tunnel
  // Runtime (tunnel_group_run).
  HashTableNode node;  // in the module's table
  Queue add_queue;                 // TunnelAddArg
  Queue in_group_recv_msg_queue;   // GROUP_RECV packets with their tunnel
  Queue8* send_queue;              // packet lists from the module
  Queue8Slot send_queue_slot;      // the module's producer slot
  struct list_head send_list;      // module's worker: in the module's list of groups of this pass
  struct list_head send_packets;   // module's worker: this pass's packets for the group
  TimerOneshot send_timer;
  TimerOneshot update_is_sendable_timer;
  Handle handle;
  bool is_running;
};

enum TunnelGroupEvent : uint32_t {
  TUNNEL_GROUP_SEND = 1,
  TUNNEL_GROUP_IN_GROUP_RECV_MSG = 2,
  TUNNEL_GROUP_UPDATE_IS_SENDABLE = 4,
  TUNNEL_GROUP_ADD = 8,
};

// Runtime: the group's handle on `worker_thread_id`.  The group starts each tunnel it
// makes through config.tunnel_added.
void tunnel_group_run(TunnelGroup* group, uint32_t worker_thread_id);
// Stops the handle; reports queued after that wait for tunnel_group_delete, which frees
// them with the queues (tunnel_group_runtime_destruct) once the tunnels have stopped.
void tunnel_group_stop(TunnelGroup* group);
void tunnel_group_runtime_destruct(TunnelGroup* group);
// Any thread: queues a tunnel request (the group takes arg).
void tunnel_group_add(TunnelGroup* group, TunnelAddArg* arg);
// A receive half's worker: queues a GROUP_RECV report of `packet->tunnel_id` (taken).
void tunnel_group_in_group_recv_msg(TunnelGroup* group, Packet* packet);
// The module's worker: queues a list of packets to spread (taken) with the module's slot.
void tunnel_group_send(TunnelGroup* group, struct list_head* packets, Queue8Slot* slot);

bool tunnel_group_config_is_valid(const TunnelGroupConfig* config);
TunnelGroup* tunnel_group_new(const TunnelGroupConfig* config);
// Frees the group and its tunnels (tests).
void tunnel_group_delete(TunnelGroup* group);

// Group worker.  Adds or updates a tunnel (the caller keeps arg).
void tunnel_group_add_impl(TunnelGroup* group, const TunnelAddArg* arg);
// The sendable timeout pass; leaves the next check in update_is_sendable_timer_tick.
void tunnel_group_update_is_sendable(TunnelGroup* group);
// Consumes one GROUP_RECV report of `tunnel` (the caller keeps the packet).
void tunnel_group_in_group_recv_msg_impl(TunnelGroup* group, Tunnel* tunnel, Packet* packet);
// Spreads a list of COMMON packets over the weighted tunnels (takes every packet).
void tunnel_group_spread(TunnelGroup* group, struct list_head* packets);
static inline bool tunnel_group_is_sendable(const TunnelGroup* group) {
  return group->is_sendable.load(std::memory_order_acquire);
}
// Finds the node of a tunnel, or null.
TunnelNode* tunnel_group_node_of(TunnelGroup* group, const Tunnel* tunnel);

// The weight rules over the sendable nodes at `now` (exposed for tests).
void tunnel_group_update_weights(TunnelGroup* group, tick32_t now);
