// Tunnel: one path to a peer device (one WAN link of this device towards one address of
// the peer), with its send half (TunnelSend: numbering into FEC groups, parity, GROUP_SEND,
// token-bucket pacing towards the link's packet device) and its receive half (TunnelRecv:
// checks, 16 group contexts, decoding, GROUP_RECV answers, delivery).  The group
// (TunnelGroup) owns the tunnel and writes its metric fields.
//
// The halves are written as plain state machines: every entry point works on the calling
// thread's cached tick, so in-process tests drive them with explicit ticks.  Their
// surroundings come through TunnelEnv: the packet device of each link (TunnelNetDev, the
// shape the tunnel expects of a packet device), the flow controllers and the places the
// receive half delivers to.  The module and its lines put the halves on their workers.
//
// Threads: the send half runs on its send line's worker, the receive half on its receive
// line's worker; they meet through atomics (token_used_from_recv, the message versions),
// the net_info update queues and group_send_msg_queue (mutex).
#pragma once

#include <atomic>
#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "Tunnel/FECDecoder.h"
#include "Tunnel/FECEncoder.h"
#include "Tunnel/GroupRecvInfo.h"
#include "Tunnel/GroupSendInfo.h"
#include "Tunnel/TunnelKey.h"
#include "Tunnel/TunnelNetInfo.h"
#include "Tunnel/TunnelTokenBucket.h"
#include "ThreadPool/Handle.h"
#include "common/Queue.h"
#include "common/Queue8.h"
#include "common/HashTable.h"
#include "common/SpeedCounter.h"
#include "common/list.h"

struct Packet;
struct Tunnel;
struct FlowController2;

// What the tunnel needs of a link's packet device.  send_list takes every packet of the
// list (each stamped with expected_send_tick_100us, its outer headers written and io_buf
// set); senders_num is the number of paced senders, which bounds the port tuples used.
struct TunnelNetDev {
  void* object;
  void (*send_list)(void* object, struct list_head* packets);
  uint32_t senders_num;
};

// The surroundings of every tunnel of a module.
struct TunnelEnv {
  uint16_t dev_id;
  TunnelConfigInfo tunnel;   // the module's tunnel settings
  MsgVerConfigInfo msg_ver;  // the configured message versions
  uint32_t lines_num;
  const TunnelNetInfoLink* links;
  uint32_t links_num;
  in_port_t port;  // network order
  bool enable_client_multi_src_port;
  TunnelNetDev* net_devs[TUNNEL_LINKS_MAX];
  FlowController2* up_flow_controller;    // may be null (tests): no flow control
  FlowController2* down_flow_controller;
  void* object;
  // COMMON packets for this device's endpoint (direct PACKET_DOWN); the callee takes them.
  void (*deliver_local)(void* object, struct list_head* packets, uint32_t line_id);
  // COMMON packets to relay to another device (direct PACKET_UP).
  void (*deliver_forward)(void* object, struct list_head* packets, uint32_t line_id);
  // A GROUP_RECV report for the tunnel's group; the callee takes the packet.
  void (*group_recv_msg)(void* object, Tunnel* tunnel, Packet* packet);
  // The send half's role, link or client peer address changed (called on the send half's
  // worker, once the change is in its record): what watches the tunnel's addresses follows
  // it.  May be null.
  void (*net_info_changed)(void* object, Tunnel* tunnel);
};

enum TunnelBandwidthProbeMode : uint32_t { TUNNEL_BANDWIDTH_PROBE_RELAX = 0, TUNNEL_BANDWIDTH_PROBE_STRICT = 1 };

enum TunnelSendEvent : uint32_t {
  TUNNEL_SEND_IN = 1,
  TUNNEL_SEND_GROUP_TIMEOUT = 2,
  TUNNEL_SEND_CACHE_OUT = 4,
  TUNNEL_SEND_NET_INFO_UPDATE = 8,
};
enum TunnelRecvEvent : uint32_t { TUNNEL_RECV_IN = 1, TUNNEL_RECV_NET_INFO_UPDATE = 2 };

// Ticks a send half schedules ahead of the clock at most.
constexpr int32_t TUNNEL_SEND_AHEAD_TICK = 200;
constexpr uint32_t TUNNEL_RTT_TICK_DEFAULT = 30000;
// A server moves a tuple to a new peer address only after this many GROUP_SEND messages
// in a row came from it: one forged datagram must not redirect the tunnel.
constexpr uint32_t TUNNEL_ADDR_SWITCH_MSGS = 3;

struct TunnelSend {
  char name[64];
  TunnelKey key;
  Tunnel* tunnel;
  const TunnelEnv* env;
  uint32_t line_id;
  tick32_t last_send_group_send_msg_tick;
  GroupSendInfo send_info;
  FECEncoder encoder;
  SpeedCounter common_speed_counter;
  std::atomic<uint32_t> common_speed;
  SpeedCounter encode_speed_counter;
  SpeedCounter speed_counter;
  std::atomic<uint32_t> speed;
  Queue group_send_msg_queue;  // GROUP_SEND packets (second reference) for the group
  uint32_t send_loss_pm;
  uint32_t send_base_loss_pm;
  struct list_head cache_packets;
  uint32_t cache_bytes;
  std::atomic<int32_t> cache_tick;
  struct list_head ready_packets;
  TunnelTokenBucket bucket;
  std::atomic<uint32_t> speed_limit;  // set by the group; taken into the bucket each run
  std::atomic<uint32_t> token_used_from_recv;
  SpeedCounter expected_packets_per_sec_counter;
  uint32_t expected_group_common_num_inf;
  TunnelNetInfo net_info;
  // The role, link and peer address last reported through net_info_changed.
  TunnelRole reported_role;
  uint32_t reported_link_id;
  SockAddr reported_peer_addr;
  TunnelNetDev* net_dev;
  uint32_t tunnel_used_net_dev_senders_num;
  uint8_t tuple_id;
  int32_t msg_group_timeout_min_tick;
  int32_t msg_group_timeout_max_tick;
  std::atomic<uint32_t> loss_pm;
  std::atomic<uint32_t> base_loss_pm;
  std::atomic<int32_t> rtt_tick;
  // Where the handle re-arms its timers (absolute ticks; is_* false: not armed).
  bool is_in_timer;
  tick32_t in_timer_tick;
  bool is_cache_out_timer;
  tick32_t cache_out_timer_tick;
  tick32_t group_timeout_timer_tick;
  uint32_t drop_no_addr_num;  // packets dropped for want of an address
  // COMMON messages the group handed this half, since it was made (any thread reads).
  std::atomic<uint64_t> common_in_num;
  // Runtime (tunnel_run): the handle on the send line's worker, its input from the group.
  HashTableNode node;  // in the send line's table
  Queue8* in_queue;
  Queue8Slot in_queue_slot;  // the group's producer slot
  TimerOneshot in_timer;
  TimerOneshot cache_out_timer;
  TimerOneshot group_timeout_timer;
  Handle handle;
};

struct TunnelGroupRecvContext {
  bool is_group_send_msg;
  bool is_group_recv_msg;
  tick32_t last_recv_tick;
  uint32_t tuple_id;
  GroupSendInfo send_info;
  GroupRecvInfo recv_info;
  FECDecoder decoder;
  bool is_common_msg[TUNNEL_GROUP_COMMON_ID_NUM];
  uint32_t transit_tick[TUNNEL_GROUP_COMMON_ID_NUM];
  bool is_decode_msg[TUNNEL_GROUP_COMMON_ID_NUM];
};

constexpr uint32_t TUNNEL_RECV_CONTEXTS_NUM = 16;

// A server's candidate for a tuple's new peer address, and how often it came in a row.
struct TunnelAddrCandidate {
  uint32_t link_id;
  in_addr_t src_ip;  // our address the peer sent to
  struct ether_addr mac;
  in_addr_t ip;
  in_port_t port;
  uint32_t count;
};

struct TunnelRecv {
  char name[64];
  TunnelKey key;
  Tunnel* tunnel;
  const TunnelEnv* env;
  uint32_t line_id;
  SpeedCounter common_speed_counter;
  SpeedCounter encode_speed_counter;
  SpeedCounter decode_speed_counter;
  SpeedCounter speed_counter;
  TunnelGroupRecvContext recv_contexts[TUNNEL_RECV_CONTEXTS_NUM];
  TunnelNetInfo net_info;
  TunnelNetDev* net_dev;
  std::atomic<tick32_t> last_recv_tick;
  TunnelAddrCandidate addr_candidates[TUNNEL_NET_INFO_TUPLES_NUM];
  struct list_head in_list;     // in the receive line's list of halves with input
  struct list_head in_packets;  // input of the current pass
  uint32_t invalid_num;         // counters of what was dropped, for tests and logs
  uint32_t late_num;
  uint32_t backlog_num;  // COMMON messages refused for backlog
  uint32_t group_recv_msg_num;
  // Runtime (tunnel_run): the handle on the receive line's worker, run in place by it.
  HashTableNode node;  // in the receive line's table
  Handle handle;
};

struct TunnelConfig {
  TunnelKey key;
  uint32_t link_id;
  TunnelRole role;
  void* group;
  SockAddr peer_addr;  // client only
  const TunnelEnv* env;
  // Raised when a half's net_info has queued messages (the half's handle event).
  void (*notify_send)(void* object);
  void (*notify_recv)(void* object);
  void* notify_object;
};

struct Tunnel {
  struct list_head list;  // in the group's tunnel list
  char name[64];
  TunnelKey key;
  void* group;
  const TunnelEnv* env;
  std::atomic<uint32_t> group_send_msg_ver;
  std::atomic<uint32_t> group_recv_msg_ver;
  TunnelSend send;
  TunnelRecv recv;
  // Written by the group.
  bool is_sendable;
  uint32_t min_transit_us;
  uint32_t max_transit_us;
  uint32_t rtt_us;
  tick32_t last_group_recv_msg_recv_tick;
  uint32_t delay_send_common_speed;
  uint32_t delay_recv_decode_common_speed;
  uint32_t delay_recv_speed;
  uint32_t delay_send_speed;
  double delay_recv_send_speed_rate;
  double busy;
  struct list_head group_send_msgs;  // GROUP_SEND packets waiting for their report
  uint32_t send_speed_limit;
  bool enable_bandwidth_probe;
  TunnelBandwidthProbeMode probe_mode;
  bool is_probe_encode;
  bool is_try_not_probe_encode;
  tick32_t begin_try_not_probe_encode_tick;
  uint32_t expected_speed;
  bool is_try_relax;
  uint32_t try_relax_speed;
};

bool tunnel_config_is_valid(const TunnelConfig* config);
// Allocates and builds a tunnel on the calling thread's tick.
Tunnel* tunnel_new(const TunnelConfig* config);
// Frees a tunnel and every packet it holds (tests; the daemon keeps its tunnels).
void tunnel_delete(Tunnel* tunnel);
void tunnel_role_set(Tunnel* tunnel, TunnelRole role, const SockAddr* peer_addr);
uint32_t tunnel_send_loss_pm(const Tunnel* tunnel);
void tunnel_send_loss_pm_set(Tunnel* tunnel, uint32_t loss_pm);
// Kept within TUNNEL_SPEED_LIMIT_MIN .. MAX; applied to the bucket at the next run.
void tunnel_send_speed_limit_set(Tunnel* tunnel, uint32_t bytes_per_sec);

// Runtime: builds the halves' handles on the workers of their lines, stopped
// (tunnel_prepare), and starts them (tunnel_run); the send half's input from the group
// (tunnel_send_in, group's worker) and the receive half's input from its line
// (tunnel_recv_in, line's worker).  Net info updates (tunnel_net_info_update, any thread)
// need the prepared handles: before tunnel_run they only collect; nothing may feed the
// halves' net info before tunnel_prepare.
void tunnel_prepare(Tunnel* tunnel, uint32_t send_worker_thread_id, uint32_t recv_worker_thread_id);
void tunnel_run(Tunnel* tunnel);
void tunnel_stop(Tunnel* tunnel);
void tunnel_send_in(TunnelSend* send, struct list_head* packets);
void tunnel_recv_in(TunnelRecv* recv);

// Send half, on its worker.  One run of the handle with these event bits: the net_info
// update, the input batch (`packets`, may be null), the group timeout and the cache; the
// timers to arm are left in the *_timer_tick fields.
void tunnel_send_handle_events(TunnelSend* send, uint32_t events, struct list_head* packets);
// Appends a packet to the cache, counted at the tick in its tunnel header.
void tunnel_send_cache_add(TunnelSend* send, Packet* packet);
// Takes the queued GROUP_SEND packets (the group's side of group_send_msg_queue).
void tunnel_send_take_group_send_msgs(TunnelSend* send, struct list_head* out);

// Receive half, on its worker.  Works the batch in recv->in_packets (net_info first when
// the event says so).
void tunnel_recv_handle_events(TunnelRecv* recv, uint32_t events);
// Answers one group context (GROUP_RECV, or the logged invalid case); resets it.
void tunnel_recv_send_group_recv_msg(TunnelRecv* recv, TunnelGroupRecvContext* context);
