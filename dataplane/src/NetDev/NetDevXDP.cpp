/*
 * Moves Ethernet or IP frames between a network interface and pool packets through one AF_XDP
 * socket per queue, and manages the eBPF program that feeds those sockets. Construction only fills
 * in names, flags and zeroed per-queue arrays; running attaches the program, then creates the
 * umems, then the sockets, and stopping undoes this in an order the libraries accept. Receiving
 * copies frames out of the umem and recycles them through a free stack and the fill ring. Sending
 * copies packets into umem frames taken from a circular list that the completion ring refills. The
 * frame budget must be set before a channel is run, because ring sizes and frame addresses are
 * derived from it.
 */
#include "NetDev/NetDevXDP.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Packet.h"
#include "common/log.h"
#include "common/system_info.h"

// These defaults equal what xdp_para_set_from_memory computes for hosts of up to 128 MiB: 2048
// frames, half of them 1024, and 1024 - 256 = 768.
xdp_para g_xdp_para = {2048, 1024, 256, 768};

// The order matters: xdp_channel_construct indexes this table with layer * 2 + topology, so layer
// 1 with topology 0 selects entry 2, "vorbond_xdp_ip_wan.o".
const char *const g_xdp_object_names[4] = {
    "vorbond_xdp_l2_wan.o",
    "vorbond_xdp_l2_tun.o",
    "vorbond_xdp_ip_wan.o",
    "vorbond_xdp_ip_tun.o",
};

// The struct is handed to bpf_map_update_elem as raw bytes, so its size has to stay in step with
// the value size of the eBPF map.
static_assert(sizeof(XDPDevInfo) == 16);

// Picks one of three budgets, all powers of two because half of the count becomes the ring size
// and AF_XDP rings need that. The largest, 8192, gives halves of 4096, exactly the capacity of the
// frame address arrays in xsk_socket_info, so a bigger tier would need bigger arrays.
void xdp_para_set_from_memory(uint64_t memory_size_MiB) {
  uint16_t num = memory_size_MiB <= 128 ? 2048 : memory_size_MiB <= 256 ? 4096 : 8192;
  g_xdp_para.num_frames = num;
  g_xdp_para.half_num_frames = static_cast<uint16_t>(num / 2);
  g_xdp_para.xdp_max_used_tx_frames_num = 256;
  // Sending is refused below this many free transmit frames, which keeps about 256 in flight. With
  // 4096 frames the threshold is 2048 - 256 = 1792.
  g_xdp_para.xdp_expected_min_free_tx_frames_num = static_cast<uint16_t>(num / 2 - 256);
  // A frame is 2048 bytes, so 512 frames make one MiB: 8192 frames are reported as 16MB for each
  // queue.
  LOG_NOTICE("xdp para: set frame tot size %uMB", static_cast<unsigned>(num / 512));
}

int xdp_para_set() {
  LOG_NOTICE("ram_size %llu MB", static_cast<unsigned long long>(g_system_info.memory_size_MiB));
  xdp_para_set_from_memory(g_system_info.memory_size_MiB);
  return 0;
}

// A null config gets length 0 and fails before any field is read. An ifname without a terminator
// gives length 16 and is rejected too, since 15 characters plus the terminator is the limit.
bool xdp_channel_config_is_valid(const XDPChannelConfig *c) {
  size_t len = c != nullptr ? strnlen(c->ifname, sizeof(c->ifname)) : 0;
  return c != nullptr && len >= 1 && len <= 15 && (c->layer == NET_DEV_LAYER_L2 || c->layer == NET_DEV_LAYER_IP) &&
         net_dev_topology_is_valid(c->topology) && c->queues_num >= 1 && c->queues_num <= 1024;
}

// Stop has to come first: it walks the per-queue arrays that xdp_channel_destruct frees.
static void net_dev_xdp_destruct(NetDev *dev) {
  XDPChannel *ch = &reinterpret_cast<NetDevXDP *>(dev)->xdp_channel;
  xdp_channel_stop(ch);
  xdp_channel_destruct(ch);
}

const NetDevVTable g_net_dev_xdp_vt = {
    net_dev_xdp_recv, net_dev_xdp_send, net_dev_xdp_fill, net_dev_xdp_run, net_dev_xdp_update, net_dev_xdp_destruct,
};

NetDev *net_dev_xdp_new(const NetDevConfig *config) {
  auto *d = net_dev_record_construct<NetDevXDP>(config, &g_net_dev_xdp_vt);
  XDPChannelConfig cc = {};
  snprintf(cc.ifname, sizeof(cc.ifname), "%s", config->ifname);
  cc.layer = config->layer;
  cc.topology = config->topology;
  // One queue is opened per I/O thread, starting at queue 0.
  cc.queues_num = config->io.threads_num;
  xdp_channel_construct(&d->xdp_channel, &cc);
  return &d->dev;
}

// Expects a config that xdp_channel_config_is_valid accepts, because layer and topology index the
// object table unchecked. No kernel resource is touched here; that waits for
// xdp_channel_run_with_error.
void xdp_channel_construct(XDPChannel *ch, const XDPChannelConfig *c) {
  memset(static_cast<void *>(ch), 0, sizeof(*ch));
  snprintf(ch->ifname, sizeof(ch->ifname), "%s", c->ifname);
  ch->queues_num = c->queues_num;
  snprintf(ch->prog_name, sizeof(ch->prog_name), "xdp_sock_prog");
  snprintf(ch->map_name, sizeof(ch->map_name), "xsks_map");
  snprintf(ch->dev_info_map_name, sizeof(ch->dev_info_map_name), "dev_info_map");
  ch->mode = XDP_CHANNEL_SKB;
  snprintf(ch->object_path, sizeof(ch->object_path), "%s/%s", net_dev_bpf_dir(),
           g_xdp_object_names[c->layer * 2 + c->topology]);
  uint32_t mode_flag = ch->mode == XDP_CHANNEL_SKB      ? XDP_FLAGS_SKB_MODE
                       : ch->mode == XDP_CHANNEL_DRIVER ? XDP_FLAGS_DRV_MODE
                                                        : XDP_FLAGS_HW_MODE;
  // With XDP_FLAGS_UPDATE_IF_NOEXIST the attach fails if a program is already on the interface,
  // which is why the run path detaches first.
  ch->xdp_flags = XDP_FLAGS_UPDATE_IF_NOEXIST | mode_flag;
  ch->xsk_bind_flags = XDP_COPY;
  // Zeroed entries let xdp_channel_stop tell opened queues from unopened ones, so it can clean up
  // after a start that failed halfway.
  ch->socket_infos = static_cast<xsk_socket_info *>(calloc(ch->queues_num, sizeof(xsk_socket_info)));
  ch->umem_infos = static_cast<xsk_umem_info *>(calloc(ch->queues_num, sizeof(xsk_umem_info)));
}

void xdp_channel_destruct(XDPChannel *ch) {
  free(ch->socket_infos);
  free(ch->umem_infos);
  ch->socket_infos = nullptr;
  ch->umem_infos = nullptr;
}

// Removes the generic XDP program of the interface (whoever attached it).
static void xdp_channel_detach(XDPChannel *ch) {
  // The index is looked up afresh because this runs before ch->ifindex is set, and the interface
  // may have gone by the time of a stop; index 0 then skips the detach.
  int ifindex = static_cast<int>(if_nametoindex(ch->ifname));
  if (ifindex > 0) bpf_xdp_detach(ifindex, XDP_FLAGS_SKB_MODE, nullptr);
  ch->is_attached = false;
}

// Can be called on a partly started or already stopped channel: each resource is tested for null
// before release and its pointer cleared afterwards.
void xdp_channel_stop(XDPChannel *ch) {
  // Sockets go before umems because libxdp refuses to delete a umem that a socket still uses.
  for (uint32_t q = 0; ch->socket_infos != nullptr && q < ch->queues_num; q++) {
    if (ch->socket_infos[q].xsk != nullptr) xsk_socket__delete(ch->socket_infos[q].xsk);
    ch->socket_infos[q].xsk = nullptr;
  }
  for (uint32_t q = 0; ch->umem_infos != nullptr && q < ch->queues_num; q++) {
    xsk_umem_info *u = &ch->umem_infos[q];
    if (u->umem != nullptr) xsk_umem__delete(u->umem);
    // The memory is unmapped only after the umem registered on it has been deleted.
    if (u->buffer != nullptr) munmap(u->buffer, u->buffer_size);
    u->umem = nullptr;
    u->buffer = nullptr;
  }
  // Closing the object also frees its program and maps, so the pointers into it are cleared with
  // it.
  if (ch->object != nullptr) bpf_object__close(ch->object);
  ch->object = nullptr;
  ch->prog = nullptr;
  ch->map = nullptr;
  ch->dev_info_map = nullptr;
  xdp_channel_detach(ch);
}

// Maps and registers the packet memory of one queue. With 2048 frames of 2048 bytes that is 4 MiB,
// with fill and completion rings of 1024 entries each.
static int xdp_channel_open_queue(XDPChannel *ch, uint32_t q, char *error, uint32_t n) {
  uint32_t half = g_xdp_para.half_num_frames;
  xsk_umem_info *u = &ch->umem_infos[q];
  u->buffer_size = static_cast<size_t>(g_xdp_para.num_frames) * XDP_FRAME_SIZE;
  void *buf = mmap(nullptr, u->buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buf == MAP_FAILED) {
    snprintf(error, n, "create umem failed: queue_id %u", q);
    return -1;
  }
  struct xsk_umem_config uc = {};
  uc.fill_size = half;
  uc.comp_size = half;
  uc.frame_size = XDP_FRAME_SIZE;
  uc.frame_headroom = 0;
  uc.flags = 0;
  int ret = xsk_umem__create(&u->umem, buf, u->buffer_size, &u->fq, &u->cq, &uc);
  if (ret != 0) {
    munmap(buf, u->buffer_size);
    u->umem = nullptr;
    snprintf(error, n, "create umem failed: queue_id %u, errno %u:%s", q, -ret, strerror(-ret));
    return -1;
  }
  // Stored only on success; the failure path above has already unmapped the memory, and a pointer
  // left here would make xdp_channel_stop unmap it again.
  u->buffer = buf;
  return 0;
}

// Needs the umem of queue q and the loaded socket map. It creates the socket, publishes it in the
// map under its queue number, and hands the receive half of the frames to the kernel.
static int xdp_channel_open_socket(XDPChannel *ch, uint32_t q, char *error, uint32_t n) {
  uint32_t half = g_xdp_para.half_num_frames;
  xsk_socket_info *si = &ch->socket_infos[q];
  si->umem = &ch->umem_infos[q];
  si->half_num_frames = half;
  si->expected_min_free_tx_frames_num = g_xdp_para.xdp_expected_min_free_tx_frames_num;
  si->ifname = ch->ifname;
  struct xsk_socket_config sc = {};
  sc.rx_size = half;
  sc.tx_size = half;
  // Keeps libxdp from loading its default program, since the channel has attached its own; the map
  // entry must therefore be written by hand below.
  sc.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;
  sc.xdp_flags = ch->xdp_flags;
  sc.bind_flags = static_cast<uint16_t>(ch->xsk_bind_flags);
  int ret = xsk_socket__create(&si->xsk, ch->ifname, q, si->umem->umem, &si->rx, &si->tx, &sc);
  if (ret != 0) {
    si->xsk = nullptr;
    snprintf(error, n, "xsk socket create failed, queue_id %u, errno %u:%s", q, -ret, strerror(-ret));
    return -1;
  }
  int map_fd = bpf_map__fd(ch->map);
  int xsk_fd = xsk_socket__fd(si->xsk);
  if (map_fd <= 0 || xsk_fd <= 0) {
    snprintf(error, n, "xsk socket get fd failed, queue_id %u, map_fd %d, xsk_fd %d", q, map_fd, xsk_fd);
    return -1;
  }
  uint32_t key = q;
  uint32_t value = static_cast<uint32_t>(xsk_fd);
  ret = bpf_map_update_elem(map_fd, &key, &value, 0);
  if (ret != 0) {
    int e = ret < 0 ? -ret : errno;
    snprintf(error, n, "xsk socket update elem failed, queue_id %u, errno %u:%s", q, e, strerror(e));
    return -1;
  }
  // The umem is split so that receive and transmit never share a frame. With half = 1024, receive
  // frames start at 0 and transmit frames at 1024 * 2048 = 2097152.
  for (uint32_t i = 0; i < half; i++) {
    si->rx_umem_frame_addr[i] = static_cast<uint64_t>(i) * XDP_FRAME_SIZE;
    si->tx_umem_frame_addr[i] = static_cast<uint64_t>(half + i) * XDP_FRAME_SIZE;
  }
  si->rx_umem_frame_free = half;
  si->tx_umem_frame_queue_head = 0;
  si->tx_umem_frame_queue_tail = 0;
  // Free transmit frames plus frames in flight always add up to half: sending lowers this count
  // and complete_tx raises it again.
  si->tx_queue_left = static_cast<uint16_t>(half);
  si->outstanding_tx = 0;
  uint32_t idx = 0;
  uint32_t reserved = xsk_ring_prod__reserve(&si->umem->fq, half, &idx);
  if (reserved != half) {
    snprintf(error, n, "xsk ring prod reserve failed, queue_id %u, ret %u != %u", q, reserved, half);
    return -1;
  }
  // Pops the whole free stack into the fill ring, so rx_umem_frame_free ends at 0 and the kernel
  // owns all receive frames. Emptied slots are marked with XDP_NO_FRAME.
  for (uint32_t i = 0; i < half; i++) {
    *xsk_ring_prod__fill_addr(&si->umem->fq, idx + i) = si->rx_umem_frame_addr[--si->rx_umem_frame_free];
    si->rx_umem_frame_addr[si->rx_umem_frame_free] = XDP_NO_FRAME;
  }
  xsk_ring_prod__submit(&si->umem->fq, half);
  return 0;
}

int xdp_channel_run_with_error(XDPChannel *ch, char *error, uint32_t n) {
  int ret = -1;
  xdp_channel_detach(ch);
  ch->ifindex = static_cast<int>(if_nametoindex(ch->ifname));
  if (ch->ifindex == 0) {
    int e = errno;
    snprintf(error, n, "if_nametoindex failed, errno %u:%s", e, strerror(e));
    goto fail;
  }
  {
    // The extra block ends the scope of this variable before the fail label; C++ forbids a goto
    // that jumps over an initialisation into its scope.
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
      // Since Linux 5.11 eBPF memory is charged to the memory cgroup, and a process with
      // CAP_IPC_LOCK pins its umem without this limit: go on.
      LOG_NOTICE("setrlimit failed: ifname %s, errno %u:%s", ch->ifname, errno, strerror(errno));
    }
  }
  ch->object = bpf_object__open(ch->object_path);
  if (ch->object == nullptr || libbpf_get_error(ch->object) != 0) {
    int e = errno;
    ch->object = nullptr;
    snprintf(error, n, "open bpf object failed, errno %u:%s", e, strerror(e));
    goto fail;
  }
  ret = bpf_object__load(ch->object);
  if (ret != 0) {
    snprintf(error, n, "load bpf object failed, errno %u:%s", -ret, strerror(-ret));
    goto fail;
  }
  ch->prog = bpf_object__find_program_by_name(ch->object, ch->prog_name);
  if (ch->prog == nullptr) {
    int e = errno;
    snprintf(error, n, "not find program by name, errno %u:%s", e, strerror(e));
    goto fail;
  }
  {
    int prog_fd = bpf_program__fd(ch->prog);
    if (prog_fd <= 0) {
      snprintf(error, n, "not find program fd, errno %u:%s", -prog_fd, strerror(-prog_fd));
      goto fail;
    }
    // Attached before any socket exists, which works because the sockets are created with program
    // loading inhibited.
    ret = bpf_xdp_attach(ch->ifindex, prog_fd, ch->xdp_flags, nullptr);
    if (ret != 0) {
      snprintf(error, n, "attach bpf program failed, bpf_prog_fd %d, errno %u:%s", prog_fd, -ret, strerror(-ret));
      goto fail;
    }
    ch->is_attached = true;
  }
  for (const char *name : {ch->map_name, ch->dev_info_map_name}) {
    bpf_map *map = bpf_object__find_map_by_name(ch->object, name);
    if (map == nullptr) {
      snprintf(error, n, "not find map %s", name);
      goto fail;
    }
    if (bpf_map__fd(map) <= 0) {
      snprintf(error, n, "not find map %s fd", name);
      goto fail;
    }
    // Comparing pointers is enough here, as the loop runs over the addresses of these very two
    // arrays.
    if (name == ch->map_name) {
      ch->map = map;
    } else {
      ch->dev_info_map = map;
    }
  }
  for (uint32_t q = 0; q < ch->queues_num; q++) {
    if (xdp_channel_open_queue(ch, q, error, n) != 0) goto fail;
  }
  for (uint32_t q = 0; q < ch->queues_num; q++) {
    if (xdp_channel_open_socket(ch, q, error, n) != 0) goto fail;
  }
  return 0;
fail:
  // Stop copes with whatever was opened so far and also detaches the program, so a failed run
  // leaves the interface without a generic XDP program.
  xdp_channel_stop(ch);
  return -1;
}

void xdp_channel_run(XDPChannel *ch) {
  char error[NET_DEV_STR_SIZE] = "";
  if (xdp_channel_run_with_error(ch, error, sizeof(error)) == 0) return;
  LOG_ERROR("xdp run failed: ifname %s, object %s, prog %s, error(%s)", ch->ifname, ch->object_path, ch->prog_name,
            error);
  fprintf(stderr, "xdp run failed: ifname %s, object %s, prog %s, error(%s)\n", ch->ifname, ch->object_path,
          ch->prog_name, error);
  exit(1);
}

// Two uninitialised values count as equal whatever their other fields hold.
static bool xdp_dev_info_is_equal(const XDPDevInfo *a, const XDPDevInfo *b) {
  if (a->is_init != b->is_init) return false;
  if (!a->is_init) return true;
  return a->pre_seq == b->pre_seq && a->tunnel_ports.mask == b->tunnel_ports.mask &&
         a->tunnel_ports.port == b->tunnel_ports.port;
}

// Writes the same value under every queue number, but only if it differs from the last one fully
// written.
int xdp_channel_update_dev_info(XDPChannel *ch, char *error, uint32_t n) {
  if (xdp_dev_info_is_equal(&ch->dev_info, &ch->prev_dev_info)) return 0;
  int fd = ch->dev_info_map != nullptr ? bpf_map__fd(ch->dev_info_map) : -1;
  XDPDevInfo value = {};
  value.is_init = ch->dev_info.is_init;
  value.pre_seq = ch->dev_info.pre_seq;
  value.tunnel_ports = ch->dev_info.tunnel_ports;
  for (uint32_t q = 0; q < ch->queues_num; q++) {
    uint32_t key = q;
    // Without an open map the update becomes -EBADF, so it takes the same error path as a failed
    // map write.
    int ret = fd > 0 ? bpf_map_update_elem(fd, &key, &value, 0) : -EBADF;
    if (ret != 0) {
      int e = ret < 0 ? -ret : errno;
      snprintf(error, n, "bpf_map_update_elem failed: queue_id %u, errno %u:%s", q, e, strerror(e));
      return -1;
    }
  }
  // Remembered only after all queues succeeded. After a failure the two copies still differ, so
  // the next call writes all queues again.
  ch->prev_dev_info = ch->dev_info;
  return 0;
}

void net_dev_xdp_run(NetDev *dev) {
  XDPChannel *ch = &reinterpret_cast<NetDevXDP *>(dev)->xdp_channel;
  xdp_channel_run(ch);
  ch->dev_info = XDPDevInfo{};
  // The constructor zeroed prev_dev_info, so setting is_init makes the values differ and forces
  // the first write to the map.
  ch->dev_info.is_init = 1;
  ch->dev_info.tunnel_ports.port = 0;
  ch->dev_info.tunnel_ports.mask = 0xFFFF;
  char error[NET_DEV_STR_SIZE] = "";
  if (xdp_channel_update_dev_info(ch, error, sizeof(error)) != 0) {
    LOG_ERROR("update_dev_info failed: ifname %s, %s", dev->ifname, error);
  }
  // Receiver q and sender q share one socket and one xsk_socket_info, so both arrays need at least
  // queues_num entries.
  for (uint32_t q = 0; q < ch->queues_num; q++) {
    int fd = xsk_socket__fd(ch->socket_infos[q].xsk);
    dev->receivers[q].fd = fd;
    dev->senders[q].fd = fd;
    dev->receivers[q].socket_info = &ch->socket_infos[q];
    dev->senders[q].socket_info = &ch->socket_infos[q];
  }
}

int net_dev_xdp_update(NetDev *dev, const NetDevUpdateMsg *msg, char *error, uint32_t n) {
  XDPChannel *ch = &reinterpret_cast<NetDevXDP *>(dev)->xdp_channel;
  if (msg->type != NET_DEV_UPDATE_TUNNEL_PORT) {
    snprintf(error, n, "not supported: type %u", msg->type);
    return -1;
  }
  // The new ports stay in dev_info even if the map write fails, so repeating the call tries again.
  ch->dev_info.tunnel_ports.port = msg->tunnel_ports.port;
  ch->dev_info.tunnel_ports.mask = msg->tunnel_ports.mask;
  return xdp_channel_update_dev_info(ch, error, n);
}

uint32_t xdp_fill_ring_top_up(xsk_socket_info *si) {
  if (si->rx_umem_frame_free == 0) return 0;
  uint32_t free_places = xsk_prod_nb_free(&si->umem->fq, si->rx_umem_frame_free);
  // The library may report more free places than asked for, hence the minimum. With 64 free frames
  // and 10 places, 10 are submitted and 54 stay on the stack.
  uint32_t n = free_places < si->rx_umem_frame_free ? free_places : si->rx_umem_frame_free;
  if (n == 0) return 0;
  uint32_t idx = 0;
  if (xsk_ring_prod__reserve(&si->umem->fq, n, &idx) != n) return 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t top = --si->rx_umem_frame_free;
    *xsk_ring_prod__fill_addr(&si->umem->fq, idx + i) = si->rx_umem_frame_addr[top];
    si->rx_umem_frame_addr[top] = XDP_NO_FRAME;
  }
  xsk_ring_prod__submit(&si->umem->fq, n);
  return n;
}

// Takes up to XDP_RX_BATCH_MAX frames, copies them into pool packets appended to the list, and
// returns how many were appended, which can be fewer than were received.
uint32_t handle_rx_packets(NetDevReceiver *r, struct list_head *packets) {
  xsk_socket_info *si = r->socket_info;
  NetDev *dev = r->dev;
  uint32_t idx = 0;
  uint32_t rcvd = xsk_ring_cons__peek(&si->rx, XDP_RX_BATCH_MAX, &idx);
  if (rcvd == 0) return 0;
  // Returns frames freed by earlier batches; those of this batch are pushed below and wait for the
  // next non-empty receive. After start-up the stack is empty, so the first batch tops up nothing.
  xdp_fill_ring_top_up(si);
  uint32_t n = 0;
  for (uint32_t i = 0; i < rcvd; i++) {
    const struct xdp_desc *desc = xsk_ring_cons__rx_desc(&si->rx, idx + i);
    uint64_t addr = desc->addr;
    uint32_t len = desc->len;
    uint8_t *data = static_cast<uint8_t *>(xsk_umem__get_data(si->umem->buffer, addr));
    if (len > XDP_FRAME_LEN_MAX || len > dev->io_buf_max_size) {
      // 18 bytes are needed to read the IPv4 total length, which sits at offsets 16 and 17 behind
      // the 14-byte Ethernet header.
      if (dev->layer == NET_DEV_LAYER_L2 && len >= 18 && data[12] == 0x08 && data[13] == 0x00) {
        LOG_NOTICE("get jumbo frames: xdp_buf_len %u, ip_tot_len %u", len, (data[16] << 8) | data[17]);
      } else {
        LOG_NOTICE("get jumbo frames: xdp_buf_len %u", len);
      }
    } else if (Packet *packet = net_dev_packet_new_io(dev)) {
      memcpy(packet->io_buf, data, len);
      packet->io_buf_len = len;
      list_add_tail(&packet->list, packets);
      n++;
    }
    // The frame is recycled whether it was copied, too long or found no packet; otherwise the
    // receive pool would shrink. The descriptor address points at the data inside the frame, so
    // the mask restores the frame start: 4352 becomes 4096.
    si->rx_umem_frame_addr[si->rx_umem_frame_free++] = addr & ~static_cast<uint64_t>(XDP_FRAME_SIZE - 1);
  }
  xsk_ring_cons__release(&si->rx, rcvd);
  return n;
}

// Passing conditions of the transmit kick, after which the packets are kept rather than dropped.
static bool xdp_kick_is_retry(int e) { return e == EAGAIN || e == EINTR || e == EBUSY || e == ENOBUFS; }

// Wakes the kernel to transmit, then collects finished frames even if that call failed. With
// nothing outstanding it returns 0 and leaves *is_complete as it was.
int complete_tx(xsk_socket_info *si, bool *is_complete) {
  if (si->outstanding_tx == 0) return 0;
  int ret = static_cast<int>(sendto(xsk_socket__fd(si->xsk), nullptr, 0, MSG_DONTWAIT, nullptr, 0));
  // Saved now and restored before returning, because net_dev_xdp_send decides between retry and
  // drop by errno.
  int e = errno;
  uint32_t idx = 0;
  uint32_t done = xsk_ring_cons__peek(&si->umem->cq, si->half_num_frames, &idx);
  for (uint32_t i = 0; i < done; i++) {
    // Finished frames are appended at the tail while sending takes them from the head, making the
    // array a circular queue. With half = 1024, position 1023 is followed by 0.
    si->tx_umem_frame_addr[si->tx_umem_frame_queue_tail] = *xsk_ring_cons__comp_addr(&si->umem->cq, idx + i);
    si->tx_umem_frame_queue_tail = (si->tx_umem_frame_queue_tail + 1) % si->half_num_frames;
  }
  if (done != 0) xsk_ring_cons__release(&si->umem->cq, done);
  si->tx_queue_left = static_cast<uint16_t>(si->tx_queue_left + done);
  si->outstanding_tx -= done;
  *is_complete = !(ret < 0 && xdp_kick_is_retry(e));
  errno = e;
  return ret;
}

// Queues either all n packets or none: the result is n, 0 if there was no room, or -1 if the kick
// also failed. The list must hold at least n packets, since n descriptors are submitted
// regardless.
int handle_tx_packets(xsk_socket_info *si, struct list_head *packets, uint32_t n, bool *is_complete) {
  uint32_t idx = 0;
  // With the default budget, 767 free frames already count as full. The reservation comes last so
  // that no ring places are taken when the frame checks fail.
  if (si->tx_queue_left < si->expected_min_free_tx_frames_num || si->tx_queue_left < n ||
      xsk_ring_prod__reserve(&si->tx, n, &idx) != n) {
    return complete_tx(si, is_complete) < 0 ? -1 : 0;
  }
  uint32_t i = 0;
  struct list_head *pos;
  list_for_each(pos, packets) {
    if (i == n) break;
    Packet *packet = list_entry(pos, Packet, list);
    uint64_t addr = si->tx_umem_frame_addr[si->tx_umem_frame_queue_head];
    si->tx_umem_frame_queue_head = (si->tx_umem_frame_queue_head + 1) % si->half_num_frames;
    si->tx_queue_left--;
    // Capped at the frame size so that the copy cannot run into the neighbouring frame.
    uint32_t len = packet->io_buf_len <= XDP_FRAME_SIZE ? packet->io_buf_len : XDP_FRAME_SIZE;
    memcpy(xsk_umem__get_data(si->umem->buffer, addr), packet->io_buf, len);
    struct xdp_desc *desc = xsk_ring_prod__tx_desc(&si->tx, idx + i);
    desc->addr = addr;
    desc->len = len;
    i++;
  }
  // Descriptors become visible to the kernel here, so they must be filled in before this point.
  xsk_ring_prod__submit(&si->tx, n);
  si->outstanding_tx += n;
  // The result is ignored because the packets are already in the ring; a kick worth repeating is
  // reported through *is_complete alone.
  complete_tx(si, is_complete);
  return static_cast<int>(n);
}

uint32_t net_dev_xdp_recv(NetDevReceiver *r, struct list_head *packets) { return handle_rx_packets(r, packets); }

// Nothing to prepare per packet: handle_tx_packets copies the data and writes the descriptors at
// send time.
void net_dev_xdp_fill(NetDevSender *, Packet *) {}

// Packets handed to the ring move to success_packets, those refused for lack of room or a passing
// error stay in current_packets, and another error deletes them.
void net_dev_xdp_send(NetDevSender *sender) {
  NetDev *dev = sender->dev;
  uint32_t count = sender->current_packets_num;
  int ret = handle_tx_packets(sender->socket_info, &sender->current_packets, count, &sender->is_complete);
  if (ret >= 0 && static_cast<uint32_t>(ret) == count) {
    LOG_DEBUG("xdp send: ifname %s, fd %d, packets_num %u", dev->ifname, sender->fd, count);
    list_splice_tail_init(&sender->current_packets, &sender->success_packets);
    sender->current_packets_num = 0;
    return;
  }
  if (ret >= 0) {
    LOG_INFO("xdp send incompleted: ifname %s, fd %d, packets_num %u, send_packets_num %d", dev->ifname, sender->fd,
             count, ret);
    for (int i = 0; i < ret; i++) list_move_tail(sender->current_packets.next, &sender->success_packets);
    sender->current_packets_num -= static_cast<uint32_t>(ret);
    return;
  }
  // Read before logging, which could overwrite errno.
  int e = errno;
  if (xdp_kick_is_retry(e)) {
    LOG_INFO("xdp send retry: ifname %s, fd %d, packets_num %u, ret %d, errno %u:%s", dev->ifname, sender->fd, count,
             ret, e, strerror(e));
    return;
  }
  LOG_ERROR("xdp send error: ifname %s, fd %d, packets_num %u, ret %d, errno %u:%s", dev->ifname, sender->fd, count,
            ret, e, strerror(e));
  packet_delete_list(&sender->current_packets);
  sender->current_packets_num = 0;
}
