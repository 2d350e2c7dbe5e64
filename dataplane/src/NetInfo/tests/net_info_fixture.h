// Shared set-up of the watcher's tests: the test process runs in a network namespace of its
// own (private_ns.h) with the tools under a prefix of links; a veth pair joins it to a peer
// namespace:
//
//   [test ns]  ni0 10.77.0.1/24  <--veth-->  ni1 10.77.0.2/24  [peer ns]
//                                            lo 10.88.0.1/32 (behind 10.77.0.2)
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/process.h"
#include "common/tests/private_ns.h"
#include "netns/netns.h"

namespace nitest {

inline const bool g_sandbox = [] {
  vor_test_private_ns();
  vor_test_tools_prefix();
  return true;
}();

// Runs a fixed test line in the test's own namespace; fails the test on error.
inline void Sh(const std::string& line) {
  auto r = vor::proc_run_shell(line);
  ASSERT_TRUE(r.ok()) << line << ": " << r.describe() << " " << r.out << r.err;
}

class PeerLab : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<vortest::Netns>("ni");
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    Sh("ip link add ni0 type veth peer name ni1 netns " + peer_->name());
    Sh("ip addr add 10.77.0.1/24 dev ni0 && ip link set ni0 up");
    ASSERT_TRUE(peer_->Sh("ip addr add 10.77.0.2/24 dev ni1 && ip link set ni1 up && "
                          "ip addr add 10.88.0.1/32 dev lo"))
        << peer_->error();
  }
  void TearDown() override {
    (void)vor::proc_run_shell("ip link del ni0 2>/dev/null; ip route flush table 100 2>/dev/null; true");
    peer_.reset();
  }
  std::unique_ptr<vortest::Netns> peer_;
};

}  // namespace nitest
