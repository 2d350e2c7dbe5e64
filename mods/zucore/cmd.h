// The management side's command layer over the project's one process runner
// (common/process.h): Go-style error values and texts for the Parts' log lines.
//
//   auto r = zu::Run({"ip", "-j", "addr", "show", "dev", ifname}, zu::RunOptions{}.Limit(5s));
//   if (r.err) ZLOG_WARN("{} -> {}[{}]", r.command, r.err, zu::Quote(r.out));
//   auto s = zu::RunShell("systemctl is-enabled vorbond.service | grep -E 'disabled|masked' "
//                         "|| systemctl restart vorbond.service", zu::RunOptions{}.Limit(20s));
//
// Values from files, requests or the network go only into Run's argument list; RunShell
// is for fixed lines of the program and lines the environment supplies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/context.h"
#include "zucore/error.h"

namespace zu {

struct RunOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  const Context* ctx = nullptr;  // also bounded by this context's deadline (when given)
  std::string input;             // fed to standard input
  bool merge_stderr = false;     // standard error into `out`, in order (Go's CombinedOutput)
  std::vector<std::string> env;  // extra NAME=value entries

  RunOptions& Limit(std::chrono::milliseconds d) {
    timeout = d;
    return *this;
  }
  RunOptions& Within(const Context& c) {
    ctx = &c;
    return *this;
  }
  RunOptions& Input(std::string in) {
    input = std::move(in);
    return *this;
  }
  RunOptions& Combined() {
    merge_stderr = true;
    return *this;
  }
};

struct RunResult {
  std::string command;  // the command as one shell-quoted line, for logs
  std::string out;      // standard output (and standard error when combined)
  std::string errout;   // standard error when not combined
  // No error after exit status 0.  Else Go's texts: "exit status 3", "signal: killed"
  // (kind TimedOut when the time limit or the context's deadline ended it),
  // `exec: "ipx": executable file not found in $PATH` (kind NotFound).
  Error err;
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opt = {});
// "bash -c <line>": only for fixed texts and environment-supplied shell lines.
RunResult RunShell(std::string_view line, const RunOptions& opt = {});

}  // namespace zu
