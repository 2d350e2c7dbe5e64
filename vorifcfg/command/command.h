// The command line of vorifcfg: one action ("generate", "apply" or "--version") and an
// optional record path.
#pragma once

#include <string>
#include <vector>

#include "zucore/error.h"

namespace vorifcfg::command {

inline constexpr const char* kVersion = "Version: 3.1.6-1";

struct Command {
  std::string action;
  std::string path;  // empty: the default record file

  // Loads the record, runs the action and logs the outcome; returns the exit status.
  int Exec() const;
};

// The process-wide command, filled by Init.
Command& Cmd();

// "Usage:\n\tvorifcfg <generate|apply> [path.json]"
std::string Usage();
// The argument list (program name included) must hold 2 or 3 entries and name an action.
zu::Error checkValidsArgs(const std::vector<std::string>& args);
// Checks the arguments, then stores the action and the path.
zu::Error Init(const std::vector<std::string>& args);

}  // namespace vorifcfg::command
