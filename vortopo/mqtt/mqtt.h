// The MQTT client of one listed device: connected to the device's own broker on its first
// WAN address, subscribed to the attachment reports.
#pragma once

#include <memory>
#include <string>

#include "controller/controller.h"

namespace mqtt {

inline constexpr const char* kLinkTopic = "local/devid/+/msg/device/link";

struct Options {
  std::string username = "vortopo";
  std::string password;  // the setting; never logged
};

// A factory for the topology: clients on the given WAN entry that hand every attachment
// report to `topo`.
controller::LinkFactory Factory(Options o, controller::Topology*& topo);

}  // namespace mqtt
