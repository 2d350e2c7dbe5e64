/*
 * Makes network namespaces with the ip tool and gets work done inside them by two routes. Run()
 * and Sh() start each command through "ip netns exec", while NetnsEnter moves the calling thread
 * itself, which WaitLinksUp() needs so that its socket sees the namespace's links. A failure in
 * the constructor, Sh() or WaitLinksUp() leaves its text in error_.
 */
#include "netns/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace vortest {
namespace {
// The pid separates processes and this counter the objects of one process, so equal tags still
// give different names.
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

bool Netns::WaitLinksUp(const std::vector<std::string>& ifnames, std::chrono::milliseconds limit) {
  NetnsEnter in(*this);
  int fd = in.ok() ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;  // a socket of this namespace
  if (fd < 0) {
    error_ = "wait for links of " + name_ + ": no socket in the namespace";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string down;
  for (;;) {
    down.clear();
    for (const std::string& ifname : ifnames) {
      struct ifreq ifr = {};
      std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
      // A name the kernel does not know counts as down too, so a misspelt link waits out the whole
      // limit.
      if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
        down += " " + ifname;
    }
    // Tested after the scan, so a limit of 0 still looks at each link once.
    if (down.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  if (!down.empty()) error_ = "links of " + name_ + " not operationally up:" + down;
  return down.empty();
}

NetnsEnter::NetnsEnter(const Netns& ns) {
  old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  // setns() moves only this thread, and the old namespace must be open beforehand or there is no
  // way back.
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
