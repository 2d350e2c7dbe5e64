// The AF_PACKET device (NET_DEV_IO_PACKET): batches of recvmmsg / sendmmsg on packet sockets
// bound to one interface and to IPv4 frames.  With several threads one socket per
// sender/receiver pair joins a PACKET_FANOUT group; on WAN links the eBPF selector
// "socket_filter_prog" picks the socket of each frame and learns the tunnel port range
// through its map "dev_info_map".
#pragma once

#include <cstdint>

#include "NetDev/NetDev.h"
#include "NetDev/bpf/net_dev_bpf_layout.h"

struct bpf_object;
struct bpf_program;
struct bpf_map;

typedef vor_net_dev_info_bpf NetDevInfoBPF;

struct NetDevPacket {
  NetDev dev;
  bpf_object *fanout_object;
  bpf_program *fanout_prog;
  bpf_map *fanout_dev_info_map;
  NetDevInfoBPF fanout_prev_dev_info;
  NetDevInfoBPF fanout_dev_info;
  int fanout_id;    // group id | mode << 16 of the sockets (for tests and logs)
  int fanout_fd;    // the socket the selector was attached through, -1 when none
};

extern const NetDevVTable g_net_dev_packet_vt;

// Selector object files by layer * 2 + topology.
extern const char *const g_net_dev_packet_fanout_object_names[4];

NetDev *net_dev_packet_new(const NetDevConfig *config);
// Binds a packet socket to IPv4 frames of the interface; the result of bind.
int af_packet_bind_ipv4(int fd, int ifindex);
// A packet socket for IPv4 on the interface: SOCK_RAW for L2, SOCK_DGRAM for IP; bound,
// non-blocking, buffers forced to buf_size.  -1 on failure (logged).
int af_packet_fd_create(const char *ifname, NetDevLayer layer, uint32_t buf_size);

bool net_dev_info_bpf_is_valid(const NetDevInfoBPF *info);
bool net_dev_info_bpf_is_equal(const NetDevInfoBPF *a, const NetDevInfoBPF *b);
void net_dev_info_bpf_copy(NetDevInfoBPF *to, const NetDevInfoBPF *from);
// Writes `info` at key 0 unless it equals `prev`; then prev takes it.  0 or -1.
int net_dev_info_bpf_map_update(bpf_map *map, NetDevInfoBPF *prev, const NetDevInfoBPF *info, char *error_str,
                                uint32_t n);

uint32_t net_dev_packet_recv(NetDevReceiver *receiver, struct list_head *packets);
void net_dev_packet_send(NetDevSender *sender);
void net_dev_packet_fill(NetDevSender *sender, Packet *packet);
void net_dev_packet_run(NetDev *dev);
int net_dev_packet_update(NetDev *dev, const NetDevUpdateMsg *msg, char *error_str, uint32_t n);
