// Repair and migration of /etc/vorbond.json before its strict reading: finds the device
// id, builds the LAN entry, names the WAN links after the discovered interfaces, moves the
// keys of older layouts to their present place, drops links without tunnels (with the
// peer's address for them), matches the peer's addresses to the links and fills every
// missing key from the defaults.  The repairs only add, move or remove keys; they never
// fail, and whatever they leave wrong is reported by the strict reading.
//
// Preconditions: g_system_info is known, g_agg_role is set, the worker count is set
// (vor_bond_config_worker_threads_num_set) and WAN discovery has finished.
#pragma once

#include <string>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/json.h"

// The other files the repair reads; tests point them elsewhere.
struct VorBondFixSources {
  std::string vor_json_path = "/etc/vor.json";            // device identity ("dev_id" serial)
  std::string firewall_path = "/var/vor/firewall.json";   // older place of the tunnel firewall
  std::string vorifcfg_path = "/etc/vorifcfg/vorifcfg.json";  // network configuration (veths)
};
extern VorBondFixSources g_vor_bond_fix_sources;

// The repair of the whole file; nothing unless `json` is an object.
void vor_bond_config_info_json_try_fix(JSON* json);
// The repair of one "tun" object (the LAN device).
void tun_config_info_json_try_fix(JSON* json);
// The repair of one link object.
void link_config_info_json_try_fix(JSON* json);

// The packet I/O method for the object that holds (or will hold) "io": its older bool
// "enable_xdp" decides; else PACKET on kernels before 5.10 or without a valid "ifname";
// else XDP, except PACKET for the driver "cdc_ncm".
NetDevIOMethod net_dev_io_method_from_io_parent_json(const JSON* json);

struct NetDevIOConfigInfoDefaultFromArg {
  const char* ifname;
  NetDevTopology topology;
  NetDevIOMethod method;
};
// The default packet I/O of a device: threads by method and queue count, buffer by memory.
NetDevIOConfigInfo net_dev_config_info_default_from(const NetDevIOConfigInfoDefaultFromArg* arg);

// The layer of an interface from "ip -j link show": L2 for "ether", IP for any other link
// type.  0, or -1 when the tool or its output fails.
int net_dev_layer_from_ifname(const char* ifname, NetDevLayer* layer);
