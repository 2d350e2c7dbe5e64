/*
 * Lists the networks in range, reports the state of the Wi-Fi station and changes its settings.
 * Wifi loads the network record, copies what the handlers need into a Station and passes it on,
 * keeping the record loaded until the request ends. Scans go through wpa_cli, while the link state
 * comes from the interface's addresses. Both a scan and a new connection take time, so the
 * handlers poll in rounds and a request can last many seconds.
 */
#include "controller/wifi.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "controller/textcheck.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/cmd.h"
#include "zucore/context.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zucore/text.h"
#include "zuip/zuip.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

namespace {
constexpr char kNetArea[] = "network";
constexpr char kWifiArea[] = "wifi";
// Bounds both the scan retries and the connection checks. With the one-second pause, a full set
// takes at least ten seconds, plus the time of the commands run in it.
constexpr int kRounds = 10;
constexpr auto kWpaCliLimit = std::chrono::seconds(20);

// The pause between scan rounds and between connection checks.
void pause() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

struct WifiConfigForm {
  std::string ssid;
  std::string password;
};
struct WifiBody {
  bool enable = false;
  WifiConfigForm wifi;
};
void from_json(const zu::ojson& j, WifiConfigForm& w) {
  zu::JsonField(j, "ssid", w.ssid);
  zu::JsonField(j, "password", w.password);
}
void from_json(const zu::ojson& j, WifiBody& b) {
  zu::JsonField(j, "enable", b.enable);
  zu::JsonField(j, "wifi", b.wifi);
}

// Returns -1 for anything but a hexadecimal digit, which the caller has to test before combining
// two digits.
int hexval(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}
}  // namespace

// Turns the \xNN escapes that wpa_cli prints into raw bytes: the text caf\xc3\xa9 becomes five
// bytes, "caf" and the two UTF-8 bytes of an accented e. An escape cut short by the end of the
// text is copied unchanged, and one with a wrong digit becomes a zero byte.
std::string convertToUtf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, 2, "\\x") == 0) {
      if (i + 4 > in.size()) {
        out.append(in, i, std::string::npos);
        break;
      }
      int hi = hexval(in[i + 2]), lo = hexval(in[i + 3]);
      out.push_back(hi < 0 || lo < 0 ? '\0' : static_cast<char>(hi * 16 + lo));
      i += 4;
      continue;
    }
    out.push_back(in[i++]);
  }
  return out;
}

std::vector<std::string> parseScanResults(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> names;
  std::set<std::string> seen;
  bool header = true;
  // The first line holds the column titles and is skipped. The name is the fifth tab-separated
  // column; shorter lines and hidden networks give an empty name and are dropped.
  for (auto line : zu::Split(text, '\n')) {
    if (header) {
      header = false;
      continue;
    }
    auto fields = zu::Split(line, '\t');
    std::string ssid = fields.size() >= 5 ? std::string(fields[4]) : std::string();
    if (ssid.find("\\x") != std::string::npos) ssid = convertToUtf8(ssid);
    // Several access points can share one name; the first is kept, in the order of the output.
    if (!ssid.empty() && seen.insert(ssid).second) names.push_back(ssid);
  }
  return names;
}

// Only starts a scan and ignores the outcome: the caller reads the results afterwards and tries
// again while they are empty.
void wpaCliScan(const std::string& ifname) {
  (void)zu::Run({"wpa_cli", "-i", ifname, "scan"}, zu::RunOptions{}.Limit(kWpaCliLimit).Combined());
}

std::vector<WifiList> wifiListByWpaCli(const std::string& ifname) {
  zu::RunResult r = zu::Run({"wpa_cli", "-i", ifname, "scan_results"}, zu::RunOptions{}.Limit(kWpaCliLimit).Combined());
  if (r.err) {
    ZLOG_WARN("{}\n", r.err);
    return {};
  }
  std::vector<WifiList> out;
  // Only the name is taken from the scan; getWifi sets the state later, and the signal stays 0.
  for (auto& n : parseScanResults(r.out)) out.push_back({n, "", 0});
  return out;
}

namespace {

// A snapshot for one request, taken right after the load; it does not follow changes that putWifi
// makes to the record.
struct Station {
  std::string ifname;
  std::map<std::string, vor::ifcfg::network::Wifi> wifis;
  bool enable = false;
  std::string ssid;
  vor::ifcfg::network::AccessPoint ap;
  std::string hotspot_ssid;
};

// Looks only at the first interface and its first address. A link that is up but has no address
// yet does not count as connected.
bool connected(const std::vector<zuip::Iface>& ifs) {
  return !ifs.empty() && ifs.front().Operstate == "UP" && !ifs.front().AddrInfo_.empty() &&
         !ifs.front().AddrInfo_.front().Local.empty();
}
std::vector<zuip::Iface> stationIfaces(const Station& s) { return zuip::JaddrShowDev(zu::Context::Background(), s.ifname); }

zu::ojson listJson(const std::vector<WifiList>& rows) {
  zu::ojson a = zu::ojson::array();
  for (const auto& r : rows) a.push_back(zu::ojson{{"ssid", r.ssid}, {"state", r.state}, {"signal", r.signal}});
  return a;
}

void getWifi(Ctx& c, const Station& s) {
  std::string info = c.Query("info");
  if (info.empty()) info = "ssidlist";
  if (info != "status" && info != "ssidlist") return c.Fail(400, NewErrParamsInvalid({info}));
  auto ifs = stationIfaces(s);
  if (info == "status") {
    zu::ojson w{{"ssid", ""}, {"ip", ""}, {"mac", ""}};
    if (s.enable) {
      std::string q = c.Query("ssid");
      // Status is given only for the configured network; asking for another name is refused. With
      // the station disabled the name is not checked and all fields stay empty.
      if (q != s.ssid) return c.Fail(400, NewErrParamsInvalid({q}));
      w["ssid"] = q;
      if (!ifs.empty() && !ifs.front().AddrInfo_.empty()) {
        const auto& a = ifs.front().AddrInfo_.front();
        w["ip"] = fmt::format("{}/{}", a.Local, a.Prefixlen);
        w["mac"] = ifs.front().Address;
      }
    }
    return c.JSON(200, zu::ojson{{"wifi", w}});
  }
  if (!s.enable) return c.JSON(200, zu::ojson{{"enable", false}, {"ssidlist", zu::ojson::array()}});
  auto found = wifiListByWpaCli(s.ifname);
  // Results that are already there are used at once. Otherwise up to ten scans are made, stopping
  // at the first that finds a network.
  for (int i = 0; i < kRounds && found.empty(); ++i) {
    wpaCliScan(s.ifname);
    pause();
    found = wifiListByWpaCli(s.ifname);
  }
  std::vector<WifiList> rows;
  for (auto& r : found)
    if (r.ssid != s.hotspot_ssid) rows.push_back({r.ssid, "DISCONNECTED", 0});
  for (auto& r : rows) {
    if (r.ssid != s.ssid) continue;
    // Moves the configured network to the top by swapping: with A, B, C and C configured, the
    // order becomes C, B, A. Names are unique here, so the loop can stop, which also ends the use
    // of r after the swap.
    std::swap(r, rows.front());
    if (connected(ifs)) rows.front().state = "CONNECTED";
    break;
  }
  c.JSON(200, zu::ojson{{"enable", true}, {"ssidlist", listJson(rows)}});
}

void putWifi(Ctx& c, vor::ifcfg::Vorifcfg& net, Station& s) {
  WifiBody b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  std::string info = c.Query("info");
  if (info == "config") {
    const std::string& pass = b.wifi.password;
    // An empty password is the request to disconnect; the name is not looked at.
    if (pass.empty()) {
      if (auto e = net.DisconnectWifi()) {
        ZLOG_ERROR("disconnect wifi: {}\n", e);
        return c.Fail(500, NewErrCustom("disconnect wifi failed"));
      }
      return c.NoContent();
    }
    // wpa_supplicant takes 8 to 63 characters or a 64-digit key; a quote or a line break
    // would end the value in its file.
    if (!isValidPassphrase(pass)) return c.Fail(400, NewErrPasswordInvalid());
    // 32 bytes is the longest network name that 802.11 allows, so letters outside ASCII use up
    // more than one.
    if (b.wifi.ssid.empty() || b.wifi.ssid.size() > 32 || !isSafeText(b.wifi.ssid)) {
      ZLOG_ERROR("invalid ssid\n");
      return c.Fail(400, NewErrParamsInvalid({"ssid"}));
    }
    // Starts from the stored access point, so settings other than the password and the hidden flag
    // carry over.
    vor::ifcfg::network::AccessPoint ap = s.ap;
    ap.SetPassword(pass);
    ap.SetHidden(true);
    if (auto e = net.SaveWifi(b.wifi.ssid, ap)) {
      ZLOG_ERROR("save wifi config: {}\n", e);
      return c.Fail(500, NewErrConfigSaveFailed(kWifiArea));
    }
    // The settings are saved by now; this only waits for the link. If no address appears within
    // ten checks, the answer is a wrong password, and the saved settings stay.
    for (int i = 0; i < kRounds; ++i) {
      if (connected(stationIfaces(s))) return c.NoContent();
      pause();
    }
    return c.Fail(400, NewErrPasswordIncorrect());
  }
  if (info == "switch") {
    // Switching off disconnects first and then stores the flag; switching on only stores it.
    if (!b.enable) {
      if (auto e = net.DisconnectWifi()) {
        ZLOG_ERROR("disconnect wifi: {}\n", e);
        return c.Fail(500, NewErrCustom("disconnect wifi failed"));
      }
    }
    // Read again instead of using s.wifis, which was filled before the disconnect.
    auto wifis = net.WifiConfig();
    if (!wifis.empty()) wifis.begin()->second.enable = b.enable;
    if (auto e = net.SaveWifiConfig(wifis)) {
      ZLOG_ERROR("save wifi config: {}\n", e);
      return c.Fail(500, NewErrConfigSaveFailed(kWifiArea));
    }
    return c.NoContent();
  }
  c.Fail(400, NewErrParamsInvalid({info}));
}

}  // namespace

void Wifi(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  auto done = zu::Defer([&] { net.Unload(); });
  if (auto e = net.Load()) {
    ZLOG_ERROR("load vorifcfg config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kNetArea));
  }
  Station s;
  auto names = net.WifiIfnames();
  s.wifis = net.WifiConfig();
  // This check is what makes front() and begin() below valid.
  if (names.empty() || s.wifis.empty()) return c.Fail(400, NewErrCustom("No wifi config in config file"));
  s.ifname = names.front();
  s.enable = s.wifis.begin()->second.enable;
  std::tie(s.ssid, s.ap) = net.WifiSsidAndAccessPoint();
  s.hotspot_ssid = net.HotSpotSsidAndAccessPoint().first;
  if (c.Method() == "GET") return getWifi(c, s);
  if (c.Method() == "PUT") return putWifi(c, net, s);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
