// Untrusted wire input: MQTT payloads of every message type and web tokens.
#include <cstdint>
#include <string>
#include <string_view>

#include "zujwt/zujwt.h"
#include "zulog/zulog.h"
#include "zuprotocol/zuprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zulog::Logger().SetLevel(zulog::Trace);
    zulog::Logger().SetSink([](std::string_view) {});
    return true;
  }();
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zuprotocol::Message m;
  for (const auto& t : {zuprotocol::PCconfigUpdate, zuprotocol::PRaggrStatus, zuprotocol::PRdeviceTraffic}) {
    (void)zuprotocol::Unmarshal(text, t, m);
  }
  auto p = zujwt::ParseToken(text);
  (void)p;
  auto r = zujwt::RefreshToken(text, text);
  (void)r;
  return 0;
}
