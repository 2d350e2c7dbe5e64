// Shared by the tunnel engine's root tests, its benchmark and the server program of
// tunnel_wan_test: the process-wide set-up of a device with a tunnel module, an interface's
// MAC and index in the calling thread's namespace, and the module settings of both sides of
// tunnel_wan_test.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "NetDev/NetDev.h"
#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelMod.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorMsgBus/VorMsgBus.h"
#include "common/FlowController2.h"
#include "common/Packet.h"

namespace tunnel_lab {

constexpr uint32_t kLinks = 2;
constexpr in_port_t kPort = 8888;

// The process-wide parts a device with a tunnel module needs (workers, pools, the bus and
// the status board), and their teardown.
inline void process_construct() {
  ThreadPoolConfig config{4};
  thread_pool_global_construct(&config);
  vor_bond_config_worker_threads_num_set(g_thread_pool.threads_num[THREAD_TYPE_WORKER]);
  flow_controller2_global_construct();
  packet_global_construct();
  net_dev_global_construct();
  tunnel_mod_global_construct();
  vor_msg_bus_global_construct();
  tunnel_mod_status_global_construct();
}
inline void process_destruct() {
  vor_msg_bus_global_destruct();
  tunnel_mod_status_global_destruct();
  tunnel_mod_global_destruct();
  net_dev_global_destruct();
  flow_controller2_global_destruct();
  packet_global_destruct();
  thread_pool_global_destruct();
}

// tunnel_wan_test, both sides: 10/100 ms group times, LINK_DIFF weights, two lines, the product's packet
// devices (AF_PACKET, one thread each).  A client's firewall admits nobody, a server's
// everybody.
inline TunnelModConfig wan_mod_config(uint16_t dev_id, const TunnelNetInfoLink* links, bool is_server,
                                  uint32_t base_loss_pm) {
  static const NetDevIOConfigInfo io[kLinks] = {{NET_DEV_IO_PACKET, 1, 4u << 20, true},
                                                {NET_DEV_IO_PACKET, 1, 4u << 20, true}};
  TunnelModConfig c{};
  c.dev_id = dev_id;
  c.info.tunnel = TunnelConfigInfo{base_loss_pm, false, true, 10, 100};
  c.info.io = TunnelIOConfigInfo{htons(kPort), false};
  c.info.firewall.access_control[0].apply_op = is_server ? TUNNEL_FIREWALL_DENY : TUNNEL_FIREWALL_ALLOW;
  c.info.group = TunnelGroupConfigInfo{TUNNEL_GROUP_LINK_DIFF, 1000, 500};
  c.info.lines_num = 2;
  c.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
  c.links = links;
  c.links_num = kLinks;
  c.link_io = io;
  c.enable_status = true;
  return c;
}

// The MAC and index of an interface of the calling thread's namespace.
inline bool iface_of(const char* name, int* ifindex, struct ether_addr* mac) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
  bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  close(fd);
  *ifindex = static_cast<int>(if_nametoindex(name));
  return ok && *ifindex > 0;
}

}  // namespace tunnel_lab
