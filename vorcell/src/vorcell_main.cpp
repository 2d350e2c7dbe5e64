// vorcell: brings the device's cellular modems up, keeps them up and reports them over
// the local MQTT broker.  No arguments; settings in /etc/vorcell.json.
//
// Test hooks from the environment (a service unit sets none of them):
// VORCELL_TIME_SCALE (0 < s <= 1) shrinks every wait; VORCELL_LOG_ROOT moves the helper
// programs' log folders away from /tmp.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "modem/dial.h"
#include "modem/modem.h"
#include "publisher.h"
#include "zucfg.h"
#include "zulog/zulog.h"
#include "zumodem.h"

int main() {
  if (const char* s = std::getenv("VORCELL_TIME_SCALE")) modem::SetTimeScale(std::strtod(s, nullptr));
  if (const char* r = std::getenv("VORCELL_LOG_ROOT"); r && *r == '/') modem::SetLogRoot(r);

  zucfg::Config cfg;
  if (auto e = zucfg::Init(zucfg::kPath, cfg)) {
    // A settings failure used to end the process with status 0, as if all went well.
    ZLOG_ERROR("settings: {}", e);
    return 1;
  }
  zulog::Logger().SetLevel(cfg.logLevel);
  ZLOG_INFO("Version: 1.3.13-1");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask
  signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  std::thread waiter([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    ZLOG_INFO("signal {} arrived, cancelling the context", sig);
    cancel();
  });

  zumodem::Service svc;
  svc.InitAndRun(ctx, cfg.logLevel, cfg.modems);
  vorcell::Publisher pub(svc, cfg.mqttPassword);
  std::thread pt([&] { pub.Run(ctx); });

  waiter.join();
  pt.join();
  svc.Wait();
  return 0;
}
