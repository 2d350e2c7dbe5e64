// GET and PUT /api/v1/network/hotspot: the hotspot wifis of the network record: SSID,
// pass phrase, band and channel, hidden SSID, MAC filter and its lists, on/off.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "controller/respond.h"

namespace vorweb::controller {

struct ApCfg {
  bool enable = false;
  std::string ssid;
  std::string password;
  std::string band;
  uint16_t channel = 0;
  bool hidden = false;
  std::string macAcl;
  std::vector<std::string> acceptMacs;
  std::vector<std::string> denyMacs;
};
void from_json(const zu::ojson& j, ApCfg& a);

// The band is supported and the channel is one of its channels.
bool isValidChannel(const std::string& band, uint16_t channel);
// Every entry a MAC address ("invalid mac: %s"), none repeated ("repeat mac: %s").
zu::Error checkMacs(const std::vector<std::string>& macs);

void HotSpot(Ctx& c);

}  // namespace vorweb::controller
