// Interface discovery and link checks: the steps of both drivers that do not talk to the
// module.
#include <arpa/inet.h>

#include <algorithm>

#include "modem/modem.h"
#include "modem/route.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zuip/zuip.h"

namespace modem {

namespace {
std::string NoLineFeeds(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}
}  // namespace

zu::Error Modem::findIfname() {
  auto r = zu::RunShell(FindIfname, zu::RunOptions{}.Limit(std::chrono::seconds(30)).Within(ctx));
  std::string out = NoLineFeeds(r.out), eout = NoLineFeeds(r.errout);
  MLOG(zulog::Debug, "{} {} {} {}", zu::Quote(FindIfname), r.err, zu::Quote(out), zu::Quote(eout));
  if (out.empty()) {
    MLOG(zulog::Error, "{} {} {} {}", zu::Quote(FindIfname), r.err, zu::Quote(out), zu::Quote(eout));
    return zu::Error::New("no ifname found");
  }
  // The name goes into /sys paths and command lines: only a valid interface name counts.
  if (!ValidIfname(out)) {
    MLOG(zulog::Error, "invalid ifname {}", zu::Quote(out));
    return zu::Error::New("invalid ifname " + zu::Quote(out));
  }
  if (out == ifname) {
    MLOG(zulog::Info, "ifname not change");
    return {};
  }
  MLOG(zulog::Info, "ifname:{}->{}({})", zu::Quote(ifname), zu::Quote(out), zu::Quote(out));
  std::lock_guard<std::mutex> g(mu);
  ifname = out;
  realIfname = out;
  return {};
}

bool Modem::isATdevPathChange() {
  auto r = zu::RunShell(FindATdevPath, zu::RunOptions{}.Limit(std::chrono::seconds(30)).Within(ctx));
  std::string out = NoLineFeeds(r.out), eout = NoLineFeeds(r.errout);
  MLOG(zulog::Debug, "{} {} {} {}", zu::Quote(FindATdevPath), r.err, zu::Quote(out), zu::Quote(eout));
  if (out == atDevPath && !out.empty()) return false;
  if (out.empty() && atDevPath.empty()) {
    MLOG(zulog::Error, "{} {} {} {}", zu::Quote(FindATdevPath), r.err, zu::Quote(out), zu::Quote(eout));
    return false;
  }
  MLOG(zulog::Info, "{}->{}", zu::Quote(atDevPath), zu::Quote(out));
  atDevPath = out;
  return true;
}

zu::Error Modem::hasIP() {
  if (!ValidIfname(realIfname)) return zu::Error::New("invalid ifname " + zu::Quote(realIfname));
  auto ifs = zuip::JaddrShowDev(ctx, realIfname);
  if (ifs.empty()) {
    auto e = zu::Error::New("route ip+net: no such network interface");
    MLOG(zulog::Error, "{}", e);
    return e;
  }
  std::vector<std::string> found;
  for (const auto& a : ifs[0].AddrInfo_) {
    if (a.Family != "inet") continue;
    if (a.Local.rfind("127.", 0) == 0) continue;
    found.push_back(a.Local + "/" + std::to_string(a.Prefixlen));
  }
  ips = found;
  if (ips.empty()) return zu::Error::New("no ip found");
  std::string list;
  for (const auto& s : ips) list += (list.empty() ? "" : " ") + s;
  MLOG(zulog::Info, "[{}] ok", list);
  return {};
}

zu::Error Modem::hasGateway() {
  auto routes = RouteGetFibmatchToOfiIfname(ctx, RouteProbeAddress(), realIfname);
  if (routes.empty()) {
    auto e = zu::Error::New("RouteGetFibmatch to " + RouteProbeAddress() + " Ofi " + realIfname);
    MLOG(zulog::Error, "{}", e);
    return e;
  }
  in_addr a{};
  if (routes[0].Gateway.empty() || inet_pton(AF_INET, routes[0].Gateway.c_str(), &a) != 1)
    return zu::Error::New("no gateway found");
  gw = routes[0].Gateway;
  MLOG(zulog::Info, "{} ok", gw);
  return {};
}

zu::Error Modem::isDialUp() {
  if (!ValidIfname(realIfname)) return zu::Error::New("invalid ifname " + zu::Quote(realIfname));
  if (PingEnable) {
    if (PingTargets.empty()) {
      MLOG(zulog::Warning, "no ping targets");
      return {};
    }
    const std::string& target = PingTargets[checkCount % static_cast<uint8_t>(PingTargets.size())];
    // Targets are checked when the entry is read; a target is never an option of ping.
    if (!IsIPLiteral(target)) return zu::Error::New("invalid ping target " + zu::Quote(target));
    auto r = zu::Run({"ping", target, "-I", realIfname, "-c", "1", "-W", "2"},
                     zu::RunOptions{}.Limit(std::chrono::seconds(10)).Within(ctx));
    if (r.err) {
      MLOG(zulog::Error, "{} {}", r.command, r.err);
      return r.err;
    }
    MLOG(zulog::Info, "{}->ok", r.command);
    return {};
  }
  std::string tx, rx;
  const std::string base = "/sys/class/net/" + realIfname + "/statistics/";
  for (auto [file, out] : {std::pair{"tx_bytes", &tx}, std::pair{"rx_bytes", &rx}}) {
    zu::Error e = zu::ReadFile(base + file, *out);
    if (!e && out->empty()) e = zu::Error::New("empty " + base + file);
    if (e) {
      MLOG(zulog::Error, "{}", e);
      return e;
    }
    out->pop_back();
  }
  if (tx == txBytes && rx == rxBytes) {
    MLOG(zulog::Warning, "No tx/rx active");
    return zu::Error::New("No tx/rx active");
  }
  txBytes = tx;
  rxBytes = rx;
  MLOG(zulog::Info, "tx:{},rx:{} ok", tx, rx);
  return {};
}

}  // namespace modem
