// TunnelModStatus: the process-wide board of the tunnel engine's peers and tunnels, kept
// by the message bus as its tunnel status kind.  The tunnel module and the groups post
// messages (tunnel_mod_status_msg_new + vor_msg_bus_update); the bus applies them on its
// own worker through g_vor_msg_slot_tunnel_mod_status and visits the visitors whose filter
// matches.  Readers outside the engine query it synchronously.
//
// Threads: the board, its visitors and last_msg are touched only on the bus worker.
// Posting is any thread; the queries block their caller and must not run on the bus
// worker (the bus refuses that: it would wait for itself).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "Tunnel/TunnelKey.h"
#include "VorMsgBus/VorMsgBus.h"
#include "common/Pool.h"
#include "common/Type.h"
#include "common/list.h"

enum TunnelModStatusEvent : uint32_t {
  TUNNEL_MOD_STATUS_ADD_PEER = 1,
  TUNNEL_MOD_STATUS_REMOVE_PEER = 2,
  TUNNEL_MOD_STATUS_UPDATE_PEER_IS_SENDABLE = 4,
  TUNNEL_MOD_STATUS_ADD_TUNNEL = 8,
  TUNNEL_MOD_STATUS_REMOVE_TUNNEL = 16,
  TUNNEL_MOD_STATUS_UPDATE_TUNNEL_IS_SENDABLE = 32,
  TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY = 64,
};
constexpr uint32_t TUNNEL_MOD_STATUS_PEER_EVENTS = 7;
constexpr uint32_t TUNNEL_MOD_STATUS_TUNNEL_EVENTS = 120;
constexpr uint32_t TUNNEL_MOD_STATUS_EVENT_NUM = 7;

union TunnelModStatusMsgBody {
  struct { TunnelPeerKey key; bool is_sendable; } add_peer;
  struct { TunnelPeerKey key; } remove_peer;
  struct { TunnelPeerKey key; bool is_sendable; } update_peer_is_sendable;
  struct { TunnelKey key; IfName ifname; bool is_sendable; } add_tunnel;
  struct { TunnelKey key; } remove_tunnel;
  struct { TunnelKey key; bool is_sendable; } update_tunnel_is_sendable;
  struct {
    TunnelKey key;
    uint32_t rtt_us;
    uint32_t send_speed_bytes_per_sec;
    uint32_t recv_speed_bytes_per_sec;
  } update_tunnel_quantity;
};

struct TunnelModStatusMsg {
  Pool2Node node;
  VorMsg msg;
  TunnelModStatusEvent event;
  TunnelModStatusMsgBody body;
};

struct TunnelModStatusMsgConfig {
  VorMsgConfig msg;
  TunnelModStatusEvent event;
  TunnelModStatusMsgBody body;
};

struct TunnelStatus {
  struct list_head list;  // in its peer's tunnels
  TunnelKey key;
  IfName ifname;
  bool is_sendable;
  uint32_t rtt_us;
  uint32_t send_speed_bytes_per_sec;
  uint32_t recv_speed_bytes_per_sec;
};

struct TunnelPeerStatus {
  struct list_head list;  // in the board's peers_list
  TunnelPeerKey key;
  bool is_sendable;
  struct list_head tunnels;  // TunnelStatus in order of adding
  uint32_t tunnels_num;
};

struct TunnelModStatusVisitorConfig {
  VorMsgBusVisitorConfig visitor;
  uint32_t events;
  bool is_dev_id;
  uint16_t dev_id;
  bool is_peer_dev_id;
  uint16_t peer_dev_id;
  bool is_tunnel_id;
  uint32_t tunnel_id;
};

struct TunnelModStatusVisitor {
  VorMsgBusVisitor visitor;  // first: the bus hands this pointer back
  struct list_head list;     // in the board's visitors
  uint32_t events;
  bool is_dev_id;
  uint16_t dev_id;
  bool is_peer_dev_id;
  uint16_t peer_dev_id;
  bool is_tunnel_id;
  uint32_t tunnel_id;
};

struct TunnelModStatus {
  struct list_head visitors;
  TunnelModStatusMsg* last_msg;  // the message applied last; valid until the next one
  std::unordered_map<uint32_t, TunnelPeerStatus*> peers;  // by dev_id << 16 | peer_dev_id
  struct list_head peers_list;
  uint32_t peers_num;
  std::unordered_map<uint64_t, TunnelStatus*> tunnels;
  uint32_t refused_num;  // duplicate additions and messages about unknown records
};

// Detached copies for readers outside the engine.
struct TunnelStatus2 {
  IfName ifname;
  bool is_sendable;
  uint32_t rtt_us;
  uint32_t send_speed_bytes_per_sec;
  uint32_t recv_speed_bytes_per_sec;
};
struct TunnelPeerStatus2Tunnel {
  uint32_t tunnel_id;
  IfName ifname;
  bool is_sendable;
  uint32_t rtt_us;
  uint32_t send_speed_bytes_per_sec;
  uint32_t recv_speed_bytes_per_sec;
};
struct TunnelPeerStatus2 {
  bool is_sendable;
  uint32_t tunnels_num;
  TunnelPeerStatus2Tunnel tunnels[];  // tunnels_num entries, one allocation with the header
};

extern TunnelModStatus g_tunnel_mod_status;
extern const VorMsgSlot g_vor_msg_slot_tunnel_mod_status;
extern Pool2 g_tunnel_mod_status_msg_pool;

// Once at start-up after the thread pool (and before the tunnel modules); destruct for
// tests, after the bus is gone.
void tunnel_mod_status_global_construct();
void tunnel_mod_status_global_destruct();

bool tunnel_mod_status_event_is_valid(uint32_t event);
// A message from the pool; post it with vor_msg_bus_update(&g_vor_msg_bus, ...).  The board
// keeps it after applying it (returning the previous one to the pool), so the config's
// remove hook must not free it.
VorMsg* tunnel_mod_status_msg_new(const TunnelModStatusMsgConfig* config);
// A visitor for the bus (subscribe or query).  The owner frees it with
// tunnel_mod_status_visitor_delete once the bus is done with it (its remove hook, or the
// return of vor_msg_bus_visitor_query_sync).
TunnelModStatusVisitor* tunnel_mod_status_visitor_new(const TunnelModStatusVisitorConfig* config);
void tunnel_mod_status_visitor_delete(TunnelModStatusVisitor* visitor);

// Synchronous queries; not on the bus worker.  visit(object, board) runs on the bus worker.
void tunnel_mod_status_visit(void* object, void (*visit)(void* object, TunnelModStatus* board));
// A copy of one peer or tunnel, null when the board has none; free with the delete.
TunnelPeerStatus2* tunnel_peer_status2_new_from_query(TunnelPeerKey key);
void tunnel_peer_status2_delete(TunnelPeerStatus2* status);
TunnelStatus2* tunnel_status2_new_from_query(TunnelKey key);
void tunnel_status2_delete(TunnelStatus2* status);

// Convenience posters used by the engine (any thread).
void tunnel_mod_status_post_add_peer(TunnelPeerKey key, bool is_sendable);
void tunnel_mod_status_post_update_peer_is_sendable(TunnelPeerKey key, bool is_sendable);
void tunnel_mod_status_post_add_tunnel(TunnelKey key, const char* ifname, bool is_sendable);
void tunnel_mod_status_post_update_tunnel_is_sendable(TunnelKey key, bool is_sendable);
void tunnel_mod_status_post_update_tunnel_quantity(TunnelKey key, uint32_t rtt_us, uint32_t send_speed,
                                                   uint32_t recv_speed);
