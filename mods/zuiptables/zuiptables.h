// The per-interface masquerade rule (module zuiptables): traffic from a source subnet
// leaving through any interface but tun0 is masqueraded, with the rule commented
// "<ifname>_srcmasq"; any number of calls for one interface leave exactly one such rule,
// the last one, at the end of the nat table's POSTROUTING chain.
//
//   if (auto e = zuiptables::SetIfacePostRoutingMasquerade(ctx, "br-lan", "192.168.10.0/24")) ...
//
// Only the nat table is read; the interface's old rules (matched by chain and exact
// comment) are deleted and the new one appended in one "iptables-restore --noflush", a
// single commit under the table lock that keeps rules others added meanwhile.  Nothing is
// restored when the save failed.  An interface name or subnet that is not one plain word
// is refused.
#pragma once

#include <string>
#include <string_view>

#include "zucore/context.h"
#include "zucore/error.h"

namespace zuiptables {

// Directory of iptables, iptables-save and iptables-restore (default "/opt/vordeps/sbin").
void SetToolDir(std::string dir);

zu::Error SetIfacePostRoutingMasquerade(const zu::Context& ctx, std::string_view ifname, std::string_view subnet);

}  // namespace zuiptables
