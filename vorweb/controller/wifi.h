// GET (?info=status|ssidlist) and PUT (?info=config|switch) /api/v1/network/wifi: the
// station Wi-Fi that joins another network as an uplink, driven through wpa_cli.
#pragma once

#include <string>
#include <vector>

#include "controller/respond.h"

namespace vorweb::controller {

struct WifiList {
  std::string ssid;
  std::string state;  // "CONNECTED" or "DISCONNECTED"
  uint8_t signal = 0;
};

// Starts a scan on the interface (result ignored).
void wpaCliScan(const std::string& ifname);
// The distinct network names of the last scan.
std::vector<WifiList> wifiListByWpaCli(const std::string& ifname);
// The names of `wpa_cli scan_results` output (header line skipped, fifth tab field).
std::vector<std::string> parseScanResults(const std::string& out);
// wpa_cli's "\xNN" escapes as bytes.
std::string convertToUtf8(const std::string& in);

void Wifi(Ctx& c);

}  // namespace vorweb::controller
