#include "VorBond/VorBond.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NetInfo/NetInfoMod.h"
#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorEndpoint/VorEndpoint.h"
#include "VorMsgBus/VorMsgBus.h"
#include "VorNAT/VorNATConfig.h"
#include "common/Object.h"
#include "common/Packet.h"
#include "common/ethtool.h"
#include "common/log.h"
#include "common/net_utils.h"
#include "common/system_cmd.h"
#include "common/time_utils.h"

namespace {

// The host changes that vor_bond_net_init made and vor_bond_net_cleanup takes back beyond
// the rules: sysctls with their earlier values, and whether the LAN interfaces were made
// here.  Written on the worker that prepares the host, read by main after the pool's
// synchronous add returned (which orders the two).
struct SavedSysctl {
  std::string key;
  std::string value;
};
std::vector<SavedSysctl> g_saved_sysctls;
bool g_lan_ifs_made = false;

std::string ip_bin() { return vordeps_bin("ip"); }

void ip_cmd(CmdArgs args) {
  args.insert(args.begin(), ip_bin());
  _system_sync(args);
}

std::string sysctl_path(const std::string& key) { return "/proc/sys/" + key; }

int sysctl_read(const std::string& key, std::string* value) {
  int fd = open(sysctl_path(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) return -1;
  value->assign(buf, static_cast<size_t>(n));
  while (!value->empty() && (value->back() == '\n' || value->back() == ' ')) value->pop_back();
  return 0;
}

// Writes a sysctl and remembers the earlier value once, so the clean-up can restore it.
void sysctl_set_saved(const std::string& key, const char* value) {
  std::string old;
  bool known = false;
  for (const SavedSysctl& s : g_saved_sysctls) known |= s.key == key;
  if (!known && sysctl_read(key, &old) == 0) g_saved_sysctls.push_back({key, old});
  sysctl_write(key.c_str(), value);
}

// The four CONNMARK rules of the LAN, as (chain, rule) pairs.
std::vector<std::pair<const char*, CmdArgs>> connmark_rules(const VorBondLan& lan) {
  return {
      {"INPUT", {"-i", lan.ifname, "-j", "CONNMARK", "--set-mark", lan.fwmark}},
      {"PREROUTING", {"-i", lan.ifname, "-j", "CONNMARK", "--set-mark", lan.fwmark}},
      {"PREROUTING", {"!", "-i", lan.ifname, "-j", "CONNMARK", "--restore-mark"}},
      {"OUTPUT", {"-j", "CONNMARK", "--restore-mark"}},
  };
}

// The tunnel module's port block as iptables writes a port range ("first:last").
std::string tunnel_port_range_arg(PortRange ports) {
  return std::to_string(port_range_first_u16(ports)) + ":" + std::to_string(port_range_last_u16(ports));
}

CmdArgs tunnel_drop_rule(PortRange ports) {
  return {"-m", "addrtype", "--dst-type", "LOCAL", "-p", "udp", "--dport", tunnel_port_range_arg(ports), "-j", "DROP"};
}

// The same drop ahead of connection tracking: in the mangle table every tunnel frame would
// first get a conntrack entry (created, then freed by the drop) and pass the CONNMARK rules,
// work the host pays per frame for traffic it never keeps.  The port is matched before the
// address type, so other UDP traffic costs no address lookup here.
CmdArgs tunnel_raw_drop_rule(PortRange ports) {
  return {"-p", "udp", "--dport", tunnel_port_range_arg(ports), "-m", "addrtype", "--dst-type", "LOCAL", "-j", "DROP"};
}

CmdArgs rule_from_lan(const VorBondLan& lan) { return {"from", lan.ip_str, "lookup", lan.rt_table, "pref", "9000"}; }
CmdArgs rule_fwmark(const VorBondLan& lan) { return {"fwmark", lan.fwmark, "lookup", lan.rt_table, "pref", "90"}; }

// The endpoint's upstream output: the tunnel module's send queue.
Queue8Slot tunnel_send_queue_slot_get(void* object) {
  return tunnel_mod_send_queue_slot_get(&static_cast<VorBond*>(object)->tunnel_mod);
}
void tunnel_send_in(void* object, struct list_head* packets, Queue8Slot* slot) {
  tunnel_mod_send(&static_cast<VorBond*>(object)->tunnel_mod, packets, slot);
}

// The tunnel receive lines' local payloads into the endpoint's down queue, one producer slot
// per line.
void endpoint_in_down_from_line(void* object, struct list_head* packets, uint32_t line_id) {
  auto* dev = static_cast<VorBond*>(object);
  if (line_id >= dev->endpoint_down_slots_num) {
    packet_delete_list(packets);
    return;
  }
  if (!dev->endpoint_down_slots_is_set[line_id]) {
    dev->endpoint_down_slots[line_id] = vor_endpoint_down_queue_slot_get(dev->endpoint);
    dev->endpoint_down_slots_is_set[line_id] = true;
  }
  vor_endpoint_in_down(dev->endpoint, packets, &dev->endpoint_down_slots[line_id]);
}

// Every peer the tunnel module makes a group for, configured or accepted by its firewall,
// may open down connections at the endpoint (the module's worker).
void endpoint_peer_add_from_mod(void* object, uint16_t peer_dev_id) {
  vor_endpoint_peer_add(static_cast<VorBond*>(object)->endpoint, peer_dev_id);
}

// Devices the routes name (a far device reached through a next hop sends with its own id)
// may open down connections too (the router's worker).
void endpoint_route_devs_from_router(void* object, const uint64_t* words) {
  static_assert(VOR_ROUTER_DEV_ID_WORDS == VOR_ENDPOINT_DEV_ID_WORDS);
  vor_endpoint_route_devs_set(static_cast<VorBond*>(object)->endpoint, words);
}

bool lan_is_veth(const VorBondLan& lan) {
  const NetDevIOMethod m = lan.io_config_info.method;
  return m == NET_DEV_IO_PACKET || m == NET_DEV_IO_XDP || m == NET_DEV_IO_PACKET_MMAP;
}

}  // namespace

int sysctl_write(const char* key, const char* value) {
  const std::string path = sysctl_path(key);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_NOTICE("sysctl %s open failed: %s", path.c_str(), strerror(errno));
    return -1;
  }
  const size_t len = strlen(value);
  ssize_t n = write(fd, value, len);
  int e = errno;
  close(fd);
  if (n != static_cast<ssize_t>(len)) {
    LOG_NOTICE("sysctl %s = %s write failed: %s", path.c_str(), value, strerror(e));
    return -1;
  }
  return 0;
}

bool link_config_is_valid(const LinkConfig* config) {
  return config != nullptr && object_is_valid(&config->info, &g_type_LinkConfigInfo) &&
         config->id < VOR_BOND_LINKS_MAX;
}

void link_construct(Link* link, const LinkConfig* config) {
  memset(static_cast<void*>(link), 0, sizeof(*link));
  link->id = config->id;
  link->layer = config->info.layer;
  link->io_config_info = config->info.io;
  memcpy(link->ifname, config->info.ifname, sizeof(link->ifname));
  link->ifname[sizeof(link->ifname) - 1] = '\0';
  link->ifindex = if_nametoindex(link->ifname);
}

void link_run(Link* link) {
  ip_cmd({"link", "set", link->ifname, "xdpgeneric", "off"});
  if (link->io_config_info.method != NET_DEV_IO_XDP) return;
  char error[256] = "";
  if (ethtool_queues_num_set(link->ifname, link->io_config_info.threads_num, error, sizeof error) != 0) {
    LOG_ERROR("ethtool_queues_num_set failed: ifname %s, queues_num %u, %s", link->ifname,
              link->io_config_info.threads_num, error);
  }
}

int vor_bond_lan_ip_from(const SubNet* subnet, dev_id_t dev_id, in_addr_t* ip, char* error_str, size_t n) {
  const uint32_t len = subnet->netmask_len;
  // Addresses of the host part that an interface may hold: 1 to size - 2 (the network and
  // broadcast addresses excluded) for prefixes up to /30, both of a /31, none of a /32.
  const uint64_t size = len >= 32 ? 1 : (uint64_t{1} << (32 - len));
  const uint64_t last = len >= 32 ? 0 : (len == 31 ? 1 : size - 2);
  if (dev_id == 0 || dev_id > last) {
    char text[SUBNET_STR_SIZE];
    snprintf(error_str, n, "dev_id %u outside the host part of .lan_mod.lans[0].tun.subnet %s", dev_id,
             subnet_to_str(subnet, text, sizeof text));
    return -1;
  }
  *ip = htonl(ntohl(subnet->ip) + dev_id);
  return 0;
}

bool vor_bond_config_is_valid(const VorBondConfigInfo* config, char* error_str, size_t n) {
  if (!object_is_valid_with_error(config, &g_type_VorBondConfigInfo, error_str, static_cast<uint32_t>(n))) {
    return false;
  }
  in_addr_t ip;
  return vor_bond_lan_ip_from(&config->lan_mod.lans[0].tun.subnet, config->dev_id, &ip, error_str, n) == 0;
}

void vor_bond_construct(VorBond* dev, const VorBondConfigInfo* config) {
  VorEndpoint* endpoint = vor_endpoint_alloc();
  // The flow controllers are set up by their own constructors; the plain members here.
  memset(dev->name, 0, sizeof dev->name);
  memset(static_cast<void*>(dev->links), 0, sizeof dev->links);
  memset(static_cast<void*>(&dev->lan), 0, sizeof dev->lan);
  dev->dev_id = config->dev_id;
  dev->links_num = config->links_num;
  dev->endpoint = endpoint;
  snprintf(dev->name, sizeof dev->name, "d%u", dev->dev_id);
  for (uint32_t i = 0; i < dev->links_num; i++) {
    LinkConfig lc{config->links[i], i};
    link_construct(&dev->links[i], &lc);
  }
  FlowController2Config up{config->up_flow_controller};
  flow_controller2_construct(&dev->up_flow_controller, &up);
  FlowController2Config down{config->down_flow_controller};
  flow_controller2_construct(&dev->down_flow_controller, &down);

  // The tunnel module builds one packet device per link from the link's I/O settings and
  // learns the links' addresses from the interface watcher.
  for (uint32_t i = 0; i < dev->links_num; i++) {
    TunnelNetInfoLink& tl = dev->tunnel_links[i];
    memcpy(tl.ifname, dev->links[i].ifname, sizeof tl.ifname);
    tl.ifindex = static_cast<int>(dev->links[i].ifindex);
    tl.layer = dev->links[i].layer;
    dev->link_ios[i] = dev->links[i].io_config_info;
  }
  TunnelModConfig tc{};
  tc.info = config->tunnel_mod;
  tc.dev_id = dev->dev_id;
  tc.msg_ver = config->msg_ver;
  tc.links = dev->tunnel_links;
  tc.links_num = dev->links_num;
  tc.link_io = dev->link_ios;
  tc.up_flow_controller = &dev->up_flow_controller;
  tc.down_flow_controller = &dev->down_flow_controller;
  tc.endpoint = dev;
  tc.endpoint_in_down = endpoint_in_down_from_line;
  tc.endpoint_peer_add = endpoint_peer_add_from_mod;
  tc.enable_status = true;
  tc.watch_net_info = true;
  dev->endpoint_down_slots_num = config->tunnel_mod.lines_num;
  dev->endpoint_down_slots = new Queue8Slot[dev->endpoint_down_slots_num]();
  dev->endpoint_down_slots_is_set = new bool[dev->endpoint_down_slots_num]();
  if (!tunnel_mod_config_is_valid(&tc)) LOG_ERROR("%s: tunnel module configuration refused", dev->name);
  tunnel_mod_construct(&dev->tunnel_mod, &tc);
  dev->tunnel_ports.port = dev->tunnel_mod.io.ports.port;
  dev->tunnel_ports.mask = dev->tunnel_mod.io.ports.mask;

  // The first LAN (the configuration holds exactly one, of type TUN).
  const TunConfigInfo& tun = config->lan_mod.lans[0].tun;
  VorBondLan& lan = dev->lan;
  memcpy(lan.ifname, tun.ifname, sizeof lan.ifname);
  memcpy(lan.peer_ifname, tun.peer_ifname, sizeof lan.peer_ifname);
  lan.ifname[sizeof lan.ifname - 1] = lan.peer_ifname[sizeof lan.peer_ifname - 1] = '\0';
  lan.subnet = tun.subnet;
  memcpy(lan.rt_table, tun.rt_table, sizeof lan.rt_table);
  memcpy(lan.fwmark, tun.fwmark, sizeof lan.fwmark);
  lan.mtu = tun.mtu;
  lan.layer = NET_DEV_LAYER_L2;
  lan.is_hosted = tun.is_hosted;
  lan.io_config_info = tun.io;
  char error[128];
  if (vor_bond_lan_ip_from(&tun.subnet, dev->dev_id, &lan.ip, error, sizeof error) != 0) {
    // vorbond refuses such a configuration before the device is built.
    LOG_ERROR("%s: %s", dev->name, error);
  }
  inet_ntop(AF_INET, &lan.ip, lan.ip_str, sizeof lan.ip_str);

  // The LAN module: its packet device delivers to the router's upstream path.
  LANModConfig lc{&config->lan_mod, dev->name, dev->dev_id, vor_router_up_channel_config(&dev->router)};
  dev->lan_mod_is_built = lan_mod_construct(&dev->lan_mod, &lc) == 0;
  if (!dev->lan_mod_is_built) LOG_ERROR("%s: LAN module construction failed", dev->name);

  // The endpoint between the router and the tunnel module, before the router, which takes
  // its slot of the endpoint's up queue when it is built.
  VorEndpointConfig ec{};
  ec.info = config->endpoint;
  ec.router = VorEndpointSink{&dev->router, vor_router_down_queue_slot_get, vor_router_in_down};
  ec.tunnel_mod = VorEndpointSink{dev, tunnel_send_queue_slot_get, tunnel_send_in};
  ec.up_flow_controller = &dev->up_flow_controller;
  if (!vor_endpoint_config_is_valid(&ec) || !vor_endpoint_construct(dev->endpoint, &ec)) {
    LOG_ERROR("%s: endpoint construction failed", dev->name);
    exit(1);
  }

  // The router between the LAN module and the endpoint; every worker owns a share of the
  // SNAT range, only the first line carries traffic.
  VorRouterConfig rc{};
  rc.info = config->router;
  rc.dev_id = dev->dev_id;
  rc.endpoint = vor_router_endpoint_up_sink(dev->endpoint);
  rc.lan_mod = lan_mod_down_sink(&dev->lan_mod);
  rc.up_flow_controller = &dev->up_flow_controller;
  rc.nat_config = &global_nat_config;
  rc.lines_num = g_thread_pool.threads_num[THREAD_TYPE_WORKER];
  rc.named_devs = {dev, endpoint_route_devs_from_router};
  if (!vor_router_config_is_valid(&rc) || vor_router_construct(&dev->router, &rc, update_get_now_tick()) != 0) {
    LOG_ERROR("%s: router construction failed", dev->name);
    exit(1);
  }

  // The traffic-control program of the WAN links: replies to translated flows go to the LAN.
  BpfProgModConfig bc{};
  for (uint32_t i = 0; i < dev->links_num; i++) memcpy(bc.links[i], dev->links[i].ifname, sizeof bc.links[i]);
  bc.links_num = dev->links_num;
  // Where the LAN device receives: its end of the veth pair (by ingress) or the TAP device.
  bc.lan_ingress = lan_is_veth(dev->lan);
  memcpy(bc.lan_ifname, bc.lan_ingress ? dev->lan.peer_ifname : dev->lan.ifname, sizeof bc.lan_ifname);
  bc.nat_config = &global_nat_config;
  dev->bpf_prog_mod_is_built = bpf_prog_mod_construct(&dev->bpf_prog_mod, &bc) == 0;
  if (!dev->bpf_prog_mod_is_built) LOG_ERROR("%s: traffic-control program construction failed", dev->name);
}

void vor_bond_net_init(const VorBond* dev) {
  const VorBondLan& lan = dev->lan;
  sysctl_set_saved("net/ipv4/conf/all/rp_filter", "0");
  sysctl_set_saved("net/ipv4/conf/default/rp_filter", "0");
  sysctl_set_saved("net/ipv4/conf/lo/route_localnet", "1");
  sysctl_set_saved("net/ipv4/ip_forward", "1");

  const std::string mtu = std::to_string(lan.mtu);
  if (!lan.is_hosted) {
    ip_cmd({"route", "flush", "table", lan.rt_table});
    if (lan_is_veth(lan)) {
      ip_cmd({"link", "del", lan.ifname});
      ip_cmd({"link", "del", lan.peer_ifname});
      ip_cmd({"link", "add", lan.ifname, "type", "veth", "peer", "name", lan.peer_ifname});
      for (const char* ifname : {lan.ifname, lan.peer_ifname}) ip_cmd({"link", "set", ifname, "up"});
      for (const char* ifname : {lan.ifname, lan.peer_ifname}) ip_cmd({"link", "set", ifname, "mtu", mtu});
    } else {
      ip_cmd({"link", "del", lan.ifname});
      ip_cmd({"tuntap", "add", lan.ifname, "mode", lan.layer == NET_DEV_LAYER_IP ? "tun" : "tap",
              lan.io_config_info.threads_num <= 1 ? "one_queue" : "multi_queue"});
      ip_cmd({"link", "set", lan.ifname, "up"});
      ip_cmd({"link", "set", lan.ifname, "mtu", mtu});
    }
    g_lan_ifs_made = true;
    ip_cmd({"link", "set", lan.ifname, "arp", "off"});
    ip_cmd({"addr", "add", std::string(lan.ip_str) + "/" + std::to_string(lan.subnet.netmask_len), "dev",
            lan.ifname});
    ip_cmd({"route", "add", "default", "dev", lan.ifname, "table", lan.rt_table});
    routing_policy_add(rule_from_lan(lan));
  }
  _system_sync({vordeps_bin("ethtool"), "--offload", lan.ifname, "rx", "off", "tx", "off"});

  // The per-interface keys exist only once the interface does.
  const std::string conf = std::string("net/ipv4/conf/") + lan.ifname + "/";
  sysctl_set_saved(conf + "rp_filter", "0");
  sysctl_set_saved(conf + "route_localnet", "1");
  sysctl_set_saved(conf + "accept_local", "1");

  for (const auto& [chain, rule] : connmark_rules(lan)) iptables_append_rule("mangle", chain, rule);
  routing_policy_add(rule_fwmark(lan));
  ip_cmd({"route", "flush", "cache"});
  // The host's own stack never sees the tunnel traffic that the packet sockets receive.
  iptables_append_rule("mangle", "PREROUTING", tunnel_drop_rule(dev->tunnel_ports));
  iptables_append_rule("raw", "PREROUTING", tunnel_raw_drop_rule(dev->tunnel_ports));
}

void vor_bond_run(VorBond* dev) {
  for (uint32_t i = 0; i < dev->links_num; i++) link_run(&dev->links[i]);
  tunnel_mod_run(&dev->tunnel_mod);
  // The router before the LAN module: the LAN device's receivers take their slot of the
  // router's up queue when they start, and that queue exists once the router runs.
  vor_router_run(&dev->router);
  vor_router_subscribe_routes(&dev->router, &g_net_info_mod);
  if (dev->lan_mod_is_built && lan_mod_run(&dev->lan_mod) != 0) {
    LOG_ERROR("%s: LAN module run failed", dev->name);
  }
  vor_endpoint_run(dev->endpoint);
  if (dev->bpf_prog_mod_is_built) bpf_prog_mod_run(&dev->bpf_prog_mod, &g_net_info_mod);
  // Traffic for the LAN subnet goes to the LAN device.
  VorFIBItem item{};
  item.type = VOR_FIB_TUN;
  item.subnet = dev->lan.subnet;
  vor_router_add(&dev->router, &item);
}

void vor_bond_fib_proc(VorBond* dev) {
  dev->fib_reader.dev_id = dev->dev_id;
  dev->fib_reader.router = &dev->router;
  fib_proc(&dev->fib_reader);
}

void vor_bond_peer_add(VorBond* dev, const TunnelPeerConfigInfo* peer) { tunnel_mod_add(&dev->tunnel_mod, peer); }

void vor_bond_net_cleanup(const VorBond* dev) {
  const VorBondLan& lan = dev->lan;
  for (uint32_t i = 0; i < dev->links_num; i++) {
    if (dev->links[i].io_config_info.method == NET_DEV_IO_XDP) {
      ip_cmd({"link", "set", dev->links[i].ifname, "xdpgeneric", "off"});
    }
  }
  ip_cmd({"link", "set", lan.peer_ifname, "xdpgeneric", "off"});
  iptables_delete_rule("raw", "PREROUTING", tunnel_raw_drop_rule(dev->tunnel_ports));
  iptables_delete_rule("mangle", "PREROUTING", tunnel_drop_rule(dev->tunnel_ports));
  if (!lan.is_hosted) {
    ip_cmd({"route", "flush", "table", lan.rt_table});
    routing_policy_del(rule_from_lan(lan));
  }
  for (const auto& [chain, rule] : connmark_rules(lan)) iptables_delete_rule("mangle", chain, rule);
  routing_policy_del(rule_fwmark(lan));
  if (dev->bpf_prog_mod_is_built) bpf_detach_prog(const_cast<BpfProgMod*>(&dev->bpf_prog_mod));
  // The interfaces made at start go with their addresses and routes (deleting one end of a
  // veth pair deletes both); their sysctl keys go with them.
  if (g_lan_ifs_made) ip_cmd({"link", "del", lan.ifname});
  for (auto it = g_saved_sysctls.rbegin(); it != g_saved_sysctls.rend(); ++it) {
    std::string now;
    if (sysctl_read(it->key, &now) == 0 && now != it->value) sysctl_write(it->key.c_str(), it->value.c_str());
  }
}
