/*
 * Holds the latest modem and aggregation messages and answers queries on them. Each parser merges
 * a payload into its store under that store's mutex, so a partial message updates only the keys it
 * carries. The getters decode the wanted list from the stored JSON on each call, under the same
 * mutex. The aggregation store also records when its last accepted report came in, which decides
 * whether the link still counts as connected.
 */
#include "zustatus/zustatus.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace vorweb::zustatus {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// One stored message: the envelope and the body (and is_server) merged key by key.
struct Stored {
  zuprotocol::Message msg;
  bool has = false;
};

// Decodes `payload` as type `t` and merges it over `s`: keys present replace, keys absent
// keep what was stored.
zu::Error mergeMessage(std::string_view payload, const zuprotocol::MsgType& t, Stored& s) {
  zuprotocol::Message in;
  // A payload that fails to decode returns here, before anything in s is touched.
  if (auto e = zuprotocol::Unmarshal(payload, t, in)) return e;
  zu::ojson top;
  (void)zu::JsonParse(payload, top);
  // The decoded message cannot tell an absent key from a default value, so the raw JSON is asked
  // instead. A null counts as absent.
  auto has = [&](const char* k) { return top.is_object() && top.contains(k) && !top[k].is_null(); };
  if (has("uuid")) s.msg.head.Uuid = in.head.Uuid;
  if (has("timestamp")) s.msg.head.Timestamp = in.head.Timestamp;
  if (has("role")) s.msg.head.Role = in.head.Role;
  if (has("cmd")) s.msg.head.Cmd = in.head.Cmd;
  if (t.is_server_key && has("is_server")) s.msg.is_server = in.is_server;
  if (has(t.body_key)) {
    if (in.body.is_object() && s.msg.body.is_object()) {
      // Only the top level of the body is merged; a nested value is replaced whole. Stored
      // {"a":1,"b":2} with incoming {"b":3} gives {"a":1,"b":3}.
      for (auto it = in.body.begin(); it != in.body.end(); ++it)
        if (!it.value().is_null()) s.msg.body[it.key()] = it.value();
    } else {
      s.msg.body = in.body;
    }
  }
  s.has = true;
  return {};
}

std::mutex g_aggr_mu;
Stored g_aggr;
std::optional<TimePoint> g_aggr_time;
std::function<TimePoint()> g_clock;

std::mutex g_imsi_mu;
Stored g_imsi;
std::mutex g_modem_mu;
Stored g_modem;

// g_clock is guarded by g_aggr_mu, so callers must hold that lock.
TimePoint now() { return g_clock ? g_clock() : std::chrono::steady_clock::now(); }

// The peers of the stored report (decoded; empty when absent or malformed).
bool aggrPeers(std::vector<zuprotocol::Aggr>& peers, bool& has_data) {
  has_data = g_aggr.msg.body.is_object();
  if (!has_data) return false;
  const auto& c = zu::dec::Member(g_aggr.msg.body, "connected");
  // A report without a peer list is valid and means no peers; false is left for a missing body or
  // a list that does not decode.
  if (c.is_null()) return true;
  return !zuprotocol::Decode(c, peers);
}

}  // namespace

void to_json(zu::ojson& j, const AggrStatus& s) {
  j = zu::ojson::object();
  j["is_server"] = s.IsServer;
  j["connected"] = s.Connected;
  j["rtt"] = s.Rtt;
  j["pid"] = s.Pid;
  j["pids"] = s.Pids;
}

zu::Error ParseAggrStatus(std::string_view payload) {
  std::lock_guard lk(g_aggr_mu);
  // The merge runs on a copy, so a refused report leaves both the stored one and its receive time
  // as they were.
  Stored next = g_aggr;
  if (auto e = mergeMessage(payload, zuprotocol::PRaggrStatus, next)) return e;
  // The peers must decode, or the report is refused as a whole.
  if (next.msg.body.is_object()) {
    std::vector<zuprotocol::Aggr> peers;
    const auto& c = zu::dec::Member(next.msg.body, "connected");
    if (!c.is_null())
      if (auto e = zuprotocol::Decode(c, peers)) return e;
  }
  g_aggr = std::move(next);
  g_aggr_time = now();
  return {};
}

AggrStatus GetAggrStatus() {
  std::lock_guard lk(g_aggr_mu);
  AggrStatus s;
  std::vector<zuprotocol::Aggr> peers;
  bool has_data = false;
  if (aggrPeers(peers, has_data) && has_data) {
    s.IsServer = g_aggr.msg.is_server;
    for (const auto& p : peers) {
      if (!p.is_sendable) continue;
      s.Connected = true;
      // The id is padded to four lower-case hex digits, so 26 becomes "001a". With several
      // sendable peers, Pid ends up as the last one, while Pids keeps them all.
      s.Pid = fmt::format("{:04x}", p.dev_id);
      s.Pids.push_back(s.Pid);
      for (const auto& t : p.tunnels) {
        uint16_t r = static_cast<uint16_t>(t.rtt);
        // Rtt becomes the smallest nonzero time over the tunnels of all sendable peers, 0 meaning
        // no value yet. Times 0, 40, 25, 0 leave it at 0, 40, 25 and 25.
        if (s.Rtt == 0) {
          s.Rtt = r;
        } else if (r < s.Rtt && t.rtt != 0) {
          s.Rtt = r;
        }
      }
    }
  }
  // A report aged exactly 20 s already counts as stale. Only Connected is cleared; the ids and the
  // time stay as last reported.
  if (!g_aggr_time || now() - *g_aggr_time >= kAggrFresh) s.Connected = false;
  return s;
}

std::map<std::string, uint16_t> GetInterfacesRtt() {
  std::lock_guard lk(g_aggr_mu);
  std::map<std::string, uint16_t> out;
  std::vector<zuprotocol::Aggr> peers;
  bool has_data = false;
  // Only the first peer is read, whatever its is_sendable flag or the report's age. If an
  // interface name repeats, the last tunnel wins.
  if (aggrPeers(peers, has_data) && !peers.empty())
    for (const auto& t : peers.front().tunnels) out[t.ifname] = static_cast<uint16_t>(t.rtt);
  return out;
}

zu::Error ParseModemImsi(std::string_view payload) {
  std::lock_guard lk(g_imsi_mu);
  return mergeMessage(payload, zuprotocol::PMRnetworkModemIMSI, g_imsi);
}

zu::Error ParseModemStatus(std::string_view payload) {
  std::lock_guard lk(g_modem_mu);
  return mergeMessage(payload, zuprotocol::PMRnetworkModemStatus, g_modem);
}

std::vector<std::string> GetModemImsis() {
  std::lock_guard lk(g_imsi_mu);
  std::vector<std::string> out;
  if (g_imsi.msg.body.is_object()) (void)zuprotocol::Decode(zu::dec::Member(g_imsi.msg.body, "imsis"), out);
  return out;
}

std::vector<zuprotocol::ModemStatus> GetModemStatus() {
  std::lock_guard lk(g_modem_mu);
  std::vector<zuprotocol::ModemStatus> out;
  if (g_modem.msg.body.is_object()) (void)zuprotocol::Decode(zu::dec::Member(g_modem.msg.body, "status"), out);
  return out;
}

void SetClock(std::function<TimePoint()> c) {
  std::lock_guard lk(g_aggr_mu);
  g_clock = std::move(c);
}

// The locks are taken one after another, never nested, so no lock order arises. A clock set by
// SetClock stays in place.
void ResetForTest() {
  {
    std::lock_guard lk(g_aggr_mu);
    g_aggr = Stored();
    g_aggr_time.reset();
  }
  {
    std::lock_guard lk(g_imsi_mu);
    g_imsi = Stored();
  }
  std::lock_guard lk(g_modem_mu);
  g_modem = Stored();
}

}  // namespace vorweb::zustatus
