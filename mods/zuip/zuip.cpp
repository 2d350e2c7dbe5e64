#include "zuip/zuip.h"

#include <chrono>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"

namespace zuip {
namespace {

template <typename T>
std::vector<T> run_reader(const zu::Context& ctx, std::vector<std::string> argv) {
  auto limited = ctx.WithTimeout(std::chrono::seconds(5));
  auto r = zu::Run(argv, zu::RunOptions{}.Limit(std::chrono::seconds(5)).Within(limited).Combined());
  if (r.err) {
    ZLOG_WARN("{} -> {}[{}]", r.command, r.err, zu::Quote(r.out));
    return {};
  }
  ZLOG_DEBUG("{} -> ok[{}]", r.command, zu::Quote(r.out));
  zu::ojson j;
  zu::Error e = zu::JsonParse(r.out, j);
  std::vector<T> out;
  if (!e && !j.is_array() && !j.is_null()) e = zu::Error::New(fmt::format("json: cannot unmarshal {} into a list", j.type_name()));
  if (!e && j.is_array()) e = zu::JsonDecode(j, out);
  if (e) {
    ZLOG_ERROR("Unmarshal {}", e);
    return {};
  }
  return out;
}

}  // namespace

void from_json(const zu::ojson& j, AddrInfo& v) {
  zu::JsonField(j, "family", v.Family);
  zu::JsonField(j, "local", v.Local);
  zu::JsonField(j, "prefixlen", v.Prefixlen);
  zu::JsonField(j, "broadcast", v.Broadcast);
  zu::JsonField(j, "scope", v.Scope);
  zu::JsonField(j, "dynamic", v.Dynamic);
  zu::JsonField(j, "noprefixroute", v.Noprefixroute);
  zu::JsonField(j, "label", v.Label);
  zu::JsonField(j, "valid_life_time", v.ValidLifeTime);
  zu::JsonField(j, "preferred_life_time", v.PreferredLifeTime);
}

void from_json(const zu::ojson& j, Iface& v) {
  zu::JsonField(j, "ifindex", v.Ifindex);
  zu::JsonField(j, "ifname", v.Ifname);
  zu::JsonField(j, "flags", v.Flags);
  zu::JsonField(j, "mtu", v.Mtu);
  zu::JsonField(j, "qdisc", v.Qdisc);
  zu::JsonField(j, "master", v.Master);
  zu::JsonField(j, "operstate", v.Operstate);
  zu::JsonField(j, "group", v.Group);
  zu::JsonField(j, "txqlen", v.Txqlen);
  zu::JsonField(j, "link_type", v.LinkType);
  zu::JsonField(j, "address", v.Address);
  zu::JsonField(j, "broadcast", v.Broadcast);
  zu::JsonField(j, "addr_info", v.AddrInfo_);
}

void from_json(const zu::ojson& j, Metric& v) { zu::JsonField(j, "advmss", v.Advmss); }

void from_json(const zu::ojson& j, Route& v) {
  zu::JsonField(j, "dst", v.Dst);
  zu::JsonField(j, "gateway", v.Gateway);
  zu::JsonField(j, "dev", v.Dev);
  zu::JsonField(j, "protocol", v.Protocol);
  zu::JsonField(j, "scope", v.Scope);
  zu::JsonField(j, "prefsrc", v.Prefsrc);
  zu::JsonField(j, "metric", v.Metric_);
  zu::JsonField(j, "flags", v.Flags);
  zu::JsonField(j, "metrics", v.Metrics);
}

void from_json(const zu::ojson& j, Arp& v) {
  zu::JsonField(j, "dst", v.Dst);
  zu::JsonField(j, "dev", v.Dev);
  zu::JsonField(j, "lladdr", v.Lladdr);
  zu::JsonField(j, "state", v.State);
}

std::vector<Iface> JaddrShowDev(const zu::Context& ctx, std::string_view ifname) {
  auto all = run_reader<Iface>(ctx, {"ip", "-j", "addr", "show", "dev", std::string(ifname)});
  std::erase_if(all, [](const Iface& i) { return i.Ifname.empty(); });
  return all;
}

std::vector<Route> JrouteShowDev(const zu::Context& ctx, std::string_view ifname) {
  return run_reader<Route>(ctx, {"ip", "-j", "route", "show", "dev", std::string(ifname), "default"});
}

std::vector<Arp> JneighShowDev(const zu::Context& ctx, std::string_view ifname) {
  return run_reader<Arp>(ctx, {"ip", "-j", "neigh", "show", "dev", std::string(ifname)});
}

}  // namespace zuip
