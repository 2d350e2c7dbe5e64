/*
 * Checks the command line, keeps the action and path in one process-wide object, and runs them
 * against the stored record. Init has to succeed before Exec, which works only from what Init
 * stored. Exec loads the record before it looks at the action, so even the version needs a
 * readable record, and it turns an error into a log line and exit status 1.
 */
#include "command/command.h"

#include <cstdio>

#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/modlock.h"
#include "zulogcli/zulogcli.h"

namespace vorifcfg::command {

namespace {
const std::vector<std::string> kActions = {"generate", "apply"};
}

Command& Cmd() {
  static Command c;
  return c;
}

std::string Usage() {
  std::string joined;
  for (size_t i = 0; i < kActions.size(); ++i) joined += (i ? "|" : "") + kActions[i];
  return "Usage:\n\tvorifcfg <" + joined + "> [path.json]";
}

zu::Error checkValidsArgs(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return zu::Error::New(Usage());
  const std::string& a = args[1];
  if (a != "--version" && a != kActions[0] && a != kActions[1]) return zu::Error::New(Usage());
  return {};
}

zu::Error Init(const std::vector<std::string>& args) {
  if (zu::Error e = checkValidsArgs(args)) return e;
  Cmd().action = args[1];
  Cmd().path = args.size() == 3 ? args[2] : std::string();
  return {};
}

int Command::Exec() const {
  vor::ifcfg::Vorifcfg rec;
  // Unload runs on each way out, also after a failed Load.
  auto done = zu::Defer([&] { rec.Unload(); });
  zu::Error err = rec.Load();
  if (!err) {
    if (action == "--version") {
      std::printf("vorifcfg %s\n", kVersion);
      std::fflush(stdout);
      return 0;
    }
    err = action == "apply" ? rec.GenerateAndApply(path) : rec.Generate(path);
  }
  if (err) {
    ZCLI_ERROR("failed:{}", err);
    return 1;
  }
  ZCLI_INFO("finished");
  return 0;
}

}  // namespace vorifcfg::command
