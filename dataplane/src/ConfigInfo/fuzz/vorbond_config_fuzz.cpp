// Fuzzes the configuration layer with arbitrary texts: parse, repair from a default record,
// strict reading of /etc/vorbond.json's record, and, for every accepted document, the
// round trip to JSON and back, the validation and the text dump.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Object.h"
#include "common/json.h"

namespace {

const char* k_base = R"({"dev_id": 4,
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p", "subnet": "172.16.0.0/16",
      "rt_table": "0x10", "fwmark": "0x10", "mtu": 1550, "is_hosted": false,
      "io": {"method": "TUN", "threads_num": 4, "buf_size": 4194304, "enable_recv_l4_checksum": false}}}]},
  "links": [{"ifname": "eth0", "layer": "L2", "enable_tunnel": true,
             "io": {"method": "XDP", "threads_num": 2, "buf_size": 4194304, "enable_recv_l4_checksum": false}}],
  "tunnel_peers": [{"dev_id": 1, "sock_addrs": [{"address": "vpn.example", "port": 8888}]}]})";

VorBondConfigInfo default_record() {
  VorBondConfigInfo d;
  std::memset(&d, 0, sizeof d);
  d.up_flow_controller = g_flow_controller_config_info_default;
  d.down_flow_controller = g_flow_controller_config_info_default;
  d.tunnel_mod.tunnel = g_tunnel_config_info_default;
  d.tunnel_mod.io.port = htons(8888);
  d.tunnel_mod.firewall = tunnel_firewall_config_info_from();
  d.tunnel_mod.group = g_tunnel_group_config_info_default;
  d.tunnel_mod.lines_num = 2;
  d.endpoint.lines_num = 2;
  d.endpoint.conn.frag = g_frag_config_info_default;
  d.endpoint.conn.sort = g_sort_mod_config_info_default;
  d.msg_ver = g_msg_ver_config_info_default;
  d.router = g_vor_router_config_info_default;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  vor_bond_config_worker_threads_num_set(4);
  if (size < 1) return 0;
  // The first byte picks what the text is: a whole document, or one member spliced into a
  // valid document so that mutations reach the deeper records and constraints.
  const uint8_t mode = data[0];
  data++;
  size--;
  // An exact-size copy without terminator: the parser must stay inside it.
  std::vector<char> text(data, data + size);
  JSONPtr part(json_parse_n(text.data(), text.size()));
  if (!part) return 0;
  static const char* const keys[] = {"dev_id", "lan_mod", "links", "up_flow_controller", "tunnel_mod",
                                     "tunnel_peers", "endpoint", "msg_ver", "router"};
  JSONPtr json;
  uint32_t k = mode % (std::size(keys) + 1);
  if (k == 0) {
    json = std::move(part);
  } else {
    json.reset(json_parse(k_base));
    json_delete(json_object_remove(json.get(), keys[k - 1]));
    json_object_add(json.get(), keys[k - 1], part.release());
  }
  static const VorBondConfigInfo dflt = default_record();
  static const char* const fields[] = {"up_flow_controller", "down_flow_controller", "tunnel_mod",
                                       "endpoint", "msg_ver", "router"};
  object_json_try_fix_from_fields_default(json.get(), &dflt, &g_type_VorBondConfigInfo, fields, 6);

  VorBondConfigInfo* info = static_cast<VorBondConfigInfo*>(std::malloc(sizeof(VorBondConfigInfo)));
  char err[256];
  if (object_from_json_with_error(info, &g_type_VorBondConfigInfo, json.get(), err, sizeof err) == 0) {
    if (!object_is_valid_with_error(info, &g_type_VorBondConfigInfo, err, sizeof err)) abort();
    JSONPtr back(object_to_json(info, &g_type_VorBondConfigInfo));
    VorBondConfigInfo* again = static_cast<VorBondConfigInfo*>(std::malloc(sizeof(VorBondConfigInfo)));
    if (object_from_json_with_error(again, &g_type_VorBondConfigInfo, back.get(), err, sizeof err) != 0) abort();
    if (!object_is_equal_with_error(info, again, &g_type_VorBondConfigInfo, err, sizeof err)) abort();
    std::free(again);
    static char dump[1 << 16];
    snprintf_object(dump, sizeof dump, info, &g_type_VorBondConfigInfo);
  } else if (std::strlen(err) >= sizeof err) {
    abort();
  }
  std::free(info);
  return 0;
}
