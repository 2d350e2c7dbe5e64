/*
 * Moves IPv4 frames in batches between a NetDev and non-blocking AF_PACKET sockets. Running the
 * device opens one socket per receiver and sender pair, and both halves of a pair use the same
 * descriptor. With two or more threads the sockets join a fanout group, and on a WAN device an
 * eBPF selector, fed through a one-entry map, is attached to that group. Outbound packets are
 * first laid out in the sender's arrays by the fill step and then sent together, with any unsent
 * rest moved to the front for the next call. Inbound slots are refilled as soon as their packets
 * are handed on.
 */
#include "NetDev/NetDevPacket.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Packet.h"
#include "common/log.h"
#include "common/socket_utils.h"

// The index is layer * 2 + topology, so the order of the names is tied to the enum values: layer 1
// with topology 0 gives 2, the third name.
const char *const g_net_dev_packet_fanout_object_names[4] = {
    "vorbond_packet_fanout_l2_wan.o",
    "vorbond_packet_fanout_l2_tun.o",
    "vorbond_packet_fanout_ip_wan.o",
    "vorbond_packet_fanout_ip_tun.o",
};

static void net_dev_packet_destruct(NetDev *dev) {
  auto *pd = reinterpret_cast<NetDevPacket *>(dev);
  // Sockets: one shared by pair 0 with one thread, else one per pair.
  for (uint32_t i = 0; i < dev->io.threads_num; i++) {
    // The sender of the same index holds the same descriptor, so closing through the receivers
    // alone closes each socket once. A pair whose socket could not be created holds -1 and is
    // passed over.
    int fd = i < dev->receivers_num ? dev->receivers[i].fd : -1;
    if (fd >= 0) close(fd);
  }
  // Closing the object also frees the program and the map that fanout_prog and fanout_dev_info_map
  // point to, so neither may be used after this.
  if (pd->fanout_object != nullptr) bpf_object__close(pd->fanout_object);
  pd->fanout_object = nullptr;
}

// The entries are positional. The run and destruct members have the same signature, so swapping
// them would still compile.
const NetDevVTable g_net_dev_packet_vt = {
    net_dev_packet_recv, net_dev_packet_send, net_dev_packet_fill, net_dev_packet_run, net_dev_packet_update,
    net_dev_packet_destruct,
};

NetDev *net_dev_packet_new(const NetDevConfig *config) {
  auto *pd = net_dev_record_construct<NetDevPacket>(config, &g_net_dev_packet_vt);
  // The record starts zeroed, and 0 is a valid descriptor number, so "none" has to be set
  // explicitly.
  pd->fanout_fd = -1;
  return &pd->dev;
}

// Narrows the socket to one interface and to IPv4. net_dev_packet_bound_ifindex later reads these
// same values back from the socket. Returns what bind returns, with errno left for the caller to
// report.
int af_packet_bind_ipv4(int fd, int ifindex) {
  struct sockaddr_ll addr = {};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_IP);
  addr.sll_ifindex = ifindex;
  return bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
}

// Returns a descriptor that the caller owns, or -1 after closing what was opened. Each failure
// saves errno first, because logging may overwrite it.
int af_packet_fd_create(const char *ifname, NetDevLayer layer, uint32_t buf_size) {
  // A raw socket carries the link header within the frame. A datagram socket strips it on receive
  // and has the kernel build it on send from the address given.
  int type = layer == NET_DEV_LAYER_L2 ? SOCK_RAW : SOCK_DGRAM;
  int fd = socket(AF_PACKET, type | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd <= 0) {
    int e = errno;
    LOG_ERROR("fd create failed: ret %d, errno %u:%s\n", fd, e, strerror(e));
    return -1;
  }
  int ifindex = static_cast<int>(if_nametoindex(ifname));
  if (ifindex == 0) {
    int e = errno;
    LOG_ERROR("get ifindex failed: ifname %s, ret %d, errno %u:%s\n", ifname, ifindex, e, strerror(e));
    close(fd);
    return -1;
  }
  int ret = af_packet_bind_ipv4(fd, ifindex);
  if (ret != 0) {
    int e = errno;
    LOG_ERROR("bind failed: fd %u, ifname %s, ifindex %d, ret %d, errno %u:%s\n", fd, ifname, ifindex, ret, e,
              strerror(e));
    close(fd);
    return -1;
  }
  // Receive and send both count on EAGAIN to end a call. On a blocking socket recvmmsg would hold
  // the worker until all 64 slots were filled.
  setnonblocking(fd, true);
  char error[NET_DEV_STR_SIZE] = "";
  if (fd_set_recv_buf_force(fd, static_cast<int>(buf_size), error, sizeof(error)) != 0) {
    LOG_ERROR("fd_set_recv_buf_force failed: fd %d, ifname %s, ifindex %d, %s", fd, ifname, ifindex, error);
    close(fd);
    return -1;
  }
  if (fd_set_send_buf_force(fd, static_cast<int>(buf_size), error, sizeof(error)) != 0) {
    LOG_ERROR("fd_set_send_buf_force failed: fd %d, ifname %s, ifindex %d, %s", fd, ifname, ifindex, error);
    close(fd);
    return -1;
  }
  return fd;
}

// A port may have no bits outside its mask. With mask 0xFFF0, port 0x1230 passes, while 0x1234
// leaves 4 and fails. The ports of an uninitialised record are not looked at.
bool net_dev_info_bpf_is_valid(const NetDevInfoBPF *info) {
  if (!info->is_init) return true;
  return (info->tunnel_ports.port & ~info->tunnel_ports.mask) == 0;
}

// Two uninitialised records are equal whatever their port fields hold, which is why the copy below
// may leave those fields stale.
bool net_dev_info_bpf_is_equal(const NetDevInfoBPF *a, const NetDevInfoBPF *b) {
  if (a->is_init != b->is_init) return false;
  if (!a->is_init) return true;
  return a->tunnel_ports.port == b->tunnel_ports.port && a->tunnel_ports.mask == b->tunnel_ports.mask;
}

void net_dev_info_bpf_copy(NetDevInfoBPF *to, const NetDevInfoBPF *from) {
  to->is_init = from->is_init;
  if (from->is_init) to->tunnel_ports = from->tunnel_ports;
}

// Writes the map's entry 0, but only when info differs from prev, the record of what the map last
// accepted.
int net_dev_info_bpf_map_update(bpf_map *map, NetDevInfoBPF *prev, const NetDevInfoBPF *info, char *error_str,
                                uint32_t n) {
  if (net_dev_info_bpf_is_equal(info, prev)) return 0;
  int fd = map != nullptr ? bpf_map__fd(map) : -1;
  if (fd < 1) {
    snprintf(error_str, n, "bpf_map__fd failed: map %p, fd %d", static_cast<void *>(map), fd);
    return -1;
  }
  uint32_t key = 0;
  NetDevInfoBPF value = {};
  value.is_init = info->is_init;
  value.tunnel_ports = info->tunnel_ports;
  // The kernel copies as many bytes as the map declares for a value, so NetDevInfoBPF must keep
  // the layout that the eBPF object uses.
  int ret = bpf_map_update_elem(fd, &key, &value, BPF_ANY);
  if (ret != 0) {
    int e = ret < 0 ? -ret : errno;
    LOG_NOTICE("bpf_map_update_elem failed: map %p, fd %d, error %u:%s", static_cast<void *>(map), fd, e,
               strerror(e));
    snprintf(error_str, n, "bpf_map_update_elem failed: fd %d, error %u:%s", fd, e, strerror(e));
    return -1;
  }
  // Recorded only after a successful write: after a failure prev still differs, so a later call
  // with the same info tries again.
  net_dev_info_bpf_copy(prev, info);
  return 0;
}

// Loads the selector and attaches it to the group through `fd`.  0, or -1 with the reason.
static int net_dev_packet_load_selector(NetDevPacket *pd, int fd, const char *path, char *error, uint32_t n) {
  struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
    // Since Linux 5.11 eBPF memory is charged to the memory cgroup, not to this limit: a host
    // that will not lift it still loads the program.
    LOG_NOTICE("setrlimit failed: ifname %s, errno %u:%s", pd->dev.ifname, errno, strerror(errno));
  }
  pd->fanout_object = bpf_object__open(path);
  if (pd->fanout_object == nullptr || libbpf_get_error(pd->fanout_object) != 0) {
    int e = errno;
    // A failed open can also yield an encoded error pointer, which the destructor must not pass to
    // bpf_object__close. After the later failures the opened object stays in pd, and the
    // destructor closes it.
    pd->fanout_object = nullptr;
    snprintf(error, n, "open bpf object failed, errno %u:%s", e, strerror(e));
    return -1;
  }
  int ret = bpf_object__load(pd->fanout_object);
  if (ret != 0) {
    snprintf(error, n, "load bpf object failed, errno %u:%s", -ret, strerror(-ret));
    return -1;
  }
  pd->fanout_prog = bpf_object__find_program_by_name(pd->fanout_object, "socket_filter_prog");
  if (pd->fanout_prog == nullptr) {
    int e = errno;
    snprintf(error, n, "not find program, errno %u:%s", e, strerror(e));
    return -1;
  }
  int prog_fd = bpf_program__fd(pd->fanout_prog);
  // The kernel accepts this option only from a socket that is already in a fanout group, so
  // joining has to come first.
  ret = setsockopt(fd, SOL_PACKET, PACKET_FANOUT_DATA, &prog_fd, sizeof(prog_fd));
  if (ret != 0) {
    int e = errno;
    snprintf(error, n, "setsockopt PACKET_FANOUT_DATA failed: ret %d, errno %u:%s", ret, e, strerror(e));
    return -1;
  }
  pd->fanout_fd = fd;
  const char *map_name = "dev_info_map";
  pd->fanout_dev_info_map = bpf_object__find_map_by_name(pd->fanout_object, map_name);
  if (pd->fanout_dev_info_map == nullptr) {
    snprintf(error, n, "not find map %s", map_name);
    return -1;
  }
  if (bpf_map__fd(pd->fanout_dev_info_map) <= 0) {
    snprintf(error, n, "not find map %s fd", map_name);
    return -1;
  }
  // fanout_prev_dev_info starts zeroed, so setting is_init to 1 makes the two records differ and
  // forces the first write.
  pd->fanout_dev_info = NetDevInfoBPF{};
  pd->fanout_dev_info.is_init = 1;
  pd->fanout_dev_info.tunnel_ports.port = 0;
  pd->fanout_dev_info.tunnel_ports.mask = 0xFFFF;
  return net_dev_info_bpf_map_update(pd->fanout_dev_info_map, &pd->fanout_prev_dev_info, &pd->fanout_dev_info, error,
                                     n);
}

static void net_dev_packet_run_fanout(NetDevPacket *pd) {
  NetDev *dev = &pd->dev;
  // Hash mode needs no program, since the kernel spreads the flows by itself; the eBPF mode takes
  // its choice from the selector loaded below.
  uint32_t mode = dev->topology == NET_DEV_WAN ? PACKET_FANOUT_EBPF : PACKET_FANOUT_HASH;
  int first_fd = -1;
  for (uint32_t i = 0; i < dev->io.threads_num; i++) {
    int fd = af_packet_fd_create(dev->ifname, dev->layer, dev->io.buf_size);
    if (fd >= 0) {
      int ifindex = static_cast<int>(if_nametoindex(dev->ifname));
      if (ifindex == 0) {
        int e = errno;
        LOG_ERROR("get ifindex failed: ifname %s, ret %d, errno %u:%s\n", dev->ifname, ifindex, e, strerror(e));
      } else {
        // The group number has 16 bits and the mode sits above them. Process 70000 with interface
        // 3 gives 70003 % 65536 = 4467, and mode 7 makes the argument 4467 + 7 * 65536 = 463219.
        // All sockets of the device must pass the same value to share a group.
        uint32_t group = static_cast<uint32_t>(getpid() + ifindex) % 65536;
        int arg = static_cast<int>(group | (mode << 16));
        int ret = setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg));
        if (ret != 0) {
          int e = errno;
          LOG_ERROR("setsockopt PACKET_FANOUT failed: ifname %s, fd %d, fanout_id %u, fanout_type %u, ret %d, "
                    "errno %u:%s",
                    dev->ifname, fd, group, mode, ret, e, strerror(e));
        } else {
          pd->fanout_id = arg;
          if (first_fd < 0) first_fd = fd;
        }
      }
    }
    dev->receivers[i].fd = fd;
    dev->senders[i].fd = fd;
  }
  if (dev->topology != NET_DEV_WAN) return;
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", net_dev_bpf_dir(),
           g_net_dev_packet_fanout_object_names[dev->layer * 2 + dev->topology]);
  char error[NET_DEV_STR_SIZE] = "";
  int ret = -1;
  // The selector serves the whole group: attach it through the first socket that joined.
  if (first_fd < 0) {
    snprintf(error, sizeof(error), "no socket joined the fanout group");
  } else {
    ret = net_dev_packet_load_selector(pd, first_fd, path, error, sizeof(error));
  }
  // The failure is only logged: the sockets stay in their pairs and net_dev_packet_run carries on.
  if (ret != 0) {
    LOG_ERROR("net_dev run failed: ifname %s, object %s, prog %s, ret %d, error(%s)", dev->ifname, path,
              "socket_filter_prog", -1, error);
  }
}

// The interface an L2 packet socket is bound to, as the socket reports it; 0 for an IP
// layer socket (its frames need the next hop's address) or when it cannot tell.
static int net_dev_packet_bound_ifindex(const NetDev *dev, int fd) {
  if (fd < 0 || dev->layer != NET_DEV_LAYER_L2) return 0;
  struct sockaddr_ll addr = {};
  socklen_t len = sizeof(addr);
  // A send without an address takes both interface and protocol from the socket, so the protocol
  // must be IPv4 as well before the address may be left out.
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 || addr.sll_family != AF_PACKET ||
      addr.sll_protocol != htons(ETH_P_IP)) {
    return 0;
  }
  return addr.sll_ifindex;
}

void net_dev_packet_run(NetDev *dev) {
  auto *pd = reinterpret_cast<NetDevPacket *>(dev);
  if (dev->io.threads_num <= 1) {
    int fd = af_packet_fd_create(dev->ifname, dev->layer, dev->io.buf_size);
    dev->receivers[0].fd = fd;
    dev->senders[0].fd = fd;
  } else {
    net_dev_packet_run_fanout(pd);
  }
  // Done once the descriptors are in place, so that net_dev_packet_fill need not ask the kernel
  // for each packet. A descriptor of -1 gives 0, which keeps the address on every packet.
  for (uint32_t i = 0; i < dev->io.threads_num && i < dev->senders_num; i++) {
    dev->senders[i].bound_ifindex = net_dev_packet_bound_ifindex(dev, dev->senders[i].fd);
  }
}

int net_dev_packet_update(NetDev *dev, const NetDevUpdateMsg *msg, char *error_str, uint32_t n) {
  auto *pd = reinterpret_cast<NetDevPacket *>(dev);
  // With a single thread there is no fanout group and hence no selector to inform.
  if (msg->type != NET_DEV_UPDATE_TUNNEL_PORT || dev->io.threads_num < 2) {
    snprintf(error_str, n, "not supported: type %u, threads_num %u", msg->type, dev->io.threads_num);
    return -1;
  }
  pd->fanout_dev_info.tunnel_ports.port = msg->tunnel_ports.port;
  pd->fanout_dev_info.tunnel_ports.mask = msg->tunnel_ports.mask;
  // A group without a selector keeps is_init at 0 in both records, so they compare equal and the
  // call returns 0 without needing a map.
  return net_dev_info_bpf_map_update(pd->fanout_dev_info_map, &pd->fanout_prev_dev_info, &pd->fanout_dev_info,
                                     error_str, n);
}

// Fills slot current_packets_num but neither advances the count nor links the packet. The caller
// must do both in slot order, because net_dev_packet_send matches the head of the list with the
// first slots.
void net_dev_packet_fill(NetDevSender *sender, Packet *packet) {
  uint32_t i = sender->current_packets_num;
  sender->iov[i].iov_base = packet->io_buf;
  sender->iov[i].iov_len = packet->io_buf_len;
  // Slots are reused, so without this an address pointer from an earlier packet would remain when
  // the branch below sets none.
  memset(&sender->msg[i], 0, sizeof(sender->msg[i]));
  const struct sockaddr_ll *to = &packet->nexthop_addr_ll;
  // The address is left out only when the bound socket implies the same one. On a socket bound to
  // interface 3, an IPv4 packet for interface 3 goes without it, and one for interface 5 carries
  // it. The pointer leads into the packet, which must therefore live until it is sent.
  if (sender->bound_ifindex == 0 || to->sll_ifindex != sender->bound_ifindex || to->sll_protocol != htons(ETH_P_IP)) {
    sender->msg[i].msg_hdr.msg_name = &packet->nexthop_addr_ll;
    sender->msg[i].msg_hdr.msg_namelen = sizeof(struct sockaddr_ll);
  }
  sender->msg[i].msg_hdr.msg_iov = &sender->iov[i];
  sender->msg[i].msg_hdr.msg_iovlen = 1;
}

void net_dev_packet_send(NetDevSender *sender) {
  NetDev *dev = sender->dev;
  uint32_t count = sender->current_packets_num;
  int ret = sendmmsg(sender->fd, sender->msg, count, 0);
  if (ret >= 0 && static_cast<uint32_t>(ret) == count) {
    LOG_DEBUG("sendmmsg: ifname %s, fd %d, packets_num %u", dev->ifname, sender->fd, count);
    list_splice_tail_init(&sender->current_packets, &sender->success_packets);
    sender->current_packets_num = 0;
    return;
  }
  if (ret >= 0) {
    uint32_t k = static_cast<uint32_t>(ret);
    LOG_INFO("sendmmsg incompleted: ifname %s, fd %d, packets_num %u, send_packets_num %u", dev->ifname, sender->fd,
             count, k);
    // The kernel sends in array order, so the first k packets of the list are the ones that went
    // out.
    for (uint32_t i = 0; i < k; i++) {
      struct list_head *first = sender->current_packets.next;
      list_move_tail(first, &sender->success_packets);
    }
    // With count 5 and k 2, slots 2, 3 and 4 move to 0, 1 and 2, and the count becomes 3. Going
    // upwards never overwrites a slot that is still to be copied.
    for (uint32_t i = k; i < count; i++) {
      sender->iov[i - k] = sender->iov[i];
      sender->msg[i - k] = sender->msg[i];
      // The copied header still points at its old iov slot. In that example msg[1] would point at
      // iov[3], which the next fill overwrites.
      sender->msg[i - k].msg_hdr.msg_iov = &sender->iov[i - k];
    }
    sender->current_packets_num = count - k;
    return;
  }
  int e = errno;
  if (e == EAGAIN || e == EINTR) {
    LOG_INFO("sendmmsg retry: ifname %s, fd %d, packets_num %u, ret %d, errno %u:%s", dev->ifname, sender->fd, count,
             ret, e, strerror(e));
    // List, arrays and count are left untouched, so the next call offers the same batch again.
    return;
  }
  LOG_ERROR("sendmmsg error: ifname %s, fd %d, packets_num %u, ret %d, errno %u:%s", dev->ifname, sender->fd, count,
            ret, e, strerror(e));
  // A negative result means that not even the first frame went out, so the list still holds the
  // whole batch. All of it is dropped, and a frame the kernel refuses cannot block the sender for
  // good.
  packet_delete_list(&sender->current_packets);
  sender->current_packets_num = 0;
}

// Appends the received packets to the list and returns their number, with 0 also standing for a
// failed read. The slots must have been prepared by net_dev_receiver_reset.
uint32_t net_dev_packet_recv(NetDevReceiver *r, struct list_head *packets) {
  NetDev *dev = r->dev;
  int ret = recvmmsg(r->fd, r->msg, NET_DEV_BATCH_MAX, 0, nullptr);
  if (ret < 0) {
    int e = errno;
    if (e == EAGAIN || e == EINTR) {
      LOG_DEBUG("recvmmsg nothing: ifname %s, fd %d, ret %d, errno %u:%s", dev->ifname, r->fd, ret, e, strerror(e));
    } else {
      LOG_ERROR("recvmmsg failed: ifname %s, fd %d, ret %d, errno %u:%s", dev->ifname, r->fd, ret, e, strerror(e));
    }
    return 0;
  }
  uint32_t n = 0;
  for (int i = 0; i < ret; i++) {
    Packet *packet = r->packets[i];
    // A slot without a packet still uses up a frame, which is lost and not counted: 10 frames with
    // one empty slot return 9.
    if (packet != nullptr) {
      packet->io_buf_len = r->msg[i].msg_len;
      list_add_tail(&packet->list, packets);
      n++;
    }
    // Must follow the hand-over, since it replaces the slot's packet. It also runs for an empty
    // slot, giving it another chance to get a buffer. Slots from ret onwards were not used and
    // keep theirs.
    net_dev_receiver_reset(r, static_cast<uint32_t>(i));
  }
  LOG_DEBUG("recvmmsg: ifname %s, fd %d, packets_num %u", dev->ifname, r->fd, n);
  return n;
}
