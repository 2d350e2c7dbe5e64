#include "modem/dial.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/process.h"
#include "modem/modem.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"

namespace modem {

namespace {
std::mutex g_root_mu;
std::string g_root = "/tmp";
}  // namespace

void SetLogRoot(std::string root) {
  std::lock_guard<std::mutex> g(g_root_mu);
  g_root = std::move(root);
}
std::string LogRoot() {
  std::lock_guard<std::mutex> g(g_root_mu);
  return g_root;
}

std::vector<pid_t> FindExact(const std::vector<std::string>& argv) {
  std::vector<pid_t> out;
  std::string want;
  for (const auto& a : argv) {
    want += a;
    want.push_back('\0');
  }
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string cmdline;
    if (zu::ReadFile(std::string("/proc/") + e->d_name + "/cmdline", cmdline, 1 << 16)) continue;
    if (cmdline == want) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

int OpenHelperLog(const std::string& dir, const std::string& name, zu::Error& err) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = zu::ErrnoError("mkdir", dir, errno);
    return -1;
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    err = zu::ErrnoError("lstat", dir, errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    err = zu::Error::New(dir + ": not a folder of this user closed to others");
    return -1;
  }
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = zu::ErrnoError("open", path, errno);
    return -1;
  }
  return fd;
}

Child::~Child() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool Child::Running(const std::vector<std::string>& argv, std::vector<pid_t>* pids) const {
  auto found = FindExact(argv);
  if (pids) *pids = found;
  return !found.empty();
}

void Child::Start(Modem& m, const std::vector<std::string>& argv, const std::string& sub, const std::string& ifname,
                  const std::string& label) {
  tasks_.fetch_add(1);
  std::lock_guard<std::mutex> g(mu_);
  // Tasks that ended are joined here, so threads_ never grows beyond the live ones.
  std::vector<std::thread> live;
  for (auto& t : threads_) live.push_back(std::move(t));
  threads_.clear();
  threads_.emplace_back([this, &m, argv, sub, ifname, label, old = std::move(live)]() mutable {
    for (auto& t : old)
      if (t.joinable()) t.join();
    ZLOG_AT(*m.l, zulog::Info, "go {} {} starting", label, ifname);
    std::string dir = LogRoot() + "/" + sub;
    zu::Error err;
    int fd = OpenHelperLog(dir, ifname + ".log", err);
    if (fd < 0) {
      ZLOG_AT(*m.l, zulog::Error, "{}", err);
      tasks_.fetch_sub(1);
      return;
    }
    std::string why;
    int pid = vor::proc_start(argv, fd, &why);
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    ZLOG_AT(*m.l, zulog::Info, "{{Path:{} Args:[{}]}} {}", argv[0], m.mask(line), why.empty() ? "<nil>" : why);
    if (pid < 0) {
      ::close(fd);
      tasks_.fetch_sub(1);
      return;
    }
    pid_.store(pid);
    ZLOG_AT(*m.l, zulog::Info, "{} go {} {} started", pid, label, ifname);
    int status = 0;
    bool killed = false;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (!killed && m.ctx.Done()) {
        ::kill(-pid, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ZLOG_AT(*m.l, zulog::Info, "{} go {} {} stoped", pid, label, ifname);
    pid_.store(-1);
    ::close(fd);
    tasks_.fetch_sub(1);
  });
}

void Child::Stop(const std::vector<std::string>& argv) {
  // Our own child first (it may have replaced its command line), then any process left
  // with exactly this command line.
  if (pid_t own = pid_.load(); own > 0) ::kill(-own, SIGTERM);
  for (pid_t p : FindExact(argv)) {
    // Our own child leads its process group; a process found by its command line alone
    // (left from an earlier run) gets the signal for itself only.
    if (p == pid_.load())
      ::kill(-p, SIGTERM);
    else
      ::kill(p, SIGTERM);
  }
  for (int i = 0; tasks_.load() > 0; ++i) {
    if (i == 250) {  // 5 s: a program that ignores SIGTERM is killed
      pid_t p = pid_.load();
      if (p > 0) ::kill(-p, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace modem
