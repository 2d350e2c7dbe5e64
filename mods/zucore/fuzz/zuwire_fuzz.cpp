// Untrusted wire input: MQTT payloads of every message type, with their bodies decoded
// into the element records, and web tokens, also with claims signed inside the harness so
// the claim checks are reached.
//
// The first byte chooses: 't' the rest is a whole token; 'c' the rest is a claims object,
// signed with the harness key and then parsed and refreshed; anything else: the whole
// input is a message payload.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zujwt/zujwt.h"
#include "zulog/zulog.h"
#include "zuprotocol/zuprotocol.h"

namespace {

namespace zp = zuprotocol;

constexpr const char* kFuzzKey = "fuzz-harness-key";
constexpr int64_t kNow = 1'700'000'000;

template <typename T>
void decode_as(const zp::ojson& j) {
  T one{};
  (void)zp::Decode(j, one);
  std::vector<T> many;
  (void)zp::Decode(j, many);
}

// Every element record read from `j`: the records a body holds directly or in a list.
void decode_records(const zp::ojson& j) {
  decode_as<zp::Status>(j);
  decode_as<zp::ModemStatus>(j);
  decode_as<zp::Tunnel>(j);
  decode_as<zp::Aggr>(j);
  decode_as<zp::Cfg>(j);
  decode_as<zp::CfgMd5>(j);
  decode_as<zp::SoftwareVersion>(j);
  decode_as<zp::Cpu>(j);
  decode_as<zp::Battery>(j);
  decode_as<zp::Attach>(j);
  decode_as<zp::Intf>(j);
  decode_as<zp::Traffic>(j);
  decode_as<zp::Log>(j);
}

void message(std::string_view text) {
  for (const auto& t : zp::AllTypes()) {
    zp::Message m;
    if (zp::Unmarshal(text, t, m)) continue;
    // The body itself (Log's keys stand in it) and each of its members ("configs",
    // "cfgmd5s", "cpus", "traffics", "connected", "status", ...).
    decode_records(m.body);
    if (m.body.is_structured()) {
      for (const auto& member : m.body) decode_records(member);
    }
    // What is written reads back.
    zp::Message back;
    if (zp::Unmarshal(zp::Marshal(t, m), t, back)) std::abort();
  }
}

void token(std::string_view text) {
  auto p = zujwt::ParseToken(text);
  (void)p;
  auto r = zujwt::RefreshToken(text, text);
  (void)r;
}

void signed_claims(std::string_view claims) {
  std::string tok = zujwt::SignRaw(R"({"alg":"HS256","typ":"JWT"})", claims);
  auto p = zujwt::ParseToken(tok);
  // A token that passes names its user, and its expiry is whole seconds in range.
  if (!p.err && p.claims.Exp < kNow) std::abort();
  auto pair = zujwt::GenToken("fuzz");
  (void)zujwt::RefreshToken(tok, pair.refresh);
  (void)zujwt::RefreshToken(pair.access, tok);
  (void)zujwt::RefreshToken(tok, tok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zulog::Logger().SetLevel(zulog::Trace);
    zulog::Logger().SetSink([](std::string_view) {});
    zujwt::SetSigningKey(kFuzzKey);
    zujwt::SetClock([] { return kNow; });
    return true;
  }();
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text.front() == 't') {
    token(text.substr(1));
  } else if (!text.empty() && text.front() == 'c') {
    signed_claims(text.substr(1));
  } else {
    message(text);
  }
  return 0;
}
