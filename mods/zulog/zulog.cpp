/*
 * Turns log entries into single text lines and writes them to a descriptor or a sink. The level is
 * tested first without the mutex; formatting and output then happen under it, as does replacing
 * the formatter or output. Fatal and panic entries end the process only after the line is out and
 * the mutex released.
 */
#include "zulog/zulog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zulog {

std::string_view LevelName(unsigned level) {
  // Indexed by level, so the order must match the Level values.
  static const std::string_view names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return level <= Trace ? names[level] : "unknown";
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "///" has been trimmed to "/" here; without this return the code below would give an empty
  // name.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FunctionSuffix(std::string_view name) {
  // Scanning from the end lets a "/" stop the search before a dot in an earlier path part:
  // "a/b.c/d" gives "", "x.y" gives ".y".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') return "";
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return "";
}

std::string ZUformatter::Format(const Entry& e) {
  std::string_view lv = LevelName(e.level);
  if (uncut_) return fmt::format("{:>5} {}:{} {}() {}\n", lv, BaseName(e.file), e.line, FunctionSuffix(e.function), e.message);
  return fmt::format("{:>5.5} {}:{} {}() {}\n", lv, BaseName(e.file), e.line, FunctionSuffix(e.function), e.message);
}

LoggerT::LoggerT(unsigned level, std::unique_ptr<Formatter> f, int fd)
    : level_(level), formatter_(std::move(f)), fd_(fd) {}

void LoggerT::SetFormatter(std::unique_ptr<Formatter> f) {
  std::lock_guard<std::mutex> g(mu_);
  formatter_ = std::move(f);
}

void LoggerT::SetOutputFd(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  fd_ = fd;
  // Log prefers a sink to the descriptor, so the sink must go for `fd_` to take effect. The old
  // descriptor is not closed.
  sink_ = nullptr;
}

void LoggerT::SetSink(Sink s) {
  std::lock_guard<std::mutex> g(mu_);
  sink_ = std::move(s);
}

void LoggerT::Log(Entry e) {
  if (!Enabled(e.level)) return;
  {
    // The sink and the formatter run with the mutex held, so neither may log to this same logger.
    std::lock_guard<std::mutex> g(mu_);
    std::string line = formatter_->Format(e);
    if (sink_) {
      sink_(line);
    } else {
      const char* p = line.data();
      size_t n = line.size();
      // write may take only part of the line; the loop goes on with the rest.
      while (n > 0) {  // a failed write is not reported
        ssize_t w = ::write(fd_, p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
      }
    }
  }
  // Exit handlers may log, so the mutex must be free by now. A fatal entry filtered out at level 0
  // has already returned and does not end the process.
  if (e.level == Fatal) std::exit(1);
  if (e.level == Panic) std::abort();
}

std::unique_ptr<LoggerT> New(std::string_view, unsigned level) {
  return std::make_unique<LoggerT>(level, std::make_unique<ZUformatter>(), STDERR_FILENO);
}

LoggerT& Logger() {
  static LoggerT* l = New("", Info).release();  // never destroyed: logging works until exit
  return *l;
}

void UseBrokerFormat() { Logger().SetFormatter(std::make_unique<ZUformatter>(true)); }

}  // namespace zulog
