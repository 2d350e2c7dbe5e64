// The small category logger under the data plane's logging (log.h).  It reads the
// configuration language subset the programs use:
//
//   [formats]
//   simple = "%d.%us %v [%p:%U:%L] %m%n"
//   [rules]
//   my_cat.0 "/var/log/vorbond.log", 20M*1; simple
//
// Formats: %d (local "YYYY-MM-DD HH:MM:SS"), %d(strftime text), %us (six-digit
// microseconds), %ms (three-digit milliseconds), %v/%V (level name lower/upper case),
// %p (process id), %t (thread id), %F (source file), %U (function), %L (line), %m
// (message), %n (new line), %% (a percent sign).
// Rules: <category>.<level> where the level is a number (20 DEBUG ... 100 ERROR), a level
// name or '*'; an output that is a quoted file path with an optional rotation
// ", <size>[K|M|G][*<files kept>]", or >stdout / >stderr; then "; <format name>" (a
// rule without one uses the default format).  '#' starts a comment line.
//
// Each line is formatted into a thread-local buffer and written with one write(2) on an
// O_APPEND descriptor, so lines from several threads or processes never interleave.
// Messages longer than `kLogLineMax` are cut (the line still ends with its new line).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vor {

// Levels of the category logger; the data plane maps its LogLevel to 20 * (level + 1).
inline constexpr int kZlogLevelDebug = 20;
inline constexpr int kZlogLevelInfo = 40;
inline constexpr int kZlogLevelNotice = 60;
inline constexpr int kZlogLevelWarn = 80;
inline constexpr int kZlogLevelError = 100;
inline constexpr int kZlogLevelFatal = 120;

// Longest message kept in one line (longer ones are cut).
inline constexpr size_t kLogLineMax = 64 * 1024;

class Logger;

// One category: what call sites hold to log (the logger keeps it alive).
struct LoggerCategory {
  std::string name;
  Logger* logger = nullptr;
  std::vector<size_t> rules;  // indexes into the logger's rules that match this category
};

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Builds a logger from a configuration text.  Returns null with a message in `*err`.
  static std::unique_ptr<Logger> from_text(std::string_view conf, std::string* err);
  // Same from a configuration file.
  static std::unique_ptr<Logger> from_file(const std::string& path, std::string* err);

  // The category of that name (rules naming it, or '*'); null when no rule matches.
  LoggerCategory* category(std::string_view name);

  // Formats and writes one message to every rule of `cat` whose level is at most
  // `level`.  Any thread.
  void vlog(LoggerCategory* cat, const char* file, const char* func, long line, int level,
            const char* fmt, va_list ap);

  struct Format;
  struct Rule;

 private:
  Logger() = default;
  std::vector<std::unique_ptr<Format>> formats_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::mutex cats_mu_;
  std::vector<std::unique_ptr<LoggerCategory>> cats_;
};

// Lower-case name of a category-logger level ("debug" ... "error"); "level%d" style
// text for others is not needed, unknown levels read "unknown".
const char* logger_level_name(int level, bool upper = false);

}  // namespace vor
