// The AF_XDP device (NET_DEV_IO_XDP): the project's XDP program "xdp_sock_prog", attached in
// generic (SKB) mode, redirects the frames meant for the data plane into one AF_XDP socket
// per receive queue; the same sockets transmit.  Frames are copied between each queue's
// packet buffer area (umem) and pool packets in both directions (copy mode).  libxdp's own
// program loading is inhibited: the device attaches its program and writes the socket map
// itself.
#pragma once

#include <cstdint>

#include "NetDev/NetDev.h"
#include "NetDev/bpf/net_dev_bpf_layout.h"

#include <xdp/xsk.h>

struct bpf_object;
struct bpf_program;
struct bpf_map;

// The process-wide frame budget of each queue's packet buffer area.
struct xdp_para {
  uint16_t num_frames;
  uint16_t half_num_frames;
  uint16_t xdp_max_used_tx_frames_num;
  uint16_t xdp_expected_min_free_tx_frames_num;
};

extern xdp_para g_xdp_para;

enum : uint32_t {
  XDP_FRAME_SIZE = 2048,
  XDP_FRAMES_MAX = 8192,
  XDP_RX_BATCH_MAX = 64,
  XDP_FRAME_LEN_MAX = 1564,
};
// The address of no frame.
inline constexpr uint64_t XDP_NO_FRAME = ~0ull;

// Sets g_xdp_para from g_system_info's memory size; 0.  Once, before any device exists.
int xdp_para_set();
// The same from a memory size in MiB (a test or a host that budgets otherwise).
void xdp_para_set_from_memory(uint64_t memory_size_MiB);

enum XDPChannelMode : uint32_t {
  XDP_CHANNEL_OFFLOAD = 0,
  XDP_CHANNEL_DRIVER = 1,
  XDP_CHANNEL_SKB = 2,
};

struct XDPChannelConfig {
  char ifname[16];
  NetDevLayer layer;
  NetDevTopology topology;
  uint32_t queues_num;
};

bool xdp_channel_config_is_valid(const XDPChannelConfig *config);

typedef vor_xdp_dev_info XDPDevInfo;

struct xsk_umem_info {
  xsk_ring_prod fq;
  xsk_ring_cons cq;
  xsk_umem *umem;
  void *buffer;
  size_t buffer_size;
};

struct xsk_socket_info {
  xsk_ring_cons rx;
  xsk_ring_prod tx;
  xsk_umem_info *umem;
  xsk_socket *xsk;
  uint64_t rx_umem_frame_addr[4096];
  uint32_t rx_umem_frame_free;
  uint64_t tx_umem_frame_addr[4096];
  uint64_t tx_umem_frame_queue_head;
  uint64_t tx_umem_frame_queue_tail;
  uint16_t tx_queue_left;
  uint32_t outstanding_tx;
  uint32_t half_num_frames;  // ring and frame-list size of this socket (g_xdp_para at start)
  uint32_t expected_min_free_tx_frames_num;
  const char *ifname;
};

struct XDPChannel {
  char ifname[16];
  char object_path[4096];
  char prog_name[64];
  char map_name[64];
  XDPChannelMode mode;
  uint32_t queues_num;
  uint32_t xdp_flags;
  uint32_t xsk_bind_flags;
  xsk_socket_info *socket_infos;
  xsk_umem_info *umem_infos;
  bpf_object *object;
  bpf_map *map;
  bpf_program *prog;
  int ifindex;
  bool is_attached;
  XDPDevInfo prev_dev_info;
  XDPDevInfo dev_info;
  char dev_info_map_name[64];
  bpf_map *dev_info_map;
};

struct NetDevXDP {
  NetDev dev;
  XDPChannel xdp_channel;
};

extern const NetDevVTable g_net_dev_xdp_vt;

// XDP object files by layer * 2 + topology.
extern const char *const g_xdp_object_names[4];

NetDev *net_dev_xdp_new(const NetDevConfig *config);
void xdp_channel_construct(XDPChannel *channel, const XDPChannelConfig *config);
// Attaches the program, creates the umems and sockets and fills the socket map.  0, or -1
// with the reason in error_str (the channel is stopped again).
int xdp_channel_run_with_error(XDPChannel *channel, char *error_str, uint32_t n);
// xdp_channel_run_with_error; a failure is logged and ends the process with status 1.
void xdp_channel_run(XDPChannel *channel);
void xdp_channel_stop(XDPChannel *channel);
void xdp_channel_destruct(XDPChannel *channel);
int xdp_channel_update_dev_info(XDPChannel *channel, char *error_str, uint32_t n);

uint32_t handle_rx_packets(NetDevReceiver *receiver, struct list_head *packets);
int handle_tx_packets(xsk_socket_info *socket_info, struct list_head *packets, uint32_t n, bool *is_complete);
int complete_tx(xsk_socket_info *socket_info, bool *is_complete);

// Tops the fill ring up with free receive frames: only real frames are submitted (never
// the no-frame address).  Returns the number submitted.
uint32_t xdp_fill_ring_top_up(xsk_socket_info *socket_info);

uint32_t net_dev_xdp_recv(NetDevReceiver *receiver, struct list_head *packets);
void net_dev_xdp_send(NetDevSender *sender);
void net_dev_xdp_fill(NetDevSender *sender, Packet *packet);
void net_dev_xdp_run(NetDev *dev);
int net_dev_xdp_update(NetDev *dev, const NetDevUpdateMsg *msg, char *error_str, uint32_t n);
