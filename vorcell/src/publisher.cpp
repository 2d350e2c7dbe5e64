/*
 * Publishes the modems' state to the local MQTT broker from one loop. Run loads the identity
 * record, starts the client, then keeps picking the timer that is due first, sends that timer's
 * snapshot through pub and lets once try the IMEIs and revisions. The subscription handler stores
 * the cloud flag and the loop reads it, which is why it is atomic, while the two sent flags belong
 * to the loop alone.
 */
#include "publisher.h"

#include <chrono>

#include "modem/modem.h"
#include "zucfgvor/zucfgvor.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zumqtt/zumqtt.h"

namespace vorcell {

using std::chrono::milliseconds;

// While the broker is away the message is dropped with a warning and not queued. For the periodic
// topics the next tick sends a fresher snapshot anyway.
void Publisher::pub(zumqtt::Client& c, const std::string& topic, int qos, bool retain, const zuprotocol::MsgType& t,
                    const std::string& cmd, const zu::ojson& body) {
  if (!c.Connected()) {
    ZLOG_WARN("mqtt has not connected");
    return;
  }
  zuprotocol::Message m{zuprotocol::NewHead("vorcell", cmd), false, body};
  std::string payload = zuprotocol::Marshal(t, m);
  if (auto e = c.Publish(topic, payload, qos, retain)) {
    ZLOG_ERROR("publish {}: {}", topic, e);
    return;
  }
  ZLOG_TRACE("{} {}", topic, payload);
}

// Needs both the broker connection and the cloud link. Each list waits until every driver has its
// value, so it goes out whole; skipped slots count as ready.
void Publisher::once(zumqtt::Client& c) {
  if (!c.Connected() || !cloud_.load()) return;
  if (!imei_sent_ && svc_.HasAllIMEIs()) {
    pub(c, zuprotocol::TMnetworkModemIMEI(), 0, true, zuprotocol::PMnetworkModemIMEI, "network_modem_imei", svc_.GetIMEIs());
    imei_sent_ = true;
  }
  if (!revision_sent_ && svc_.HasAllRevisions()) {
    // Built here and not through pub, because pub makes a new head on each call.
    zuprotocol::Message m{zuprotocol::NewHead("vorcell", "network_modem_revision"), false, svc_.GetRevisions()};
    std::string payload = zuprotocol::Marshal(zuprotocol::PMNnetworkModemRevision, m);
    // One message, the same uuid and time, on both topics.
    if (auto e = c.Publish(zuprotocol::TMnetworkModemRevision(), payload, 0, true)) ZLOG_ERROR("{}", e);
    if (auto e = c.Publish(zuprotocol::TNnetworkModemRevision(), payload, 2, false)) ZLOG_ERROR("{}", e);
    revision_sent_ = true;
  }
}

void Publisher::Run(const zu::Context& ctx) {
  zucfgvor::Vor vor = zucfgvor::New();
  // Covers the early returns below as well as the normal end.
  auto release = zu::Defer([&] { vor.Unload(); });
  if (auto e = vor.Load()) {
    ZLOG_ERROR("{}", e);
    return;
  }
  if (auto e = zuprotocol::SetDevId(vor.GetDevID())) {
    ZLOG_ERROR("{}", e);
    return;
  }
  zumqtt::Options o;
  o.client_id = o.username = "vorcell";
  o.password = password_;
  o.keepalive_s = 30;
  o.connect_wait = milliseconds(0);
  o.retry = modem::Scaled(milliseconds(3000));
  zumqtt::Client c(o);
  const std::string state_topic = "local/devid/" + vor.GetDevID() + "/msg/connection/state";
  c.SetOnConnect([] { ZLOG_INFO("Connected"); });
  // Any payload other than "1" clears the flag again, so once holds back while the link is down.
  c.Subscribe(state_topic, 1, [this](const std::string& topic, const std::string& payload) {
    ZLOG_INFO("{} {}", topic, payload);
    cloud_.store(LinkUp(payload));
  });
  c.SetDefaultHandler([](const std::string& topic, const std::string& payload) {
    ZLOG_INFO("Received message: {} from topic: {}", payload, topic);
  });
  // The client connects in the background and retries every 3 s on its own.
  (void)c.Start();

  struct Tick {
    milliseconds period;
    int kind;
    std::chrono::steady_clock::time_point next;
  };
  // The R kinds send the same body as their partners, but on the TR topics and every 10 s.
  enum { IMSI, RIMSI, STATUS, RSTATUS, SPEED, RSPEED };
  auto now = std::chrono::steady_clock::now();
  std::vector<Tick> ticks = {{milliseconds(3000), IMSI, {}},    {milliseconds(10000), RIMSI, {}},
                             {milliseconds(1000), STATUS, {}},  {milliseconds(10000), RSTATUS, {}},
                             {milliseconds(1000), SPEED, {}},   {milliseconds(10000), RSPEED, {}}};
  for (auto& t : ticks) {
    t.period = modem::Scaled(t.period);
    // The first message of each kind comes one full period after the start, not at once.
    t.next = now + t.period;
  }
  while (!ctx.Done()) {
    // On a tie min_element takes the earlier table row: 3 s after the start IMSI goes out before
    // STATUS and SPEED.
    auto it = std::min_element(ticks.begin(), ticks.end(), [](const Tick& a, const Tick& b) { return a.next < b.next; });
    auto wait = it->next - std::chrono::steady_clock::now();
    // The cast cuts off the fraction, so 1 ms is added to avoid waking early: 2.7 ms left becomes
    // a wait of 3 ms. A true result means the context ended.
    if (wait.count() > 0 && ctx.Wait(std::chrono::duration_cast<milliseconds>(wait) + milliseconds(1))) break;
    it->next += it->period;
    // Ticks missed during a stall are skipped, not sent in a burst. With a 1000 ms period, a tick
    // due at 5000 but handled at 7300 would next be due at 6000, so it is moved to 8300.
    if (it->next < std::chrono::steady_clock::now()) it->next = std::chrono::steady_clock::now() + it->period;
    switch (it->kind) {
      case IMSI: pub(c, zuprotocol::TMnetworkModemIMSI(), 0, false, zuprotocol::PMRnetworkModemIMSI, "network_modem_imsi", svc_.GetIMSIs()); break;
      case RIMSI: pub(c, zuprotocol::TRnetworkModemIMSI(), 0, false, zuprotocol::PMRnetworkModemIMSI, "network_modem_imsi", svc_.GetIMSIs()); break;
      case STATUS: pub(c, zuprotocol::TMnetworkModemStatus(), 0, false, zuprotocol::PMRnetworkModemStatus, "network_modem_status", svc_.GetStatus()); break;
      case RSTATUS: pub(c, zuprotocol::TRnetworkModemStatus(), 0, false, zuprotocol::PMRnetworkModemStatus, "network_modem_status", svc_.GetStatus()); break;
      case SPEED: pub(c, zuprotocol::TMnetworkModemStatusSpeed(), 0, false, zuprotocol::PMRnetworkModemStatusSpeed, "network_modem_status_speed", svc_.GetSpeeds()); break;
      case RSPEED: pub(c, zuprotocol::TRnetworkModemStatusSpeed(), 0, false, zuprotocol::PMRnetworkModemStatusSpeed, "network_modem_status_speed", svc_.GetSpeeds()); break;
    }
    once(c);
  }
  ZLOG_INFO("ctx.Done()");
  ZLOG_INFO("stoped");
  c.Stop();
}

}  // namespace vorcell
