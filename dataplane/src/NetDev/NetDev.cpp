/*
 * Moves packets between a network interface and the data plane, whatever I/O method lies
 * underneath. Outgoing packets enter one queue from the pool threads, and the device's handle
 * drains it and spreads the packets over the senders by hash. Incoming ones start with a one-shot
 * descriptor event on a shared poll thread, which wakes a receiver's handle on a worker; that
 * handle reads batches through the method's vtable, frames and checks them and passes them to the
 * receive channel. Under load both directions change from signals to a timer of one tick. The
 * calls must come in order: global construct, device construct, run, delete.
 */
#include "NetDev/NetDev.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "NetDev/NetDevPacket.h"
#include "NetDev/NetDevPacketMMap.h"
#include "NetDev/NetDevTun.h"
#include "NetDev/NetDevXDP.h"
#include "ThreadPool/ThreadPool.h"
#include "common/Object.h"
#include "common/Packet.h"
#include "common/list_utils.h"
#include "common/log.h"
#include "common/net_utils.h"
#include "common/sem.h"
#include "common/time_utils.h"

// Indexed directly by the configured I/O method, so the entries must stay in the order of the enum
// values; a new method needs its constructor at the matching position.
static const NetDevNewFunc new_funcs[] = {
    net_dev_packet_new,       // NET_DEV_IO_PACKET
    net_dev_xdp_new,          // NET_DEV_IO_XDP
    net_dev_packet_mmap_new,  // NET_DEV_IO_PACKET_MMAP
    net_dev_tun_new,          // NET_DEV_IO_TUN
};

static void net_dev_handle(void *object);
static void net_dev_receiver_handle(void *object);

// Has to run before any device runs, because receivers register their descriptors with this
// thread. A failure is only logged, and the caller gets no result.
void net_dev_global_construct() {
  PollThreadConfig config{EPOLLIN, 256, "net_dev_recv"};
  if (poll_thread_construct(&g_net_dev_recv_poll_thread, &config) != 0) {
    LOG_ERROR("net_dev_global_construct: poll thread failed, errno %u:%s", errno, strerror(errno));
  }
}

void net_dev_global_destruct() { poll_thread_destruct(&g_net_dev_recv_poll_thread); }

// An environment variable that is set but empty counts as unset. A non-empty result points into
// the environment, so the caller must not free it.
const char *net_dev_bpf_dir() {
  const char *dir = getenv("VOR_BPF_DIR");
  return (dir != nullptr && dir[0] != '\0') ? dir : "/usr/lib/vor";
}

// Gate for net_dev_new_from: the constructors below rely on these checks and do not repeat them.
bool net_dev_config_is_valid(const NetDevConfig *config) {
  if (config == nullptr) return false;
  if (!object_is_valid(&config->io, &g_type_NetDevIOConfigInfo)) return false;
  if (config->layer != NET_DEV_LAYER_L2 && config->layer != NET_DEV_LAYER_IP) return false;
  if (!net_dev_topology_is_valid(config->topology)) return false;
  // The name needs its terminator inside the array: a name that fills all of it is refused, since
  // later code prints it as a C string.
  if (strnlen(config->ifname, sizeof(config->ifname)) >= sizeof(config->ifname)) return false;
  if (config->offset_from_tunnel_msg_to_io_buf < -64) return false;
  // The cast rejects zero and also values from 2^31 up, which turn negative, before the size
  // enters the signed sum below.
  if (static_cast<int32_t>(config->io_buf_max_size) < 1) return false;
  // The I/O area plus 64 spare bytes must end within the packet's room. With offset -14 and size
  // 2048, for example, the sum is 2098, and the room must be at least that.
  if (config->offset_from_tunnel_msg_to_io_buf + static_cast<ptrdiff_t>(config->io_buf_max_size) + 64 >
      static_cast<ptrdiff_t>(PACKET_NET_DEV_BUF_ROOM)) {
    return false;
  }
  const NetDevRecvChannelConfig &c = config->recv_channel;
  return c.object != nullptr && c.in != nullptr && c.queue_slot_get != nullptr;
}

// Returns null for an invalid configuration; the method is used as an index only after the check.
NetDev *net_dev_new_from(const NetDevConfig *config) {
  if (!net_dev_config_is_valid(config)) return nullptr;
  return new_funcs[config->io.method](config);
}

// Builds the common part in memory that the caller provides, hence the placement new. Nothing is
// started here: threads can find work for the device only once net_dev_run has been called.
void net_dev_construct(NetDev *dev, const NetDevConfig *config, const NetDevVTable *vt) {
  new (dev) NetDev();
  dev->io = config->io;
  dev->layer = config->layer;
  dev->topology = config->topology;
  snprintf(dev->ifname, sizeof(dev->ifname), "%s", config->ifname);
  dev->vt = *vt;
  dev->recv_channel_config = config->recv_channel;
  dev->link_id = config->link_id;
  dev->offset_from_tunnel_msg_to_io_buf = config->offset_from_tunnel_msg_to_io_buf;
  dev->io_buf_max_size = config->io_buf_max_size;
  dev->senders_num = dev->receivers_num = config->io.threads_num;
  uint32_t workers = g_thread_pool.threads_num[THREAD_TYPE_WORKER];

  SchedInfo info{};
  info.type = SCHED_NET_DEV_SEND;
  info.net_dev_send.senders_num = dev->senders_num;
  // The scheduler gives the worker of the first sender, and the rest follow round robin. With base
  // 3 and 4 workers, senders 0, 1 and 2 land on workers 3, 0 and 1.
  uint32_t base = sched_worker_thread_id(&info);
  dev->senders = new NetDevSender[dev->senders_num]();
  for (uint32_t i = 0; i < dev->senders_num; i++) {
    NetDevSenderConfig sc{dev, i, (base + i) % workers};
    net_dev_sender_construct(&dev->senders[i], &sc);
  }
  // Scratch lists of net_dev_handle_send, one per sender. They must be initialised before the
  // first packet, as their emptiness is what tells it that a sender is new to the batch.
  dev->sender_id_to_packets = new struct list_head[dev->senders_num];
  for (uint32_t i = 0; i < dev->senders_num; i++) INIT_LIST_HEAD(&dev->sender_id_to_packets[i]);

  info = SchedInfo{};
  info.type = SCHED_NET_DEV_RECV;
  info.net_dev_recv.receivers_num = dev->receivers_num;
  base = sched_worker_thread_id(&info);
  dev->receivers = new NetDevReceiver[dev->receivers_num]();
  for (uint32_t i = 0; i < dev->receivers_num; i++) {
    NetDevReceiverConfig rc{dev, i, (base + i) % workers};
    net_dev_receiver_construct(&dev->receivers[i], &rc);
  }

  dev->send_queue = queue8_new();
  // One queue slot per pool thread, indexed by the thread's pool id in net_dev_send, so that
  // producers do not share a slot.
  dev->send_queue_slots_num = g_thread_pool.pool_threads_num;
  dev->send_queue_slots = new Queue8Slot[dev->send_queue_slots_num];
  for (uint32_t i = 0; i < dev->send_queue_slots_num; i++) dev->send_queue_slots[i] = queue8_slot_from(dev->send_queue);

  info = SchedInfo{};
  info.type = SCHED_NET_DEV;
  HandleConfig hc{dev, dev->ifname, net_dev_handle, "net_dev_handle", sched_worker_thread_id(&info)};
  handle_construct(&dev->handle, &hc);
  // The timer raises the same event as a producer's notify, so the handler needs no separate path
  // for polling.
  TimerOneshotConfig tc{&dev->handle, NET_DEV_SEND};
  timer_oneshot_construct(&dev->send_timer, &tc);
  queue_construct(&dev->update_queue);
}

// The method's run hook goes first, because starting a receiver copies its descriptor into the
// poll registration. The closing notify makes the handler look at the send queue once without
// waiting for a producer.
void net_dev_run(NetDev *dev) {
  dev->vt.run(dev);
  for (uint32_t i = 0; i < dev->senders_num; i++) net_dev_sender_run(&dev->senders[i]);
  for (uint32_t i = 0; i < dev->receivers_num; i++) net_dev_receiver_run(&dev->receivers[i]);
  timer_oneshot_run(&dev->send_timer);
  handle_run(&dev->handle);
  handle_notify(&dev->handle, NET_DEV_SEND);
}

// Tears down in dependency order: event sources first, then the handles, then the packets, and the
// memory last. Changing the order would let a handler run on something already released.
void net_dev_delete(NetDev *dev, bool free_record) {
  for (uint32_t i = 0; i < dev->receivers_num; i++) {
    NetDevReceiver *r = &dev->receivers[i];
    if (r->is_poll_registered) poll_thread_del(&g_net_dev_recv_poll_thread, &r->poll_fd);
  }
  // The semaphore lives on this stack, so every stop callback must have posted before it is
  // destroyed. With 2 receivers and 2 senders the wait is for 5 posts, the fifth being the
  // device's own handle.
  sem_t sem;
  sem_init(&sem, 0, 0);
  for (uint32_t i = 0; i < dev->receivers_num; i++) handle_stop(&dev->receivers[i].handle, sem_post_as_callback(&sem));
  for (uint32_t i = 0; i < dev->senders_num; i++) handle_stop(&dev->senders[i].handle, sem_post_as_callback(&sem));
  handle_stop(&dev->handle, sem_post_as_callback(&sem));
  sem_wait_wrap(&sem, dev->receivers_num + dev->senders_num + 1);
  sem_destroy(&sem);
  // A receiver reads its flag when it re-arms, on its worker: cleared only once it stopped.
  for (uint32_t i = 0; i < dev->receivers_num; i++) dev->receivers[i].is_poll_registered = false;
  // Every handle has stopped: what the device still holds is returned from a worker.
  thread_pool_add_sync_fn(&g_thread_pool, [dev] {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    // Packets can remain in the send queue as well as in the per-sender lists; both are gathered
    // into one list and deleted together.
    queue8_dequeue_list_try_is_poll(dev->send_queue, &packets);
    for (uint32_t i = 0; i < dev->senders_num; i++) list_splice_tail_init(&dev->sender_id_to_packets[i], &packets);
    packet_delete_list(&packets);
    for (uint32_t i = 0; i < dev->senders_num; i++) net_dev_sender_destruct(&dev->senders[i]);
    // Only this method has its receive slots filled in net_dev_receiver_construct. A slot may be
    // null, for instance when the allocation in net_dev_receiver_reset failed.
    if (dev->io.method == NET_DEV_IO_PACKET) {
      for (uint32_t i = 0; i < dev->receivers_num; i++) {
        for (uint32_t j = 0; j < NET_DEV_BATCH_MAX; j++) {
          if (dev->receivers[i].packets[j] != nullptr) packet_delete(dev->receivers[i].packets[j]);
          dev->receivers[i].packets[j] = nullptr;
        }
      }
    }
  });
  // Update messages the handler did not get to are still owned by the queue and were allocated
  // with calloc, so they are freed here.
  struct list_head msgs;
  INIT_LIST_HEAD(&msgs);
  queue_dequeue_list(&dev->update_queue, &msgs);
  while (NetDevUpdateMsg *msg = list_dequeue(&msgs, NetDevUpdateMsg, list)) free(msg);
  // The method's hook runs while the receiver and sender arrays still exist, so it can still reach
  // their state.
  if (dev->vt.destruct != nullptr) dev->vt.destruct(dev);
  queue_destruct(&dev->update_queue);
  queue8_delete(dev->send_queue);
  delete[] dev->send_queue_slots;
  delete[] dev->receivers;
  delete[] dev->senders;
  delete[] dev->sender_id_to_packets;
  // Pass false when the record's memory belongs to the caller. This releases raw memory and runs
  // no destructor, so members must not depend on one.
  if (free_record) ::operator delete(dev);
}

// Must be called on a pool thread, since the thread's pool id selects the slot. The handle is
// notified only when the queue asks for a signal, which saves wakeups while the consumer is busy
// or polling.
void net_dev_send(NetDev *dev, Packet *packet) {
  Queue8Slot *slot = &dev->send_queue_slots[get_pool_thread_id()];
  if (queue8_enqueue_is_signal(dev->send_queue, &packet->list, slot)) handle_notify(&dev->handle, NET_DEV_SEND);
}

// Same rules as for a single packet, with one enqueue and at most one notify for the whole list.
void net_dev_send_list(NetDev *dev, struct list_head *packets) {
  Queue8Slot *slot = &dev->send_queue_slots[get_pool_thread_id()];
  if (queue8_enqueue_list_is_signal(dev->send_queue, packets, slot)) handle_notify(&dev->handle, NET_DEV_SEND);
}

// Hands the change to the device's handle, so the method's update hook runs there and not on the
// calling thread. The message is freed by net_dev_handle_update, or by net_dev_delete if it was
// never handled.
void net_dev_update_tunnel_port(NetDev *dev, PortRange tunnel_ports) {
  auto *msg = static_cast<NetDevUpdateMsg *>(calloc(1, sizeof(NetDevUpdateMsg)));
  msg->type = NET_DEV_UPDATE_TUNNEL_PORT;
  msg->tunnel_ports = tunnel_ports;
  if (queue_enqueue_is_signal(&dev->update_queue, &msg->list)) handle_notify(&dev->handle, NET_DEV_UPDATE);
}

// Packets with equal send_hash go to the same sender in arrival order, which keeps a flow in
// sequence. With 3 senders and hashes 7, 4, 9 the ids are 1, 1, 0, so sender 1 gets two packets
// first and sender 0 gets one.
void net_dev_handle_send(NetDev *dev, struct list_head *packets) {
  if (list_empty(packets)) return;
  if (dev->senders_num == 1) {
    net_dev_sender_in(&dev->senders[0], packets);
    return;
  }
  uint32_t order[64];
  uint32_t order_num = 0;
  while (Packet *packet = list_dequeue(packets, Packet, list)) {
    uint32_t id = packet->send_hash % dev->senders_num;
    struct list_head *to = &dev->sender_id_to_packets[id];
    // A sender is recorded when its list stops being empty, so it appears once in the order and
    // idle senders are not called. This relies on the lists being empty on entry.
    if (list_empty(to)) order[order_num++] = id;
    list_add_tail(&packet->list, to);
  }
  for (uint32_t i = 0; i < order_num; i++) {
    net_dev_sender_in(&dev->senders[order[i]], &dev->sender_id_to_packets[order[i]]);
  }
}

static void net_dev_handle_update(NetDev *dev) {
  struct list_head msgs;
  INIT_LIST_HEAD(&msgs);
  queue_dequeue_list(&dev->update_queue, &msgs);
  while (NetDevUpdateMsg *msg = list_dequeue(&msgs, NetDevUpdateMsg, list)) {
    char error[NET_DEV_STR_SIZE] = "";
    int ret = 0;
    // The hook is optional; without one ret stays 0. On failure the hook explains itself through
    // the error buffer, which starts out empty.
    if (dev->vt.update != nullptr) ret = dev->vt.update(dev, msg, error, sizeof(error));
    char desc[64] = "";
    if (msg->type == NET_DEV_UPDATE_TUNNEL_PORT) {
      char range[32];
      snprintf(desc, sizeof(desc), "TUNNEL_PORT, tunnel_ports %s",
               port_range_to_str(msg->tunnel_ports, range, sizeof(range)));
    }
    if (ret != 0) {
      LOG_ERROR("update failed: ifname %s, %s, %s", dev->ifname, desc, error);
    } else {
      LOG_NOTICE("update: ifname %s, %s", dev->ifname, desc);
    }
    free(msg);
  }
}

// Runs on the device's worker for both events. While the queue reports polling, producers need not
// signal, so the timer must bring the handler back on the next tick or queued packets would wait.
static void net_dev_handle(void *object) {
  auto *dev = static_cast<NetDev *>(object);
  tick32_t now = update_get_now_tick();
  if (handle_events_is_on_consume(&dev->handle, NET_DEV_SEND)) {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    bool is_poll = queue8_dequeue_list_try_is_poll(dev->send_queue, &packets);
    net_dev_handle_send(dev, &packets);
    if (is_poll) timer_oneshot_set(&dev->send_timer, now + 1);
  }
  if (handle_events_is_on_consume(&dev->handle, NET_DEV_UPDATE)) net_dev_handle_update(dev);
}

// ---- Receivers ---------------------------------------------------------------------------

bool net_dev_receiver_config_is_valid(const NetDevReceiverConfig *config) {
  return config != nullptr && config->dev != nullptr &&
         thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_WORKER, config->worker_thread_id);
}

// The offset may be negative, which starts the frame ahead of the tunnel header. With -14, an
// Ethernet header takes the 14 bytes before it and the IP header falls exactly on tunnel_msg_hdr.
Packet *net_dev_packet_new_io(const NetDev *dev) {
  Packet *packet = packet_new();
  if (packet == nullptr) return nullptr;
  packet->io_buf = reinterpret_cast<uint8_t *>(packet->tunnel_msg_hdr) + dev->offset_from_tunnel_msg_to_io_buf;
  return packet;
}

// Puts a new packet into receive slot i and points its message header at it. If allocation fails,
// the slot stays well formed with a null base and zero length, and the result is false.
bool net_dev_receiver_reset(NetDevReceiver *r, uint32_t i) {
  Packet *packet = net_dev_packet_new_io(r->dev);
  r->packets[i] = packet;
  r->iov[i].iov_base = packet != nullptr ? packet->io_buf : nullptr;
  r->iov[i].iov_len = packet != nullptr ? r->dev->io_buf_max_size : 0;
  memset(&r->msg[i], 0, sizeof(r->msg[i]));
  r->msg[i].msg_hdr.msg_iov = &r->iov[i];
  r->msg[i].msg_hdr.msg_iovlen = 1;
  return packet != nullptr;
}

void net_dev_receiver_construct(NetDevReceiver *r, const NetDevReceiverConfig *config) {
  new (r) NetDevReceiver();
  r->dev = config->dev;
  r->id = config->id;
  // Marks that there is no descriptor yet; net_dev_receiver_run refuses to register a receiver
  // whose descriptor is invalid.
  r->fd = -1;
  if (r->dev->io.method == NET_DEV_IO_PACKET) {
    // Packets come from the calling worker's pool slot.
    for (uint32_t i = 0; i < NET_DEV_BATCH_MAX; i++) net_dev_receiver_reset(r, i);
  }
  event_signal_poll_switcher_construct(&r->in_switcher);
  speed_counter_construct(&r->in_pps_counter);
  HandleConfig hc{r, r->dev->ifname, net_dev_receiver_handle, "net_dev_receiver_handle", config->worker_thread_id};
  handle_construct(&r->handle, &hc);
  TimerOneshotConfig tc{&r->handle, NET_DEV_RECEIVER_IN};
  timer_oneshot_construct(&r->in_timer, &tc);
}

// The channel's queue slot is obtained here and not at construction, so the receiving object must
// be ready to hand one out by the time the device runs.
void net_dev_receiver_run(NetDevReceiver *r) {
  NetDev *dev = r->dev;
  r->recv_channel.object = dev->recv_channel_config.object;
  r->recv_channel.in = dev->recv_channel_config.in;
  r->recv_channel.slot = dev->recv_channel_config.queue_slot_get(dev->recv_channel_config.object);
  r->poll_fd = PollFD{r->fd, r, net_dev_receiver_recv_event_handle};
  timer_oneshot_run(&r->in_timer);
  // A receiver without a working descriptor stays idle: it is never registered and its
  // handler never reads.
  if (!poll_fd_is_valid(&r->poll_fd)) {
    LOG_ERROR("receiver has no descriptor: ifname %s, id %u, fd %d", dev->ifname, r->id, r->fd);
    return;
  }
  // The handle runs before the descriptor is registered, so that the first event finds a handle
  // that can take it.
  handle_run(&r->handle);
  // Set before the descriptor is armed: a descriptor that is readable already (a TAP device
  // queues frames before anyone reads it) fires at once, and the handler, on its worker,
  // re-arms only a registered receiver.  Set after, the handler could miss it and the
  // one-shot registration would never be armed again: the receiver would stop for good.
  r->is_poll_registered = true;
  // If registration fails, the flag goes back to false, so net_dev_delete will not remove a
  // descriptor that was never added and the handler will not re-arm it.
  if (poll_thread_add(&g_net_dev_recv_poll_thread, &r->poll_fd) != 0) r->is_poll_registered = false;
}

// Called for a readable descriptor. While the receiver is polling, the event is dropped, because
// the timer already brings the handler back; the handler re-arms the descriptor when polling ends.
void net_dev_receiver_recv_event_handle(void *object) {
  auto *r = static_cast<NetDevReceiver *>(object);
  if (!event_signal_poll_switcher_is_poll(&r->in_switcher)) handle_notify(&r->handle, NET_DEV_RECEIVER_IN);
}

// Framing of one frame; false drops it.
static bool net_dev_receiver_frame(const NetDev *dev, Packet *packet) {
  if (dev->layer == NET_DEV_LAYER_L2) {
    // 34 bytes are an Ethernet header of 14 and a minimal IPv4 header of 20, so the fixed offsets
    // read below stay inside the frame. Other EtherTypes than IPv4 (0x0800) are dropped.
    if (packet->io_buf_len < 34) return false;
    uint8_t *eth = packet->io_buf;
    if (eth[12] != 0x08 || eth[13] != 0x00) return false;
    // The length comes from the IP header, because short Ethernet frames are padded. A 60-byte
    // frame with a total length of 40 gives eth_len 54, and the 6 padding bytes are left out.
    uint32_t tot_len = (static_cast<uint32_t>(eth[16]) << 8) | eth[17];
    uint32_t eth_len = (tot_len + 14) % 65536;
    if (packet->io_buf_len < eth_len) return false;
    packet->eth = eth;
    packet->eth_len = eth_len;
    packet->ip = eth + 14;
    packet->ip_len = tot_len;
    return true;
  }
  // Without a link header the whole read is taken as the IP packet; its header is checked later in
  // net_dev_receiver_handle_in.
  if (packet->io_buf_len < 20) return false;
  packet->ip = packet->io_buf;
  packet->ip_len = packet->io_buf_len;
  return true;
}

// Filters a batch in two passes, framing and then header checks, and deletes what fails. The first
// pass empties the caller's list, which the second refills with the accepted packets in their
// original order.
void net_dev_receiver_handle_in(NetDevReceiver *r, struct list_head *packets) {
  NetDev *dev = r->dev;
  struct list_head framed;
  INIT_LIST_HEAD(&framed);
  while (Packet *packet = list_dequeue(packets, Packet, list)) {
    if (net_dev_receiver_frame(dev, packet)) {
      list_add_tail(&packet->list, &framed);
    } else {
      packet_delete(packet);
    }
  }
  tick32_t now = update_get_now_tick();
  // The clock is read again at most once per batch, when the count of accepted packets reaches
  // this number; the others share a tick. Zero means no second read, since the count starts at 1.
  uint32_t refresh_num = speed_counter_ps_update_now_num(&r->in_pps_counter);
  uint32_t count = 0;
  while (Packet *packet = list_dequeue(&framed, Packet, list)) {
    char error[NET_DEV_STR_SIZE] = "";
    auto *ip = reinterpret_cast<const struct iphdr *>(packet->ip);
    if (!ip_l4_hdr_is_valid(ip, packet->ip_len, dev->io.enable_recv_l4_checksum, error, sizeof(error))) {
      // The level is tested first so that a stream of bad packets does not pay for formatting
      // headers nobody logs.
      if (log_level_enabled(LOG_LEVEL_NOTICE)) {
        char desc[NET_DEV_STR_SIZE];
        LOG_NOTICE("recv invalid: ifname %s, id %u, packets[%u], %s, %s", dev->ifname, r->id, packet->id, error,
                   ip_hdr_to_str(ip, packet->ip_len, desc, sizeof(desc)));
      }
      packet_delete(packet);
      continue;
    }
    count++;
    packet->link_id = dev->link_id;
    if (count == refresh_num) now = update_get_now_tick();
    speed_counter_add(&r->in_pps_counter, 1024, now);
    packet->recv_tick_100us = now;
    list_add_tail(&packet->list, packets);
  }
  // The channel is called even with an empty list, which net_dev_receiver_handle_at uses to end a
  // run.
  r->recv_channel.in(r->recv_channel.object, packets, &r->recv_channel);
}

static void net_dev_receiver_rearm(NetDevReceiver *r) {
  if (r->is_poll_registered) poll_thread_wait(&g_net_dev_recv_poll_thread, &r->poll_fd);
}

// Reads until the device is dry or the batch limit is hit, then either polls again on the next
// tick or returns to descriptor events. Exactly one of the two must follow, or the receiver would
// stop reading.
void net_dev_receiver_handle_at(NetDevReceiver *r, tick32_t now) {
  NetDev *dev = r->dev;
  bool prev_is_poll = false, is_poll = false;
  // At most NET_DEV_RECEIVER_RUN_BATCHES_MAX batches per run; a device still not dry by then
  // has switched to polling and is read again next tick.
  for (uint32_t batches = 0; batches < NET_DEV_RECEIVER_RUN_BATCHES_MAX; batches++) {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    dev->vt.recv(r, &packets);
    if (list_empty(&packets)) break;
    event_signal_poll_switcher_update(&r->in_switcher, true, now, &prev_is_poll, &is_poll);
    net_dev_receiver_handle_in(r, &packets);
  }
  // Overwrites the flags set inside the loop, so this last update alone decides how the run ends.
  event_signal_poll_switcher_update(&r->in_switcher, false, now, &prev_is_poll, &is_poll);
  struct list_head empty;
  INIT_LIST_HEAD(&empty);
  net_dev_receiver_handle_in(r, &empty);
  if (is_poll) {
    // The descriptor stays unarmed while polling, so the timer is the only thing that starts the
    // next read.
    timer_oneshot_set(&r->in_timer, now + 1);
    return;
  }
  if (prev_is_poll) {
    // Frames that came while the producer side still saw polling.
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    dev->vt.recv(r, &packets);
    net_dev_receiver_handle_in(r, &packets);
  }
  // Re-arming comes last, after the final read, so the one-shot event is not spent on frames this
  // run was about to take.
  net_dev_receiver_rearm(r);
}

static void net_dev_receiver_handle(void *object) {
  auto *r = static_cast<NetDevReceiver *>(object);
  tick32_t now = update_get_now_tick();
  // The event comes from the poll thread or from in_timer; both lead to the same read.
  if (handle_events_is_on_consume(&r->handle, NET_DEV_RECEIVER_IN)) net_dev_receiver_handle_at(r, now);
}
