// hostapd and wpa_supplicant files, and the hotspot MAC lists they share.
#include <algorithm>
#include <cctype>
#include <regex>

#include "common/file_atomic.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"

namespace vor::ifcfg::networkd {

using network::HasNoControl;

bool IsValidMac(const std::string& s) {
  // The pattern is static, so it is compiled on the first call only. The whole text has to match:
  // a missing digit or a trailing blank fails, which is why parseMacs trims first.
  static const std::regex kMac("^([0-9a-fA-F]{2}:){5}([0-9a-fA-F]{2})$");
  return std::regex_match(s, kMac);
}

namespace {

std::string trim(const std::string& s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

network::Strings read_macs(const std::string& path) {
  std::string content;
  // A file that cannot be read, a missing one included, gives an empty list, so callers cannot
  // tell it from a list without addresses.
  if (file_read_all(path, content, 1u << 20) != 0) return {};
  return parseMacs(content);
}

}  // namespace

network::Strings parseMacs(const std::string& content) {
  network::Strings out;
  std::string body = trim(content);
  size_t start = 0;
  // The bound is inclusive so that the last line, which has no line break after the trim, goes
  // through the same path. For a body of 3 bytes "x\ny", start takes the values 0, 2 and 4, and 4
  // ends the loop. An empty body makes one pass with an empty line, which IsValidMac drops.
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    std::string line = trim(body.substr(start, nl - start));
    // Duplicates are found by exact text, so the same address in upper and in lower case stays in
    // the list twice.
    if (IsValidMac(line) && std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    start = nl + 1;
  }
  return out;
}

network::Strings GetAcceptMacs(const std::string& root) { return read_macs(network::Rooted(root, kAcceptFile)); }
network::Strings GetDenyMacs(const std::string& root) { return read_macs(network::Rooted(root, kDenyFile)); }

// --- hostapd ---

HotSpotConfigFile::HotSpotConfigFile(const std::string& ifname, const std::string& root)
    : savePath(network::Rooted(root, "/etc/hostapd/")), fileName(ifname + ".conf"), root_(root) {
  config.driver = "nl80211";
  config.logger_syslog = 1;
  config.logger_syslog_level = 2;
  config.logger_stdout = -1;
  config.logger_stdout_level = 2;
  config.ctrl_interface = "/var/run/hostapd";
  config.ctrl_interface_group = 0;
  config.country_code = "CN";
  config.ieee80211n = 1;
  config.ieee80211ac = 1;
  config.macaddr_acl = 0;
  // The hostapd file names both lists by their plain paths, while Generate writes them below
  // root_. The two agree when the tree below the root is used as the system's own "/".
  config.accept_mac_file = kAcceptFile;
  config.deny_mac_file = kDenyFile;
  config.wmm_enabled = 1;
  config.auth_algs = 1;
  config.wpa = 2;
  config.wpa_pairwise = "CCMP";
  config.rsn_pairwise = "CCMP";
}

void HotSpotConfigFile::SetMode(const std::string& band) {
  std::string up = band;
  // The unsigned char parameter matters: toupper is undefined for the negative values that a plain
  // char can hold.
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  // "5ghz" becomes "5GHZ" and gives "a". An unknown band leaves the mode empty, and Text then
  // writes no hw_mode line.
  config.hw_mode = up == "2.4GHZ" ? "g" : up == "5GHZ" ? "a" : "";
}

zu::Error HotSpotConfigFile::Text(std::string& out) const {
  const HostapdConfig& c = config;
  if (!network::IsValidIfname(c.interface)) return zu::Error::New("hostapd: invalid interface name");
  if (!c.bridge.empty() && !network::IsValidIfname(c.bridge)) return zu::Error::New("hostapd: invalid bridge name");
  // The file has no quoting: a line break in a value would add directives of its own.
  struct {
    const char* name;
    const std::string* v;
  } texts[] = {{"ssid", &c.ssid}, {"hw_mode", &c.hw_mode}, {"wpa_key_mgmt", &c.wpa_key_mgmt},
               {"wpa_passphrase", &c.wpa_passphrase}, {"country_code", &c.country_code},
               {"ht_capab", &c.ht_capab}, {"vht_capab", &c.vht_capab}};
  for (const auto& t : texts) {
    if (!HasNoControl(*t.v)) return zu::Errorf("hostapd: control character in {}", t.name);
  }
  // A key of 64 hexadecimal digits goes in as wpa_psk: hostapd refuses a wpa_passphrase of
  // that length (and of any other outside 8 to 63).
  const bool raw_key = network::IsWpaPskHex(c.wpa_passphrase);
  // The length is counted in bytes: 7 are refused, 8 and 63 pass, and 64 pass only as a raw key.
  // An empty pass phrase is refused too, so no file for an open hotspot comes out of here.
  if (!raw_key && (c.wpa_passphrase.size() < 8 || c.wpa_passphrase.size() > 63))
    return zu::Error::New("hostapd: wpa_passphrase must be 8 to 63 characters or 64 hexadecimal digits");
  // Cleared only after the checks, so an error leaves the caller's text as it was.
  out.clear();
  auto text = [&](const char* k, const std::string& v) {
    // An empty value drops its whole line: a hotspot without a bridge gets no "bridge=" at all.
    if (!v.empty()) out += std::string(k) + "=" + v + "\n";
  };
  // Zero is written out, since for keys such as macaddr_acl or ignore_broadcast_ssid it is a
  // setting of its own.
  auto num = [&](const char* k, long v) { out += std::string(k) + "=" + std::to_string(v) + "\n"; };
  // For the keys where zero means "not set" and the line has to stay away.
  auto num_opt = [&](const char* k, long v) {
    if (v) num(k, v);
  };
  text("interface", c.interface);
  text("driver", c.driver);
  text("bridge", c.bridge);
  num("logger_syslog", c.logger_syslog);
  num("logger_syslog_level", c.logger_syslog_level);
  num("logger_stdout", c.logger_stdout);
  num("logger_stdout_level", c.logger_stdout_level);
  text("ctrl_interface", c.ctrl_interface);
  num("ctrl_interface_group", c.ctrl_interface_group);
  text("ssid", c.ssid);
  text("country_code", c.country_code);
  text("hw_mode", c.hw_mode);
  num("channel", c.channel);
  num("ieee80211n", c.ieee80211n);
  num("ieee80211ac", c.ieee80211ac);
  num("macaddr_acl", c.macaddr_acl);
  // Both list paths are written whatever macaddr_acl says; Generate creates both files even for
  // empty lists, so the paths lead to something.
  out += "accept_mac_file=" + c.accept_mac_file + "\n";
  out += "deny_mac_file=" + c.deny_mac_file + "\n";
  num("wmm_enabled", c.wmm_enabled);
  num("auth_algs", c.auth_algs);
  num("ignore_broadcast_ssid", c.ignore_broadcast_ssid);
  num("wpa", c.wpa);
  text(raw_key ? "wpa_psk" : "wpa_passphrase", c.wpa_passphrase);
  text("wpa_key_mgmt", c.wpa_key_mgmt);
  text("wpa_pairwise", c.wpa_pairwise);
  text("rsn_pairwise", c.rsn_pairwise);
  num_opt("vht_oper_chwidth", c.vht_oper_chwidth);
  num_opt("vht_oper_centr_freq_seg0_idx", c.vht_oper_centr_freq_seg0_idx);
  text("ht_capab", c.ht_capab);
  text("vht_capab", c.vht_capab);
  return {};
}

zu::Error HotSpotConfigFile::Generate() const {
  std::string text;
  // The text and both lists are checked before the first write, so a bad value leaves the files on
  // disk untouched.
  if (zu::Error e = Text(text)) return e;
  for (const auto* list : {&AcceptMacs, &DenyMacs}) {
    for (const auto& m : *list) {
      if (!IsValidMac(m)) return zu::Error::New("hostapd: invalid MAC address in list");
    }
  }
  // From here on a failing write returns at once, and the files written before it stay in their
  // new form.
  if (zu::Error e = network::WriteSecretFile(savePath, fileName, text)) return e;
  auto join = [](const network::Strings& v) {
    std::string s;
    // The break goes before each entry but the first, so the file has no trailing newline and an
    // empty list gives an empty file.
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "\n" : "") + v[i];
    return s;
  };
  std::string err;
  if (file_write_atomic(network::Rooted(root_, kAcceptFile), join(AcceptMacs), 0644, &err) != 0) return zu::Error::New(err);
  if (file_write_atomic(network::Rooted(root_, kDenyFile), join(DenyMacs), 0644, &err) != 0) return zu::Error::New(err);
  return {};
}

// --- wpa_supplicant ---

WpaSupplicantFile::WpaSupplicantFile(const std::string& root) : root_(root) {}

std::string WpaSupplicantFile::Path() const {
  std::string dir = network::Rooted(root_, save_path_);
  // Lets SetSavePath take a directory with or without its final slash.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + file_name_;
}

zu::Error WpaSupplicantFile::Text(std::string& out) const {
  // The value goes between double quotes with no escaping, so a quote is refused instead of
  // written.
  if (!HasNoControl(ssid_) || ssid_.find('"') != std::string::npos)
    return zu::Error::New("wpa_supplicant: ssid holds a control character or '\"'");
  if (!HasNoControl(key_mgmt_)) return zu::Error::New("wpa_supplicant: control character in key_mgmt");
  if (!HasNoControl(password_) || password_.find('"') != std::string::npos)
    return zu::Error::New("wpa_supplicant: password holds a control character or '\"'");
  // The first change to the caller's text; every refusal above leaves it alone.
  out = "ctrl_interface=" + ctrl_interface_ + "\n";
  out += "update_config=1\n";
  out += "network={\n";
  out += "  ssid=\"" + ssid_ + "\"\n";
  // A hidden network does not announce its name, so wpa_supplicant has to probe for it by SSID.
  if (hidden_) out += "  scan_ssid=1\n";
  out += "  key_mgmt=" + key_mgmt_ + "\n";
  // A pass phrase is quoted; a key of 64 hexadecimal digits is written bare.
  if (network::IsWpaPskHex(password_))
    out += "  psk=" + password_ + "\n";
  else if (password_.size() >= 8 && password_.size() <= 63)
    out += "  psk=\"" + password_ + "\"\n";
  out += "}\n";
  return {};
}

zu::Error WpaSupplicantFile::Generate() const {
  std::string text;
  if (zu::Error e = Text(text)) return e;
  return network::WriteSecretFile(network::Rooted(root_, save_path_), file_name_, text);
}

}  // namespace vor::ifcfg::networkd
