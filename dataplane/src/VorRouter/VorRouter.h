// The router between the LAN packet device and the endpoint.  Upstream it records each
// packet's tuple, applies DNAT or the reverse of SNAT, looks the destination up in the
// forwarding trie, drops packets while the upstream flow controller reports a backlog, sets
// the connection key and hands the batch to the endpoint.  Downstream it checks the headers
// and tuple hashes of reassembled payloads and hands them to the LAN side, which records
// their tuples and applies downstream NAT through handle_flow_down before sending.
//
// Only line 0 carries traffic; every line owns a share of the SNAT port range.
//
// Where the router meets its neighbours it takes two small interfaces, so that it runs
// in-process without them: VorRouterUpSink (the endpoint's up queue) and VorRouterDownSink
// (the LAN module's lan_mod_send_list).
//
// Threads: the packet paths and the tries belong to the router's worker (one caller at a
// time).  vor_router_add, vor_router_delete and vor_router_route_table_set may be called
// from any thread: they queue under a mutex and take effect at the next
// vor_router_apply_queued on the router's worker.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "VorNAT/VorNAT.h"
#include "VorRouter/VorFIB.h"
#include "VorRouter/VorTrie.h"
#include "VorTuple/VorTuple.h"
#include "common/FlowController2.h"
#include "NetDev/NetDev.h"
#include "ThreadPool/Handle.h"
#include "common/Packet.h"
#include "common/Queue8.h"
#include "common/RC.h"
#include "common/SpeedCounter.h"
#include "common/list.h"

// Takes a list of upstream packets with their connection keys set (ownership passes; the
// list may be empty) through the producer slot the router took with queue_slot_get: the
// shape of the endpoint's up entry (vor_router_endpoint_up_sink).
struct VorRouterUpSink {
  void* object;
  Queue8Slot (*queue_slot_get)(void* object);
  void (*in_up)(void* object, struct list_head* packets, Queue8Slot* slot);
};
struct VorEndpoint;
// The endpoint's up entry (vor_endpoint_up_queue_slot_get, vor_endpoint_in_up).
VorRouterUpSink vor_router_endpoint_up_sink(VorEndpoint* endpoint);

struct vor_router_line;

// Takes a list of downstream packets whose tuple hashes are set; it runs tuple_update and
// handle_flow_down on `line` for each and sends them (ownership passes).
struct VorRouterDownSink {
  void* object;
  void (*send_list)(void* object, vor_router_line* line, struct list_head* packets);
};

// Told which devices the routes name, after each change of the routes (router's worker):
// words holds VOR_ROUTER_DEV_ID_WORDS words, bit d % 64 of word d / 64 for device d.  The
// endpoint takes it (vor_endpoint_route_devs_set): a device reached through a next hop may
// then send to this one.
struct VorRouterNamedDevsSink {
  void* object;
  void (*set)(void* object, const uint64_t* words);
};
constexpr uint32_t VOR_ROUTER_DEV_ID_WORDS = 65536 / 64;

// One forwarding route, owned by the trie that holds it.
struct VorRoute {
  VorFIBItemType type;
  SubNet subnet;
  char subnet_str[SUBNET_STR_SIZE];
  in_addr_t netmask;
  union {
    dev_id_t dev_id;
    struct {
      dev_id_t dev_ids[VOR_FIB_DEV_IDS_MAX];
      uint32_t dev_ids_num;
    };
  };
};

// Drops and decisions of a line, by reason.
struct VorRouterCounters {
  uint64_t up_packets;
  uint64_t up_invalid;       // not IPv4 or zero length
  uint64_t up_backlog;       // refused while the upstream flow controller reports a backlog
  uint64_t up_flow_drop;     // FLOW_DROP: no forwarding route
  uint64_t up_table_full;    // new flow refused by a full tuple table
  uint64_t up_icmp_error_nat;
  uint64_t up_frag_unknown;  // later fragment before its first one, maybe of a translated flow: dropped
  uint64_t down_invalid;     // header or checksum check failed
  uint64_t down_frag_unknown;  // the same downstream
  uint64_t down_table_full;    // new flow that needs translation, refused by a full tuple table
  uint64_t routes_replaced;
  uint64_t routes_refused;
};

struct vor_router_line {
  uint16_t work_line_num;
  uint16_t lines_tot_num;
  mthread_tuple_info mt_tuple_info;
  mthread_nat_info* mt_nat_info;
  char name[64];
  dev_id_t dev_id;
  tsTrie_node* nodes;  // infos: VorRoute
  bool enable_conn_multi_thread;
  bool is_any_tuple;
  tick32_t last_scan_tuple_tick;
  VorRouterCounters counters;
};

struct VorRouterConfig {
  VorRouterConfigInfo info;
  dev_id_t dev_id;
  VorRouterUpSink endpoint;
  VorRouterDownSink lan_mod;
  FlowController2* up_flow_controller;  // may be null: no backlog check
  const VorNATConfig* nat_config;       // kept by pointer
  uint32_t lines_num;                   // worker threads
  uint32_t tuple_capacity;              // 0: TUPLE_TABLE_CAPACITY_DEFAULT
  VorRouterNamedDevsSink named_devs;    // optional (set null): told after route changes
};

// Events of the router's handle.
enum VorRouterEvent : uint32_t {
  VOR_ROUTER_UP = 1,
  VOR_ROUTER_DOWN = 2,
  VOR_ROUTER_SCAN = 4,
  VOR_ROUTER_ADD = 8,
  VOR_ROUTER_ROUTE = 16,
};

struct VorRouterQueued {
  bool is_delete;
  VorRoute route;
};

struct NetInfoMod;

struct VorRouter {
  VorRouterConfig config;
  SpeedCounter up_pps_counter;  // upstream packets (1024 each): how often a batch reads the clock
  RC rc;                        // one strong reference while built; one weak per watcher subscription
  NetInfoMod* watcher = nullptr;  // where the routes subscription is (null: none)
  uint32_t dev_subscriber_id = 0;
  bool is_constructed = false;
  std::vector<vor_router_line*> lines;
  uint32_t lines_num;
  bool enable_down_l4_checksum;
  std::mutex queue_mutex;
  std::vector<VorRouterQueued> add_queue;
  std::vector<std::vector<VorNatRoute>> route_queue;
  Queue8Slot up_queue_slot;  // the router's slot at the endpoint
  // The active router (vor_router_run): its queues, handle and timers.
  Queue8* up_queue;
  Queue8* down_queue;
  Handle handle;
  uint32_t worker_thread_id;  // the handle's worker, from the scheduling rotation
  TimerOneshot up_timer;
  TimerOneshot down_timer;
  TimerOneshot scan_timer;
  bool is_running;
  bool scan_armed;  // the scan timer runs (the table held entries at the last look)
};

bool vor_router_config_is_valid(const VorRouterConfig* config);
// Builds the router and its lines; 0 or -1.  `now` starts line 0's tuple clock.
int vor_router_construct(VorRouter* self, const VorRouterConfig* config, tick32_t now);
// Ends a routes subscription that is still there (vor_router_subscribe_routes) and waits
// until the watcher has let it go, then frees the lines.
void vor_router_destruct(VorRouter* self);

// Queues a route built from the item (any thread).
void vor_router_add(VorRouter* self, const VorFIBItem* item);
// Queues the removal of the item's prefix; the router's route there goes only when it is
// the item's (same type and devices), so a route from elsewhere stays (any thread).
void vor_router_delete(VorRouter* self, const VorFIBItem* item);
// Queues a new kernel main table for SNAT's source addresses (any thread).
void vor_router_route_table_set(VorRouter* self, std::vector<VorNatRoute> routes);
// Applies what is queued, in order; the newest route table replaces the older ones; after
// route changes tells config.named_devs (router's worker).
void vor_router_apply_queued(VorRouter* self);
// The devices that the routes name, into words (VOR_ROUTER_DEV_ID_WORDS words): each DEV
// route's device, each MULTICAST route's devices, and every device a TUN route can address
// (the host parts of its subnet, at most the low 16 bits); never the router's own device.
// Router's worker.
void vor_router_named_devs(const VorRouter* self, uint64_t* words);

// The active router: starts the handle and its timers on the worker that the scheduling
// rotation gives the router of config.dev_id; from then on the queues below feed it (and
// queued routes and tables notify it).
void vor_router_run(VorRouter* self);
// Stops the handle (waits; not from a pool thread) and returns what its queues still hold.
void vor_router_stop(VorRouter* self);
// The receive channel of the LAN packet device: the router's up queue.
NetDevRecvChannelConfig vor_router_up_channel_config(VorRouter* self);
Queue8Slot vor_router_up_queue_slot_get(void* object);
void vor_router_in_up(void* object, struct list_head* packets, NetDevRecvChannel* channel);
// The endpoint's down lines' entry (its router sink): the router's down queue.
Queue8Slot vor_router_down_queue_slot_get(void* object);
void vor_router_in_down(void* object, struct list_head* packets, Queue8Slot* slot);
struct NetInfoMsgs;
// Subscribes the router to the kernel's main routing table at the watcher (one weak
// reference, returned by the unsubscribe hook); returns the subscription id.  Each
// delivered table replaces SNAT's source-address routes.  The watcher must outlive the
// router or be destructed first (its destruct runs the hook).
uint32_t vor_router_subscribe_routes(VorRouter* self, NetInfoMod* mod);
// The watcher's hook after the subscription is gone: drops its weak reference.
void vor_router_unsubscribe_hook(void* object);
// The watcher callback (watcher thread): queues the newest table of the delivery.
void vor_router_net_info_handle(void* object, const NetInfoMsgs* msgs);
// The handler: ADD, UP, DOWN, SCAN, ROUTE in that order (router's worker).
void vor_router_handle(void* object);

// Upstream batch (the list is consumed).  Pool worker: drops go back to the packet pool.
// Every packet counts in up_pps_counter; the clock is read once within the batch, at the
// packet whose number is the counter's update count, and `now` follows it from there.
void vor_router_handle_up(VorRouter* self, struct list_head* packets, tick32_t now);
// Downstream batch (the list is consumed).
void vor_router_handle_down(VorRouter* self, struct list_head* packets);
// The ageing scan of line 0 at `now`; true while tuples remain.
bool vor_router_handle_scan(VorRouter* self, tick32_t now);

// Flow decisions of a packet whose tuple_update located its entry (null: table full).
const flow_record* handle_flow_up(vor_router_line* line, Packet* packet);
void handle_flow_down(vor_router_line* line, Packet* packet);
// The LAN side's step for one downstream packet: an ICMP error about a translated flow,
// a later fragment of a translated datagram, or else tuple_update and handle_flow_down.
// False when the packet must be dropped: a later fragment without its first one whose
// datagram may be translated (counted in down_frag_unknown), or a new flow that SNAT would
// translate while the tuple table is full (down_table_full).
bool vor_router_line_down_packet(vor_router_line* line, Packet* packet);

// The route of the longest prefix holding `dst` (network order), or null (router's worker).
const VorRoute* vor_router_route_query(const VorRouter* self, in_addr_t dst);
// The destination device of `dst` under a TUN or DEV route (0 when outside its subnet).
dev_id_t vor_route_dev_id(const VorRoute* route, in_addr_t dst);
