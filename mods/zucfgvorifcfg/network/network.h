// The network configuration record as stored in /etc/vorifcfg/vorifcfg.json, its JSON
// reader and writer, the checks of values that reach system files, and the command runner
// and file writer every renderer shares.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zucore/error.h"
#include "zulog/zulog.h"

namespace vor::ifcfg::network {

using Strings = std::vector<std::string>;
// A list or map that the file writes as null when the record does not hold it.
template <typename T>
using Nullable = std::optional<T>;

struct Dhcp4Overrides {
  uint32_t route_metric = 0;  // "route-metric", omitted when 0
};

struct EthRoute {
  std::string to;
  std::string via;
};

struct Nameservers {
  Nullable<Strings> addresses;
};

struct Ethernet {
  Nullable<Strings> addresses;
  bool dhcp4 = false;
  std::optional<Dhcp4Overrides> dhcp4_overrides;
  bool optional = false;
  Nullable<std::vector<EthRoute>> routes;
  Nameservers nameservers;
  bool is_wan = false;
};

struct Auth {
  std::string key_management;  // "key-management"
  std::string password;        // secret: never logged
};

struct NetworkManagerPassthrough {
  std::string wifi_security_proto;  // "passthrough": {"wifi-security.proto": ...}
};

struct AccessPoint {
  Auth auth;
  std::string band;     // "2.4GHz" or "5GHz"
  std::string mode;     // "ap" for a hotspot
  uint16_t channel = 0;
  std::string mac_acl;  // "accept" admits only the accept list, else the deny list refuses
  bool hidden = false;
  std::optional<NetworkManagerPassthrough> networkmanager;
  // Hotspot MAC lists, read from the shared list files when loading; never in the JSON file.
  Strings accept_macs;
  Strings deny_macs;

  void SetBand(std::string v) { band = std::move(v); }
  void SetChannel(uint16_t v) { channel = v; }
  void SetHidden(bool v) { hidden = v; }
  void SetPassword(std::string v) { auth.password = std::move(v); }
};

using AccessPoints = std::map<std::string, AccessPoint>;

struct Wifi {
  bool enable = false;
  Nullable<AccessPoints> access_points;  // "access-points", keyed by SSID
  bool dhcp4 = false;
  std::optional<Dhcp4Overrides> dhcp4_overrides;
  bool optional = false;

  // True when one of the access points has mode "ap".
  bool IsHotSpot() const;
};

struct Parameters {
  bool stp = false;
};

struct DhcpServer {
  bool enable = false;
  uint16_t pool_offset = 0;
  uint16_t pool_size = 0;
  uint32_t default_lease_time_sec = 0;
  uint32_t max_lease_time_sec = 0;
  bool emit_dns = false;
  Nullable<Strings> dns;
};

struct Route {
  std::string gateway;  // omitted when empty
  uint32_t table = 0;   // always written
  std::string dst;      // omitted when empty
  uint32_t metric = 0;  // omitted when 0
};

struct RoutingPolicy {
  std::string from;
  uint32_t priority = 0;
  std::string iif;
  std::string firewall_mark;  // "firewall-mark"
  uint32_t table = 0;         // always written
};

struct Bridge {
  bool dhcp4 = false;
  std::optional<Dhcp4Overrides> dhcp4_overrides;
  Nullable<Strings> interfaces;
  bool optional = false;
  Parameters parameters;
  Nullable<Strings> addresses;  // the first one is the bridge's main address
  std::string ip_masquerade;    // "ip-masquerade", omitted when empty
  std::optional<DhcpServer> dhcp_server;
  std::vector<Route> routes;  // omitted when empty
  std::optional<RoutingPolicy> routing_policy;
};

struct Peer {
  std::string name;
  uint16_t mtu = 0;  // omitted when 0
};

struct Veth {
  std::string address;
  uint16_t mtu = 0;
  bool arp = false;
  std::optional<Route> route;
  std::vector<Route> routes;
  std::optional<RoutingPolicy> routing_policy;
  std::vector<RoutingPolicy> routing_policies;
  Peer peer;
  std::string vxlan;
};

struct Vxlan {
  uint32_t id = 0;
  bool enable = false;
  std::string group;  // "239.1.1.1" when empty after loading
  uint16_t dst_port = 0;
};

struct Network {
  std::string renderer;
  int64_t version = 0;
  Nullable<std::map<std::string, Ethernet>> ethernets;
  std::map<std::string, Wifi> wifis;  // omitted when empty
  Nullable<std::map<std::string, Bridge>> bridges;
  std::map<std::string, Veth> veths;
  std::map<std::string, Vxlan> vxlans;

  // Names of all wifis.
  Strings WlanIfnames() const;
};

// --- JSON form of the record file -------------------------------------------------------

// Decodes the text of a record file into `net`.  Keys present in the text replace the
// record's values (map entries whole, a null list or map clears it); absent keys keep them.
zu::Error DecodeNetworkFile(std::string_view text, Network& net);
// The JSON document {"network": ...} of the record, members in file order.
nlohmann::ordered_json EncodeNetworkFile(const Network& net);
// The record file's text: two-space indentation, no final line break.
std::string WriteNetworkFile(const Network& net);
// "%+v" of the record with every pass phrase left out, for log lines.
std::string DescribeForLog(const Network& net);

// --- checks of values that reach YAML, unit, hostapd and wpa_supplicant files -----------

// True when `name` is a name the kernel accepts for a network interface (1 to 15 bytes,
// not "." or "..", without '/', ':', white space or control characters) that is also safe
// in every file and command it reaches: no leading '-' (an option to ip, ethtool, brctl
// and wpa_cli) and none of ! * ? [ ] \ " ' (patterns, negation and quoting in
// systemd-networkd's Name= match).
bool IsValidIfname(std::string_view name);
// True when `v` is UTF-8 without control characters: none of C0, DEL, C1 (U+0085 among
// them), U+2028, U+2029 (YAML reads all of those as line breaks or refuses them), U+FFFE
// or U+FFFF.
bool HasNoControl(std::string_view v);
// True when `v` is a WPA pre-shared key written out instead of a pass phrase: exactly 64
// hexadecimal digits, either case.
bool IsWpaPskHex(std::string_view v);
// Every value of the record that the rules refuse or that would break a generated file:
// addresses that do not parse, the veth rules, control characters in any written text, a
// final '\' in a systemd unit value, interface names IsValidIfname refuses, hotspot pass
// phrases neither of 8 to 63 characters nor a key (IsWpaPskHex), '"' in a station SSID or
// pass phrase.  Each error
// names the field, never a pass phrase.
std::vector<zu::Error> Problems(const Network& net);
// What LeaveOutInvalid looks at: every problem above, or only the values that would
// break a generated file (what a renderer needs, whatever the record's rules).
enum class Tier { Rules, Files };
// Removes from `net` each item that holds such a value (the list entry, access point,
// interface, route, rule or DHCP server it is part of; a wifi whose access points are all
// left out goes too) and gives the problems found, so one stored bad value leaves out only
// its own item.
std::vector<zu::Error> LeaveOutInvalid(Network& net, Tier tier = Tier::Rules);
// The first of Problems, or none.
zu::Error CheckWrittenValues(const Network& net);

// --- commands and files shared by the renderers ------------------------------------------

// Runs `program` with exactly `args` (no shell) under a 45 s limit, standard output and
// error captured together.  On failure the error text is the output with its line breaks
// removed, a comma and how the run ended.
zu::Error Apply(const std::string& program, const Strings& args);

// Writes `dir`/`name` atomically; a new file gets `mode`, missing directories 0755.
zu::Error WriteFile(const std::string& dir, const std::string& name, std::string_view data, mode_t mode);
// WriteFile for a file that holds a secret: mode 0600 on every write.
zu::Error WriteSecretFile(const std::string& dir, const std::string& name, std::string_view data);

// `root` joined with the absolute path `abs` ("" or "/" root: `abs` itself).  Every file
// place of the record and its renderers goes through here so a whole tree can be rendered
// below a directory.
std::string Rooted(const std::string& root, std::string_view abs);

}  // namespace vor::ifcfg::network
