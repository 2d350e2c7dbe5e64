/*
 * Shows the tunnel address and lets a client move it to another subnet with the same prefix length
 * and host part. The address is held in both the network record and the NAT configuration, so
 * putRoute has to change the two together. It tries the change on the network record first, then
 * saves the NAT side, then the network side. RouteHandler loads the network record and passes on a
 * copy of the tunnel's settings.
 */
#include "controller/route.h"

#include "zucfgnat/nat.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace vorweb::controller {

// Text that does not parse on either side gives false, so an empty stored address also refuses the
// change.
bool isSameMask(const std::string& a, const std::string& b) {
  auto pa = zunetaddr::ParseCIDR(a), pb = zunetaddr::ParseCIDR(b);
  return pa && pb && pa->len == pb->len;
}

bool isSameHost(const std::string& a, const std::string& b) {
  auto pa = zunetaddr::ParseCIDR(a), pb = zunetaddr::ParseCIDR(b);
  if (!pa || !pb || pa->bits != 32 || pb->bits != 32) return false;
  for (size_t i = 12; i < 16; ++i)
    if ((pa->ip.b[i] ^ pa->network.b[i]) != (pb->ip.b[i] ^ pb->network.b[i])) return false;
  return true;
}

namespace {

constexpr char kNetArea[] = "network";
constexpr char kNatArea[] = "nat";

// The form RouteConfig: {"tun": {"address": CIDR}}.
struct Tun {
  std::string address;
};
struct RouteConfig {
  Tun tun;
};
void from_json(const zu::ojson& j, Tun& t) { zu::JsonField(j, "address", t.address); }
void from_json(const zu::ojson& j, RouteConfig& r) { zu::JsonField(j, "tun", r.tun); }

std::string addressPart(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

// The routing-policy rules that match the old address follow it (a rule to table 16 is
// added when none matched), then the address itself.
void moveTun(vor::ifcfg::network::Veth& veth, const std::string& address);
zu::Error checkTunChange(vor::ifcfg::Vorifcfg& net, vor::ifcfg::network::Veth veth, const std::string& address);

// veth is a private copy that keeps the old address until moveTun; the checks and the NAT save
// depend on that.
void putRoute(Ctx& c, vor::ifcfg::Vorifcfg& net, vor::ifcfg::network::Veth veth) {
  RouteConfig form;
  if (auto e = BindJSON(c, form)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  const Tun& b = form.tun;
  ZLOG_DEBUG("route form: {}\n", b.address);
  std::string err;
  if (!zunetaddr::ParseCIDR(b.address, &err)) {
    ZLOG_ERROR("invalid format: {} {}\n", b.address, err);
    return c.Fail(400, NewErrParamsInvalid({b.address}));
  }
  if (!isSameMask(veth.address, b.address)) {
    ZLOG_ERROR("mask different: {} {}\n", veth.address, b.address);
    return c.Fail(400, NewErrParamsInvalid({b.address}));
  }
  if (!isSameHost(veth.address, b.address)) {
    ZLOG_ERROR("host change: {} {}\n", veth.address, b.address);
    return c.Fail(400, NewErrParamsInvalid({b.address}));
  }
  // The changed veth must pass the network record's checks before the NAT file moves
  // along: a refused record would leave the NAT rule on a subnet the tunnel no longer has.
  if (auto e = checkTunChange(net, veth, b.address)) {
    ZLOG_ERROR("save network config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kNetArea));
  }
  auto nat = zucfgnat::Nat::New();
  auto nat_done = zu::Defer([&] { nat.Unload(); });
  if (auto e = nat.Load()) {
    ZLOG_ERROR("load nat config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kNatArea));
  }
  // Needs the old address as well as the new one, so it must come before moveTun overwrites
  // veth.address.
  if (auto e = nat.SaveTunAddrWithoutApply(veth.address, b.address)) {
    ZLOG_ERROR("save nat config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kNatArea));
  }
  moveTun(veth, b.address);
  ZLOG_DEBUG("tun veth: {}\n", veth.address);
  if (auto e = net.SaveTunConfig(veth)) {
    ZLOG_ERROR("save network config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kNetArea));
  }
  c.NoContent();
}

// Rules hold the bare address without a prefix length, so both sides are cut before comparing.
// Only the first matching rule is changed.
void moveTun(vor::ifcfg::network::Veth& veth, const std::string& address) {
  const std::string old_ip = addressPart(veth.address), new_ip = addressPart(address);
  bool moved = false;
  for (auto& r : veth.routing_policies) {
    if (r.from == old_ip) {
      r.from = new_ip;
      moved = true;
      break;
    }
  }
  if (!moved) {
    vor::ifcfg::network::RoutingPolicy r;
    r.from = new_ip;
    r.table = 16;
    veth.routing_policies.push_back(r);
  }
  // The optional single policy takes the new address whatever it held before, unlike the rules in
  // the list.
  if (veth.routing_policy) veth.routing_policy->from = new_ip;
  veth.address = address;
}

// Takes veth by value, so moving it here leaves the caller's copy on the old address. A record
// without veths passes without a check.
zu::Error checkTunChange(vor::ifcfg::Vorifcfg& net, vor::ifcfg::network::Veth veth, const std::string& address) {
  if (net.Network.veths.empty()) return {};
  moveTun(veth, address);
  auto& stored = net.Network.veths.begin()->second;
  // CheckValid looks at the record itself, so the changed veth is swapped in for the call. The
  // second swap puts the stored one back whatever the result, and nothing is saved here.
  std::swap(stored, veth);
  zu::Error e = net.CheckValid();
  std::swap(stored, veth);
  return e;
}

}  // namespace

void RouteHandler(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  // Set up before Load, so a failed Load is followed by Unload too.
  auto done = zu::Defer([&] { net.Unload(); });
  if (auto e = net.Load()) {
    ZLOG_ERROR("load net config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kNetArea));
  }
  vor::ifcfg::network::Veth veth = net.TunConfig();
  if (c.Method() == "GET") {
    std::string info = c.Query("info");
    // GET must name what it wants: a missing info reads as empty and is refused like an unknown
    // one.
    if (info != "tun") return c.Fail(400, NewErrParamsUnKnown({info}));
    if (veth.address.empty()) {
      ZLOG_ERROR("tun addr is empty\n");
      return c.Fail(500, NewErrConfigInvalid("tun"));
    }
    return c.JSON(200, zu::ojson{{"tun", zu::ojson{{"address", veth.address}}}});
  }
  if (c.Method() == "PUT") return putRoute(c, net, std::move(veth));
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
