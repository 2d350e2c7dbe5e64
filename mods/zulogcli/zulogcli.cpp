/*
 * Provides one process-wide logger that starts with a plain formatter on standard error and is
 * switched by Init to dated lines in a yearly file. The console echo happens inside the dated
 * formatter, which the logger calls under its mutex and only for enabled entries, so echoes keep
 * the order of the file's lines.
 */
#include "zulogcli/zulogcli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/file_atomic.h"
#include "zucore/gofmt.h"

namespace zulogcli {
namespace {

std::string local_time(std::chrono::system_clock::time_point t, const char* form) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit, which would give an empty string; the forms
  // used here need about 19 to 24 characters.
  size_t n = std::strftime(buf, sizeof buf, form, &tm);
  return std::string(buf, n);
}

// The plain form used before Init.
class DefaultFormatter : public zulog::Formatter {
 public:
  std::string Format(const zulog::Entry& e) override {
    return fmt::format("time=\"{}\" level={} msg={}\n", local_time(e.time, "%Y-%m-%dT%H:%M:%S%z"),
                       zulog::LevelName(e.level), zu::Quote(e.message));
  }
};

}  // namespace

ZUCliformatter::ZUCliformatter(int echo_fd) : echo_fd_(echo_fd) {}

std::string ZUCliformatter::Format(const zulog::Entry& e) {
  // Lower numbers are more severe, so this takes panic to info and leaves debug and trace to the
  // file.
  if (e.level <= zulog::Info) {
    std::string echo = e.message + "\n";
    ssize_t w = ::write(echo_fd_, echo.data(), echo.size());
    (void)w;  // a failed echo is not reported
  }
  return fmt::format("{} {:>5.5} {}:{} {}() {}\n", local_time(e.time, "%Y-%m-%d %H:%M:%S"),
                     zulog::LevelName(e.level), zulog::BaseName(e.file), e.line,
                     zulog::FunctionSuffix(e.function), e.message);
}

zulog::LoggerT& Logger() {
  static zulog::LoggerT* l =
      new zulog::LoggerT(zulog::Info, std::make_unique<DefaultFormatter>(), STDERR_FILENO);
  return *l;
}

std::string LogFileName(std::string_view dir, std::string_view name, int year) {
  return fmt::format("{}/{}_{:04d}.log", dir, zulog::BaseName(name), year);
}

zu::Error Init(std::string_view dir, std::string_view name, unsigned level, int echo_fd) {
  std::string d(dir);
  // 0755 / 0644: a log file is not for others to write.
  if (vor::dir_create_all(d, 0755) != 0) {
    // errno is read before anything is logged, since logging makes calls that can change it.
    zu::Error e = zu::ErrnoError("mkdir", d, errno);
    ZCLI_ERROR("{}", e);
    return e;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900. The year is fixed here, so a process running past New Year keeps
  // writing to the old year's file.
  std::string path = LogFileName(dir, name, tm.tm_year + 1900);
  // O_APPEND puts each write at the current end of the file, keeping earlier lines; O_CLOEXEC
  // keeps the descriptor out of programs started with exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    zu::Error e = zu::ErrnoError("open", path, errno);
    ZCLI_ERROR("{}", e);
    return e;
  }
  // The logger is touched only after both steps that can fail. Each setter acts separately, so a
  // line logged by another thread meanwhile may have the new form but the old output.
  auto& l = Logger();
  l.SetLevel(level);
  l.SetFormatter(std::make_unique<ZUCliformatter>(echo_fd));
  l.SetOutputFd(fd);  // stays open until the process ends
  return {};
}

}  // namespace zulogcli
