// The command-line logger of vorifcfg (module zulogcli): after Init, every line goes to
// the yearly file "<dir>/<name>_<year>.log" as
//   "%s %5.5s %s:%d %s() %s\n"  (local "YYYY-MM-DD hh:mm:ss", level, file:line, .func(), message)
// and the bare message of info and more severe lines is echoed on standard output.
// Before Init it writes to standard error in a plain form (time=... level=... msg="...").
//
//   if (auto e = zulogcli::Init("/var/log", argv[0], level)) return 1;
//   ZCLI_INFO("apply {}", name);
//
// The shared modules keep logging through zulog::Logger() on standard error.
#pragma once

#include <string_view>

#include "zucore/error.h"
#include "zulog/zulog.h"

namespace zulogcli {

// The dated line, with the console echo as a side effect (written to `echo_fd`).
class ZUCliformatter : public zulog::Formatter {
 public:
  explicit ZUCliformatter(int echo_fd);
  std::string Format(const zulog::Entry& e) override;

 private:
  int echo_fd_;
};

// The process-wide command-line logger.
zulog::LoggerT& Logger();

// Sets the logger up: creates `dir` (mode 0755, missing parents too), opens
// "<dir>/<basename(name)>_<year>.log" for appending (created 0644), then sets the level,
// the dated formatter and the file as the only output.  On failure logs the error at
// error level, leaves the logger as it was and returns the error.  `echo_fd` is where the
// bare messages go (standard output).
zu::Error Init(std::string_view dir, std::string_view name, unsigned level, int echo_fd = 1);

// The file name Init opens for the given directory, name and year.
std::string LogFileName(std::string_view dir, std::string_view name, int year);

}  // namespace zulogcli

#define ZCLI_FATAL(...) ZLOG_AT(::zulogcli::Logger(), ::zulog::Fatal, __VA_ARGS__)
#define ZCLI_ERROR(...) ZLOG_AT(::zulogcli::Logger(), ::zulog::Error, __VA_ARGS__)
#define ZCLI_WARN(...) ZLOG_AT(::zulogcli::Logger(), ::zulog::Warning, __VA_ARGS__)
#define ZCLI_INFO(...) ZLOG_AT(::zulogcli::Logger(), ::zulog::Info, __VA_ARGS__)
#define ZCLI_DEBUG(...) ZLOG_AT(::zulogcli::Logger(), ::zulog::Debug, __VA_ARGS__)
#define ZCLI_TRACE(...) ZLOG_AT(::zulogcli::Logger(), ::zulog::Trace, __VA_ARGS__)
