/*
 * Shows and changes the access point settings of the device's wireless interfaces. HotSpot() loads
 * the network record and hands it to the read or write handler, and it stays loaded until they
 * return. A write checks the form, applies it to a copy of the stored settings and saves the copy
 * once, so a rejected entry leaves the stored settings as they were. The supported channels serve
 * twice: they are sent to the browser and they decide which channels a write may use.
 */
#include "controller/hotspot.h"

#include <algorithm>

#include "controller/textcheck.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

namespace {
constexpr char kNetArea[] = "network";
constexpr char kApArea[] = "hotspot";

const std::vector<std::string>& supportedBandList() {
  static const std::vector<std::string> bands = {"2.4GHz", "5GHz"};
  return bands;
}
// Built at the first call and shared afterwards; a band listed above needs an entry here, or its
// channels are all refused.
const zu::ojson& supportedChannelMap() {
  static const zu::ojson m{{"2.4GHz", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                           {"5GHz", {36, 40, 44, 48, 149, 153, 157, 161}}};
  return m;
}

struct bodyApCfg {
  std::map<std::string, ApCfg> ap_cfg;
};
void from_json(const zu::ojson& j, bodyApCfg& b) { zu::JsonField(j, "ap_cfg", b.ap_cfg); }
}  // namespace

void from_json(const zu::ojson& j, ApCfg& a) {
  zu::JsonField(j, "enable", a.enable);
  zu::JsonField(j, "ssid", a.ssid);
  zu::JsonField(j, "password", a.password);
  zu::JsonField(j, "band", a.band);
  zu::JsonField(j, "channel", a.channel);
  zu::JsonField(j, "hidden", a.hidden);
  zu::JsonField(j, "macAcl", a.macAcl);
  zu::JsonField(j, "acceptMacs", a.acceptMacs);
  zu::JsonField(j, "denyMacs", a.denyMacs);
}

bool isValidChannel(const std::string& band, uint16_t channel) {
  const auto& m = supportedChannelMap();
  // Must precede the lookup: m is const, so m[band] cannot add a missing key. 5GHz with 36 passes,
  // 5GHz with 6 does not.
  if (!m.contains(band)) return false;
  for (const auto& ch : m[band])
    if (ch.get<uint16_t>() == channel) return true;
  return false;
}

zu::Error checkMacs(const std::vector<std::string>& macs) {
  for (size_t i = 0; i < macs.size(); ++i) {
    if (!vor::ifcfg::networkd::IsValidMac(macs[i])) return zu::Errorf("invalid mac: {}", macs[i]);
    // Looks for the entry among those before it: in A, B, A the third is found at position 0 and
    // reported.
    if (std::find(macs.begin(), macs.begin() + static_cast<std::ptrdiff_t>(i), macs[i]) != macs.begin() + static_cast<std::ptrdiff_t>(i))
      return zu::Errorf("repeat mac: {}", macs[i]);
  }
  return {};
}

namespace {

void getAp(Ctx& c, const vor::ifcfg::Vorifcfg& net) {
  zu::ojson aps = zu::ojson::object();
  for (const auto& [name, w] : net.ApConfig()) {
    std::string ssid;
    vor::ifcfg::network::AccessPoint ap;
    // Only the first access point is shown; with none, the SSID is empty and the other values are
    // the defaults of AccessPoint.
    if (w.access_points && !w.access_points->empty()) {
      ssid = w.access_points->begin()->first;
      ap = w.access_points->begin()->second;
    }
    aps[name] = zu::ojson{{"enable", w.enable},       {"ssid", ssid},         {"password", ap.auth.password},
                          {"band", ap.band},          {"channel", ap.channel}, {"hidden", ap.hidden},
                          {"macAcl", ap.mac_acl},     {"acceptMacs", ap.accept_macs}, {"denyMacs", ap.deny_macs}};
  }
  c.JSON(200, zu::ojson{{"ap_cfg", aps}, {"supported_bands", supportedBandList()}, {"supported_channels", supportedChannelMap()}});
}

void putAp(Ctx& c, vor::ifcfg::Vorifcfg& net) {
  bodyApCfg b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  for (const auto& [name, a] : b.ap_cfg) {
    if (a.password.size() < 8) {
      ZLOG_ERROR("{} password length can not be less than 8\n", name);
      return c.Fail(400, NewErrParamsInvalid({"password"}));
    }
    // hostapd takes 8 to 63 characters or a 64-digit key, and a quote or line break
    // would end the value in its file.
    if (!isValidPassphrase(a.password)) {
      ZLOG_ERROR("{} password is not a WPA pass phrase\n", name);
      return c.Fail(400, NewErrParamsInvalid({"password"}));
    }
    // The limit is in bytes, as in 802.11, so 11 characters of three bytes each are already too
    // long.
    if (a.ssid.empty() || a.ssid.size() > 32 || !isSafeText(a.ssid)) {
      ZLOG_ERROR("{} invalid ssid\n", name);
      return c.Fail(400, NewErrParamsInvalid({"ssid"}));
    }
    if (!isValidChannel(a.band, a.channel)) {
      ZLOG_ERROR("unsupport channel: {} {}\n", a.band, a.channel);
      return c.Fail(400, NewErrParamsInvalid({"channel"}));
    }
  }
  // A copy: interfaces the form does not name keep their settings when the map is saved.
  auto wifis = net.ApConfig();
  for (const auto& [name, a] : b.ap_cfg) {
    auto it = wifis.find(name);
    if (it == wifis.end()) {
      ZLOG_ERROR("{} does not exist\n", name);
      return c.Fail(400, NewErrParamsUnKnown({name}));
    }
    auto& w = it->second;
    vor::ifcfg::network::AccessPoint ap;
    // Starts from the stored access point so that fields the form lacks survive.
    if (w.access_points && !w.access_points->empty()) ap = w.access_points->begin()->second;
    ap.SetBand(a.band);
    ap.SetChannel(a.channel);
    ap.SetPassword(a.password);
    ap.SetHidden(a.hidden);
    ap.mac_acl = a.macAcl;
    for (const auto* macs : {&a.acceptMacs, &a.denyMacs}) {
      // Still before the save, so a bad MAC here discards the copy, earlier entries included.
      if (auto e = checkMacs(*macs)) {
        ZLOG_ERROR("macs: {}\n", e);
        return c.Fail(400, NewErrParamsInvalid({e.text()}));
      }
    }
    ap.accept_macs = a.acceptMacs;
    ap.deny_macs = a.denyMacs;
    // The map is keyed by SSID; replacing it whole removes the old name after a rename and leaves
    // one access point.
    w.access_points = vor::ifcfg::network::AccessPoints{{a.ssid, ap}};
    w.enable = a.enable;
  }
  if (auto e = net.SaveApConfig(wifis)) {
    ZLOG_ERROR("save ap config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kApArea));
  }
  c.NoContent();
}

}  // namespace

void HotSpot(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  // Set before the load, so a failed load is released too.
  auto done = zu::Defer([&] { net.Unload(); });
  if (auto e = net.Load()) {
    ZLOG_ERROR("load vorifcfg config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kNetArea));
  }
  if (c.Method() == "GET") return getAp(c, net);
  if (c.Method() == "PUT") return putAp(c, net);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
