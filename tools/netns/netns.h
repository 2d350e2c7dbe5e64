// Network namespaces for tests: made by the test, always deleted (also when it fails).
//
//   vortest::Netns a("masq"), b("masq");               // "vt-masq-<pid>-<n>"
//   ASSERT_TRUE(a.ok()) << a.error();
//   a.Sh("ip link add va type veth peer name vb netns " + b.name());   // fixed test lines
//   { vortest::NetnsEnter in(a);  /* this thread (and what it starts) is inside a */ }
//
// Interface names live inside the namespaces, so tests can use short fixed names.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/process.h"

namespace vortest {

class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Runs a program inside the namespace ("ip netns exec <name> argv...").
  vor::ProcResult Run(const std::vector<std::string>& argv) const;
  // Runs a fixed test line through "bash -c" inside the namespace; true on status 0
  // (else the output goes to error()).
  bool Sh(const std::string& line);
  // Waits until every named link of the namespace is operationally up (IFF_RUNNING: the
  // kernel has taken its carrier and started its transmit queues; until then it drops
  // what is sent through the link). False (and the links still down in error()) when the
  // limit passes first.
  bool WaitLinksUp(const std::vector<std::string>& ifnames,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

// Puts the calling thread into the namespace until destroyed (then back to where it was).
// Commands started by this thread run inside it too.
class NetnsEnter {
 public:
  explicit NetnsEnter(const Netns& ns);
  ~NetnsEnter();
  NetnsEnter(const NetnsEnter&) = delete;
  NetnsEnter& operator=(const NetnsEnter&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

}  // namespace vortest
