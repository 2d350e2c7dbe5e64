// zucfgvorbond: the management side's editor of the data plane's configuration file
// /etc/vorbond.json.  The file belongs to the data plane; this module owns only the
// top-level keys "tunnel_peers" and "tunnel_mod", and inside "tunnel_mod" only five
// values.  Every other key and value passes through a load and a save unchanged in
// content (numbers and strings keep their source text); the output is re-indented by two
// spaces with the top-level keys in ascending byte order.
//
//   auto vb = zucfgvorbond::Vorbond::New();
//   auto done = zu::Defer([&] { vb.Unload(); });   // exactly once, also when Load fails
//   if (auto e = vb.Load(role)) return e;
//   vb.tunnel_mod.tunnel.base_loss_pm = 20;
//   if (auto e = vb.SaveAndApply()) return e;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zucfgvorbond/service.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/modlock.h"

// The address of the aggregation server that devices use out of the box (a build setting).
#ifndef VOR_DEFAULT_AGGSERV_ADDRESS
#define VOR_DEFAULT_AGGSERV_ADDRESS "203.0.113.1"
#endif

namespace zucfgvorbond {

inline constexpr char kVorbondPath[] = "/etc/vorbond.json";
inline constexpr char kDefaultAggservAddress[] = VOR_DEFAULT_AGGSERV_ADDRESS;

// One peer address ("address", "port").
struct SockAddrs {
  std::string address;  // IPv4 or IPv6 literal, or host name
  int64_t port = 0;
  bool operator==(const SockAddrs&) const = default;
};

// One entry of "tunnel_peers", keys in this order.
struct TunnelPeer {
  std::string pid;      // the device id in hexadecimal digits
  uint64_t dev_id = 0;  // the peer's device id
  std::string name;
  std::vector<SockAddrs> sock_addrs;  // one per WAN link
  bool operator==(const TunnelPeer&) const = default;
};

// The five values of "tunnel_mod" this module owns.
struct TunnelModTunnel {
  uint32_t base_loss_pm = 0;
  uint32_t msg_group_timeout_min_ms = 0;
  uint32_t msg_group_timeout_max_ms = 0;
  bool operator==(const TunnelModTunnel&) const = default;
};
struct TunnelModGroup {
  uint32_t is_sendable_timeout_ms = 0;
  bool operator==(const TunnelModGroup&) const = default;
};
struct TunnelModIo {
  uint16_t port = 0;  // 0: not written
  bool operator==(const TunnelModIo&) const = default;
};
struct TunnelMod {
  TunnelModTunnel tunnel;
  TunnelModGroup group;
  TunnelModIo io;
  bool operator==(const TunnelMod&) const = default;
};

// The data plane's configuration as this module sees it.  One record per use; the module
// lock (one per process) is held from Load to Unload.
class Vorbond {
 public:
  // An empty record.
  static Vorbond New() { return Vorbond(); }

  // The file and the environment of the restart command (tests point both elsewhere).
  std::string path = kVorbondPath;
  CommandEnv cmd;

  std::vector<TunnelPeer> tunnel_peers;
  TunnelMod tunnel_mod;

  // Takes the module lock (kept also when Load fails), then reads the file: the peers
  // always come from the file; a missing "tunnel_mod" gives the role's defaults; zero
  // timeouts read as their defaults, and a zero port as 8888 for role "aggserv".
  zu::Error Load(std::string_view role);
  // Releases the module lock; once after every Load.
  void Unload();
  // Checks the record against what the data plane accepts, merges it into the file's
  // other keys and replaces the file atomically (mode 0644 when new).
  zu::Error Save();
  // Restarts vorbond.service unless it is disabled or masked.
  zu::Error Apply();
  // Save, then Apply ("save: %w", "apply: %w").
  zu::Error SaveAndApply();
  // Takes the peers and tunnel values of `v` (the file's other keys stay), prints `v` as
  // one debugging line on standard output, then SaveAndApply.
  zu::Error SaveVorbond(const Vorbond& v);
  // The default record of a role: "device" has one peer (dev_id 3, the default
  // aggregation server on port 8888); "aggserv" has port 8888; all have 0/10/100/1000.
  static Vorbond GetDefaultVorbond(std::string_view role);

  // The values the data plane refuses (more than one peer, device ids outside 1-65535,
  // addresses and ports it cannot use, base loss above 300, timeouts out of range), as
  // the first violation found; no error when the record is usable.
  zu::Error Check() const;

  // The text Save writes (the record merged into the file's other keys), without the
  // checks of Check.
  zu::Error Render(std::string& text) const;

  // Decodes a whole configuration text as a record (its "tunnel_peers" and "tunnel_mod"
  // with their types), as the cloud agent does with a received file.  No lock is taken.
  static zu::Error Decode(std::string_view text, Vorbond& out);

  Vorbond(Vorbond&&) = default;
  Vorbond& operator=(Vorbond&&) = default;

 private:
  Vorbond() = default;

  zu::JsonDoc raw_;  // the whole file as read (top level: one member per key)
  zu::ModuleHold hold_;
};

}  // namespace zucfgvorbond
