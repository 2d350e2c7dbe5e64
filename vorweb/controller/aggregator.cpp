/*
 * Serves the aggregator settings to the web interface: GET returns the stored or default ones, PUT
 * replaces them. Both go through WebVorbond, a form with its own JSON names in which a peer's pid
 * is its dev_id in hexadecimal. Aggregator loads the record for the startup role and hands it on.
 * A PUT then checks the form, derives the device ids, saves the record, updates the p2p forwarding
 * table and applies the result, in that order. Scope guards unload both configurations on the way
 * out.
 */
#include "controller/aggregator.h"

#include "controller/startup.h"
#include "zucfgp2p/p2p.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

using zucfgvorbond::SockAddrs;
using zucfgvorbond::TunnelPeer;

namespace {

constexpr char kArea[] = "aggregator";
constexpr char kP2pArea[] = "p2p";

zu::ojson peerJson(const TunnelPeer& p) {
  zu::ojson j = zu::ojson::object();
  j["pid"] = p.pid;
  j["dev_id"] = p.dev_id;
  j["name"] = p.name;
  zu::ojson addrs = zu::ojson::array();
  for (const auto& a : p.sock_addrs) addrs.push_back(zu::ojson{{"address", a.address}, {"port", a.port}});
  j["sock_addrs"] = addrs;
  return j;
}

}  // namespace
}  // namespace vorweb::controller

namespace zucfgvorbond {
// The peer's keys are the file's; decoding for the web form.
void from_json(const zu::ojson& j, SockAddrs& a) {
  zu::JsonField(j, "address", a.address);
  zu::JsonField(j, "port", a.port);
}
// These overloads live in the namespace of their types, where argument-dependent lookup finds
// them; the controller namespace is closed and reopened for that.
void from_json(const zu::ojson& j, TunnelPeer& p) {
  zu::JsonField(j, "pid", p.pid);
  zu::JsonField(j, "dev_id", p.dev_id);
  zu::JsonField(j, "name", p.name);
  zu::JsonField(j, "sock_addrs", p.sock_addrs);
}
}  // namespace zucfgvorbond

namespace vorweb::controller {

void to_json(zu::ojson& j, const WebVorbond& v) {
  zu::ojson mod = zu::ojson::object();
  mod["tunnel_timeout"] = v.tunnel_mod.tunnel_timeout;
  mod["tunnel"] = zu::ojson{{"base_loss", v.tunnel_mod.tunnel.base_loss},
                            {"group_min_timeout", v.tunnel_mod.tunnel.group_min_timeout},
                            {"group_max_timeout", v.tunnel_mod.tunnel.group_max_timeout}};
  // Zero stands for "no port" and leaves the key out, which is how getAgg hides it for roles other
  // than aggserv.
  if (v.tunnel_mod.io_port != 0) mod["io_port"] = v.tunnel_mod.io_port;
  // Starting from an array makes an empty peer list come out as [] and not as null.
  zu::ojson peers = zu::ojson::array();
  for (const auto& p : v.tunnel_peers) peers.push_back(peerJson(p));
  j = zu::ojson::object();
  j["tunnel_mod"] = mod;
  j["tunnel_peers"] = peers;
}

void from_json(const zu::ojson& j, WebTunnel& t) {
  zu::JsonField(j, "base_loss", t.base_loss);
  zu::JsonField(j, "group_min_timeout", t.group_min_timeout);
  zu::JsonField(j, "group_max_timeout", t.group_max_timeout);
}
void from_json(const zu::ojson& j, WebTunnelMod& m) {
  zu::JsonField(j, "tunnel_timeout", m.tunnel_timeout);
  zu::JsonField(j, "tunnel", m.tunnel);
  zu::JsonField(j, "io_port", m.io_port);
}
void from_json(const zu::ojson& j, WebVorbond& v) {
  zu::JsonField(j, "tunnel_mod", v.tunnel_mod);
  zu::JsonField(j, "tunnel_peers", v.tunnel_peers);
}

// Pads to four lower-case digits: 255 gives "00ff". 65536 would need a fifth digit and is refused,
// with pid left unchanged.
zu::Error convertDevIDToPid(uint64_t dev_id, std::string& pid) {
  uint32_t low = static_cast<uint32_t>(dev_id);
  if (low > 65535) return zu::Errorf("{} great than 65535", low);
  pid = fmt::format("{:04x}", low);
  return {};
}

namespace {
// The whole unsigned hexadecimal value of a pid.
zu::Error parsePid(const std::string& pid, uint64_t& out) {
  // Without this test the loop would not run and an empty pid would count as 0.
  if (pid.empty()) return zu::Error::New("strconv.ParseUint: parsing \"\": invalid syntax", zu::ErrKind::Invalid);
  uint64_t v = 0;
  for (char ch : pid) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return zu::Errorf("strconv.ParseUint: parsing {}: invalid syntax", zu::Quote(pid));
    // The shift below would push out the top four bits, so a digit is refused once one of them is
    // set. Sixteen f's still fit and a seventeenth does not, while leading zeros cost nothing.
    if (v >> 60) return zu::Errorf("strconv.ParseUint: parsing {}: value out of range", zu::Quote(pid));
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return {};
}
}  // namespace

zu::Error convertPidToDevID(const std::string& pid, uint32_t& dev_id) {
  uint64_t v = 0;
  if (auto e = parsePid(pid, v)) return e;
  dev_id = static_cast<uint32_t>(v);
  return {};
}

// Refuses values above ffff, where convertPidToDevID keeps the low 32 bits and turns "100000001"
// into 1.
zu::Error convertPidToDevID16(const std::string& pid, uint32_t& dev_id) {
  uint64_t v = 0;
  if (auto e = parsePid(pid, v)) return e;
  if (v > 65535) return zu::Errorf("pid {} out of range [0, ffff]", pid);
  dev_id = static_cast<uint32_t>(v);
  return {};
}

// The pid is derived afresh from dev_id, whatever the record holds. A peer whose id does not
// convert is logged and left out, so the form can list fewer peers than the record.
WebVorbond convertVorbond(const zucfgvorbond::Vorbond& v) {
  WebVorbond f;
  f.tunnel_mod.tunnel_timeout = v.tunnel_mod.group.is_sendable_timeout_ms;
  f.tunnel_mod.tunnel.base_loss = v.tunnel_mod.tunnel.base_loss_pm;
  f.tunnel_mod.tunnel.group_min_timeout = v.tunnel_mod.tunnel.msg_group_timeout_min_ms;
  f.tunnel_mod.tunnel.group_max_timeout = v.tunnel_mod.tunnel.msg_group_timeout_max_ms;
  f.tunnel_mod.io_port = v.tunnel_mod.io.port;
  for (const auto& p : v.tunnel_peers) {
    TunnelPeer q = p;
    if (auto e = convertDevIDToPid(p.dev_id, q.pid)) {
      ZLOG_WARN("convert devId to pid: {}\n", e);
      continue;
    }
    f.tunnel_peers.push_back(std::move(q));
  }
  return f;
}

// Writes just the settings the form covers, so the rest of `out` keeps its loaded values, and
// rebuilds the peer list. Each peer's dev_id must be set beforehand, because the pid is rewritten
// from it: a submitted "A" is stored as "000a".
void convertToVorbond(const WebVorbond& f, zucfgvorbond::Vorbond& out) {
  out.tunnel_mod.group.is_sendable_timeout_ms = f.tunnel_mod.tunnel_timeout;
  out.tunnel_mod.tunnel.base_loss_pm = f.tunnel_mod.tunnel.base_loss;
  out.tunnel_mod.tunnel.msg_group_timeout_min_ms = f.tunnel_mod.tunnel.group_min_timeout;
  out.tunnel_mod.tunnel.msg_group_timeout_max_ms = f.tunnel_mod.tunnel.group_max_timeout;
  out.tunnel_mod.io.port = f.tunnel_mod.io_port;
  out.tunnel_peers.clear();
  for (const auto& p : f.tunnel_peers) {
    TunnelPeer q = p;
    if (auto e = convertDevIDToPid(p.dev_id, q.pid)) {
      ZLOG_WARN("convert devId to pid: {}\n", e);
      continue;
    }
    out.tunnel_peers.push_back(std::move(q));
  }
}

// Checks the form's numbers on their own, without the peers, which putAgg checks itself. The
// limits are inclusive: a base loss of 300 passes, and so do equal group timeouts above 0.
zu::Error checkAgg(const WebVorbond& f, const std::string& role) {
  const auto& m = f.tunnel_mod;
  if (m.tunnel.base_loss > 300) return zu::Errorf("invalid base loss {}", m.tunnel.base_loss);
  if (m.tunnel_timeout == 0 || m.tunnel_timeout > kMaxTunnelTimeoutMs)
    return zu::Errorf("invalid tunnel timeout {}", m.tunnel_timeout);
  // The data plane refuses group timeouts of 0.
  if (m.tunnel.group_min_timeout == 0 || m.tunnel.group_max_timeout < m.tunnel.group_min_timeout)
    return zu::Errorf("invalid min and max group timeout,wrong {} <= {}", m.tunnel.group_min_timeout,
                      m.tunnel.group_max_timeout);
  // Only aggserv uses the port, so for other roles a value here is ignored and putAgg stores 0.
  if (role == "aggserv" && m.io_port < 1024) return zu::Errorf("invalid io.port {}", m.io_port);
  return {};
}

namespace {

void getAgg(Ctx& c, const zucfgvorbond::Vorbond& v, const std::string& role) {
  WebVorbond f = convertVorbond(v);
  if (role != "aggserv") f.tunnel_mod.io_port = 0;
  zu::ojson j;
  to_json(j, f);
  c.JSON(200, j);
}

// `vb` is the record Aggregator has loaded, and the form is merged into it. Bad input is answered
// with 400 before a file is written; a failure to load, save or apply gives 500.
void putAgg(Ctx& c, zucfgvorbond::Vorbond& vb, const std::string& role) {
  WebVorbond f;
  if (auto e = BindJSON(c, f)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  std::string info = c.Query("info");
  if (info != "agg") return c.Fail(400, NewErrParamsUnKnown({info}));
  if (auto e = checkAgg(f, role)) {
    ZLOG_ERROR("invalid agg config: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  for (auto& p : f.tunnel_peers) {
    uint64_t full = 0;
    zu::Error e = parsePid(p.pid, full);
    // Device ids are 1 to 65535; the data plane refuses any other, and keeping only the
    // low 32 bits of a longer value would alias a small id.
    if (!e && (full == 0 || full > 65535)) e = zu::Errorf("device id {} out of range [1, 65535]", full);
    if (e) {
      ZLOG_ERROR("convet pid to devId: {}\n", e);
      return c.Fail(400, NewErrParamsInvalid({p.pid}));
    }
    // The pid alone decides: "00ff" sets 255 and overwrites a dev_id sent in the body.
    p.dev_id = full;
  }

  auto fib = zucfgp2p::P2PConfig::New();
  // Runs at each return below, a failed Load included.
  auto fib_done = zu::Defer([&] { fib.Unload(); });
  if (auto e = fib.Load()) {
    ZLOG_ERROR("load p2p config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kP2pArea));
  }

  // The new record is checked against what the data plane accepts before any file is
  // touched, then written before the forwarding table, which is rolled back with it.
  WebVorbond stored = f;
  if (role != "aggserv") stored.tunnel_mod.io_port = 0;
  auto before_peers = vb.tunnel_peers;
  auto before_mod = vb.tunnel_mod;
  convertToVorbond(stored, vb);
  if (auto e = vb.Check()) {
    ZLOG_ERROR("invalid agg config: {}\n", e);
    // convertToVorbond changed only these two parts, so putting them back undoes it in memory.
    vb.tunnel_peers = before_peers;
    vb.tunnel_mod = before_mod;
    return c.Fail(400, NewErrParamsInvalid());
  }
  std::string old_text;
  // The text is kept as it stands on disk, so that a rollback restores it exactly. If nothing
  // could be read, the rollback removes the newly saved file instead.
  bool had_file = !zu::ReadFile(vb.path, old_text);
  if (auto e = vb.Save()) {
    ZLOG_ERROR("save vorbond config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kArea));
  }
  // Only the first peer's id goes into the host route, and an empty peer list leaves the table as
  // it is. The cast loses nothing, since ids above 65535 were refused earlier.
  if (!f.tunnel_peers.empty()) {
    if (auto e = fib.SaveDevIDToHostRoute(static_cast<uint32_t>(f.tunnel_peers.front().dev_id))) {
      ZLOG_ERROR("save p2p config: {}\n", e);
      // Takes the saved record back so that the two files do not disagree. The request still fails
      // with 500 when this succeeds.
      zu::Error back = had_file ? zu::WriteFileAtomic(vb.path, old_text, 0644)
                                : (std::remove(vb.path.c_str()) == 0 ? zu::Error() : zu::ErrnoError("remove", vb.path, errno));
      if (back) ZLOG_ERROR("restore vorbond config: {}\n", back);
      return c.Fail(500, NewErrConfigSaveFailed(kP2pArea));
    }
  }
  // Comes last because it needs both files written; if it fails, they keep the new settings.
  if (auto e = vb.Apply()) {
    ZLOG_ERROR("save vorbond config: apply: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kArea));
  }
  c.NoContent();
}

}  // namespace

// The record is loaded before method and query are looked at, so a load failure is reported even
// for a request that would be refused. A GET with "default" shows the role's defaults and not the
// loaded values.
void Aggregator(Ctx& c) {
  const std::string& role = StartupValues().role;
  auto vb = zucfgvorbond::Vorbond::New();
  auto done = zu::Defer([&] { vb.Unload(); });
  if (auto e = vb.Load(role)) {
    ZLOG_ERROR("load vorbond config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kArea));
  }
  std::string info = c.Query("info");
  if (c.Method() == "GET") {
    if (info == "agg") return getAgg(c, vb, role);
    if (info == "default") return getAgg(c, zucfgvorbond::Vorbond::GetDefaultVorbond(role), role);
    return c.Fail(400, NewErrParamsUnKnown({info}));
  }
  if (c.Method() == "PUT") return putAgg(c, vb, role);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
