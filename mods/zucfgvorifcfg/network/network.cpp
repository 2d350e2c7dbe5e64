#include "zucfgvorifcfg/network/network.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/file_atomic.h"
#include "zucore/cmd.h"

namespace vor::ifcfg::network {

bool Wifi::IsHotSpot() const {
  if (!access_points) return false;
  for (const auto& [ssid, ap] : *access_points) {
    if (ap.mode == "ap") return true;
  }
  return false;
}

Strings Network::WlanIfnames() const {
  Strings out;
  for (const auto& [name, w] : wifis) out.push_back(name);
  return out;
}

bool HasNoControl(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsValidIfname(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c == ' ' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

// Collects the first refused value met during a walk of the record.
struct Checker {
  zu::Error err;

  void text(std::string_view v, const std::string& where) {
    if (!err && !HasNoControl(v)) err = zu::Errorf("{}: control character not allowed", where);
  }
  void texts(const Nullable<Strings>& v, const std::string& where) {
    if (!v) return;
    for (size_t i = 0; i < v->size(); ++i) text((*v)[i], where + "[" + std::to_string(i) + "]");
  }
  void ifname(std::string_view v, const std::string& where) {
    if (!err && !IsValidIfname(v)) {
      err = HasNoControl(v) ? zu::Errorf("{}: invalid interface name \"{}\"", where, v)
                            : zu::Errorf("{}: invalid interface name", where);
    }
  }
  void no_quote(std::string_view v, const std::string& where) {
    if (!err && v.find('"') != std::string_view::npos) err = zu::Errorf("{}: '\"' not allowed", where);
  }
  void route(const Route& r, const std::string& where) {
    text(r.gateway, where + ".gateway");
    text(r.dst, where + ".dst");
  }
  void policy(const RoutingPolicy& r, const std::string& where) {
    text(r.from, where + ".from");
    if (!r.iif.empty()) ifname(r.iif, where + ".iif");
    text(r.firewall_mark, where + ".firewall-mark");
  }
};

}  // namespace

zu::Error CheckWrittenValues(const Network& net) {
  Checker c;
  c.text(net.renderer, "network.renderer");
  if (net.ethernets) {
    for (const auto& [name, e] : *net.ethernets) {
      std::string p = "network.ethernets." + (HasNoControl(name) ? name : std::string("?"));
      c.ifname(name, p);
      c.texts(e.addresses, p + ".addresses");
      if (e.routes) {
        for (size_t i = 0; i < e.routes->size(); ++i) {
          c.text((*e.routes)[i].to, p + ".routes[" + std::to_string(i) + "].to");
          c.text((*e.routes)[i].via, p + ".routes[" + std::to_string(i) + "].via");
        }
      }
      c.texts(e.nameservers.addresses, p + ".nameservers.addresses");
    }
  }
  for (const auto& [name, w] : net.wifis) {
    std::string p = "network.wifis." + (HasNoControl(name) ? name : std::string("?"));
    c.ifname(name, p);
    if (!w.access_points) continue;
    bool hotspot = w.IsHotSpot();
    for (const auto& [ssid, ap] : *w.access_points) {
      c.text(ssid, p + ".access-points");
      std::string q = p + ".access-points." + (HasNoControl(ssid) ? ssid : std::string("?"));
      c.text(ap.auth.key_management, q + ".auth.key-management");
      c.text(ap.auth.password, q + ".auth.password");
      c.text(ap.band, q + ".band");
      c.text(ap.mode, q + ".mode");
      c.text(ap.mac_acl, q + ".mac_acl");
      if (ap.networkmanager) c.text(ap.networkmanager->wifi_security_proto, q + ".networkmanager");
      if (!w.enable) continue;
      if (hotspot) {
        // hostapd refuses any other length and then serves nothing at all.
        size_t n = ap.auth.password.size();
        if (!c.err && (n < 8 || n > 63)) c.err = zu::Errorf("{}.auth.password: hotspot pass phrase must be 8 to 63 characters", q);
      } else {
        c.no_quote(ssid, q);
        c.no_quote(ap.auth.password, q + ".auth.password");
      }
    }
  }
  if (net.bridges) {
    for (const auto& [name, b] : *net.bridges) {
      std::string p = "network.bridges." + (HasNoControl(name) ? name : std::string("?"));
      c.ifname(name, p);
      if (b.interfaces) {
        for (size_t i = 0; i < b.interfaces->size(); ++i) c.ifname((*b.interfaces)[i], p + ".interfaces[" + std::to_string(i) + "]");
      }
      c.texts(b.addresses, p + ".addresses");
      c.text(b.ip_masquerade, p + ".ip-masquerade");
      if (b.dhcp_server) c.texts(b.dhcp_server->dns, p + ".dhcp-server.dns");
      for (size_t i = 0; i < b.routes.size(); ++i) c.route(b.routes[i], p + ".routes[" + std::to_string(i) + "]");
      if (b.routing_policy) c.policy(*b.routing_policy, p + ".routing-policy");
    }
  }
  for (const auto& [name, v] : net.veths) {
    std::string p = "network.veths." + (HasNoControl(name) ? name : std::string("?"));
    c.ifname(name, p);
    c.text(v.address, p + ".address");
    if (v.route) c.route(*v.route, p + ".route");
    for (size_t i = 0; i < v.routes.size(); ++i) c.route(v.routes[i], p + ".routes[" + std::to_string(i) + "]");
    if (v.routing_policy) c.policy(*v.routing_policy, p + ".routing-policy");
    for (size_t i = 0; i < v.routing_policies.size(); ++i) c.policy(v.routing_policies[i], p + ".routing-policies[" + std::to_string(i) + "]");
    if (!v.peer.name.empty()) c.ifname(v.peer.name, p + ".peer.name");
    if (!v.vxlan.empty()) c.ifname(v.vxlan, p + ".vxlan");
  }
  for (const auto& [name, x] : net.vxlans) {
    std::string p = "network.vxlans." + (HasNoControl(name) ? name : std::string("?"));
    c.ifname(name, p);
    c.text(x.group, p + ".group");
  }
  return c.err;
}

zu::Error Apply(const std::string& program, const Strings& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  zu::RunResult r = zu::Run(argv, zu::RunOptions{}.Limit(std::chrono::seconds(45)).Combined());
  if (!r.err) return {};
  std::string out;
  for (char ch : r.out) {
    if (ch != '\n' && ch != '\r') out += ch;
  }
  return zu::Errorf("{},{}", out, r.err);
}

std::string Rooted(const std::string& root, std::string_view abs) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(abs);
}

zu::Error WriteFile(const std::string& dir, const std::string& name, std::string_view data, mode_t mode) {
  // Directories need their search bit whatever the file's mode is.
  if (dir_create_all(dir, 0755) != 0) return zu::Errorf("mkdir {}: {}", dir, std::strerror(errno));
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  std::string err;
  if (file_write_atomic(path, data, mode, &err) != 0) return zu::Error::New(err);
  return {};
}

}  // namespace vor::ifcfg::network
