/*
 * Builds the read-only status answers from live interface data, the start-up values and the stored
 * configuration records. Each handler checks its query, collects its values and writes one JSON
 * object. NetworkStatus opens several module records one after another, each in a block that
 * unloads it before the next is loaded. The version lookup behind DeviceStatus runs package tools
 * as child processes, with a time limit on each.
 */
#include "controller/status.h"

#include <cstdlib>
#include <ctime>

#include "controller/startup.h"
#include "zucfgipsec/ipsec.h"
#include "zucfgl2tp/l2tp.h"
#include "zucfgp2p/p2p.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/modlock.h"
#include "zucore/text.h"
#include "zulog/zulog.h"
#include "zustatus/iface.h"
#include "zustatus/netspeed.h"
#include "zustatus/zustatus.h"

namespace vorweb::controller {

using namespace std::chrono_literals;

namespace {

// Each sample is taken by value, so clearing its name leaves the caller's vector untouched.
zu::ojson samples(const std::vector<zustatus::Sample>& v, bool blank_names = false) {
  zu::ojson a = zu::ojson::array();
  for (auto s : v) {
    if (blank_names) s.Ifname.clear();
    zu::ojson j;
    zunetspeed::to_json(j, s);
    a.push_back(j);
  }
  return a;
}

// A missing list is written as an empty array, so clients never have to handle null.
zu::ojson strings(const std::optional<std::vector<std::string>>& v) {
  zu::ojson a = zu::ojson::array();
  if (v)
    for (const auto& s : *v) a.push_back(s);
  return a;
}

}  // namespace

void ZUiface(Ctx& c) {
  const std::string type = c.Query("type"), info = c.Query("info");
  if (!type.empty()) return c.Fail(400, NewErrParamsInvalid({info}));
  if (info != "all") return;  // 200, nothing written
  zu::ojson rows = zu::ojson::array();
  for (const auto& r : zustatus::StatusAll()) {
    zu::ojson j;
    zustatus::to_json(j, r);
    rows.push_back(j);
  }
  c.JSON(200, zu::ojson{{"intf_status", rows}});
}

void NetSpeed(Ctx& c) {
  std::string type = c.Query("type");
  if (type.empty()) type = "modem";
  if (type != "modem" && type != "wan" && type != "wifi" && type != "all")
    return c.Fail(400, NewErrParamsInvalid({type}));
  auto& m = zustatus::SpeedManager();
  zu::ojson out = zu::ojson::object();
  // The keys come from the type: "wan" gives "wan" and "wantotal". Interface names are blanked for
  // "all" only, and only in the first list.
  out[type] = samples(m.Speeds(type), type == "all");
  out[type + "total"] = samples(m.GraphSpeeds(type));
  c.JSON(200, out);
}

std::string getSoftwareVersion(const std::string& name) {
  // The name is a fixed word of the program; refuse anything that a shell would read.
  if (!zu::IsPrintableWord(name) || name.find_first_of("'\"`$\\;&|<>(){}*?[]~!#") != std::string::npos) return "";
  // The && chain stops with an error when dpkg is absent or does not know the package, and that
  // error leads to the vpkg query below. The name is pasted into a shell line, which is why it is
  // checked first.
  auto r = zu::RunShell("which dpkg > /dev/null && dpkg -s " + name + " > /dev/null&& dpkg -s " + name +
                            "|grep 'Version'|awk '{print $2}'",
                        zu::RunOptions{}.Limit(5s));
  if (r.err.ok()) {
    std::string v = r.out;
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // Started from an argument list, without a shell. From here e keeps the first failure: the run,
  // the JSON parse, or a missing "Version" text; any of them is logged and gives an empty version.
  auto v = zu::Run({"vpkg", "-s", name}, zu::RunOptions{}.Limit(5s));
  zu::ojson j;
  zu::Error e = v.err;
  if (!e) e = zu::JsonParse(v.out, j);
  std::string version;
  if (!e && j.is_object() && j.contains("Version") && j["Version"].is_string()) return j["Version"].get<std::string>();
  if (!e) e = zu::Error::New("json: no Version", zu::ErrKind::Invalid);
  ZLOG_DEBUG("vpkg -s {} -> {}[{}]", name, e, zu::Quote(v.out));
  return version;
}

std::string getVersion() {
  std::string v = getSoftwareVersion("vorinit");
  return "v" + (v.empty() ? std::string("1.0.0") : v);
}

// Takes the text before the first blank: "12345.67 54321.00" gives 12345.67. The end pointer must
// reach the end of that piece, so trailing characters make the text malformed.
double parseUptime(const std::string& text) {
  std::string first = text.substr(0, text.find(' '));
  char* end = nullptr;
  float f = std::strtof(first.c_str(), &end);
  if (first.empty() || end == nullptr || *end != '\0') {
    ZLOG_ERROR("parse uptime: {}\n", first);
    return 0;
  }
  return f;
}

void DeviceStatus(Ctx& c) {
  std::string info = c.Query("info");
  if (info.empty()) info = "general";
  if (c.Method() != "GET") return c.Fail(400, NewErrMethodUnknown(c.Method()));
  if (info != "general") return c.Fail(400, NewErrParamsUnKnown({info}));
  double uptime = 0;
  std::string text;
  // An unreadable file is logged and the uptime is reported as 0; the other values are still
  // answered.
  if (auto e = zu::ReadFile("/proc/uptime", text)) ZLOG_ERROR("{}", e);
  else uptime = parseUptime(text);
  const auto& s = StartupValues();
  zu::ojson out = zu::ojson::object();
  out["current_time"] = int64_t(std::time(nullptr));
  // Sent as text in whole seconds: 12345.67 becomes "12346".
  out["uptime"] = fmt::format("{:.0f}", uptime);
  out["model"] = ToUpper(s.displayedModel);
  out["device_id"] = ToUpper(s.displayedDevId);
  out["software_ver"] = getVersion();
  c.JSON(200, out);
}

void NetworkStatus(Ctx& c) {
  std::optional<vor::ifcfg::network::Bridge> lan;
  bool sw = false;
  {
    vor::ifcfg::Vorifcfg rec;
    auto done = zu::Defer([&] { rec.Unload(); });
    if (auto e = rec.Load()) {
      ZLOG_ERROR("load vorifcfg config: {}\n", e);
      return c.Fail(500, NewErrConfigLoadFailed("network"));
    }
    auto bridges = rec.LanConfig();
    // The bridge is copied out because the map ends with this block. Without "br-lan0", lan stays
    // empty and is later written as empty lists and a false dhcp_enable.
    if (auto it = bridges.find("br-lan0"); it != bridges.end()) lan = it->second;
    sw = rec.GetSwitchConfig();
  }
  bool sync = false;
  {
    auto p2p = zucfgp2p::P2PConfig::New();
    auto done = zu::Defer([&] { p2p.Unload(); });
    if (auto e = p2p.Load()) {
      ZLOG_ERROR("load p2p config: {}\n", e);
      return c.Fail(500, NewErrConfigLoadFailed("p2p"));
    }
    sync = p2p.sync.full_auto_sync;
  }
  // Checked after both loads, so a failed load answers 500 whatever the method.
  if (c.Method() != "GET") return c.Fail(400, NewErrMethodUnknown(c.Method()));
  // std::map: the keys are written in ascending order.
  std::map<std::string, zu::ojson> out;
  zu::ojson lanj = zu::ojson::object();
  lanj["addresses"] = strings(lan ? lan->addresses : std::nullopt);
  bool has_dhcp = lan && lan->dhcp_server;
  lanj["dns"] = strings(has_dhcp ? lan->dhcp_server->dns : std::nullopt);
  lanj["dhcp_enable"] = has_dhcp && lan->dhcp_server->enable;
  out["lan"] = lanj;
  zu::ojson aggr;
  zustatus::to_json(aggr, zustatus::GetAggrStatus());
  out["aggr"] = aggr;
  out["p2p"] = sync;
  out["switch"] = sw;
  // Captures the map by reference, so each exit below writes the sections gathered up to that
  // point.
  auto answer = [&] {
    zu::ojson j = zu::ojson::object();
    for (auto& [k, v] : out) j[k] = v;
    c.JSON(200, j);
  };
  // Other models get just lan, aggr, p2p and switch.
  if (StartupValues().model.rfind("ARDEN-", 0) != 0) return answer();
  {
    auto ipsec = zucfgipsec::IPsec::New();
    auto done = zu::Defer([&] { ipsec.Unload(); });
    // Unlike the two records above, a VPN record that fails to load does not fail the request. The
    // answer goes out without its section, and a failure here leaves out l2tp as well.
    if (auto e = ipsec.Load()) {
      ZLOG_WARN("load ipsec config: {}\n", e);
      return answer();
    }
    zu::ojson h = {{"enable", ipsec.enable}, {"local", ""}, {"remote", ""}};
    // Only the first connection is shown; with none, both ends stay empty texts.
    if (!ipsec.connections.empty()) {
      h["local"] = ipsec.connections.front().local;
      h["remote"] = ipsec.connections.front().remote;
    }
    out["ipsec"] = h;
  }
  {
    auto l2tp = zucfgl2tp::L2TP::New();
    auto done = zu::Defer([&] { l2tp.Unload(); });
    if (auto e = l2tp.Load()) {
      ZLOG_WARN("load l2tp config: {}\n", e);
      return answer();
    }
    // In client mode this is the remote server's address, in server mode the device's own local
    // one; another mode leaves it empty.
    std::string server;
    if (l2tp.mode == "client") server = l2tp.client.server_ip;
    else if (l2tp.mode == "server") server = l2tp.server.local;
    out["l2tp"] = zu::ojson{{"enable", l2tp.enable}, {"mode", l2tp.mode}, {"serverIp", server}};
  }
  answer();
}

}  // namespace vorweb::controller
