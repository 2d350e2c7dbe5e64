/*
 * Reads settings from JSON text and prints them for the log without the password.
 */
#include "config/config.h"

#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace config {

void from_json(const zu::ojson& j, Config& c) {
  zu::JsonField(j, "enable", c.enable);
  zu::JsonField(j, "logLevel", c.logLevel);
  zu::JsonField(j, "listenPort", c.listenPort);
  zu::JsonField(j, "mqttPassword", c.mqttPassword);
}

zu::Error Decode(std::string_view text, Config& out) {
  zu::ojson j;
  if (auto e = zu::JsonParse(text, j)) return e;
  // Decoding fills a local copy that starts with the defaults, so `out` keeps its old value when
  // parsing or decoding fails.
  Config c;
  if (auto e = zu::JsonDecode(j, c)) return e;
  if (c.listenPort == 0) c.listenPort = 9090;
  out = std::move(c);
  return {};
}

std::string Describe(const Config& c) {
  // Doubled braces print as single ones in fmt.
  return fmt::format("{{Enable:{} LogLevel:{} ListenPort:{} MqttPassword:<hidden>}}", c.enable, c.logLevel,
                     c.listenPort);
}

}  // namespace config
