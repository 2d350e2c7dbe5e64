// The LAN module: the data plane's LAN side.  One LAN of type LAN_TUN stands for the host
// interface pair through which the host's routing hands LAN traffic to the data plane and
// takes it back: a veth pair (`ifname` on the host's side, `peer_ifname` on the data
// plane's) or a TAP device (`ifname`).  The Tun opens a packet device on the data plane's end
// whose receiver hands IPv4 packets to the router's upstream channel; downstream,
// lan_mod_send_list runs the tuple update and downstream NAT of each packet, puts an
// Ethernet header in front (in place, no copy) and hands the list to the packet device.
//
// Threads: construction and run on one thread before traffic; lan_mod_send_list on the
// router's worker (it uses the router line's tuple table); the send header and link-layer
// address are written once at run.
#pragma once

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>

#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "NetDev/NetDev.h"
#include "VorRouter/VorRouter.h"
#include "common/list.h"

struct TunConfig {
  TunConfigInfo info;
  const char* name_prefix;
  dev_id_t dev_id;                      // the device's own id
  NetDevRecvChannelConfig recv_channel;  // the router's upstream channel
};

struct Tun {
  char name[64];
  dev_id_t dev_id;
  char ifname[16];
  in_addr_t ip;  // subnet address + device id (network order)
  char ip_str[16];
  SubNet subnet;
  char rt_table[16];
  char fwmark[16];
  uint32_t mtu;
  char peer_ifname[16];
  struct ether_header send_l2_hdr;  // put in front of every packet sent to the LAN
  NetDevLayer layer;                // always L2
  bool is_hosted;
  NetDevIOConfigInfo io_config_info;
  struct sockaddr_ll send_addr_ll;
  NetDev* net_dev;
};

enum : uint32_t {
  LAN_MOD_LANS_MAX = VOR_BOND_LANS_MAX,
  TUN_OFFSET_FROM_TUNNEL_MSG_TO_IO_BUF = 14,
  TUN_IO_BUF_MAX_SIZE = 1564,
};

struct LAN {
  LANType type;
  Tun tun;
};

struct LANModConfig {
  const LANModConfigInfo* info;
  const char* name_prefix;  // shorter than 64 characters
  dev_id_t dev_id;
  NetDevRecvChannelConfig recv_channel;
};

struct LANMod {
  char name[64];
  LAN lans[LAN_MOD_LANS_MAX];
  uint32_t lans_num;
  in_addr_t tun_subnet_ip;
  uint32_t tun_netmask;
  uint64_t send_invalid_cnt;  // downstream packets whose length disagreed with their header
};

bool tun_config_is_valid(const TunConfig* config);
bool lan_mod_config_is_valid(const LANModConfig* config);
// Builds the module and its packet devices (not yet running); 0 or -1.
int lan_mod_construct(LANMod* mod, const LANModConfig* config);
// Reads the MAC address of each Tun's ifname, sets the send header and link-layer address,
// and runs the packet devices; 0, or -1 when an interface cannot be read.
int lan_mod_run(LANMod* mod);
// Stops and frees the packet devices (tests and tools; not from a pool thread).
void lan_mod_destruct(LANMod* mod);

int tun_construct(Tun* tun, const TunConfig* config);
int tun_run(Tun* tun);
// Frames the packets and hands them to the Tun's packet device (the list is consumed).
void tun_send_list(Tun* tun, struct list_head* packets);
// The downstream exit (a VorRouterDownSink's send_list): checks each packet's length against
// its header (mismatches are dropped and counted), translates ICMP errors that quote a
// translated flow, records the tuple and runs the downstream flow decision on `line`; then
// sends the list through the first LAN, also when it is empty.
void lan_mod_send_list(LANMod* mod, vor_router_line* line, struct list_head* packets);
// The VorRouterDownSink of the module.
VorRouterDownSink lan_mod_down_sink(LANMod* mod);

// The interface's Ethernet address; 0 or -1.
int lan_ifname_to_mac(const char* ifname, uint8_t mac[6]);
