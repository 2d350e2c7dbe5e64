/*
 * Builds the status rows of the uplink interfaces. Modem rows start from the stored modem status
 * message, WAN and Wi-Fi rows from the configured interface names; both then get their address
 * from zuip and their rates from the speed history, matched by interface name. StatusAll joins the
 * three groups and adds round-trip times from the aggregation store. Nothing is cached here, so
 * each call reads its sources again.
 */
#include "zustatus/iface.h"

#include <algorithm>

#include "zucfgvor/zucfgvor.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/modlock.h"
#include "zuip/zuip.h"
#include "zulog/zulog.h"
#include "zustatus/netspeed.h"
#include "zustatus/zustatus.h"

namespace vorweb::zustatus {

void to_json(zu::ojson& j, const ZuStatus& s) {
  j = zu::ojson{{"ifname", s.Ifname},       {"state", s.State},       {"type", s.Type},
                {"download", s.Download},   {"upload", s.Upload},     {"operator", s.Operator},
                {"local_addr", s.LocalAddr}, {"signal", s.Signal},     {"rtt", s.Rtt},
                {"more_info", s.MoreInfo}};
}

// A network record that fails to load gives an empty list for every type, "modem" included. A
// failed modem load is only logged, and the names are still taken from that object.
std::vector<std::string> GetIfnamesByType(const std::string& type) {
  std::vector<std::string> wan, wifi, modem;
  {
    vor::ifcfg::Vorifcfg rec;
    auto done = zu::Defer([&] { rec.Unload(); });
    if (auto e = rec.Load()) {
      ZLOG_ERROR("{}", e);
      return {};
    }
    wan = rec.WanIfnames();
    wifi = rec.WifiIfnames();
  }
  auto cm = zucfgvor::NewCommonModem();
  if (auto e = cm.Load()) ZLOG_WARN("{}", e);
  modem = cm.GetIfnames();
  cm.Unload();
  std::vector<std::string> out;
  if (type == "all") {
    out = modem;
    out.insert(out.end(), wan.begin(), wan.end());
    out.insert(out.end(), wifi.begin(), wifi.end());
  } else if (type == "wan") {
    out = wan;
  } else if (type == "wifi") {
    out = wifi;
  } else if (type == "modem") {
    out = modem;
  }
  return out;
}

// Folds the state words into four row states: the five listed checking and dialing words become
// "Dialing", and any other word, the empty one included, becomes "SimChecking".
std::string ModemRowState(const std::string& w) {
  if (w == "DialUped" || w == "Undefined") return w;
  if (w == "Dialing" || w == "IMSIchecking" || w == "SignalChecking" || w == "OperatorChecking" ||
      w == "RegistrationChecking")
    return "Dialing";
  return "SimChecking";
}

namespace {

// The first IPv4 address of an interface's first record.
std::string firstInet(const zuip::Iface& i) {
  for (const auto& a : i.AddrInfo_)
    if (a.Family == "inet") return a.Local;
  return "";
}

// Rows without a sample of the same name keep the rates they had, which is 0 for a new row.
void matchSpeedByIfname(std::vector<ZuStatus>& rows, const std::vector<Sample>& speeds) {
  for (auto& r : rows) {
    auto it = std::find_if(speeds.begin(), speeds.end(), [&](const Sample& s) { return s.Ifname == r.Ifname; });
    if (it != speeds.end()) {
      r.Download = it->Download;
      r.Upload = it->Upload;
    }
  }
}

std::vector<ZuStatus> portRows(const std::string& type, const char* row_type) {
  std::vector<ZuStatus> rows;
  for (const auto& n : GetIfnamesByType(type)) {
    rows.push_back(getWanOrWifiStatus(n));
    rows.back().Type = row_type;
  }
  matchSpeedByIfname(rows, SpeedManager().Speeds(type));
  // The order is plain string order, so "eth10" comes before "eth2".
  std::sort(rows.begin(), rows.end(), [](const ZuStatus& a, const ZuStatus& b) { return a.Ifname < b.Ifname; });
  return rows;
}

}  // namespace

std::vector<ZuStatus> GetModemStatusAll() {
  std::vector<ZuStatus> rows;
  for (const auto& m : GetModemStatus()) {
    ZuStatus r;
    r.Ifname = m.status.ifname;
    r.Operator = m.operator_;
    r.Type = m.rat;
    r.Signal = m.rsrp;
    r.State = ModemRowState(m.status.state);
    // A modem without an interface name yet still gets a row, but no address lookup.
    if (!r.Ifname.empty()) {
      auto ifs = zuip::JaddrShowDev(zu::Context::Background(), r.Ifname);
      if (!ifs.empty()) r.LocalAddr = firstInet(ifs.front());
    }
    rows.push_back(std::move(r));
  }
  if (rows.empty()) return rows;
  matchSpeedByIfname(rows, SpeedManager().Speeds("modem"));
  return rows;
}

// State stays empty when the name is empty or the lookup finds nothing. An address of any family
// gives "HasIPaddr", while LocalAddr takes only IPv4, so an interface with just IPv6 shows
// "HasIPaddr" and an empty address.
ZuStatus getWanOrWifiStatus(const std::string& name) {
  ZuStatus r;
  r.Ifname = name;
  r.Operator = "--";
  if (name.empty()) return r;
  auto ifs = zuip::JaddrShowDev(zu::Context::Background(), name);
  if (ifs.empty()) return r;
  r.State = ifs.front().AddrInfo_.empty() ? "NoIPaddr" : "HasIPaddr";
  r.LocalAddr = firstInet(ifs.front());
  return r;
}

std::vector<ZuStatus> GetWanStatusAll() { return portRows("wan", "Wan"); }
std::vector<ZuStatus> GetWifiStatusAll() { return portRows("wifi", "Wifi"); }

std::vector<ZuStatus> StatusAll() {
  std::vector<ZuStatus> rows = GetModemStatusAll();
  for (auto* part : {&GetWanStatusAll, &GetWifiStatusAll}) {
    auto more = (*part)();
    rows.insert(rows.end(), more.begin(), more.end());
  }
  auto rtt = GetInterfacesRtt();
  for (auto& r : rows) {
    auto it = rtt.find(r.Ifname);
    r.Rtt = it == rtt.end() ? 0 : it->second;
    // This must follow the rate matching done in the row builders, or the history would fill the
    // rates in again.
    if (r.LocalAddr.empty()) r.Download = r.Upload = 0;
  }
  return rows;
}

}  // namespace vorweb::zustatus
