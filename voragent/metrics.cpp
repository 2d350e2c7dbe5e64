// Device metrics: the realtime report every 10 s, the speed monitor, the traffic monitor
// and its report every 120 s.
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "voragent/agent.h"
#include "zucfgvor/zucfgvor.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/modlock.h"
#include "zuip/zuip.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace voragent {

using namespace std::chrono_literals;
using zuprotocol::ojson;

namespace {

int64_t UnixNow() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Rounds to two decimals: 12.3456 becomes 1234.56, then 1235, then 12.35.
double Round2(double v) { return std::round(v * 100) / 100; }

// Takes the first field and drops the fraction: "12345.67 54321.00" gives 12345. A file that
// cannot be read or parsed gives 0.
uint64_t getUptime() {
  std::string text;
  if (zu::ReadFile("/proc/uptime", text)) return 0;
  std::string first = text.substr(0, text.find(' '));
  char* end = nullptr;
  float f = std::strtof(first.c_str(), &end);
  if (end == first.c_str() || !std::isfinite(f) || f < 0) return 0;
  return static_cast<uint64_t>(f);
}

// Reads the first line of /proc/stat, which sums all processors. The values count up from boot, so
// a load needs the difference of two calls. If there are fewer than ten fields, the loop ends at
// the next line's label, which is no number.
bool ReadCpuTimes(uint64_t& idle, uint64_t& total) {
  std::ifstream f("/proc/stat");
  std::string cpu;
  if (!(f >> cpu) || cpu != "cpu") return false;
  idle = total = 0;
  uint64_t v;
  for (int i = 0; i < 10 && (f >> v); ++i) {
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle and iowait
  }
  return total > 0;
}

double getMemoryUse() {
  std::ifstream f("/proc/meminfo");
  std::map<std::string, double> kb;
  std::string key;
  double val;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    // The key is stored without its trailing colon. A field the kernel does not list reads as 0
    // below, because operator[] creates it.
    if (ls >> key >> val) kb[key.substr(0, key.size() - 1)] = val;
  }
  double total = kb["MemTotal"];
  if (total <= 0) return 0;
  // Buffers, page cache and reclaimable slab count as available. With total 1000, free 300,
  // buffers 50, cached 200 and reclaimable 50, 400 are used, which gives 40 percent.
  double used = total - kb["MemFree"] - kb["Buffers"] - (kb["Cached"] + kb["SReclaimable"]);
  return Round2(used / total * 100);
}

// True when `ip` is an address of the same family inside `net`.
bool InPrefix(const zunetaddr::Prefix& net, const std::string& ip) {
  auto a = zunetaddr::ParseIP(ip);
  if (!a || a->parsed_v4 != (net.bits == 32)) return false;
  // An IPv4 /20 becomes 116 bits: 14 whole bytes are compared, then 4 bits with mask 0xf0. The 96
  // bits in front cover the fixed part of the mapped form.
  int bits = net.len + (net.bits == 32 ? 96 : 0);  // IPv4 is kept in its IPv4-mapped form
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a->b[i] & mask) != (net.network.b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

void UpdateTraffic(TrafficTable& t, const std::vector<zunetspeed::Counters>& counters, int64_t now) {
  for (const auto& c : counters) {
    TrafficReading r{c.ifname, c.tx_bytes, c.rx_bytes, now};
    auto it = t.find(c.ifname);
    if (it != t.end()) {
      // Only End moves with each pass; Begin stays at the start of the window until TakeTraffic
      // closes it.
      it->second.End = r;
    } else {
      // A newly seen interface starts as "lan" and changes only when TakeTraffic finds its name
      // among the WAN names.
      t[c.ifname] = TrafficStatistics{r, TrafficReading{}, "lan"};
    }
  }
}

std::vector<zuprotocol::Traffic> TakeTraffic(TrafficTable& t, const std::vector<std::string>& wan_names) {
  std::vector<zuprotocol::Traffic> out;
  // A counter lower than at the window's start was reset (interface made again): what
  // it counts now is all this window's traffic.
  auto used = [](uint64_t begin, uint64_t end) { return end >= begin ? end - begin : end; };
  for (const auto& name : wan_names) {
    auto it = t.find(name);
    if (it == t.end()) continue;
    auto& s = it->second;
    // An interface that has just become WAN is only marked here, since its window also holds
    // traffic from before; reporting starts with the next window. An interface whose counters did
    // not change is left out.
    if (s.IntfType == "wan") {
      if (s.End.Upload != s.Begin.Upload || s.End.Download != s.Begin.Download)
        out.push_back({name, s.Begin.Timestamp, s.End.Timestamp, used(s.Begin.Upload, s.End.Upload),
                       used(s.Begin.Download, s.End.Download)});
    } else {
      s.IntfType = "wan";
    }
  }
  // The next window starts where this one ended, for the LAN entries too, so that one turning into
  // WAN later does not bring old traffic along.
  for (auto& [name, s] : t) s.Begin = s.End;
  return out;
}

// Lists attached devices from two bridges: neighbours of br-lan0 inside the LAN subnet, and those
// of br-switch0 that are not reached through the vxlan. On a failure it returns what has been
// gathered so far.
std::vector<zuprotocol::Attach> Agent::getAttachs() {
  std::vector<zuprotocol::Attach> out;
  std::string cidr, vxlan;
  {
    vor::ifcfg::Vorifcfg rec;
    auto done = zu::Defer([&] { rec.Unload(); });
    if (auto e = rec.Load()) {
      ZLOG_ERROR("{}", e);
      return out;
    }
    auto addrs = rec.LanAddresses();
    if (addrs.empty()) {
      ZLOG_DEBUG("can't get bridge name\n");
      return out;
    }
    // Only the first LAN address sets the subnet, so br-lan0 neighbours outside it are not listed.
    cidr = addrs[0];
    if (!rec.Network.vxlans.empty()) vxlan = rec.Network.vxlans.begin()->first;
  }
  // One context of 10 s is shared by the neighbour queries and the bridge command, so a slow step
  // leaves less time for the next.
  zu::Context ctx = root_.WithTimeout(10s);
  auto lan = zuip::JneighShowDev(ctx, "br-lan0");
  std::string perr;
  auto subnet = zunetaddr::ParseCIDR(cidr, &perr);
  if (!subnet) {
    ZLOG_ERROR("{}", perr);
    return out;
  }
  for (const auto& n : lan) {
    if (!InPrefix(*subnet, n.Dst) || n.State.empty()) continue;
    const auto& st = n.State[0];
    // Entries in other states, such as FAILED or INCOMPLETE, are passed over because no working
    // link address is known for them.
    if (st != "STALE" && st != "DELAY" && st != "REACHABLE") continue;
    if (n.Dst.find("169.254") != std::string::npos) continue;
    out.push_back({n.Lladdr, n.Dst});
  }
  auto sw = zuip::JneighShowDev(ctx, "br-switch0");
  auto r = zu::RunShell("bridge -j fdb", zu::RunOptions{}.Limit(ctx.Remaining(10s)).Within(ctx).Combined());
  // Without the forwarding table the remote devices on br-switch0 cannot be told from local ones,
  // so none of that bridge are added.
  if (r.err) {
    ZLOG_ERROR("{}", r.err);
    return out;
  }
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  std::set<std::string> behind_vxlan;
  ojson fdb;
  if (!zu::JsonParse(r.out, fdb) && fdb.is_array()) {
    for (const auto& e : fdb) {
      if (!e.is_object()) continue;
      auto s = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string(); };
      // A MAC address learned on the vxlan port of br-switch0 belongs to a device at the far end
      // of the tunnel.
      if (!vxlan.empty() && s("ifname") == vxlan && s("master") == "br-switch0") behind_vxlan.insert(s("mac"));
    }
  }
  for (const auto& n : sw)
    if (!behind_vxlan.count(n.Lladdr)) out.push_back({n.Lladdr, n.Dst});
  return out;
}

// Returns the names for "modem", "wan", "wifi" or "all", the last in that order; another kind
// gives an empty list. When the interface record cannot be loaded the list is empty for every
// kind, modem included.
std::vector<std::string> Agent::getWanIfnamesByType(const std::string& kind) {
  std::vector<std::string> wan, wifi;
  {
    // Only the names are taken under the record's lock; the discovery commands run after.
    vor::ifcfg::Vorifcfg rec;
    auto done = zu::Defer([&] { rec.Unload(); });
    if (auto e = rec.Load()) {
      ZLOG_ERROR("{}", e);
      return {};
    }
    for (const auto& n : rec.WanIfnames()) wan.push_back(n);
    for (const auto& n : rec.WifiIfnames()) wifi.push_back(n);
  }
  std::vector<std::string> modem;
  if (kind == "modem" || kind == "all") {
    zucfgvor::CommonModem cm = zucfgvor::NewCommonModem();
    // A single attempt without delay, because the periodic reports call this and would be held up
    // by retries. A failed load is only a warning, and the names are asked for all the same.
    cm.attempts = 1;
    cm.retry_delay = 0ms;
    if (auto e = cm.Load()) ZLOG_WARN("{}", e);
    modem = cm.GetIfnames();
  }
  if (kind == "modem") return modem;
  if (kind == "wan") return wan;
  if (kind == "wifi") return wifi;
  if (kind != "all") return {};
  std::vector<std::string> all = modem;
  all.insert(all.end(), wan.begin(), wan.end());
  all.insert(all.end(), wifi.begin(), wifi.end());
  return all;
}

std::vector<zuprotocol::Intf> Agent::getWanIntfsInfo() {
  auto names = getWanIfnamesByType("all");  // before the sample lock: it runs commands
  std::vector<zuprotocol::Intf> out;
  std::lock_guard<std::mutex> l(newest_mu_);
  for (const auto& n : names) {
    auto it = newest_.find(n);
    if (it == newest_.end())
      out.push_back({n, 0, 0, 0});
    else
      out.push_back({n, it->second.Upload * 8, it->second.Download * 8, 0});
  }
  return out;
}

void Agent::prDeviceRealtime(std::optional<std::chrono::milliseconds> due) {
  zuprotocol::Message m = head("device_realtime", false);
  uint64_t uptime = getUptime();
  // Processor load over one second of the agent's clock.
  double use = 0;
  uint64_t i0, t0, i1, t1;
  if (ReadCpuTimes(i0, t0)) {
    clock_->SleepUntil(root_, (due ? *due : clock_->Now()) + 1s);
    // If the total grew by 400 and the idle part by 300, the load is 25 percent. It stays 0 when a
    // reading fails or the counters did not move.
    if (ReadCpuTimes(i1, t1) && t1 > t0) use = 100.0 * static_cast<double>((t1 - t0) - (i1 - i0)) / static_cast<double>(t1 - t0);
  }
  double temp = 0;
  std::string text;
  if (!zu::ReadFile("/sys/class/thermal/thermal_zone0/temp", text)) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    char* end = nullptr;
    // strtol sets errno only on an error, so a value left by an earlier call has to be cleared for
    // the check below to mean anything.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
      // The kernel gives thousandths of a degree; the integer division drops the fraction, so
      // 48250 becomes 48.
      temp = static_cast<double>(v / 1000);
      use = Round2(use);
    }
  }
  ojson attachs = ojson::array();
  for (const auto& a : getAttachs()) {
    ojson j;
    zuprotocol::to_json(j, a);
    attachs.push_back(j);
  }
  double mem = getMemoryUse();
  ojson intfs;  // null when there is no WAN interface
  for (const auto& i : getWanIntfsInfo()) {
    ojson j;
    zuprotocol::to_json(j, i);
    intfs.push_back(j);
  }
  ojson cpu;
  zuprotocol::to_json(cpu, zuprotocol::Cpu{temp, use});
  ojson battery;
  zuprotocol::to_json(battery, zuprotocol::Battery{false, 0});
  m.body = ojson{{"cpus", ojson::array({cpu})}, {"memory", mem},       {"powerSupply", true},
                 {"battery", battery},          {"uptime", uptime},    {"attachs", attachs},
                 {"interfaces", intfs}};
  pub(zuprotocol::TRDeviceRealtime(), 0, false, zuprotocol::PRdeviceRealtime, m);
}

// The task started here produces samples and this loop consumes them into newest_, from which
// getWanIntfsInfo reads. The loop ends when Pop returns nothing.
void Agent::speedMonitor(zu::Context ctx, TaskGroup& tasks) {
  tasks.Go([this, ctx] { zunetspeed::RunWithAll(ctx, samples_); });
  auto store = [&](const zunetspeed::NetSpeed& s) {
    auto it = newest_.find(s.Ifname);
    // Keeps only the newest sample per interface, whatever order they arrive in. The caller must
    // hold newest_mu_.
    if (it == newest_.end() || it->second.Timestamp < s.Timestamp) newest_[s.Ifname] = s;
  };
  while (auto s = samples_.Pop()) {
    // Locked after Pop has returned, so readers are not blocked while the queue is empty.
    std::lock_guard<std::mutex> l(newest_mu_);
    store(*s);
    // Takes up to 21 more waiting samples under the same lock, 22 in all, and then lets go so that
    // a long queue cannot keep readers out.
    for (int i = 0; i < 21; ++i) {
      auto more = samples_.PopFor(0ms);
      if (!more) break;
      store(*more);
    }
  }
  ZLOG_INFO("speed monitor get stop signal");
}

void Agent::TrafficMonitor(zu::Context ctx, std::chrono::milliseconds start) {
  TrafficTable table;
  int64_t now = UnixNow();
  // Interfaces that are WAN at the start are "wan" at once and begin at zero, so their first
  // report covers all that the counters held by then.
  for (const auto& n : getWanIfnamesByType("all")) table[n] = TrafficStatistics{{n, 0, 0, now}, {n, 0, 0, now}, "wan"};
  auto next = start + 120s;
  while (true) {
    if (ctx.Done()) break;
    // The counters are read before a due report, so that the report ends at this pass.
    std::vector<zunetspeed::Counters> counters;
    if (!zunetspeed::ReadCounters(counters)) UpdateTraffic(table, counters, UnixNow());
    // Due times stay on a grid of 120 s from `start`. A pass at 365 s with 240 s due sends one
    // report and moves on to 480 s; missed windows are merged into it.
    if (clock_->Now() >= next) {
      while (next <= clock_->Now()) next += 120s;
      auto traffics = TakeTraffic(table, getWanIfnamesByType("all"));
      if (!traffics.empty()) {
        zuprotocol::Message m = head("device_traffic", false);
        ojson list = ojson::array();
        for (const auto& t : traffics) {
          ojson j;
          zuprotocol::to_json(j, t);
          list.push_back(j);
        }
        m.body = ojson{{"traffics", list}};
        // TakeTraffic has already moved the window on, so a lost report could not be built again;
        // it goes out with QoS 2, while the realtime report uses 0.
        pub(zuprotocol::TRDeviceTraffic(), 2, false, zuprotocol::PRdeviceTraffic, m);
      }
    }
    if (!clock_->SleepFor(ctx, 1s)) break;
  }
  ZLOG_INFO("traffic monitor get stop signal");
}

}  // namespace voragent
