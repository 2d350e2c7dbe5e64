/*
 * Gathers the device's identity and feature flags into one process-wide record and answers the
 * menu and logo requests from it. InitStartup fills a local copy and stores it in g_startup as its
 * last step, so it has to run before the handlers; until then they see empty texts and false
 * flags. The modem entry alone is worked out afresh on each menu request.
 */
#include "controller/startup.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "zucfgvor/zucfgvor.h"
#include "zucfgvorcell/vorcell.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

namespace {
Startup g_startup;
}  // namespace

std::string ToUpper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

void InitStartup() {
  Startup s;
  zucfgvor::Vor vor = zucfgvor::New();
  auto done = zu::Defer([&] { vor.Unload(); });
  // Without the identity record the network record is not read either, so all four flags stay
  // false.
  if (auto e = vor.Load()) {
    ZLOG_ERROR("device info init failed,{}", e);
    g_startup = s;
    return;
  }
  s.model = vor.GetModel();
  s.displayedModel = vor.GetCModel();
  s.devId = vor.GetDevID();
  s.displayedDevId = vor.GetCDevID();
  s.role = vor.GetRole().empty() ? "device" : vor.GetRole();
  s.area = ToUpper(vor.GetArea());
  {
    vor::ifcfg::Vorifcfg net;
    auto net_done = zu::Defer([&] { net.Unload(); });
    // This failure is only logged: the identity values are kept and the flags stay false.
    if (auto e = net.Load()) {
      ZLOG_ERROR("load network config: {}\n", e);
    } else {
      s.hasWan = !net.EthIfnames().empty();
      s.hasLan = !net.LanConfig().empty();
      s.hasHotspot = !net.ApConfig().empty();
      s.hasWifi = !net.WifiIfnames().empty();
    }
  }
  g_startup = s;
}

const Startup& StartupValues() { return g_startup; }
void SetStartupValues(Startup s) { g_startup = std::move(s); }

bool HasModem() {
  auto vc = zucfgvorcell::Vorcell::New();
  // A missing file cannot load: no need to queue on the module's lock for that (the
  // navigator asks on every request).
  struct stat st;
  // Other stat errors fall through, and Load decides.
  if (::stat(vc.path.c_str(), &st) != 0 && errno == ENOENT) return false;
  auto done = zu::Defer([&] { vc.Unload(); });
  return !vc.Load();
}

void NavigatorHandler(Ctx& c) {
  const Startup& s = g_startup;
  using List = std::vector<std::string>;
  List common{"aggregator"}, advanced{"p2p", "switch", "route"}, system{"device"};
  if (ToUpper(s.model).rfind("ARDEN-", 0) == 0) advanced.insert(advanced.begin(), {"ipsec", "l2tp"});
  if (HasModem()) common.insert(common.begin(), "modem");
  if (s.hasWan) common.push_back("wan");
  if (s.hasLan) common.push_back("lan");
  if (s.hasHotspot) common.push_back("hotspot");
  if (s.hasWifi) common.push_back("wifi");
  // Replacing the whole list drops p2p, switch and route and offers ipsec and l2tp whatever the
  // model; "nat" is appended afterwards so that it survives.
  if (s.area == "MORBEL") {
    std::erase(common, "aggregator");
    advanced = {"ipsec", "l2tp"};
  }
  if (ToUpper(s.role) == "AGGSERV") advanced.push_back("nat");
  zu::ojson second = zu::ojson::object();
  second["advanced"] = advanced;
  second["common"] = common;
  second["system"] = system;
  zu::ojson nav = zu::ojson::object();
  nav["nav_bar"] = List{"home", "common", "advanced", "system"};
  nav["second_bar"] = second;
  c.JSON(200, zu::ojson{{"nav", nav}});
}

void LogoHandler(Ctx& c) {
  c.JSON(200, zu::ojson{{"url", g_startup.area == "MORBEL" ? "logo/morbel" : "logo/tarvex"}});
}

}  // namespace vorweb::controller
