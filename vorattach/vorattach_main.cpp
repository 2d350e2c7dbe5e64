// vorattach: the LAN attachment reporter (no arguments; runs until stopped).
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/file_atomic.h"
#include "common/log.h"
#include "common/logger.h"
#include "src/vorattach.h"

namespace {

constexpr const char* kZlogConf = "/etc/vorattach_zlog.conf";
constexpr const char* kCategory = "my_cat";

// The loggers built so far: a thread may still be writing through an older one's category,
// so none is freed; a new one is built only when the file changed, which keeps this short.
std::vector<std::unique_ptr<vor::Logger>> g_loggers;
struct stat g_conf_stat {};

bool conf_changed() {
  struct stat st {};
  if (::stat(kZlogConf, &st) != 0) return true;
  bool same = st.st_ino == g_conf_stat.st_ino && st.st_size == g_conf_stat.st_size &&
              st.st_mtim.tv_sec == g_conf_stat.st_mtim.tv_sec && st.st_mtim.tv_nsec == g_conf_stat.st_mtim.tv_nsec;
  g_conf_stat = st;
  return !same;
}

// Builds the logger from the file and takes its category; false after printing why.
bool load_logger(bool reload) {
  std::string err;
  auto lg = vor::Logger::from_file(kZlogConf, &err);
  if (!lg) {
    if (reload) {
      std::printf("[zlog] reload config path:%s failed\n", kZlogConf);
    } else {
      std::printf("[zlog] init config path:%s, rc:%d failed\n", kZlogConf, -1);
    }
    std::fflush(stdout);
    return false;
  }
  vor::LoggerCategory* cat = lg->category(kCategory);
  if (!cat) {
    std::printf("[zlog] get category:%s fail\n", kCategory);
    std::fflush(stdout);
    return false;
  }
  g_loggers.push_back(std::move(lg));
  __atomic_store_n(&g_log.zlog_cat, cat, __ATOMIC_RELEASE);
  return true;
}

void reload_proc() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (conf_changed()) load_logger(true);
  }
}

}  // namespace

int main() {
  vor::dir_create_all("/var/log");
  // The logger's own rules choose what is written.
  g_log.levels[0].store(LOG_LEVEL_DEBUG, std::memory_order_relaxed);
  conf_changed();
  load_logger(false);
  try {
    std::thread t(reload_proc);
    pthread_setname_np(t.native_handle(), "zlog.reload");
    t.detach();
  } catch (const std::system_error& e) {
    std::printf("[zlog] create zlog reload proc thread error: %d(%s)\n", e.code().value(), e.what());
    std::fflush(stdout);
  }

  vorattach::Settings s;
  s.topic = vorattach::TopicFor(std::getenv("DEVID"));
  LOG_NOTICE("MQTT TOPIC: %s", s.topic.c_str());
  vorattach::Reporter reporter(std::move(s));
  for (;;) reporter.Pass();
}
