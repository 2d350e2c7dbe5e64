// zucfgnat: the management side's writer of the data plane's NAT settings file
// /var/vor/nat.json: source NAT of the devices' subnets, port forwardings to hosts behind
// devices, and a DMZ host.  A new record is checked (the web form's rules, then the data
// plane's own bounds) before anything is written; the whole file is then replaced
// atomically and the data plane restarted so that it reads the file again.
//
//   auto nat = zucfgnat::Nat::New();
//   auto done = zu::Defer([&] { nat.Unload(); });
//   if (auto e = nat.Load()) return e;
//   if (auto e = nat.SaveNatConf(changed)) return e;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zucfgvorbond/service.h"
#include "zucore/error.h"
#include "zucore/modlock.h"

namespace zucfgnat {

inline constexpr char kNatPath[] = "/var/vor/nat.json";

// The data plane's bounds of the file.
inline constexpr size_t kMaxSnatRules = 50;
inline constexpr size_t kMaxDnatRules = 50;
inline constexpr size_t kMaxReservedPorts = 100;

struct SnatRule {
  bool enable = false;
  std::string subnet_ip;  // the subnet's network address
  uint8_t netmask_len = 0;
  bool operator==(const SnatRule&) const = default;
};

struct PortRange {
  uint16_t start_port = 0;
  uint16_t end_port = 0;
  bool operator==(const PortRange&) const = default;
};

struct Snat {
  bool enable = false;
  std::vector<SnatRule> rules;
  PortRange port_range;
  bool operator==(const Snat&) const = default;
};

struct InnerSockAddr {
  uint32_t dev_id = 0;  // the device behind which the host sits
  std::string address;
  uint16_t port = 0;
  bool operator==(const InnerSockAddr&) const = default;
};

struct DnatRule {
  uint16_t outer_port = 0;
  InnerSockAddr inner_sock_addr;
  bool operator==(const DnatRule&) const = default;
};

struct Dmz {
  bool enable = false;
  std::string dmz_ip;
  uint32_t dev_id = 0;
  uint32_t dmz_dev_id = 0;
  bool operator==(const Dmz&) const = default;
};

struct Dnat {
  bool enable = false;
  std::vector<uint16_t> reserved_outer_ports;
  std::vector<DnatRule> rules;
  bool enable_dmz = false;  // the data plane's DMZ switch
  Dmz dmz;
  bool operator==(const Dnat&) const = default;
};

class Nat {
 public:
  static Nat New() { return Nat(); }

  // The file and the environment of the restart command (tests point both elsewhere).
  std::string path = kNatPath;
  zucfgvorbond::CommandEnv cmd;

  Snat snat;
  Dnat dnat;

  // Takes the module lock (kept when Load fails) and reads the file; absent lists read as
  // empty.  Failures are logged and returned as they come.
  zu::Error Load();
  // Releases the module lock; once after every Load.
  void Unload();
  // Refuses a record the data plane would refuse (see CheckDataPlaneBounds), else writes
  // the whole file atomically, indented by two spaces (mode 0644 when new).
  zu::Error Save();
  // Restarts vorbond.service unless it is disabled or masked.
  zu::Error Apply();
  zu::Error SaveAndApply();
  // Checks `n` (Verify), takes it over this record except dnat.enable_dmz and
  // dnat.dmz.dmz_dev_id, which keep their loaded values, then SaveAndApply.  A failed check
  // writes nothing.
  zu::Error SaveNatConf(const Nat& n);
  // Moves the source NAT rule of the old tunnel subnet to the new one (both in CIDR
  // notation), or appends a disabled rule for the new subnet; then Save only.
  zu::Error SaveTunAddrWithoutApply(std::string_view old_cidr, std::string_view new_cidr);

  // The web form's rules, first violation first (addresses, prefix, port range, port
  // forwardings, DMZ address).
  zu::Error Verify() const;
  // What the data plane refuses beyond Verify: IPv6 or unspecified addresses, ports 0,
  // outer ports that are reserved, device ids outside 1-65535, too many rules or reserved
  // ports, and a DMZ it cannot use while enable_dmz is on.
  zu::Error CheckDataPlaneBounds() const;

  bool operator==(const Nat& o) const { return snat == o.snat && dnat == o.dnat; }
  Nat(Nat&&) = default;
  Nat& operator=(Nat&&) = default;

 private:
  Nat() = default;
  zu::ModuleHold hold_;
};

}  // namespace zucfgnat
