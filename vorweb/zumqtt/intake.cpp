/*
 * Feeds the status stores of zustatus from MQTT messages. A helper loads the device identity,
 * builds the client and registers its handlers; Run then starts the client, waits for cancellation
 * and stops it. Each subscribed topic hands its payload to one zustatus parser, and a parse error
 * is only logged, so one bad message does not end the intake.
 */
#include "zumqtt/intake.h"

#include <memory>

#include "zucfgvor/zucfgvor.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zumqtt/zumqtt.h"
#include "zuprotocol/zuprotocol.h"
#include "zustatus/zustatus.h"

namespace vorweb::zumqtt {

namespace {

std::unique_ptr<::zumqtt::Client> initMQTT(const Settings& s) {
  {
    zucfgvor::Vor vor = zucfgvor::New();
    auto done = zu::Defer([&] { vor.Unload(); });
    if (auto e = vor.Load()) {
      ZLOG_ERROR("{}", e);
      return nullptr;
    }
    // Device id and role go in before the topic functions below are called, because the topics are
    // built from them. A refused id is logged and the setup goes on.
    if (auto e = zuprotocol::SetDevId(vor.GetDevID())) ZLOG_ERROR("{}", e);
    zuprotocol::SetRole(vor.GetRole());
  }
  ::zumqtt::Options o;
  o.host = s.host;
  o.port = s.port;
  o.client_id = o.username = "vorweb";
  o.password = s.password;
  o.keepalive_s = 30;
  o.connect_wait = std::chrono::milliseconds(0);
  auto c = std::make_unique<::zumqtt::Client>(o);
  c->SetDefaultHandler([](const std::string& topic, const std::string& payload) {
    ZLOG_DEBUG("Received message: {} from topic: {}", payload, topic);
  });
  c->SetOnConnect([] { ZLOG_INFO("Connected"); });
  // Handlers are registered here, before Run calls Start, so they are in place when the first
  // connection comes up.
  c->Subscribe(zuprotocol::TMnetworkModemIMSI(), 1, [](const std::string& topic, const std::string& payload) {
    ZLOG_DEBUG("{} {}", topic, payload);
    if (auto e = zustatus::ParseModemImsi(payload)) ZLOG_ERROR("{}", e);
  });
  c->Subscribe(zuprotocol::TMnetworkModemStatus(), 1, [](const std::string& topic, const std::string& payload) {
    ZLOG_DEBUG("{} {}", topic, payload);
    if (auto e = zustatus::ParseModemStatus(payload)) ZLOG_ERROR("{}", e);
  });
  c->Subscribe(zuprotocol::TRaggrStatus(), 0, [](const std::string& topic, const std::string& payload) {
    ZLOG_DEBUG("{} {}", topic, payload);
    if (auto e = zustatus::ParseAggrStatus(payload)) ZLOG_DEBUG("{}", e);
  });
  return c;
}

}  // namespace

void Run(zu::Context ctx, Settings s) {
  auto client = initMQTT(s);
  if (client) {
    ZLOG_INFO("connecting {}:{}", s.host, s.port);
    // The client retries every 3 s by itself while disconnected.
    if (auto e = client->Start(); e && !e.Is(zu::ErrKind::TimedOut)) ZLOG_WARN("Connect lost: {}", e);
  }
  while (!ctx.Done()) ctx.Wait(std::chrono::seconds(3));
  ZLOG_INFO("mqtt task end");
  if (client) client->Stop();
}

}  // namespace vorweb::zumqtt
