// vorcell's settings (/etc/vorcell.json), read once at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zucore/error.h"
#include "zucore/json.h"

namespace zucfg {

inline constexpr char kPath[] = "/etc/vorcell.json";

struct Config {
  uint32_t logLevel = 0;              // "logLevel": 0 panic .. 6 trace
  std::vector<zu::ojson> modems;      // "modems": one raw entry per modem
  std::string mqttPassword = "pirxol";  // "mqttPassword": the broker password (never logged)
};

// Reads and decodes the file into `out`; the error names the file.
zu::Error Init(const std::string& path, Config& out);

}  // namespace zucfg
