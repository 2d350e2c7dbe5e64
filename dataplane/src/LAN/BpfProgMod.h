// The traffic-control module: one eBPF program ("bpf_wan_to_tun" of bpf_tc_demo.o) at the
// traffic-control ingress hook (handle 1, priority 1) of every WAN link, with a per-link map
// value ("tun_info_map", key 0) of the link's IPv4 addresses, the LAN interface's index, the
// SNAT port range and a bitmap of DNAT outer ports.  The first address report of a link
// attaches the program there; later reports refresh the map value.
//
// The LAN interface is the one where the data plane's LAN device receives: for a veth pair
// its own end (the LAN's `peer_ifname`), which replies enter by its ingress; for a TAP
// device the device itself, which replies leave by its egress to the data plane's reader.
// (Replies sent out of the pair's other end would reach the data plane's end marked as
// redirected, and the kernel's generic XDP skips such packets: an AF_XDP LAN device would
// never see them.)  When it has no index (absent), the value holds 0 and the program
// redirects nothing: every packet stays with the host.
//
// Threads: address reports arrive on the watcher's thread and are applied there under the
// module's mutex (attaching loads an object: a few milliseconds, once per link);
// bpf_detach_prog at shutdown takes the same mutex.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "LAN/bpf/bpf_tc_layout.h"
#include "VorNAT/VorNATConfig.h"

struct bpf_object;

inline constexpr uint32_t BPF_PROG_MOD_LINKS_MAX = 16;
inline constexpr const char* BPF_TC_OBJECT_NAME = "bpf_tc_demo.o";

// A link's IPv4 addresses as the interface watcher reports them.
struct BpfProgModIPs {
  in_addr_t ips[BPF_NET_INFO_IPS_MAX];
  uint32_t netmask_lens[BPF_NET_INFO_IPS_MAX];
  uint32_t ips_num;
};

struct BpfProgModConfig {
  char links[BPF_PROG_MOD_LINKS_MAX][16];  // the WAN interfaces
  uint32_t links_num;                      // 1 to 16
  char lan_ifname[16];                     // where replies of translated flows go
  // true: into the ingress of lan_ifname, the data plane's end of a veth pair (so that its
  // generic XDP program sees them); false: out of lan_ifname (a TAP device the data plane reads)
  bool lan_ingress;
  const VorNATConfig* nat_config;
  std::string object_path;                 // empty: <bpf dir>/bpf_tc_demo.o
};

struct BpfProgMod {
  BpfProgModConfig config;
  char name[64];
  bpf_net_info bpf_net_infos[BPF_PROG_MOD_LINKS_MAX];
  bpf_object* objs[BPF_PROG_MOD_LINKS_MAX];
  int map_fd[BPF_PROG_MOD_LINKS_MAX];
  BpfProgModIPs ips[BPF_PROG_MOD_LINKS_MAX];
  uint32_t attach_failures;
  uint32_t dev_subscriber_ids[BPF_PROG_MOD_LINKS_MAX];
  std::mutex mutex;  // address reports (watcher thread) against detach (shutdown)
};

struct NetInfoMod;
struct NetInfoMsgs;
// Subscribes every link's addresses at the watcher; each report attaches or refreshes.
void bpf_prog_mod_run(BpfProgMod* mod, NetInfoMod* net_info);
// The watcher callback (watcher thread): applies the reports of the topic's link.
void tc_subscribe_info_handle(void* object, const NetInfoMsgs* msgs);

bool bpf_prog_mod_config_is_valid(const BpfProgModConfig* config);
int bpf_prog_mod_construct(BpfProgMod* mod, const BpfProgModConfig* config);
// An address report of link `link_id`: stores the addresses (logging a change) and attaches
// the program or refreshes its map value.  0, or -1 when attaching or writing failed (the
// next report tries again).
int bpf_prog_mod_update_ips(BpfProgMod* mod, uint32_t link_id, const BpfProgModIPs* ips);
// The map value the link's program gets now.
bpf_net_info bpf_prog_mod_net_info(const BpfProgMod* mod, uint32_t link_id);
// Marks every attached link detached in its map, removes the ingress filter of every link
// (also of those never attached) and closes the objects.
void bpf_detach_prog(BpfProgMod* mod);
