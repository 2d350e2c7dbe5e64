// What vortopo reads: the device list (/var/vor/link_devices.json) and the attachment
// reports of vorattach ("local/devid/<id>/msg/device/link").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/error.h"
#include "zucore/json.h"
#include "zuprotocol/zuprotocol.h"

namespace protocol {

struct Wan {
  std::string ip;
  uint16_t port = 0;
};

struct Device {
  std::string devId;
  std::vector<Wan> wans;  // only the first is used
};

// {"mac", "ip"}: the message module's element record.
using Attach = zuprotocol::Attach;

struct Intf {
  std::string ifname;
  double upload = 0;
  double download = 0;
  std::string type;
  std::string ip;
};

struct PDataLink {
  std::vector<Attach> attachs;
  std::vector<Intf> interfaces;
};

struct PLink {
  zuprotocol::Phead head;
  bool has_data = false;  // false: the message had no "data"
  PDataLink data;
};

// "ip" split at ':': two parts give address and port (0 when the second is not a decimal
// number); one part gives port 1883 whatever the file said; more parts (an IPv6 literal)
// stay as read.
void NormaliseWan(Wan& w);

// The device list file's text: {"devices": [...]}, every WAN entry normalised.
zu::Error DecodeDevices(std::string_view text, std::vector<Device>& out);

// An attachment report.  Unknown keys are ignored; wrong types are errors.
zu::Error DecodeLink(std::string_view payload, PLink& out);

void from_json(const zu::ojson& j, Wan& v);
void from_json(const zu::ojson& j, Device& v);
void from_json(const zu::ojson& j, Intf& v);
void from_json(const zu::ojson& j, PDataLink& v);

}  // namespace protocol
