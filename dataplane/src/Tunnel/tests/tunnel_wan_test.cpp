// Two tunnel devices in two processes over two links through the WAN emulator: the client
// (this process) and the server (tunnel_wan_peer, a process of its own in the server's
// namespace, whose tick runs from a few seconds below the 2^32 wrap while this process's
// tick is the plain one).  Both run the product's packet devices (AF_PACKET).  Needs root.
//
//   [ns c] c0 10.81.0.1 -- rc0 [ns r: vor_wanemu] rs0 -- s0 10.81.0.2 [ns s]
//          c1 10.81.1.1 -- rc1 [ns r: vor_wanemu] rs1 -- s1 10.81.1.2
//
// Nothing here asserts a duration: every wait polls with a generous bound, and the times
// the blackhole case measures are printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "Tunnel/tests/tunnel_test_util.h"
#include "Tunnel/tests/tunnel_lab.h"
#include "common/process.h"
#include "netns/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using tunnel_test::wait_for;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv("VOR_BPF_DIR") == nullptr) {
      setenv("VOR_BPF_DIR", (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bpf").c_str(), 1);
    }
    tunnel_lab::process_construct();
  }
  void TearDown() override { tunnel_lab::process_destruct(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Starts argv as a process of its own with its output in `log`; -1 when it cannot start.
pid_t start(const std::vector<std::string>& argv, const std::string& log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string error;
  pid_t pid = vor::proc_start(argv, fd, &error);
  close(fd);
  return pid;
}

// Ends a process this test started: SIGTERM to its group, then (bounded) its exit status,
// SIGKILL when it does not go.  -1 when it had to be killed.
int stop(pid_t pid) {
  if (pid <= 0) return -1;
  kill(-pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 2000; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The two devices, the emulator on each link and the server process.  The client's device
// id is `dev`, the server's dev + 1 (the status board lives as long as this process, so
// every lab has ids of its own).
class Lab {
 public:
  Lab(uint16_t dev, uint32_t base_loss_pm) : dev_(dev), c_("twc"), r_("twr"), s_("tws") {
    build(base_loss_pm);
  }
  ~Lab() {
    if (mod_ != nullptr) tunnel_mod_destruct(mod_.get());
    // The server ends cleanly on SIGTERM (a crash or a sanitizer report would not).
    int peer_status = stop(peer_);
    if (ok_) {
      EXPECT_EQ(peer_status, 0) << peer_log();
    }
    for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
      if (emu_[i] > 0) {
        emu(i, "quit");
        stop(emu_[i]);
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  TunnelMod* mod() { return mod_.get(); }
  uint16_t client() const { return dev_; }
  uint16_t server() const { return dev_ + 1; }

  // A command to the emulator of link i ("set 0 loss=0.02", "stats", ...), sent from its
  // namespace: the answer comes back to an abstract address of that namespace.
  vor::ProcResult emu(uint32_t i, const std::string& cmd) {
    return r_.Run({VOR_WANEMU, "--control", dir_ + "/emu" + std::to_string(i), "--send", cmd});
  }
  // The server's counters (empty until its first status file).
  std::map<std::string, uint64_t> peer() const {
    std::map<std::string, uint64_t> m;
    std::ifstream in(dir_ + "/peer.status");
    std::string k;
    uint64_t v;
    while (in >> k >> v) m[k] = v;
    return m;
  }
  std::string peer_log() const {
    std::ifstream in(dir_ + "/peer.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The client's tunnel over link i (made by the configured peer).
  Tunnel* tunnel(uint32_t i) {
    TunnelGroup* group = nullptr;
    thread_pool_add_at_sync_fn(&g_thread_pool, mod_->handle.worker_thread_id, [&] {
      auto it = mod_->groups.begin();
      if (it != mod_->groups.end()) group = it->second;
    });
    Tunnel* t = nullptr;
    if (group != nullptr) thread_pool_add_at_sync_fn(&g_thread_pool, group->handle.worker_thread_id, [&] { t = group->tunnels[i]; });
    return t;
  }
  bool is_sendable(uint32_t i) {
    TunnelStatus2* s = tunnel_status2_new_from_query({client(), server(), i});
    bool yes = s != nullptr && s->is_sendable;
    tunnel_status2_delete(s);
    return yes;
  }
  uint32_t rtt_us(uint32_t i) {
    TunnelStatus2* s = tunnel_status2_new_from_query({client(), server(), i});
    uint32_t rtt = s != nullptr ? s->rtt_us : 0;
    tunnel_status2_delete(s);
    return rtt;
  }
  // Messages the group handed the tunnel of each link so far.
  uint64_t common_in(uint32_t i) { return tunnel(i)->send.common_in_num.load(); }

 private:
  bool sh(vortest::Netns& ns, const std::string& line) {
    if (ns.Sh(line)) return true;
    error_ += ns.error();
    return false;
  }

  void build(uint32_t base_loss_pm) {
    if (!c_.ok() || !r_.ok() || !s_.ok()) {
      error_ = c_.error() + r_.error() + s_.error();
      return;
    }
    const char* off = "ethtool -K $i tso off gso off gro off tx off >/dev/null";
    for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
      std::string n = std::to_string(i);
      if (!sh(r_, "ip link add rc" + n + " type veth peer name c" + n + " netns " + c_.name()) ||
          !sh(r_, "ip link add rs" + n + " type veth peer name s" + n + " netns " + s_.name()) ||
          !sh(r_, "for i in rc" + n + " rs" + n + "; do ip link set $i up; " + off + "; done") ||
          !sh(c_, "i=c" + n + "; ip addr add 10.81." + n + ".1/24 dev $i && ip link set $i up && " + off) ||
          !sh(s_, "i=s" + n + "; ip addr add 10.81." + n + ".2/24 dev $i && ip link set $i up && " + off)) {
        return;
      }
    }
    char tmpl[] = "/tmp/vt-tunnel-wan-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp";
      return;
    }
    dir_ = tmpl;
    for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
      std::string n = std::to_string(i), sock = dir_ + "/emu" + n;
      emu_[i] = start({"ip", "netns", "exec", r_.name(), VOR_WANEMU, "--if0", "rc" + n, "--if1", "rs" + n, "--control",
                       sock, "--seed", std::to_string(7 + i)},
                      dir_ + "/emu" + n + ".log");
      if (emu_[i] <= 0 || !wait_for([&] { return std::filesystem::exists(sock); })) {
        error_ = "emulator " + n + " did not start";
        return;
      }
    }
    // The server: its ticks start 3 s below the 2^32 wrap.
    peer_ = start({"ip", "netns", "exec", s_.name(), VOR_TUNNEL_WAN_PEER, "--dev-id", std::to_string(server()),
                   "--links", "s0,s1", "--ips", "10.81.0.2,10.81.1.2", "--status", dir_ + "/peer.status",
                   "--ticks-before-wrap", "30000"},
                  dir_ + "/peer.log");
    if (peer_ <= 0 || !wait_for([&] { return peer()["ready"] == 1; })) {
      error_ = "peer did not start: " + peer_log();
      return;
    }
    // The client, its packet devices opened in its namespace.
    static TunnelNetInfoLink links[tunnel_lab::kLinks] = {{"c0", 0, NET_DEV_LAYER_L2}, {"c1", 0, NET_DEV_LAYER_L2}};
    struct ether_addr own[tunnel_lab::kLinks], next[tunnel_lab::kLinks];
    int ifindex;
    for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
      std::string n = std::to_string(i);
      bool found;
      {
        vortest::NetnsEnter in(c_);
        found = tunnel_lab::iface_of(links[i].ifname, &links[i].ifindex, &own[i]);
      }
      {
        vortest::NetnsEnter in(s_);
        found = found && tunnel_lab::iface_of(("s" + n).c_str(), &ifindex, &next[i]);
      }
      if (!found) {
        error_ = "no interface of link " + n;
        return;
      }
    }
    TunnelModConfig c = tunnel_lab::wan_mod_config(client(), links, false, base_loss_pm);
    c.endpoint = &endpoint_;
    c.endpoint_in_down = tunnel_test::seq_endpoint_in_down;
    if (!tunnel_mod_config_is_valid(&c)) {
      error_ = "client configuration refused";
      return;
    }
    mod_ = std::make_unique<TunnelMod>();
    {
      vortest::NetnsEnter in(c_);
      tunnel_mod_construct(mod_.get(), &c);
      tunnel_mod_run(mod_.get());
    }
    TunnelPeerConfigInfo peer{};
    peer.dev_id = server();
    peer.sock_addrs_num = tunnel_lab::kLinks;
    for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
      in_addr_t ip = htonl(0x0A510001 + (i << 8));  // 10.81.i.1
      tunnel_mod_update_dev_mac(mod_.get(), i, &own[i]);
      tunnel_mod_update_dev_ips(mod_.get(), i, &ip, 1);
      snprintf(peer.sock_addrs[i].address, sizeof(peer.sock_addrs[i].address), "10.81.%u.2", i);
      peer.sock_addrs[i].port = htons(tunnel_lab::kPort);
    }
    tunnel_mod_add(mod_.get(), &peer);
    // The next hop of each link, as the interface watcher would report it.
    for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
      if (!wait_for([&] { return tunnel(i) != nullptr; })) {
        error_ = "no client tunnel " + std::to_string(i);
        return;
      }
      Tunnel* t = tunnel(i);
      tunnel_net_info_update(&t->send.net_info, tunnel_net_info_msg_new_from_nexthop_mac(&next[i]));
      tunnel_net_info_update(&t->recv.net_info, tunnel_net_info_msg_new_from_nexthop_mac(&next[i]));
    }
    if (!wait_for([&] { return is_sendable(0) && is_sendable(1); })) {
      error_ = "the tunnels did not become sendable: " + peer_log();
      return;
    }
    ok_ = true;
  }

  uint16_t dev_;
  vortest::Netns c_, r_, s_;
  std::string dir_, error_;
  pid_t emu_[tunnel_lab::kLinks] = {-1, -1};
  pid_t peer_ = -1;
  tunnel_test::SeqEndpoint endpoint_;
  std::unique_ptr<TunnelMod> mod_;
  bool ok_ = false;
};

// Sends `total` messages of 500 bytes at a steady pace (20 every half millisecond at most).
void send(Lab* lab, uint32_t total) {
  tunnel_test::send_messages(lab->mod(), total, 500, lab->client(), lab->server(), 20, 500);
}

// Polls the server until it has delivered `total` messages or its count stops moving for
// a second (what FEC could not repair is gone for good).
std::map<std::string, uint64_t> settle(Lab* lab, uint64_t total) {
  uint64_t last = ~0ull;
  auto since = Clock::now();
  for (int i = 0; i < 3000; i++) {  // 60 s at most
    auto p = lab->peer();
    if (p["count"] >= total) return p;
    if (p["count"] != last) {
      last = p["count"];
      since = Clock::now();
    } else if (ms_since(since) > 1000) {
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lab->peer();
}

// Lossless links: 10^5 messages arrive exactly once, the two equal links share the traffic
// evenly, and the server's clock, unrelated to the client's, crosses the 2^32 tick wrap
// meanwhile.
TEST(TunnelWan, LosslessLinksExactlyOnceEvenShareAcrossTheServersTickWrap) {
  Lab lab(11, 0);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Equal links of 5 MB/s, offered 1.9 times what one of them carries: a link that gets
  // more than its share queues, and its growing transit hands traffic back to the other.
  // The queues are deep enough that nothing is dropped while the weights settle.
  for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) ASSERT_TRUE(lab.emu(i, "set both rate=5000000 queue=33554432").ok());
  const uint32_t total = 100000;
  uint64_t before[2] = {lab.common_in(0), lab.common_in(1)};
  tunnel_test::send_messages(lab.mod(), total, 500, lab.client(), lab.server(), 20, 0, 16500);
  auto p = settle(&lab, total);
  EXPECT_EQ(p["unique"], total);
  EXPECT_EQ(p["dup"], 0u);
  double on0 = lab.common_in(0) - before[0], on1 = lab.common_in(1) - before[1];
  double share = on0 / (on0 + on1);
  printf("equal links: share of link 0 %.3f (%.0f and %.0f messages), rtt %u and %u us\n", share, on0, on1,
         lab.rtt_us(0), lab.rtt_us(1));
  EXPECT_GE(share, 0.45);
  EXPECT_LE(share, 0.55);
  // Until the run is over the server's clock has gone past the wrap (it started 3 s below).
  ASSERT_TRUE(wait_for([&] { return lab.peer()["wrapped"] == 1; })) << lab.peer_log();
  p = lab.peer();
  printf("server ticks %llu -> %llu, client tick %u\n", static_cast<unsigned long long>(p["tick_first"]),
         static_cast<unsigned long long>(p["tick_now"]), update_get_now_tick());
  // Traffic after the wrap is delivered too.
  send(&lab, 2000);
  EXPECT_TRUE(wait_for([&] { return lab.peer()["count"] >= total + 2000; }));
}

// base_loss_pm 40 against 2% seeded loss on the client's side of link 1: FEC rebuilds what
// the emulator drops.  The bound is loose (at most a tenth of the dropped frames become
// lost messages); the figure is printed.
TEST(TunnelWan, FecRepairsSeededLossOnOneLink) {
  Lab lab(21, 40);
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(lab.emu(1, "set 0 loss=0.02").ok());
  const uint32_t total = 100000;
  send(&lab, total);
  auto p = settle(&lab, total);
  vor::ProcResult stats = lab.emu(1, "stats");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stats.out, m, std::regex("dir 0 .* lost ([0-9]+)"))) << stats.out;
  uint64_t dropped = std::stoull(m[1]);
  uint64_t lost = total - p["unique"];
  printf("2%% loss on link 1, base_loss_pm 40: %llu frames dropped, %llu of %u messages lost (residual %.5f%%)\n",
         static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(lost), total, 100.0 * lost / total);
  EXPECT_EQ(p["dup"], 0u);
  EXPECT_GT(dropped, 100u);  // the loss is there
  EXPECT_LE(lost * 10, dropped);
}

// A blackholed link leaves the spread, stops being sendable (sendable timeout 1 s) and
// comes back when the link does; traffic flows throughout.
TEST(TunnelWan, BlackholedLinkLeavesAndRejoins) {
  Lab lab(31, 0);
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    while (!done) send(&lab, 2000);
  });
  struct Joiner {
    std::atomic<bool>* done;
    std::thread* t;
    ~Joiner() {
      *done = true;
      t->join();
    }
  } joiner{&done, &traffic};
  ASSERT_TRUE(wait_for([&] { return lab.common_in(1) > 1000; }));
  // Times count from before the command, so they include its start-up: upper bounds.
  uint64_t last = lab.common_in(1);
  auto t0 = Clock::now();
  ASSERT_TRUE(lab.emu(1, "set both blackhole=1").ok());
  double left_ms = 0, not_sendable_ms = -1;
  for (int i = 0; i < 15000 && not_sendable_ms < 0; i++) {  // 30 s at most
    uint64_t now = lab.common_in(1);
    if (now != last) left_ms = ms_since(t0);
    last = now;
    if (!lab.is_sendable(1)) not_sendable_ms = ms_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  printf("blackholed link 1: left the spread after %.0f ms, not sendable after %.0f ms\n", left_ms, not_sendable_ms);
  ASSERT_GE(not_sendable_ms, 0);
  // Not sendable, it gets nothing while the other link carries on (counted once what was
  // handed to it before has been worked, while the other link moved on).
  uint64_t on0 = lab.common_in(0);
  EXPECT_TRUE(wait_for([&] { return lab.common_in(0) > on0 + 1000; }));
  on0 = lab.common_in(0);
  uint64_t on1 = lab.common_in(1);
  EXPECT_TRUE(wait_for([&] { return lab.common_in(0) > on0 + 1000; }));
  EXPECT_EQ(lab.common_in(1), on1);
  EXPECT_TRUE(lab.is_sendable(0));

  auto t1 = Clock::now();
  ASSERT_TRUE(lab.emu(1, "set both blackhole=0").ok());
  EXPECT_TRUE(wait_for([&] { return lab.is_sendable(1); }));
  EXPECT_TRUE(wait_for([&] { return lab.common_in(1) > on1 + 1000; }));
  printf("link 1 back: sendable and in the spread again after %.0f ms\n", ms_since(t1));
}

}  // namespace
