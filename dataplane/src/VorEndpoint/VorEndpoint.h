// The endpoint: stands between the router and the tunnel module and works per connection
// (VorEndpointConnKey).
//
//   up:   router lines --up_queue--> endpoint handle --in_queue--> up line (one per
//         key hash mod lines_num) --> per connection FragUp --> marks on the upstream
//         FlowController2 --> tunnel module's send queue
//   down: tunnel receive lines --down_queue--> endpoint handle --in_queue--> down line -->
//         per connection SortMod (holding FragDown) --> router's down queue
//
// Threads: the endpoint's handle runs on one worker; each line's handle on its own worker
// (distinct among the lines of one direction).  A connection and its FragUp / SortMod are
// touched only by its line's handle.  Producers reach the endpoint only through Queue8
// slots, one per producing line.  Packets move in lists: whoever holds a list owns them.
//
// Down connections are made only for known source devices (registered with
// vor_endpoint_peer_add, or named by the forwarding routes through
// vor_endpoint_route_devs_set), at most conn_downs_max of them, and a connection idle for
// conn_down_idle_100us with nothing to release is freed (each holds a 3.5 MiB reassembly
// table).
#pragma once

#include <atomic>
#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "ThreadPool/Handle.h"
#include "VorEndpoint/FragUp.h"
#include "VorEndpoint/SortMod.h"
#include "VorEndpoint/VorEndpointConnKey.h"
#include "common/HashTable.h"
#include "common/Queue8.h"
#include "common/list.h"

struct FlowController2;

constexpr size_t VOR_ENDPOINT_NAME_LEN = 64;
// A set of device ids: bit d % 64 of word d / 64 stands for device d.
constexpr uint32_t VOR_ENDPOINT_DEV_ID_WORDS = 65536 / 64;
constexpr uint32_t VOR_ENDPOINT_CONN_DOWNS_MAX_DEFAULT = 256;
constexpr tick32_interval_t VOR_ENDPOINT_CONN_DOWN_IDLE_100US_DEFAULT = 600000;  // 60 s
// How often a down line looks for idle connections.
constexpr tick32_interval_t VOR_ENDPOINT_CONN_DOWN_IDLE_CHECK_100US = 10000;  // 1 s

// Where a line hands its output, and how it registers as a producer there: the tunnel
// module (tunnel_mod_send_queue_slot_get, tunnel_mod_send) upstream, the router
// (vor_router_down_queue_slot_get, vor_router_in_down) downstream.  queue_slot_get runs on
// the endpoint's worker when the line starts; in runs on the line's worker with that slot.
struct VorEndpointSink {
  void* object;
  Queue8Slot (*queue_slot_get)(void* object);
  void (*in)(void* object, struct list_head* packets, Queue8Slot* slot);
};

static inline bool vor_endpoint_sink_is_set(const VorEndpointSink* sink) {
  return sink->object != nullptr && sink->queue_slot_get != nullptr && sink->in != nullptr;
}

enum VorEndpointEvent : uint32_t { VOR_ENDPOINT_UP = 1, VOR_ENDPOINT_DOWN = 2 };
enum VorEndpointLineUpEvent : uint32_t { VOR_ENDPOINT_LINE_UP_IN = 1, VOR_ENDPOINT_LINE_UP_FRAG_UP_OUT = 2 };
enum VorEndpointLineDownEvent : uint32_t {
  VOR_ENDPOINT_LINE_DOWN_IN = 1,
  VOR_ENDPOINT_LINE_DOWN_SORT_OUT = 2,
  VOR_ENDPOINT_LINE_DOWN_IDLE = 4,
};

struct VorEndpointConfig {
  VorEndpointConfigInfo info;
  VorEndpointSink router;      // downstream output
  VorEndpointSink tunnel_mod;  // upstream output
  FlowController2* up_flow_controller;
  uint32_t conn_downs_max;                  // 0: VOR_ENDPOINT_CONN_DOWNS_MAX_DEFAULT
  tick32_interval_t conn_down_idle_100us;   // 0: VOR_ENDPOINT_CONN_DOWN_IDLE_100US_DEFAULT
};

struct VorEndpoint;

struct VorEndpointConnUpConfig {
  FragConfigInfo frag;
  VorEndpointConnKey key;
};

struct VorEndpointConnUp {
  char name[VOR_ENDPOINT_NAME_LEN];  // "conns[s,d,c].up"
  HashTableNode node;
  VorEndpointConnKey key;
  struct list_head frag_up_out_list;  // in the line's frag_up_out_conn_ups; null links when off it
  struct list_head in_list;           // in the line's in_conn_ups
  struct list_head in_packets;        // payloads of the current run
  FragUp frag_up;
};

struct VorEndpointConnDownConfig {
  SortModConfigInfo sort;
  VorEndpointConnKey key;
};

struct VorEndpointConnDown {
  char name[VOR_ENDPOINT_NAME_LEN];  // "conns[s,d,c].down"
  HashTableNode node;
  VorEndpointConnKey key;
  struct list_head sort_out_list;  // in the line's sort_out_conn_downs; null links when off it
  struct list_head in_list;        // in the line's in_conn_downs
  struct list_head all_list;       // in the line's conn_down_all
  struct list_head in_packets;
  tick32_t last_in_tick;           // last run that brought messages
  SortMod sort_mod;
};

struct VorEndpointLineUpConfig {
  FragConfigInfo frag;
  uint32_t line_id;
  uint32_t worker_thread_id;
  VorEndpointSink tunnel_mod;
  FlowController2* up_flow_controller;
};

struct VorEndpointLineUp {
  char name[VOR_ENDPOINT_NAME_LEN];  // "endpoint.line_ups[i]"
  struct list_head in_list;          // endpoint's in_line_ups (endpoint's worker)
  struct list_head in_packets;       // staging list (endpoint's worker)
  uint32_t line_id;
  VorEndpointSink tunnel_mod;
  FlowController2* up_flow_controller;
  HashTable conn_ups;
  VorEndpointConnUpConfig conn_up_config_template;
  struct list_head in_conn_ups;
  struct list_head frag_up_out_conn_ups;
  Queue8Slot send_queue_slot;  // in the tunnel module's send queue
  Queue8* in_queue;
  Queue8Slot in_queue_slot;  // the endpoint's
  TimerOneshot in_timer;
  TimerOneshot frag_up_out_timer;
  Handle handle;
};

struct VorEndpointLineDownConfig {
  SortModConfigInfo sort;
  uint32_t line_id;
  uint32_t worker_thread_id;
  VorEndpointSink router;
  VorEndpoint* endpoint;  // known peers and the connection budget
};

// Counters of a down line (written by its worker; any thread may read).
struct VorEndpointLineDownStats {
  std::atomic<uint64_t> drop_unknown_peer{0};
  std::atomic<uint64_t> drop_conn_full{0};
  std::atomic<uint64_t> conn_removed_idle{0};
};

struct VorEndpointLineDown {
  char name[VOR_ENDPOINT_NAME_LEN];  // "endpoint.line_downs[i]"
  struct list_head in_list;
  struct list_head in_packets;
  uint32_t line_id;
  VorEndpointSink router;
  VorEndpoint* endpoint;
  HashTable conn_downs;
  VorEndpointConnDownConfig conn_down_config_template;
  struct list_head in_conn_downs;
  struct list_head sort_out_conn_downs;
  struct list_head conn_down_all;
  uint32_t conn_downs_num;
  bool is_idle_timer_set;
  Queue8Slot down_queue_slot;  // in the router's down queue
  Queue8* in_queue;
  Queue8Slot in_queue_slot;
  TimerOneshot in_timer;
  TimerOneshot sort_out_timer;
  TimerOneshot idle_timer;
  Handle handle;
  VorEndpointLineDownStats stats;
};

struct VorEndpoint {
  char name[VOR_ENDPOINT_NAME_LEN];  // "endpoint"
  uint32_t lines_num;
  HashTable conn_line_infos;  // built empty; line selection does not consult it
  VorEndpointLineUp** line_ups;
  uint32_t* line_up_worker_thread_ids;
  uint32_t line_ups_num;
  VorEndpointLineUpConfig line_up_config_template;
  VorEndpointLineDown** line_downs;
  uint32_t* line_down_worker_thread_ids;
  uint32_t line_downs_num;
  VorEndpointLineDownConfig line_down_config_template;
  struct list_head in_line_ups;
  struct list_head in_line_downs;
  Queue8* up_queue;
  Queue8* down_queue;
  TimerOneshot up_timer;
  TimerOneshot down_timer;
  Handle handle;
  // Down connections: which source devices may have one (a peer, or a device the routes
  // name, reached through a next hop), how many exist, how many may.
  std::atomic<uint64_t> known_peers[VOR_ENDPOINT_DEV_ID_WORDS];
  std::atomic<uint64_t> route_devs[VOR_ENDPOINT_DEV_ID_WORDS];
  std::atomic<uint32_t> conn_downs_num;
  uint32_t conn_downs_max;
  tick32_interval_t conn_down_idle_100us;
};

// Storage for one endpoint (the device object allocates it before the tunnel module and the
// router, which keep its address); null when memory ran out.
VorEndpoint* vor_endpoint_alloc();
bool vor_endpoint_config_is_valid(const VorEndpointConfig* config);
// Builds the endpoint; its handle runs on the worker the scheduler gives SCHED_ENDPOINT.
// False when memory ran out.
bool vor_endpoint_construct(VorEndpoint* endpoint, const VorEndpointConfig* config);
// Starts the timers and the handle.
void vor_endpoint_run(VorEndpoint* endpoint);

// A producer slot of up_queue for the calling router line (one per line).  Any thread.
Queue8Slot vor_endpoint_up_queue_slot_get(VorEndpoint* endpoint);
// Hands a list of payloads over through the caller's slot (the list is left empty).  Each
// needs a valid conn_key, raw_payload with FRAG_UP_HEADROOM bytes of room in front,
// generate_tick and recv_tick_100us.  Owner of slot only.
void vor_endpoint_in_up(VorEndpoint* endpoint, struct list_head* packets, Queue8Slot* slot);
// The same downstream, for the tunnel receive lines: checked COMMON messages
// (packet_parse_check_is_valid) with conn_key, common_msg_hdr and recv_tick_100us.
Queue8Slot vor_endpoint_down_queue_slot_get(VorEndpoint* endpoint);
void vor_endpoint_in_down(VorEndpoint* endpoint, struct list_head* packets, Queue8Slot* slot);

// Allows (or no longer allows) down connections from device dev_id.  Any thread; the tunnel
// module registers every peer it makes a group for (TunnelModConfig::endpoint_peer_add).
void vor_endpoint_peer_add(VorEndpoint* endpoint, uint16_t dev_id);
void vor_endpoint_peer_remove(VorEndpoint* endpoint, uint16_t dev_id);
bool vor_endpoint_peer_is_known(const VorEndpoint* endpoint, uint16_t dev_id);
// Replaces the set of devices that the forwarding routes name (VOR_ENDPOINT_DEV_ID_WORDS
// words): a device reached only through a relay sends with its own id as source, so it may
// open down connections as a peer may.  Any thread; the router tells it after each change of
// its routes (VorRouterConfig::named_devs).
void vor_endpoint_route_devs_set(VorEndpoint* endpoint, const uint64_t* words);
// True when down messages from dev_id may make a connection: a peer or a device the routes name.
bool vor_endpoint_src_dev_is_known(const VorEndpoint* endpoint, uint16_t dev_id);

// Lines and connections (the endpoint's own paths build only valid records).
bool vor_endpoint_line_up_config_is_valid(const VorEndpointLineUpConfig* config);
bool vor_endpoint_line_down_config_is_valid(const VorEndpointLineDownConfig* config);
bool vor_endpoint_conn_up_config_is_valid(const VorEndpointConnUpConfig* config);
bool vor_endpoint_conn_down_config_is_valid(const VorEndpointConnDownConfig* config);
VorEndpointLineUp* vor_endpoint_line_up_new(const VorEndpointLineUpConfig* config);
VorEndpointLineDown* vor_endpoint_line_down_new(const VorEndpointLineDownConfig* config);
void vor_endpoint_line_up_run(VorEndpointLineUp* line);
void vor_endpoint_line_down_run(VorEndpointLineDown* line);
// Enqueue the line's staging list into its inbox (endpoint's worker).
void vor_endpoint_line_up_in(VorEndpointLineUp* line);
void vor_endpoint_line_down_in(VorEndpointLineDown* line);
VorEndpointConnUp* vor_endpoint_conn_up_new(const VorEndpointConnUpConfig* config);
VorEndpointConnDown* vor_endpoint_conn_down_new(const VorEndpointConnDownConfig* config);
// Frees the down connections idle since now - conn_down_idle_100us with nothing left to
// release; returns their number.  Down line's worker only (its handler calls it every
// second; tests call it with an explicit tick).
uint32_t vor_endpoint_line_down_remove_idle(VorEndpointLineDown* line, tick32_t now_tick_100us);
