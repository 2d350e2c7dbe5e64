// GET and PUT /api/v1/network/wan?info=ethernets: every Ethernet port of the network
// record, the WAN ports with their live DHCP lease (address, gateway, DNS servers).
#pragma once

#include <string>
#include <vector>

#include "controller/respond.h"

namespace vorweb::controller {

// The default gateway of the port, empty when none.
std::string getGatewayByIfname(const std::string& ifname);
// The DNS servers `resolvectl status <port>` names on its "DNS Servers" lines.
std::vector<std::string> getDnsByIfname(const std::string& ifname);
// The servers of resolvectl's output: the "DNS Servers" lines, split at blanks, the IP
// addresses among the pieces in canonical form.
std::vector<std::string> parseResolvectlDns(const std::string& out);

void Wan(Ctx& c);

}  // namespace vorweb::controller
