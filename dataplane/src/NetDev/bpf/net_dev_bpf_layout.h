/* Values of the maps that the packet devices share with their eBPF programs.  Included by
 * the C++ loaders and by the restricted-C programs, so both sides check the same layout. */
#ifndef VOR_NET_DEV_BPF_LAYOUT_H
#define VOR_NET_DEV_BPF_LAYOUT_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define VOR_BPF_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VOR_BPF_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#ifdef __bpf__
typedef unsigned char vor_u8;
typedef unsigned short vor_u16;
typedef unsigned int vor_u32;
#else
typedef uint8_t vor_u8;
typedef uint16_t vor_u16;
typedef uint32_t vor_u32;
#endif

/* Port block in network order: a port belongs when (port & mask) == (range port & mask). */
struct vor_bpf_port_range {
  vor_u16 port;
  vor_u16 mask;
};

/* "dev_info_map" of the packet-fanout selector: key u32 0, this 6-byte value. */
struct vor_net_dev_info_bpf {
  vor_u8 is_init;
  vor_u8 fill;
  struct vor_bpf_port_range tunnel_ports;
} __attribute__((packed));

/* "dev_info_map" of the XDP programs: key u32 queue id, this 16-byte value. */
struct vor_xdp_dev_info {
  vor_u8 is_init;
  vor_u8 fill0[3];
  vor_u32 pre_seq;
  struct vor_bpf_port_range tunnel_ports;
  vor_u32 fill1;
};

VOR_BPF_STATIC_ASSERT(sizeof(struct vor_net_dev_info_bpf) == 6, "fanout dev info is 6 bytes");
VOR_BPF_STATIC_ASSERT(__builtin_offsetof(struct vor_net_dev_info_bpf, tunnel_ports) == 2, "ports at 2");
VOR_BPF_STATIC_ASSERT(sizeof(struct vor_xdp_dev_info) == 16, "xdp dev info is 16 bytes");
VOR_BPF_STATIC_ASSERT(__builtin_offsetof(struct vor_xdp_dev_info, pre_seq) == 4, "pre_seq at 4");
VOR_BPF_STATIC_ASSERT(__builtin_offsetof(struct vor_xdp_dev_info, tunnel_ports) == 8, "ports at 8");

#endif
