/*
 * Builds a routed test network out of shell scripts, then runs two daemons in it and changes its
 * links while they run. The constructor calls Build, which collects one script per namespace,
 * creates the veth pairs, runs the scripts, waits for carrier, starts the emulators and writes the
 * daemons' files; Start and Stop work on that result. The link setters first record the wanted
 * value in now_ or blackhole_, then send it to the emulator or rebuild the kernel commands from
 * that state. Daemon progress is read by polling the log files, which grow across runs, so callers
 * compare with a count or offset taken earlier. Failed steps leave their reason in error_.
 */
#include "bondnet/bondnet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/process.h"
#include "common/tests/private_ns.h"

namespace fs = std::filesystem;

namespace vortest {
namespace {

std::string binary_dir() {
  const char* b = getenv("VOR_BINARY_DIR");
  return b ? b : ".";
}

std::string n(int i) { return std::to_string(i); }

// Runs the daemon in a private mount namespace of the namespace's shell: its tree's etc
// laid over /etc, its var and run in place of /var and /run.
constexpr const char* kDaemonScript = R"SH(
set -eu
root=$1; bin=$2
mount -t tmpfs tmpfs "$root/mnt"
mkdir -p "$root/mnt/upper" "$root/mnt/work"
cp -a "$root/etc/." "$root/mnt/upper/"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$root/mnt/upper,workdir=$root/mnt/work" /etc
mount --bind "$root/var" /var
mount --bind "$root/run" /run
exec "$bin"
)SH";

std::string io_json(const std::string& method) {
  return R"({"method": ")" + method + R"(", "threads_num": 1, "buf_size": 4194304, "enable_recv_l4_checksum": false})";
}

// Both roles get the same three links and the same TUN; they differ in `dev_id` and in `peers`, a
// ready-made JSON list body that may be empty. The "group" object is left out when the timeout is
// 0, so that the daemon's own default applies. Texts are inserted without JSON escaping, so the
// options must not hold quotes or backslashes.
std::string device_json(const BondNetOptions& o, unsigned dev_id, const std::string& peers) {
  std::string links;
  for (int i = 1; i <= 3; i++) {
    links += std::string(i > 1 ? ", " : "") + R"({"ifname": "wan)" + n(i) +
             R"(", "layer": "L2", "enable_tunnel": true, "io": )" + io_json(o.io_method) + "}";
  }
  return R"({"dev_id": )" + std::to_string(dev_id) + R"(, "links": [)" + links + R"(],
 "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p", "subnet": "172.16.0.0/16",
   "rt_table": "0x10", "fwmark": "0x10", "mtu": 1500, "is_hosted": false, "io": )" +
         io_json(o.io_method) + R"(}}]},
 "tunnel_peers": [)" + peers + R"(],
 "tunnel_mod": {"lines_num": 2, "tunnel": {"base_loss_pm": )" + std::to_string(o.base_loss_pm) + R"(},)" +
         (o.is_sendable_timeout_ms != 0
              ? R"( "group": {"is_sendable_timeout_ms": )" + std::to_string(o.is_sendable_timeout_ms) + "},"
              : std::string()) +
         R"(
   "firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": [1, 2]}}}},
 "endpoint": {"lines_num": 2}})";
}

// Waits for a child without blocking longer than `limit`; its wait status, or -1.
int wait_child(int pid, std::chrono::milliseconds limit) {
  // The result has three forms: a wait status (0 or more) once the child has ended, -1 when
  // waitpid fails, -2 when the child still runs at the limit. A limit of 0 makes a single check.
  // The child is reaped when its status is returned, so a caller must then forget the pid: the
  // kernel may give it to another process.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Takes a result of wait_child, so both -1 and -2 become -1. A child ended by SIGKILL gives 128 +
// 9 = 137, as in a shell.
int exit_status(int status) {
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends a child of ours: `sig`, then SIGKILL to its group after `limit`; its exit status.
int end_child(int pid, int sig, std::chrono::milliseconds limit) {
  ::kill(pid, sig);
  int status = wait_child(pid, limit);
  if (status == -2) {
    ::kill(-pid, SIGKILL);
    // This wait only reaps the killed child. The caller gets -1, not 137, which tells a forced end
    // from one that followed `sig`.
    status = wait_child(pid, std::chrono::seconds(10));
    return -1;
  }
  return exit_status(status);
}

// strtoull stops at the first character that is not a digit, so a whole rule line can be passed
// once its leading blanks are cut: "12 1008 DROP" gives 12, the packet column.
uint64_t read_u64(const std::string& text) { return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10); }

}  // namespace

// now_ is copied from options_, not from the parameter, which has been moved from by then. This
// works because options_ is declared before now_ in the class.
BondNet::BondNet(BondNetOptions options) : options_(std::move(options)), now_(options_.links) {
  if (options_.vorbond.empty()) options_.vorbond = binary_dir() + "/dataplane/vorbond";
  if (options_.wanemu.empty()) options_.wanemu = binary_dir() + "/tools/vor_wanemu";
  client_d_.root = tmp_.path() + "/client";
  server_d_.root = tmp_.path() + "/server";
  // Without root nothing is built and the namespace pointers stay null, so lan(), client() and the
  // like may be used only after ok() has returned true.
  if (geteuid() != 0) {
    error_ = "needs root";
    return;
  }
  ok_ = Build();
}

BondNet::~BondNet() {
  // The daemons and emulators are ended in the body, while the namespaces and the tree still
  // exist; the members are destroyed after it.
  for (Role r : {Role::kClient, Role::kServer}) {
    if (daemon(r).pid > 0) Stop(r);
  }
  for (int& pid : wanemu_pid_) {
    if (pid > 0) end_child(pid, SIGTERM, std::chrono::seconds(5));
    pid = -1;
  }
  // The Netns objects delete their namespaces; the TempDir its tree.
}

bool BondNet::Sh(Netns& ns, const std::string& line) {
  if (ns.Sh(line)) return true;
  error_ = ns.name() + ": " + ns.error();
  return false;
}

bool BondNet::Build() {
  const std::string& t = options_.tag;
  lan_ = std::make_unique<Netns>(t + "l");
  cli_ = std::make_unique<Netns>(t + "c");
  emu_ = std::make_unique<Netns>(t + "e");
  srv_ = std::make_unique<Netns>(t + "s");
  inet_ = std::make_unique<Netns>(t + "i");
  Netns* all[] = {lan_.get(), cli_.get(), emu_.get(), srv_.get(), inet_.get()};
  for (Netns* ns : all) {
    if (!ns->ok()) {
      error_ = ns->error();
      return false;
    }
  }
  // The pairs are made from here, then each namespace sets up its side in one shell line
  // (starting programs in a namespace is what takes the time).
  std::string pairs = "set -e\n";
  // Under "set -e" the first failing command ends a script with an error, so Sh reports it instead
  // of going on with a half-configured namespace.
  std::string lan = "set -e\n", cli = lan, emu = lan, srv = lan, inet = lan;
  for (std::string* l : {&lan, &cli, &emu, &srv, &inet}) {
    *l += "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1\n";
  }
  // A veth pair with its two ends' addresses; no segmentation offloads, so the data plane
  // and the emulator see whole frames.
  auto veth = [&](Netns& a, std::string* la, const std::string& ia, const std::string& aa, Netns& b, std::string* lb,
                  const std::string& ib, const std::string& ab) {
    // Both ends are created directly inside their namespaces, so names such as eth0 or wan1 do not
    // clash with the host's interfaces or with another pair's.
    pairs += "ip link add " + ia + " netns " + a.name() + " type veth peer name " + ib + " netns " + b.name() + "\n";
    for (auto [l, i, addr] : {std::tuple{la, ia, aa}, std::tuple{lb, ib, ab}}) {
      // An end without an address is still brought up; c<i> of an emulated link is such a case,
      // since its router address sits on r<i>.
      if (!addr.empty()) *l += "ip addr add " + addr + " dev " + i + "\n";
      *l += "ip link set " + i + " up\nethtool -K " + i + " tso off gso off tx off >/dev/null\n";
    }
  };
  veth(*lan_, &lan, "eth0", "192.168.50.2/24", *cli_, &cli, "lan0", "192.168.50.1/24");
  lan += "ip route add default via 192.168.50.1\n";
  emu += "sysctl -qw net.ipv4.ip_forward=1\n";
  for (int i = 1; i <= 3; i++) {
    const bool emulated = options_.links[i - 1].UsesWanemu();
    const std::string gw = "10.1" + n(i) + ".0.1/24";
    veth(*cli_, &cli, "wan" + n(i), "10.1" + n(i) + ".0.2/24", *emu_, &emu, "c" + n(i), emulated ? "" : gw);
    veth(*srv_, &srv, "wan" + n(i), "10.2" + n(i) + ".0.2/24", *emu_, &emu, "s" + n(i), "10.2" + n(i) + ".0.1/24");
    // Each side reaches the other's network i through its own wan<i>, so traffic to a given server
    // address stays on one link and meets that link's shaping.
    cli += "ip route add 10.2" + n(i) + ".0.0/24 via 10.1" + n(i) + ".0.1 dev wan" + n(i) + "\n";
    srv += "ip route add 10.1" + n(i) + ".0.0/24 via 10.2" + n(i) + ".0.1 dev wan" + n(i) + "\n";
    if (emulated) {
      // c<i> and e<i> only carry frames for the emulator: whole frames, no ARP answers of
      // their own; r<i> is the router's address.
      emu += "ip link add e" + n(i) + " type veth peer name r" + n(i) + "\nfor d in c" + n(i) + " e" + n(i) + " r" + n(i) +
             "; do ip link set $d up; ethtool -K $d tso off gso off gro off tx off >/dev/null; done\nip addr add " + gw +
             " dev r" + n(i) + "\nip link set c" + n(i) + " arp off\nip link set e" + n(i) + " arp off\n";
    } else {
      // An ifb takes c<i>'s incoming frames, so that its tbf shapes the client's direction;
      // the chain link<i> drops in both directions.
      emu += "ip link add ifb" + n(i) + " type ifb\nip link set ifb" + n(i) + " up\ntc qdisc add dev c" + n(i) +
             " handle ffff: ingress\ntc filter add dev c" + n(i) +
             " parent ffff: protocol all u32 match u32 0 0 action mirred egress redirect dev ifb" + n(i) + "\n" +
             "iptables -N link" + n(i) + "\niptables -A FORWARD -i c" + n(i) + " -j link" + n(i) +
             "\niptables -A FORWARD -o c" + n(i) + " -j link" + n(i) + "\n" + RateLine(i) + "\n" + RulesLine(i) + "\n";
    }
    // Counts what leaves the client's WAN link with a LAN source (outside the tunnel).
    emu += "iptables -t raw -A PREROUTING -i " + std::string(emulated ? "r" : "c") + n(i) + " -s " + kLanSubnet +
           " -m comment --comment lan" + n(i) + "\n";
  }
  veth(*emu_, &emu, "i0", "10.30.0.1/24", *inet_, &inet, "eth0", "10.30.0.2/24");
  inet += "ip route add default via 10.30.0.1\n";
  srv += "ip route add 10.30.0.0/24 via 10.21.0.1 dev wan1\nsysctl -qw net.ipv4.ip_forward=1\n";
  // Table 0x10 is the "rt_table" of device_json, and the two must change together. Preference 100
  // is looked up before the main table (32766), so LAN packets try the tunnel's routes first.
  cli += "sysctl -qw net.ipv4.ip_forward=1\nip rule add from " + std::string(kLanSubnet) + " lookup 0x10 pref 100\n";

  vor::ProcOptions opt;
  opt.timeout = std::chrono::seconds(60);
  // The pairs must exist before the namespace scripts run, since those give addresses to the
  // interfaces and bring them up.
  vor::ProcResult r = vor::proc_run({"bash", "-c", pairs}, opt);
  if (!r.ok()) {
    error_ = "veth pairs: " + r.describe() + " " + r.err;
    return false;
  }
  if (!Sh(*lan_, lan) || !Sh(*cli_, cli) || !Sh(*emu_, emu) || !Sh(*srv_, srv) || !Sh(*inet_, inet)) return false;
  // The kernel reports a carrier a moment after both ends are up: wait for it, so that
  // what a test reads of the namespaces does not change under it.
  std::string carrier = "for i in $(seq 200); do up=1; for ns in";
  for (Netns* ns : all) carrier += " " + ns->name();
  carrier += "; do ip -n $ns -o link show | grep -q NO-CARRIER && up=0; done; [ $up = 1 ] && exit 0; sleep 0.05; done; exit 1";
  r = vor::proc_run({"bash", "-c", carrier}, opt);
  if (!r.ok()) {
    error_ = "the links did not come up: " + r.describe();
    return false;
  }

  for (int i = 1; i <= 3; i++) {
    const LinkShape& s = options_.links[i - 1];
    if (!s.UsesWanemu()) continue;
    std::string err;
    int out = ::open((tmp_.path() + "/wanemu" + n(i) + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string sock = tmp_.path() + "/wanemu" + n(i) + ".sock";
    wanemu_pid_[i - 1] = vor::proc_start({"ip", "netns", "exec", emu_->name(), options_.wanemu, "--if0", "c" + n(i),
                                          "--if1", "e" + n(i), "--control", sock, "--seed", n(i)},
                                         out, &err);
    if (out >= 0) ::close(out);
    if (wanemu_pid_[i - 1] < 0) {
      error_ = "vor_wanemu: " + err;
      return false;
    }
    // The control socket's file is the sign that the emulator is up; the first command below needs
    // it.
    if (!Eventually([&] { return fs::exists(sock); }, std::chrono::seconds(10))) {
      error_ = "vor_wanemu did not open " + sock + ": " + ReadText(tmp_.path() + "/wanemu" + n(i) + ".out");
      return false;
    }
    char loss[32];
    snprintf(loss, sizeof loss, "%.6f", s.loss_pct / 100);
    // Units are converted here: kbit/s times 125 is bytes/s (8000 gives 1000000), ms times 1000 is
    // µs, and percent over 100 is a probability (1.5 gives 0.015000). The products are taken in 64
    // bits, as a rate above 34359738 kbit/s would wrap in 32.
    if (!Wanemu(i, "set both rate=" + std::to_string(uint64_t{s.rate_kbit} * 125) + " delay_us=" +
                       std::to_string(uint64_t{s.delay_ms} * 1000) + " jitter_us=" +
                       std::to_string(uint64_t{s.jitter_ms} * 1000) + " loss=" + loss + " blackhole=0"))
      return false;
  }

  vor_test_tools_prefix(tmp_.path() + "/vordeps");
  setenv("VOR_BPF_DIR", (binary_dir() + "/dataplane/bpf").c_str(), 1);
  WriteConfigs();
  return true;
}

// Writes every configuration file anew from options_, so a test's own edits are lost when
// SetBaseLossPm calls this again. The client is device 2 and the server device 1; the forwarding
// tables and the firewall's allowed list rely on these numbers. Only the client is given a peer,
// the server's three WAN addresses.
void BondNet::WriteConfigs() {
  const std::string peers = R"({"dev_id": 1, "sock_addrs": [{"address": "10.21.0.2", "port": 8888},
    {"address": "10.22.0.2", "port": 8888}, {"address": "10.23.0.2", "port": 8888}]})";
  for (Role r : {Role::kClient, Role::kServer}) {
    const bool cli = r == Role::kClient;
    const std::string& root = daemon(r).root;
    // kDaemonScript relies on these folders: it copies etc, binds var and run, and mounts its
    // tmpfs on mnt.
    for (const char* d : {"etc/vorbond", "var/log", "var/vor", "run", "mnt"}) fs::create_directories(root + "/" + d);
    WriteText(root + "/etc/vorbond.json", device_json(options_, cli ? 2 : 1, cli ? peers : ""));
    WriteText(root + "/etc/vorbond/global.json", std::string(R"({"role": ")") + (cli ? "CLIENT" : "SERVER") +
                                                     R"(", "run_env": "COMMON", "thread_pool": {"worker_threads_num": )" +
                                                     std::to_string(options_.worker_threads) + "}}");
    // Forwarding tables: the client sends everything to the server; the server sends the
    // client's LAN back to the client.
    WriteText(root + "/var/vor/fib.json",
              cli ? R"({"items": [{"type": "DEV", "dev_id": 1, "subnet": "0.0.0.0/0"}]})"
                  : std::string(R"({"items": [{"type": "DEV", "dev_id": 2, "subnet": ")") + kLanSubnet + R"("}]})");
  }
}

std::string BondNet::ConfigPath(Role r, const std::string& rel) const { return daemon(r).root + "/" + rel; }

bool BondNet::Start(Role r) {
  Daemon& d = daemon(r);
  if (d.pid > 0) {
    error_ = "already running";
    return false;
  }
  // The log is appended to over the runs, so an earlier run's " started" would look like success.
  // Both the count and the size are taken before the launch, and the size lets WaitSendable skip
  // older lines.
  const size_t before = Count(r, " started");
  d.log_at_start = Log(r).size();
  std::string err;
  int out = ::open((d.root + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // After "bash -c script" the next word is $0, so "vorbond" is only a name, the root is $1 and
  // the program $2. The script ends in exec, so the daemon replaces the shell and receives the
  // signals sent to this process.
  d.pid = vor::proc_start({"ip", "netns", "exec", ns(r).name(), "unshare", "-m", "--propagation", "private", "bash", "-c",
                           kDaemonScript, "vorbond", d.root, options_.vorbond},
                          out, &err);
  if (out >= 0) ::close(out);
  if (d.pid < 0) {
    error_ = "vorbond: " + err;
    return false;
  }
  int status = -2;
  const bool started = Eventually(
      [&] {
        // The wait ends on either of two events, told apart afterwards by `status`: it stays -2
        // when the log line came, and becomes something else when the process ended first, which
        // saves waiting out the 30 s.
        if (Count(r, " started") > before) return true;
        status = wait_child(d.pid, std::chrono::milliseconds(0));
        return status != -2;
      },
      std::chrono::seconds(30));
  if (started && status == -2) return true;
  // Still -2 here means the time ran out with the process alive. It is killed, and the message
  // below then shows exit -1, as `status` is not updated.
  if (status == -2) {
    end_child(d.pid, SIGKILL, std::chrono::seconds(5));
  }
  d.pid = -1;
  std::string log = Log(r);
  if (log.size() > 3000) log = log.substr(log.size() - 3000);
  error_ = std::string(r == Role::kClient ? "client" : "server") + " vorbond did not start (exit " +
           std::to_string(exit_status(status)) + "):\n" + log + ReadText(d.root + "/stdout");
  return false;
}

// The pid is cleared even after a forced kill, so a second Stop returns -1 without signalling a
// pid that may belong to another process. Restart goes on only after a 0 from here.
int BondNet::Stop(Role r) {
  Daemon& d = daemon(r);
  if (d.pid <= 0) return -1;
  const int rc = end_child(d.pid, SIGTERM, std::chrono::seconds(30));
  d.pid = -1;
  return rc;
}

// Finding the daemon ended also reaps it and clears the pid; its exit status is then gone and a
// later Stop returns -1.
bool BondNet::Running(Role r) {
  Daemon& d = daemon(r);
  if (d.pid <= 0) return false;
  if (wait_child(d.pid, std::chrono::milliseconds(0)) == -2) return true;
  d.pid = -1;
  return false;
}

std::string BondNet::Log(Role r) const { return ReadText(daemon(r).root + "/var/log/vorbond.log"); }

std::string BondNet::Output(Role r) const { return ReadText(daemon(r).root + "/stdout"); }

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t BondNet::Count(Role r, const std::string& text) const {
  const std::string l = Log(r);
  size_t count = 0;
  for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) count++;
  return count;
}

std::vector<std::chrono::system_clock::time_point> BondNet::LogTimes(Role r, const std::string& text) const {
  std::vector<std::chrono::system_clock::time_point> out;
  std::istringstream in(Log(r));
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    // "2026-12-18 07:18:48.340244 notice [...] ..."
    struct tm tm{};
    const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // Lines that do not begin with a full time stamp and a fraction are skipped, even when they
    // hold `text`.
    if (rest == nullptr || *rest != '.') continue;
    // With -1 mktime works out itself whether daylight saving time applied at that local time; a 0
    // would shift summer stamps by an hour.
    tm.tm_isdst = -1;
    const time_t secs = mktime(&tm);
    // The digits are taken as microseconds as they stand, so the fraction must have six of them:
    // ".340244" is 340244 µs, while ".34" would be read as 34.
    const long us = std::strtol(rest + 1, nullptr, 10);
    out.push_back(std::chrono::system_clock::from_time_t(secs) + std::chrono::microseconds(us));
  }
  return out;
}

void BondNet::SetBaseLossPm(uint32_t pm) {
  options_.base_loss_pm = pm;
  WriteConfigs();
}

// Any matching line since the client's last start is enough, even one that a later count has
// overtaken. To wait for a new event, take Count() first and use the overload with `after`.
bool BondNet::WaitSendable(int num, std::chrono::seconds limit) {
  const std::string line = "sendable_tunnels_num " + std::to_string(num);
  return Eventually([&] { return Log(Role::kClient).find(line, client_d_.log_at_start) != std::string::npos; }, limit);
}

bool BondNet::WaitSendable(int num, size_t after, std::chrono::seconds limit) {
  const std::string line = "sendable_tunnels_num " + std::to_string(num);
  return Eventually([&] { return Count(Role::kClient, line) > after; }, limit);
}

std::string BondNet::HostState(Role r) {
  std::string s;
  for (const char* cmd : {"iptables -t mangle -S", "iptables -t nat -S", "ip rule show", "ip -o link show",
                          "ip -o addr show", "ip route show table all", "grep . /proc/sys/net/ipv4/ip_forward"}) {
    s += ns(r).Run({"bash", "-c", cmd}).out;  // not err: ip's notes on veth peers in other namespaces vary
  }
  return s;
}

// Rebuilds the chain from the stored state, so a change of loss keeps the blackhole and the
// reverse. The flush also discards the old rules' packet counts, so dropped_frames of a kernel
// link starts again from 0 after each change. The blackhole rule stands first and, while present,
// takes every frame before the loss rule.
std::string BondNet::RulesLine(int link) const {
  const std::string c = "link" + n(link);
  std::string line = "iptables -F " + c;
  if (blackhole_[link - 1]) line += " && iptables -A " + c + " -j DROP";
  if (now_[link - 1].loss_pct > 0) {
    char p[32];
    snprintf(p, sizeof p, "%.6f", now_[link - 1].loss_pct / 100);
    line += " && iptables -A " + c + " -m statistic --mode random --probability " + p + " -j DROP";
  }
  return line;
}

std::string BondNet::RateLine(int link) const {
  const uint32_t kbit = now_[link - 1].rate_kbit;
  std::string line;
  for (const std::string& dev : {"c" + n(link), "ifb" + n(link)}) {
    if (!line.empty()) line += " && ";
    // The default queue cannot be deleted, so the first call fails here; "|| true" keeps the &&
    // chain going. With a rate of 0 nothing is added afterwards, which leaves the device without a
    // limit.
    line += "{ tc qdisc del dev " + dev + " root 2>/dev/null || true; }";
    // A burst of at least one frame per ms, and 50 ms of queue.
    if (kbit != 0) {
      // kbit / 8 is the number of bytes in one millisecond: 200000 kbit/s gives 25000. Below
      // 128000 kbit/s the floor of 16000 bytes applies, so 100000 gives 16000 and not 12500.
      const uint32_t burst = std::max<uint32_t>(kbit / 8, 16000);
      line += " && tc qdisc add dev " + dev + " root tbf rate " + std::to_string(kbit) + "kbit burst " +
              std::to_string(burst) + " latency 50ms";
    }
  }
  return line;
}

// Runs the emulator's program a second time as a client of the running one's socket. `reply` is
// filled even when the command fails, so look at the result first.
bool BondNet::Wanemu(int link, const std::string& cmd, std::string* reply) {
  vor::ProcResult r =
      emu_->Run({options_.wanemu, "--control", tmp_.path() + "/wanemu" + n(link) + ".sock", "--send", cmd});
  if (reply) *reply = r.out;
  if (!r.ok()) error_ = "wanemu " + n(link) + " \"" + cmd + "\": " + r.describe() + " " + r.out + r.err;
  return r.ok();
}

bool BondNet::SetBlackhole(int link, bool on) {
  if (link < 1 || link > 3) return false;
  // The state is stored before it is applied, because RulesLine reads it; it stays changed if the
  // command then fails. A link outside 1..3 is refused earlier, with no state touched.
  blackhole_[link - 1] = on;
  if (now_[link - 1].UsesWanemu()) return Wanemu(link, std::string("set both blackhole=") + (on ? "1" : "0"));
  return Sh(*emu_, RulesLine(link));
}

bool BondNet::SetLoss(int link, double pct) {
  if (link < 1 || link > 3 || pct < 0 || pct > 100) return false;
  now_[link - 1].loss_pct = pct;
  if (now_[link - 1].UsesWanemu()) {
    char p[32];
    snprintf(p, sizeof p, "%.6f", pct / 100);
    return Wanemu(link, std::string("set both loss=") + p);
  }
  return Sh(*emu_, RulesLine(link));
}

// A rate of 0 lifts the limit. On a kernel link both tbf queues are replaced, c<i> for frames to
// the client and ifb<i> for frames from it.
bool BondNet::SetRate(int link, uint32_t kbit) {
  if (link < 1 || link > 3) return false;
  now_[link - 1].rate_kbit = kbit;
  if (now_[link - 1].UsesWanemu()) return Wanemu(link, "set both rate=" + std::to_string(uint64_t{kbit} * 125));
  return Sh(*emu_, RateLine(link));
}

bool BondNet::SetDelay(int link, uint32_t delay_ms, uint32_t jitter_ms) {
  if (link < 1 || link > 3) return false;
  // The emulator and its veth pair are set up only in Build, so a link built for the kernel cannot
  // gain a delay later. The refusal comes before now_ changes, since a stored delay would make
  // UsesWanemu() true.
  if (!now_[link - 1].UsesWanemu()) {
    error_ = "link " + n(link) + " is shaped by the kernel: no delay";
    return false;
  }
  now_[link - 1].delay_ms = delay_ms;
  now_[link - 1].jitter_ms = jitter_ms;
  return Wanemu(link, "set both delay_us=" + std::to_string(uint64_t{delay_ms} * 1000) +
                          " jitter_us=" + std::to_string(uint64_t{jitter_ms} * 1000));
}

LinkCounters BondNet::Counters(int link) {
  LinkCounters c;
  const std::string base = "/sys/class/net/c" + n(link) + "/statistics/";
  // cat prints the files in the order given, which must match the reads below. What c<i> receives
  // comes from the client, hence rx is "up" and tx is "down".
  vor::ProcResult r = emu_->Run({"cat", base + "rx_packets", base + "rx_bytes", base + "tx_packets", base + "tx_bytes"});
  std::istringstream in(r.out);
  in >> c.up_frames >> c.up_bytes >> c.down_frames >> c.down_bytes;
  // "-x" prints exact counts; without it iptables shortens large ones to forms such as 12K, which
  // read_u64 would take as 12.
  r = emu_->Run({"iptables", "-t", "raw", "-L", "PREROUTING", "-v", "-x", "-n"});
  std::istringstream rules(r.out);
  for (std::string line; std::getline(rules, line);) {
    if (line.find("/* lan" + n(link) + " */") != std::string::npos) c.lan_source_frames = read_u64(line.substr(line.find_first_not_of(' ')));
  }
  if (now_[link - 1].UsesWanemu()) {
    std::string stats;
    if (Wanemu(link, "stats", &stats)) {
      std::istringstream in(stats);
      // Picks out the number after each "lost" or "blackholed" and passes over other words, so
      // "lost 3 blackholed 2 lost 1" adds 6.
      for (std::string word; in >> word;) {
        uint64_t v = 0;
        if ((word == "lost" || word == "blackholed") && in >> v) c.dropped_frames += v;
      }
    }
  } else {
    r = emu_->Run({"iptables", "-L", "link" + n(link), "-v", "-x", "-n"});
    std::istringstream rules(r.out);
    for (std::string line; std::getline(rules, line);) {
      // The blackhole and loss rules are added together. Both FORWARD jumps lead into this one
      // chain, so the sum covers both directions.
      if (line.find("DROP") != std::string::npos) c.dropped_frames += read_u64(line.substr(line.find_first_not_of(' ')));
    }
  }
  return c;
}

// The condition is tested once more after the deadline, so it is checked at least once even with a
// limit of 0, and a change during the last sleep still counts. A running `pred` is not
// interrupted, so a slow one can exceed the limit.
bool BondNet::Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace vortest
