/*
 * Runs an external program through proc_run and translates the outcome into a RunResult with
 * Go-style errors. RunShell wraps its line in a bash call and takes the same path.
 */
#include "zucore/cmd.h"

#include <cctype>
#include <cstring>

#include "common/process.h"

namespace zu {

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult r;
  // Filled before any return, so failed starts can be logged too.
  for (const auto& a : argv) {
    if (!r.command.empty()) r.command += ' ';
    r.command += vor::shell_quote(a);
  }
  vor::ProcOptions po;
  // The shorter time wins: a 10 s limit with 3 s left in the context gives 3 s.
  po.timeout = opt.ctx ? opt.ctx->Remaining(opt.timeout) : opt.timeout;
  po.input = opt.input;
  po.merge_stderr = opt.merge_stderr;
  po.env = opt.env;
  // An ended context returns here, before any process is started.
  if (opt.ctx && opt.ctx->Done()) {
    r.err = Error::New(opt.ctx->DeadlineExceeded() ? "context deadline exceeded" : "context canceled",
                       opt.ctx->DeadlineExceeded() ? ErrKind::TimedOut : ErrKind::Other);
    return r;
  }
  vor::ProcResult p = vor::proc_run(argv, po);
  r.out = std::move(p.out);
  r.errout = std::move(p.err);
  if (!p.started) {
    bool missing = p.error.find("No such file") != std::string::npos || p.error.find("not found") != std::string::npos;
    if (missing) {
      r.err = Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", argv.empty() ? "" : argv[0]),
                         ErrKind::NotFound);
    } else {
      r.err = Error::New(fmt::format("exec: {}", p.error));
    }
  } else if (p.timed_out) {
    // Tested before term_signal, so a timeout keeps its own kind.
    r.err = Error::New("signal: killed", ErrKind::TimedOut);
  } else if (p.term_signal) {
    std::string name = ::strsignal(p.term_signal);
    // SIGTERM's "Terminated" becomes "signal: terminated".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    r.err = Error::New("signal: " + name);
  } else if (p.exit_code != 0) {
    r.err = Error::New(fmt::format("exit status {}", p.exit_code));
  }
  return r;
}

RunResult RunShell(std::string_view line, const RunOptions& opt) {
  return Run({"bash", "-c", std::string(line)}, opt);
}

}  // namespace zu
