// MQTT messages of the device (module zuprotocol): the envelope `Phead`, the message
// types with the key of their body, the element records used inside bodies, and one
// builder per topic.
//
// A message is one compact JSON object: "uuid", "timestamp", "role", "cmd", then (only
// for PRaggrStatus) "is_server", then the body under "data" — or "Data" for
// PRdeviceTraffic, PRlogSofewareUpdate and PRlogSystemInit.  A missing body is null.
//
//   zuprotocol::Message m{zuprotocol::NewHead("vorcell", "network_modem_status"), false, body};
//   std::string payload = zuprotocol::Marshal(zuprotocol::PMRnetworkModemStatus, m);
//   client.Publish(zuprotocol::TMnetworkModemStatus(), payload);
//
//   zuprotocol::Message in;
//   if (auto e = zuprotocol::Unmarshal(payload, zuprotocol::PChello, in)) return;  // logged
//
// Topic words are set once at start, before any MQTT client connects: SetRole("device" |
// "aggserv" | "+"), SetDevId(id).  SetDevId refuses an id that would add topic levels or
// wildcards ("/", "+", "#", NUL) and keeps the previous one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace zuprotocol {

using zu::ojson;

struct Phead {
  std::string Uuid;       // 36-character lowercase form
  int64_t Timestamp = 0;  // Unix seconds
  std::string Role;       // sending program
  std::string Cmd;        // message kind
};

// A new envelope: fresh random version-4 UUID, the current time (or `timestamp`).
Phead NewHead(std::string role, std::string cmd, int64_t timestamp = -1);

// A new random version-4 UUID in the 36-character lowercase form.
std::string NewUUID();
// Reads a UUID in the 36-character form, as 32 plain hex digits, in braces or with
// "urn:uuid:"; gives the 36-character lowercase form.
zu::Error ParseUUID(std::string_view text, std::string& out);

struct MsgType {
  const char* name;
  const char* body_key;  // "data" or "Data"
  bool is_server_key;    // PRaggrStatus only
  bool blank_content;    // PCconfigUpdate: "content" values blanked in log lines
};

inline constexpr MsgType PChello{"PChello", "data", false, false};
inline constexpr MsgType PChelloReply{"PChelloReply", "data", false, false};
inline constexpr MsgType PCdeviceDisable{"PCdeviceDisable", "data", false, false};
inline constexpr MsgType PCdeviceDisableReply{"PCdeviceDisableReply", "data", false, false};
inline constexpr MsgType PCdeviceEnable{"PCdeviceEnable", "data", false, false};
inline constexpr MsgType PCdeviceEnableReply{"PCdeviceEnableReply", "data", false, false};
inline constexpr MsgType PCdeviceReboot{"PCdeviceReboot", "data", false, false};
inline constexpr MsgType PCdeviceRebootReply{"PCdeviceRebootReply", "data", false, false};
inline constexpr MsgType PCdeviceReset{"PCdeviceReset", "data", false, false};
inline constexpr MsgType PCdeviceResetReply{"PCdeviceResetReply", "data", false, false};
inline constexpr MsgType PCsoftwareUpdate{"PCsoftwareUpdate", "data", false, false};
inline constexpr MsgType PCsoftwareUpdateReply{"PCsoftwareUpdateReply", "data", false, false};
inline constexpr MsgType PCconfigUpdate{"PCconfigUpdate", "data", false, true};
inline constexpr MsgType PNboot{"PNboot", "data", false, false};
inline constexpr MsgType PNbootReply{"PNbootReply", "data", false, false};
inline constexpr MsgType PNconfigMd5{"PNconfigMd5", "data", false, false};
inline constexpr MsgType PRconfig{"PRconfig", "data", false, false};
inline constexpr MsgType PRconfigMd5{"PRconfigMd5", "data", false, false};
inline constexpr MsgType PRlogSystemInit{"PRlogSystemInit", "Data", false, false};
inline constexpr MsgType PRlogSofewareUpdate{"PRlogSofewareUpdate", "Data", false, false};
inline constexpr MsgType PRdeviceRealtime{"PRdeviceRealtime", "data", false, false};
inline constexpr MsgType PRdeviceTraffic{"PRdeviceTraffic", "Data", false, false};
inline constexpr MsgType PRaggrStatus{"PRaggrStatus", "data", true, false};
inline constexpr MsgType PMRnetworkModemIMSI{"PMRnetworkModemIMSI", "data", false, false};
inline constexpr MsgType PMRnetworkModemStatus{"PMRnetworkModemStatus", "data", false, false};
inline constexpr MsgType PMRnetworkModemStatusSpeed{"PMRnetworkModemStatusSpeed", "data", false, false};
inline constexpr MsgType PMnetworkModemIMEI{"PMnetworkModemIMEI", "data", false, false};
inline constexpr MsgType PMNnetworkModemRevision{"PMNnetworkModemRevision", "data", false, false};

// Every message type, for tables and tests.
const std::vector<MsgType>& AllTypes();

struct Message {
  Phead head;
  bool is_server = false;  // PRaggrStatus only
  ojson body;              // null when absent
};

// The compact JSON text of the message, keys in the envelope's order.
std::string Marshal(const MsgType& t, const Message& m);
// Decodes `payload` as a message of type `t` (unknown keys ignored, missing keys left
// empty, "uuid" must be a UUID).  Logs the payload at trace level ("%q"), a failure at
// error level and the decoded message at debug level ("%+v"); configuration texts of
// PCconfigUpdate are blanked in those lines.
zu::Error Unmarshal(std::string_view payload, const MsgType& t, Message& out);

// ---- element records used inside bodies (JSON keys in this order) ----
struct Status {
  std::string ifname, state;
};
struct ModemStatus {
  Status status;  // its keys stand first, directly in the object
  std::string operator_;  // "operator"
  std::string rat;
  int32_t band = 0;  // 5G bands go above 127 (n258): the modem manager sends them whole
  int32_t rsrp = 0;
  std::vector<int32_t> rsrps;
};
struct Tunnel {
  uint32_t id = 0;
  std::string ifname;
  uint32_t rtt = 0;
  bool is_sendable = false;
};
struct Aggr {
  uint32_t dev_id = 0;
  bool is_sendable = false;
  std::vector<Tunnel> tunnels;
};
struct Cfg {
  std::string name;
  ojson content;  // any JSON value
};
struct CfgMd5 {
  std::string name, md5;
};
struct SoftwareVersion {
  std::string name, version;
};
struct Cpu {
  double temp = 0, use = 0;
};
struct Battery {
  bool supply = false;
  uint8_t power = 0;
};
struct Attach {
  std::string mac, ip;
};
struct Intf {
  std::string ifname;
  double upload = 0, download = 0, total = 0;
};
struct Traffic {
  std::string ifname;
  int64_t beginTime = 0, endTime = 0;
  uint64_t uploadConsume = 0, downloadConsume = 0;
};
struct Log {
  int64_t timestamp = 0;
  std::string message, ip;
  int8_t result = 0;
};

// Encoding keeps the key order above; decoding leaves missing or null keys at their zero
// value and throw std::exception on a wrong type or a number out of range (use Decode).
#define ZUPROTOCOL_JSON(T)             \
  void to_json(ojson& j, const T& v);  \
  void from_json(const ojson& j, T& v);
ZUPROTOCOL_JSON(Status)
ZUPROTOCOL_JSON(ModemStatus)
ZUPROTOCOL_JSON(Tunnel)
ZUPROTOCOL_JSON(Aggr)
ZUPROTOCOL_JSON(Cfg)
ZUPROTOCOL_JSON(CfgMd5)
ZUPROTOCOL_JSON(SoftwareVersion)
ZUPROTOCOL_JSON(Cpu)
ZUPROTOCOL_JSON(Battery)
ZUPROTOCOL_JSON(Attach)
ZUPROTOCOL_JSON(Intf)
ZUPROTOCOL_JSON(Traffic)
ZUPROTOCOL_JSON(Log)
#undef ZUPROTOCOL_JSON

// Decodes a body (or part of one) into a record; an error instead of an exception.
template <typename T>
zu::Error Decode(const ojson& j, T& out) {
  return zu::JsonDecode(j, out);
}

// ---- topic words and builders ----
void SetRole(std::string_view role);       // "device" -> devid, "aggserv" -> aggid, "+" -> +
zu::Error SetDevId(std::string_view id);   // refused when it holds "/", "+", "#" or NUL
std::string ClassWord();
std::string DevId();

std::string TChello();
std::string TChelloReply();
std::string TCdeviceDisable();
std::string TCdeviceDisableReply();
std::string TCdeviceEnable();
std::string TCdeviceEnableReply();
std::string TCdeviceReboot();
std::string TCdeviceRebootReply();
std::string TCdeviceReset();
std::string TCdeviceResetReply();
std::string TCsoftwareUpdate();
std::string TCsoftwareUpdateReply();
std::string TCconfigUpdate();
std::string TNboot();
std::string TNbootReply();
std::string TNconfigMd5();
std::string TRconfig();
std::string TRconfigMd5();
std::string TRLogSystemInit();
std::string TRLogSoftwareUpdate();
std::string TRDeviceRealtime();
std::string TRDeviceTraffic();
std::string TRaggrStatus();
std::string TMconnectionState();
// Modem topics: the class word is always "devid".
std::string TMnetworkModemIMSI();
std::string TRnetworkModemIMSI();
std::string TMnetworkModemStatus();
std::string TRnetworkModemStatus();
std::string TMnetworkModemStatusSpeed();
std::string TRnetworkModemStatusSpeed();
std::string TMnetworkModemIMEI();
std::string TMnetworkModemRevision();
std::string TNnetworkModemRevision();

}  // namespace zuprotocol
