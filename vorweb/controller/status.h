// The read-only status views: uplink interface rows, the rate view, the device status and
// the network overview; and the installed version of a package.
#pragma once

#include <string>

#include "controller/respond.h"

namespace vorweb::controller {

// GET /api/v1/status/zuiface ("info"=all).
void ZUiface(Ctx& c);
// GET /api/v1/status/netspeed ("type": modem (default), wan, wifi, all).
void NetSpeed(Ctx& c);
// GET /api/v1/status/device ("info": general (default)).
void DeviceStatus(Ctx& c);
// GET /api/v1/status/network.
void NetworkStatus(Ctx& c);

// The installed version of a package (dpkg, then the vendor's package tool); empty when
// none was found.
std::string getSoftwareVersion(const std::string& name);
// "v" and the installed version of "vorinit", or "v1.0.0".
std::string getVersion();
// Uptime in seconds from the text of /proc/uptime (0 when malformed, logged).
double parseUptime(const std::string& text);

}  // namespace vorweb::controller
