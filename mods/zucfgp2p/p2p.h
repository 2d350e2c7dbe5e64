// zucfgp2p: the management side's editor of the data plane's forwarding table
// /var/vor/fib.json and its companion /var/vor/fib_sync.json.  Routes fall into user
// routes (type "DEV" to a subnet other than 0.0.0.0, entered by the owner) and system
// routes (the default routes towards the aggregation server, the switch group's multicast
// route, anything else), which other settings maintain; a save writes the system routes
// first.  The data plane re-reads fib.json every 3 s, so both files are replaced
// atomically: it never sees half a file.
//
//   auto fib = zucfgp2p::P2PConfig::New();
//   auto done = zu::Defer([&] { fib.Unload(); });
//   if (auto e = fib.Load()) return e;
//   if (auto e = fib.SaveDevIDToHostRoute(id)) return e;
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zucfgvorbond/service.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/modlock.h"

namespace zucfgp2p {

inline constexpr char kFibPath[] = "/var/vor/fib.json";
inline constexpr char kFibSyncPath[] = "/var/vor/fib_sync.json";

// One item of "routes", keys in the order written.
struct Route {
  std::string type;  // "DEV", "MULTICAST"; other values pass through
  uint32_t dev_id = 0;  // not written when 0
  std::vector<uint32_t> dev_ids;
  std::string alias;
  std::string subnet_ip;
  uint8_t netmask_len = 0;
  // Members of the item this module does not know, written back after the others.
  zu::ojson extra = zu::ojson::object();
  bool operator==(const Route&) const = default;
};

struct Lan {
  std::string ifname;
  bool operator==(const Lan&) const = default;
};

// fib_sync.json.
struct Sync {
  bool full_auto_sync = false;
  std::vector<Lan> lans_name;
  bool operator==(const Sync&) const = default;
};

// The default route's subnet, and the multicast route of the switch feature.
bool isHostRoute(const Route& r);    // a system route to 0.0.0.0
bool isSystemRoute(const Route& r);  // not a user route
bool isVxlanRoute(const Route& r);   // MULTICAST 239.1.1.1/32

class P2PConfig {
 public:
  static P2PConfig New() { return P2PConfig(); }

  // The files and the environment of the restart command (tests point them elsewhere).
  std::string fib_path = kFibPath;
  std::string sync_path = kFibSyncPath;
  zucfgvorbond::CommandEnv cmd;

  // After Load: the user routes.  After Save: the system routes, then the user routes.
  std::vector<Route> Routes;
  Sync sync;

  // Takes the module lock (kept when Load fails) and reads both files; a missing or
  // malformed fib_sync.json reads as synchronisation off.  A multicast route is added to
  // the system routes when the table has none.
  zu::Error Load();
  // Releases the module lock; once after every Load.
  void Unload();
  // Writes fib.json (system routes, then user routes), then fib_sync.json.  A table that
  // was read in the newer "items" form is refused: this module only knows "routes", and
  // writing would throw the items away.
  zu::Error Save();
  // Restarts vorbond.service unless it is disabled or masked.
  zu::Error Apply();
  zu::Error SaveAndApply();
  // Replaces the user routes and the synchronisation settings by those of `c`, keeps the
  // system routes, then SaveAndApply.
  zu::Error SaveConfig(const P2PConfig& c);
  // Gives every multicast system route the device list `ids`, then Save (no restart).
  zu::Error SaveDevIDsToMulticastRoute(const std::vector<uint32_t>& ids);
  // Gives every default route the device id `id` (0 removes it), then Save (no restart).
  zu::Error SaveDevIDToHostRoute(uint32_t id);
  // The first multicast system route, or an empty route.
  Route VxlanMulticastRoute() const;

  P2PConfig(P2PConfig&&) = default;
  P2PConfig& operator=(P2PConfig&&) = default;

 private:
  P2PConfig() = default;

  std::vector<Route> user_;
  std::vector<Route> system_;
  zu::ojson other_ = zu::ojson::object();  // top-level members other than "routes"
  bool items_form_ = false;
  zu::ModuleHold hold_;
};

}  // namespace zucfgp2p
