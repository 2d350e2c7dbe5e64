// GET (?info=tun) and PUT /api/v1/advanced/route: the address of the tunnel veth between
// the host and the data plane.  A change keeps the prefix length and the host part; the
// routing-policy rules and the tunnel subnet's source NAT rule move with it.
#pragma once

#include <string>

#include "controller/respond.h"

namespace vorweb::controller {

// Both texts are CIDR with equal prefix lengths.
bool isSameMask(const std::string& a, const std::string& b);
// Both texts are IPv4 CIDR with equal host parts.
bool isSameHost(const std::string& a, const std::string& b);

void RouteHandler(Ctx& c);

}  // namespace vorweb::controller
