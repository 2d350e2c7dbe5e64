/*
 * Answers the neighbour view and keeps the LAN entries it shows fresh. A request marks the shared
 * pinger, then merges LAN neighbours, switch neighbours and the bridge forwarding table into one
 * list of "ether" and "vlan" items. The pinger's own loop turns a mark into the last view time,
 * queues live neighbours on the fast tick and leaves the pings to worker threads. The handler
 * touches just the mark channel, so the last view time needs no lock.
 */
#include "controller/arp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/cmd.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

using namespace std::chrono_literals;

namespace {

constexpr char kLan[] = "br-lan0";
constexpr char kSwitch[] = "br-switch0";

// Both values are in host byte order and net is already masked. Text that is not IPv4, such as an
// IPv6 neighbour, is never inside.
struct Subnet {
  uint32_t net = 0, mask = 0;
  bool Contains(const std::string& ip) const {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) & mask) == net;
  }
};

// "a.b.c.d/n" -> subnet; empty on failure.
std::optional<Subnet> parseCidr(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, s.substr(0, slash).c_str(), &a) != 1) return std::nullopt;
  std::string p = s.substr(slash + 1);
  if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int n = std::stoi(p);
  if (n > 32) return std::nullopt;
  Subnet r;
  r.mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
  r.net = ntohl(a.s_addr) & r.mask;
  return r;
}

zu::ojson item(const char* type, const zuip::Arp& a) {
  return zu::ojson{{"type", type}, {"dst", a.Dst}, {"lladdr", a.Lladdr}};
}

}  // namespace

bool isLive(const zuip::Arp& a) {
  if (a.State.empty()) return false;
  const auto& s = a.State.front();
  if (s != "STALE" && s != "DELAY" && s != "REACHABLE") return false;
  return a.Dst.find("169.254") == std::string::npos;
}

void Arp(Ctx& c) {
  Pinger().Mark();
  std::string lan_addr, vxlan;
  {
    // The block ends the use of the record before the commands below, which may take seconds.
    vor::ifcfg::Vorifcfg rec;
    auto done = zu::Defer([&] { rec.Unload(); });
    if (auto e = rec.Load()) {
      ZLOG_ERROR("load vorifcfg config: {}\n", e);
      return c.Fail(500, NewErrConfigLoadFailed("network"));
    }
    auto addrs = rec.LanAddresses();
    if (!addrs.empty()) lan_addr = addrs.front();
    if (!rec.Network.vxlans.empty()) vxlan = rec.Network.vxlans.begin()->first;
  }
  const zu::Context ctx = zu::Context::Background().WithTimeout(10s);
  auto lan = zuip::JneighShowDev(ctx, kLan);
  std::optional<Subnet> subnet = parseCidr(lan_addr);
  if (!subnet && !lan_addr.empty()) {
    ZLOG_ERROR("invalid bridge address: {} {}\n", lan_addr, "invalid CIDR address: " + lan_addr);
    return c.Fail(500, NewErrConfigInvalid("network"));
  }
  zu::ojson items = zu::ojson::array();
  // Without a bridge address there is no subnet to test: every live neighbour is listed.
  for (const auto& a : lan)
    if (isLive(a) && (!subnet || subnet->Contains(a.Dst))) items.push_back(item("ether", a));
  auto sw = zuip::JneighShowDev(ctx, kSwitch);
  auto fdb = zu::Run({"bridge", "-j", "fdb"}, zu::RunOptions{}.Limit(10s).Within(ctx));
  if (fdb.err) {
    ZLOG_ERROR("exec 'bridge -j fdb' : {}\n", fdb.err);
    return c.JSON(200, zu::ojson{{"arp", items}});
  }
  std::string out = fdb.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // MACs the forwarding table puts behind the VXLAN port; switch neighbours with one of them are
  // not local and are left out. If the output does not parse or no VXLAN is configured, this stays
  // empty and the switch neighbours are all listed.
  std::vector<std::string> remote;
  zu::ojson list;
  if (!zu::JsonParse(out, list) && list.is_array()) {
    for (const auto& e : list) {
      if (!e.is_object()) break;
      auto text = [&](const char* k) {
        return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string();
      };
      if (!vxlan.empty() && text("ifname") == vxlan && text("master") == kSwitch) remote.push_back(text("mac"));
    }
  }
  for (const auto& a : sw)
    if (std::find(remote.begin(), remote.end(), a.Lladdr) == remote.end()) items.push_back(item("vlan", a));
  c.JSON(200, zu::ojson{{"arp", items}});
}

ArpPinger::ArpPinger(Options o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return int64_t(std::time(nullptr)); };
}

bool ArpPinger::TakeMark() {
  if (!signal_.PopFor(0ms)) return false;
  last_view_ = o_.now();
  return true;
}

void ArpPinger::Fast(const zu::Context& ctx) {
  // Zero means idle: no view yet, or cleared by Slow().
  if (last_view_ == 0) return;
  for (const auto& a : zuip::JneighShowDev(ctx, kLan))
    if (isLive(a)) pings_.TryPush(a.Dst);
}

void ArpPinger::Slow() {
  // 120000 ms gives 120 s: a view 120 s old keeps the pinger active, one 121 s old stops it.
  if (o_.now() - last_view_ > o_.slow.count() / 1000) last_view_ = 0;
}

void subPing(const zu::Context& ctx, zu::Chan<std::string>& q) {
  while (!ctx.Done()) {
    // A bounded wait, so that an idle worker still notices the end of ctx.
    auto addr = q.PopFor(200ms);
    if (!addr) continue;
    (void)zu::Run({"ping", "-t", "1", "-c", "1", "-W", "1", *addr}, zu::RunOptions{}.Limit(1s).Within(ctx));
  }
}

void ArpPinger::Run(const zu::Context& ctx) {
  std::vector<std::thread> workers;
  for (int i = 0; i < o_.workers; ++i) workers.emplace_back([this, ctx] { subPing(ctx, pings_); });
  using Clock = std::chrono::steady_clock;
  auto next_fast = Clock::now() + o_.fast, next_slow = Clock::now() + o_.slow;
  while (!ctx.Done()) {
    auto now = Clock::now();
    // One tick at most per pass, the fast one first. A mark is taken when neither is due and waits
    // in its slot until then.
    if (now >= next_fast) {
      next_fast = now + o_.fast;
      Fast(ctx);
    } else if (now >= next_slow) {
      next_slow = now + o_.slow;
      Slow();
    } else if (auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_fast, next_slow) - now);
               signal_.PopFor(std::min(wait + 1ms, std::chrono::milliseconds(200)))) {
      last_view_ = o_.now();
    }
  }
  ZLOG_INFO("arp pinger exiting");
  // A std::thread destroyed while joinable would terminate the process; the workers end on the
  // same ctx.
  for (auto& w : workers) w.join();
}

ArpPinger& Pinger() {
  static ArpPinger p;
  return p;
}

}  // namespace vorweb::controller
