/* Packet-fanout selector of the AF_PACKET device ("socket_filter_prog").  Frames of the
 * tunnel port range go to the socket chosen by a hash of the tunnel's addressing (peer
 * address and both ports), so one tunnel always reaches one receiver; everything else goes
 * to receiver 0.  Reads relative to the network header, so the same code serves the L2
 * and IP sockets.  Built once per layer and topology (the _tun variants are not loaded
 * by the device; they select the same way). */
#include <linux/bpf.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "net_dev_bpf_layout.h"

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct vor_net_dev_info_bpf);
} dev_info_map SEC(".maps");

static __always_inline __u32 vor_mix32(__u32 h) {
  h ^= h >> 16;
  h *= 0x45d9f3bu;
  h ^= h >> 16;
  h *= 0x45d9f3bu;
  h ^= h >> 16;
  return h;
}

SEC("socket")
int socket_filter_prog(struct __sk_buff *skb) {
  struct iphdr ip;
  if (bpf_skb_load_bytes_relative(skb, 0, &ip, sizeof(ip), BPF_HDR_START_NET) < 0) return 0;
  if (ip.version != 4 || ip.protocol != IPPROTO_UDP) return 0;
  if (ip.frag_off & bpf_htons(0x3fff)) return 0;
  __u32 ihl = (__u32)ip.ihl * 4;
  if (ihl < sizeof(ip)) return 0;
  struct udphdr udp;
  if (bpf_skb_load_bytes_relative(skb, ihl, &udp, sizeof(udp), BPF_HDR_START_NET) < 0) return 0;
  __u32 key = 0;
  struct vor_net_dev_info_bpf *info = bpf_map_lookup_elem(&dev_info_map, &key);
  if (!info || !info->is_init) return 0;
  if ((udp.dest & info->tunnel_ports.mask) != info->tunnel_ports.port) return 0;
  __u32 h = vor_mix32(ip.saddr ^ ((__u32)udp.source << 16 | udp.dest));
  return (int)(h & 0x7fffffff);
}

char _license[] SEC("license") = "GPL";
