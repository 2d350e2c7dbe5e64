/* The value of "tun_info_map" (key: one u32, always 0), shared by the traffic-control
 * program and its loader: 1656 bytes, addresses in network order, ports in host order. */
#ifndef VOR_BPF_TC_LAYOUT_H
#define VOR_BPF_TC_LAYOUT_H

#include <linux/types.h>

#define BPF_NET_INFO_IPS_MAX 16
#define BPF_NET_INFO_DPORTS_NUM 12000 /* DNAT outer ports 0 to 11999 */

struct bpf_net_info {
  __u8 is_attach;   /* 1 while the program is attached at the link */
  __u8 tun_ingress; /* 1: replies enter tun_index's ingress; 0: they leave by its egress */
  __u8 fill1[6];
  __u32 ips[BPF_NET_INFO_IPS_MAX];          /* the link's IPv4 addresses */
  __u32 netmask_lens[BPF_NET_INFO_IPS_MAX]; /* their prefix lengths */
  __u32 ips_num;
  __u32 fill2;
  __u32 tun_index; /* where replies of translated flows go: the data plane's LAN interface; 0 never redirects */
  __u32 snat_port_range_min;
  __u32 snat_port_range_max;
  __u8 dport_array[BPF_NET_INFO_DPORTS_NUM / 8]; /* bit p % 8 of byte p / 8: DNAT outer port p */
};

#endif
