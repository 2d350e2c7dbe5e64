// Runs the built vorbond in a network namespace of its own, with /etc overlaid and /var and
// /run bound to a temporary tree inside a private mount namespace, so neither the host's
// network nor its files are touched.  Needs root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brokerfix/broker_fixture.h"
#include "common/process.h"
#include "common/tests/private_ns.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "vorbond_harness.h"

namespace fs = std::filesystem;

namespace {

struct Daemon : ::testing::Test {
  vortest::TempDir tmp;
  vortest::Netns ns{"vbd"};
  std::string work = tmp.path();

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_TRUE(ns.ok()) << ns.error();
    // No IPv6 link-local addresses whose address detection would change the state compared.
    ASSERT_TRUE(ns.Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
                      "ip link set lo up && ip link add wan0 type veth peer name wan0p && "
                      "ip link set wan0 up && ip link set wan0p up && ip addr add 192.0.2.2/24 dev wan0"));
    for (const char* d : {"etc/vorbond", "var/vor", "var/log", "run/vorbond"}) fs::create_directories(work + "/" + d);
    // A stale file of an earlier run.
    vortest::WriteText(work + "/run/vorbond/stale.json", "{}");
    // Files the host may have must not show through the overlay.
    for (const char* f : {"vor.json", "vorbond.json", "vorbond/log.json", "vorbond/global.json"}) absent(f);
    vor_test_tools_prefix(work + "/vordeps");
    // The packet devices' eBPF objects as built.
    const char* b = getenv("VOR_BINARY_DIR");
    setenv("VOR_BPF_DIR", (std::string(b ? b : ".") + "/dataplane/bpf").c_str(), 1);
  }

  void absent(const std::string& etc_rel) { vortest::WriteText(work + "/etc/" + etc_rel + ".absent", ""); }
  void etc(const std::string& rel, const std::string& text) {
    fs::remove(work + "/etc/" + rel + ".absent");
    vortest::WriteText(work + "/etc/" + rel, text);
  }

  // The namespace's rules, routes, interfaces and the sysctls the daemon writes.
  std::string host_state() {
    std::string s;
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"iptables", "-t", "mangle", "-S"},
             {"iptables", "-t", "raw", "-S"},
             {"ip", "rule", "show"},
             {"ip", "-o", "link", "show"},
             {"ip", "-o", "addr", "show"},
             {"ip", "route", "show", "table", "all"},
             {"bash", "-c",
              "grep . /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv4/conf/*/rp_filter "
              "/proc/sys/net/ipv4/conf/*/route_localnet /proc/sys/net/ipv4/conf/*/accept_local"}}) {
      vor::ProcResult r = ns.Run(cmd);
      s += r.out + r.err;
    }
    return s;
  }

  // Runs the daemon until it is ready, then sends `sig`; its exit status.  With `hold`, the
  // signal waits (at most that many seconds) for the file <work>/stop.
  int run(const std::string& sig = "TERM", int hold = 0) {
    const char* b = getenv("VOR_BINARY_DIR");
    const std::string bin = std::string(b ? b : ".") + "/dataplane/vorbond";
    for (const char* f : {"/var/log/vorbond.log", "/running", "/rc", "/stop"}) fs::remove(work + f);
    vor::ProcOptions opt;
    opt.timeout = std::chrono::seconds(90 + hold);
    vor::ProcResult r = vor::proc_run(
        {"ip", "netns", "exec", ns.name(), "bash", "-c", kVorbondHarness, "harness", work, bin, sig, std::to_string(hold)},
        opt);
    EXPECT_TRUE(r.ok()) << r.describe() << r.out << r.err;
    const std::string rc = vortest::ReadText(work + "/rc");
    return rc.empty() ? -1 : std::atoi(rc.c_str());
  }

  std::string log() { return vortest::ReadText(work + "/var/log/vorbond.log"); }
  std::string running() { return vortest::ReadText(work + "/running"); }
  std::vector<std::string> run_dir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work + "/run/vorbond")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A client on wan0 whose LAN is `ifname` (with its veth peer "<ifname>p") in `subnet`.
struct Lan {
  std::string subnet = "10.77.0.0/24";
  std::string ifname = "vbl0";
  std::string method = "PACKET";
  bool hosted = false;
};

std::string client_json(unsigned dev_id, const Lan& lan = {}) {
  return R"({"dev_id": )" + std::to_string(dev_id) + R"(, "links": [{"ifname": "wan0"}],
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": ")" + lan.ifname + R"(", "peer_ifname": ")" +
         lan.ifname + R"(p", "subnet": ")" + lan.subnet + R"(", "rt_table": "0x10", "fwmark": "0x10", "mtu": 1500,
    "is_hosted": )" + (lan.hosted ? "true" : "false") + R"(, "io": {"method": ")" + lan.method +
         R"(", "threads_num": 1, "buf_size": 1048576, "enable_recv_l4_checksum": false}}}]}})";
}

TEST_F(Daemon, ExitSignalUndoesTheHostChangesAndDefaultsFillMissingFiles) {
  etc("vorbond.json", client_json(7));
  const std::string before = host_state();
  for (const char* sig : {"TERM", "INT"}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(run(sig), 0) << log() << vortest::ReadText(work + "/stderr");
    const std::string r = running();
    // While it ran: the LAN veth with its address, both policy rules, the CONNMARK and
    // tunnel-port rules, forwarding on.
    EXPECT_NE(r.find("inet 10.77.0.7/24"), std::string::npos) << r;
    EXPECT_NE(r.find("9000:\tfrom 10.77.0.7 lookup 16"), std::string::npos) << r;
    EXPECT_NE(r.find("90:\tfrom all fwmark 0x10 lookup 16"), std::string::npos) << r;
    EXPECT_NE(r.find("-A PREROUTING -i vbl0 -j CONNMARK --set-xmark 0x10/0xffffffff"), std::string::npos) << r;
    EXPECT_NE(r.find("-A PREROUTING -p udp -m addrtype --dst-type LOCAL -m udp --dport 8888 -j DROP"),
              std::string::npos)
        << r;
    // The same drop in the raw table, ahead of connection tracking.
    EXPECT_NE(r.find("-A PREROUTING -p udp -m udp --dport 8888 -m addrtype --dst-type LOCAL -j DROP"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("default dev vbl0 table 16"), std::string::npos) << r;
    EXPECT_NE(r.find("ip_forward=1"), std::string::npos) << r;
    EXPECT_NE(vortest::ReadText(work + "/stdout").find("signal fd read: fd"), std::string::npos);
    // Afterwards: as before.
    EXPECT_EQ(host_state(), before);
  }
  // Only this run's effective copies, with the defaults of the missing files.
  // A missing /var/vor/nat.json: the default, and its effective copy.
  EXPECT_EQ(run_dir(),
            (std::vector<std::string>{"api_mod.json", "global.json", "log.json", "nat.json", "vorbond.json"}));
  EXPECT_NE(log().find("/var/vor/nat.json parse failed, use default"), std::string::npos);
  EXPECT_NE(vortest::ReadText(work + "/run/vorbond/global.json").find("\"CLIENT\""), std::string::npos);
  EXPECT_NE(vortest::ReadText(work + "/run/vorbond/log.json").find("\"NOTICE\""), std::string::npos);
  EXPECT_NE(vortest::ReadText(work + "/stdout").find("/etc/vorbond/log.json parse failed, use null JSON object"),
            std::string::npos);
  EXPECT_NE(log().find("/etc/vorbond/global.json parse failed, use null JSON object"), std::string::npos);
}

// The side services run with the daemon: a client's status report reaches the broker of its
// settings (127.0.0.1:1883, here inside the namespace), and the exit signal still stops
// everything with 0 and leaves the namespace as before.
TEST_F(Daemon, RunningDaemonPublishesItsStatusReport) {
  etc("vorbond.json", client_json(7));
  const std::string before = host_state();
  vortest::MosquittoBroker broker;
  {
    vortest::NetnsEnter in(ns);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(broker.Start(1883)) << broker.error();
  }
  setenv("DEVID", "vbd-dev-7", 1);
  // Subscribed before the daemon starts; the first report lets the daemon go.
  vor::ProcResult sub;
  std::thread subscriber([&] {
    sub = ns.Run({"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-C", "1", "-W", "25", "-t",
                  "local/devid/vbd-dev-7/report/aggr/status"});
    vortest::WriteText(work + "/stop", "");
  });
  const int rc = run("TERM", 30);
  subscriber.join();
  unsetenv("DEVID");
  EXPECT_EQ(rc, 0) << log();
  EXPECT_TRUE(sub.ok()) << sub.describe() << sub.err << log();
  EXPECT_NE(sub.out.find("\"is_server\""), std::string::npos) << sub.out;
  EXPECT_NE(sub.out.find("\"connected\""), std::string::npos) << sub.out;
  EXPECT_NE(log().find("stopping"), std::string::npos) << log();
  EXPECT_EQ(host_state(), before);
}

// A client's local UDP configuration API answers with the device id of the configuration,
// and an accepted configuration ends the daemon through its own exit signal (status 0, the
// namespace as before) without the harness's signal.
TEST_F(Daemon, UdpApiAnswersAndAnAcceptedConfigurationStopsTheDaemon) {
  // A peer to configure against, and the interface the configuration names (code 21).
  std::string json = client_json(7);
  json.pop_back();
  etc("vorbond.json", json + R"(, "tunnel_peers": [{"dev_id": 9, "sock_addrs": [{"address": "192.0.2.1", "port": 8888}]}]})");
  ASSERT_TRUE(ns.Sh("ip link add giEth2 type veth peer name giEth2p"));
  const std::string before = host_state();
  std::vector<uint8_t> id_reply, config_reply;
  std::thread client([&] {
    vortest::NetnsEnter in(ns);
    for (int i = 0; i < 300 && running().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(16677);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto ask = [&](std::vector<uint8_t> req) {
      sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      uint8_t buf[128];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
    };
    id_reply = ask({0x00, 0x04, 0x03, 0x01});
    // INTERFACE_CONFIG: para 0 (on) for interface code 21.
    config_reply = ask({0x00, 0x07, 0x01, 0x00, 0x00, 0x02, 0x01});
    close(fd);
    // The harness's own signal only once the daemon is stopping (or the request failed).
    for (int i = 0; i < 300 && log().find("stopping") == std::string::npos; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    vortest::WriteText(work + "/stop", "");
  });
  const int rc = run("INT", 60);
  client.join();
  EXPECT_EQ(rc, 0) << log();
  EXPECT_EQ(id_reply, (std::vector<uint8_t>{0x00, 0x06, 0x04, 0x01, 0x00, 0x07})) << log();
  EXPECT_EQ(config_reply, (std::vector<uint8_t>{0x00, 0x05, 0x02, 0x00, 0x00})) << log();
  const std::string out = vortest::ReadText(work + "/stdout");
  EXPECT_NE(out.find("signal 15:"), std::string::npos) << out;
  EXPECT_EQ(out.find("signal 2:"), std::string::npos) << out;
  EXPECT_EQ(host_state(), before);
}

TEST_F(Daemon, LanVariantsArePreparedAndUndone) {
  ASSERT_TRUE(ns.Sh("ip link add lanh0 type veth peer name lanh0p && ip link set lanh0 up && ip link set lanh0p up"));
  struct Case {
    const char* name;
    Lan lan;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"TAP device", Lan{.method = "TUN"},
       {"vbl0: <", "tun type tap", "inet 10.77.0.7/24", "9000:\tfrom 10.77.0.7 lookup 16"},
       {"vbl0p"}},
      // A hosted LAN keeps its interface and routing: only the marks, the "pref 90" rule,
      // the tunnel-port rule and the sysctls are the daemon's.
      {"hosted LAN", Lan{.ifname = "lanh0", .hosted = true},
       {"90:\tfrom all fwmark 0x10 lookup 16", "-A INPUT -i lanh0 -j CONNMARK --set-xmark 0x10/0xffffffff",
        "--dport 8888 -j DROP"},
       {"9000:", "10.77.0.7", "table 16"}},
  };
  const std::string before = host_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    etc("vorbond.json", client_json(7, c.lan));
    EXPECT_EQ(run(), 0) << log();
    const std::string r = running();
    for (const std::string& p : c.present) EXPECT_NE(r.find(p), std::string::npos) << p << "\n" << r;
    for (const std::string& a : c.absent) EXPECT_EQ(r.find(a), std::string::npos) << a << "\n" << r;
    EXPECT_EQ(host_state(), before);
  }
}

TEST_F(Daemon, RefusedStartsExitOneAndChangeNothing) {
  struct Case {
    const char* name;
    std::string vorbond_json;  // empty: absent
    const char* message;
    const char* simtot = nullptr;  // the cellular environment's SIM count, when set
    const char* nat_json = nullptr;
    bool no_bpf = false;  // the packet devices find no eBPF objects
  };
  const Case cases[] = {
      {"missing device file", "", "/etc/vorbond.json parse failed"},
      {"not JSON", "{", "/etc/vorbond.json parse failed"},
      // 10.77.0.0/24 + 300 would be 10.77.1.44, outside the subnet.
      {"LAN address outside the subnet", client_json(300),
       "dev_id 300 outside the host part of .lan_mod.lans[0].tun.subnet 10.77.0.0/24"},
      {"broadcast LAN address", client_json(255), "dev_id 255 outside the host part"},
      {"host part too small", client_json(2, Lan{"10.77.0.0/31"}), "dev_id 2 outside the host part"},
      // No links named: the cellular environment is asked, and it is broken.  The process
      // ends from the discovery, with the workers running.
      {"broken cellular environment", R"({"dev_id": 7})", "missing env SIM1FINDREALIFNAME", "1"},
      // The link's AF_XDP device cannot open after the host was prepared: the process ends
      // from the device, and the host changes are undone on the way out.
      {"link device fails after the host preparation", client_json(7), "xdp run failed: ifname wan0", nullptr,
       nullptr, true},
      {"NAT file rejected", client_json(7), "/var/vor/nat.json to VorNATConfig failed", nullptr,
       R"({"snat": {"enable": "yes"}})"},
  };
  const std::string before = host_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.vorbond_json.empty()) {
      etc("vorbond.json", c.vorbond_json);
    } else {
      fs::remove(work + "/etc/vorbond.json");
      absent("vorbond.json");
    }
    if (c.simtot) setenv("SIMTOT", c.simtot, 1);
    const std::string bpf_dir = getenv("VOR_BPF_DIR");
    if (c.no_bpf) setenv("VOR_BPF_DIR", work.c_str(), 1);
    fs::remove(work + "/var/vor/nat.json");
    if (c.nat_json) vortest::WriteText(work + "/var/vor/nat.json", c.nat_json);
    EXPECT_EQ(run(), 1) << vortest::ReadText(work + "/stderr");
    unsetenv("SIMTOT");
    setenv("VOR_BPF_DIR", bpf_dir.c_str(), 1);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    EXPECT_EQ(host_state(), before);
  }
}

}  // namespace
