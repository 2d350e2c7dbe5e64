// The process logger of every management program (module zulog).  Lines go to standard
// error as "%5.5s %s:%d %s() %s\n": level name right-aligned and cut to 5 columns, base
// name of the calling file, line, "." plus the calling function's name, message.
//
//   ZLOG_INFO("load {}: {}", path, err);     // fmt-style message, written at level info
//   zulog::Logger().SetLevel(settings.logLevel);
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; a message is
// written when its level is at most the logger's level (4 at start).  A fatal message is
// written and then ends the process with exit status 1; a panic message aborts.
// Arguments are not evaluated for a message that is filtered out.  Never log a secret.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zulog {

enum Level : unsigned { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic" .. "trace"; "unknown" outside 0..6.
std::string_view LevelName(unsigned level);

// One log entry: level, message, time and caller.
struct Entry {
  unsigned level = Info;
  std::string message;
  std::chrono::system_clock::time_point time;
  std::string_view file;      // caller's source path
  int line = 0;
  std::string function;       // caller's qualified function name ("zucfgvor.Vor.Load")
};

// Base name of a path: trailing "/" removed, then the part after the last "/";
// "" gives ".", "///" gives "/".
std::string BaseName(std::string_view path);
// The caller function's suffix: from the last "." (after the last "/") to the end, the
// "." included; "" when there is none.
std::string FunctionSuffix(std::string_view qualified);

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One whole line, ending in "\n".  Never fails.
  virtual std::string Format(const Entry& e) = 0;
};

// The standard line; `uncut` is vorbroker's form ("%5s": the level padded, never cut).
class ZUformatter : public Formatter {
 public:
  explicit ZUformatter(bool uncut = false) : uncut_(uncut) {}
  std::string Format(const Entry& e) override;

 private:
  bool uncut_;
};

// A levelled logger: one formatter, one output; whole lines are written at once, so the
// lines of concurrent callers never interleave.  Any thread.
class LoggerT {
 public:
  using Sink = std::function<void(std::string_view line)>;
  LoggerT(unsigned level, std::unique_ptr<Formatter> f, int fd);

  void SetLevel(unsigned level) { level_.store(level, std::memory_order_relaxed); }
  unsigned GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(unsigned level) const { return level <= GetLevel(); }

  // Replace the formatter / the output (a file descriptor, or a sink for tests).
  void SetFormatter(std::unique_ptr<Formatter> f);
  void SetOutputFd(int fd);
  void SetSink(Sink s);

  // Writes the entry when its level is enabled; fatal ends the process, panic aborts.
  void Log(Entry e);
  // Formats and logs; used by the ZLOG_* macros.
  template <typename... Args>
  void Logf(unsigned level, std::string_view file, int line, std::string_view func,
            fmt::format_string<Args...> f, Args&&... args) {
    if (!Enabled(level)) return;
    Entry e;
    e.level = level;
    e.message = fmt::format(f, std::forward<Args>(args)...);
    e.time = std::chrono::system_clock::now();
    e.file = file;
    e.line = line;
    e.function.reserve(func.size() + 1);
    e.function += '.';  // the log macros give the function's own name
    e.function += func;
    Log(std::move(e));
  }

 private:
  std::atomic<unsigned> level_;
  std::mutex mu_;
  std::unique_ptr<Formatter> formatter_;
  int fd_;
  Sink sink_;
};

// A new logger on standard error with ZUformatter and the given level.  The program path
// has no effect on the output.
std::unique_ptr<LoggerT> New(std::string_view program, unsigned level);

// The process logger, made at first use at level 4; lives for the whole process.
LoggerT& Logger();

// Makes the process logger print vorbroker's uncut level names.
void UseBrokerFormat();

}  // namespace zulog

// The function text of a log call: "." plus the function's own name.
#define ZLOG_FUNC_ (std::string_view(__func__))

#define ZLOG_AT(logger, level, ...) \
  do { \
    auto& zlog_l_ = (logger); \
    if (zlog_l_.Enabled(level)) zlog_l_.Logf(level, __FILE__, __LINE__, ZLOG_FUNC_, __VA_ARGS__); \
  } while (0)

#define ZLOG_PANIC(...) ZLOG_AT(::zulog::Logger(), ::zulog::Panic, __VA_ARGS__)
#define ZLOG_FATAL(...) ZLOG_AT(::zulog::Logger(), ::zulog::Fatal, __VA_ARGS__)
#define ZLOG_ERROR(...) ZLOG_AT(::zulog::Logger(), ::zulog::Error, __VA_ARGS__)
#define ZLOG_WARN(...) ZLOG_AT(::zulog::Logger(), ::zulog::Warning, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG_AT(::zulog::Logger(), ::zulog::Info, __VA_ARGS__)
#define ZLOG_DEBUG(...) ZLOG_AT(::zulog::Logger(), ::zulog::Debug, __VA_ARGS__)
#define ZLOG_TRACE(...) ZLOG_AT(::zulog::Logger(), ::zulog::Trace, __VA_ARGS__)
