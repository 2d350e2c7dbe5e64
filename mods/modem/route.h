// Route lookup through one interface: which routing-table entry would carry traffic to a
// destination out of a given interface ("ip route get fibmatch to <dst> oif <ifname>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zucore/context.h"
#include "zucore/error.h"
#include "zuip/zuip.h"

namespace modem {

// Empty, or exactly one route; every failure (logged) gives an empty list.  The command
// runs with an argument list under a 5 s limit within `ctx`.
std::vector<zuip::Route> RouteGetFibmatchToOfiIfname(const zu::Context& ctx, const std::string& dst,
                                                     const std::string& ifname);
// Fills `r` from one answer of ip route get ("default via 10.0.0.1 dev wwan0 proto dhcp
// src 10.0.0.2 metric 100"); `flags` becomes an empty list.
zu::Error ParseRoute(std::string_view text, zuip::Route& r);

}  // namespace modem
