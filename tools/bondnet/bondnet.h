// The whole bonding network of namespaces for tests and benchmarks, with two real vorbond
// daemons (client role and server role) and the WAN links between them shaped in an
// emulator namespace:
//
//   [lan] eth0 192.168.50.2 --- lan0 192.168.50.1 [client] wan1..3 10.1i.0.2
//       --- c1..3 [emu] (routes) s1..3 10.2i.0.1 --- wan1..3 10.2i.0.2 [server]
//   [emu] i0 10.30.0.1 --- eth0 10.30.0.2 [inet]
//
// The client sends LAN traffic into the data plane's table through the policy rule
// "from 192.168.50.0/24 lookup 0x10" (the network configuration's job on a real device);
// its forwarding table sends everything to the server, which sends 192.168.50.0/24 back to
// the client and translates the rest to its own address (SNAT).  The internet host sits
// behind the server's wan1 (route 10.30.0.0/24 via 10.21.0.1), so replies to translated
// flows come back on a tunnel-carrying link.
//
// Each link is shaped between c<i> and the emulator's router, in both directions alike:
//  - kernel: c<i> is routed directly; rate by tbf (egress of c<i>, and of an ifb fed from
//    its ingress), loss by iptables statistic, blackhole by iptables DROP;
//  - wanemu: tools/wanemu forwards frames between c<i> and a veth pair whose other end
//    r<i> is the router's address; rate, delay, jitter, loss and blackhole by the program.
// A link uses wanemu when it asks for it or for delay or jitter.  Everything can change at
// run time.  Each daemon has its own /etc, /var and /run (a private mount namespace over a
// temporary tree).  The destructor ends the daemons and the emulators and deletes the
// namespaces and the tree: the host is left as it was.  Needs root.
//
//   vortest::BondNetOptions o;
//   o.links[2].delay_ms = 20;  o.base_loss_pm = 30;
//   vortest::BondNet net(o);
//   ASSERT_TRUE(net.ok()) << net.error();
//   ASSERT_TRUE(net.Start(vortest::Role::kServer) && net.Start(vortest::Role::kClient)) << net.error();
//   ASSERT_TRUE(net.WaitSendable(3)) << net.Log(vortest::Role::kClient);   // since its start
//   net.lan().Run({"ping", "-c", "3", vortest::BondNet::kInetHost});
//   net.SetBlackhole(1, true);                  // link 1..3
//   vortest::LinkCounters c = net.Counters(1);
//
// Names of namespaces are unique per process and object (vt-<tag>-<pid>-<n>), so parallel
// tests do not collide.  Programs: $VOR_BINARY_DIR/dataplane/vorbond and
// $VOR_BINARY_DIR/tools/vor_wanemu unless given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netns/netns.h"
#include "tempfix/temp_fixture.h"

namespace vortest {

struct LinkShape {
  uint32_t rate_kbit = 0;  // each direction; 0: unlimited
  uint32_t delay_ms = 0;   // one way, each direction (wanemu)
  uint32_t jitter_ms = 0;  // (wanemu)
  double loss_pct = 0;     // each direction, random
  bool wanemu = false;     // shape with tools/wanemu even without delay or jitter
  bool UsesWanemu() const { return wanemu || delay_ms != 0 || jitter_ms != 0; }
};

struct BondNetOptions {
  std::string tag = "bn";               // part of the namespace names
  std::array<LinkShape, 3> links{};
  std::string io_method = "PACKET";     // packet I/O of the links and the LAN device: PACKET or XDP
  uint32_t base_loss_pm = 0;            // the tunnels' FEC base loss (per mille); 0: none
  uint32_t is_sendable_timeout_ms = 0;  // silence after which a tunnel leaves the spread; 0: default (1000)
  uint32_t worker_threads = 4;
  std::string vorbond;                  // default $VOR_BINARY_DIR/dataplane/vorbond
  std::string wanemu;                   // default $VOR_BINARY_DIR/tools/vor_wanemu
};

enum class Role { kClient, kServer };

// Counted in the emulator namespace on c<i>, the emulator's end of the client's wan<i>.
struct LinkCounters {
  uint64_t up_frames = 0, up_bytes = 0;      // client -> emulator (before any drop)
  uint64_t down_frames = 0, down_bytes = 0;  // emulator -> client (after drops)
  uint64_t lan_source_frames = 0;            // client -> emulator with a 192.168.50.0/24 source
  uint64_t dropped_frames = 0;               // dropped by the shaping (loss, blackhole), both ways
};

class BondNet {
 public:
  static constexpr const char* kLanHost = "192.168.50.2";
  static constexpr const char* kLanSubnet = "192.168.50.0/24";
  static constexpr const char* kInetHost = "10.30.0.2";
  // The server's address on wan<i> (the one the internet host sees for link 1).
  static std::string ServerWan(int link) { return "10.2" + std::to_string(link) + ".0.2"; }

  explicit BondNet(BondNetOptions options = {});
  ~BondNet();
  BondNet(const BondNet&) = delete;
  BondNet& operator=(const BondNet&) = delete;

  bool ok() const { return ok_; }
  // What went wrong last (set up, a start, a shaping change).
  const std::string& error() const { return error_; }
  const BondNetOptions& options() const { return options_; }

  Netns& lan() { return *lan_; }
  Netns& client() { return *cli_; }
  Netns& emu() { return *emu_; }
  Netns& server() { return *srv_; }
  Netns& inet() { return *inet_; }
  Netns& ns(Role r) { return r == Role::kClient ? *cli_ : *srv_; }
  // A scratch folder removed with the network.
  const std::string& dir() const { return tmp_.path(); }

  // --- Daemons ----------------------------------------------------------------------
  // The configuration files of a daemon's private tree, as written before its start;
  // tests may rewrite them (before Start) to try other settings.
  std::string ConfigPath(Role r, const std::string& rel) const;  // e.g. "etc/vorbond.json"
  // Rewrites both daemons' configuration with another FEC base loss; used from their next start.
  void SetBaseLossPm(uint32_t pm);
  // Starts the daemon and waits (at most 30 s) until its log says it started; false (with
  // the log's last lines in error()) when it ended or did not get there.
  bool Start(Role r);
  // SIGTERM, then waits (at most 30 s, then SIGKILL): the exit status (128+signal when a
  // signal ended it), -1 when it was not running.
  int Stop(Role r);
  bool Restart(Role r) { return Stop(r) == 0 && Start(r); }
  bool Running(Role r);
  std::string Log(Role r) const;         // the whole vorbond.log of its tree (all runs)
  std::string Output(Role r) const;      // what it wrote to stdout and stderr (all runs)
  size_t Count(Role r, const std::string& text) const;  // occurrences in Log()
  // The times the daemon logged lines holding `text` (its log's own time stamps, local time),
  // in order; to measure how long the daemon took after a change of the network.
  std::vector<std::chrono::system_clock::time_point> LogTimes(Role r, const std::string& text) const;
  // Waits until the client's log, since the client's last start, reports `n` sendable
  // tunnels ("sendable_tunnels_num <n>").
  bool WaitSendable(int n = 3, std::chrono::seconds limit = std::chrono::seconds(30));
  // The same once more than `after` such lines are in the whole log (its count taken before
  // the event waited for, such as a restart of the server).
  bool WaitSendable(int n, size_t after, std::chrono::seconds limit = std::chrono::seconds(30));
  // What a namespace's tools show of its host state (iptables mangle/nat, rules, links,
  // addresses, routes, ip_forward): equal before a start and after the stop.
  std::string HostState(Role r);

  // --- Links, at run time (link 1..3) ------------------------------------------------
  bool SetBlackhole(int link, bool on);
  bool SetLoss(int link, double pct);
  bool SetRate(int link, uint32_t kbit);
  bool SetDelay(int link, uint32_t delay_ms, uint32_t jitter_ms = 0);  // wanemu links only
  LinkCounters Counters(int link);

  // Polls `pred` every 50 ms until it holds, at most `limit`.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Daemon {
    std::string root;
    int pid = -1;
    size_t log_at_start = 0;  // the log's size when it was last started
  };
  bool Build();
  bool Sh(Netns& ns, const std::string& line);
  std::string RulesLine(int link) const;  // a kernel link's drops (iptables)
  std::string RateLine(int link) const;   // a kernel link's rate (tbf)
  bool Wanemu(int link, const std::string& cmd, std::string* reply = nullptr);
  void WriteConfigs();
  Daemon& daemon(Role r) { return r == Role::kClient ? client_d_ : server_d_; }
  const Daemon& daemon(Role r) const { return r == Role::kClient ? client_d_ : server_d_; }

  BondNetOptions options_;
  TempDir tmp_;
  std::unique_ptr<Netns> lan_, cli_, emu_, srv_, inet_;
  Daemon client_d_, server_d_;
  std::array<LinkShape, 3> now_{};        // the links' current settings
  std::array<bool, 3> blackhole_{};
  std::array<int, 3> wanemu_pid_{-1, -1, -1};
  bool ok_ = false;
  std::string error_;
};

}  // namespace vortest
