// Readers of one interface's addresses, default routes and neighbours from `ip -j`
// (module zuip).  Each runs `ip` with an argument list (no shell) under a 5 s limit within
// the caller's context and returns an empty list on any failure (logged).
//
//   auto ifs = zuip::JaddrShowDev(ctx, "eth0");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/context.h"
#include "zucore/json.h"

namespace zuip {

struct AddrInfo {
  std::string Family, Local;
  int64_t Prefixlen = 0;
  std::string Broadcast, Scope;
  bool Dynamic = false, Noprefixroute = false;
  std::string Label;
  uint32_t ValidLifeTime = 0, PreferredLifeTime = 0;
};

struct Iface {
  int64_t Ifindex = 0;
  std::string Ifname;
  std::vector<std::string> Flags;
  uint32_t Mtu = 0;
  std::string Qdisc, Master, Operstate, Group;
  uint32_t Txqlen = 0;
  std::string LinkType, Address, Broadcast;
  std::vector<AddrInfo> AddrInfo_;  // "addr_info"
};

struct Metric {
  int64_t Advmss = 0;
};

struct Route {
  std::string Dst, Gateway, Dev, Protocol, Scope, Prefsrc;
  int64_t Metric_ = 0;  // "metric"
  std::vector<std::string> Flags;
  std::vector<Metric> Metrics;
};

struct Arp {
  std::string Dst, Dev, Lladdr;
  std::vector<std::string> State;
};

void from_json(const zu::ojson& j, AddrInfo& v);
void from_json(const zu::ojson& j, Iface& v);
void from_json(const zu::ojson& j, Metric& v);
void from_json(const zu::ojson& j, Route& v);
void from_json(const zu::ojson& j, Arp& v);

// ip -j addr show dev <ifname>; entries with an empty "ifname" are dropped.
std::vector<Iface> JaddrShowDev(const zu::Context& ctx, std::string_view ifname);
// ip -j route show dev <ifname> default
std::vector<Route> JrouteShowDev(const zu::Context& ctx, std::string_view ifname);
// ip -j neigh show dev <ifname>
std::vector<Arp> JneighShowDev(const zu::Context& ctx, std::string_view ifname);

}  // namespace zuip
