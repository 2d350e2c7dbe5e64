/*
 * Exchanges IPv4 frames with the kernel through two rings in shared memory, copying each accepted
 * frame between its slot and a pool packet. The run step derives the ring layout from the buffer
 * size, maps it, and gives receiver 0 and sender 0 the same socket and mapping. A slot's status
 * word says who owns it: it is read before the slot is used and written after the last access.
 * Receive and send keep separate slot indexes, which step forward only when a slot is handed to
 * the kernel.
 */
#include "NetDev/NetDevPacketMMap.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "NetDev/NetDevPacket.h"
#include "common/Packet.h"
#include "common/Type.h"
#include "common/log.h"
#include "common/socket_utils.h"

// Frames above this size are refused (a standard frame with a VLAN tag and room to spare).
static constexpr uint32_t NET_DEV_FRAME_MAX = 1564;

// The send step writes frame data at the fixed offset 32, directly behind this header.
static_assert(sizeof(struct tpacket2_hdr) == 32, "version-2 frame header");

static void net_dev_packet_mmap_destruct(NetDev *dev) {
  packet_mmap_destruct(&reinterpret_cast<NetDevPacketMMap *>(dev)->packet_mmap);
}

const NetDevVTable g_net_dev_packet_mmap_vt = {
    net_dev_packet_mmap_recv, net_dev_packet_mmap_send, net_dev_packet_mmap_fill, net_dev_packet_mmap_run, nullptr,
    net_dev_packet_mmap_destruct,
};

NetDev *net_dev_packet_mmap_new(const NetDevConfig *config) {
  auto *d = net_dev_record_construct<NetDevPacketMMap>(config, &g_net_dev_packet_mmap_vt);
  // Descriptor 0 is valid, so -1 marks "no socket" and a destruct before the run step closes
  // nothing.
  d->packet_mmap.fd = -1;
  return &d->dev;
}

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, but 48 & 47 is
// 32. Zero would pass that test too, hence the extra condition.
static bool is_power_of_two(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

bool packet_mmap_config_is_valid(const PacketMMapConfig *c) {
  char ifname_error[64];
  if (c == nullptr || !ifname_is_valid_with_error(c->ifname, ifname_error, sizeof(ifname_error))) return false;
  if (c->type != SOCK_DGRAM && c->type != SOCK_RAW) return false;
  uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages this admits the powers of two from 64 to 4096; a larger frame would not
  // divide the page.
  if (c->frame_size < 53 || !is_power_of_two(c->frame_size) || c->frame_size % 16 != 0 || page % c->frame_size != 0) {
    return false;
  }
  if (!is_power_of_two(c->frames_num) || c->frames_per_block == 0) return false;
  // A block must cover whole pages: with 4096-byte pages, frames of 2048 pass in blocks of 2 but
  // not of 1. The product is taken in 64 bits because it could wrap in 32.
  if ((static_cast<uint64_t>(c->frame_size) * c->frames_per_block) % page != 0) return false;
  return c->frames_num % c->frames_per_block == 0;
}

void packet_mmap_destruct(PacketMMap *pm) {
  if (pm->buf != nullptr) munmap(pm->buf, 2ull * pm->frame_size * pm->frames_num);
  if (pm->fd >= 0) close(pm->fd);
  pm->buf = nullptr;
  pm->fd = -1;
}

// Expects a config that passed the validity check, since it divides by frames_per_block. Failures
// save errno first, because formatting and cleanup may change it.
int packet_mmap_construct(PacketMMap *pm, const PacketMMapConfig *c, char *error, uint32_t n) {
  *pm = PacketMMap{};
  pm->fd = -1;
  int ifindex = static_cast<int>(if_nametoindex(c->ifname));
  if (ifindex < 1) {
    int e = errno;
    snprintf(error, n, "get ifindex failed: ifname %s, errno %u:%s", c->ifname, e, strerror(e));
    return -1;
  }
  int fd = socket(AF_PACKET, c->type | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 1) {
    int e = errno;
    snprintf(error, n, "create socket failed: ret %d, errno %u:%s", fd, e, strerror(e));
    if (fd == 0) close(fd);
    return -1;
  }
  pm->fd = fd;
  pm->frame_size = c->frame_size;
  pm->frames_num = c->frames_num;
  int version = TPACKET_V2;
  // Must come before the ring requests, as the version fixes the header format of the ring frames.
  if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) {
    int e = errno;
    snprintf(error, n, "setsockopt PACKET_VERSION failed: ifname %s, fd %d, version %d, errno %u:%s", c->ifname, fd,
             version, e, strerror(e));
    packet_mmap_destruct(pm);
    return -1;
  }
  struct tpacket_req req = {};
  req.tp_block_size = c->frames_per_block * c->frame_size;
  req.tp_block_nr = c->frames_num / c->frames_per_block;
  req.tp_frame_size = c->frame_size;
  req.tp_frame_nr = c->frames_num;
  if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) {
    int e = errno;
    snprintf(error, n, "setsockopt PACKET_RX_RING failed: ifname %s, fd %d, errno %u:%s", c->ifname, fd, e,
             strerror(e));
    packet_mmap_destruct(pm);
    return -1;
  }
  // Reusing the request makes both rings equally large, which the doubled mapping size and the
  // start of the transmit ring rely on.
  if (setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req)) != 0) {
    int e = errno;
    snprintf(error, n, "setsockopt PACKET_TX_RING failed: ifname %s, fd %d, errno %u:%s", c->ifname, fd, e,
             strerror(e));
    packet_mmap_destruct(pm);
    return -1;
  }
  size_t size = 2ull * c->frame_size * c->frames_num;
  void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // MAP_FAILED is not null, so buf is set only after this check; otherwise the cleanup would try
  // to unmap it.
  if (buf == MAP_FAILED) {
    int e = errno;
    snprintf(error, n, "mmap failed: ifname %s, fd %d, buf_size %u, errno %u:%s", c->ifname, fd,
             static_cast<unsigned>(size), e, strerror(e));
    packet_mmap_destruct(pm);
    return -1;
  }
  pm->buf = static_cast<uint8_t *>(buf);
  int ret = af_packet_bind_ipv4(fd, ifindex);
  if (ret != 0) {
    int e = errno;
    snprintf(error, n, "bind failed: fd %d, ifname %s, ifindex %d, ret %d, errno %u:%s", fd, c->ifname, ifindex, ret,
             e, strerror(e));
    packet_mmap_destruct(pm);
    return -1;
  }
  pm->rx_buf = pm->buf;
  // The single mapping holds the receive ring first. With 256 frames of 4096 bytes the transmit
  // ring starts 1 MiB into a 2 MiB mapping.
  pm->tx_buf = pm->buf + static_cast<size_t>(c->frame_size) * c->frames_num;
  pm->rx_frame_id = 0;
  pm->tx_frame_id = 0;
  return 0;
}

void net_dev_packet_mmap_run(NetDev *dev) {
  auto *d = reinterpret_cast<NetDevPacketMMap *>(dev);
  PacketMMapConfig c = {};
  snprintf(c.ifname, sizeof(c.ifname), "%s", dev->ifname);
  c.type = dev->layer == NET_DEV_LAYER_L2 ? SOCK_RAW : SOCK_DGRAM;
  c.frame_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // Each frame is one page and a block of its own. With 4096-byte pages a 1 MiB buffer gives 256
  // frames; 12288 bytes give 3, which the check refuses, and the process exits.
  c.frames_num = dev->io.buf_size / c.frame_size;
  c.frames_per_block = 1;
  char error[NET_DEV_STR_SIZE] = "";
  if (!packet_mmap_config_is_valid(&c)) {
    snprintf(error, sizeof(error), "invalid ring: buf_size %u", dev->io.buf_size);
  }
  if (error[0] != '\0' || packet_mmap_construct(&d->packet_mmap, &c, error, sizeof(error)) != 0) {
    LOG_ERROR("packet_mmap_construct failed: ifname %s, %s", dev->ifname, error);
    fprintf(stderr, "packet_mmap_construct failed: ifname %s, %s\n", dev->ifname, error);
    exit(1);
  }
  dev->receivers[0].fd = d->packet_mmap.fd;
  dev->receivers[0].packet_mmap = &d->packet_mmap;
  dev->senders[0].fd = d->packet_mmap.fd;
  dev->senders[0].packet_mmap = &d->packet_mmap;
}

// The status word is shared with the kernel.
static inline uint32_t frame_status_load(struct tpacket2_hdr *h) {
  // Acquire order keeps later reads of the frame from seeing data older than the status.
  return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
}
static inline void frame_status_store(struct tpacket2_hdr *h, uint32_t v) {
  // Release order makes the preceding frame accesses complete before the kernel sees the slot as
  // its own.
  __atomic_store_n(&h->tp_status, v, __ATOMIC_RELEASE);
}

uint32_t net_dev_packet_mmap_recv(NetDevReceiver *r, struct list_head *packets) {
  NetDev *dev = r->dev;
  PacketMMap *pm = r->packet_mmap;
  uint32_t n = 0;
  while (n < NET_DEV_BATCH_MAX) {
    auto *h = reinterpret_cast<struct tpacket2_hdr *>(pm->rx_buf + static_cast<size_t>(pm->rx_frame_id) * pm->frame_size);
    // Tested as a bit, because the kernel may set further flags beside it.
    if ((frame_status_load(h) & TP_STATUS_USER) == 0) break;
    uint32_t data_off = dev->layer == NET_DEV_LAYER_L2 ? h->tp_mac : h->tp_net;
    if (h->tp_snaplen != h->tp_len) {
      LOG_NOTICE("incomplete capture: snaplen %u < len %u", h->tp_snaplen, h->tp_len);
    } else if (h->tp_snaplen > NET_DEV_FRAME_MAX || h->tp_snaplen > dev->io_buf_max_size ||
               data_off + h->tp_snaplen > pm->frame_size) {
      LOG_NOTICE("get jumbo frames: io_buf_len %u", h->tp_snaplen);
    } else if (Packet *packet = net_dev_packet_new_io(dev)) {
      memcpy(packet->io_buf, reinterpret_cast<uint8_t *>(h) + data_off, h->tp_snaplen);
      packet->io_buf_len = h->tp_snaplen;
      list_add_tail(&packet->list, packets);
      n++;
    }
    // Reached by every branch: a refused frame, or one for which no packet was available, is
    // dropped and its slot still goes back. Keeping the slot would stop reception here. It must
    // follow the copy, since the kernel may then overwrite the frame.
    frame_status_store(h, TP_STATUS_KERNEL);
    pm->rx_frame_id = (pm->rx_frame_id + 1) % pm->frames_num;
  }
  return n;
}

void net_dev_packet_mmap_fill(NetDevSender *, Packet *) {}

// Starts the transmission of the queued ring frames.  Datagram sockets build the Ethernet
// header from the destination of the kick, so frames of one kick share their next hop.
static void packet_mmap_kick(NetDevSender *sender, const struct sockaddr_ll *nexthop) {
  if (nexthop == nullptr) {
    (void)send(sender->fd, nullptr, 0, 0);
  } else {
    (void)sendto(sender->fd, nullptr, 0, 0, reinterpret_cast<const struct sockaddr *>(nexthop), sizeof(*nexthop));
  }
}

void net_dev_packet_mmap_send(NetDevSender *sender) {
  PacketMMap *pm = sender->packet_mmap;
  bool is_dgram = sender->dev->layer == NET_DEV_LAYER_IP;
  uint32_t data_max = pm->frame_size - 32;  // data follows the 32-byte frame header
  struct sockaddr_ll nexthop = {};
  uint32_t queued = 0;
  while (!list_empty(&sender->current_packets)) {
    Packet *packet = list_first_entry(&sender->current_packets, Packet, list);
    // For next hops A, A, B the two frames to A are kicked before the one to B is queued. Raw
    // sockets skip this, as their frames carry their own link header.
    if (is_dgram && queued != 0 &&
        (packet->nexthop_addr_ll.sll_ifindex != nexthop.sll_ifindex ||
         memcmp(packet->nexthop_addr_ll.sll_addr, nexthop.sll_addr, sizeof(nexthop.sll_addr)) != 0)) {
      packet_mmap_kick(sender, &nexthop);
      queued = 0;
    }
    auto *h = reinterpret_cast<struct tpacket2_hdr *>(pm->tx_buf + static_cast<size_t>(pm->tx_frame_id) * pm->frame_size);
    // The kernel still holds this slot, so the ring is full. The remaining packets stay in
    // current_packets and the caller puts them back for a later attempt.
    if (frame_status_load(h) != TP_STATUS_AVAILABLE) break;
    // Keeps the copy inside the slot: at most 4064 bytes for a 4096-byte frame.
    uint32_t len = packet->io_buf_len <= data_max ? packet->io_buf_len : data_max;
    memcpy(reinterpret_cast<uint8_t *>(h) + 32, packet->io_buf, len);
    h->tp_len = len;
    nexthop = packet->nexthop_addr_ll;
    queued++;
    // Success here means copied into the ring, not transmitted; the ring no longer needs the
    // packet's buffer.
    list_move_tail(&packet->list, &sender->success_packets);
    sender->current_packets_num--;
    // Comes after the data and length are written, because the kernel may read the slot from this
    // point on.
    frame_status_store(h, TP_STATUS_SEND_REQUEST);
    pm->tx_frame_id = (pm->tx_frame_id + 1) % pm->frames_num;
  }
  packet_mmap_kick(sender, is_dgram && queued != 0 ? &nexthop : nullptr);
}
