/*
 * Serves the LAN bridge settings from the network record, which is loaded for each request and
 * unloaded when the handler returns. Lan loads the record and hands it to getLan or putLan. putLan
 * decodes the form, checks addresses and DNS servers, then changes a copy of the stored bridge and
 * saves that, so a refused form leaves the loaded record as it was.
 */
#include "controller/lan.h"

#include <chrono>
#include <thread>

#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace vorweb::controller {

namespace {
constexpr char kNetArea[] = "network";
constexpr char kLanArea[] = "lan";
constexpr char kLanBridge[] = "br-lan0";
// The LAN ports renegotiate their links after a change; the answer waits for that.
constexpr auto kLanSettle = std::chrono::seconds(2);

// The form wraps its settings in one key: {"lan_cfg": {...}}, the same shape that getLan answers
// with.
struct LanBody {
  LanCfg lan_cfg;
};
void from_json(const zu::ojson& j, LanBody& b) { zu::JsonField(j, "lan_cfg", b.lan_cfg); }
}  // namespace

void from_json(const zu::ojson& j, LanCfg& l) {
  zu::JsonField(j, "addresses", l.addresses);
  zu::JsonField(j, "dns", l.dns);
  zu::JsonField(j, "dhcp_enable", l.dhcp_enable);
}

bool containsCIDR(const std::string& a, const std::string& b) {
  auto pa = zunetaddr::ParseCIDR(a), pb = zunetaddr::ParseCIDR(b);
  return pa && pb && pa->bits == pb->bits && pa->len == pb->len && pa->network == pb->network;
}

namespace {

void getLan(Ctx& c, const vor::ifcfg::Vorifcfg& net) {
  LanCfg l;
  // A missing bridge, address list or DHCP server is no error: the answer then carries empty lists
  // and false.
  const auto bridges = net.LanConfig();
  if (auto it = bridges.find(kLanBridge); it != bridges.end()) {
    if (it->second.addresses) l.addresses = *it->second.addresses;
    if (it->second.dhcp_server) {
      if (it->second.dhcp_server->dns) l.dns = *it->second.dhcp_server->dns;
      l.dhcp_enable = it->second.dhcp_server->enable;
    }
  }
  c.JSON(200, zu::ojson{{"lan_cfg", zu::ojson{{"addresses", l.addresses}, {"dns", l.dns}, {"dhcp_enable", l.dhcp_enable}}}});
}

void putLan(Ctx& c, vor::ifcfg::Vorifcfg& net) {
  LanBody b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  const LanCfg& l = b.lan_cfg;
  if (l.addresses.empty() || l.dns.empty()) {
    ZLOG_ERROR("addresses or dns length can't be 0\n");
    return c.Fail(400, NewErrParamsInvalid({"addresses", "dns"}));
  }
  // Only the first address is checked, and it alone is stored below.
  const std::string& first = l.addresses.front();
  if (!zunetaddr::ParseCIDR(first)) {
    ZLOG_ERROR("parse address: {}\n", first);
    return c.Fail(400, NewErrParamsInvalid({first}));
  }
  if (net.Network.bridges) {
    for (const auto& [name, br] : *net.Network.bridges) {
      // The bridge being edited is skipped, or a form that keeps its address would be refused as a
      // repeat of itself.
      if (name == kLanBridge || !br.addresses || br.addresses->empty()) continue;
      if (containsCIDR(first, br.addresses->front())) {
        ZLOG_ERROR("repeat or contain address: {}\n", first);
        return c.Fail(400, NewErrParamsRepeat({first}));
      }
    }
  }
  for (const auto& d : l.dns) {
    if (!zunetaddr::ParseIP(d)) {
      ZLOG_ERROR("wrong format dns: {}\n", d);
      return c.Fail(400, NewErrParamsInvalid({d}));
    }
  }
  // Compares each pair as text, which needs no sorting and keeps the order of preference.
  for (size_t i = 0; i < l.dns.size(); ++i) {
    for (size_t k = i + 1; k < l.dns.size(); ++k) {
      if (l.dns[i] == l.dns[k]) {
        ZLOG_ERROR("preferred dns can't be same with alternative dns\n");
        return c.Fail(400, NewErrParamsRepeat({l.dns[i]}));
      }
    }
  }
  std::map<std::string, vor::ifcfg::network::Bridge> next;
  const auto bridges = net.LanConfig();
  if (auto it = bridges.find(kLanBridge); it != bridges.end()) {
    auto br = it->second;
    const std::string old = br.addresses && !br.addresses->empty() ? br.addresses->front() : std::string();
    // Routes whose destination is the old address follow it, so the old value is taken before
    // addresses is overwritten.
    for (auto& r : br.routes)
      if (r.dst == old) r.dst = first;
    br.addresses = vor::ifcfg::network::Strings{first};
    // The DNS list and the switch are set only on a DHCP server the bridge already has; none is
    // created here.
    if (br.dhcp_server) {
      br.dhcp_server->dns = l.dns;
      br.dhcp_server->enable = l.dhcp_enable;
    }
    next[kLanBridge] = std::move(br);
  }
  if (auto e = net.SaveLanConfig(next)) {
    ZLOG_ERROR("save lan config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kLanArea));
  }
  // The record is still loaded during this wait, because Lan unloads it only after putLan returns.
  std::this_thread::sleep_for(kLanSettle);
  c.NoContent();
}

}  // namespace

void Lan(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  // Set up before Load, so that Unload runs on each way out, a failed Load included.
  auto done = zu::Defer([&] { net.Unload(); });
  if (auto e = net.Load()) {
    ZLOG_ERROR("load vorifcfg config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kNetArea));
  }
  if (c.Method() == "GET") return getLan(c, net);
  if (c.Method() == "PUT") return putLan(c, net);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
