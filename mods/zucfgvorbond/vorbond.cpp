/*
 * Loads the data plane's JSON configuration, lets a caller change the peers and a few tunnel
 * values, writes the result back and runs the restart command. Load takes the module lock, keeps
 * the parsed document in raw_ and decodes the two owned keys into public fields. Save runs Check
 * on those fields, then Render merges them into a copy of raw_, and the text replaces the file.
 * Load therefore has to succeed before Save, or the file's other keys are not there to merge into.
 * Decode and GetDefaultVorbond build records without the lock or raw_; SaveVorbond on a loaded
 * record takes over their values.
 */
#include "zucfgvorbond/vorbond.h"

#include <algorithm>
#include <cstdio>

#include "zucore/files.h"
#include "zucore/json_decode.h"
#include "zunetaddr/netaddr.h"

namespace zucfgvorbond {
namespace {

using zu::ojson;
namespace dec = zu::dec;

// Load acquires this through hold_ and Unload gives it back. Save, Render and Apply do not take it
// themselves, so they rely on the caller still being between those two calls.
zu::ModuleLock g_lock("zucfgvorbond", zu::LockRank::Vorbond);

// These defaults fill both a missing "tunnel_mod" and single zero values in Load. They have to
// satisfy Check themselves: minimum not above maximum, and the sendable timeout at most
// kMaxSendableMs.
constexpr uint32_t kDefaultMinMs = 10;
constexpr uint32_t kDefaultMaxMs = 100;
constexpr uint32_t kDefaultSendableMs = 1000;
constexpr uint16_t kDefaultServerPort = 8888;

// The data plane's bounds (its reader refuses the file otherwise and does not start).
constexpr size_t kMaxPeers = 1;
// The limits from here down are inclusive: 16 addresses, 99 characters, a loss of 300 and a
// timeout of 1000 still pass Check.
constexpr size_t kMaxSockAddrs = 16;
constexpr size_t kMaxAddressLen = 99;
constexpr uint32_t kMaxBaseLossPm = 300;
constexpr uint32_t kMaxSendableMs = 1000;

// Appends each peer only once it is fully decoded, so an error in the second entry leaves the
// first one in `out`. Callers must not use the list after an error.
zu::Error decode_peers(const ojson& v, std::vector<TunnelPeer>& out) {
  out.clear();
  if (auto e = dec::Array(v, "tunnel_peers", "[]TunnelPeer")) return e;
  // A null that gets past the check above means no peers, not an error.
  if (v.is_null()) return {};
  for (const auto& pv : v) {
    TunnelPeer p;
    if (auto e = dec::Object(pv, "tunnel_peers", "TunnelPeer")) return e;
    if (auto e = dec::String(dec::Member(pv, "pid"), "tunnel_peers.pid", p.pid)) return e;
    if (auto e = dec::Number(dec::Member(pv, "dev_id"), "tunnel_peers.dev_id", "uint64", p.dev_id)) return e;
    if (auto e = dec::String(dec::Member(pv, "name"), "tunnel_peers.name", p.name)) return e;
    const ojson& sv = dec::Member(pv, "sock_addrs");
    if (auto e = dec::Array(sv, "tunnel_peers.sock_addrs", "[]SockAddrs")) return e;
    if (sv.is_array()) {
      for (const auto& av : sv) {
        SockAddrs a;
        if (auto e = dec::Object(av, "tunnel_peers.sock_addrs", "SockAddrs")) return e;
        if (auto e = dec::String(dec::Member(av, "address"), "tunnel_peers.sock_addrs.address", a.address))
          return e;
        if (auto e = dec::Number(dec::Member(av, "port"), "tunnel_peers.sock_addrs.port", "int64", a.port))
          return e;
        p.sock_addrs.push_back(std::move(a));
      }
    }
    out.push_back(std::move(p));
  }
  return {};
}

// Reads just the five owned values and ignores other members; those survive a save through raw_,
// not through this record. It stops at the first error with the earlier fields already set. Zeros
// are left as they are, since only Load replaces them with defaults.
zu::Error decode_mod(const ojson& v, TunnelMod& m) {
  if (auto e = dec::Object(v, "tunnel_mod", "TunnelMod")) return e;
  const ojson& t = dec::Member(v, "tunnel");
  if (auto e = dec::Object(t, "tunnel_mod.tunnel", "Tunnel")) return e;
  if (auto e = dec::Number(dec::Member(t, "base_loss_pm"), "tunnel_mod.tunnel.base_loss_pm", "uint32",
                           m.tunnel.base_loss_pm))
    return e;
  if (auto e = dec::Number(dec::Member(t, "msg_group_timeout_min_ms"), "tunnel_mod.tunnel.msg_group_timeout_min_ms",
                           "uint32", m.tunnel.msg_group_timeout_min_ms))
    return e;
  if (auto e = dec::Number(dec::Member(t, "msg_group_timeout_max_ms"), "tunnel_mod.tunnel.msg_group_timeout_max_ms",
                           "uint32", m.tunnel.msg_group_timeout_max_ms))
    return e;
  const ojson& g = dec::Member(v, "group");
  if (auto e = dec::Object(g, "tunnel_mod.group", "Group")) return e;
  if (auto e = dec::Number(dec::Member(g, "is_sendable_timeout_ms"), "tunnel_mod.group.is_sendable_timeout_ms",
                           "uint32", m.group.is_sendable_timeout_ms))
    return e;
  const ojson& io = dec::Member(v, "io");
  if (auto e = dec::Object(io, "tunnel_mod.io", "Io")) return e;
  return dec::Number(dec::Member(io, "port"), "tunnel_mod.io.port", "uint16", m.io.port);
}

// Rebuilds the whole list from the record, so a peer member other than these four does not survive
// a save. The order of the assignments is the order of the keys in the output.
ojson encode_peers(const std::vector<TunnelPeer>& peers) {
  ojson arr = ojson::array();
  for (const auto& p : peers) {
    ojson o = ojson::object();
    o["pid"] = p.pid;
    o["dev_id"] = p.dev_id;
    o["name"] = p.name;
    ojson addrs = ojson::array();
    for (const auto& a : p.sock_addrs) {
      ojson ao = ojson::object();
      ao["address"] = a.address;
      ao["port"] = a.port;
      addrs.push_back(std::move(ao));
    }
    o["sock_addrs"] = std::move(addrs);
    arr.push_back(std::move(o));
  }
  return arr;
}

// A copy of an object with its members in ascending byte order of their keys (the order
// in which a map is written).
ojson sorted(const ojson& obj) {
  // Only this level is reordered: {"tunnel", "io", "group"} becomes {"group", "io", "tunnel"},
  // while the objects inside keep their own order. Callers sort nested objects separately where
  // they need it.
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  ojson out = ojson::object();
  for (const auto& k : keys) out[k] = obj.at(k);
  return out;
}

// Sets the owned members of one member object of "tunnel_mod": an existing object keeps
// its other members and is written in key order; an absent (or null) one is created
// holding just the owned members, in the given order.
zu::Error merge_member(ojson& mod, const char* key, const char* what,
                       std::initializer_list<std::pair<const char*, ojson>> owned) {
  auto it = mod.find(key);
  if (it == mod.end() || it->is_null()) {
    ojson fresh = ojson::object();
    for (const auto& [k, v] : owned) fresh[k] = v;
    mod[key] = std::move(fresh);
    return {};
  }
  // A value of another type, such as a number or an array, is reported and not overwritten,
  // because its content would be lost.
  if (!it->is_object()) return zu::Errorf("unmarshal {}: {}", what, dec::TypeError(*it, key, "map[string]json.RawMessage"));
  ojson obj = *it;
  // Owned values replace old ones of the same name and the rest stays: {"z": 1, "port": 5} merged
  // with port 8888 becomes {"port": 8888, "z": 1} after sorting.
  for (const auto& [k, v] : owned) obj[k] = v;
  *it = sorted(obj);
  return {};
}

// The data plane's check of a peer address: an IP literal, or a host name of letters,
// digits, '-' and '.' that neither begins nor ends with '-' or '.'.
zu::Error check_address(const std::string& where, const std::string& a) {
  if (a.empty() || a.size() > kMaxAddressLen)
    return zu::Errorf("{}.address out of range length {}, [1, {}]", where, a.size(), kMaxAddressLen);
  // Literals must be accepted before the character tests: an IPv6 address such as "::1" starts
  // with ':', which the host name rules refuse.
  if (zunetaddr::ParseIP(a)) return {};
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // front() and back() need a non-empty string, which the length test above guarantees.
  if (!ok(a.front())) return zu::Errorf("{} invalid .address first char '{}'", where, a.front());
  if (!ok(a.back())) return zu::Errorf("{} invalid .address last char '{}'", where, a.back());
  // The reported id is the zero-based position: "ab_c" fails with '_' and id 2.
  for (size_t i = 0; i < a.size(); ++i)
    if (!ok(a[i]) && a[i] != '-' && a[i] != '.')
      return zu::Errorf("{} invalid .address char '{}', id {}", where, a[i], i);
  return {};
}

}  // namespace

Vorbond Vorbond::GetDefaultVorbond(std::string_view role) {
  Vorbond v;
  if (role == "device") {
    TunnelPeer p;
    p.pid = "0003";
    p.dev_id = 3;
    p.sock_addrs.push_back({kDefaultAggservAddress, kDefaultServerPort});
    v.tunnel_peers.push_back(std::move(p));
  }
  // The values are matched by position: loss, minimum, maximum. Reordering the fields of
  // TunnelModTunnel would swap them without a compile error, as all three have the same type.
  v.tunnel_mod.tunnel = {0, kDefaultMinMs, kDefaultMaxMs};
  v.tunnel_mod.group.is_sendable_timeout_ms = kDefaultSendableMs;
  v.tunnel_mod.io.port = role == "aggserv" ? kDefaultServerPort : 0;
  return v;
}

zu::Error Vorbond::Load(std::string_view role) {
  // The lock comes before the read, so that the text read and the later save fall under one hold.
  // Each error return below leaves it held.
  hold_.Acquire(g_lock);
  std::string text;
  if (auto e = zu::ReadFile(path, text)) return zu::Errorf("open {}: {}", path, e);
  // Starting from an empty document drops whatever an earlier Load of this record had kept.
  raw_ = zu::JsonDoc();
  if (auto e = zu::JsonParseKeep(text, raw_)) return zu::Errorf("unmarshal all: {}", e);
  if (!raw_.value.is_object() && !raw_.value.is_null())
    return zu::Errorf("unmarshal all: {}", dec::TypeError(raw_.value, "(root)", "map[string]json.RawMessage"));
  // A file holding just null is treated as an empty object, so it fails below for its missing
  // "tunnel_peers".
  if (raw_.value.is_null()) raw_.value = ojson::object();

  // A missing member is an empty text, which is no JSON value.
  auto peers = raw_.value.find("tunnel_peers");
  if (peers == raw_.value.end())
    return zu::Errorf("unmarshal tunnel peers: {}", zu::Error::New("unexpected end of JSON input", zu::ErrKind::Invalid));
  if (auto e = decode_peers(*peers, tunnel_peers)) return zu::Errorf("unmarshal tunnel peers: {}", e);

  auto mod = raw_.value.find("tunnel_mod");
  if (mod == raw_.value.end()) {
    // Only the tunnel values are taken from the defaults; the default peer of role "device" is
    // never added to a loaded file.
    tunnel_mod = GetDefaultVorbond(role).tunnel_mod;
    return {};
  }
  // The reset keeps values from an earlier Load from showing through.
  tunnel_mod = TunnelMod();
  if (auto e = decode_mod(*mod, tunnel_mod)) return zu::Errorf("unmarshal tunnel mod: {}", e);
  auto& t = tunnel_mod.tunnel;
  // Check refuses zero timeouts, so they are replaced here. The two are filled independently: a
  // minimum of 0 with a maximum of 5 becomes 10 and 5, which Check then refuses. A base loss of 0
  // is valid and stays.
  if (t.msg_group_timeout_min_ms == 0) t.msg_group_timeout_min_ms = kDefaultMinMs;
  if (t.msg_group_timeout_max_ms == 0) t.msg_group_timeout_max_ms = kDefaultMaxMs;
  if (tunnel_mod.group.is_sendable_timeout_ms == 0) tunnel_mod.group.is_sendable_timeout_ms = kDefaultSendableMs;
  if (tunnel_mod.io.port == 0 && role == "aggserv") tunnel_mod.io.port = kDefaultServerPort;
  return {};
}

// Only the hold is given up; the decoded fields and raw_ stay in memory.
void Vorbond::Unload() { hold_.Release(); }

zu::Error Vorbond::Check() const {
  // The texts are the data plane's strict reader's, so that both name a fault alike.
  if (tunnel_peers.size() > kMaxPeers)
    return zu::Errorf(".tunnel_peers out of range items_num {} > {}", tunnel_peers.size(), kMaxPeers);
  for (size_t i = 0; i < tunnel_peers.size(); ++i) {
    const auto& p = tunnel_peers[i];
    std::string at = fmt::format(".tunnel_peers[{}]", i);
    // dev_id is unsigned, so this catches exactly 0; larger values get their own message below.
    if (p.dev_id < 1) return zu::Errorf("{}.dev_id out of range {}, [1, 65535]", at, p.dev_id);
    if (p.dev_id > 65535) return zu::Errorf("{}.dev_id overflow {}", at, p.dev_id);
    if (p.sock_addrs.empty()) return zu::Errorf("{} expected .sock_addrs_num 0 >= 1", at);
    if (p.sock_addrs.size() > kMaxSockAddrs)
      return zu::Errorf("{}.sock_addrs out of range items_num {} > {}", at, p.sock_addrs.size(), kMaxSockAddrs);
    for (size_t j = 0; j < p.sock_addrs.size(); ++j) {
      std::string where = fmt::format("{}.sock_addrs[{}]", at, j);
      if (auto e = check_address(where, p.sock_addrs[j].address)) return e;
      // The port is kept as a signed 64-bit number, so values such as -1 or 70000 reach these
      // tests and are reported as written.
      int64_t port = p.sock_addrs[j].port;
      if (port == 0) return zu::Errorf("{} expected .port not zero", where);
      if (port < 0 || port > 65535) return zu::Errorf("{}.port out of range {}, [1, 65535]", where, port);
    }
  }
  const auto& t = tunnel_mod.tunnel;
  if (t.base_loss_pm > kMaxBaseLossPm)
    return zu::Errorf(".tunnel_mod.tunnel .base_loss_pm {} out of range [0, {}]", t.base_loss_pm, kMaxBaseLossPm);
  if (t.msg_group_timeout_min_ms == 0)
    return zu::Errorf(".tunnel_mod.tunnel.msg_group_timeout_min_ms out of range 0, [1, 4294967295]");
  if (t.msg_group_timeout_max_ms == 0)
    return zu::Errorf(".tunnel_mod.tunnel.msg_group_timeout_max_ms out of range 0, [1, 4294967295]");
  // Equal limits are allowed.
  if (t.msg_group_timeout_min_ms > t.msg_group_timeout_max_ms)
    return zu::Errorf(".tunnel_mod.tunnel expected .msg_group_timeout_min_ms {} <= .msg_group_timeout_max_ms {}",
                      t.msg_group_timeout_min_ms, t.msg_group_timeout_max_ms);
  uint32_t s = tunnel_mod.group.is_sendable_timeout_ms;
  if (s < 1 || s > kMaxSendableMs)
    return zu::Errorf(".tunnel_mod.group.is_sendable_timeout_ms out of range {}, [1, {}]", s, kMaxSendableMs);
  // The io port is not tested: its type already confines it to 0-65535, and 0 tells Render to
  // write no port. The peers' pid and name are not examined either.
  return {};
}

zu::Error Vorbond::Save() {
  // Checking and rendering come before the write, so a failure in either leaves the file as it
  // was. raw_ is not updated, so a second Save merges into the document as loaded, not as last
  // written.
  if (auto e = Check()) return zu::Errorf("check: {}", e);
  std::string text;
  if (auto e = Render(text)) return e;
  if (auto e = zu::WriteFileAtomic(path, text, 0644)) return zu::Errorf("write: {}", e);
  return {};
}

zu::Error Vorbond::Render(std::string& text) const {
  // Works on copies, so raw_ stays as loaded and rendering can be repeated.
  ojson members = raw_.value.is_object() ? raw_.value : ojson::object();
  zu::JsonRaw raw = raw_.raw;
  // The peers are written afresh: forget the source texts of the old ones.
  for (auto it = raw.scalars.lower_bound("/tunnel_peers"); it != raw.scalars.end();) {
    if (it->first != "/tunnel_peers" && it->first.rfind("/tunnel_peers/", 0) != 0) break;
    // erase returns the next position; the iterator of the removed entry may not be advanced.
    it = raw.scalars.erase(it);
  }
  members["tunnel_peers"] = encode_peers(tunnel_peers);

  const auto& t = tunnel_mod.tunnel;
  // Looked up only after the peers are assigned, because adding a key to the object can invalidate
  // iterators.
  auto mod = members.find("tunnel_mod");
  if (mod != members.end() && !mod->is_null()) {
    if (!mod->is_object())
      return zu::Errorf("unmarshal tunnel mod: {}", dec::TypeError(*mod, "tunnel_mod", "map[string]json.RawMessage"));
    ojson m = *mod;
    if (auto e = merge_member(m, "tunnel", "tunnel",
                              {{"base_loss_pm", t.base_loss_pm},
                               {"msg_group_timeout_min_ms", t.msg_group_timeout_min_ms},
                               {"msg_group_timeout_max_ms", t.msg_group_timeout_max_ms}}))
      return e;
    if (auto e = merge_member(m, "group", "group", {{"is_sendable_timeout_ms", tunnel_mod.group.is_sendable_timeout_ms}}))
      return e;
    // With port 0 an existing "io" is left alone, including any port in it, and a missing one is
    // not created. Setting the field to 0 thus does not remove a port from the file.
    if (tunnel_mod.io.port != 0) {
      if (auto e = merge_member(m, "io", "io", {{"port", tunnel_mod.io.port}})) return e;
    }
    *mod = sorted(m);
  } else {
    // A new object keeps the order tunnel, group, io, whereas a merged one is sorted. "io" is
    // written even when empty, if the port is 0.
    ojson m = ojson::object();
    m["tunnel"] = ojson::object();
    m["tunnel"]["base_loss_pm"] = t.base_loss_pm;
    m["tunnel"]["msg_group_timeout_min_ms"] = t.msg_group_timeout_min_ms;
    m["tunnel"]["msg_group_timeout_max_ms"] = t.msg_group_timeout_max_ms;
    m["group"] = ojson::object();
    m["group"]["is_sendable_timeout_ms"] = tunnel_mod.group.is_sendable_timeout_ms;
    m["io"] = ojson::object();
    if (tunnel_mod.io.port != 0) m["io"]["port"] = tunnel_mod.io.port;
    members["tunnel_mod"] = std::move(m);
  }

  // `text` is assigned only here, so an error return leaves the caller's string untouched.
  text = zu::JsonWrite(sorted(members), zu::JsonStyle::Indented(2).Keep(&raw));
  return {};
}

zu::Error Vorbond::Apply() {
  // Nothing of the record is passed on: the restarted service gets what is on disk, so changes
  // must be saved first.
  zu::RunResult r = RunFixedLine(kRestartVorbondLine, kRestartVorbondTimeout, cmd);
  if (r.err) return zu::Errorf("command: {}", r.err);
  return {};
}

zu::Error Vorbond::SaveAndApply() {
  if (auto e = Save()) return zu::Errorf("save: {}", e);
  // A failed save skips the restart. A failed restart does not undo the save: the new file stays
  // in place.
  if (auto e = Apply()) return zu::Errorf("apply: {}", e);
  return {};
}

zu::Error Vorbond::SaveVorbond(const Vorbond& v) {
  // Only the peers and tunnel values are copied. path, cmd and raw_ remain this record's own, so
  // it must have been loaded, while `v` need not be.
  tunnel_peers = v.tunnel_peers;
  tunnel_mod = v.tunnel_mod;
  ojson shown = ojson::object();
  shown["tunnel_peers"] = encode_peers(v.tunnel_peers);
  shown["tunnel_mod"] = {{"tunnel",
                          {{"base_loss_pm", v.tunnel_mod.tunnel.base_loss_pm},
                           {"msg_group_timeout_min_ms", v.tunnel_mod.tunnel.msg_group_timeout_min_ms},
                           {"msg_group_timeout_max_ms", v.tunnel_mod.tunnel.msg_group_timeout_max_ms}}},
                         {"group", {{"is_sendable_timeout_ms", v.tunnel_mod.group.is_sendable_timeout_ms}}},
                         {"io", {{"port", v.tunnel_mod.io.port}}}};
  // The line is printed before Check runs, so a refused record shows up too. It always includes
  // the port, even a 0 that Render would leave out.
  std::string line = "save vorbond: " + zu::JsonWrite(shown) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return SaveAndApply();
}

// Neither defaults nor Check are applied, so zero timeouts stay zero and are refused at a later
// Save. A text of null succeeds and leaves `out` unchanged; after an error `out` may be partly
// filled. The other keys of the text are dropped.
zu::Error Vorbond::Decode(std::string_view text, Vorbond& out) {
  ojson v;
  if (auto e = zu::JsonParse(text, v)) return e;
  if (v.is_null()) return {};
  if (!v.is_object()) return dec::TypeError(v, "(root)", "Vorbond");
  if (auto e = decode_peers(dec::Member(v, "tunnel_peers"), out.tunnel_peers)) return e;
  return decode_mod(dec::Member(v, "tunnel_mod"), out.tunnel_mod);
}

}  // namespace zucfgvorbond
