/*
 * Turns the JSON text of device lists and attachment reports into the protocol structs. Both
 * decoders parse the text, fill a local value through the from_json overloads and move it to the
 * output as the last step, so a failed decode leaves the caller's value as it was. Device lists
 * also pass through NormaliseWan, which settles address and port.
 */
#include "protocol/protocol.h"

#include "zucore/json_decode.h"

namespace protocol {

void from_json(const zu::ojson& j, Wan& v) {
  zu::JsonField(j, "ip", v.ip);
  zu::JsonField(j, "port", v.port);
}
void from_json(const zu::ojson& j, Device& v) {
  zu::JsonField(j, "devId", v.devId);
  zu::JsonField(j, "wans", v.wans);
}
void from_json(const zu::ojson& j, Intf& v) {
  zu::JsonField(j, "ifname", v.ifname);
  zu::JsonField(j, "upload", v.upload);
  zu::JsonField(j, "download", v.download);
  zu::JsonField(j, "type", v.type);
  zu::JsonField(j, "ip", v.ip);
}
void from_json(const zu::ojson& j, PDataLink& v) {
  zu::JsonField(j, "attachs", v.attachs);
  zu::JsonField(j, "interfaces", v.interfaces);
}

namespace {
struct DeviceList {
  std::vector<Device> devices;
};
void from_json(const zu::ojson& j, DeviceList& v) { zu::JsonField(j, "devices", v.devices); }

// Takes the head under its lower-case JSON keys; DecodeLink copies it into the differently spelled
// Phead fields.
struct LinkWire {
  std::string uuid, role, cmd;
  int64_t timestamp = 0;
};
void from_json(const zu::ojson& j, LinkWire& v) {
  zu::JsonField(j, "uuid", v.uuid);
  zu::JsonField(j, "timestamp", v.timestamp);
  zu::JsonField(j, "role", v.role);
  zu::JsonField(j, "cmd", v.cmd);
}
}  // namespace

void NormaliseWan(Wan& w) {
  size_t colons = 0;
  for (char c : w.ip) colons += c == ':';
  if (colons == 0) {
    w.port = 1883;
  } else if (colons == 1) {
    size_t at = w.ip.find(':');
    std::string port = w.ip.substr(at + 1);
    w.ip.resize(at);
    unsigned long v = 0;
    // A text longer than five characters is refused here, so it does not matter if v wraps in the
    // loop. "1884" gives 1884, while "70000" passes this test but exceeds 65535 and gives 0.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    w.port = ok && v <= 65535 ? static_cast<uint16_t>(v) : 0;
  }
}

zu::Error DecodeDevices(std::string_view text, std::vector<Device>& out) {
  zu::ojson j;
  if (auto e = zu::JsonParse(text, j)) return e;
  DeviceList list;
  if (auto e = zu::JsonDecode(j, list)) return e;
  for (auto& d : list.devices)
    for (auto& w : d.wans) NormaliseWan(w);
  out = std::move(list.devices);
  return {};
}

zu::Error DecodeLink(std::string_view payload, PLink& out) {
  zu::ojson j;
  if (auto e = zu::JsonParse(payload, j)) return e;
  // A bare number or array is valid JSON and gets past the parse.
  if (!j.is_object()) return zu::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into PLink",
                                            zu::ErrKind::Invalid);
  LinkWire head;
  if (auto e = zu::JsonDecode(j, head)) return e;
  PLink link;
  link.head.Uuid = head.uuid;
  link.head.Timestamp = head.timestamp;
  link.head.Role = head.role;
  link.head.Cmd = head.cmd;
  auto it = j.find("data");
  // A missing or null "data" is no error: has_data stays false and the lists stay empty.
  if (it != j.end() && !it->is_null()) {
    if (auto e = zu::JsonDecode(*it, link.data)) return e;
    link.has_data = true;
  }
  out = std::move(link);
  return {};
}

}  // namespace protocol
