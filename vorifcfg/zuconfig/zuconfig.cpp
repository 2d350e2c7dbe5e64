/*
 * Reads the settings file into one process-wide object. Init decodes into a local value and
 * assigns it only after the checks pass, so a failed call leaves the earlier settings in place.
 */
#include "zuconfig/zuconfig.h"

#include <nlohmann/json.hpp>

#include "zucore/files.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace vorifcfg::zuconfig {

VorifcfgConfig& Config() {
  static VorifcfgConfig c;
  return c;
}

zu::Error Init(const std::string& path) {
  std::string text;
  if (zu::Error e = zu::ReadFile(path, text, 1u << 20)) return e;
  zu::ojson doc;
  if (zu::Error e = zu::JsonParse(text, doc)) return e;
  if (doc.is_null()) {  // a JSON null leaves every setting at its zero value
    Config() = VorifcfgConfig{};
    return {};
  }
  if (!doc.is_object()) return zu::Errorf("json: cannot unmarshal {} into Go value of type zuconfig.VorifcfgConfig", doc.type_name());
  VorifcfgConfig c;
  auto it = doc.find("logLevel");
  // A missing or null logLevel skips the conversion and keeps 0; another value must fit the field
  // or Init fails.
  if (it != doc.end() && !it->is_null() && !zu::JsonIntegerInto(*it, c.logLevel))
    return zu::Errorf("json: cannot unmarshal {} into Go struct field VorifcfgConfig.logLevel of type uint32", it->dump());
  Config() = c;
  return {};
}

}  // namespace vorifcfg::zuconfig
