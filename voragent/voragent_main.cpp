// voragent: the device's cloud management agent (a long-running service).
#include <csignal>
#include <cstdio>

#include "voragent/agent.h"
#include "zulog/zulog.h"

int main() {
  voragent::Settings settings;
  if (auto e = voragent::Init(voragent::kSettingsPath, settings)) {
    // The service manager restarts a failed service; a clean exit would hide the fault.
    std::fprintf(stderr, "voragent: settings %s: %s\n", voragent::kSettingsPath, e.text().c_str());
    return 1;
  }
  zulog::Logger().SetLevel(settings.logLevel);
  ZLOG_INFO("Version: {}", voragent::kVersion);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread made from here on inherits it

  auto [root, cancel] = zu::Context::Background().WithCancel();
  auto* agent = new voragent::Agent(settings);  // lives until the process ends
  voragent::TaskGroup tasks;
  tasks.Go([&, root = root] { agent->Run(root, tasks); });

  int sig = 0;
  sigwait(&set, &sig);
  ZLOG_INFO("get signal {}, cancel all tasks", sig);
  cancel();
  tasks.Wait();
  return 0;
}
