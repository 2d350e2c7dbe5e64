// GET and PUT /api/v1/advanced/switch: the switch feature (LAN ports of several devices in
// one layer-2 segment) and the devices of its multicast group, named by pid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/respond.h"

namespace vorweb::controller {

// The most devices the data plane takes in the group.
inline constexpr size_t kMaxSwitchDevices = 256;

// The group's pids as device ids, empty texts skipped.  Refuses what the data plane
// refuses: not hexadecimal, 0, above ffff, the same device twice, too many; on failure
// `bad` is the text to name.
zu::Error convertSwitchPids(const std::vector<std::string>& pids, std::vector<uint32_t>& ids, std::string& bad);

void Switch(Ctx& c);

}  // namespace vorweb::controller
