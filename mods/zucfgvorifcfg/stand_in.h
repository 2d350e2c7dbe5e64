// Temporary: the per-interface masquerade rule until the shared system rules are in place.
#pragma once

#include <string>

#include "zucore/error.h"

namespace zuiptables {
inline zu::Error SetIfacePostRoutingMasquerade(const std::string&, const std::string&) {
  return zu::Error::New("masquerade routine not available");
}
}  // namespace zuiptables
