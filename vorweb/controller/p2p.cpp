/*
 * Shows and replaces the user routes and the synchronisation settings of the forwarding table.
 * P2Phandler loads the network record and the table through loadNetworkAndFib, then getP2P turns
 * stored routes into pid and CIDR text, or putP2P does the reverse. putP2P collects the new
 * settings in a separate object and saves it only after the LAN names, each route and the route
 * count have passed.
 */
#include "controller/p2p.h"

#include <algorithm>

#include "controller/aggregator.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace vorweb::controller {

void from_json(const zu::ojson& j, P2PRoute& r) {
  zu::JsonField(j, "pid", r.pid);
  zu::JsonField(j, "subnet", r.subnet);
  zu::JsonField(j, "alias", r.alias);
}
// lansOptions is decoded so that a client may send back what it got, but putP2P does not use it:
// names are checked against a list fetched anew.
void from_json(const zu::ojson& j, bodyP2PConf& b) {
  zu::JsonField(j, "routes", b.routes);
  zu::JsonField(j, "autoSync", b.autoSync);
  zu::JsonField(j, "lansName", b.lansName);
  zu::JsonField(j, "lansOptions", b.lansOptions);
}
void to_json(zu::ojson& j, const bodyP2PConf& b) {
  zu::ojson routes = zu::ojson::array();
  for (const auto& r : b.routes) routes.push_back(zu::ojson{{"pid", r.pid}, {"subnet", r.subnet}, {"alias", r.alias}});
  j = zu::ojson::object();
  j["routes"] = routes;
  j["autoSync"] = b.autoSync;
  j["lansName"] = b.lansName;
  j["lansOptions"] = b.lansOptions;
}

// Stops at the first refused route, leaving the earlier ones in out, so out is of use only on
// success. bad is set before each group of checks and so names the value being checked when one
// fails.
zu::Error convertP2PRoutes(const std::vector<P2PRoute>& in, std::vector<zucfgp2p::Route>& out, std::string& bad) {
  out.clear();
  for (const auto& r : in) {
    bad = r.pid;
    // Exactly four characters, leading zeros included: "001a" goes on to the conversion, "1a" is
    // refused.
    if (r.pid.size() != 4) return zu::Errorf("invalid pid: {}", r.pid);
    uint32_t id = 0;
    if (auto e = convertPidToDevID(r.pid, id)) return zu::Errorf("convert pid: {}", e);
    // A route needs a device: the data plane refuses device id 0.
    if (id == 0) return zu::Errorf("invalid pid: {}", r.pid);
    bad = r.subnet;
    auto p = zunetaddr::ParseCIDR(r.subnet);
    if (!p) return zu::Errorf("parse cidr: {}", r.subnet);
    // The data plane takes IPv4 subnets given by their network address only.
    if (p->bits != 32) return zu::Errorf("parse cidr: {} is not IPv4", r.subnet);
    if (!(p->ip == p->network)) return zu::Errorf("parse cidr: {} has host bits set", r.subnet);
    zucfgp2p::Route route;
    route.type = "DEV";
    route.dev_id = id;
    route.alias = r.alias;
    route.subnet_ip = p->ip.String();
    // The cast loses nothing: the address is IPv4 by now, so the length is at most 32.
    route.netmask_len = static_cast<uint8_t>(p->len);
    out.push_back(std::move(route));
  }
  bad.clear();
  return {};
}

namespace {

constexpr char kNetArea[] = "network";
constexpr char kP2pArea[] = "p2p";
// Places kept free for the system routes. With a limit of 256, 254 user routes pass (254 + 2 =
// 256) and 255 are refused.
constexpr size_t kSystemRouteRoom = 2;

void getP2P(Ctx& c, const zucfgp2p::P2PConfig& fib) {
  bodyP2PConf b;
  // A route whose device id has no pid is logged and left out, so one bad entry does not hide the
  // others.
  for (const auto& r : fib.Routes) {
    P2PRoute w;
    if (auto e = convertDevIDToPid(r.dev_id, w.pid)) {
      ZLOG_ERROR("{}\n", e);
      continue;
    }
    w.subnet = fmt::format("{}/{}", r.subnet_ip, r.netmask_len);
    w.alias = r.alias;
    b.routes.push_back(std::move(w));
  }
  b.autoSync = fib.sync.full_auto_sync;
  for (const auto& l : fib.sync.lans_name) b.lansName.push_back(l.ifname);
  b.lansOptions = vor::ifcfg::Vorifcfg::LanIfnames();
  zu::ojson j;
  to_json(j, b);
  c.JSON(200, j);
}

void putP2P(Ctx& c, zucfgp2p::P2PConfig& fib) {
  bodyP2PConf b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  // Filled apart from the loaded table, so a form refused at any check below leaves fib untouched.
  auto changed = zucfgp2p::P2PConfig::New();
  changed.sync.full_auto_sync = b.autoSync;
  // Only the offered LAN interfaces can be synchronised.
  const auto offered = vor::ifcfg::Vorifcfg::LanIfnames();
  for (const auto& name : b.lansName) {
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
      ZLOG_ERROR("invalid lan name: {}\n", name);
      return c.Fail(400, NewErrParamsInvalid({name}));
    }
    changed.sync.lans_name.push_back({name});
  }
  std::string bad;
  if (auto e = convertP2PRoutes(b.routes, changed.Routes, bad)) {
    ZLOG_ERROR("{}\n", e);
    return c.Fail(400, NewErrParamsInvalid({bad}));
  }
  // The system routes (the default route and the switch group's multicast route) stay;
  // the data plane's table takes a bounded number of routes in all.
  if (changed.Routes.size() + kSystemRouteRoom > kMaxFibRoutes) {
    ZLOG_ERROR("too many routes: {}\n", changed.Routes.size());
    return c.Fail(400, NewErrParamsInvalid({std::to_string(changed.Routes.size())}));
  }
  if (auto e = fib.SaveConfig(changed)) {
    ZLOG_ERROR("save p2p config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kP2pArea));
  }
  c.NoContent();
}

}  // namespace

// When the second load fails the network record stays loaded, so the caller must have its
// unloading set up before this call.
bool loadNetworkAndFib(Ctx& c, vor::ifcfg::Vorifcfg& net, zucfgp2p::P2PConfig& fib) {
  if (auto e = net.Load()) {
    ZLOG_ERROR("load vorifcfg config: {}\n", e);
    c.Fail(500, NewErrConfigLoadFailed(kNetArea));
    return false;
  }
  if (auto e = fib.Load()) {
    ZLOG_ERROR("load p2p config: {}\n", e);
    c.Fail(500, NewErrConfigLoadFailed(kP2pArea));
    return false;
  }
  return true;
}

void P2Phandler(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  auto fib = zucfgp2p::P2PConfig::New();
  // Unloads in the reverse of the load order. It is set up before loading and therefore also
  // covers a load that fails halfway.
  auto done = zu::Defer([&] {
    fib.Unload();
    net.Unload();
  });
  // The error answer has already been written, so nothing more may be added here.
  if (!loadNetworkAndFib(c, net, fib)) return;
  if (c.Method() == "GET") return getP2P(c, fib);
  if (c.Method() == "PUT") return putP2P(c, fib);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
