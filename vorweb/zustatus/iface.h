// The uplink interfaces by type and their status rows: modems from the modem manager's
// status message, WAN ports and station Wi-Fi from `ip`, rates from the speed history,
// round-trip times from the aggregation report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zucore/json.h"

namespace vorweb::zustatus {

struct ZuStatus {
  std::string Ifname;     // "ifname"
  std::string State;      // "state"
  std::string Type;       // "type"
  double Download = 0;    // "download", bits per second
  double Upload = 0;      // "upload"
  std::string Operator;   // "operator"
  std::string LocalAddr;  // "local_addr"
  int32_t Signal = 0;     // "signal"
  uint16_t Rtt = 0;       // "rtt"
  std::string MoreInfo;   // "more_info"
  bool operator==(const ZuStatus&) const = default;
};
void to_json(zu::ojson& j, const ZuStatus& s);

// Interface names of one type: "all" (modems, WAN ports, station Wi-Fi), "wan", "wifi",
// "modem"; any other type gives none.  Reads the network record and the SIM discovery.
std::vector<std::string> GetIfnamesByType(const std::string& type);
// The row state of a modem manager's state word.
std::string ModemRowState(const std::string& word);

std::vector<ZuStatus> GetModemStatusAll();
ZuStatus getWanOrWifiStatus(const std::string& name);
std::vector<ZuStatus> GetWanStatusAll();
std::vector<ZuStatus> GetWifiStatusAll();
// Modem rows, WAN rows, Wi-Fi rows, with round-trip times; rows without an IPv4 address
// show rates 0.
std::vector<ZuStatus> StatusAll();

}  // namespace vorweb::zustatus
