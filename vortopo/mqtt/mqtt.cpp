/*
 * Wraps one zumqtt client as a link of the topology and supplies the factory that makes such
 * links. The constructor sets up the subscription and the handlers; Connect then starts the
 * client, once. Reports on the link topic go straight to the topology, while other messages end in
 * the debug log.
 */
#include "mqtt/mqtt.h"

#include <atomic>
#include <chrono>

#include "zulog/zulog.h"
#include "zumqtt/zumqtt.h"

namespace mqtt {
namespace {

class MqttLink : public controller::Link {
 public:
  MqttLink(const protocol::Wan& wan, const std::string& client_id, const Options& o, controller::Topology* topo)
      : host_(wan.ip), port_(wan.port), client_(options(wan, client_id, o)) {
    client_.Subscribe(kLinkTopic, 0, [topo](const std::string& t, const std::string& m) { topo->OnReport(t, m); });
    client_.SetDefaultHandler([](const std::string& t, const std::string& m) {
      ZLOG_DEBUG("Received message: {} from topic: {}", m, t);
    });
    client_.SetOnConnect([this] { ZLOG_INFO("Connected {}:{}", host_, port_); });
  }
  bool Connected() const override { return client_.Connected(); }
  void Connect() override {
    // The client retries by itself once started; a second request has nothing to add.
    if (started_.exchange(true)) return;
    ZLOG_INFO("connecting {}:{}", host_, port_);
    (void)client_.Start();  // returns at once (no wait for the first connection)
  }

 private:
  static zumqtt::Options options(const protocol::Wan& wan, const std::string& client_id, const Options& o) {
    zumqtt::Options z;
    z.host = wan.ip;
    z.port = wan.port;
    z.client_id = client_id;
    z.username = o.username;
    z.password = o.password;
    z.keepalive_s = 30;
    z.connect_wait = std::chrono::milliseconds(0);
    return z;
  }
  std::string host_;
  int port_;
  // Its connect callback reads host_ and port_ through `this`, so it is declared after them and
  // destroyed before them.
  zumqtt::Client client_;
  std::atomic<bool> started_{false};
};

}  // namespace

// The pointer is taken by reference because the topology needs this factory before it exists
// itself. The value is read when a link is made, so the caller must have set it by then and keep
// the variable alive as long as the factory.
controller::LinkFactory Factory(Options o, controller::Topology*& topo) {
  return [o, &topo](const protocol::Wan& wan, const std::string& client_id) -> std::unique_ptr<controller::Link> {
    return std::make_unique<MqttLink>(wan, client_id, o, topo);
  };
}

}  // namespace mqtt
