/*
 * Turns the JSON printed by `ip` into lists of structs. The three public readers differ in the
 * argument list and the element type they hand to one shared template, which runs the command,
 * logs the outcome, parses the text and decodes it through the field tables below. A caller can't
 * tell a failure from an interface with nothing to show, except by the log.
 */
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
  // Output and error text are combined, so the warning below also carries what `ip` says about a
  // failure, such as an unknown device.
  auto r = zu::Run(argv, zu::RunOptions{}.Limit(std::chrono::seconds(5)).Within(limited).Combined());
  if (r.err) {
    ZLOG_WARN("{} -> {}[{}]", r.command, r.err, zu::Quote(r.out));
    return {};
  }
  ZLOG_DEBUG("{} -> ok[{}]", r.command, zu::Quote(r.out));
  zu::ojson j;
  zu::Error e = zu::JsonParse(r.out, j);
  std::vector<T> out;
  // Each step runs only if `e` is still unset, so the first error is the one logged. A JSON null
  // passes as an empty list, while an object such as {"ifname":"x"} is an error.
  if (!e && !j.is_array() && !j.is_null()) e = zu::Error::New(fmt::format("json: cannot unmarshal {} into a list", j.type_name()));
  if (!e && j.is_array()) e = zu::JsonDecode(j, out);
  if (e) {
    ZLOG_ERROR("Unmarshal {}", e);
    // Elements decoded before the error are discarded with `out`; the caller gets the whole list
    // or nothing.
    return {};
  }
  return out;
}

}  // namespace

// The fields each reader takes from "ip -j" output.
#define ADDRINFO_FIELDS(F)                                                                                     \
  F("family", Family) F("local", Local) F("prefixlen", Prefixlen) F("broadcast", Broadcast) F("scope", Scope) \
      F("dynamic", Dynamic) F("noprefixroute", Noprefixroute) F("label", Label) F("valid_life_time", ValidLifeTime) \
          F("preferred_life_time", PreferredLifeTime)
// Each pair is the JSON key and the struct member it fills; a renamed member such as AddrInfo_
// keeps the key "addr_info".
#define IFACE_FIELDS(F)                                                                                          \
  F("ifindex", Ifindex) F("ifname", Ifname) F("flags", Flags) F("mtu", Mtu) F("qdisc", Qdisc) F("master", Master) \
      F("operstate", Operstate) F("group", Group) F("txqlen", Txqlen) F("link_type", LinkType) F("address", Address) \
          F("broadcast", Broadcast) F("addr_info", AddrInfo_)
#define METRIC_FIELDS(F) F("advmss", Advmss)
#define ROUTE_FIELDS(F)                                                                                   \
  F("dst", Dst) F("gateway", Gateway) F("dev", Dev) F("protocol", Protocol) F("scope", Scope) F("prefsrc", Prefsrc) \
      F("metric", Metric_) F("flags", Flags) F("metrics", Metrics)
#define ARP_FIELDS(F) F("dst", Dst) F("dev", Dev) F("lladdr", Lladdr) F("state", State)

ZU_JSON_READER(AddrInfo, ADDRINFO_FIELDS)
ZU_JSON_READER(Iface, IFACE_FIELDS)
ZU_JSON_READER(Metric, METRIC_FIELDS)
ZU_JSON_READER(Route, ROUTE_FIELDS)
ZU_JSON_READER(Arp, ARP_FIELDS)

std::vector<Iface> JaddrShowDev(const zu::Context& ctx, std::string_view ifname) {
  auto all = run_reader<Iface>(ctx, {"ip", "-j", "addr", "show", "dev", std::string(ifname)});
  // `ip` can print {} for links its filter left out; those decode to an Iface with an empty name.
  std::erase_if(all, [](const Iface& i) { return i.Ifname.empty(); });
  return all;
}

std::vector<Route> JrouteShowDev(const zu::Context& ctx, std::string_view ifname) {
  // The trailing "default" makes `ip` itself select the default routes, so nothing is filtered
  // here.
  return run_reader<Route>(ctx, {"ip", "-j", "route", "show", "dev", std::string(ifname), "default"});
}

std::vector<Arp> JneighShowDev(const zu::Context& ctx, std::string_view ifname) {
  return run_reader<Arp>(ctx, {"ip", "-j", "neigh", "show", "dev", std::string(ifname)});
}

}  // namespace zuip
