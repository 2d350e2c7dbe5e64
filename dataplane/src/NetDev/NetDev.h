// NetDev: the data plane's door to one network interface.  A device has `threads_num` paced
// senders and as many receivers, each a Handle on its own worker; every receiver's
// descriptor is watched by the process-wide poll thread "net_dev_recv".  How frames are
// read and written is the I/O method's (NetDevVTable): AF_PACKET sockets, PACKET_MMAP rings,
// the TUN/TAP character device, AF_XDP sockets.
//
// Outbound, any worker hands packets to net_dev_send; the device handle spreads them over
// the senders by send_hash and each sender paces them out (NetDevSender.h).  Inbound, each
// receiver reads batches of up to 64 frames, switches between event-driven and polling
// operation by the arrival rate, checks the IPv4 and transport headers and hands the valid
// packets, one list per batch, to the device's receive channel.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "NetDev/NetDevSender.h"
#include "ThreadPool/Handle.h"
#include "common/EventSignalPollSwitcher.h"
#include "common/PollThread.h"
#include "common/PortRange.h"
#include "common/Queue.h"
#include "common/Queue8.h"
#include "common/SpeedCounter.h"
#include "common/list.h"

struct NetDev;
struct NetDevReceiver;
struct Packet;
struct xsk_socket_info;
struct PacketMMap;

enum : uint32_t {
  NET_DEV_BATCH_MAX = 64,   // frames per read and per send call
  // Batches one receiver handler run reads at most.  A device that never runs dry (more
  // offered than the data plane carries) would otherwise keep its worker for as long as the
  // flood lasts, and nothing else on that worker would run: not the packet pool's return of
  // freed packets, whose absence makes every read take a fresh packet from the heap.
  NET_DEV_RECEIVER_RUN_BATCHES_MAX = 16,
  NET_DEV_STR_SIZE = 256,   // error texts of the methods
};

enum NetDevEvent : uint32_t {
  NET_DEV_SEND = 1,
  NET_DEV_UPDATE = 2,
};

enum NetDevReceiverEvent : uint32_t {
  NET_DEV_RECEIVER_IN = 1,
};

struct NetDevRecvChannel;
// Takes every packet of the list into the consumer (the list is left empty); called once per
// handled batch, also with an empty list.
typedef void (*NetDevRecvChannelInFunc)(void *object, struct list_head *packets, NetDevRecvChannel *channel);
typedef Queue8Slot (*NetDevRecvChannelQueueSlotGetFunc)(void *object);

struct NetDevRecvChannelConfig {
  void *object;
  NetDevRecvChannelInFunc in;
  NetDevRecvChannelQueueSlotGetFunc queue_slot_get;
};

struct NetDevRecvChannel {
  void *object;
  NetDevRecvChannelInFunc in;
  Queue8Slot slot;
};

struct NetDevConfig {
  NetDevIOConfigInfo io;
  NetDevTopology topology;
  NetDevLayer layer;
  char ifname[16];
  ptrdiff_t offset_from_tunnel_msg_to_io_buf;
  uint32_t io_buf_max_size;
  NetDevRecvChannelConfig recv_channel;
  uint32_t link_id;
};

enum NetDevUpdateType : uint32_t {
  NET_DEV_UPDATE_TUNNEL_PORT = 0,
};

struct NetDevUpdateMsg {
  struct list_head list;
  NetDevUpdateType type;
  PortRange tunnel_ports;
};

struct NetDevVTable {
  uint32_t (*recv)(NetDevReceiver *receiver, struct list_head *packets);
  void (*send)(NetDevSender *sender);
  void (*fill)(NetDevSender *sender, Packet *packet);
  void (*run)(NetDev *dev);
  int (*update)(NetDev *dev, const NetDevUpdateMsg *msg, char *error_str, uint32_t n);  // may be null
  // Closes the method's descriptors and frees its state (not the record); for teardown
  // only (may be null).
  void (*destruct)(NetDev *dev);
};

typedef NetDev *(*NetDevNewFunc)(const NetDevConfig *config);

// A zeroed record of an I/O method (which begins with its NetDev); net_dev_delete frees it.
// Every such record is trivially destructible.
template <typename T>
T *net_dev_record_new() {
  static_assert(std::is_trivially_destructible_v<T>);
  return new (::operator new(sizeof(T))) T();
}
void net_dev_construct(NetDev *dev, const NetDevConfig *config, const NetDevVTable *vt);
// A new record of an I/O method with its NetDev (member `dev`) built on `vt`.
template <typename T>
T *net_dev_record_construct(const NetDevConfig *config, const NetDevVTable *vt) {
  T *record = net_dev_record_new<T>();
  net_dev_construct(&record->dev, config, vt);
  return record;
}

struct NetDevReceiverConfig {
  NetDev *dev;
  uint32_t id;
  uint32_t worker_thread_id;
};

struct NetDevReceiver {
  NetDev *dev;
  uint32_t id;
  NetDevRecvChannel recv_channel;
  int fd;
  PollFD poll_fd;
  std::atomic<bool> is_poll_registered;  // read by the handler on its worker
  EventSignalPollSwitcher in_switcher;
  SpeedCounter in_pps_counter;
  TimerOneshot in_timer;
  Handle handle;
  union {
    struct {
      Packet *packets[NET_DEV_BATCH_MAX];
      struct iovec iov[NET_DEV_BATCH_MAX];
      struct mmsghdr msg[NET_DEV_BATCH_MAX];
    };
    xsk_socket_info *socket_info;
    PacketMMap *packet_mmap;
  };
};

struct NetDev {
  NetDevIOConfigInfo io;
  NetDevLayer layer;
  NetDevTopology topology;
  char ifname[16];
  NetDevVTable vt;
  NetDevRecvChannelConfig recv_channel_config;
  uint32_t link_id;
  ptrdiff_t offset_from_tunnel_msg_to_io_buf;
  uint32_t io_buf_max_size;
  NetDevSender *senders;
  uint32_t senders_num;
  struct list_head *sender_id_to_packets;
  NetDevReceiver *receivers;
  uint32_t receivers_num;
  Queue8 *send_queue;
  Queue8Slot *send_queue_slots;
  uint32_t send_queue_slots_num;
  TimerOneshot send_timer;
  Queue update_queue;
  Handle handle;
};

// Builds g_net_dev_recv_poll_thread (EPOLLIN, 256 descriptors, "net_dev_recv"); once, after
// the thread pool, before any device exists.
void net_dev_global_construct();
// Stops the poll thread; for tests and tools (the daemon never calls it).
void net_dev_global_destruct();

bool net_dev_config_is_valid(const NetDevConfig *config);
// The constructor of new_funcs at io.method; null for an invalid configuration.
NetDev *net_dev_new_from(const NetDevConfig *config);
void net_dev_construct(NetDev *dev, const NetDevConfig *config, const NetDevVTable *vt);
void net_dev_run(NetDev *dev);
// Stops every handle, closes the method's descriptors, returns every packet the device holds
// to the pool and frees the device (a record of net_dev_record_new, unless `free_record` is
// false).  Not from a pool thread.  For tests and tools.
void net_dev_delete(NetDev *dev, bool free_record = true);
// Any pool thread: enqueue in the caller's slot and wake the device handle when asked.
void net_dev_send(NetDev *dev, Packet *packet);
void net_dev_send_list(NetDev *dev, struct list_head *packets);
static inline uint32_t net_dev_senders_num(const NetDev *dev) { return dev->senders_num; }
// Any thread: queue a NET_DEV_UPDATE_TUNNEL_PORT message.
void net_dev_update_tunnel_port(NetDev *dev, PortRange tunnel_ports);

// The device handle's distribution of a list over the senders by send_hash (device handle
// only; exposed for tests).
void net_dev_handle_send(NetDev *dev, struct list_head *packets);

bool net_dev_receiver_config_is_valid(const NetDevReceiverConfig *config);
void net_dev_receiver_construct(NetDevReceiver *receiver, const NetDevReceiverConfig *config);
void net_dev_receiver_run(NetDevReceiver *receiver);
// AF_PACKET receivers: put a fresh pool packet into batch slot i.  False when the pool
// gives nothing (the slot stays empty and its entry reads nothing).
bool net_dev_receiver_reset(NetDevReceiver *receiver, uint32_t i);
// The receivers' PollFD callback (poll thread): raise NET_DEV_RECEIVER_IN unless polling.
void net_dev_receiver_recv_event_handle(void *receiver);
// One run of the receiver handler at tick `now` (receiver's worker only; exposed so that
// tests drive the mode switch with their own ticks).
void net_dev_receiver_handle_at(NetDevReceiver *receiver, tick32_t now);
// Frames, checks and stamps a received batch and hands it to the channel.
void net_dev_receiver_handle_in(NetDevReceiver *receiver, struct list_head *packets);

// The receive or send packets of an I/O method: a pool packet whose io_buf sits at its
// tunnel message header plus the device offset.  Null when the pool gives nothing.
Packet *net_dev_packet_new_io(const NetDev *dev);

// Where the loaders open their eBPF objects: /usr/lib/vor, or the value of the
// environment variable VOR_BPF_DIR when set (tests, installs elsewhere).
const char *net_dev_bpf_dir();
