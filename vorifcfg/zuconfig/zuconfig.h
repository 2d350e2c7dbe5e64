// vorifcfg's own settings, read from /etc/vorifcfg.json.
#pragma once

#include <cstdint>
#include <string>

#include "zucore/error.h"

namespace vorifcfg::zuconfig {

inline constexpr const char* kSettingsPath = "/etc/vorifcfg.json";

struct VorifcfgConfig {
  uint32_t logLevel = 0;  // 0 panic .. 6 trace; a file without the key gives 0
};

// Reads and decodes the settings file into Config().
zu::Error Init(const std::string& path = kSettingsPath);
VorifcfgConfig& Config();

}  // namespace vorifcfg::zuconfig
