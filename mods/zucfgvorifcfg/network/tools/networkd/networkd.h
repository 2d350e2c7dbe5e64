// The systemd-networkd renderer: .netdev and .network units under /etc/systemd/network/,
// hostapd files for hotspot Wi-Fi interfaces, wpa_supplicant files for station ones, and
// the apply step that restarts the services.
#pragma once

#include <memory>
#include <string>

#include "zucfgvorifcfg/network/tools/connection/connection.h"
#include "zucfgvorifcfg/network/tools/tools.h"

namespace vor::ifcfg::networkd {

class Networkd : public tools::NetTool {
 public:
  Networkd(const network::Network* net, std::string root) : Network(net), root_(std::move(root)) {}
  // Deletes the virtual links, restarts systemd-networkd and the data plane, and enables,
  // starts, stops or disables the Wi-Fi services.
  zu::Error Apply() override;
  // Clears the three generated places and writes every unit, hostapd and wpa_supplicant
  // file anew; an item of the record holding a value that would break a file is left out
  // and logged.
  zu::Error GenerateConnectionFiles() override;
  std::string Name() const override { return "networkd"; }

  // The unit files of the record as they would be written (file name and text), without
  // touching the disk; `systemd_version` decides "Id=" or "VNI=".
  std::vector<connection::ConnFile> UnitFiles(unsigned systemd_version) const;

  const network::Network* Network;

 private:
  static std::vector<connection::ConnFile> unit_files(const network::Network& net, unsigned systemd_version);
  void generate_wifi(const network::Network& net, const std::string& ifname, const network::Wifi& w) const;
  std::string root_;
};

std::unique_ptr<tools::NetTool> New(const network::Network* net, const std::string& root);

// --- helpers of the renderer -------------------------------------------------------------

// Version number of the service manager from "systemctl --version"; 0 when the output
// cannot be parsed.  A failing command gives an error (with its output) and leaves the
// decision to the caller.
struct SystemctlVersion {
  unsigned version = 0;
  zu::Error err;
};
SystemctlVersion getSystemctlVersion();
// The number in the first line of "systemctl --version" output (0 when absent).
unsigned parseSystemctlVersion(const std::string& output);

// Removes every path matching the shell pattern, recursively.  "", "/" and "~" are refused.
zu::Error clearDirectory(const std::string& pattern);
// `root` with the glob special characters escaped, for building patterns below it.
std::string GlobEscape(const std::string& root);

// Disables and stops every hostapd and wpa_supplicant unit linked in
// <root>/etc/systemd/system/multi-user.target.wants whose interface instance is not one of
// `ifnames` (exact match; units without an instance are stale as well).
void cleanWlanNotInCfg(const std::string& root, const network::Strings& ifnames);
// The instance of a unit name ("hostapd@wlan0.service" gives "wlan0"), empty without one.
std::string UnitInstance(const std::string& unit);

connection::Section generateRouteSection(const network::Route* r);
connection::Section generateRoutingPolicyRuleSection(const network::RoutingPolicy* p);

// --- MAC lists of the hotspots ------------------------------------------------------------

// Six pairs of hexadecimal digits joined by colons, and nothing else.
bool IsValidMac(const std::string& s);
// The MAC addresses of a list file's contents: trimmed lines that are MAC addresses, each
// text once, in order of first appearance.
network::Strings parseMacs(const std::string& content);
network::Strings GetAcceptMacs(const std::string& root = "");
network::Strings GetDenyMacs(const std::string& root = "");

inline constexpr const char* kAcceptFile = "/etc/hostapd/hostapd.accept";
inline constexpr const char* kDenyFile = "/etc/hostapd/hostapd.deny";

// --- hostapd ------------------------------------------------------------------------------

struct HostapdConfig {
  std::string interface;
  std::string driver;
  std::string bridge;
  int16_t logger_syslog = 0;
  int16_t logger_syslog_level = 0;
  int16_t logger_stdout = 0;
  int16_t logger_stdout_level = 0;
  std::string ctrl_interface;
  int16_t ctrl_interface_group = 0;
  std::string ssid;
  std::string country_code;
  std::string hw_mode;
  uint16_t channel = 0;
  int16_t ieee80211n = 0;
  int16_t ieee80211ac = 0;
  int16_t macaddr_acl = 0;
  std::string accept_mac_file;
  std::string deny_mac_file;
  int16_t wmm_enabled = 0;
  int16_t auth_algs = 0;
  int16_t ignore_broadcast_ssid = 0;
  int16_t wpa = 0;
  std::string wpa_passphrase;  // secret
  std::string wpa_key_mgmt;
  std::string wpa_pairwise;
  std::string rsn_pairwise;
  int16_t vht_oper_chwidth = 0;
  int16_t vht_oper_centr_freq_seg0_idx = 0;
  std::string ht_capab;
  std::string vht_capab;
};

class HotSpotConfigFile {
 public:
  // The fixed values for the hostapd file of `ifname`, its files below `root`.
  HotSpotConfigFile(const std::string& ifname, const std::string& root = "");
  void SetInterface(std::string v) { config.interface = std::move(v); }
  void SetBridge(std::string v) { config.bridge = std::move(v); }
  void SetSsid(std::string v) { config.ssid = std::move(v); }
  // hw_mode from the band: "g" for 2.4GHz, "a" for 5GHz (any case), else none.
  void SetMode(const std::string& band);
  void SetChannel(uint16_t v) { config.channel = v; }
  void SetMacAcl(const std::string& acl) { config.macaddr_acl = acl == "accept" ? 1 : 0; }
  void SetBroadcast(bool hidden) { config.ignore_broadcast_ssid = hidden ? 1 : 0; }
  void SetPassword(std::string v) { config.wpa_passphrase = std::move(v); }
  void SetWpaKeyMgmt(const std::string& v) { config.wpa_key_mgmt = v == "psk" ? "WPA-PSK" : v; }
  void SetAcceptMacs(const network::Strings& v) { AcceptMacs.insert(AcceptMacs.end(), v.begin(), v.end()); }
  void SetDenyMacs(const network::Strings& v) { DenyMacs.insert(DenyMacs.end(), v.begin(), v.end()); }

  // The hostapd file's text; an error for a value that would break the file.
  zu::Error Text(std::string& out) const;
  // Writes the hostapd file (0600) and both MAC list files (0644).
  zu::Error Generate() const;

  std::string savePath;
  std::string fileName;
  HostapdConfig config;
  network::Strings AcceptMacs;
  network::Strings DenyMacs;

 private:
  std::string root_;
};

// --- wpa_supplicant -----------------------------------------------------------------------

class WpaSupplicantFile {
 public:
  explicit WpaSupplicantFile(const std::string& root = "");
  void SetSavePath(std::string v) { save_path_ = std::move(v); }
  void SetFileName(std::string v) { file_name_ = std::move(v); }
  void SetSsid(std::string v) { ssid_ = std::move(v); }
  void SetHidden(bool v) { hidden_ = v; }
  void SetWpaKeyMgmt(const std::string& v) { key_mgmt_ = v == "psk" ? "WPA-PSK" : v; }
  void SetPassword(std::string v) { password_ = std::move(v); }

  zu::Error Text(std::string& out) const;
  // Writes the file (0600), creating its directory when missing.
  zu::Error Generate() const;
  std::string Path() const;

 private:
  std::string root_;
  std::string save_path_ = "/etc/wpa_supplicant/";
  std::string file_name_;
  std::string ctrl_interface_ = "/run/wpa_supplicant";
  std::string ssid_;
  bool hidden_ = false;
  std::string key_mgmt_;
  std::string password_;
};

}  // namespace vor::ifcfg::networkd
