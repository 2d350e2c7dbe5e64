/*
 * Turns messages into JSON text and back, and builds the topic strings they travel on. The MsgType
 * passed in drives both directions: Marshal and Unmarshal take the body key, the optional
 * "is_server" key and the log blanking from it, so one pair of functions serves the different
 * kinds. Bodies stay raw JSON here, and the from_json functions generated further down read them
 * into records. The topic builders share two words behind one mutex; SetRole and SetDevId have to
 * run before a topic is built, or it carries the defaults.
 */
#include "zuprotocol/zuprotocol.h"

#include <uuid/uuid.h>

#include <chrono>
#include <mutex>

#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"

namespace zuprotocol {
namespace {

// Compares plain ASCII ranges, so a dash is no digit and ParseUUID catches one in the wrong place.
bool hexdig(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Topic words: written at start, read by many tasks.
std::mutex g_mu;
std::string g_class = "devid";
std::string g_devid = "0";

// The words are copied while the lock is held, so a setter in another task can't change one during
// the read. The mutex is not recursive, so ClassWord and DevId must not be called in here. No
// slash is added before `suffix`; it has to bring its own.
std::string build(std::string_view suffix) {
  std::lock_guard<std::mutex> g(g_mu);
  return "local/" + g_class + "/" + g_devid + std::string(suffix);
}
// Leaves g_class out: after SetRole("aggserv") and SetDevId("7"), TMnetworkModemIMEI still gives
// "local/devid/7/msg/network/modem/imei" while TChello gives "local/aggid/7/cmd/hello".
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
  // `j` came in by value, so the blanking touches only this copy and the caller's message keeps
  // its texts.
  if (!t.blank_content || !j.is_object()) return j;
  auto d = j.find(t.body_key);
  if (d == j.end()) return j;
  blank_contents(*d);
  if (d->is_object()) {
    auto c = d->find("configs");
    // A bare value has no "content" key for blank_contents to find, so it needs its own step.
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

// The length picks the form, and a prefix or braces are cut off before the shared check at the
// end. `out` is written only on success, so the caller's earlier value survives a refused text.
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
        // `i` counts digits, not output places: dashes put before digits 8, 12, 16 and 20 land at
        // places 8, 13, 18 and 23, the same four the loop below checks.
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
    // One test covers both kinds of place: a dash is required at the four positions and a hex
    // digit elsewhere. The version digit is not checked.
    if (dash ? t[i] != '-' : !hexdig(t[i])) return zu::Error::New("invalid UUID format", zu::ErrKind::Invalid);
    s += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  }
  out = s;
  return {};
}

Phead NewHead(std::string role, std::string cmd, int64_t timestamp) {
  // Any negative value means "now"; 0 is kept as a real time.
  if (timestamp < 0) {
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return Phead{NewUUID(), timestamp, std::move(role), std::move(cmd)};
}

const std::vector<MsgType>& AllTypes() {
  // Built once, on the first call, even when several tasks arrive together. A new type has to be
  // added here as well as in the header, or loops over this list miss it.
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
  // A body that was never set is written as null; the key is not dropped.
  j[t.body_key] = m.body;
  return zu::JsonWrite(j);
}

// Parses, traces the payload, resets `out`, checks the shape, then reads the fields. Once `e` is
// set the remaining reading is skipped, and failures meet at the one error line near the end.
// After a failure `out` may still hold fields read before the bad one, so look at the error first.
zu::Error Unmarshal(std::string_view payload, const MsgType& t, Message& out) {
  ojson j;
  zu::Error e = zu::JsonParse(payload, j);
  if (zulog::Logger().Enabled(zulog::Trace)) {
    // Text that did not parse has no keys to blank, so a fixed phrase stands in for it when the
    // type is a blanked one. Other types are logged as received, parsed or not.
    ZLOG_TRACE("{}", t.blank_content ? (e ? std::string("\"<configuration update>\"") : zu::Quote(zu::JsonWrite(for_log(t, j))))
                                     : zu::Quote(payload));
  }
  out = Message{};
  // Stays in place when "uuid" is missing or null, which is not an error.
  out.head.Uuid = "00000000-0000-0000-0000-000000000000";
  // A bare null passes and gives an empty message; a list, number or string fails here.
  if (!e && !j.is_object() && !j.is_null()) {
    e = zu::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type zuprotocol.{}", j.type_name(), t.name),
                       zu::ErrKind::Invalid);
  }
  if (!e && j.is_object()) {
    try {
      auto u = j.find("uuid");
      if (u != j.end() && !u->is_null()) {
        if (!u->is_string()) throw zu::JsonDecodeError(fmt::format("cannot unmarshal {} into field uuid", u->type_name()));
        // Thrown so that the catch below gives it the same "json: " prefix as the other field
        // errors.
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
    // for_log looks for the body under t.body_key, so the bare body is wrapped in an object first
    // and taken out again afterwards.
    shown[t.body_key] = out.body;
    v["Data"] = for_log(t, shown)[t.body_key];
    ZLOG_DEBUG("{}", zu::PlusV(v));
  }
  return {};
}

// ---- element records ----
// Each record's fields in JSON order: the writer and the reader come from one list.
#define ZUPROTOCOL_RECORD(T, FIELDS) ZU_JSON_WRITER(T, FIELDS) ZU_JSON_READER(T, FIELDS)

// In these lists the first argument is the JSON key and the second the member. The keys are what
// the other side reads, so a member can be renamed but a key can't without breaking the exchange.
#define STATUS_FIELDS(F) F("ifname", ifname) F("state", state)
#define TUNNEL_FIELDS(F) F("id", id) F("ifname", ifname) F("rtt", rtt) F("is_sendable", is_sendable)
#define AGGR_FIELDS(F) F("dev_id", dev_id) F("is_sendable", is_sendable) F("tunnels", tunnels)
#define CFGMD5_FIELDS(F) F("name", name) F("md5", md5)
#define SOFTWARE_FIELDS(F) F("name", name) F("version", version)
#define CPU_FIELDS(F) F("temp", temp) F("use", use)
#define BATTERY_FIELDS(F) F("supply", supply) F("power", power)
#define ATTACH_FIELDS(F) F("mac", mac) F("ip", ip)
#define INTF_FIELDS(F) F("ifname", ifname) F("upload", upload) F("download", download) F("total", total)
#define TRAFFIC_FIELDS(F)                                                                       \
  F("ifname", ifname) F("beginTime", beginTime) F("endTime", endTime) F("uploadConsume", uploadConsume) \
      F("downloadConsume", downloadConsume)
#define LOG_FIELDS(F) F("timestamp", timestamp) F("message", message) F("ip", ip) F("result", result)
// ModemStatus: the keys of Status stand first, directly in the object.
#define MODEM_FIELDS(F) \
  F("ifname", status.ifname) F("state", status.state) F("operator", operator_) F("rat", rat) F("band", band) \
      F("rsrp", rsrp) F("rsrps", rsrps)  // Go writes a nil list as null; an empty one as []

// These lines define the to_json and from_json pairs declared in the header. A field added to a
// struct must also join its list above, or it is neither written nor read.
ZUPROTOCOL_RECORD(Status, STATUS_FIELDS)
ZUPROTOCOL_RECORD(ModemStatus, MODEM_FIELDS)
ZUPROTOCOL_RECORD(Tunnel, TUNNEL_FIELDS)
ZUPROTOCOL_RECORD(Aggr, AGGR_FIELDS)
ZUPROTOCOL_RECORD(CfgMd5, CFGMD5_FIELDS)
ZUPROTOCOL_RECORD(SoftwareVersion, SOFTWARE_FIELDS)
ZUPROTOCOL_RECORD(Cpu, CPU_FIELDS)
ZUPROTOCOL_RECORD(Battery, BATTERY_FIELDS)
ZUPROTOCOL_RECORD(Attach, ATTACH_FIELDS)
ZUPROTOCOL_RECORD(Intf, INTF_FIELDS)
ZUPROTOCOL_RECORD(Traffic, TRAFFIC_FIELDS)
ZUPROTOCOL_RECORD(Log, LOG_FIELDS)

// Cfg: "content" is any JSON value, kept as it is.
void to_json(ojson& j, const Cfg& v) { j = ojson{{"name", v.name}, {"content", v.content}}; }
void from_json(const ojson& j, Cfg& v) {
  zu::JsonField(j, "name", v.name);
  auto c = j.find("content");
  // A missing "content" and a null one both end as null, so later code can't tell them apart.
  v.content = c == j.end() ? ojson() : *c;
}

// ---- topic words and builders ----
void SetRole(std::string_view role) {
  std::lock_guard<std::mutex> g(g_mu);
  // A role that matches none of the three leaves the class word as it was and reports nothing.
  if (role == "device") g_class = "devid";
  if (role == "aggserv") g_class = "aggid";
  if (role == "+") g_class = "+";
}

zu::Error SetDevId(std::string_view id) {
  // The length 4 is needed: a view made from the literal alone would end before the NUL and let
  // that character through.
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

// Every topic: its builder, whose class word it takes (the role's, or always "devid" for
// the modem topics), and what follows the device id.
#define ZUPROTOCOL_TOPICS(X) \
  X(TChello, build, "/cmd/hello") \
  X(TChelloReply, build, "/cmd/hello/reply") \
  X(TCdeviceDisable, build, "/cmd/device/disable") \
  X(TCdeviceDisableReply, build, "/cmd/device/disable/reply") \
  X(TCdeviceEnable, build, "/cmd/device/enable") \
  X(TCdeviceEnableReply, build, "/cmd/device/enable/reply") \
  X(TCdeviceReboot, build, "/cmd/device/reboot") \
  X(TCdeviceRebootReply, build, "/cmd/device/reboot/reply") \
  X(TCdeviceReset, build, "/cmd/device/reset") \
  X(TCdeviceResetReply, build, "/cmd/device/reset/reply") \
  X(TCsoftwareUpdate, build, "/cmd/software/update") \
  X(TCsoftwareUpdateReply, build, "/cmd/software/update/reply") \
  X(TCconfigUpdate, build, "/cmd/config/update") \
  X(TNboot, build, "/notify/boot") \
  X(TNbootReply, build, "/notify/boot/reply") \
  X(TNconfigMd5, build, "/notify/config/md5") \
  X(TRconfig, build, "/report/config") \
  X(TRconfigMd5, build, "/report/config/md5") \
  X(TRLogSystemInit, build, "/report/log/system/init") \
  X(TRLogSoftwareUpdate, build, "/report/log/software/update") \
  X(TRDeviceRealtime, build, "/report/device/realtime") \
  X(TRDeviceTraffic, build, "/report/device/traffic") \
  X(TRaggrStatus, build, "/report/aggr/status") \
  X(TMconnectionState, build, "/msg/connection/state") \
  X(TMnetworkModemIMSI, build_modem, "/msg/network/modem/imsi") \
  X(TRnetworkModemIMSI, build_modem, "/report/network/modem/imsi") \
  X(TMnetworkModemStatus, build_modem, "/msg/network/modem/status") \
  X(TRnetworkModemStatus, build_modem, "/report/network/modem/status") \
  X(TMnetworkModemStatusSpeed, build_modem, "/msg/network/modem/status/speed") \
  X(TRnetworkModemStatusSpeed, build_modem, "/report/network/modem/status/speed") \
  X(TMnetworkModemIMEI, build_modem, "/msg/network/modem/imei") \
  X(TMnetworkModemRevision, build_modem, "/msg/network/modem/revision") \
  X(TNnetworkModemRevision, build_modem, "/notify/network/modem/revision")

// Turns a table row into a function, so TRconfig returns build("/report/config"). The topic is put
// together on each call and follows the latest setters; a string saved earlier does not.
#define ZUPROTOCOL_TOPIC(name, by, suffix) \
  std::string name() { return by(suffix); }
ZUPROTOCOL_TOPICS(ZUPROTOCOL_TOPIC)
#undef ZUPROTOCOL_TOPIC
#undef ZUPROTOCOL_TOPICS

}  // namespace zuprotocol
