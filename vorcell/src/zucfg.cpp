/*
 * Loads the JSON settings into a local Config and moves it to the caller only after the whole file
 * decoded, so a failure leaves the caller's value untouched. Failures are both logged and
 * returned.
 */
#include "zucfg.h"

#include "zucore/files.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"

namespace zucfg {

zu::Error Init(const std::string& path, Config& out) {
  std::string text;
  if (auto e = zu::ReadFile(path, text)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  zu::ojson j;
  if (auto e = zu::JsonParse(text, j)) {
    auto w = zu::Errorf("{}: {}", path, e);
    ZLOG_ERROR("{}", w);
    return w;
  }
  Config c;
  try {
    if (!j.is_object()) throw zu::JsonDecodeError("cannot unmarshal " + std::string(j.type_name()) + " into Go value of type zucfg.Config");
    zu::JsonField(j, "logLevel", c.logLevel);
    zu::JsonField(j, "mqttPassword", c.mqttPassword);
    auto it = j.find("modems");
    // A missing or null "modems" means no modems; any other non-array is an error. Entries are
    // kept raw, since the modem library parses them later.
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw zu::JsonDecodeError("cannot unmarshal " + std::string(it->type_name()) + " into field modems");
      for (const auto& m : *it) c.modems.push_back(m);
    }
  } catch (const std::exception& ex) {
    auto w = zu::Error::New(path + ": json: " + ex.what(), zu::ErrKind::Invalid);
    ZLOG_ERROR("{}", w);
    return w;
  }
  out = std::move(c);
  return {};
}

}  // namespace zucfg
