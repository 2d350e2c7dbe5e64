/*
 * Turns a JSON settings text into the one process-wide Config, including the split of its
 * "host:port" values. Init reads the file and hands the text to Decode, which fills a local Config
 * and moves it out only when every field has passed, so a bad file leaves the earlier settings
 * untouched. Get returns a reference to the shared object without a lock, so Init has to finish
 * before other threads read it.
 */
#include "zuconfig/zuconfig.h"

#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace vorweb::zuconfig {

namespace {
Config g_config;
namespace dec = zu::dec;
}  // namespace

zu::Error ParseHostPort(const std::string& text, std::string& host, int& port) {
  // Searching from the end keeps the colons of a bracketed IPv6 host together: "[::1]:80" gives
  // "[::1]", stripped to "::1" below, and port 80.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return zu::Errorf("address {}: missing port in address", zu::Quote(text));
  std::string h = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int v = 0;
  // Five digits at most keep v at or below 99999, so it cannot overflow before the 65535 check.
  if (p.empty() || p.size() > 5) return zu::Errorf("address {}: invalid port", zu::Quote(text));
  for (char ch : p) {
    if (ch < '0' || ch > '9') return zu::Errorf("address {}: invalid port", zu::Quote(text));
    v = v * 10 + (ch - '0');
  }
  if (v > 65535) return zu::Errorf("address {}: invalid port", zu::Quote(text));
  // The outputs are written only after all checks, so a failed call leaves them unchanged.
  host = h;
  port = v;
  return {};
}

zu::Error Decode(const std::string& text, Config& out) {
  zu::ojson j;
  if (auto e = zu::JsonParse(text, j)) return e;
  if (auto e = dec::Object(j, "(root)", "Config")) return e;
  Config c;
  if (auto e = dec::Number(dec::Member(j, "logLevel"), "Config.logLevel", "uint32", c.logLevel)) return e;
  if (auto e = dec::String(dec::Member(j, "staticDir"), "Config.staticDir", c.staticDir)) return e;
  // The defaults take the same path as configured text: ":80" becomes an empty host and port 80.
  std::string listen = ":80", broker = "127.0.0.1:1883";
  if (auto e = dec::String(dec::Member(j, "listen"), "Config.listen", listen)) return e;
  if (auto e = ParseHostPort(listen, c.listenHost, c.listenPort)) return e;
  if (auto e = dec::Number(dec::Member(j, "threads"), "Config.threads", "uint32", c.threads)) return e;
  if (c.threads == 0) c.threads = 1;
  if (auto e = dec::Number(dec::Member(j, "bodyLimit"), "Config.bodyLimit", "uint64", c.bodyLimit)) return e;
  if (auto e = dec::String(dec::Member(j, "mqttBroker"), "Config.mqttBroker", broker)) return e;
  if (auto e = ParseHostPort(broker, c.mqttHost, c.mqttPort)) return e;
  // An empty host means every address when listening but is no target to connect to, so a broker
  // given as ":1883" becomes 127.0.0.1.
  if (c.mqttHost.empty()) c.mqttHost = "127.0.0.1";
  if (auto e = dec::String(dec::Member(j, "mqttPassword"), "Config.mqttPassword", c.mqttPassword)) return e;
  if (auto e = dec::String(dec::Member(j, "jwtKey"), "Config.jwtKey", c.jwtKey)) return e;
  for (auto [key, field] : {std::pair{"webUsername", &c.webUsername}, std::pair{"webPassword", &c.webPassword}}) {
    const auto& v = dec::Member(j, key);
    // A null value leaves the optional unset, which differs from an empty string: that one is
    // stored and later replaces the default.
    if (v.is_null()) continue;
    std::string s;
    if (auto e = dec::String(v, std::string("Config.") + key, s)) return e;
    *field = s;
  }
  out = std::move(c);
  return {};
}

zu::Error Init(const std::string& path) {
  std::string text;
  if (auto e = zu::ReadFile(path, text)) return e;
  return Decode(text, g_config);
}

const Config& Get() { return g_config; }

}  // namespace vorweb::zuconfig
