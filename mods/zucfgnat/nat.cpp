/*
 * Moves NAT settings between the JSON file and a Nat record and guards what may be written. Load
 * takes the module lock, clears the record and fills it through decode; the lock stays held until
 * Unload, so reading, changing and writing form one step for other holders. SaveNatConf runs
 * Verify on the new record, merges it and goes on to SaveAndApply, which writes and then restarts
 * the data plane. Save tests the data plane's bounds itself, so they hold for each way of writing,
 * whereas Verify guards SaveNatConf alone.
 */
#include "zucfgnat/nat.h"

#include <set>

#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace zucfgnat {
namespace {

using zu::ojson;
namespace dec = zu::dec;

// Shared by all Nat objects; each holds it through its own hold_ between Load and Unload.
zu::ModuleLock g_lock("zucfgnat", zu::LockRank::Nat);

// Adds to the lists of n, so they must be empty on entry. It stops at the first value of a wrong
// type and leaves n filled up to that point. The path given to each call, such as
// "snat.rules.enable", is there for the error text.
zu::Error decode(const ojson& v, Nat& n) {
  if (auto e = dec::Object(v, "(root)", "Nat")) return e;
  const ojson& s = dec::Member(v, "snat");
  if (auto e = dec::Object(s, "snat", "Snat")) return e;
  if (auto e = dec::Bool(dec::Member(s, "enable"), "snat.enable", n.snat.enable)) return e;
  const ojson& sr = dec::Member(s, "rules");
  if (auto e = dec::Array(sr, "snat.rules", "[]SnatRule")) return e;
  // An absent list passes the check above, so the loop needs this test; the rules then stay empty.
  if (sr.is_array()) {
    for (const auto& rv : sr) {
      // A fresh rule for each element, so a missing field gets its default and not the value of
      // the rule before.
      SnatRule r;
      if (auto e = dec::Object(rv, "snat.rules", "SnatRule")) return e;
      if (auto e = dec::Bool(dec::Member(rv, "enable"), "snat.rules.enable", r.enable)) return e;
      if (auto e = dec::String(dec::Member(rv, "subnet_ip"), "snat.rules.subnet_ip", r.subnet_ip)) return e;
      // The limit here is the type's: 40 fits a uint8 and is accepted, and it is Verify that
      // refuses more than 32.
      if (auto e = dec::Number(dec::Member(rv, "netmask_len"), "snat.rules.netmask_len", "uint8", r.netmask_len))
        return e;
      n.snat.rules.push_back(std::move(r));
    }
  }
  const ojson& pr = dec::Member(s, "port_range");
  if (auto e = dec::Object(pr, "snat.port_range", "PortRange")) return e;
  if (auto e = dec::Number(dec::Member(pr, "start_port"), "snat.port_range.start_port", "uint16",
                           n.snat.port_range.start_port))
    return e;
  if (auto e = dec::Number(dec::Member(pr, "end_port"), "snat.port_range.end_port", "uint16",
                           n.snat.port_range.end_port))
    return e;

  const ojson& d = dec::Member(v, "dnat");
  if (auto e = dec::Object(d, "dnat", "Dnat")) return e;
  if (auto e = dec::Bool(dec::Member(d, "enable"), "dnat.enable", n.dnat.enable)) return e;
  const ojson& rp = dec::Member(d, "reserved_outer_ports");
  if (auto e = dec::Array(rp, "dnat.reserved_outer_ports", "[]uint16")) return e;
  if (rp.is_array()) {
    for (const auto& pv : rp) {
      uint16_t p = 0;
      if (auto e = dec::Number(pv, "dnat.reserved_outer_ports", "uint16", p)) return e;
      n.dnat.reserved_outer_ports.push_back(p);
    }
  }
  const ojson& dr = dec::Member(d, "rules");
  if (auto e = dec::Array(dr, "dnat.rules", "[]DnatRule")) return e;
  if (dr.is_array()) {
    for (const auto& rv : dr) {
      DnatRule r;
      if (auto e = dec::Object(rv, "dnat.rules", "DnatRule")) return e;
      if (auto e = dec::Number(dec::Member(rv, "outer_port"), "dnat.rules.outer_port", "uint16", r.outer_port))
        return e;
      const ojson& in = dec::Member(rv, "inner_sock_addr");
      if (auto e = dec::Object(in, "dnat.rules.inner_sock_addr", "InnerSockAddr")) return e;
      if (auto e = dec::Number(dec::Member(in, "dev_id"), "dnat.rules.inner_sock_addr.dev_id", "uint32",
                               r.inner_sock_addr.dev_id))
        return e;
      if (auto e = dec::String(dec::Member(in, "address"), "dnat.rules.inner_sock_addr.address",
                               r.inner_sock_addr.address))
        return e;
      if (auto e = dec::Number(dec::Member(in, "port"), "dnat.rules.inner_sock_addr.port", "uint16",
                               r.inner_sock_addr.port))
        return e;
      n.dnat.rules.push_back(std::move(r));
    }
  }
  // Two separate switches: this one belongs to the data plane, dmz.enable below is a field of its
  // own. The same goes for dmz_dev_id and dev_id, and SaveNatConf treats the pairs differently.
  if (auto e = dec::Bool(dec::Member(d, "enable_dmz"), "dnat.enable_dmz", n.dnat.enable_dmz)) return e;
  const ojson& z = dec::Member(d, "dmz");
  if (auto e = dec::Object(z, "dnat.dmz", "Dmz")) return e;
  if (auto e = dec::Bool(dec::Member(z, "enable"), "dnat.dmz.enable", n.dnat.dmz.enable)) return e;
  if (auto e = dec::String(dec::Member(z, "dmz_ip"), "dnat.dmz.dmz_ip", n.dnat.dmz.dmz_ip)) return e;
  if (auto e = dec::Number(dec::Member(z, "dev_id"), "dnat.dmz.dev_id", "uint32", n.dnat.dmz.dev_id)) return e;
  return dec::Number(dec::Member(z, "dmz_dev_id"), "dnat.dmz.dmz_dev_id", "uint32", n.dnat.dmz.dmz_dev_id);
}

// The counterpart of decode: a field added to one has to be added to the other, or a save would
// drop it from the file.
ojson encode(const Nat& n) {
  // Starts as an array so that a record without rules is written as [] and not as null.
  ojson sr = ojson::array();
  for (const auto& r : n.snat.rules)
    sr.push_back(ojson{{"enable", r.enable}, {"subnet_ip", r.subnet_ip}, {"netmask_len", r.netmask_len}});
  ojson dr = ojson::array();
  for (const auto& r : n.dnat.rules)
    dr.push_back(ojson{{"outer_port", r.outer_port},
                       {"inner_sock_addr",
                        {{"dev_id", r.inner_sock_addr.dev_id},
                         {"address", r.inner_sock_addr.address},
                         {"port", r.inner_sock_addr.port}}}});
  ojson reserved = ojson::array();
  for (uint16_t p : n.dnat.reserved_outer_ports) reserved.push_back(p);
  ojson out = ojson::object();
  out["snat"] = ojson{{"enable", n.snat.enable},
                      {"rules", std::move(sr)},
                      {"port_range",
                       {{"start_port", n.snat.port_range.start_port}, {"end_port", n.snat.port_range.end_port}}}};
  out["dnat"] = ojson{{"enable", n.dnat.enable},
                      {"reserved_outer_ports", std::move(reserved)},
                      {"rules", std::move(dr)},
                      {"enable_dmz", n.dnat.enable_dmz},
                      {"dmz",
                       {{"enable", n.dnat.dmz.enable},
                        {"dmz_ip", n.dnat.dmz.dmz_ip},
                        {"dev_id", n.dnat.dmz.dev_id},
                        {"dmz_dev_id", n.dnat.dmz.dmz_dev_id}}}};
  return out;
}

// Accepts IPv6 as well; CheckDataPlaneBounds narrows this to IPv4.
bool is_ip(const std::string& s) { return zunetaddr::ParseIP(s).has_value(); }

bool is_usable_v4(const std::string& s) {
  auto ip = zunetaddr::ParseIP(s);
  return ip && ip->parsed_v4 && !ip->IsUnspecified();
}

}  // namespace

zu::Error Nat::Load() {
  // Taken before the file is read, so that no other holder can change it between this read and a
  // later Save.
  hold_.Acquire(g_lock);
  // decode appends, so without this a second Load on the same object would double the rules. It
  // also means that a failed Load leaves an empty or partly filled record, not the earlier one.
  snat = Snat();
  dnat = Dnat();
  std::string text;
  if (auto e = zu::ReadFile(path, text)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  ojson v;
  zu::Error e = zu::JsonParse(text, v);
  if (!e) e = decode(v, *this);
  if (e) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  ZLOG_DEBUG("{}", zu::PlusV(encode(*this)));
  return {};
}

void Nat::Unload() { hold_.Release(); }

zu::Error Nat::Verify() const {
  // Disabled rules are checked too, so a rule can later be enabled without a new check of its
  // address.
  for (const auto& r : snat.rules) {
    if (!is_ip(r.subnet_ip)) return zu::Errorf("nat.snat.rules.subnet_ip wrong format: {}", r.subnet_ip);
    if (r.netmask_len > 32)
      return zu::Errorf("nat.snat.rules.netmask_len.{} must be less than or equal to 32", r.netmask_len);
    std::string err;
    auto p = zunetaddr::ParseCIDR(fmt::format("{}/{}", r.subnet_ip, r.netmask_len), &err);
    if (!p) return zu::Error::New(err, zu::ErrKind::Invalid);
    if (!(p->ip == p->network))
      return zu::Errorf("nat.snat.rules wrong fomat: {}/{},correct format: {}", p->ip.String(), r.netmask_len,
                        p->NetworkString());
  }
  const auto& pr = snat.port_range;
  // 10000 itself passes, and so does a range of one port. The upper limit needs no test because a
  // uint16_t can't exceed 65535. The test doesn't look at snat.enable, so the default range 0-0 is
  // refused even with source NAT off.
  if (pr.start_port < 10000 || pr.end_port < pr.start_port)
    return zu::Errorf(
        "start_port must be great than 10000 && end_port must be less than 65535 && start_port must be less "
        "than or equal to end_port");
  std::set<uint16_t> outer;
  std::set<std::string> inner;
  for (const auto& r : dnat.rules) {
    const auto& in = r.inner_sock_addr;
    if (!is_ip(in.address)) return zu::Errorf(" nat.dnat.rules.inner_sock_addr.address wrong format: {}", in.address);
    // Forwarded ports must lie below the source NAT range so the two can't claim the same port:
    // with start_port 20000, 19999 passes and 20000 doesn't.
    if (r.outer_port >= pr.start_port)
      return zu::Errorf("dnat.rules.outerport {} can't be great than {}", r.outer_port, pr.start_port);
    if (!outer.insert(r.outer_port).second) return zu::Errorf("dnat.rules.outerport {} repeated", r.outer_port);
    // Joins device, address and port, for example "7.192.168.1.10.80". One target may thus have a
    // single outer port, while the same address behind another device is a different target.
    std::string key = fmt::format("{}.{}.{}", in.dev_id, in.address, in.port);
    if (!inner.insert(key).second) return zu::Errorf("dnat.rule pid.address.port {} repeated", key);
  }
  // Applies with the DMZ switched off as well, so dmz_ip must hold an address in any case.
  if (!is_ip(dnat.dmz.dmz_ip)) return zu::Errorf("nat.dnat.dmz.dmz_ip wrong format: {}", dnat.dmz.dmz_ip);
  return {};
}

zu::Error Nat::CheckDataPlaneBounds() const {
  if (snat.rules.size() > kMaxSnatRules)
    return zu::Errorf("nat.snat.rules length {} can't be great than {}", snat.rules.size(), kMaxSnatRules);
  if (dnat.rules.size() > kMaxDnatRules)
    return zu::Errorf("nat.dnat.rules length {} can't be great than {}", dnat.rules.size(), kMaxDnatRules);
  if (dnat.reserved_outer_ports.size() > kMaxReservedPorts)
    return zu::Errorf("nat.dnat.reserved_outer_ports length {} can't be great than {}",
                      dnat.reserved_outer_ports.size(), kMaxReservedPorts);
  for (const auto& r : snat.rules)
    if (!zunetaddr::IsIPv4Literal(r.subnet_ip))
      return zu::Errorf("nat.snat.rules.subnet_ip {} must be an IPv4 address", r.subnet_ip);
  // A set makes the lookup for each rule cheap, and a port listed twice does no harm.
  std::set<uint16_t> reserved(dnat.reserved_outer_ports.begin(), dnat.reserved_outer_ports.end());
  for (const auto& r : dnat.rules) {
    const auto& in = r.inner_sock_addr;
    if (r.outer_port == 0) return zu::Errorf("nat.dnat.rules.outer_port can't be 0");
    if (reserved.count(r.outer_port)) return zu::Errorf("nat.dnat.rules.outer_port {} is reserved", r.outer_port);
    // The field is a uint32, so 65536 can be read from the file and has to be stopped here.
    if (in.dev_id < 1 || in.dev_id > 65535)
      return zu::Errorf("nat.dnat.rules.inner_sock_addr.dev_id {} out of range [1, 65535]", in.dev_id);
    if (!is_usable_v4(in.address))
      return zu::Errorf("nat.dnat.rules.inner_sock_addr.address {} must be an IPv4 address other than 0.0.0.0",
                        in.address);
    if (in.port == 0) return zu::Errorf("nat.dnat.rules.inner_sock_addr.port can't be 0");
  }
  // Depends on the data plane's switch, not on dmz.enable, and tests dmz_dev_id, not dev_id. With
  // the switch off, these values may be unset.
  if (dnat.enable_dmz) {
    if (dnat.dmz.dmz_dev_id < 1 || dnat.dmz.dmz_dev_id > 65535)
      return zu::Errorf("nat.dnat.dmz.dmz_dev_id {} out of range [1, 65535]", dnat.dmz.dmz_dev_id);
    if (!zunetaddr::IsIPv4Literal(dnat.dmz.dmz_ip))
      return zu::Errorf("nat.dnat.dmz.dmz_ip {} must be an IPv4 address", dnat.dmz.dmz_ip);
  }
  return {};
}

zu::Error Nat::Save() {
  // Comes before the write, so a refused record leaves the file as it was.
  if (auto e = CheckDataPlaneBounds()) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  if (auto e = zu::WriteFileAtomic(path, zu::JsonWrite(encode(*this), zu::JsonStyle::Indented(2)), 0644)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  return {};
}

zu::Error Nat::Apply() {
  zu::RunResult r = zucfgvorbond::RunFixedLine(zucfgvorbond::kRestartVorbondLine,
                                                 zucfgvorbond::kRestartVorbondTimeout, cmd);
  if (!r.err) return {};
  // The command's output goes to the log with its line breaks removed, so it stays one entry; the
  // caller gets the error without that output.
  ZLOG_ERROR("{}", zucfgvorbond::StripLineBreaks(r.out));
  return r.err;
}

zu::Error Nat::SaveAndApply() {
  if (auto e = Save()) {
    ZLOG_ERROR("save: {}", e);
    return e;
  }
  // A failed restart doesn't undo the save: the new settings stay in the file and are read at the
  // next start.
  if (auto e = Apply()) {
    ZLOG_ERROR("apply: {}", e);
    return e;
  }
  return {};
}

zu::Error Nat::SaveNatConf(const Nat& n) {
  if (auto e = n.Verify()) return e;
  // Kept aside because the assignment of dnat below overwrites both. With true and 7 loaded, a
  // record that brings false and 0 is still written with true and 7.
  bool enable_dmz = dnat.enable_dmz;
  uint32_t dmz_dev_id = dnat.dmz.dmz_dev_id;
  snat = n.snat;
  dnat = n.dnat;
  dnat.enable_dmz = enable_dmz;
  dnat.dmz.dmz_dev_id = dmz_dev_id;
  // The bounds are tested on the merged record, so a loaded enable_dmz also puts the new dmz_ip
  // under test. If this fails, the object already holds the new values although the file may not;
  // call Load again before relying on it.
  return SaveAndApply();
}

zu::Error Nat::SaveTunAddrWithoutApply(std::string_view old_cidr, std::string_view new_cidr) {
  std::string err;
  // Both notations are parsed before any rule changes, so a bad one leaves the record untouched.
  auto old_p = zunetaddr::ParseCIDR(old_cidr, &err);
  if (!old_p) return zu::Error::New(err, zu::ErrKind::Invalid);
  auto new_p = zunetaddr::ParseCIDR(new_cidr, &err);
  if (!new_p) return zu::Error::New(err, zu::ErrKind::Invalid);
  std::string old_net = old_p->network.String();
  std::string new_net = new_p->network.String();
  auto len = static_cast<uint8_t>(new_p->len);
  bool found = false;
  for (auto& r : snat.rules) {
    if (r.subnet_ip == old_net) {
      r.subnet_ip = new_net;
      r.netmask_len = len;
      found = true;
      break;
    }
  }
  // With kMaxSnatRules rules already present, this makes one too many and Save refuses the record.
  if (!found) snat.rules.push_back({false, new_net, len});
  return Save();
}

}  // namespace zucfgnat
