/*
 * Repairs a parsed configuration tree in place through a fixed chain of passes, where later passes
 * rely on what earlier ones added or moved. The passes take values from the environment, other
 * files and live interface queries, and shift older keys to their present place. Last, a record
 * loaded with defaults supplies listed keys that are still missing, so a default cannot displace a
 * migrated value. The LAN and link repairs follow the same pattern on their own object and share
 * the helpers that choose a packet I/O method and size its threads and buffer. Containers of an
 * unexpected type are stepped over, not replaced.
 */
#include "ConfigInfo/VorBondConfigInfoFix.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>
#include <cstring>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/WansIfname.h"
#include "common/Object.h"
#include "common/ethtool.h"
#include "common/log.h"
#include "common/net_utils.h"
#include "common/system_cmd.h"
#include "common/system_info.h"

// The paths are looked up again at each repair, so a changed path takes effect on the next call.
VorBondFixSources g_vor_bond_fix_sources;

namespace {

// Only an explicit bool false counts; a string or number in its place does not, so such a link is
// not dropped.
bool json_is_false(const JSON* json) { return json_is_bool(json) && !json_bool_get(json); }

// Adds `name` with `val` unless present; returns the member.
JSON* object_get_or_add(JSON* obj, const char* name, JSON* (*make)()) {
  // A member that is present with the wrong type is returned as it is, so callers must test the
  // type before using the result.
  JSON* v = json_object_get(obj, name);
  if (!v) {
    v = make();
    json_object_add(obj, name, v);
  }
  return v;
}

// Moves the member `from` of `src` into `dst` as `to`, when `src` has it.
void json_move(JSON* src, const char* from, JSON* dst, const char* to) {
  // The node itself changes owner, without a copy. Nothing here checks whether `dst` already has
  // `to`, so callers test that first. Removal comes before the add, which lets `src` and `dst` be
  // the same object for a plain rename.
  if (JSON* v = json_object_remove(src, from)) json_object_add(dst, to, v);
}

// The sources are tried in order: the key already in the tree, then DEVID, then the identity file.
// A DEVID that does not parse falls through to the file, and if that fails too the key stays
// absent.
void fix_dev_id(JSON* json) {
  if (json_object_get(json, "dev_id")) return;
  cpu_serial_t serial;
  if (const char* env = std::getenv("DEVID"); env && cpu_serial_from_str(&serial, env) == 1) {
    // Only the low 16 bits of the serial form the id: 0x12345678abcdbeef gives 0xbeef, which is
    // 48879.
    json_object_add(json, "dev_id", u32_to_json(static_cast<uint32_t>(serial & 0xffff)));
    return;
  }
  JSONPtr vor(json_parse_from_file(g_vor_bond_fix_sources.vor_json_path.c_str()));
  VorBondInfo info{};
  if (vor && object_from_json(&info, &g_type_VorBondInfo, vor.get()) == 0)
    json_object_add(json, "dev_id", u32_to_json(static_cast<uint32_t>(info.dev_id & 0xffff)));
}

void fix_lan(JSON* json) {
  JSON* lan_mod = object_get_or_add(json, "lan_mod", json_object_new);
  if (!json_is_object(lan_mod)) return;
  JSON* lans = object_get_or_add(lan_mod, "lans", json_array_new);
  // Only an empty list gets an entry built. A list with entries is left untouched, and an older
  // top-level "tun" then stays where it is.
  if (!json_is_array(lans) || json_array_length(lans) != 0) return;
  // Detaching "tun" from the root first leaves it with one owner when it is added to the new entry
  // below.
  JSON* tun = json_object_remove(json, "tun");
  if (!tun) tun = json_object_new();
  tun_config_info_json_try_fix(tun);
  JSON* lan = json_object_new();
  json_object_add(lan, "type", str_to_json("TUN"));
  json_object_add(lan, "tun", tun);
  json_array_add(lans, lan);
}

void fix_links(JSON* json) {
  JSON* links = object_get_or_add(json, "links", json_array_new);
  if (!json_is_array(links)) return;
  uint32_t n = json_array_length(links);
  bool named = false;
  for (uint32_t i = 0; i < n; ++i) {
    JSON* link = json_array_get(links, i);
    // One entry that is not an object ends the pass before any link is renamed, added or removed.
    if (!json_is_object(link)) return;
    if (json_object_get(link, "ifname")) named = true;
  }
  // A single "ifname" anywhere keeps the list as written. Otherwise the list is cut from its end
  // or padded with empty objects to the discovered count, and names go in by position: one unnamed
  // link and three discovered interfaces give three links, the first keeping its other keys. With
  // nothing discovered the list becomes empty.
  if (!named) {
    uint32_t want = g_vor_net_dev_names.wans_num;
    while (json_array_length(links) > want) json_delete(json_array_remove(links, json_array_length(links) - 1));
    while (json_array_length(links) < want) json_array_add(links, json_object_new());
    for (uint32_t i = 0; i < want; ++i) json_object_add(json_array_get(links, i), "ifname", str_to_json(g_vor_net_dev_names.wans[i]));
  }
  // This has to follow the naming, because the link repair does nothing for a link without a valid
  // "ifname".
  for (uint32_t i = 0; i < json_array_length(links); ++i) link_config_info_json_try_fix(json_array_get(links, i));
}

void fix_older_peer(JSON* json) {
  // The older key leaves the tree in every case. The smart pointer frees it unless it is released
  // into the new list below.
  JSONPtr remote(json_object_remove(json, "remote_tunnel_server"));
  const char* role = json_string_get(json_object_get(json, "role"));
  // An existing "tunnel_peers" wins over the older key, and only the role "CLIENT" has its server
  // turned into a peer.
  if (!json_object_get(json, "tunnel_peers") && role && std::strcmp(role, "CLIENT") == 0 && remote) {
    JSON* peers = json_array_new();
    json_array_add(peers, remote.release());
    json_object_add(json, "tunnel_peers", peers);
  }
  object_get_or_add(json, "tunnel_peers", json_array_new);
}

// Drops links that carry no tunnel (with the peer's address at the same position) and
// brings every peer's address list to the number of links.
void fix_links_without_tunnel(JSON* json) {
  JSON* peers = json_object_get(json, "tunnel_peers");
  JSON* links = json_object_get(json, "links");
  if (!json_is_array(peers) || !json_is_array(links)) return;
  // The index advances only when a link is kept, since a removal slides the next link into
  // position i. Removing address i in the same step keeps both arrays aligned: links A, B, C with
  // B disabled and addresses a, b, c become A, C and a, c.
  for (uint32_t i = 0; i < json_array_length(links);) {
    JSON* link = json_array_get(links, i);
    if (!json_is_object(link) || !json_is_false(json_object_get(link, "enable_tunnel"))) {
      ++i;
      continue;
    }
    json_delete(json_array_remove(links, i));
    for (uint32_t p = 0; p < json_array_length(peers); ++p) {
      JSON* addrs = json_object_get(json_array_get(peers, p), "sock_addrs");
      if (json_is_array(addrs) && json_array_length(addrs) > i) json_delete(json_array_remove(addrs, i));
    }
  }
  uint32_t links_num = json_array_length(links);
  for (uint32_t p = 0; p < json_array_length(peers); ++p) {
    JSON* peer = json_array_get(peers, p);
    if (!json_is_object(peer)) continue;
    JSON* addrs = json_object_get(peer, "sock_addrs");
    // An empty list has no first address to copy, so it is left alone. Otherwise surplus addresses
    // go from the end and gaps are filled with copies of the first: a single address a with three
    // links becomes a, a, a.
    if (!json_is_array(addrs) || json_array_length(addrs) == 0) continue;
    while (json_array_length(addrs) > links_num) json_delete(json_array_remove(addrs, json_array_length(addrs) - 1));
    while (json_array_length(addrs) < links_num) json_array_add(addrs, json_copy_new(json_array_get(addrs, 0)));
  }
}

void fix_tunnel_mod(JSON* json) {
  JSON* mod = object_get_or_add(json, "tunnel_mod", json_object_new);
  if (!json_is_object(mod)) return;
  if (!json_object_get(mod, "tunnel")) json_move(json, "tunnel", mod, "tunnel");
  JSON* tunnel = json_object_get(mod, "tunnel");
  // The rename comes after the move above, so a "tunnel" brought over from the root is covered
  // too.
  if (json_is_object(tunnel) && json_object_get(tunnel, "loss_pm") && !json_object_get(tunnel, "base_loss_pm"))
    json_move(tunnel, "loss_pm", tunnel, "base_loss_pm");
  if (!json_object_get(mod, "io")) json_move(json, "tunnel_io", mod, "io");
  // The parsed tree is held by a raw pointer, so each branch below must either hand it to `mod` or
  // delete it. It has to be attached before the defaults are filled in, which also offer a
  // firewall.
  JSON* fw = json_parse_from_file(g_vor_bond_fix_sources.firewall_path.c_str());
  if (fw && !json_object_get(mod, "firewall"))
    json_object_add(mod, "firewall", fw);
  else
    json_delete(fw);
}

// One line per worker thread, capped at 16: 4 workers give 4 lines, 32 give 16.
uint32_t default_lines_num() {
  uint32_t n = vor_bond_config_worker_threads_num_get();
  return n < 16 ? n : 16;
}

}  // namespace

void vor_bond_config_info_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  fix_dev_id(json);
  fix_lan(json);
  fix_links(json);
  // The older server entry must become a peer before the next pass, which matches the addresses of
  // the peers it finds to the links.
  fix_older_peer(json);
  fix_links_without_tunnel(json);
  fix_tunnel_mod(json);

  auto dflt = std::make_unique<VorBondConfigInfo>();
  std::memset(dflt.get(), 0, sizeof *dflt);
  dflt->up_flow_controller = g_flow_controller_config_info_default;
  dflt->down_flow_controller = g_flow_controller_config_info_default;
  dflt->tunnel_mod.tunnel = g_tunnel_config_info_default;
  // The port is held in network byte order, hence the conversion.
  dflt->tunnel_mod.io.port = htons(8888);
  dflt->tunnel_mod.io.enable_client_multi_src_port = false;
  dflt->tunnel_mod.firewall = tunnel_firewall_config_info_from();
  dflt->tunnel_mod.group = g_tunnel_group_config_info_default;
  dflt->tunnel_mod.lines_num = default_lines_num();
  dflt->endpoint.lines_num = default_lines_num();
  dflt->endpoint.conn.frag = g_frag_config_info_default;
  dflt->endpoint.conn.sort = g_sort_mod_config_info_default;
  dflt->msg_ver = g_msg_ver_config_info_default;
  dflt->router = g_vor_router_config_info_default;
  // Only these members receive defaults. "dev_id", "lan_mod", "links" and "tunnel_peers" depend on
  // the passes above, and the zeros the record holds for them are not offered. The count passed
  // below must match this list.
  static const char* const names[] = {"up_flow_controller", "down_flow_controller", "tunnel_mod", "endpoint", "msg_ver", "router"};
  object_json_try_fix_from_fields_default(json, dflt.get(), &g_type_VorBondConfigInfo, names, 6);
}

void tun_config_info_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  if (!json_object_get(json, "ifname")) json_object_add(json, "ifname", str_to_json("tun0"));
  const char* ifname = json_string_get(json_object_get(json, "ifname"));
  if (!ifname) return;

  // A veth of the network configuration may host the LAN device.
  JSONPtr net(json_parse_from_file(g_vor_bond_fix_sources.vorifcfg_path.c_str()));
  JSON* veth = nullptr;
  {
    JSON* network = json_object_get(net.get(), "network");
    JSON* veths = json_is_object(network) ? json_object_get(network, "veths") : nullptr;
    JSON* entry = json_is_object(veths) ? json_object_get(veths, ifname) : nullptr;
    // Being listed in the file is not enough: the interface must also exist in the running system,
    // since if_nametoindex returns 0 for an unknown name.
    if (json_is_object(net.get()) && json_is_object(entry) && ::if_nametoindex(ifname) != 0) veth = entry;
  }
  bool hostable = veth != nullptr;
  bool hosted = false;
  bool use_veth = true;
  JSON* is_hosted = json_object_get(json, "is_hosted");
  // A missing key is set to what was detected. An explicit true without a usable veth stays true
  // in the tree but takes no veth values, and a value that is not a bool also rules them out.
  if (!is_hosted) {
    json_object_add(json, "is_hosted", bool_to_json(hostable));
    hosted = hostable;
  } else if (json_is_bool(is_hosted)) {
    hosted = hostable && json_bool_get(is_hosted);
  } else {
    use_veth = false;
  }
  if (use_veth && hosted) {
    const char* address = json_string_get(json_object_get(veth, "address"));
    in_addr_t ip;
    uint32_t len;
    if (!json_object_get(json, "subnet_ip") && !json_object_get(json, "netmask_len") && address &&
        ip_slash_netmark_len_from_str(address, &ip, &len) == 0) {
      in_addr_t net_ip = ip & netmask_from_len(len);
      json_object_add(json, "subnet_ip", ip_to_json(net_ip));
      json_object_add(json, "netmask_len", u32_to_json(len));
    }
    JSON* mtu = json_object_get(veth, "mtu");
    // `net` owns the veth tree and is released below, so its values have to be copied.
    if (!json_object_get(json, "mtu") && mtu) json_object_add(json, "mtu", json_copy_new(mtu));
    JSON* peer = json_object_get(veth, "peer");
    JSON* peer_name = json_is_object(peer) ? json_object_get(peer, "name") : nullptr;
    if (!json_object_get(json, "peer_ifname") && peer_name) json_object_add(json, "peer_ifname", json_copy_new(peer_name));
  }
  // From here on `veth` dangles, as it points into the released tree.
  net.reset();
  json_subnet_from_subnet_ip_netmask_len(json);

  TunConfigInfo dflt;
  std::memset(&dflt, 0, sizeof dflt);
  std::strcpy(dflt.peer_ifname, "tun0p");
  dflt.subnet = subnet_from_str2("172.16.0.0/16");
  std::strcpy(dflt.rt_table, "0x10");
  std::strcpy(dflt.fwmark, "0x10");
  dflt.mtu = 1550;
  dflt.is_hosted = false;
  NetDevIOConfigInfoDefaultFromArg arg{ifname, NET_DEV_TUN, net_dev_io_method_from_io_parent_json(json)};
  dflt.io = net_dev_config_info_default_from(&arg);
  // "is_hosted" needs no default, because it was either present or added above.
  static const char* const names[] = {"peer_ifname", "subnet", "rt_table", "fwmark", "mtu", "io"};
  object_json_try_fix_from_fields_default(json, &dflt, &g_type_TunConfigInfo, names, 6);
}

void link_config_info_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  const char* ifname = json_string_get(json_object_get(json, "ifname"));
  // The layer, driver and queue lookups all go by name, so nothing can be derived without a valid
  // one.
  if (!ifname_str_is_valid(ifname)) return;
  NetDevLayer layer;
  // The lookup runs an external command, so it is skipped when the key exists. If it fails,
  // "layer" stays absent, as it is not among the defaults below.
  if (!json_object_get(json, "layer") && net_dev_layer_from_ifname(ifname, &layer) == 0)
    json_object_add(json, "layer", str_to_json(enum_val_to_str(layer, &g_type_NetDevLayer)));
  LinkConfigInfo dflt;
  std::memset(&dflt, 0, sizeof dflt);
  std::snprintf(dflt.ifname, sizeof dflt.ifname, "%s", ifname);
  dflt.enable_tunnel = true;
  NetDevIOConfigInfoDefaultFromArg arg{ifname, NET_DEV_WAN, net_dev_io_method_from_io_parent_json(json)};
  dflt.io = net_dev_config_info_default_from(&arg);
  static const char* const names[] = {"enable_tunnel", "io"};
  object_json_try_fix_from_fields_default(json, &dflt, &g_type_LinkConfigInfo, names, 2);
}

NetDevIOMethod net_dev_io_method_from_io_parent_json(const JSON* json) {
  const JSON* xdp = json_object_get(json, "enable_xdp");
  // The explicit choice returns before the kernel and driver checks, so true selects XDP even on
  // an older kernel.
  if (json_is_bool(xdp)) return json_bool_get(xdp) ? NET_DEV_IO_XDP : NET_DEV_IO_PACKET;
  const char* ifname = json_string_get(json_object_get(json, "ifname"));
  if (g_system_info.kernel_version_code < kernel_version_code_make(5, 10, 0) || !ifname_str_is_valid(ifname))
    return NET_DEV_IO_PACKET;
  char driver[64], err[256];
  // A failed driver query is treated like a driver other than cdc_ncm.
  if (ethtool_driver_get(ifname, driver, sizeof driver, err, sizeof err) != 0) return NET_DEV_IO_XDP;
  return std::strcmp(driver, "cdc_ncm") == 0 ? NET_DEV_IO_PACKET : NET_DEV_IO_XDP;
}

NetDevIOConfigInfo net_dev_config_info_default_from(const NetDevIOConfigInfoDefaultFromArg* arg) {
  NetDevIOConfigInfo io{};
  io.method = arg->method;
  uint32_t cpus = g_system_info.cpu_processor_num < 64 ? g_system_info.cpu_processor_num : 64;
  // Methods without multi-thread support get one thread. XDP gets one per queue, up to the capped
  // CPU count: with 4 CPUs, 2 queues give 2 threads and 8 queues give 4. If the queue query fails,
  // one thread is used and the error logged. PACKET gets one thread on a WAN device and the CPU
  // count elsewhere.
  if (!net_dev_io_method_trait_from(arg->method).is_support_multi_threads) {
    io.threads_num = 1;
  } else if (arg->method == NET_DEV_IO_XDP) {
    uint32_t q;
    char err[256];
    if (ethtool_max_queues_num_get(arg->ifname, &q, err, sizeof err) == 0) {
      io.threads_num = q < cpus ? q : cpus;
    } else {
      io.threads_num = 1;
      LOG_ERROR("ethtool_max_queues_num_get failed: ifname %s, threads_num %u, %s", arg->ifname, io.threads_num, err);
    }
  } else if (arg->method == NET_DEV_IO_PACKET && arg->topology == NET_DEV_WAN) {
    io.threads_num = 1;
  } else {
    io.threads_num = cpus;
  }
  size_t mem = g_system_info.memory_size_MiB;
  // The upper bounds are inclusive: 128 MiB of memory still gets 4194304, 256 MiB gets 8388608,
  // and anything above gets 16777216.
  io.buf_size = mem <= 128 ? 4194304u : mem <= 256 ? 8388608u : 16777216u;
  io.enable_recv_l4_checksum = false;
  return io;
}

int net_dev_layer_from_ifname(const char* ifname, NetDevLayer* layer) {
  char out[4096];
  int n = run_cmd_get_output_str(out, sizeof out, {vordeps_bin("ip"), "-j", "link", "show", ifname});
  if (n < 0) return -1;
  JSONPtr json(json_parse(out));
  const char* type = json_string_get(json_object_get(json_array_get(json.get(), 0), "link_type"));
  // `*layer` is written only on success, so callers must check the result before reading it.
  if (!json_is_array(json.get()) || !type) return -1;
  *layer = std::strcmp(type, "ether") == 0 ? NET_DEV_LAYER_L2 : NET_DEV_LAYER_IP;
  return 0;
}
