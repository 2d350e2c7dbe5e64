// Two built vorbond daemons, a client with three WAN links and an aggregation server, each in
// its own network namespace with private /etc, /var and /run, joined through a routing
// namespace:
//
//   [cli] wan1..3 10.1i.0.2 --- c1..3 [emu] s1..3 --- 10.2i.0.2 wan1..3 [srv]
//
// Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/tests/private_ns.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "vorbond_harness.h"

namespace fs = std::filesystem;

namespace {

std::string link_json() {
  std::string out;
  for (int i = 1; i <= 3; i++) {
    out += std::string(i > 1 ? ", " : "") + R"({"ifname": "wan)" + std::to_string(i) +
           R"(", "layer": "L2", "enable_tunnel": true, "io": {"method": "PACKET", "threads_num": 1,
           "buf_size": 4194304, "enable_recv_l4_checksum": false}})";
  }
  return out;
}

std::string device_json(unsigned dev_id, const std::string& peers) {
  return R"({"dev_id": )" + std::to_string(dev_id) + R"(, "links": [)" + link_json() + R"(],
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p",
    "subnet": "172.16.0.0/16", "rt_table": "0x10", "fwmark": "0x10", "mtu": 1500, "is_hosted": false,
    "io": {"method": "PACKET", "threads_num": 1, "buf_size": 4194304, "enable_recv_l4_checksum": false}}}]},
  "tunnel_peers": [)" + peers + R"(],
  "tunnel_mod": {"lines_num": 2, "firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": [1, 2]}}}},
  "endpoint": {"lines_num": 2}})";
}

// One daemon's work tree and the thread that runs the harness for it.
struct Daemon {
  Daemon(std::string w, const vortest::Netns* n) : work(std::move(w)), ns(n) {}
  std::string work;
  const vortest::Netns* ns;
  std::thread runner;
  vor::ProcResult result;

  void write(const std::string& role, const std::string& vorbond_json) {
    for (const char* d : {"etc/vorbond", "var/log", "var/vor", "run"}) fs::create_directories(work + "/" + d);
    vortest::WriteText(work + "/etc/vorbond.json", vorbond_json);
    vortest::WriteText(work + "/etc/vorbond/global.json",
                       R"({"role": ")" + role + R"(", "run_env": "COMMON", "thread_pool": {"worker_threads_num": 4}})");
  }
  // Starts the daemon and keeps it running until stop().
  void start() {
    for (const char* f : {"/stop", "/rc", "/var/log/vorbond.log"}) fs::remove(work + f);
    const char* b = getenv("VOR_BINARY_DIR");
    const std::string bin = std::string(b ? b : ".") + "/dataplane/vorbond";
    runner = std::thread([this, bin] {
      vor::ProcOptions opt;
      opt.timeout = std::chrono::seconds(120);
      result = vor::proc_run({"ip", "netns", "exec", ns->name(), "bash", "-c", kVorbondHarness, "harness", work, bin,
                              "TERM", "90"},
                             opt);
    });
  }
  // SIGTERM; the exit status.
  int stop() {
    vortest::WriteText(work + "/stop", "");
    if (runner.joinable()) runner.join();
    EXPECT_TRUE(result.ok()) << result.describe() << result.out << result.err;
    const std::string rc = vortest::ReadText(work + "/rc");
    return rc.empty() ? -1 : std::atoi(rc.c_str());
  }
  std::string log() const { return vortest::ReadText(work + "/var/log/vorbond.log"); }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
  }
};

// Polls until `pred` holds, at most `seconds`.
template <typename P>
bool eventually(P pred, int seconds = 30) {
  for (int i = 0; i < seconds * 10; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

struct Bond : ::testing::Test {
  vortest::TempDir tmp;
  vortest::Netns cli{"vbc"}, emu{"vbe"}, srv{"vbs"};
  Daemon client{tmp.path() + "/client", &cli}, server{tmp.path() + "/server", &srv};

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_TRUE(cli.ok() && emu.ok() && srv.ok()) << cli.error() << emu.error() << srv.error();
    for (vortest::Netns* ns : {&cli, &emu, &srv}) {
      ASSERT_TRUE(ns->Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    }
    for (int i = 1; i <= 3; i++) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(cli.Sh("ip link add wan" + n + " type veth peer name c" + n + " netns " + emu.name()));
      ASSERT_TRUE(srv.Sh("ip link add wan" + n + " type veth peer name s" + n + " netns " + emu.name()));
      ASSERT_TRUE(cli.Sh("ip addr add 10.1" + n + ".0.2/24 dev wan" + n + " && ip link set wan" + n +
                         " up && ethtool -K wan" + n + " tso off gso off tx off >/dev/null && ip route add 10.2" +
                         n + ".0.0/24 via 10.1" + n + ".0.1"));
      ASSERT_TRUE(srv.Sh("ip addr add 10.2" + n + ".0.2/24 dev wan" + n + " && ip link set wan" + n +
                         " up && ethtool -K wan" + n + " tso off gso off tx off >/dev/null && ip route add 10.1" +
                         n + ".0.0/24 via 10.2" + n + ".0.1"));
      ASSERT_TRUE(emu.Sh("ip addr add 10.1" + n + ".0.1/24 dev c" + n + " && ip link set c" + n +
                         " up && ip addr add 10.2" + n + ".0.1/24 dev s" + n + " && ip link set s" + n + " up"));
    }
    ASSERT_TRUE(emu.Sh("sysctl -qw net.ipv4.ip_forward=1"));
    vor_test_tools_prefix(tmp.path() + "/vordeps");
    const char* b = getenv("VOR_BINARY_DIR");
    setenv("VOR_BPF_DIR", (std::string(b ? b : ".") + "/dataplane/bpf").c_str(), 1);
    server.write("SERVER", device_json(1, ""));
    client.write("CLIENT", device_json(2, R"({"dev_id": 1, "sock_addrs": [{"address": "10.21.0.2", "port": 8888},
      {"address": "10.22.0.2", "port": 8888}, {"address": "10.23.0.2", "port": 8888}]})"));
  }
  void TearDown() override {
    // A failed assertion leaves the daemons running: end them before the namespaces go.
    for (Daemon* d : {&client, &server}) {
      if (d->runner.joinable()) d->stop();
    }
  }

  std::string state(const vortest::Netns& ns) {
    std::string s;
    for (const char* cmd : {"iptables -t mangle -S", "ip rule show", "ip -o link show", "ip -o addr show",
                            "ip route show table all", "grep . /proc/sys/net/ipv4/ip_forward"}) {
      vor::ProcResult r = ns.Run({"bash", "-c", cmd});
      s += r.out;  // not r.err: ip's notes on veth peers in other namespaces vary from run to run
    }
    return s;
  }
};

constexpr const char* kAllSendable = "sendable_tunnels_num 3";

TEST_F(Bond, TunnelsOverEveryLinkBecomeSendableAndComeBackAfterAServerRestart) {
  const std::string cli_before = state(cli), srv_before = state(srv);
  server.start();
  ASSERT_TRUE(eventually([&] { return server.count(" started") == 1; })) << server.log();
  client.start();
  // The client's group reaches the server over all three links.
  ASSERT_TRUE(eventually([&] { return client.count(kAllSendable) >= 1; })) << client.log() << server.log();
  for (const char* ifname : {"wan1", "wan2", "wan3"}) {
    EXPECT_NE(client.log().find(std::string("ifname ") + ifname + ", is_sendable 0->1"), std::string::npos) << ifname;
  }

  // The server goes away: the client's tunnels stop being sendable; it comes back: they are
  // sendable again, without anything done at the client.
  EXPECT_EQ(server.stop(), 0) << server.log();
  EXPECT_EQ(state(srv), srv_before);
  ASSERT_TRUE(eventually([&] { return client.count("peers[2,1] set is_sendable: is_sendable 1->0") >= 1; }))
      << client.log();
  const size_t ups = client.count(kAllSendable);
  server.start();
  ASSERT_TRUE(eventually([&] { return client.count(kAllSendable) > ups; })) << client.log();

  EXPECT_EQ(client.stop(), 0) << client.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
  EXPECT_EQ(state(cli), cli_before);
  EXPECT_EQ(state(srv), srv_before);
}

}  // namespace
