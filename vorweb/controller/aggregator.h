// GET and PUT /api/v1/network/aggregator: the data plane's tunnel peers and five tunnel
// values, shown to the browser with peers named by their pid (device id in hex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/respond.h"
#include "zucfgvorbond/vorbond.h"

namespace vorweb::controller {

// The web form.
struct WebTunnel {
  uint32_t base_loss = 0, group_min_timeout = 0, group_max_timeout = 0;
};
struct WebTunnelMod {
  uint32_t tunnel_timeout = 0;
  WebTunnel tunnel;
  uint16_t io_port = 0;  // left out when 0
};
struct WebVorbond {
  WebTunnelMod tunnel_mod;
  std::vector<zucfgvorbond::TunnelPeer> tunnel_peers;
};
void to_json(zu::ojson& j, const WebVorbond& v);
void from_json(const zu::ojson& j, WebVorbond& v);

// Device id -> pid: "%.4x" of the low 32 bits; an error for values above 65535.
zu::Error convertDevIDToPid(uint64_t dev_id, std::string& pid);
// Pid -> device id: unsigned hexadecimal of up to 64 bits (no prefix, no sign, not empty),
// its low 32 bits.
zu::Error convertPidToDevID(const std::string& pid, uint32_t& dev_id);
// Pid -> device id for values the data plane can hold: as convertPidToDevID, and the
// whole value at most ffff (a longer one would alias a small id once cut to 32 bits).
zu::Error convertPidToDevID16(const std::string& pid, uint32_t& dev_id);

WebVorbond convertVorbond(const zucfgvorbond::Vorbond& v);
// Peers and tunnel values of the form, as the module's record.
void convertToVorbond(const WebVorbond& f, zucfgvorbond::Vorbond& out);

// The largest tunnel timeout accepted (the data plane's own bound).
inline constexpr uint32_t kMaxTunnelTimeoutMs = 1000;
// The form checks; the message of the first violation.
zu::Error checkAgg(const WebVorbond& f, const std::string& role);

void Aggregator(Ctx& c);

}  // namespace vorweb::controller
