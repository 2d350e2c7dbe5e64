/*
 * Starts, runs and stops the process-wide logger and hands messages to it. log_construct turns the
 * settings into configuration text, builds a logger from that, publishes its category and then
 * starts the reload thread. log_write picks the category up atomically and falls back to a logger
 * on standard error while it is null. log_destruct goes the other way: it ends the thread,
 * withdraws the category and sets the logger aside.
 */
#include "common/log.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/logger.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "common/process.h"

Log g_log;

namespace {

// This text passes through snprintf, so doubled percent signs come out single. With size 20 the
// rule ends in "20M*1", and its level 0 lets through whatever the call-site filter passed.
constexpr const char* kLogConfTemplate =
    "[formats]\nsimple = \"%%d.%%us %%v [%%p:%%U:%%L] %%m%%n\"\n[rules]\nmy_cat.0 \"%s\", %uM*1; simple\n";

// Lines logged while no logger runs go to standard error in the same format.
vor::LoggerCategory* stderr_category() {
  static std::unique_ptr<vor::Logger> lg = [] {
    std::string err;
    return vor::Logger::from_text("[formats]\nsimple = \"%d.%us %v [%p:%U:%L] %m%n\"\n[rules]\n*.* >stderr; simple\n", &err);
  }();
  static vor::LoggerCategory* cat = lg ? lg->category("stderr") : nullptr;
  return cat;
}

// The first reload comes one full interval after the start. The predicate is tested again after
// spurious wake-ups, so they do not shorten the wait.
void log_proc(Log* log) {
  ::prctl(PR_SET_NAME, "zlog", 0, 0, 0);
  std::unique_lock<std::mutex> lk(log->stop_mu);
  while (log->is_run.load()) {
    log->stop_cv.wait_for(lk, log->reload_interval, [&] { return !log->is_run.load(); });
    if (!log->is_run.load()) break;
    // The callback runs without stop_mu, so log_destruct can clear is_run during a reload; its
    // join then waits for the callback to return.
    lk.unlock();
    if (log->reload) log->reload(log);
    lk.lock();
  }
}

// Takes ownership of `lg`. When no rule matches, the logger is freed on return and `log` stays
// unchanged.
int start_logger(Log* log, std::unique_ptr<vor::Logger> lg, const char* category, LogLevel level) {
  vor::LoggerCategory* cat = lg->category(category);
  if (!cat) {
    std::fprintf(stderr, "log category %s has no rule\n", category);
    return -1;
  }
  log->logger = lg.release();
  // Pairs with the acquire load in log_write: a thread that sees the category also sees the
  // finished logger behind it.
  __atomic_store_n(&log->zlog_cat, cat, __ATOMIC_RELEASE);
  log->levels[0].store(level, std::memory_order_relaxed);
  return 0;
}

}  // namespace

const char* log_level_name(uint32_t level) {
  static const char* const names[LOG_LEVEL_NUM] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR"};
  return level < LOG_LEVEL_NUM ? names[level] : "?";
}

int log_construct_from_text(Log* log, const char* conf_text, const char* category, LogLevel level) {
  std::string err;
  auto lg = vor::Logger::from_text(conf_text, &err);
  if (!lg) {
    std::fprintf(stderr, "log init failed: %s\n", err.c_str());
    return -1;
  }
  return start_logger(log, std::move(lg), category, level);
}

int log_construct_from_file(Log* log, const char* conf_path, const char* category, LogLevel level) {
  std::string err;
  auto lg = vor::Logger::from_file(conf_path, &err);
  if (!lg) {
    std::fprintf(stderr, "log init from %s failed: %s\n", conf_path, err.c_str());
    return -1;
  }
  return start_logger(log, std::move(lg), category, level);
}

int log_construct(Log* log, const LogConfigInfo* config) {
  // The directory of the log file; the logger does not exist yet, so failures go to
  // standard error and the start goes on.
  std::string dir = log->file_path;
  size_t slash = dir.rfind('/');
  // "/var/log/vorbond.log" gives "/var/log"; "/x.log" gives "/" instead of an empty argument.
  dir = slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
  std::string cmd = "mkdir -p " + vor::shell_quote(dir);
  vor::ProcResult r = vor::proc_run({"mkdir", "-p", dir});
  if (!r.started) {
    std::fprintf(stderr, "system create child process failed: cmd '%s', ret %d, errno %u:%s\n", cmd.c_str(), -1,
                 static_cast<unsigned>(ENOENT), r.error.c_str());
  }
  if (!r.ok()) std::fprintf(stderr, "system run child process failed: cmd '%s', ret %d\n", cmd.c_str(), r.exit_code);

  // The path is pasted between quotes in line-based text, where these characters would end or
  // change it.
  if (log->file_path.find_first_of("\"\n\\") != std::string::npos) {
    std::fprintf(stderr, "log file path \"%s\" unusable\n", log->file_path.c_str());
    return -1;
  }
  char conf[8192];
  int n = std::snprintf(conf, sizeof conf, kLogConfTemplate, log->file_path.c_str(), config->file_size_MiB);
  // snprintf returns the length it wanted, so a result of 8192 or more means the text was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof conf) {
    std::fprintf(stderr, "log config snprintf failed: ret %d\n", n);
    return -1;
  }
  if (log_construct_from_text(log, conf, "my_cat", config->levels[0]) != 0) return -1;
  // Must precede the thread, whose loop ends as soon as it reads false.
  log->is_run.store(true, std::memory_order_seq_cst);
  log->thread = std::thread(log_proc, log);
  return 0;
}

int log_global_construct(const LogConfigInfo* config) {
  LogConfigInfo dflt;
  if (!config) {
    dflt = log_config_info_from_default();
    config = &dflt;
  }
  if (!g_log.reload) g_log.reload = log_conf_reload;
  return log_construct(&g_log, config);
}

void log_destruct(Log* log) {
  {
    std::lock_guard<std::mutex> g(log->stop_mu);
    // Changed under stop_mu so that the reload thread cannot test the flag, miss the notification
    // and sleep a whole interval.
    log->is_run.store(false, std::memory_order_seq_cst);
  }
  log->stop_cv.notify_all();
  if (log->thread.joinable()) log->thread.join();
  __atomic_store_n(&log->zlog_cat, nullptr, __ATOMIC_RELEASE);
  // Threads that are still logging may hold the category: the logger stays allocated
  // (reachable from here) for the rest of the process.
  static auto* retired = new std::vector<std::unique_ptr<vor::Logger>>;
  static std::mutex retired_mu;
  if (log->logger) {
    std::lock_guard<std::mutex> g(retired_mu);
    retired->emplace_back(log->logger);
  }
  log->logger = nullptr;
}

void log_global_destruct() { log_destruct(&g_log); }

void log_write(const char* file, const char* func, long line, LogLevel level, const char* fmt, ...) {
  vor::LoggerCategory* cat = __atomic_load_n(&g_log.zlog_cat, __ATOMIC_ACQUIRE);
  if (!cat) cat = stderr_category();
  if (!cat) return;
  va_list ap;
  va_start(ap, fmt);
  // The level is mapped to the logger's scale, for example LOG_LEVEL_WARN (3) to 80.
  cat->logger->vlog(cat, file, func, line, log_level_to_zlog(level), fmt, ap);
  va_end(ap);
}
