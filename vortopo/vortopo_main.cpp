// vortopo: collects the LAN attachment reports of the listed devices from their brokers and
// serves them at GET /api/v1/links.
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "controller/controller.h"
#include "mqtt/mqtt.h"
#include "protocol/protocol.h"
#include "routers/routers.h"
#include "zucore/files.h"
#include "zulog/zulog.h"

int main() {
  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  ZLOG_INFO("Version: 0.0.1-1");
  std::string text;
  config::Config cfg;
  if (auto e = zu::ReadFile("/etc/vortopo.json", text)) ZLOG_FATAL("{}", e);
  if (auto e = config::Decode(text, cfg)) ZLOG_FATAL("{}", e);
  std::vector<protocol::Device> devices;
  if (auto e = zu::ReadFile("/var/vor/link_devices.json", text)) ZLOG_FATAL("{}", e);
  if (auto e = protocol::DecodeDevices(text, devices)) ZLOG_FATAL("{}", e);
  if (!cfg.enable) {
    ZLOG_INFO("enable:false,exit...");
    return 1;
  }
  ZLOG_DEBUG("config: {}", config::Describe(cfg));
  zulog::Logger().SetLevel(cfg.logLevel);

  controller::Topology* topo_ptr = nullptr;
  const char* devid = std::getenv("DEVID");
  controller::Topology topo(std::move(devices), mqtt::Factory({"vortopo", cfg.mqttPassword}, topo_ptr),
                            devid ? devid : "");
  topo_ptr = &topo;

  httplib::Server srv;
  routers::Setup(srv, topo);
  ZLOG_INFO("listen on localhost:{}", cfg.listenPort);
  std::thread http([&] {
    if (!srv.listen("0.0.0.0", cfg.listenPort)) {
      ZLOG_ERROR("listen: cannot serve on port {}", cfg.listenPort);
      std::_Exit(1);
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  srv.stop();  // waits for the requests in progress
  http.join();
  ZLOG_INFO("signal {} received, vortopo exits", sig);
  return 0;
}
