// Test sandbox: moves the test process, before main (still single-threaded), into a new
// network namespace (only "lo", brought up) and a private mount namespace with a fresh
// tmpfs over /tmp, so that nothing a test does, or a command it runs by mistake, reaches
// the host.  Include it from one test file and call vor_test_private_ns() from a static
// initializer.  The tmpfs also hides a checkout under /tmp: read every fixture of the
// source or build tree in an initializer that runs before it.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/process.h"

inline bool vor_test_private_ns() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    std::perror("test sandbox: unshare/mount");
    std::exit(2);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strcpy(ifr.ifr_name, "lo");
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) std::exit(2);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) std::exit(2);
  ::close(fd);
  return true;
}

// Links the system's tools under <dir>/bin and <dir>/sbin, as the install step does under
// /opt/vordeps, and points the data plane there (VOR_DEPS_PREFIX).  Call before the
// first command runs.
inline void vor_test_tools_prefix(const std::string& dir = "/tmp/vordeps") {
  namespace fs = std::filesystem;
  auto which = [](const std::string& tool) {
    std::string out = vor::proc_run({"sh", "-c", "command -v " + tool}).out;
    return out.substr(0, out.find('\n'));
  };
  fs::create_directories(fs::path(dir) / "bin");
  fs::create_directories(fs::path(dir) / "sbin");
  auto link = [&](const char* tool, const char* sub) {
    std::string target = which(tool);
    if (!target.empty()) fs::create_symlink(target, fs::path(dir) / sub / tool);
  };
  for (const char* t : {"ip", "ethtool", "ping", "tc"}) link(t, "bin");
  for (const char* t : {"iptables", "iptables-save", "iptables-restore", "conntrack"}) link(t, "sbin");
  ::setenv("VOR_DEPS_PREFIX", dir.c_str(), 1);
}
