/*
 * Asks the kernel, over a netlink socket, which source address it would use towards an IPv4
 * destination. A lookup builds an RTM_GETROUTE request, opens a socket, sends and waits in
 * __rtnl_talk_iov, copies RTA_PREFSRC out of the reply, then frees the reply and closes the
 * socket. The rtnl_handle ties these steps together: rtnl_open learns the socket's own port, each
 * request takes the next sequence number, and a reply counts only when it carries both. The handle
 * therefore has to be opened before the talk, and the request has to be complete before its length
 * goes into the iovec.
 */
#include "NetInfo/rtnl.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"

namespace {

// Smallest receive buffer handed out (a route reply is far smaller).
constexpr size_t kRecvBufMin = 32768;
// Datagrams that may be skipped (not answering our request) before the talk gives up.
constexpr int kStrayDatagramsMax = 64;
// Route attributes read from a reply.
constexpr int kRouteAttrMax = 30;

}  // namespace

int rtnl_open(struct rtnl_handle* rth) {
  std::memset(rth, 0, sizeof *rth);
  rth->fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (rth->fd < 0) return -1;
  rth->proto = NETLINK_ROUTE;
  rth->local.nl_family = AF_NETLINK;
  rth->peer.nl_family = AF_NETLINK;
  socklen_t len = sizeof rth->local;
  // The local nl_pid is still 0 here, which lets the kernel choose a free port. getsockname reads
  // that port back, because __rtnl_talk_iov later compares it with nlmsg_pid in every reply.
  if (::bind(rth->fd, reinterpret_cast<struct sockaddr*>(&rth->local), sizeof rth->local) != 0 ||
      ::getsockname(rth->fd, reinterpret_cast<struct sockaddr*>(&rth->local), &len) != 0 ||
      len != sizeof rth->local || rth->local.nl_family != AF_NETLINK) {
    ::close(rth->fd);
    rth->fd = -1;
    return -1;
  }
  // The clock only gives a starting point; __rtnl_talk_iov increments the number before each send,
  // so the first request carries this value plus one.
  rth->seq = static_cast<uint32_t>(::time(nullptr));
  return 0;
}

void rtnl_close(struct rtnl_handle* rth) {
  if (rth->fd >= 0) ::close(rth->fd);
  // With fd at -1 a second close does nothing, and so does closing a handle whose rtnl_open
  // failed.
  rth->fd = -1;
}

int __rtnl_recvmsg(int fd, struct msghdr* msg, int flags) {
  for (;;) {
    ssize_t len = ::recvmsg(fd, msg, flags);
    if (len >= 0) return static_cast<int>(len);
    if (errno == EINTR || errno == EAGAIN) continue;
    // errno is saved first, because the logging call may change it before the return.
    int e = errno;
    LOG_NOTICE("netlink receive error %s (%d)\n", std::strerror(e), e);
    return -e;
  }
}

int __rtnl_talk_iov(struct rtnl_handle* rtnl, struct iovec* iov, struct nlmsghdr** answer) {
  auto* req = static_cast<struct nlmsghdr*>(iov->iov_base);
  req->nlmsg_seq = ++rtnl->seq;
  // A plain request gets no reply message on success, so the acknowledgement is asked for;
  // otherwise the wait below would have nothing to end it.
  if (!answer) req->nlmsg_flags |= NLM_F_ACK;

  // No destination address: a netlink socket sends to the kernel by default.
  struct msghdr smsg;
  std::memset(&smsg, 0, sizeof smsg);
  smsg.msg_iov = iov;
  smsg.msg_iovlen = 1;
  if (::sendmsg(rtnl->fd, &smsg, 0) < 0) {
    int e = errno;
    LOG_NOTICE("netlink send error %s (%d)", std::strerror(e), e);
    return -e;
  }

  // Each turn handles one datagram. One whose messages carry another port or sequence number is
  // dropped and uses up a turn, so unrelated traffic cannot keep the loop running beyond 64
  // datagrams.
  for (int datagrams = 0; datagrams < kStrayDatagramsMax; ++datagrams) {
    struct sockaddr_nl nladdr;
    struct iovec riov = {nullptr, 0};
    struct msghdr rmsg;
    std::memset(&rmsg, 0, sizeof rmsg);
    rmsg.msg_name = &nladdr;
    rmsg.msg_namelen = sizeof nladdr;
    rmsg.msg_iov = &riov;
    rmsg.msg_iovlen = 1;

    // The iovec is still empty, so this reads no payload: MSG_TRUNC makes the call return the
    // datagram's full length and MSG_PEEK leaves it queued. The buffer can then be sized to fit
    // before the real read.
    int len = __rtnl_recvmsg(rtnl->fd, &rmsg, MSG_PEEK | MSG_TRUNC);
    if (len < 0) return len;
    if (len == 0) {
      LOG_NOTICE("EOF on netlink\n");
      return -ENODATA;
    }
    size_t size = static_cast<size_t>(len) > kRecvBufMin ? static_cast<size_t>(len) : kRecvBufMin;
    auto* buf = static_cast<char*>(std::malloc(size));
    if (!buf) {
      LOG_NOTICE("malloc error: not enough buffer\n");
      return -ENOMEM;
    }
    riov = {buf, size};
    // recvmsg overwrites msg_namelen with the length of the address it stored, so the value left
    // by the peek is replaced by the full capacity again.
    rmsg.msg_namelen = sizeof nladdr;
    len = __rtnl_recvmsg(rtnl->fd, &rmsg, 0);
    if (len <= 0) {
      std::free(buf);
      if (len == 0) LOG_NOTICE("EOF on netlink\n");
      return len == 0 ? -ENODATA : len;
    }
    // Only the kernel answers: anything else (a user-space sender, another socket family)
    // is refused without reading its bytes.
    if (rmsg.msg_namelen != sizeof nladdr) {
      LOG_NOTICE("sender address length == %d\n", static_cast<int>(rmsg.msg_namelen));
      std::free(buf);
      return -EPROTO;
    }
    // Port 0 belongs to the kernel; a user-space netlink socket shows its own non-zero port here.
    if (nladdr.nl_family != AF_NETLINK || nladdr.nl_pid != 0) {
      LOG_NOTICE("netlink reply not from the kernel: port %u", nladdr.nl_pid);
      std::free(buf);
      return -EPROTO;
    }
    if (rmsg.msg_flags & MSG_TRUNC) {
      LOG_NOTICE("Message truncated\n");
      std::free(buf);
      return -1;
    }

    bool unexpected = false;
    size_t left = static_cast<size_t>(len);
    char* p = buf;
    while (left >= sizeof(struct nlmsghdr)) {
      auto* h = reinterpret_cast<struct nlmsghdr*>(p);
      size_t l = h->nlmsg_len;
      // The length must cover at least its own header and stay inside the bytes received; a length
      // of 0 would otherwise keep the walk on the same spot.
      if (l < sizeof *h || l > left) {
        LOG_NOTICE("Truncated message");
        std::free(buf);
        return -1;
      }
      if (h->nlmsg_pid == rtnl->local.nl_pid && h->nlmsg_seq == req->nlmsg_seq) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (l < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
            LOG_NOTICE("Truncated message");
            std::free(buf);
            return -1;
          }
          // The code is copied out before the buffer it lies in is freed. The kernel reports 0 or
          // a negative errno, so a positive value is turned into -EPROTO and cannot be taken for
          // success.
          int error = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h))->error;
          std::free(buf);
          if (error > 0) return -EPROTO;
          if (error == 0 && answer) return -ENODATA;  // an acknowledgement is no answer
          return error;
        }
        if (answer) {
          // The message may sit behind others in the datagram, and source and target can overlap,
          // hence memmove. It has to begin at `buf` because that is the pointer the caller passes
          // to free().
          std::memmove(buf, p, l);  // the reply at the start of the buffer handed out
          *answer = reinterpret_cast<struct nlmsghdr*>(buf);
          return 0;
        }
        LOG_NOTICE("Unexpected reply!!!\n");
        // The walk goes on instead of returning, so an acknowledgement later in the same datagram
        // still decides the result.
        unexpected = true;
      }
      // The last message may come without its padding: with l = 37 and left = 37 the aligned size
      // is 40, so the step is cut to 37 and `left` ends at 0 instead of wrapping round.
      size_t step = NLMSG_ALIGN(l) < left ? NLMSG_ALIGN(l) : left;
      p += step;
      left -= step;
    }
    std::free(buf);
    if (left != 0) {
      LOG_NOTICE("!!!Remnant of size %d\n", static_cast<int>(left));
      return -1;
    }
    if (unexpected) return -1;
  }
  LOG_NOTICE("netlink: no reply to request %u", req->nlmsg_seq);
  return -EPROTO;
}

int parse_rtattr_flags(struct rtattr* tb[], int max, struct rtattr* rta, int len, unsigned short flags) {
  // Clears max + 1 slots, so `tb` needs that many entries; a type that does not occur stays null.
  std::memset(tb, 0, sizeof(struct rtattr*) * (max + 1));
  while (len >= static_cast<int>(sizeof(struct rtattr))) {
    if (rta->rta_len < sizeof(struct rtattr) || rta->rta_len > len) {
      LOG_NOTICE("!!!Deficit %d, rta_len=%d\n", len, rta->rta_len);
      return 0;
    }
    unsigned short type = rta->rta_type & static_cast<unsigned short>(~flags);
    if (type <= max && !tb[type]) tb[type] = rta;
    int step = static_cast<int>(RTA_ALIGN(rta->rta_len));
    // Padding is included in the step, so `len` can fall below zero after an unpadded last
    // attribute: length 5 steps by 8 and leaves -3, which ends the loop.
    len -= step;
    rta = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(rta) + step);
  }
  if (len) LOG_NOTICE("!!!Deficit %d, rta_len=%d\n", len, len > 0 ? rta->rta_len : 0);
  return 0;
}

int addattr_l(struct nlmsghdr* n, int maxlen, int type, const void* data, int alen) {
  int len = static_cast<int>(RTA_LENGTH(alen));
  // Both the current end and the new attribute are rounded up to 4 bytes before the check. A
  // message of 28 bytes gaining a 4-byte address needs 28 + 8 = 36.
  if (static_cast<int>(NLMSG_ALIGN(n->nlmsg_len) + RTA_ALIGN(len)) > maxlen) {
    LOG_NOTICE("addattr err");
    return -1;
  }
  auto* rta = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(n) + NLMSG_ALIGN(n->nlmsg_len));
  rta->rta_type = static_cast<unsigned short>(type);
  rta->rta_len = static_cast<unsigned short>(len);
  if (alen) std::memcpy(RTA_DATA(rta), data, alen);
  n->nlmsg_len = NLMSG_ALIGN(n->nlmsg_len) + RTA_ALIGN(len);
  return 0;
}

int print_route(struct nlmsghdr* n, in_addr_t* src) {
  if (n->nlmsg_type != RTM_NEWROUTE) return -1;
  int len = static_cast<int>(n->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(struct rtmsg)));
  if (len < 0) {
    LOG_NOTICE("BUG wrong len %d", len);
    return -1;
  }
  auto* r = static_cast<struct rtmsg*>(NLMSG_DATA(n));
  struct rtattr* tb[kRouteAttrMax + 1];
  parse_rtattr_flags(tb, kRouteAttrMax, RTM_RTA(r), len, 0);
  // The payload must be exactly 4 bytes, so the copy neither reads past the attribute nor fills
  // `src` in part.
  if (tb[RTA_PREFSRC] && RTA_PAYLOAD(tb[RTA_PREFSRC]) == sizeof(in_addr_t))
    std::memcpy(src, RTA_DATA(tb[RTA_PREFSRC]), sizeof(in_addr_t));
  return 0;
}

void route_get_request_init(RouteGetRequest* req, in_addr_t dst) {
  std::memset(req, 0, sizeof *req);
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  req->n.nlmsg_flags = NLM_F_REQUEST;
  req->n.nlmsg_type = RTM_GETROUTE;
  req->r.rtm_family = AF_INET;
  req->r.rtm_dst_len = 32;
  req->r.rtm_flags = RTM_F_LOOKUP_TABLE;
  // Raises nlmsg_len from 28 to 36, well within the structure, so the result needs no check.
  addattr_l(&req->n, sizeof *req, RTA_DST, &dst, sizeof dst);
}

int iproute_get(in_addr_t dst, in_addr_t* src) {
  RouteGetRequest req;
  route_get_request_init(&req, dst);

  struct rtnl_handle rth;
  if (rtnl_open(&rth) != 0) {
    LOG_NOTICE("rth fd wrong!!!");
    return -1;
  }
  struct iovec iov = {&req.n, req.n.nlmsg_len};
  struct nlmsghdr* answer = nullptr;
  // On failure no buffer is handed out, so only the socket is released; on success the reply
  // belongs to this function and is freed once print_route has copied the address.
  if (__rtnl_talk_iov(&rth, &iov, &answer) < 0) {
    LOG_NOTICE("rtnl talk < 0!!!");
    rtnl_close(&rth);
    return -2;
  }
  print_route(answer, src);
  std::free(answer);
  rtnl_close(&rth);
  return 0;
}

int route_get_prefsrc_by_dst(in_addr_t dst, in_addr_t* src) {
  int r = iproute_get(dst, src);
  if (r != 0) {
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dst, s, sizeof s);
    LOG_ERROR("ip route get to %s fail!!!", s);
  }
  return r;
}
