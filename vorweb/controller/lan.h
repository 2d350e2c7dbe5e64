// GET and PUT /api/v1/network/lan: the LAN bridge "br-lan0": its address and the DNS
// servers and on/off switch of the DHCP server it runs.
#pragma once

#include <string>
#include <vector>

#include "controller/respond.h"

namespace vorweb::controller {

struct LanCfg {
  std::vector<std::string> addresses;  // CIDR
  std::vector<std::string> dns;
  bool dhcp_enable = false;
};

// True when b's network lies in a and the prefix lengths are equal (the same network).
bool containsCIDR(const std::string& a, const std::string& b);
void from_json(const zu::ojson& j, LanCfg& l);

void Lan(Ctx& c);

}  // namespace vorweb::controller
