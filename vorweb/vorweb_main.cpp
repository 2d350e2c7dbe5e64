// vorweb: the device's local management web API.
#include <csignal>
#include <thread>
#include <vector>

#include "controller/arp.h"
#include "controller/startup.h"
#include "routers/engine.h"
#include "zucfgvor/zucfgvor.h"
#include "zuconfig/zuconfig.h"
#include "zucore/context.h"
#include "zujwt/zujwt.h"
#include "zulog/zulog.h"
#include "zumqtt/intake.h"
#include "zustatus/netspeed.h"

namespace {

using namespace vorweb;

// Steps 2 to 6 of the start: settings, logger level, background tasks.
zu::Error globalInit(const zu::Context& ctx, std::vector<std::thread>& tasks) {
  // Settings come first because every later step reads them. A failure returns before any task is
  // started, so the caller can leave with nothing to join.
  if (auto e = zuconfig::Init(zuconfig::kPath)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  const auto& cfg = zuconfig::Get();
  zulog::Logger().SetLevel(cfg.logLevel);
  zujwt::Init(cfg.jwtKey);
  // Without a configured value the setter is not called, so the built-in default stays.
  if (cfg.webUsername) zucfgvor::SetDefaultUsername(*cfg.webUsername);
  if (cfg.webPassword) zucfgvor::SetDefaultPassword(*cfg.webPassword);
  zumqtt::Settings ms;
  ms.host = cfg.mqttHost;
  ms.port = cfg.mqttPort;
  ms.password = cfg.mqttPassword;
  // Context and settings are captured by value because the thread outlives this function and its
  // locals.
  tasks.emplace_back([ctx, ms] { zumqtt::Run(ctx, ms); });
  // Init appends its own threads to the same vector, so the join loop in main covers them too.
  zustatus::SpeedManager().Init(ctx, tasks);
  tasks.emplace_back([ctx] { controller::Pinger().Run(ctx); });
  return {};
}

}  // namespace

int main() {
  // The stop signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  controller::InitStartup();

  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  std::vector<std::thread> tasks;
  if (auto e = globalInit(ctx, tasks)) {
    ZLOG_FATAL("init failed:{}\n", e);
    return 1;
  }
  ZLOG_INFO("Version: 1.7.2-1");

  const auto& cfg = zuconfig::Get();
  std::shared_ptr<const routers::Engine> engine = routers::Init(cfg.staticDir);
  routers::ServerOptions so;
  so.host = cfg.listenHost;
  so.port = cfg.listenPort;
  so.threads = cfg.threads;
  so.body_limit = cfg.bodyLimit;
  routers::Server server(engine, so);
  if (auto e = server.Bind()) {
    ZLOG_PANIC("listen: {}\n", e);
    return 1;
  }
  std::thread serving([&server] {
    // Serve also returns after a requested shutdown, so only a false result without one is
    // reported as a failure.
    if (!server.Serve() && !server.ShuttingDown()) {
      ZLOG_PANIC("listen: {}\n", "serving ended");
    }
  });

  int sig = 0;
  // Blocks the main thread until one of the three masked signals arrives.
  sigwait(&stop_set, &sig);
  ZLOG_INFO("Shutdown Server ...");
  // The HTTP side ends first, and the background tasks are cancelled only after the serving thread
  // has been joined, so they are still running while it finishes.
  server.Shutdown();
  serving.join();
  cancel();
  for (auto& t : tasks) t.join();
  ZLOG_INFO("vorweb exit");
  return 0;
}
