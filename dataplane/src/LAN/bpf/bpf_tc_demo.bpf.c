/* Traffic-control ingress program of a WAN link: replies of the data plane's translated
 * flows (to one of the link's addresses, at a port of the SNAT range or a DNAT outer port)
 * go to the LAN interface where the data plane receives them (into the ingress of its end
 * of a veth pair, or out of a TAP device that it reads); everything else stays with
 * the host.  A packet that a host socket owns (the host's ephemeral ports overlap the SNAT
 * range) is the host's: the program looks the socket up first.  ICMP echo replies and
 * errors are cloned: the host keeps its own, the data plane translates those of its flows. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "bpf_tc_layout.h"

/* ICMP types (linux/icmp.h pulls in the C library's socket headers). */
#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct bpf_net_info);
} tun_info_map SEC(".maps");

static __always_inline int is_link_addr(const struct bpf_net_info *info, __u32 addr) {
#pragma unroll
  for (int i = 0; i < BPF_NET_INFO_IPS_MAX; i++) {
    if (i >= info->ips_num) return 0;
    if (info->ips[i] == addr) return 1;
  }
  return 0;
}

static __always_inline int is_nat_port(const struct bpf_net_info *info, __u32 port) {
  if (port >= info->snat_port_range_min && port <= info->snat_port_range_max) return 1;
  if (port < BPF_NET_INFO_DPORTS_NUM) return (info->dport_array[port / 8] >> (port % 8)) & 1;
  return 0;
}

/* Into the ingress of the data plane's end of a veth pair rather than out of the other
 * end: a packet redirected to an egress keeps its "redirected" mark through the pair, and
 * the kernel's generic XDP skips marked packets, so an AF_XDP LAN device would never see
 * the replies (a packet socket would). */
static __always_inline __u64 redirect_flags(const struct bpf_net_info *info) {
  return info->tun_ingress ? BPF_F_INGRESS : 0;
}

SEC("tc")
int bpf_wan_to_tun(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > end || eth->h_proto != bpf_htons(ETH_P_IP)) return TC_ACT_OK;
  struct iphdr *ip = (void *)(eth + 1);
  if ((void *)(ip + 1) > end || ip->ihl < 5) return TC_ACT_OK;
  __u32 key = 0;
  struct bpf_net_info *info = bpf_map_lookup_elem(&tun_info_map, &key);
  if (!info || !info->is_attach || info->tun_index == 0) return TC_ACT_OK;
  if (!is_link_addr(info, ip->daddr)) return TC_ACT_OK;
  if (ip->frag_off & bpf_htons(0x1FFF)) return TC_ACT_OK; /* later fragments: no ports to tell */
  __u8 *l4 = (__u8 *)ip + ip->ihl * 4;
  if (ip->protocol == IPPROTO_ICMP) {
    if ((void *)(l4 + 8) > end) return TC_ACT_OK;
    __u8 type = l4[0];
    if (type == ICMP_ECHOREPLY || type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED ||
        type == ICMP_PARAMETERPROB)
      bpf_clone_redirect(skb, info->tun_index, redirect_flags(info));
    return TC_ACT_OK;
  }
  if (ip->protocol != IPPROTO_TCP && ip->protocol != IPPROTO_UDP) return TC_ACT_OK;
  if ((void *)(l4 + 4) > end) return TC_ACT_OK;
  __u16 sport = *(__u16 *)l4;
  __u16 dport = *(__u16 *)(l4 + 2);
  if (!is_nat_port(info, bpf_ntohs(dport))) return TC_ACT_OK;
  struct bpf_sock_tuple t = {};
  t.ipv4.saddr = ip->saddr;
  t.ipv4.daddr = ip->daddr;
  t.ipv4.sport = sport;
  t.ipv4.dport = dport;
  struct bpf_sock *sk;
  if (ip->protocol == IPPROTO_TCP)
    sk = bpf_sk_lookup_tcp(skb, &t, sizeof(t.ipv4), BPF_F_CURRENT_NETNS, 0);
  else
    sk = bpf_sk_lookup_udp(skb, &t, sizeof(t.ipv4), BPF_F_CURRENT_NETNS, 0);
  if (sk) {
    bpf_sk_release(sk);
    return TC_ACT_OK; /* a host socket owns it */
  }
  return bpf_redirect(info->tun_index, redirect_flags(info));
}

char _license[] SEC("license") = "GPL";
