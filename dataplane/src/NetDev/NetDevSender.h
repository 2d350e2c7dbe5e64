// NetDevSender: the paced sender of a packet device, one per thread of the device, a Handle
// on its own worker.  It keeps packets in a timing wheel keyed by their expected send tick,
// moves the due ones to a ready list and has the device's I/O method send them in batches of
// at most 64.  A WAN sender smooths the release of due packets over a window of 100 ticks; a
// LAN-side sender releases each packet at its tick and keeps the wait out of its flow
// controller's count.  Sent packets return to the pool with their flow-controller marks
// released.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "ThreadPool/Handle.h"
#include "common/Queue8.h"
#include "common/Wrap32Wheel2.h"
#include "common/list.h"
#include "common/wrap.h"

struct NetDev;
struct Packet;
struct xsk_socket_info;
struct PacketMMap;

enum NetDevSenderEvent : uint32_t {
  NET_DEV_SENDER_IN = 1,
  NET_DEV_SENDER_COLLECT = 2,
  NET_DEV_SENDER_SEND = 4,
};

enum : uint32_t {
  NET_DEV_SENDER_BATCH_MAX = 64,
  NET_DEV_SENDER_WAN_WINDOW_TICKS = 100,  // a due WAN packet may leave this late
  NET_DEV_SENDER_KEY_SPAN_MAX = 32767,    // widest span of waiting keys
};

struct NetDevSenderConfig {
  NetDev *dev;
  uint32_t id;
  uint32_t worker_thread_id;
};

struct NetDevSender {
  NetDev *dev;
  uint32_t id;
  int fd;
  // Packet sockets of layer L2: the interface the socket is bound to (0 otherwise).  A frame
  // for it goes without a destination address: the kernel sends on the bound interface and
  // protocol, and skips copying and looking up the address for every frame.
  int bound_ifindex;
  tick32_t last_collect_tick;
  Wrap32Wheel2 wait_packets;
  struct list_head ready_packets;
  uint32_t ready_packets_num;
  struct list_head current_packets;
  uint32_t current_packets_num;
  struct list_head success_packets;
  bool is_complete;
  union {
    struct {
      struct iovec iov[NET_DEV_SENDER_BATCH_MAX];
      struct mmsghdr msg[NET_DEV_SENDER_BATCH_MAX];
    };
    xsk_socket_info *socket_info;
    PacketMMap *packet_mmap;
  };
  Queue8 *in_queue;
  Queue8Slot in_queue_slot;
  TimerOneshot in_timer;
  TimerOneshot collect_timer;
  TimerOneshot send_timer;
  Handle handle;
};

bool net_dev_sender_config_is_valid(const NetDevSenderConfig *config);
bool net_dev_sender_is_valid(const NetDevSender *sender);
void net_dev_sender_construct(NetDevSender *sender, const NetDevSenderConfig *config);
void net_dev_sender_run(NetDevSender *sender);
// Device handle only: hands the list (taken) to the sender.
void net_dev_sender_in(NetDevSender *sender, struct list_head *packets);
// Returns every packet the sender holds to the pool and frees its queue; after its handle
// stopped.  For teardown.
void net_dev_sender_destruct(NetDevSender *sender);

// The three steps of the handler at tick `now` (sender's worker only; exposed so that tests
// drive pacing with their own ticks).
void net_dev_sender_handle_in_at(NetDevSender *sender, tick32_t now);
void net_dev_sender_collect_at(NetDevSender *sender, tick32_t now);
void net_dev_sender_send_at(NetDevSender *sender, tick32_t now);
// How many packets a WAN collection takes from the front of the wheel at `now`, e ticks
// after the previous one (e <= 99), after the late ones were taken: the share of each due
// bucket that its remaining window allows, at least 1.
uint32_t net_dev_sender_wan_collect_num(Wrap32Wheel2 *wheel, tick32_t now, uint32_t e);
