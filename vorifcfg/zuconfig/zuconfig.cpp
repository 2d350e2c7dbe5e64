#include "zuconfig/zuconfig.h"

#include <nlohmann/json.hpp>

#include "zucore/files.h"
#include "zucore/json.h"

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
  if (it != doc.end() && !it->is_null()) {
    bool ok = it->is_number_unsigned() && it->get<uint64_t>() <= 0xffffffffULL;
    ok = ok || (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 0xffffffffLL);
    if (!ok) return zu::Errorf("json: cannot unmarshal {} into Go struct field VorifcfgConfig.logLevel of type uint32", it->dump());
    c.logLevel = static_cast<uint32_t>(it->get<uint64_t>());
  }
  Config() = c;
  return {};
}

}  // namespace vorifcfg::zuconfig
