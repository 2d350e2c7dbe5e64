/*
 * Shows and replaces the Ethernet ports of the network record. Wan loads the record and keeps it
 * until the handler returns, while getWan or putWan does the work. A GET joins each stored port
 * with what the system reports at that moment; a PUT runs the posted ports through the module's
 * own file decoder before saving, so both directions use the JSON form of the configuration file.
 */
#include "controller/wan.h"

#include <chrono>

#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/cmd.h"
#include "zucore/context.h"
#include "zucore/gofmt.h"
#include "zucore/modlock.h"
#include "zucore/text.h"
#include "zuip/zuip.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace vorweb::controller {

namespace {
constexpr char kNetArea[] = "network";
constexpr char kEthArea[] = "eth";
using vor::ifcfg::network::Ethernet;
using vor::ifcfg::network::Network;

// The record's ethernets in the file's JSON form.
zu::ojson encodeEthernets(const std::map<std::string, Ethernet>& eths) {
  // Puts the ports in an otherwise empty record so that the module's encoder chooses the key
  // names. The dump and parse carry the result from one JSON type to the other.
  Network n;
  n.ethernets = eths;
  nlohmann::ordered_json doc = vor::ifcfg::network::EncodeNetworkFile(n);
  return zu::ojson::parse(doc["network"]["ethernets"].dump());
}
}  // namespace

std::vector<std::string> parseResolvectlDns(const std::string& out) {
  std::string kept;
  for (const auto& line : zu::Split(out, '\n'))
    if (line.find("DNS Servers") != std::string::npos) kept.append(line).append("\n");
  std::vector<std::string> dns;
  for (const auto& piece : zu::Split(zu::TrimSpace(kept), ' ')) {
    if (auto ip = zunetaddr::ParseIP(zu::TrimSpace(piece))) dns.push_back(ip->String());
  }
  return dns;
}

std::vector<std::string> getDnsByIfname(const std::string& ifname) {
  // A time limit keeps a hanging resolver from holding the network record's lock.
  zu::RunResult r = zu::Run({"resolvectl", "status", ifname}, zu::RunOptions{}.Limit(std::chrono::seconds(5)).Combined());
  std::vector<std::string> dns;
  if (!r.err) dns = parseResolvectlDns(r.out);
  // A run that succeeds but names no server is logged too; both cases return an empty list.
  if (r.err || dns.empty()) ZLOG_WARN("{}: {} {}\n", r.command, r.err, zu::Quote(r.out));
  return dns;
}

std::string getGatewayByIfname(const std::string& ifname) {
  // The first route with a gateway wins; routes without one are passed over.
  for (const auto& r : zuip::JrouteShowDev(zu::Context::Background(), ifname))
    if (!r.Gateway.empty()) return r.Gateway;
  return "";
}

namespace {

// Joins one port's stored settings with its lease under "dhcpInfo". When live is false the lease
// fields stay empty and no system query is made.
zu::ojson wanRow(const std::string& name, const zu::ojson& eth, bool live) {
  zu::ojson info{{"ip", ""}, {"gateway", ""}, {"dns", zu::ojson::array()}};
  if (live) {
    for (const auto& iface : zuip::JaddrShowDev(zu::Context::Background(), name)) {
      if (iface.Ifname != name) continue;
      for (const auto& a : iface.AddrInfo_) {
        if (a.Family != "inet") continue;
        info["ip"] = fmt::format("{}/{}", a.Local, a.Prefixlen);
        break;
      }
      break;
    }
    // Without an address there is no lease to describe, so the route query and the resolvectl run,
    // which may take up to five seconds, are skipped.
    if (!info["ip"].get<std::string>().empty()) {
      info["gateway"] = getGatewayByIfname(name);
      info["dns"] = getDnsByIfname(name);
    }
  }
  zu::ojson row = zu::ojson::object();
  row["dhcpInfo"] = info;
  for (auto it = eth.begin(); it != eth.end(); ++it) {
    row[it.key()] = it.value();
    // A port with dhcp4 but no overrides gets an empty object, so clients find both keys together.
    if (it.key() == "dhcp4" && !eth.contains("dhcp4-overrides")) row["dhcp4-overrides"] = zu::ojson::object();
  }
  return row;
}

void getWan(Ctx& c, const vor::ifcfg::Vorifcfg& net) {
  const auto eths = net.EthConfig();
  zu::ojson encoded = encodeEthernets(eths);
  zu::ojson rows = zu::ojson::object();
  // Only WAN ports using DHCP are looked up live; a LAN port or a static WAN port has empty lease
  // fields.
  for (const auto& [name, e] : eths) rows[name] = wanRow(name, encoded[name], e.is_wan && e.dhcp4);
  c.JSON(200, zu::ojson{{"ethernets", rows}});
}

void putWan(Ctx& c, vor::ifcfg::Vorifcfg& net) {
  zu::ojson body;
  // e carries the first failure through the steps below, each of which runs only while it is
  // empty, so all of them share one 400 answer.
  zu::Error e = ParseBody(c, body);
  if (!e && !body.is_object()) e = zu::Error::New("json: body is not an object", zu::ErrKind::Invalid);
  Network decoded;
  bool has_ports = false;
  if (!e && body.contains("ethernets")) {
    has_ports = body["ethernets"].is_object() && !body["ethernets"].empty();
    // The decoder expects a whole network file, so the posted ports are wrapped under "network"
    // first.
    zu::ojson doc{{"network", zu::ojson{{"ethernets", body["ethernets"]}}}};
    e = vor::ifcfg::network::DecodeNetworkFile(zu::JsonWrite(doc), decoded);
  }
  if (e) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  std::string info = c.Query("info");
  if (info.empty()) info = "ethernets";
  if (info != "ethernets") return c.Fail(400, NewErrParamsInvalid({info}));
  // A body without ports would remove every port of the device.
  if (!has_ports || !decoded.ethernets) {
    ZLOG_ERROR("bind json: no ethernets\n");
    return c.Fail(400, NewErrParamsInvalid({"ethernets"}));
  }
  if (auto e = net.SaveEthernets(*decoded.ethernets)) {
    ZLOG_ERROR("save eth config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kEthArea));
  }
  // Answers with the ports as the record holds them after the save, without the live lease fields.
  c.JSON(200, zu::ojson{{"ethernets", encodeEthernets(net.EthConfig())}});
}

}  // namespace

void Wan(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  auto done = zu::Defer([&] { net.Unload(); });
  if (auto e = net.Load()) {
    ZLOG_ERROR("load vorifcfg config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kNetArea));
  }
  if (c.Method() == "GET") {
    std::string info = c.Query("info");
    if (info.empty()) info = "ethernets";
    if (info != "ethernets") return c.Fail(400, NewErrParamsInvalid({info}));
    return getWan(c, net);
  }
  if (c.Method() == "PUT") return putWan(c, net);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
