// A small rtnetlink client: one route lookup (RTM_GETROUTE with RTM_F_LOOKUP_TABLE) that
// tells which source address the kernel would use towards a destination.  Written for this
// one request; a fresh socket per call.
//
// Errors are returned, never fatal: a reply that does not come from the kernel, is cut short
// or does not answer our request fails the lookup and the caller treats the source as
// unknown.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>

// The rtnetlink connection.
struct rtnl_handle {
  int fd;
  struct sockaddr_nl local;
  struct sockaddr_nl peer;
  uint32_t seq;  // the last sequence number sent
  int dump;
  int proto;
  FILE* dump_fp;
  int flags;
};

// Opens a NETLINK_ROUTE raw socket (close-on-exec) into `rth`.  0, or -1 (`rth->fd` -1).
int rtnl_open(struct rtnl_handle* rth);
void rtnl_close(struct rtnl_handle* rth);

// Receives one datagram into `msg` (its iovec must be set), retrying on EINTR and EAGAIN.
// The byte count, 0 at end of file, or -errno (logged "netlink receive error").
int __rtnl_recvmsg(int fd, struct msghdr* msg, int flags);

// Sends `iov` (one request, whose header gets the next sequence number of `rtnl` and
// NLM_F_ACK when no answer is wanted) to the kernel and waits for the reply to it.
// With `answer`: the first reply message is handed back in a buffer of at least 32768 bytes
// that the caller frees with free(); an NLMSG_ERROR reply with a non-zero code gives that
// code (negative errno).  Without: the kernel's acknowledgement is awaited, anything else
// is an error.  Returns 0 or a negative code; -EPROTO when a reply comes from something that
// is not the kernel or does not belong to this request, -1 for a truncated reply, -61 at
// end of file, -12 when no buffer can be had.
int __rtnl_talk_iov(struct rtnl_handle* rtnl, struct iovec* iov, struct nlmsghdr** answer);

// Files each attribute of `rta` (`len` bytes) under its type (masked by ~`flags`) into
// `tb[0..max]`, the first of each type winning; logs "!!!Deficit" for a malformed attribute
// or bytes left over.  Always 0.
int parse_rtattr_flags(struct rtattr* tb[], int max, struct rtattr* rta, int len, unsigned short flags);

// Appends attribute `type` with `alen` bytes of `data` to `n` (of `maxlen` bytes at most).
// 0, or -1 (logged "addattr err") when it would not fit.
int addattr_l(struct nlmsghdr* n, int maxlen, int type, const void* data, int alen);

// Reads RTA_PREFSRC of a route reply into `src` when present (left alone otherwise).
// 0, or -1 for a reply that is no route message.
int print_route(struct nlmsghdr* n, in_addr_t* src);

// An RTM_GETROUTE request for the route to one IPv4 address, as the kernel's table lookup
// answers it (RTM_F_LOOKUP_TABLE).
struct RouteGetRequest {
  struct nlmsghdr n;
  struct rtmsg r;
  char buf[1024];
};
void route_get_request_init(RouteGetRequest* req, in_addr_t dst);

// Asks the kernel for its route to `dst` (network order) and takes its preferred source into
// `src`.  0, -1 (no socket) or -2 (the talk failed).
int iproute_get(in_addr_t dst, in_addr_t* src);

// iproute_get with an ERROR line ("ip route get to %s fail!!!") when it fails.
int route_get_prefsrc_by_dst(in_addr_t dst, in_addr_t* src);
