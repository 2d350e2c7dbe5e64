// vortopo's settings, /etc/vortopo.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zucore/error.h"
#include "zucore/json.h"

namespace config {

struct Config {
  bool enable = false;
  uint8_t logLevel = 0;
  uint16_t listenPort = 9090;  // 0 in the file means 9090
  // The password of user "vortopo" on the devices' brokers ("mqttPassword"); never logged.
  std::string mqttPassword = "fedriq";
};

void from_json(const zu::ojson& j, Config& c);

// Decodes the settings text; missing keys keep their defaults.
zu::Error Decode(std::string_view text, Config& out);

// The settings for a log line, the password blanked.
std::string Describe(const Config& c);

}  // namespace config
