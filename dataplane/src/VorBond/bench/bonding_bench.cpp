// bonding_bench: the bonded data plane's figures on the namespace network of the end-to-end
// tests (tools/bondnet: LAN host, client with three WAN links, emulator, server, internet
// host, two real vorbond daemons).  Traffic is the vorprobe stream (tools/vorprobe) from the
// LAN host to the internet host through the bonded tunnel; each figure is printed with its
// goal, and every baseline is measured in the same run:
//
//  1. links 20/20/10 Mbit/s, one-way delay 5/10/20 ms (the WAN emulator), FEC off:
//     - delay spread p99 - p50 of a paced probe stream through the bond, against the links'
//       own spread: the widest a stream spread over them could have without the bond adding
//       anything, (highest p99 of a link) - (lowest p50 of a link), each link measured with
//       the same probe outside the tunnel (client to server address on that link);
//     - bonded goodput (the internet host's received IP bytes per second) at offered loads
//       0.9, 1.0 and 1.1 times the link sum, the best as a fraction of the link sum, with
//       what each link was offered and delivered (the links' rates count whole frames, so
//       the tunnel's framing bounds the fraction below 1);
//     - 3% loss on link 1 at about 60% of the link sum: residual loss, FEC off;
//     - link 1 blackholed under a paced stream: the time from the blackhole until the last
//       probe datagram the bond still sent on that link (the last lost one);
//  2. the same links and load with FEC on (base_loss_pm 30): residual loss;
//  3. unshaped links, 1400-byte payloads, 2 workers per daemon (4 beside it for comparison):
//     the bond as fast as the sender goes (overload),
//     then the highest paced rate it carries with at most 1% loss, per core of CPU time the
//     busier daemon used, against the kernel forwarding the same stream over the same veths
//     (LAN host - client - wan1 - emulator - internet host, by a policy rule for one port),
//     which one core carries (veth hands frames on in the sender's context).
//
// Needs root.  Default run about a minute and a half (the machine's load moves every figure
// by several percent from run to run):  bonding_bench [--seconds S]
// [--io PACKET|XDP] [--workers N] [--logs DIR] (keeps the daemons' logs of each phase)
// [--log-level DEBUG|INFO|...] [--only spread|goodput|loss|blackhole|fec|throughput]
// [--bandwidth-probe] (the tunnels probe their links' rates) [--diag] (every namespace's
// interface and IP counters after the throughput run, to see where packets went)
// [--rate MBIT] (one paced throughput run at that IP rate instead of the search: the cores
// it took compare the CPU time per packet of two builds; VOR_BINARY_DIR names the other).
// The last line is the bonded goodput against the link sum.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bondnet/bondnet.h"
#include "Tunnel/TunnelMsg.h"
#include "common/process.h"
#include "netns/netns.h"
#include "vorprobe/probe.h"

namespace {

using vor::probe::ProbeReport;
using vortest::BondNet;
using vortest::BondNetOptions;
using vortest::Role;

constexpr uint32_t kRateKbit[3] = {20000, 20000, 10000};
constexpr uint32_t kDelayMs[3] = {5, 10, 20};
constexpr double kLinkSumBps = 50e6;
constexpr uint16_t kPort = 9400;   // probe port at the internet host (below the tunnel ports)
constexpr uint16_t kKernelPort = 9401;
constexpr uint32_t kEthernet = 14;  // the header the links' rates count in front of IPv4
constexpr uint32_t kIpUdp = 28;    // IPv4 + UDP header of a probe datagram

struct Settings {
  double seconds = 5;
  std::string io = "PACKET";
  uint32_t workers = 4;
  bool workers_set = false;  // --workers given: the throughput figure runs with that count only
  std::string logs;       // a folder to keep the daemons' logs in (they go with the network)
  std::string log_level;  // the daemons' log level (DEBUG, INFO, ...), default theirs
  std::string only;       // one figure: spread, goodput, loss, blackhole, fec, throughput
  bool bandwidth_probe = false;  // the tunnels' bandwidth probing (off by default, as in a
                                // device's default configuration)
  bool diag = false;              // interface and IP counters of every namespace after the
                                  // throughput run
  double rate_mbit = 0;           // throughput: one paced run at this rate (IP Mbit/s) instead
                                  // of the search, to compare the CPU time per packet of builds
  bool want(const char* figure) const { return only.empty() || only == figure; }
};

// Keeps both daemons' logs as <logs>/<phase>-client.log and -server.log.
void keep_logs(const Settings& s, BondNet& net, const std::string& phase) {
  if (s.logs.empty()) return;
  vortest::WriteText(s.logs + "/" + phase + "-client.log", net.Log(Role::kClient));
  vortest::WriteText(s.logs + "/" + phase + "-server.log", net.Log(Role::kServer));
}

struct Run {
  ProbeReport rx;
  vor::probe::SenderResult tx;
  vor::probe::ProbeStats stats;
  bool ok = false;
  std::string error;
};

// A probe stream from `from` to `to` (address:port, the receiver listens on its port in
// `to_ns`); `during` runs on the calling thread while the stream flows.
Run probe(vortest::Netns& from, vortest::Netns& to_ns, const std::string& to, vor::probe::SenderOptions so,
          const std::function<void()>& during = {}) {
  Run run;
  vor::probe::ReceiverOptions ro;
  ro.listen = "0.0.0.0:" + to.substr(to.rfind(':') + 1);
  ro.linger_s = 0.3;
  ro.idle_s = 3;
  ro.timeout_s = so.duration_s + 15;
  std::promise<bool> bound;
  auto rx = std::async(std::launch::async, [&] {
    vortest::NetnsEnter in(to_ns);
    return vor::probe::run_receiver(ro, nullptr, [&](uint16_t) { bound.set_value(true); });
  });
  auto bound_f = bound.get_future();
  if (bound_f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    auto r = rx.get();
    run.error = "receiver: " + r.error;
    return run;
  }
  so.to = to;
  auto tx = std::async(std::launch::async, [&] {
    vortest::NetnsEnter in(from);
    return vor::probe::run_sender(so);
  });
  if (during) during();
  run.tx = tx.get();
  auto r = rx.get();
  if (!run.tx.ok || !r.ok) {
    run.error = "probe: " + run.tx.error + r.error;
    return run;
  }
  run.rx = r.report;
  run.stats = std::move(r.stats);
  run.ok = true;
  return run;
}

vor::probe::SenderOptions paced(double pps, uint32_t size, double seconds) {
  vor::probe::SenderOptions so;
  so.pps = pps;
  so.size = size;
  so.duration_s = seconds;
  return so;
}

// What a paced run delivered over the time it was offered (the receiver's own window
// stretches by the queueing the run built up).
double delivered_ip_bps(const Run& r, uint32_t size) {
  return r.tx.duration_s > 0 ? r.rx.bytes * 8.0 * (size + kIpUdp) / size / r.tx.duration_s : 0;
}

double ip_bps(const Run& r, uint32_t size) {
  return r.rx.goodput_bps * static_cast<double>(size + kIpUdp) / static_cast<double>(size);
}

// What the sender put out, in IP bytes per second.
double sent_ip_bps(const vor::probe::SenderResult& tx, uint32_t size) {
  return tx.duration_s > 0 ? tx.bytes * 8.0 * (size + kIpUdp) / size / tx.duration_s : 0;
}

std::string inet(uint16_t port) { return std::string(BondNet::kInetHost) + ":" + std::to_string(port); }

// CPU time (user + system, clock ticks) of every thread of every process in a namespace,
// by thread id, with the thread's name.
struct ThreadTime {
  std::string name;
  double ticks = 0;
};
using ThreadTimes = std::map<std::string, ThreadTime>;

ThreadTimes thread_times(const vortest::Netns& ns) {
  ThreadTimes out;
  vor::ProcResult r = vor::proc_run({"ip", "netns", "pids", ns.name()});
  std::istringstream in(r.out);
  for (std::string pid; in >> pid;) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
      std::ifstream f(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string v;
      // From the state (3rd field) on: utime and stime are the 14th and 15th.
      double ticks = 0;
      for (int i = 3; i <= 15 && fields >> v; i++) {
        if (i >= 14) ticks += std::strtod(v.c_str(), nullptr);
      }
      out[pid + "/" + task.path().filename().string()] = {stat.substr(open + 1, close - open - 1), ticks};
    }
  }
  return out;
}

// Cores used between two samples over `seconds`, and the busiest threads as "name 0.93, ...".
double cores_used(const ThreadTimes& a, const ThreadTimes& b, double seconds, std::string* busiest) {
  std::vector<std::pair<double, std::string>> used;
  double total = 0;
  for (const auto& [tid, t] : b) {
    auto it = a.find(tid);
    const double d = (t.ticks - (it == a.end() ? 0 : it->second.ticks)) / static_cast<double>(sysconf(_SC_CLK_TCK));
    total += d;
    used.emplace_back(d / seconds, t.name);
  }
  std::sort(used.rbegin(), used.rend());
  busiest->clear();
  for (size_t i = 0; i < used.size() && i < 4 && used[i].first >= 0.05; i++) {
    char b[96];
    snprintf(b, sizeof b, "%s%s %.2f", i ? ", " : "", used[i].second.c_str(), used[i].first);
    *busiest += b;
  }
  return total / seconds;
}

// What the three links carried from the client to the server: frames and bytes (with
// their Ethernet header, as the emulator's rate counts them) offered by the client (the
// emulator's end of each link) and delivered to the server.
struct Wire {
  uint64_t offered_frames[3] = {}, offered_bytes[3] = {}, delivered_frames[3] = {}, delivered_bytes[3] = {};
};

Wire wire(BondNet& net) {
  Wire w;
  std::vector<std::string> argv = {"cat"};
  for (int i = 1; i <= 3; i++) {
    auto c = net.Counters(i);
    w.offered_frames[i - 1] = c.up_frames;
    w.offered_bytes[i - 1] = c.up_bytes;
    for (const char* f : {"rx_packets", "rx_bytes"})
      argv.push_back("/sys/class/net/wan" + std::to_string(i) + "/statistics/" + f);
  }
  std::istringstream in(net.server().Run(argv).out);
  for (int i = 0; i < 3; i++) in >> w.delivered_frames[i] >> w.delivered_bytes[i];
  return w;
}

// Per link: what the bond offered it and what it delivered against its rate, then the bytes
// on the links per IP byte that reached the internet host.
void print_wire(const Wire& a, const Wire& b, double seconds, double goodput_ip_bps) {
  double delivered = 0;
  for (int i = 0; i < 3; i++) {
    const double off = (b.offered_bytes[i] - a.offered_bytes[i]) * 8.0 / seconds;
    const double del = (b.delivered_bytes[i] - a.delivered_bytes[i]) * 8.0 / seconds;
    const uint64_t frames = b.delivered_frames[i] - a.delivered_frames[i];
    delivered += del;
    printf("  link %d: offered %.2f Mbit/s, delivered %.2f Mbit/s (%.0f%% of its rate), %.0f bytes a frame\n", i + 1,
           off / 1e6, del / 1e6, 100 * del / (kRateKbit[i] * 1e3),
           frames ? static_cast<double>(b.delivered_bytes[i] - a.delivered_bytes[i]) / frames : 0.0);
  }
  printf("  links delivered %.2f Mbit/s (%.0f%% of the link sum); IP goodput / link bytes delivered: %.3f\n",
         delivered / 1e6, 100 * delivered / kLinkSumBps, delivered > 0 ? goodput_ip_bps / delivered : 0.0);
}

bool start_daemons(const Settings& s, BondNet& net) {
  if (!s.log_level.empty()) {
    for (Role r : {Role::kClient, Role::kServer})
      vortest::WriteText(net.ConfigPath(r, "etc/vorbond/log.json"), R"({"levels": {"UNSPEC": ")" + s.log_level + "\"}}");
  }
  if (s.bandwidth_probe) {
    for (Role r : {Role::kClient, Role::kServer}) {
      std::string cfg = vortest::ReadText(net.ConfigPath(r, "etc/vorbond.json"));
      size_t at = cfg.find("\"tunnel\": {");
      if (at != std::string::npos && cfg.find("enable_bandwidth_probe") == std::string::npos)
        cfg.insert(at + 11, "\"enable_bandwidth_probe\": true, ");
      vortest::WriteText(net.ConfigPath(r, "etc/vorbond.json"), cfg);
    }
  }
  if (!net.Start(Role::kServer) || !net.Start(Role::kClient)) {
    fprintf(stderr, "bonding_bench: %s\n", net.error().c_str());
    return false;
  }
  if (!net.WaitSendable(3)) {
    fprintf(stderr, "bonding_bench: the client's three tunnels did not become sendable:\n%s\n",
            net.Log(Role::kClient).c_str());
    return false;
  }
  return true;
}

// Restarts both daemons with the FEC base loss set to `pm`.
bool restart_with_fec(const Settings& s, BondNet& net, uint32_t pm) {
  net.Stop(Role::kClient);
  net.Stop(Role::kServer);
  net.SetBaseLossPm(pm);
  return start_daemons(s, net);
}

void fail(const char* what, const std::string& error) {
  printf("%s: not measured (%s)\n", what, error.c_str());
}

struct Figures {
  double goodput_ratio = 0;
};

// Phases 1 and 2 on the shaped links.
bool shaped(const Settings& s, Figures* fig) {
  if (s.only == "throughput") return true;
  BondNetOptions o;
  o.tag = "bb";
  o.io_method = s.io;
  o.worker_threads = s.workers;
  for (int i = 0; i < 3; i++) {
    o.links[i].rate_kbit = kRateKbit[i];
    o.links[i].delay_ms = kDelayMs[i];
  }
  BondNet net(o);
  if (!net.ok()) {
    fprintf(stderr, "bonding_bench: network: %s\n", net.error().c_str());
    return false;
  }
  if (!start_daemons(s, net)) return false;
  printf("links: 20/20/10 Mbit/s, one-way delay 5/10/20 ms (WAN emulator), %s packet I/O, %u workers\n",
         s.io.c_str(), s.workers);

  // The links' own delays: the probe outside the tunnel, client to the server's address on
  // each link, all three at once.
  if (s.want("spread")) {
    double lo_p50 = 1e9, hi_p99 = 0;
    std::vector<std::future<Run>> links;
    for (int i = 1; i <= 3; i++) {
      links.push_back(std::async(std::launch::async, [&net, &s, i] {
        auto so = paced(300, 200, std::min(3.0, s.seconds));
        so.bind = "10.1" + std::to_string(i) + ".0.2";
        return probe(net.client(), net.server(), BondNet::ServerWan(i) + ":" + std::to_string(kPort + 10 + i), so);
      }));
    }
    bool ok = true;
    for (int i = 1; i <= 3; i++) {
      Run r = links[i - 1].get();
      if (!r.ok) {
        fail("link delay", r.error);
        ok = false;
        continue;
      }
      printf("link %d alone: delay p50 %.2f ms, p99 %.2f ms, loss %.2f%%\n", i, r.rx.delay_p50_ms, r.rx.delay_p99_ms,
             r.rx.loss_pct);
      lo_p50 = std::min(lo_p50, r.rx.delay_p50_ms);
      hi_p99 = std::max(hi_p99, r.rx.delay_p99_ms);
    }
    // A paced stream through the bond (1000 datagrams/s of 200 bytes).
    Run b = probe(net.lan(), net.inet(), inet(kPort), paced(1000, 200, s.seconds));
    if (!b.ok) {
      fail("delay spread", b.error);
    } else if (ok) {
      const double own = hi_p99 - lo_p50, spread = b.rx.delay_p99_ms - b.rx.delay_p50_ms;
      printf("paced stream through the bond: delay p50 %.2f ms, p99 %.2f ms, max %.2f ms, loss %.2f%%, reordered %llu\n",
             b.rx.delay_p50_ms, b.rx.delay_p99_ms, b.rx.delay_max_ms, b.rx.loss_pct,
             static_cast<unsigned long long>(b.rx.reordered));
      printf("delay spread p99-p50: %.2f ms vs the links' own %.2f ms: %+.2f ms (goal <= +5 ms)\n", spread, own,
             spread - own);
    }
  }

  // Goodput: 1400-byte payloads at offered loads around the link sum; the figure is the
  // best delivered rate.  The links' rates count whole frames, so the tunnel's framing
  // (shown as IP goodput per link byte) bounds it below 1.
  if (s.want("goodput")) {
    const uint32_t size = 1400;
    for (double load : {0.9, 1.0, 1.1}) {
      const double offered_ip = load * kLinkSumBps;
      const Wire before = wire(net);
      Run g = probe(net.lan(), net.inet(), inet(kPort), paced(offered_ip / (8.0 * (size + kIpUdp)), size, s.seconds));
      const Wire after = wire(net);
      if (!g.ok) {
        fail("bonded goodput", g.error);
        continue;
      }
      fig->goodput_ratio = std::max(fig->goodput_ratio, ip_bps(g, size) / kLinkSumBps);
      printf("offered %.1f Mbit/s (IP): goodput %.2f Mbit/s (IP bytes at the internet host; UDP payload %.2f), "
             "loss %.2f%%, delay p50 %.1f ms p99 %.1f ms\n",
             offered_ip / 1e6, ip_bps(g, size) / 1e6, g.rx.goodput_bps / 1e6, g.rx.loss_pct, g.rx.delay_p50_ms,
             g.rx.delay_p99_ms);
      print_wire(before, after, g.rx.duration_s, ip_bps(g, size));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the emulator's queues drain
    }
    printf("bonded goodput: best %.2f Mbit/s of the %.0f Mbit/s link sum: %.2fx (goal >= 0.95)\n",
           fig->goodput_ratio * kLinkSumBps / 1e6, kLinkSumBps / 1e6, fig->goodput_ratio);
    // The most a link can deliver: every frame a full COMMON message (Ethernet, IPv4, UDP,
    // tunnel and message headers around the largest content), no piece headers, no control
    // messages.
    const uint32_t content = COMMON_MSG_PAYLOAD_MAX_LEN;
    const uint32_t frame = kEthernet + TUNNEL_MSG_IP_UDP_OVERHEAD + COMMON_MSG_MAX_LEN;
    printf("  (the links' rates count whole frames: a frame carries at most %u bytes of content in %u, "
           "so no traffic can exceed %.4fx)\n",
           content, frame, static_cast<double>(content) / frame);
  }

  // 3% loss on link 1 at about 60% of the link sum, FEC off.
  const uint32_t lsize = 1200;
  const double lpps = 0.6 * kLinkSumBps / (8.0 * (lsize + kIpUdp));
  auto lossy = [&](const char* label) {
    if (!net.SetLoss(1, 3)) return fail(label, net.error());
    Run r = probe(net.lan(), net.inet(), inet(kPort), paced(lpps, lsize, s.seconds));
    net.SetLoss(1, 0);
    if (!r.ok) return fail(label, r.error);
    printf("%s: residual loss %.3f%% (%llu of %llu) at %.1f Mbit/s (goal <= 0.3%% with FEC), duplicates %llu, "
           "delay p99 %.1f ms\n",
           label, r.rx.loss_pct, static_cast<unsigned long long>(r.rx.lost), static_cast<unsigned long long>(r.rx.sent),
           ip_bps(r, lsize) / 1e6, static_cast<unsigned long long>(r.rx.duplicates), r.rx.delay_p99_ms);
  };
  if (s.want("loss")) lossy("3% loss on link 1, FEC off");

  // Link 1 blackholed under a paced stream (2000 datagrams/s of 600 bytes).  The datagrams
  // lost from the blackhole on are those the bond still gave link 1: the last one's send
  // time is when it left the spread.  The client's log tells when it marked the tunnel
  // unsendable (no report from the server for the sendable timeout).
  if (s.want("blackhole")) {
    const double pps = 2000, pre = 1.0;
    const size_t sendable_before = net.Count(Role::kClient, "sendable_tunnels_num 3");
    const std::string unsendable = "set is_sendable: is_sendable 1->0";
    int64_t t0 = 0;
    std::chrono::system_clock::time_point t0_wall;
    Run r = probe(net.lan(), net.inet(), inet(kPort), paced(pps, 600, pre + 2.5), [&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(pre));
      int64_t a = vor::probe::mono_ns();
      t0_wall = std::chrono::system_clock::now();
      net.SetBlackhole(1, true);
      t0 = (a + vor::probe::mono_ns()) / 2;
      t0_wall += std::chrono::nanoseconds((vor::probe::mono_ns() - a) / 2);
    });
    net.SetBlackhole(1, false);
    if (!r.ok) {
      fail("blackhole", r.error);
    } else {
      vor::probe::Pacer pacer(r.tx.pps, r.tx.start_ns);
      int64_t last = -1;
      uint64_t lost_after = 0;
      for (uint64_t seq : r.stats.missing()) {
        int64_t at = pacer.due_at(seq);
        if (at < t0 - 50000000) continue;  // before the blackhole: not its doing
        lost_after++;
        last = std::max(last, at - t0);
      }
      std::string marked = "the client did not mark a tunnel unsendable";
      bool was_marked = false;
      for (auto t : net.LogTimes(Role::kClient, unsendable)) {
        if (t < t0_wall) continue;
        char b[96];
        snprintf(b, sizeof b, "the client marked it unsendable after %.0f ms",
                 std::chrono::duration<double, std::milli>(t - t0_wall).count());
        marked = b;
        was_marked = true;
        break;
      }
      if (last < 0)
        printf("link 1 blackholed: no datagram lost after it (the bond did not use link 1, or resent); %s\n",
               marked.c_str());
      else
        printf("link 1 blackholed: left the spread after %.0f ms (goal <= 300 ms); %llu datagrams lost; %s\n",
               last / 1e6, static_cast<unsigned long long>(lost_after), marked.c_str());
      // It comes back before the next figure.
      if (was_marked) net.WaitSendable(3, sendable_before, std::chrono::seconds(10));
    }
  }

  keep_logs(s, net, "shaped-fec-off");
  if (!s.want("fec")) return true;
  if (!restart_with_fec(s, net, 30)) {
    fail("3% loss on link 1, FEC on", "the daemons did not restart with base_loss_pm 30");
    return true;
  }
  lossy("3% loss on link 1, FEC on (base_loss_pm 30)");
  keep_logs(s, net, "shaped-fec-on");
  return true;
}

// One throughput run: what the bond carried and the cores the busier daemon took for it,
// with the kernel's forwarding measured on the same network.
struct Throughput {
  uint32_t workers = 0;
  double kern = 0, best = 0, best_cores = 0;
  double per_core() const { return best_cores > 0 ? best / best_cores : 0; }
};

// Phase 3: unshaped links, throughput per worker core against the kernel's forwarding.
bool unshaped(const Settings& s, uint32_t workers, Throughput* out) {
  out->workers = workers;
  BondNetOptions o;
  o.tag = "bu";
  o.io_method = s.io;
  o.worker_threads = workers;
  BondNet net(o);
  if (!net.ok()) {
    fprintf(stderr, "bonding_bench: network: %s\n", net.error().c_str());
    return false;
  }
  if (!start_daemons(s, net)) return false;
  const uint32_t size = 1400;
  vor::probe::SenderOptions so;
  so.max = true;
  so.size = size;
  so.duration_s = s.seconds;
  printf("unshaped links, %u-byte payloads, %u workers per daemon:\n", size, workers);

  // The workers' floor: what the daemons take with no traffic.
  {
    const ThreadTimes c0 = thread_times(net.client()), s0 = thread_times(net.server());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string bc, bs;
    const double cc = cores_used(c0, thread_times(net.client()), 1, &bc);
    const double cs = cores_used(s0, thread_times(net.server()), 1, &bs);
    printf("  idle: client daemon %.2f cores, server daemon %.2f cores\n", cc, cs);
  }

  // The kernel forwards the same stream over the same veths (LAN - client - wan1 - emulator
  // - internet host): a policy rule ahead of the data plane's sends this one port by the
  // main table.  One flow: the sender's core carries it (veth hands frames on in the
  // sender's context).
  double kern = 0;
  if (!net.client().Sh("ip route add 10.30.0.0/24 via 10.11.0.1 dev wan1 table 200 && ip rule add from " +
                       std::string(BondNet::kLanSubnet) + " to 10.30.0.2 ipproto udp dport " +
                       std::to_string(kKernelPort) + " lookup 200 pref 50")) {
    fail("kernel forwarding", net.client().error());
  } else {
    Run k = probe(net.lan(), net.inet(), inet(kKernelPort), so);
    if (!k.ok) {
      fail("kernel forwarding", k.error);
    } else {
      kern = ip_bps(k, size);
      printf("  kernel forwarding, as fast as the sender goes: %.0f Mbit/s (IP), loss %.2f%%\n", kern / 1e6,
             k.rx.loss_pct);
    }
  }

  // Through the bond as fast as the sender goes: more than the data plane carries.
  double overload = 0;
  {
    const ThreadTimes c0 = thread_times(net.client()), s0 = thread_times(net.server());
    Run b = probe(net.lan(), net.inet(), inet(kPort), so);
    const ThreadTimes c1 = thread_times(net.client()), s1 = thread_times(net.server());
    if (s.diag) {
      for (vortest::Netns* ns : {&net.lan(), &net.client(), &net.emu(), &net.server(), &net.inet()}) {
        printf("=== %s\n%s\n", ns->name().c_str(), ns->Run({"ip", "-s", "link"}).out.c_str());
        printf("%s\n", ns->Run({"bash", "-c", "nstat -a | grep -i -E 'drop|err|Udp|Ip(In|Out|Fwd)'"}).out.c_str());
      }
    }
    if (!b.ok) {
      fail("data-plane throughput", b.error);
      return true;
    }
    overload = ip_bps(b, size);
    std::string bc, bs;
    const double cc = cores_used(c0, c1, b.tx.duration_s, &bc), cs = cores_used(s0, s1, b.tx.duration_s, &bs);
    printf("  through the bond, as fast as the sender goes (%.0f Mbit/s offered): %.0f Mbit/s, loss %.2f%%; client "
           "daemon %.2f cores (%s), server daemon %.2f cores (%s)\n",
           sent_ip_bps(b.tx, size) / 1e6, ip_bps(b, size) / 1e6, b.rx.loss_pct, cc, bc.c_str(), cs, bs.c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The highest paced rate the bond carries with at most 1% loss: from the higher of the
  // kernel's rate and a quarter above what the overload run delivered, down in steps of a
  // fifth until one passes, or up in steps of a quarter (at most three) while they pass.
  // The daemons' CPU time over the best run gives the cores used.
  double best = 0, best_cores = 0;
  double rate = s.rate_mbit > 0 ? s.rate_mbit * 1e6 : std::max({kern, 1.25 * overload, 100e6});
  bool failed = false;
  for (int up = 0; rate >= 50e6 && up < 3;) {
    vor::probe::SenderOptions po = so;
    po.max = false;
    po.rate_bps = rate * size / (size + kIpUdp);
    po.duration_s = std::max(2.0, s.seconds / 2);
    const ThreadTimes c0 = thread_times(net.client()), s0 = thread_times(net.server());
    Run b = probe(net.lan(), net.inet(), inet(kPort), po);
    const ThreadTimes c1 = thread_times(net.client()), s1 = thread_times(net.server());
    if (!b.ok) {
      fail("data-plane throughput", b.error);
      return true;
    }
    std::string bc, bs;
    const double cc = cores_used(c0, c1, b.tx.duration_s, &bc), cs = cores_used(s0, s1, b.tx.duration_s, &bs);
    printf("  through the bond, paced at %.0f Mbit/s (sent %.0f): %.0f Mbit/s, loss %.2f%%; client daemon %.2f cores "
           "(%s), server daemon %.2f cores (%s)\n",
           rate / 1e6, sent_ip_bps(b.tx, size) / 1e6, delivered_ip_bps(b, size) / 1e6, b.rx.loss_pct, cc, bc.c_str(),
           cs, bs.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool pass = b.rx.loss_pct <= 1.0;
    if (pass && delivered_ip_bps(b, size) > best) {
      best = delivered_ip_bps(b, size);
      best_cores = std::max({cc, cs, 0.01});
    }
    if (s.rate_mbit > 0) break;  // the one run asked for
    if (pass && (failed || sent_ip_bps(b.tx, size) < 0.95 * rate)) break;  // found, or the sender's limit
    if (pass) {
      rate *= 1.25;
      up++;
    } else if (best > 0) {
      break;
    } else {
      failed = true;
      rate *= 0.8;
    }
  }
  keep_logs(s, net, "unshaped-" + std::to_string(workers) + "-workers");
  out->kern = kern;
  out->best = best;
  out->best_cores = best_cores;
  printf("  %u workers: %.0f Mbit/s per worker core (%.0f Mbit/s on %.2f cores of the busier daemon), %.2fx the "
         "kernel's forwarding on one core\n",
         workers, out->per_core() / 1e6, best / 1e6, best_cores, kern > 0 ? out->per_core() / kern : 0.0);
  return true;
}

// The throughput figure.  One flow is one connection, which the data plane carries as a
// pipeline across its workers: workers beyond what the pipeline needs add hand-offs between
// them, not throughput.  So the figure runs the daemons with 2 workers each, the fewest the
// tunnel module's two lines allow, and 4 workers are measured beside it for comparison
// (--workers N measures that count alone).
bool throughput(const Settings& s) {
  if (!s.want("throughput")) return true;
  std::vector<uint32_t> counts = s.workers_set ? std::vector<uint32_t>{s.workers} : std::vector<uint32_t>{2, 4};
  std::vector<Throughput> runs;
  for (uint32_t w : counts) {
    Throughput t;
    if (!unshaped(s, w, &t)) return false;
    runs.push_back(t);
  }
  const Throughput& t = runs.front();
  printf("data-plane throughput per worker core: %.0f Mbit/s (%.0f Mbit/s on %.2f cores of the busier daemon, %u "
         "workers): %.2fx the kernel's forwarding on one core (goal >= 0.5x, and >= 1000 Mbit/s per core)\n",
         t.per_core() / 1e6, t.best / 1e6, t.best_cores, t.workers, t.kern > 0 ? t.per_core() / t.kern : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--seconds" && v) s.seconds = std::max(1.0, atof(argv[++i]));
    else if (a == "--io" && v) s.io = argv[++i];
    else if (a == "--workers" && v) {
      s.workers = static_cast<uint32_t>(std::max(1, atoi(argv[++i])));
      s.workers_set = true;
    }
    else if (a == "--logs" && v) s.logs = argv[++i];
    else if (a == "--log-level" && v) s.log_level = argv[++i];
    else if (a == "--only" && v) s.only = argv[++i];
    else if (a == "--bandwidth-probe") s.bandwidth_probe = true;
    else if (a == "--diag") s.diag = true;
    else if (a == "--rate" && v) s.rate_mbit = std::max(0.0, atof(argv[++i]));
    else {
      fprintf(stderr, "usage: bonding_bench [--seconds S] [--io PACKET|XDP|PACKET_MMAP] [--workers N] [--logs DIR] [--log-level LEVEL]\n"
                      "                     [--bandwidth-probe] [--diag] [--rate MBIT]\n"
                      "                     [--only spread|goodput|loss|blackhole|fec|throughput]\n");
      return 2;
    }
  }
  const std::string figures[] = {"", "spread", "goodput", "loss", "blackhole", "fec", "throughput"};
  if (std::find(std::begin(figures), std::end(figures), s.only) == std::end(figures)) {
    fprintf(stderr, "bonding_bench: no figure '%s' (spread, goodput, loss, blackhole, fec, throughput)\n",
            s.only.c_str());
    return 2;
  }
  const std::string methods[] = {"PACKET", "XDP", "PACKET_MMAP"};
  if (std::find(std::begin(methods), std::end(methods), s.io) == std::end(methods)) {
    fprintf(stderr, "bonding_bench: no packet I/O method '%s' (PACKET, XDP, PACKET_MMAP)\n", s.io.c_str());
    return 2;
  }
  const std::string levels[] = {"", "DEBUG", "INFO", "NOTICE", "WARN", "ERROR"};
  if (std::find(std::begin(levels), std::end(levels), s.log_level) == std::end(levels)) {
    fprintf(stderr, "bonding_bench: no log level '%s' (DEBUG, INFO, NOTICE, WARN, ERROR)\n", s.log_level.c_str());
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "bonding_bench: needs root (network and mount namespaces)\n");
    return 1;
  }
  // The daemon and the emulator of this build, unless the caller names another build.
  setenv("VOR_BINARY_DIR", VOR_BUILD_DIR, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Figures fig;
  bool ok = shaped(s, &fig);
  ok = throughput(s) && ok;
  printf("bonded goodput vs link sum: %.2fx\n", fig.goodput_ratio);
  return ok ? 0 : 1;
}
