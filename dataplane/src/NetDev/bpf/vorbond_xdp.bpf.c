/* XDP program of the AF_XDP device ("xdp_sock_prog").  WAN (VOR_TOPOLOGY_WAN): IPv4/UDP
 * frames whose destination port lies in the tunnel port range of "dev_info_map" go to the
 * AF_XDP socket of the receiving queue ("xsks_map"); everything else passes to the kernel.
 * LAN side: every IPv4 frame goes to the socket.  VOR_LAYER_L2 frames carry an Ethernet
 * header, IP-layer frames begin with the IPv4 header. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "net_dev_bpf_layout.h"

#define VOR_XDP_QUEUES_MAX 1024

struct {
  __uint(type, BPF_MAP_TYPE_XSKMAP);
  __uint(max_entries, VOR_XDP_QUEUES_MAX);
  __type(key, __u32);
  __type(value, __u32);
} xsks_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, VOR_XDP_QUEUES_MAX);
  __type(key, __u32);
  __type(value, struct vor_xdp_dev_info);
} dev_info_map SEC(".maps");

SEC("xdp")
int xdp_sock_prog(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  struct iphdr *ip = data;
#ifdef VOR_LAYER_L2
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end) return XDP_PASS;
  if (eth->h_proto != bpf_htons(ETH_P_IP)) return XDP_PASS;
  ip = (struct iphdr *)(eth + 1);
#endif
  if ((void *)(ip + 1) > data_end) return XDP_PASS;
  if (ip->version != 4) return XDP_PASS;
  __u32 queue = ctx->rx_queue_index;
#ifdef VOR_TOPOLOGY_WAN
  if (ip->protocol != IPPROTO_UDP) return XDP_PASS;
  __u32 ihl = (__u32)ip->ihl * 4;
  if (ihl < sizeof(*ip)) return XDP_PASS;
  struct udphdr *udp = (void *)ip + ihl;
  if ((void *)(udp + 1) > data_end) return XDP_PASS;
  struct vor_xdp_dev_info *info = bpf_map_lookup_elem(&dev_info_map, &queue);
  if (!info || !info->is_init) return XDP_PASS;
  if ((udp->dest & info->tunnel_ports.mask) != info->tunnel_ports.port) return XDP_PASS;
#endif
  return bpf_redirect_map(&xsks_map, queue, XDP_PASS);
}

char _license[] SEC("license") = "GPL";
