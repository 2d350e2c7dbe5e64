// vorifcfg generate|apply [path.json] | --version
#include <cstdio>
#include <string>
#include <vector>

#include "command/command.h"
#include "zuconfig/zuconfig.h"
#include "zulogcli/zulogcli.h"

namespace {

// The order matters: the logger needs the level from the settings. Arguments come last, so a
// settings error is reported even when the command line is wrong too.
zu::Error globalInit(const std::vector<std::string>& args) {
  if (zu::Error e = vorifcfg::zuconfig::Init()) return e;
  if (zu::Error e = zulogcli::Init("/var/log", "vorifcfg", vorifcfg::zuconfig::Config().logLevel)) return e;
  return vorifcfg::command::Init(args);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (zu::Error e = globalInit(args)) {
    // Uses printf because the failure may come before the logger is set up.
    std::printf("init failed:\n%s\n", e.text().c_str());
    return 1;
  }
  return vorifcfg::command::Cmd().Exec();
}
