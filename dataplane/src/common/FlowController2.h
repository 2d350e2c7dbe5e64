// FlowController2: bounds how many packets are in flight inside the data plane in one
// direction.  Every counted packet carries its controller (Packet::flow_controller): it is
// counted in when marked and out when unmarked (sent by a packet device, or released).  The
// controller learns the rate at which packets leave and keeps a window of the packets that
// rate carries within the configured maximum delay; producers ask flow_controller2_is_backlog
// before admitting a packet, with a random early-drop band above the window.
//
// Threads: counting is per worker (one slot per worker, written only by that worker) and
// merged by the controller's own handle, so the packet path takes no lock.  Slots hand their
// counts over at most every 64 ticks through a lock-free queue; the controller broadcasts
// its window back through one-item mailboxes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "ThreadPool/Handle.h"
#include "common/Pool.h"
#include "common/Queue.h"
#include "common/Queue8.h"
#include "common/SpeedCounter.h"
#include "common/list.h"
#include "common/wrap.h"

struct Packet;

struct FlowController2Config {
  FlowControllerConfigInfo info;  // max_delay_ms
};

enum FlowController2Event : uint32_t {
  FLOW_CONTROLLER2_RECV = 1,
  FLOW_CONTROLLER2_SEND = 2,
};

enum FlowController2SlotEvent : uint32_t {
  FLOW_CONTROLLER2_SLOT_RECV = 1,
  FLOW_CONTROLLER2_SLOT_SEND = 2,
};

constexpr uint32_t FLOW_CONTROLLER2_WINDOW_MIN = 128;
constexpr uint32_t FLOW_CONTROLLER2_HISTORY_NUM = 128;
constexpr uint32_t FLOW_CONTROLLER2_PACKET_INFOS_MAX = 1017;

struct FlowController2PacketInfo {
  tick32_t unmark_tick;
};

// A 4096-byte block of leave ticks from g_flow_controller2_packet_infos_pool.
struct FlowController2PacketInfos {
  union {
    Pool2Node pool2_node;
    struct list_head list;
  };
  uint32_t infos_num;
  FlowController2PacketInfo infos[FLOW_CONTROLLER2_PACKET_INFOS_MAX];
};
static_assert(sizeof(FlowController2PacketInfos) <= 4096);

// Counts gathered by a slot since its last hand-over.
struct FlowController2Msg {
  struct list_head list;
  tick32_t send_tick;                // when the slot hands it over
  int32_t diff_packets_num;          // marks minus unmarks
  struct list_head packet_infos;     // FlowController2PacketInfos blocks
};

// The window as broadcast to the slots (an item of a slot's mailbox).
struct FlowController2SlotInfo {
  int32_t packets_num;
  uint32_t window_size;
  tick32_t last_unmark_tick;
};

struct FlowController2;

// The part of a controller owned by one worker.
struct alignas(64) FlowController2Slot {
  FlowController2* flow_controller;
  uint32_t id;  // worker index
  // The controller's values as last broadcast.
  int32_t packets_num;
  uint32_t window_size;
  tick32_t last_unmark_tick;
  FlowController2Msg* msg;  // counts since the last hand-over, or none
  Queue8Slot flow_controller_recv_queue_slot;
  Queue10 recv_queue;  // one-item mailbox of FlowController2SlotInfo
  TimerOneshot send_timer;
  Handle handle;
};

struct FlowController2 {
  uint64_t max_delay_100us;  // max_delay_ms x 10, which may pass 32 bits
  bool is_wait_send;
  std::atomic<int32_t> packets_num;  // written by the handle only; readable anywhere
  uint32_t window_size;
  tick32_t last_unmark_tick;
  SpeedCounter packets_per_sec_counter;  // 1024 per packet that left
  uint32_t packets_per_sec_history_10ms[FLOW_CONTROLLER2_HISTORY_NUM];
  uint32_t move_max_packets_per_sec;
  uint32_t move_max_packets_per_sec_id;
  tick32_t last_handle_move_max_packets_per_sec_tick;
  FlowController2Slot* slots;
  uint32_t slots_num;
  Queue8* recv_queue;
  TimerOneshot recv_timer;
  TimerOneshot send_timer;
  Handle handle;
};

extern Pool2 g_flow_controller2_packet_infos_pool;

// Builds and starts the pool of leave-tick blocks.  Once at start-up, after the thread pool.
void flow_controller2_global_construct();
void* flow_controller2_packet_infos_alloc();
void flow_controller2_packet_infos_release(void* object);
// Hands every leave-tick block the pool holds back to malloc; returns their number.  After
// every controller is destructed.  For tests and tools, like flow_controller2_destruct.
size_t flow_controller2_global_destruct();

bool flow_controller2_config_is_valid(const FlowController2Config* config);
// Builds and starts the controller, its slots (one per worker) and their handles.
void flow_controller2_construct(FlowController2* flow_controller, const FlowController2Config* config);
// Stops the controller's and its slots' handles (waits for them; not from a pool thread),
// then frees what is still on its way: the slots' open counts, counts queued for the
// controller (their leave-tick blocks go back to the pool) and windows not yet taken from
// the mailboxes.  No packet may still count on the controller.  For tests and tools: the
// daemon keeps its controllers for the life of the process.
void flow_controller2_destruct(FlowController2* flow_controller);

// Pool worker only; each addresses the calling worker's slot.
// One more packet in flight.
void flow_controller2_mark(FlowController2* flow_controller);
// One packet left, at the calling thread's current tick.
void flow_controller2_unmark(FlowController2* flow_controller);
// The packet is held: counted out without a leave tick until its ignore mark ends.
void flow_controller2_ignore_begin(FlowController2* flow_controller, Packet* packet);
void flow_controller2_ignore_end(FlowController2* flow_controller, Packet* packet);
// The admission test: true when a new packet should be dropped.
bool flow_controller2_is_backlog(FlowController2* flow_controller);

// Packets in flight as merged by the controller (any thread; at most 64 ticks behind).
static inline int32_t flow_controller2_packets_num(const FlowController2* flow_controller) {
  return flow_controller->packets_num.load(std::memory_order_relaxed);
}

namespace flow_controller2_detail {
// The window for a moving maximum rate (packets per second) and a maximum delay: the packets
// that rate carries within the delay, at least 128; computed in 64 bits.
uint32_t window_size(uint32_t move_max_packets_per_sec, uint64_t max_delay_100us);
// Every 100 ticks: stores the packet rate in the 128-slot ring and keeps the largest rate
// of the ring (the last 1.28 s) as move_max_packets_per_sec.  Controller handle only.
void move_max_update(FlowController2* flow_controller, uint32_t rate, tick32_t now);
// The admission rule for n packets in flight, window w, ticks since the last leave and a
// random draw r in [0, 1024).
bool is_backlog(int32_t n, uint32_t w, tick32_interval_t since_unmark, uint32_t r);
}  // namespace flow_controller2_detail
