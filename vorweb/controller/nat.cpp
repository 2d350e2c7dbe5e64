/*
 * Translates the NAT configuration between the stored form, which names devices by number, and the
 * web form, which names them by pid. For GET, Nat converts the loaded configuration with
 * convertBNatToFNat and writes it with to_json. For PUT it decodes the form, checks it for
 * repeated source NAT rules, converts it with convertFNatToBNat into a fresh object and passes
 * that to the loaded one to save. The source NAT part has no device names, so both directions copy
 * it whole.
 */
#include "controller/nat.h"

#include <set>

#include "controller/aggregator.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace zucfgnat {
// The form shares the file's source NAT keys.
void from_json(const zu::ojson& j, SnatRule& r) {
  zu::JsonField(j, "enable", r.enable);
  zu::JsonField(j, "subnet_ip", r.subnet_ip);
  zu::JsonField(j, "netmask_len", r.netmask_len);
}
void from_json(const zu::ojson& j, PortRange& p) {
  zu::JsonField(j, "start_port", p.start_port);
  zu::JsonField(j, "end_port", p.end_port);
}
// These overloads sit in zucfgnat, the namespace of their types, because argument-dependent lookup
// searches there. The rules and the port range are decoded by the two overloads above.
void from_json(const zu::ojson& j, Snat& s) {
  zu::JsonField(j, "enable", s.enable);
  zu::JsonField(j, "rules", s.rules);
  zu::JsonField(j, "port_range", s.port_range);
}
}  // namespace zucfgnat

namespace vorweb::controller {

namespace {
constexpr char kArea[] = "nat";
}  // namespace

void from_json(const zu::ojson& j, FInnerSockAddr& a) {
  zu::JsonField(j, "pid", a.pid);
  zu::JsonField(j, "address", a.address);
  zu::JsonField(j, "port", a.port);
}
void from_json(const zu::ojson& j, FDnatRule& r) {
  zu::JsonField(j, "outer_port", r.outer_port);
  zu::JsonField(j, "inner_sock_addr", r.inner_sock_addr);
}
void from_json(const zu::ojson& j, FDmz& d) {
  zu::JsonField(j, "enable", d.enable);
  zu::JsonField(j, "dmz_ip", d.dmz_ip);
  zu::JsonField(j, "pid", d.pid);
}
void from_json(const zu::ojson& j, FDnat& d) {
  zu::JsonField(j, "enable", d.enable);
  zu::JsonField(j, "rules", d.rules);
  zu::JsonField(j, "reserved_outer_ports", d.reserved_outer_ports);
  zu::JsonField(j, "dmz", d.dmz);
}
void from_json(const zu::ojson& j, FNat& f) {
  zu::JsonField(j, "snat", f.snat);
  zu::JsonField(j, "dnat", f.dnat);
}

namespace {
// Decodes the outer {"nat": {...}} object, the same shape that GET answers with.
struct NatBody {
  FNat nat;
};
void from_json(const zu::ojson& j, NatBody& b) { zu::JsonField(j, "nat", b.nat); }
}  // namespace

// Each list starts as an explicit array, so an empty one is written as [] and not as null.
void to_json(zu::ojson& j, const FNat& f) {
  zu::ojson srules = zu::ojson::array();
  for (const auto& r : f.snat.rules)
    srules.push_back(zu::ojson{{"enable", r.enable}, {"subnet_ip", r.subnet_ip}, {"netmask_len", r.netmask_len}});
  zu::ojson drules = zu::ojson::array();
  for (const auto& r : f.dnat.rules)
    drules.push_back(zu::ojson{{"outer_port", r.outer_port},
                               {"inner_sock_addr", zu::ojson{{"pid", r.inner_sock_addr.pid},
                                                             {"address", r.inner_sock_addr.address},
                                                             {"port", r.inner_sock_addr.port}}}});
  zu::ojson reserved = zu::ojson::array();
  for (uint16_t p : f.dnat.reserved_outer_ports) reserved.push_back(p);
  j = zu::ojson::object();
  j["snat"] = zu::ojson{{"enable", f.snat.enable},
                        {"rules", srules},
                        {"port_range", zu::ojson{{"start_port", f.snat.port_range.start_port},
                                                 {"end_port", f.snat.port_range.end_port}}}};
  j["dnat"] = zu::ojson{{"enable", f.dnat.enable},
                        {"rules", drules},
                        {"reserved_outer_ports", reserved},
                        {"dmz", zu::ojson{{"enable", f.dnat.dmz.enable}, {"dmz_ip", f.dnat.dmz.dmz_ip}, {"pid", f.dnat.dmz.pid}}}};
}

// The first device id that cannot be converted ends the work and leaves f partly filled, so use f
// only when no error comes back.
zu::Error convertBNatToFNat(const zucfgnat::Nat& b, FNat& f) {
  f.snat = b.snat;
  f.dnat.enable = b.dnat.enable;
  f.dnat.reserved_outer_ports = b.dnat.reserved_outer_ports;
  f.dnat.dmz.enable = b.dnat.dmz.enable;
  f.dnat.dmz.dmz_ip = b.dnat.dmz.dmz_ip;
  // Converted even while the DMZ is disabled, so a bad id here fails the whole conversion.
  if (auto e = convertDevIDToPid(b.dnat.dmz.dev_id, f.dnat.dmz.pid)) return e;
  // Drops rules left from an earlier use of f, as the loop only appends.
  f.dnat.rules.clear();
  for (const auto& r : b.dnat.rules) {
    FDnatRule fr;
    fr.outer_port = r.outer_port;
    fr.inner_sock_addr.address = r.inner_sock_addr.address;
    fr.inner_sock_addr.port = r.inner_sock_addr.port;
    if (auto e = convertDevIDToPid(r.inner_sock_addr.dev_id, fr.inner_sock_addr.pid)) return e;
    f.dnat.rules.push_back(std::move(fr));
  }
  return {};
}

// Mirrors convertBNatToFNat: a field added to one must be added to the other, or it is lost
// between GET and PUT. On an error b is partly filled and must not be saved.
zu::Error convertFNatToBNat(const FNat& f, zucfgnat::Nat& b) {
  b.snat = f.snat;
  b.dnat.enable = f.dnat.enable;
  b.dnat.reserved_outer_ports = f.dnat.reserved_outer_ports;
  b.dnat.dmz.enable = f.dnat.dmz.enable;
  b.dnat.dmz.dmz_ip = f.dnat.dmz.dmz_ip;
  // As in the other direction, the DMZ's pid is converted even when the DMZ is disabled.
  if (auto e = convertPidToDevID16(f.dnat.dmz.pid, b.dnat.dmz.dev_id)) return e;
  b.dnat.rules.clear();
  for (const auto& r : f.dnat.rules) {
    zucfgnat::DnatRule br;
    br.outer_port = r.outer_port;
    br.inner_sock_addr.address = r.inner_sock_addr.address;
    br.inner_sock_addr.port = r.inner_sock_addr.port;
    if (auto e = convertPidToDevID16(r.inner_sock_addr.pid, br.inner_sock_addr.dev_id)) return e;
    b.dnat.rules.push_back(std::move(br));
  }
  return {};
}

zu::Error checkNat(const FNat& f) {
  std::set<std::string> seen;
  for (const auto& r : f.snat.rules) {
    std::string key = fmt::format("{}/{}", r.subnet_ip, r.netmask_len);
    // insert gives false in second when the key was already there.
    if (!seen.insert(key).second) return zu::Errorf("repeat snat rule: {}", key);
  }
  return {};
}

void Nat(Ctx& c) {
  auto nat = zucfgnat::Nat::New();
  // Set up before Load so that each return below, the failing ones included, unloads the
  // configuration.
  auto done = zu::Defer([&] { nat.Unload(); });
  if (auto e = nat.Load()) {
    ZLOG_ERROR("load nat config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kArea));
  }
  if (c.Method() == "GET") {
    FNat f;
    // A failure here comes from stored data, hence 500; the same failure in PUT comes from the
    // form and gives 400.
    if (auto e = convertBNatToFNat(nat, f)) {
      ZLOG_ERROR("convert nat:{}\n", e);
      return c.Fail(500, NewErrConfigInvalid(kArea));
    }
    zu::ojson j;
    to_json(j, f);
    return c.JSON(200, zu::ojson{{"nat", j}});
  }
  // Other methods are refused before the body is read.
  if (c.Method() != "PUT") return c.Fail(400, NewErrMethodUnknown(c.Method()));

  NatBody body;
  if (auto e = BindJSON(c, body)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  if (auto e = checkNat(body.nat)) {
    ZLOG_ERROR("check nat: {}\n", e);
    return c.Fail(400, NewErrParamsRepeat());
  }
  // Converting into a separate object keeps the loaded configuration unchanged when a pid is
  // refused halfway. This object only carries values: it is not loaded, so it has no Unload.
  auto changed = zucfgnat::Nat::New();
  if (auto e = convertFNatToBNat(body.nat, changed)) {
    ZLOG_ERROR("convert nat:{}\n", e);
    return c.Fail(400, NewErrConfigInvalid(kArea));
  }
  if (auto e = nat.SaveNatConf(changed)) {
    ZLOG_ERROR("save nat config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kArea));
  }
  c.NoContent();
}

}  // namespace vorweb::controller
