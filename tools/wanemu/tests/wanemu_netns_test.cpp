// The WAN emulator program between two namespaces, changed while pings flow:
//
//   [ns a] va 10.78.0.1 ---- ra [ns r: vor_wanemu] rb ---- vb 10.78.0.2 [ns b]
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "netns/netns.h"

namespace {

// The program is built next to this test.
std::string wanemu_bin() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vor_wanemu").string();
}

double max_ping_ms(const std::string& out) {
  std::regex re("time=([0-9.]+) ms");
  double best = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) best = std::max(best, std::stod((*it)[1]));
  return best;
}

TEST(WanemuNetns, ForwardsAndChangesWhileRunning) {
  vortest::Netns a("wa"), r("wr"), b("wb");
  ASSERT_TRUE(a.ok() && r.ok() && b.ok()) << a.error() << r.error() << b.error();
  ASSERT_TRUE(r.Sh("ip link add ra type veth peer name va netns " + a.name())) << r.error();
  ASSERT_TRUE(r.Sh("ip link add rb type veth peer name vb netns " + b.name())) << r.error();
  ASSERT_TRUE(r.Sh("for i in ra rb; do ip link set $i up; ethtool -K $i gro off gso off tso off tx off >/dev/null; done"))
      << r.error();
  ASSERT_TRUE(a.Sh("ip addr add 10.78.0.1/24 dev va && ip link set va up")) << a.error();
  ASSERT_TRUE(b.Sh("ip addr add 10.78.0.2/24 dev vb && ip link set vb up")) << b.error();
  char tmpl[] = "/tmp/vt-wanemu-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string sock = std::string(tmpl) + "/ctl";
  vor::ProcResult emu;
  std::thread runner([&] {
    // Netns::Run gives the program 30 s; "quit" ends it well before.
    emu = r.Run({wanemu_bin(), "--if0", "ra", "--if1", "rb", "--control", sock, "--seed", "5"});
  });
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto ctl = [&](const std::string& cmd) { return r.Run({wanemu_bin(), "--control", sock, "--send", cmd}); };
  // Whatever fails below, the emulator is told to quit and its thread joined, so the
  // namespaces go away with the test.
  struct Stopper {
    std::function<void()> f;
    ~Stopper() { f(); }
  } stopper{[&] {
    if (runner.joinable()) {
      ctl("quit");
      runner.join();
    }
  }};

  auto ping = a.Run({"ping", "-c", "3", "-i", "0.2", "-W", "1", "10.78.0.2"});
  EXPECT_TRUE(ping.ok()) << ping.out << ping.err;
  EXPECT_TRUE(ctl("set both delay_us=50000").ok());
  ping = a.Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.78.0.2"});
  EXPECT_TRUE(ping.ok()) << ping.out;
  EXPECT_GE(max_ping_ms(ping.out), 100.0);
  EXPECT_TRUE(ctl("set both delay_us=0 blackhole=1").ok());
  ping = a.Run({"ping", "-c", "2", "-i", "0.2", "-W", "1", "10.78.0.2"});
  EXPECT_FALSE(ping.ok());
  auto stats = ctl("stats");
  EXPECT_TRUE(stats.ok());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stats.out, m, std::regex("dir 0 .* blackholed ([0-9]+)")));
  EXPECT_GE(std::stoi(m[1]), 2);
  EXPECT_FALSE(ctl("set 0 loss=2").ok());  // refused, and said so
  EXPECT_TRUE(ctl("set both blackhole=0").ok());
  ping = a.Run({"ping", "-c", "2", "-i", "0.2", "-W", "1", "10.78.0.2"});
  EXPECT_TRUE(ping.ok()) << ping.out;
  EXPECT_TRUE(ctl("quit").ok());
  runner.join();
  EXPECT_EQ(emu.exit_code, 0) << emu.describe() << emu.err;
  std::filesystem::remove_all(tmpl);
}

}  // namespace
