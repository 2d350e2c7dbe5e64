// Small socket helpers of the packet devices.
#pragma once

#include <cstdint>

// Sets SO_RCVBUFFORCE / SO_SNDBUFFORCE to `size`; on failure writes "error %u:%s" into
// error_str.  The result of setsockopt.
int fd_set_recv_buf_force(int fd, int size, char *error_str, uint32_t n);
int fd_set_send_buf_force(int fd, int size, char *error_str, uint32_t n);
// Sets or clears O_NONBLOCK (writing the flags only when they change).  0 or -1.
int setnonblocking(int fd, bool on);

struct sockaddr_in;
// Receives one datagram without waiting, with its sender and the index of the interface it
// arrived on (IP_PKTINFO must be on; 0 when the kernel gave none).  The result of recvmsg.
long recv_with_ifindex(int fd, void *buf, uint32_t size, struct sockaddr_in *from, int *ifindex);
