// The data plane's logger `g_log`: one category writing /var/log/vorbond.log, filtered at
// each call site against a level that the "zlog" thread re-reads from
// /etc/vorbond/log.json every 5 s.
//
// Log through the macros:  LOG_NOTICE("link %s up", ifname);
// A call below the configured level costs one relaxed atomic load and a branch; the
// arguments are not evaluated.  Before the logger exists (or after it is closed) lines go
// to standard error in the same format.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vor {
class Logger;
struct LoggerCategory;
}  // namespace vor

enum LogLevel : uint32_t {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_NOTICE = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERROR = 4,
};
inline constexpr uint32_t LOG_LEVEL_NUM = 5;

enum LogCategory : uint32_t {
  LOG_CATEGORY_UNSPEC = 0,
};
inline constexpr uint32_t LOG_CATEGORY_NUM = 1;

// The record of /etc/vorbond/log.json (keys, defaults and repair: ConfigInfo/GlobalConfigInfo.h).
struct LogConfigInfo {
  uint32_t file_size_MiB;
  LogLevel levels[LOG_CATEGORY_NUM];
};

struct Log {
  vor::LoggerCategory* zlog_cat = nullptr;
  // Written by the reload thread, read by every thread at every call site.
  std::atomic<uint32_t> levels[LOG_CATEGORY_NUM] = {LOG_LEVEL_NOTICE};
  std::atomic<bool> is_run{false};
  std::thread thread;

  // Where the logger writes and what the reload thread reads and writes; start-up keeps
  // the defaults, tests point them into a temporary directory before log_construct.
  std::string file_path = "/var/log/vorbond.log";
  std::string conf_path = "/etc/vorbond/log.json";
  std::string run_path = "/run/vorbond/log.json";
  std::chrono::milliseconds reload_interval{5000};
  // Called by the reload thread every `reload_interval` (log_conf_reload by default).
  void (*reload)(Log*) = nullptr;

  // Internal: the logger behind `zlog_cat`, and the wake-up of the reload thread.
  vor::Logger* logger = nullptr;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
};

extern Log g_log;

// Category-logger level of a LogLevel: 20 * (level + 1).
constexpr int log_level_to_zlog(LogLevel l) { return 20 * (static_cast<int>(l) + 1); }

// Upper-case JSON name of a level ("DEBUG" ... "ERROR"), "?" when out of range.
const char* log_level_name(uint32_t level);

// Starts `g_log` from `config`, or from log_config_info_from_default() when null.
// Returns 0 or -1 (the reason on standard error).
int log_global_construct(const LogConfigInfo* config);

// Creates the log file's directory, builds the logger from the configuration text (the
// format "simple" and one rule for `log->file_path`, rotated at file_size_MiB MiB with one
// older file kept), copies the level and starts the "zlog" reload thread.
int log_construct(Log* log, const LogConfigInfo* config);

// Starts `log` from a configuration text of the logger (see logger.h) using its category
// `category`, with `level` as the call-site filter; starts no reload thread.  For tools that
// log with the data plane's routines (the configuration checker, the attach program).
int log_construct_from_text(Log* log, const char* conf_text, const char* category, LogLevel level);
// Same from a configuration file.
int log_construct_from_file(Log* log, const char* conf_path, const char* category, LogLevel level);

// Re-reads `log->conf_path`: repairs and reads it strictly, writes the effective record to
// `log->run_path` and applies a changed level (one NOTICE line).  An invalid file leaves
// the level as it is and logs the error.  Runs on the reload thread.
void log_conf_reload(Log* log);

// Stops the reload thread (waiting at most 5 s) and closes the logger.
void log_global_destruct();
void log_destruct(Log* log);

// True when a message of `level` passes the configured level.  Any thread.
inline bool log_level_enabled(LogLevel level) {
  return static_cast<uint32_t>(level) >= g_log.levels[0].load(std::memory_order_relaxed);
}

// Writes one line (no level check: the call site made it).  Any thread.
void log_write(const char* file, const char* func, long line, LogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define VOR_LOG_AT(level, fmt, ...)                                             \
  do {                                                                          \
    if (__builtin_expect(log_level_enabled(level), 0))                          \
      log_write(__FILE__, __func__, __LINE__, (level), fmt, ##__VA_ARGS__);     \
  } while (0)

#define LOG_DEBUG(fmt, ...) VOR_LOG_AT(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) VOR_LOG_AT(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define LOG_NOTICE(fmt, ...) VOR_LOG_AT(LOG_LEVEL_NOTICE, fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) VOR_LOG_AT(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define LOG_ERROR(fmt, ...) VOR_LOG_AT(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
