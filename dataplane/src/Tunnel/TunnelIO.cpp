/*
 * Gives each link of the tunnel module a packet device, unless the caller supplied one, and fixes
 * the port range the module accepts. Construction reads the module's configuration, which must be
 * in place first, and fills two arrays indexed by link: the device and the view through which
 * tunnels send. Running starts the devices and tells them the ports, and a lookup chooses between
 * the built device and the caller's.
 */
#include "Tunnel/TunnelIO.h"

#include <cstdio>

#include "Tunnel/TunnelMod.h"
#include "common/log.h"

namespace {

void net_dev_send_list_wrap(void* object, struct list_head* packets) {
  net_dev_send_list(static_cast<NetDev*>(object), packets);
}

// Builds the packet device of link i: room for the outer headers in front of the tunnel
// message (IPv4 + UDP, and Ethernet on an L2 link).
void build_net_dev(TunnelIO* io, uint32_t i) {
  const TunnelModConfig* c = &io->mod->config;
  NetDevConfig dc{};
  dc.io = c->link_io[i];
  dc.topology = NET_DEV_WAN;
  dc.layer = c->links[i].layer;
  snprintf(dc.ifname, sizeof(dc.ifname), "%s", c->links[i].ifname);
  bool is_l2 = dc.layer == NET_DEV_LAYER_L2;
  // Negative because the I/O buffer begins before the tunnel message. The size below grows by the
  // same header length, so both must follow the same layer.
  dc.offset_from_tunnel_msg_to_io_buf = -static_cast<ptrdiff_t>(is_l2 ? TUNNEL_OUTER_HDR_LEN_L2 : TUNNEL_OUTER_HDR_LEN_IP);
  dc.io_buf_max_size = TUNNEL_MSG_MAX_LEN + (is_l2 ? TUNNEL_OUTER_HDR_LEN_L2 : TUNNEL_OUTER_HDR_LEN_IP);
  dc.recv_channel = tunnel_mod_recv_channel_config(io->mod);
  dc.link_id = i;
  NetDev* dev = net_dev_config_is_valid(&dc) ? net_dev_new_from(&dc) : nullptr;
  // A failed link keeps its null entries and the other links carry on; tunnel_io_net_dev then
  // returns null for it.
  if (dev == nullptr) {
    LOG_ERROR("%s net_dev failed: link_id %u, ifname %s", io->name, i, dc.ifname);
    return;
  }
  io->net_devs[i] = dev;
  io->tunnel_net_devs[i] = TunnelNetDev{dev, net_dev_send_list_wrap, net_dev_senders_num(dev)};
}

}  // namespace

bool tunnel_io_config_is_valid(const TunnelIOConfigInfo* info) {
  return info != nullptr && tunnel_mod_config_passes("io", info, &g_type_TunnelIOConfigInfo);
}

void tunnel_io_construct(TunnelIO* io, const TunnelIOConfig* c) {
  snprintf(io->name, sizeof(io->name), "%s.io", c->name_prefix);
  io->mod = c->mod;
  // The port, or the block of 16 ports around it for a client's source ports.
  io->port = c->info.port;
  io->enable_client_multi_src_port = c->info.enable_client_multi_src_port;
  // Keeping 12 of the 16 port bits leaves 4 free, so 2^4 = 16 ports match: port 5003 lies in the
  // block 4992 to 5007.
  io->ports.mask = port_range_mask(c->info.enable_client_multi_src_port ? 12 : 16);
  io->ports.port = io->port & io->ports.mask;
  // Clears every slot, not just links_num of them, because tunnel_io_destruct walks the whole
  // array.
  for (uint32_t i = 0; i < TUNNEL_LINKS_MAX; i++) {
    io->net_devs[i] = nullptr;
    io->tunnel_net_devs[i] = TunnelNetDev{};
  }
  const TunnelModConfig* mc = &c->mod->config;
  for (uint32_t i = 0; i < mc->links_num; i++) {
    if (mc->net_devs[i] == nullptr) build_net_dev(io, i);
  }
}

void tunnel_io_run(TunnelIO* io) {
  for (uint32_t i = 0; i < io->mod->config.links_num; i++) {
    if (io->net_devs[i] == nullptr) continue;
    net_dev_run(io->net_devs[i]);
    net_dev_update_tunnel_port(io->net_devs[i], io->ports);
  }
}

void tunnel_io_destruct(TunnelIO* io) {
  for (uint32_t i = 0; i < TUNNEL_LINKS_MAX; i++) {
    if (io->net_devs[i] != nullptr) net_dev_delete(io->net_devs[i]);
    io->net_devs[i] = nullptr;
  }
}

TunnelNetDev* tunnel_io_net_dev(TunnelIO* io, uint32_t link_id) {
  if (io->net_devs[link_id] != nullptr) return &io->tunnel_net_devs[link_id];
  return io->mod->config.net_devs[link_id];
}
