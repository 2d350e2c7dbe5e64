#include "cell_lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/process.h"
#include "zumqtt/zumqtt.h"

namespace celllab {

namespace {
std::string BinaryDir() {
  const char* b = std::getenv("VOR_BINARY_DIR");
  if (b) return std::string(b) + "/vorcell";
  // Beside the test binary when run by hand.
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return self.substr(0, self.rfind('/'));
}
std::string Q(const std::string& s) { return vor::shell_quote(s); }
}  // namespace

Lab::Lab() {
  mdm_ = std::make_unique<vortest::Netns>("cellm");
  vortest::WriteText(tmp_ / "bin/.keep", "");
  vortest::WriteText(tmp_ / "dial.log", "");
  vortest::WriteDialStandIn(tmp_ / "bin/quectel-CM", dial_log(), tmp_ / "online1");
  vortest::WriteDhcpScript(tmp_ / "bin/dhcp.script");
  // The SIMCom driver runs "udhcpc -Rfi <ifname>": the stand-in runs busybox's client with
  // the lab's event script (address and route only).
  vortest::WriteText(tmp_ / "bin/udhcpc",
                     "#!/bin/bash\nprintf 'udhcpc %s\\n' \"$*\" >> " + Q(dial_log()) + "\nbusybox udhcpc \"$@\" -s " +
                         Q(tmp_ / "bin/dhcp.script") + " -t 20 -T 1 -A 1 &\nchild=$!\ntrap 'kill $child; wait $child; exit 0' TERM INT\nwait $child\n",
                     0755);
}

// Ends vorcell first, while the broker, DHCP servers and simulated modules it talks to still
// exist. The client goes before its broker.
Lab::~Lab() {
  if (pid_ > 0) Stop();
  client_.reset();
  if (broker_) broker_->Stop();
  // The negative pid signals the server's whole process group; waitpid then reaps the child.
  for (int p : dhcpd_pids_) {
    ::kill(-p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  sims_.clear();
  if (out_fd_ >= 0) ::close(out_fd_);
}

vortest::ModemSim& Lab::AddModem(const std::string& model, const std::string& extra) {
  int k = static_cast<int>(sims_.size()) + 1;
  std::string ks = std::to_string(k);
  auto c = std::make_unique<vortest::Netns>("cellc");
  std::string wwan = "wwan" + ks;
  mdm_->Sh("ip link add " + wwan + " type veth peer name cell0 netns " + c->name() + " && ip link set " + wwan + " up");
  c->Sh("ip addr add 10.77." + ks + ".1/24 dev cell0 && ip link set cell0 up");
  std::string conf = tmp_ / ("udhcpd" + ks + ".conf");
  vortest::WriteText(conf, "start 10.77." + ks + ".100\nend 10.77." + ks + ".110\ninterface cell0\nlease_file " +
                               (tmp_ / ("udhcpd" + ks + ".leases")) + "\npidfile " + (tmp_ / ("udhcpd" + ks + ".pid")) +
                               "\nopt router 10.77." + ks + ".1\nopt subnet 255.255.255.0\nopt lease 3600\n");
  vortest::WriteText(tmp_ / ("udhcpd" + ks + ".leases"), "");
  // The DHCP server inherits this descriptor, so the lab's copy is closed right after the start.
  int fd = ::open((tmp_ / ("udhcpd" + ks + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string why;
  int pid = vor::proc_start({"ip", "netns", "exec", c->name(), "udhcpd", "-f", conf}, fd, &why);
  ::close(fd);
  if (pid > 0) dhcpd_pids_.push_back(pid);
  carriers_.push_back(std::move(c));

  vortest::ModemSim::Config sc;
  sc.model = model;
  sc.path_file = tmp_ / ("atdev" + ks);
  sc.online_file = tmp_ / ("online" + ks);
  sc.usbnet_ready = false;  // SIMCom: the first pass switches the USB network mode
  sims_.push_back(std::make_unique<vortest::ModemSim>(sc));
  if (k > 1) vortest::WriteDialStandIn(tmp_ / ("bin/quectel-CM" + ks), dial_log(), sc.online_file);
  std::string dial = k > 1 ? tmp_ / ("bin/quectel-CM" + ks) : tmp_ / "bin/quectel-CM";
  // The find entries are shell commands whose output is the answer. The extra text lands just
  // before the closing brace, so it must begin with a comma.
  std::string entry = "{\"name\":\"wan" + ks + "\",\"model\":\"" + model + "\",\"pingEnable\":true,\"pingTargets\":[\"10.77." + ks +
                      ".1\"],\"findIfname\":\"echo " + wwan + "\",\"findRealIfname\":\"echo " + wwan +
                      "\",\"findATdevPath\":\"cat " + sc.path_file + "\",\"quectel\":\"" + dial + "\"" + extra + "}";
  entries_.push_back(entry);
  return *sims_.back();
}

bool Lab::Start(std::string* why) {
  if (!mdm_->ok()) {
    *why = mdm_->error();
    return false;
  }
  // The overlay lays upper over the real /etc. Overlayfs needs an empty work folder on the same
  // file system as upper, so the placeholder file that creates it is removed again.
  std::string upper = tmp_ / "upper", work = tmp_ / "work";
  std::string modems;
  for (const auto& e : entries_) modems += (modems.empty() ? "" : ",") + e;
  vortest::WriteText(upper + "/vorcell.json", settings_text.empty() ? "{\"logLevel\":6,\"modems\":[" + modems + "]}" : settings_text, 0600);
  vortest::WriteText(upper + "/vor.json", "{}");
  // "ip netns exec" binds files from /etc/netns/<name> over those in /etc, which gives vorcell
  // this resolver file.
  vortest::WriteText(upper + "/netns/" + mdm_->name() + "/resolv.conf", "nameserver 127.0.0.1\n");
  vortest::WriteText(work + "/.keep", "");
  ::unlink((work + "/.keep").c_str());
  {
    vortest::NetnsEnter in(*mdm_);
    broker_ = std::make_unique<vortest::MosquittoBroker>();
    if (!broker_->Start(1883)) {
      *why = "broker: " + broker_->error();
      return false;
    }
    zumqtt::Options o;
    o.client_id = o.username = "celllab";
    o.port = 1883;
    client_ = std::make_unique<zumqtt::Client>(o);
    // Subscribed before vorcell starts, so its first messages are recorded too. The lock pairs
    // with the one in Messages.
    client_->Subscribe("local/#", 0, [this](const std::string& t, const std::string& p) {
      std::lock_guard<std::mutex> g(mu_);
      msgs_.push_back({t, p});
    });
    if (auto e = client_->Start()) {
      *why = "mqtt: " + e.text();
      return false;
    }
  }
  // The time scale shortens vorcell's waits for the test. SIMTOT and the SIM variables stand in
  // for SIM discovery, numbered from 1 like the modems.
  std::string env = "env PATH=" + Q(tmp_ / "bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEVID=" + kDevId +
                    " VORCELL_TIME_SCALE=0.05 VORCELL_LOG_ROOT=" + Q(tmp_ / "logs") + " SIMTOT=" + std::to_string(sims_.size());
  for (size_t k = 1; k <= sims_.size(); ++k)
    env += " SIM" + std::to_string(k) + "FINDREALIFNAME=" + Q("echo wwan" + std::to_string(k));
  // The mount happens in a private mount namespace, so the host's /etc stays as it is. Each
  // program in this chain replaces itself with the next, so pid_ ends up as vorcell itself and
  // Stop gets its signal and exit status right.
  std::string line = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + Q(upper) + ",workdir=" + Q(work) +
                     " /etc && exec ip netns exec " + mdm_->name() + " " + env + " " + Q(BinaryDir() + "/vorcell");
  vortest::WriteText(tmp_ / "logs/.keep", "");
  ::chmod((tmp_ / "logs").c_str(), 0700);
  out_fd_ = ::open((tmp_ / "vorcell.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string err;
  pid_ = vor::proc_start({"unshare", "-m", "--propagation", "private", "bash", "-c", line}, out_fd_, &err);
  if (pid_ < 0) {
    *why = err;
    return false;
  }
  return true;
}

int Lab::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 2000 polls of 10 ms make the 20 s limit. After that the whole process group is killed and the
  // result is -1, as it is when nothing was running.
  for (int i = 0; i < 2000; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // Death by a signal is reported the way a shell does: signal 11 gives 139.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string Lab::Log() const { return vortest::ReadText(tmp_ / "vorcell.out"); }

int Lab::LogCount(const std::string& text) const {
  std::string l = Log();
  int n = 0;
  // The search resumes one character further on, so overlapping hits count: "aa" occurs twice in
  // "aaa".
  for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
  return n;
}

bool Lab::WaitLog(const std::string& text, int n, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (LogCount(text) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Each poll reads the output afresh and starts over at the first anchor, so partial progress is
// not carried along.
bool Lab::WaitLogInOrder(const std::string& after, const std::vector<std::string>& texts, std::chrono::seconds limit) {
  auto in_order = [&](const std::string& l) {
    size_t from = l.find(after);
    if (from == std::string::npos) return false;
    for (const auto& t : texts) {
      if ((from = l.find(t, from)) == std::string::npos) return false;
      // Steps past the match, so two equal texts need two separate occurrences.
      from += t.size();
    }
    return true;
  };
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (in_order(Log())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<Msg> Lab::Messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return msgs_;
}

bool Lab::WaitMsg(const std::string& suffix, const std::function<bool(const zu::ojson&)>& pred, std::chrono::seconds limit,
                  bool from_start) {
  auto end = std::chrono::steady_clock::now() + limit;
  // With 3 messages already stored, checking starts at index 3, unless the caller wants the
  // earlier ones too.
  size_t seen = from_start ? 0 : Messages().size();
  while (std::chrono::steady_clock::now() < end) {
    auto all = Messages();
    // The index survives between polls, so each message is tested once. Payloads that don't parse
    // as JSON are skipped. The predicate works on a copy, without the lock held.
    for (; seen < all.size(); ++seen) {
      if (all[seen].topic != prefix() + suffix) continue;
      zu::ojson j;
      if (zu::JsonParse(all[seen].payload, j)) continue;
      if (pred(j)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Lab::Publish(const std::string& topic, const std::string& payload) { (void)client_->Publish(topic, payload, 1, false); }

// Modems count from 1, the vector from 0; k must belong to an added modem.
bool Lab::Carrier(int k, const std::string& line) { return carriers_[static_cast<size_t>(k - 1)]->Sh(line); }

// The list and its lock are declared before the client, so they outlive its handler. A failed
// start gives an empty list.
std::vector<Msg> Lab::Retained(const std::string& filter) {
  std::vector<Msg> got;
  std::mutex mu;
  {
    vortest::NetnsEnter in(*mdm_);
    zumqtt::Options o;
    // A broker drops the older session when a client id is reused, so this client needs a
    // different id from the lab's main one.
    o.client_id = o.username = "celllab-late";
    o.port = 1883;
    zumqtt::Client c(o);
    c.Subscribe(filter, 0, [&](const std::string& t, const std::string& p) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back({t, p});
    });
    if (c.Start()) return got;
    // Leaves half a second for retained messages to arrive; live ones that match the filter are
    // collected as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.Stop();
  }
  return got;
}

std::vector<std::string> TranscriptUntil(const std::vector<std::string>& t, const std::string& stop) {
  std::vector<std::string> out;
  for (const auto& l : t) {
    // rfind from position 0 tests for a prefix. If no line starts with it, the whole transcript is
    // returned.
    if (l.rfind(stop, 0) == 0) break;
    out.push_back(l);
  }
  return out;
}

// Without VOR_SOURCE_DIR the path is relative to the current folder. Blank lines are dropped too,
// and a file that can't be opened gives an empty list.
std::vector<std::string> Golden(const std::string& name) {
  const char* src = std::getenv("VOR_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/vorcell/tests/golden/" + name;
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

}  // namespace celllab
