#include "zuprotocol/zuprotocol.h"

#include <uuid/uuid.h>

#include <chrono>
#include <mutex>

#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"

namespace zuprotocol {
namespace {

bool hexdig(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Topic words: written at start, read by many tasks.
std::mutex g_mu;
std::string g_class = "devid";
std::string g_devid = "0";

std::string build(std::string_view suffix) {
  std::lock_guard<std::mutex> g(g_mu);
  return "local/" + g_class + "/" + g_devid + std::string(suffix);
}
std::string build_modem(std::string_view suffix) {
  std::lock_guard<std::mutex> g(g_mu);
  return "local/devid/" + g_devid + std::string(suffix);
}

// Blanks every "content" value below `j`, whatever the shape around it.
void blank_contents(ojson& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "content") {
        it.value() = "";
      } else {
        blank_contents(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& x : j) blank_contents(x);
  }
}

// The message with configuration texts blanked, for log lines: every "content" value of
// the body, and a "configs" that is a bare value instead of a list or map.
ojson for_log(const MsgType& t, ojson j) {
  if (!t.blank_content || !j.is_object()) return j;
  auto d = j.find(t.body_key);
  if (d == j.end()) return j;
  blank_contents(*d);
  if (d->is_object()) {
    auto c = d->find("configs");
    if (c != d->end() && !c->is_structured() && !c->is_null()) *c = "";
  }
  return j;
}

}  // namespace

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

zu::Error ParseUUID(std::string_view t, std::string& out) {
  switch (t.size()) {
    case 36:
      break;
    case 36 + 9:
      if (t.substr(0, 9) != "urn:uuid:" && t.substr(0, 9) != "URN:UUID:") {
        return zu::Error::New(fmt::format("invalid urn prefix: {}", zu::Quote(t.substr(0, 9))), zu::ErrKind::Invalid);
      }
      t.remove_prefix(9);
      break;
    case 36 + 2:
      if (t.front() != '{' || t.back() != '}') return zu::Error::New("invalid bracketed UUID format", zu::ErrKind::Invalid);
      t = t.substr(1, 36);
      break;
    case 32: {
      std::string s;
      for (size_t i = 0; i < 32; ++i) {
        if (!hexdig(t[i])) return zu::Error::New("invalid UUID format", zu::ErrKind::Invalid);
        if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
        s += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
      }
      out = s;
      return {};
    }
    default:
      return zu::Error::New(fmt::format("invalid UUID length: {}", t.size()), zu::ErrKind::Invalid);
  }
  std::string s;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !hexdig(t[i])) return zu::Error::New("invalid UUID format", zu::ErrKind::Invalid);
    s += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  }
  out = s;
  return {};
}

Phead NewHead(std::string role, std::string cmd, int64_t timestamp) {
  if (timestamp < 0) {
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return Phead{NewUUID(), timestamp, std::move(role), std::move(cmd)};
}

const std::vector<MsgType>& AllTypes() {
  static const std::vector<MsgType> all = {
      PChello, PChelloReply, PCdeviceDisable, PCdeviceDisableReply, PCdeviceEnable, PCdeviceEnableReply,
      PCdeviceReboot, PCdeviceRebootReply, PCdeviceReset, PCdeviceResetReply, PCsoftwareUpdate,
      PCsoftwareUpdateReply, PCconfigUpdate, PNboot, PNbootReply, PNconfigMd5, PRconfig, PRconfigMd5,
      PRlogSystemInit, PRlogSofewareUpdate, PRdeviceRealtime, PRdeviceTraffic, PRaggrStatus,
      PMRnetworkModemIMSI, PMRnetworkModemStatus, PMRnetworkModemStatusSpeed, PMnetworkModemIMEI,
      PMNnetworkModemRevision};
  return all;
}

std::string Marshal(const MsgType& t, const Message& m) {
  ojson j;
  j["uuid"] = m.head.Uuid;
  j["timestamp"] = m.head.Timestamp;
  j["role"] = m.head.Role;
  j["cmd"] = m.head.Cmd;
  if (t.is_server_key) j["is_server"] = m.is_server;
  j[t.body_key] = m.body;
  return zu::JsonWrite(j);
}

zu::Error Unmarshal(std::string_view payload, const MsgType& t, Message& out) {
  ojson j;
  zu::Error e = zu::JsonParse(payload, j);
  if (zulog::Logger().Enabled(zulog::Trace)) {
    ZLOG_TRACE("{}", t.blank_content ? (e ? std::string("\"<configuration update>\"") : zu::Quote(zu::JsonWrite(for_log(t, j))))
                                     : zu::Quote(payload));
  }
  out = Message{};
  out.head.Uuid = "00000000-0000-0000-0000-000000000000";
  if (!e && !j.is_object() && !j.is_null()) {
    e = zu::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type zuprotocol.{}", j.type_name(), t.name),
                       zu::ErrKind::Invalid);
  }
  if (!e && j.is_object()) {
    try {
      auto u = j.find("uuid");
      if (u != j.end() && !u->is_null()) {
        if (!u->is_string()) throw zu::JsonDecodeError(fmt::format("cannot unmarshal {} into field uuid", u->type_name()));
        if (auto ue = ParseUUID(u->get<std::string>(), out.head.Uuid)) throw zu::JsonDecodeError(ue.text());
      }
      zu::JsonField(j, "timestamp", out.head.Timestamp);
      zu::JsonField(j, "role", out.head.Role);
      zu::JsonField(j, "cmd", out.head.Cmd);
      if (t.is_server_key) zu::JsonField(j, "is_server", out.is_server);
      auto b = j.find(t.body_key);
      if (b != j.end()) out.body = *b;
    } catch (const std::exception& ex) {
      e = zu::Error::New(std::string("json: ") + ex.what(), zu::ErrKind::Invalid);
    }
  }
  if (e) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  if (zulog::Logger().Enabled(zulog::Debug)) {
    ojson v;
    v["Phead"] = {{"Uuid", out.head.Uuid}, {"Timestamp", out.head.Timestamp}, {"Role", out.head.Role}, {"Cmd", out.head.Cmd}};
    if (t.is_server_key) v["IsServer"] = out.is_server;
    ojson shown;
    shown[t.body_key] = out.body;
    v["Data"] = for_log(t, shown)[t.body_key];
    ZLOG_DEBUG("{}", zu::PlusV(v));
  }
  return {};
}

// ---- element records ----
void to_json(ojson& j, const Status& v) { j = ojson{{"ifname", v.ifname}, {"state", v.state}}; }
void from_json(const ojson& j, Status& v) {
  zu::JsonField(j, "ifname", v.ifname);
  zu::JsonField(j, "state", v.state);
}
void to_json(ojson& j, const ModemStatus& v) {
  to_json(j, v.status);
  j["operator"] = v.operator_;
  j["rat"] = v.rat;
  j["band"] = v.band;
  j["rsrp"] = v.rsrp;
  j["rsrps"] = v.rsrps;  // Go writes a nil list as null; an empty one as []
}
void from_json(const ojson& j, ModemStatus& v) {
  from_json(j, v.status);
  zu::JsonField(j, "operator", v.operator_);
  zu::JsonField(j, "rat", v.rat);
  zu::JsonField(j, "band", v.band);
  zu::JsonField(j, "rsrp", v.rsrp);
  zu::JsonField(j, "rsrps", v.rsrps);
}
void to_json(ojson& j, const Tunnel& v) {
  j = ojson{{"id", v.id}, {"ifname", v.ifname}, {"rtt", v.rtt}, {"is_sendable", v.is_sendable}};
}
void from_json(const ojson& j, Tunnel& v) {
  zu::JsonField(j, "id", v.id);
  zu::JsonField(j, "ifname", v.ifname);
  zu::JsonField(j, "rtt", v.rtt);
  zu::JsonField(j, "is_sendable", v.is_sendable);
}
void to_json(ojson& j, const Aggr& v) {
  j = ojson{{"dev_id", v.dev_id}, {"is_sendable", v.is_sendable}, {"tunnels", v.tunnels}};
}
void from_json(const ojson& j, Aggr& v) {
  zu::JsonField(j, "dev_id", v.dev_id);
  zu::JsonField(j, "is_sendable", v.is_sendable);
  zu::JsonField(j, "tunnels", v.tunnels);
}
void to_json(ojson& j, const Cfg& v) { j = ojson{{"name", v.name}, {"content", v.content}}; }
void from_json(const ojson& j, Cfg& v) {
  zu::JsonField(j, "name", v.name);
  auto c = j.find("content");
  v.content = c == j.end() ? ojson() : *c;
}
void to_json(ojson& j, const CfgMd5& v) { j = ojson{{"name", v.name}, {"md5", v.md5}}; }
void from_json(const ojson& j, CfgMd5& v) {
  zu::JsonField(j, "name", v.name);
  zu::JsonField(j, "md5", v.md5);
}
void to_json(ojson& j, const SoftwareVersion& v) { j = ojson{{"name", v.name}, {"version", v.version}}; }
void from_json(const ojson& j, SoftwareVersion& v) {
  zu::JsonField(j, "name", v.name);
  zu::JsonField(j, "version", v.version);
}
void to_json(ojson& j, const Cpu& v) { j = ojson{{"temp", v.temp}, {"use", v.use}}; }
void from_json(const ojson& j, Cpu& v) {
  zu::JsonField(j, "temp", v.temp);
  zu::JsonField(j, "use", v.use);
}
void to_json(ojson& j, const Battery& v) { j = ojson{{"supply", v.supply}, {"power", v.power}}; }
void from_json(const ojson& j, Battery& v) {
  zu::JsonField(j, "supply", v.supply);
  zu::JsonField(j, "power", v.power);
}
void to_json(ojson& j, const Attach& v) { j = ojson{{"mac", v.mac}, {"ip", v.ip}}; }
void from_json(const ojson& j, Attach& v) {
  zu::JsonField(j, "mac", v.mac);
  zu::JsonField(j, "ip", v.ip);
}
void to_json(ojson& j, const Intf& v) {
  j = ojson{{"ifname", v.ifname}, {"upload", v.upload}, {"download", v.download}, {"total", v.total}};
}
void from_json(const ojson& j, Intf& v) {
  zu::JsonField(j, "ifname", v.ifname);
  zu::JsonField(j, "upload", v.upload);
  zu::JsonField(j, "download", v.download);
  zu::JsonField(j, "total", v.total);
}
void to_json(ojson& j, const Traffic& v) {
  j = ojson{{"ifname", v.ifname},
            {"beginTime", v.beginTime},
            {"endTime", v.endTime},
            {"uploadConsume", v.uploadConsume},
            {"downloadConsume", v.downloadConsume}};
}
void from_json(const ojson& j, Traffic& v) {
  zu::JsonField(j, "ifname", v.ifname);
  zu::JsonField(j, "beginTime", v.beginTime);
  zu::JsonField(j, "endTime", v.endTime);
  zu::JsonField(j, "uploadConsume", v.uploadConsume);
  zu::JsonField(j, "downloadConsume", v.downloadConsume);
}
void to_json(ojson& j, const Log& v) {
  j = ojson{{"timestamp", v.timestamp}, {"message", v.message}, {"ip", v.ip}, {"result", v.result}};
}
void from_json(const ojson& j, Log& v) {
  zu::JsonField(j, "timestamp", v.timestamp);
  zu::JsonField(j, "message", v.message);
  zu::JsonField(j, "ip", v.ip);
  zu::JsonField(j, "result", v.result);
}

// ---- topic words and builders ----
void SetRole(std::string_view role) {
  std::lock_guard<std::mutex> g(g_mu);
  if (role == "device") g_class = "devid";
  if (role == "aggserv") g_class = "aggid";
  if (role == "+") g_class = "+";
}

zu::Error SetDevId(std::string_view id) {
  if (id.find_first_of(std::string_view("/+#\0", 4)) != std::string_view::npos) {
    return zu::Error::New(fmt::format("device id {} would change the topic levels", zu::Quote(id)), zu::ErrKind::Invalid);
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_devid = std::string(id);
  return {};
}

std::string ClassWord() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_class;
}
std::string DevId() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_devid;
}

std::string TChello() { return build("/cmd/hello"); }
std::string TChelloReply() { return build("/cmd/hello/reply"); }
std::string TCdeviceDisable() { return build("/cmd/device/disable"); }
std::string TCdeviceDisableReply() { return build("/cmd/device/disable/reply"); }
std::string TCdeviceEnable() { return build("/cmd/device/enable"); }
std::string TCdeviceEnableReply() { return build("/cmd/device/enable/reply"); }
std::string TCdeviceReboot() { return build("/cmd/device/reboot"); }
std::string TCdeviceRebootReply() { return build("/cmd/device/reboot/reply"); }
std::string TCdeviceReset() { return build("/cmd/device/reset"); }
std::string TCdeviceResetReply() { return build("/cmd/device/reset/reply"); }
std::string TCsoftwareUpdate() { return build("/cmd/software/update"); }
std::string TCsoftwareUpdateReply() { return build("/cmd/software/update/reply"); }
std::string TCconfigUpdate() { return build("/cmd/config/update"); }
std::string TNboot() { return build("/notify/boot"); }
std::string TNbootReply() { return build("/notify/boot/reply"); }
std::string TNconfigMd5() { return build("/notify/config/md5"); }
std::string TRconfig() { return build("/report/config"); }
std::string TRconfigMd5() { return build("/report/config/md5"); }
std::string TRLogSystemInit() { return build("/report/log/system/init"); }
std::string TRLogSoftwareUpdate() { return build("/report/log/software/update"); }
std::string TRDeviceRealtime() { return build("/report/device/realtime"); }
std::string TRDeviceTraffic() { return build("/report/device/traffic"); }
std::string TRaggrStatus() { return build("/report/aggr/status"); }
std::string TMconnectionState() { return build("/msg/connection/state"); }
std::string TMnetworkModemIMSI() { return build_modem("/msg/network/modem/imsi"); }
std::string TRnetworkModemIMSI() { return build_modem("/report/network/modem/imsi"); }
std::string TMnetworkModemStatus() { return build_modem("/msg/network/modem/status"); }
std::string TRnetworkModemStatus() { return build_modem("/report/network/modem/status"); }
std::string TMnetworkModemStatusSpeed() { return build_modem("/msg/network/modem/status/speed"); }
std::string TRnetworkModemStatusSpeed() { return build_modem("/report/network/modem/status/speed"); }
std::string TMnetworkModemIMEI() { return build_modem("/msg/network/modem/imei"); }
std::string TMnetworkModemRevision() { return build_modem("/msg/network/modem/revision"); }
std::string TNnetworkModemRevision() { return build_modem("/notify/network/modem/revision"); }

}  // namespace zuprotocol
