/*
 * Opens the LAN packet devices and turns downstream IPv4 packets into Ethernet frames for them.
 * lan_mod_construct builds a Tun per configured LAN, and lan_mod_run then fills in the send header
 * and link-layer address and starts the devices; packets sent before that would carry zeroed
 * addresses. In traffic, the sink from lan_mod_down_sink leads to lan_mod_send_list, which filters
 * the list and passes the survivors to tun_send_list. lan_mod_destruct also cleans up after a
 * construction that failed halfway.
 */
#include "LAN/LANMod.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/Object.h"
#include "common/ethtool.h"
#include "common/log.h"

int lan_ifname_to_mac(const char* ifname, uint8_t mac[6]) {
  // The socket only serves as a handle for the ioctl and sends nothing. It is closed before the
  // result is checked, so both outcomes release it, and mac is written only on success.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  int ret = ioctl(fd, SIOCGIFHWADDR, &ifr);
  close(fd);
  if (ret != 0) return -1;
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

// The device id must not be 0 because tun_construct adds it to the subnet address, and 0 would
// yield the subnet address itself.
bool tun_config_is_valid(const TunConfig* config) {
  return config != nullptr && object_is_valid(&config->info, &g_type_TunConfigInfo) && config->dev_id != 0 &&
         config->name_prefix != nullptr && std::strlen(config->name_prefix) < 64;
}

bool lan_mod_config_is_valid(const LANModConfig* config) {
  return config != nullptr && config->info != nullptr && object_is_valid(config->info, &g_type_LANModConfigInfo) &&
         config->dev_id != 0 && config->name_prefix != nullptr && std::strlen(config->name_prefix) < 64;
}

int tun_construct(Tun* tun, const TunConfig* config) {
  // Leaves net_dev null until the device exists, which lan_mod_destruct relies on when
  // construction fails.
  std::memset(static_cast<void*>(tun), 0, sizeof *tun);
  const TunConfigInfo& info = config->info;
  tun->dev_id = config->dev_id;
  tun->mtu = info.mtu;
  tun->subnet = info.subnet;
  tun->is_hosted = info.is_hosted;
  tun->io_config_info = info.io;
  snprintf(tun->name, sizeof tun->name, "%s.tun", config->name_prefix);
  snprintf(tun->ifname, sizeof tun->ifname, "%s", info.ifname);
  snprintf(tun->peer_ifname, sizeof tun->peer_ifname, "%s", info.peer_ifname);
  snprintf(tun->rt_table, sizeof tun->rt_table, "%s", info.rt_table);
  snprintf(tun->fwmark, sizeof tun->fwmark, "%s", info.fwmark);
  tun->layer = NET_DEV_LAYER_L2;
  tun->ip = htonl(ntohl(info.subnet.ip) + config->dev_id);
  struct in_addr a{tun->ip};
  inet_ntop(AF_INET, &a, tun->ip_str, sizeof tun->ip_str);

  NetDevConfig dc{};
  dc.io = tun->io_config_info;
  dc.topology = NET_DEV_TUN;
  dc.layer = tun->layer;
  // A TAP device is opened by its own name; the other methods capture on the data plane's
  // end of the veth pair.
  snprintf(dc.ifname, sizeof dc.ifname, "%s", info.io.method == NET_DEV_IO_TUN ? tun->ifname : tun->peer_ifname);
  dc.offset_from_tunnel_msg_to_io_buf = TUN_OFFSET_FROM_TUNNEL_MSG_TO_IO_BUF;
  dc.io_buf_max_size = TUN_IO_BUF_MAX_SIZE;
  dc.recv_channel = config->recv_channel;
  dc.link_id = 0;
  tun->net_dev = net_dev_new_from(&dc);
  if (tun->net_dev == nullptr) {
    LOG_ERROR("%s packet device failed: ifname %s", tun->name, dc.ifname);
    return -1;
  }
  return 0;
}

int tun_run(Tun* tun) {
  uint8_t mac[6];
  if (lan_ifname_to_mac(tun->ifname, mac) != 0) {
    LOG_ERROR("%s read mac failed: ifname %s", tun->name, tun->ifname);
    return -1;
  }
  // The destination must be the MAC of the host's interface, or the host's stack would discard the
  // frame as addressed to another station. The source reuses the same address.
  std::memcpy(tun->send_l2_hdr.ether_dhost, mac, 6);
  std::memcpy(tun->send_l2_hdr.ether_shost, mac, 6);
  tun->send_l2_hdr.ether_type = htons(ETHERTYPE_IP);
  std::memset(&tun->send_addr_ll, 0, sizeof tun->send_addr_ll);
  tun->send_addr_ll.sll_family = AF_PACKET;
  tun->send_addr_ll.sll_protocol = htons(ETH_P_IP);
  // The index is that of the data plane's end: a frame sent out there arrives at ifname, whose MAC
  // it carries.
  tun->send_addr_ll.sll_ifindex = static_cast<int>(if_nametoindex(tun->peer_ifname));
  tun->send_addr_ll.sll_halen = 6;
  std::memcpy(tun->send_addr_ll.sll_addr, mac, 6);
  // An AF_XDP socket binds to one queue, so both ends of the pair are given as many queues as
  // there are threads, before the device starts. A failure here is logged and does not stop the
  // run.
  if (tun->io_config_info.method == NET_DEV_IO_XDP) {
    char error[256];
    for (const char* ifname : {tun->ifname, tun->peer_ifname}) {
      if (ethtool_queues_num_set(ifname, tun->io_config_info.threads_num, error, sizeof error) != 0)
        LOG_ERROR("ethtool_queues_num_set failed: ifname %s, queues_num %u, %s", ifname, tun->io_config_info.threads_num,
                  error);
    }
  }
  net_dev_run(tun->net_dev);
  return 0;
}

void tun_send_list(Tun* tun, struct list_head* packets) {
  struct list_head* pos;
  list_for_each(pos, packets) {
    Packet* p = list_entry(pos, Packet, list);
    uint8_t* ip = p->ip_payload;
    uint32_t len = p->ip_payload_len;
    // The header goes into the 14 bytes in front of the IPv4 packet: the payload of a
    // COMMON message always has at least the tunnel headers' room there.
    std::memcpy(ip - sizeof(struct ether_header), &tun->send_l2_hdr, sizeof(struct ether_header));
    // The frame starts 14 bytes before the IPv4 packet and grows by as much: a 1500-byte packet
    // becomes a 1514-byte frame, with ip still pointing at the old start.
    p->eth = p->io_buf = ip - sizeof(struct ether_header);
    p->ip = ip;
    p->eth_len = p->io_buf_len = len + sizeof(struct ether_header);
    p->ip_len = len;
    p->nexthop_addr_ll = tun->send_addr_ll;
    p->send_hash = p->tuple_id;  // one connection, one sender: order kept
  }
  net_dev_send_list(tun->net_dev, packets);
}

void lan_mod_send_list(LANMod* mod, vor_router_line* line, struct list_head* packets) {
  struct list_head drop = LIST_HEAD_INIT(drop);
  struct list_head *pos, *n;
  // The safe iterator is needed because rejected packets are unlinked and moved to the drop list
  // during the walk.
  list_for_each_safe(pos, n, packets) {
    Packet* p = list_entry(pos, Packet, list);
    const auto* h = reinterpret_cast<const struct iphdr*>(p->ip_payload);
    // The order of the tests matters: tot_len may be read only once the payload is known to hold a
    // whole IPv4 header. A 1480-byte payload whose header says 1500 is dropped. The last test
    // keeps the room that tun_send_list writes its Ethernet header into.
    if (p->ip_payload_len < sizeof(struct iphdr) || ntohs(h->tot_len) != p->ip_payload_len ||
        p->ip_payload < p->buf + sizeof(struct ether_header)) {
      LOG_NOTICE("%s send invalid: packets[%u]", mod->name, p->id);
      mod->send_invalid_cnt++;
      list_del(pos);
      list_add_tail(pos, &drop);
      continue;
    }
    // A packet refused here is dropped too, but does not count in send_invalid_cnt.
    if (!vor_router_line_down_packet(line, p)) {
      list_del(pos);
      list_add_tail(pos, &drop);
    }
  }
  packet_delete_list(&drop);
  tun_send_list(&mod->lans[0].tun, packets);
}

namespace {
// Restores the module type from the sink's untyped pointer, so the module must outlive the sink.
void lan_mod_sink_send(void* object, vor_router_line* line, struct list_head* packets) {
  lan_mod_send_list(static_cast<LANMod*>(object), line, packets);
}
}  // namespace

VorRouterDownSink lan_mod_down_sink(LANMod* mod) { return {mod, lan_mod_sink_send}; }

int lan_mod_construct(LANMod* mod, const LANModConfig* config) {
  // Zeroing comes before validation so that lan_mod_destruct after a rejected config finds
  // lans_num 0 and does nothing.
  std::memset(static_cast<void*>(mod), 0, sizeof *mod);
  if (!lan_mod_config_is_valid(config)) return -1;
  snprintf(mod->name, sizeof mod->name, "%s.lan", config->name_prefix);
  mod->lans_num = config->info->lans_num;
  for (uint32_t i = 0; i < mod->lans_num; i++) {
    const LANConfigInfo& li = config->info->lans[i];
    mod->lans[i].type = li.type;
    // Names nest: the prefix "a" gives "a.lan" for the module and "a.lan.tun" for its Tun.
    TunConfig tc{li.tun, mod->name, config->dev_id, config->recv_channel};
    if (tun_construct(&mod->lans[i].tun, &tc) != 0) {
      // lans_num already covers the LANs not built yet; their null net_dev makes the cleanup skip
      // them.
      lan_mod_destruct(mod);
      return -1;
    }
  }
  mod->tun_subnet_ip = mod->lans[0].tun.subnet.ip;
  mod->tun_netmask = netmask_from_len(mod->lans[0].tun.subnet.netmask_len);
  return 0;
}

int lan_mod_run(LANMod* mod) {
  for (uint32_t i = 0; i < mod->lans_num; i++) {
    // Stops at the first failure and leaves the devices started before it running.
    if (tun_run(&mod->lans[i].tun) != 0) return -1;
  }
  return 0;
}

void lan_mod_destruct(LANMod* mod) {
  for (uint32_t i = 0; i < mod->lans_num; i++) {
    if (mod->lans[i].tun.net_dev != nullptr) net_dev_delete(mod->lans[i].tun.net_dev);
    // Resetting the pointer makes a second call harmless.
    mod->lans[i].tun.net_dev = nullptr;
  }
}
