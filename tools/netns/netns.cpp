#include "netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace vortest {
namespace {
std::atomic<int> g_seq{0};
}

Netns::Netns(const std::string& tag) {
  name_ = "vt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_seq.fetch_add(1));
  auto r = vor::proc_run({"ip", "netns", "add", name_});
  ok_ = r.ok();
  if (!ok_) {
    error_ = "ip netns add " + name_ + ": " + r.describe() + " " + r.err;
    return;
  }
  Run({"ip", "link", "set", "lo", "up"});
}

Netns::~Netns() {
  if (ok_) vor::proc_run({"ip", "netns", "del", name_});
}

vor::ProcResult Netns::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  vor::ProcOptions o;
  o.timeout = std::chrono::seconds(30);
  return vor::proc_run(full, o);
}

bool Netns::Sh(const std::string& line) {
  auto r = Run({"bash", "-c", line});
  if (!r.ok()) error_ = line + ": " + r.describe() + " " + r.out + r.err;
  return r.ok();
}

NetnsEnter::NetnsEnter(const Netns& ns) {
  old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = old_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

NetnsEnter::~NetnsEnter() {
  if (old_ >= 0) {
    if (ok_) (void)::setns(old_, CLONE_NEWNET);
    ::close(old_);
  }
}

}  // namespace vortest
