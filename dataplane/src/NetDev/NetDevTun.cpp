/*
 * Moves Ethernet frames between a TAP interface and pool packets, one system call per packet. The
 * run step opens one descriptor per thread and shares it between the receiver and the sender of
 * the same index. Both directions work until their batch ends or the non-blocking descriptor has
 * nothing to read or no room. Unsent packets then stay in the current list for the sender to
 * retry, except after a hard write error, which discards them.
 */
#include "NetDev/NetDevTun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Packet.h"
#include "common/log.h"
#include "common/socket_utils.h"

static void net_dev_tun_destruct(NetDev *dev) {
  // The senders hold the same descriptors, so closing through the receivers alone avoids a double
  // close.
  for (uint32_t i = 0; i < dev->receivers_num; i++) {
    if (dev->receivers[i].fd >= 0) close(dev->receivers[i].fd);
    dev->receivers[i].fd = -1;
  }
}

const NetDevVTable g_net_dev_tun_vt = {
    net_dev_tun_recv, net_dev_tun_send, net_dev_tun_fill, net_dev_tun_run, nullptr, net_dev_tun_destruct,
};

NetDev *net_dev_tun_new(const NetDevConfig *config) {
  return &net_dev_record_construct<NetDevTun>(config, &g_net_dev_tun_vt)->dev;
}

[[noreturn]] static void net_dev_tun_fail(int fd, const char *error) {
  LOG_ERROR("%s", error);
  fprintf(stderr, "%s\n", error);
  if (fd >= 0) close(fd);
  exit(1);
}

void net_dev_tun_run(NetDev *dev) {
  uint32_t num = dev->io.threads_num <= 1 ? 1 : dev->io.threads_num;
  char error[NET_DEV_STR_SIZE];
  for (uint32_t i = 0; i < num; i++) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      snprintf(error, sizeof(error), "open failed: ifname %s, errno %u:%s", dev->ifname, e, strerror(e));
      net_dev_tun_fail(-1, error);
    }
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // Several descriptors can attach to one interface only in multi-queue mode; without the flag
    // the second TUNSETIFF would fail.
    if (num >= 2) ifr.ifr_flags |= IFF_MULTI_QUEUE;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", dev->ifname);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      snprintf(error, sizeof(error), "ioctl TUNSETIFF failed: ifname %s, errno %u:%s", dev->ifname, e, strerror(e));
      net_dev_tun_fail(fd, error);
    }
    // The kernel returns the name it really used. A template such as tap%d becomes tap0 here, so
    // the next queues join that interface instead of creating another.
    snprintf(dev->ifname, sizeof(dev->ifname), "%s", ifr.ifr_name);
    // The receive and send loops end on EAGAIN; a blocking descriptor would hold up the worker
    // instead.
    if (setnonblocking(fd, true) != 0) {
      int e = errno;
      snprintf(error, sizeof(error), "setnonblocking failed: ifname %s, errno %u:%s", dev->ifname, e, strerror(e));
      net_dev_tun_fail(fd, error);
    }
    int sndbuf = static_cast<int>(dev->io.buf_size);
    // Bounds the written data the interface may hold; beyond it a write returns EAGAIN, which
    // makes the sender wait.
    if (ioctl(fd, TUNSETSNDBUF, &sndbuf) != 0) {
      int e = errno;
      snprintf(error, sizeof(error), "ioctl TUNSETSNDBUF failed: ifname %s, buf_size %d, errno %u:%s", dev->ifname,
               sndbuf, e, strerror(e));
      net_dev_tun_fail(fd, error);
    }
    dev->receivers[i].fd = fd;
    dev->senders[i].fd = fd;
  }
}

uint32_t net_dev_tun_recv(NetDevReceiver *r, struct list_head *packets) {
  NetDev *dev = r->dev;
  uint32_t n = 0;
  while (n < NET_DEV_BATCH_MAX) {
    Packet *packet = net_dev_packet_new_io(dev);
    // Without a free packet nothing is read, so waiting frames stay in the kernel's queue.
    if (packet == nullptr) break;
    // Bytes behind a short frame are then zero rather than remains of the buffer's earlier use.
    memset(packet->io_buf, 0, dev->io_buf_max_size);
    ssize_t ret = read(r->fd, packet->io_buf, dev->io_buf_max_size);
    if (ret > 0) {
      packet->io_buf_len = static_cast<uint32_t>(ret);
      list_add_tail(&packet->list, packets);
      n++;
      LOG_DEBUG("read: ifname %s, fd %d, ret %d", dev->ifname, r->fd, static_cast<int>(ret));
      continue;
    }
    // Saved before the packet is deleted and messages are logged, as both may change errno. Frames
    // read earlier in this batch are still returned.
    int e = errno;
    packet_delete(packet);
    if (ret == 0) {
      LOG_ERROR("read zero bytes: ifname %s, fd %d", dev->ifname, r->fd);
    } else if (e == EAGAIN || e == EINTR) {
      LOG_DEBUG("read nothing: ifname %s, fd %d, ret %d, errno %u:%s", dev->ifname, r->fd, static_cast<int>(ret), e,
                strerror(e));
    } else {
      LOG_ERROR("read error: ifname %s, fd %d, ret %d, errno %u:%s", dev->ifname, r->fd, static_cast<int>(ret), e,
                strerror(e));
    }
    break;
  }
  return n;
}

// Nothing to prepare, since the send step writes straight from the packet's buffer.
void net_dev_tun_fill(NetDevSender *, Packet *) {}

void net_dev_tun_send(NetDevSender *sender) {
  NetDev *dev = sender->dev;
  while (!list_empty(&sender->current_packets)) {
    Packet *packet = list_first_entry(&sender->current_packets, Packet, list);
    ssize_t ret = write(sender->fd, packet->io_buf, packet->io_buf_len);
    // One write carries one frame, so only a full-length result counts as sent.
    if (ret == static_cast<ssize_t>(packet->io_buf_len)) {
      list_move_tail(&packet->list, &sender->success_packets);
      sender->current_packets_num--;
      LOG_DEBUG("send: ifname %s, fd %d, ret %d", dev->ifname, sender->fd, static_cast<int>(ret));
      continue;
    }
    if (ret < 0) {
      int e = errno;
      // The packet stays at the head of the current list, and the caller tries it again in the
      // next tick.
      if (e == EAGAIN || e == EINTR) {
        LOG_DEBUG("write nothing: ifname %s, fd %d, ret %d, errno %u:%s", dev->ifname, sender->fd,
                  static_cast<int>(ret), e, strerror(e));
      } else {
        LOG_ERROR("write error: ifname %s, fd %d, ret %d, errno %u:%s", dev->ifname, sender->fd,
                  static_cast<int>(ret), e, strerror(e));
        // Drops the failed packet and the rest of the batch. The zero count tells the caller that
        // nothing is left to retry, and it goes on with the next batch.
        packet_delete_list(&sender->current_packets);
        sender->current_packets_num = 0;
      }
    } else {
      LOG_ERROR("write incomplete: ifname %s, fd %d, ret %d", dev->ifname, sender->fd, static_cast<int>(ret));
    }
    break;
  }
}
