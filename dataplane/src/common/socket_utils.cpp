/*
 * Wraps setsockopt, fcntl and recvmsg so that a failure comes back to the caller as a negative
 * result. The two buffer setters share one routine and differ only in the option they pass, and
 * nothing here keeps state between calls.
 */
#include "common/socket_utils.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static int fd_set_buf_force(int fd, int option, int size, char *error_str, uint32_t n) {
  int ret = setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
  if (ret != 0) {
    // Saved at once, since the formatting calls below may themselves change errno.
    int e = errno;
    snprintf(error_str, n, "error %u:%s", e, strerror(e));
  }
  return ret;
}

int fd_set_recv_buf_force(int fd, int size, char *error_str, uint32_t n) {
  return fd_set_buf_force(fd, SO_RCVBUFFORCE, size, error_str, n);
}

int fd_set_send_buf_force(int fd, int size, char *error_str, uint32_t n) {
  return fd_set_buf_force(fd, SO_SNDBUFFORCE, size, error_str, n);
}

int setnonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    perror("fcntl(F_GETFL)");
    return -1;
  }
  int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (next != flags && fcntl(fd, F_SETFL, next) < 0) {
    perror("fcntl(F_SETFL)");
    return -1;
  }
  return 0;
}

long recv_with_ifindex(int fd, void *buf, uint32_t size, struct sockaddr_in *from, int *ifindex) {
  char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
  struct iovec iov = {buf, size};
  struct msghdr msg {};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT covers just this call: with nothing queued it returns -1 with errno EAGAIN even
  // on a blocking socket.
  ssize_t r = recvmsg(fd, &msg, MSG_DONTWAIT);
  *ifindex = 0;
  if (r < 0) return r;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      struct in_pktinfo pi;
      // Copied out because the control buffer is a plain char array, with no alignment promised
      // for the structure.
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      *ifindex = pi.ipi_ifindex;
    }
  }
  return r;
}
