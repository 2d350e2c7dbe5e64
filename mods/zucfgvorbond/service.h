// Restart of the data plane's service after one of its files changed.  Shared by the
// data-plane editor, the NAT writer and the forwarding-table writer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zucore/cmd.h"

namespace zucfgvorbond {

// The fixed line that restarts vorbond unless the service manager reports it disabled or
// masked (a failing status query restarts it too).
inline constexpr char kRestartVorbondLine[] =
    "systemctl is-enabled vorbond.service | grep -E 'disabled|masked' || systemctl restart vorbond.service";
inline constexpr std::chrono::seconds kRestartVorbondTimeout{20};

// How a module runs its service commands.  `env` adds or replaces environment entries of
// the command ("PATH=..." puts a stand-in systemctl first in tests).
struct CommandEnv {
  std::vector<std::string> env;
};

// Runs `line` through "bash -c" with output and errors captured together, killed after
// `timeout` (error "signal: killed"); a non-zero exit gives "exit status N".  The line must
// be a fixed text of the program.
zu::RunResult RunFixedLine(const char* line, std::chrono::milliseconds timeout, const CommandEnv& ce);

// RunFixedLine, with a failure as the error "command <FixedLineText>: <error> => <output>".
zu::Error RunFixedLineReported(const char* line, std::chrono::milliseconds timeout, const CommandEnv& ce);

// The command as a person reads it: the resolved path of bash, "-c" and the line,
// separated by blanks (for error texts).
std::string FixedLineText(const char* line, const CommandEnv& ce);

// Line feeds removed, for one-line logs of captured output.
std::string StripLineBreaks(std::string_view s);

}  // namespace zucfgvorbond
