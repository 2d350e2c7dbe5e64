/*
 * Decides which values of a network record may reach the generated configuration files, and holds
 * the helpers that write those files and run the commands. The character and name rules at the top
 * feed one walk, Review, which reports each refused value and removes the item holding it.
 * LeaveOutInvalid runs the walk on the caller's record, Problems runs it on a copy for the list
 * alone, and CheckWrittenValues gives the first entry of that list. The walk goes from vxlans to
 * veths because a veth is judged by the vxlans that remain.
 */
#include "zucfgvorifcfg/network/network.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/file_atomic.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/utf8.h"
#include "zunetaddr/netaddr.h"

namespace vor::ifcfg::network {

// One access point in mode "ap" makes the whole interface a hotspot; a null or empty list does
// not.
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

// Walks code points and not bytes, because some refused characters take several: U+0085 is the two
// bytes C2 85. An empty text passes.
bool HasNoControl(std::string_view v) {
  while (!v.empty()) {
    char32_t r = 0;
    size_t n = zu::utf8_decode(v, r);
    // A length of 0 means that nothing could be decoded; without this return the loop would not
    // advance.
    if (n == 0) return false;
    // C0, DEL and C1 (U+0085 among them), the line and paragraph separators that YAML
    // reads as line breaks, and the two noncharacters a YAML reader refuses.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029 || r == 0xfffe || r == 0xffff) return false;
    v.remove_prefix(n);
  }
  return true;
}

// At most 15 bytes, as the kernel's 16-byte name buffer also holds the final NUL. "." and ".."
// would name directories.
bool IsValidIfname(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
  if (!HasNoControl(name)) return false;
  // The kernel's rule ('/', ':', white space), and the characters networkd's Name= match
  // reads as patterns, negation or quoting.
  return name.find_first_of("/: \t\n\v\f\r!*?[]\\\"'") == std::string_view::npos;
}

// 64 hexadecimal digits are a ready 256-bit key, as opposed to a pass phrase of at most 63
// characters. The cast is needed because isxdigit is undefined for negative values.
bool IsWpaPskHex(std::string_view v) {
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// A value written as a systemd unit value: a final backslash would join the next line.
bool ends_in_backslash(std::string_view v) { return !v.empty() && v.back() == '\\'; }

// Puts "?" in place of a name with control characters, so that an error text cannot carry them on.
std::string shown(const std::string& name) { return HasNoControl(name) ? name : std::string("?"); }
// The index counts from 0: at("x.routes", 2) gives "x.routes[2]".
std::string at(const std::string& where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

// One walk over the record that finds every refused value; each item that holds one is
// removed from the record walked (callers walk a copy when they only want the list).
struct Review {
  // LeaveOutInvalid turns this off for any tier but Rules; the checks that do not test it then
  // still run.
  bool rules = true;  // the record's own rules too, not only what would break a file
  std::vector<zu::Error> found;

  // Records the problem; true so callers can write `if (bad(...)) drop`.
  bool report(zu::Error e) {
    found.push_back(std::move(e));
    return true;
  }
  // Text of a YAML, hostapd or wpa_supplicant value (never of a unit file).
  bool bad_text(std::string_view v, const std::string& where) {
    // True means refused, and the && makes the report happen only then. The other bad_ functions
    // follow the same pattern, so a chain joined with || stops after its first report.
    return !HasNoControl(v) && report(zu::Errorf("{}: control character not allowed", where));
  }
  // Text that also reaches a systemd unit value.
  bool bad_unit(std::string_view v, const std::string& where) {
    if (bad_text(v, where)) return true;
    return ends_in_backslash(v) && report(zu::Errorf("{}: trailing '\\' not allowed", where));
  }
  bool bad_ifname(std::string_view v, const std::string& where) {
    if (IsValidIfname(v)) return false;
    // The name is quoted in the message only when it can be shown without control characters.
    return report(HasNoControl(v) ? zu::Errorf("{}: invalid interface name \"{}\"", where, v)
                                  : zu::Errorf("{}: invalid interface name", where));
  }
  bool bad_no_quote(std::string_view v, const std::string& where) {
    return v.find('"') != std::string_view::npos && report(zu::Errorf("{}: '\"' not allowed", where));
  }
  bool bad_route(const Route& r, const std::string& where) {
    return bad_unit(r.gateway, where + ".gateway") || bad_unit(r.dst, where + ".dst");
  }
  bool bad_policy(const RoutingPolicy& r, const std::string& where) {
    // An empty iif counts as not set; a filled one must be a proper interface name.
    return bad_unit(r.from, where + ".from") || (!r.iif.empty() && bad_ifname(r.iif, where + ".iif")) ||
           bad_unit(r.firewall_mark, where + ".firewall-mark");
  }

  // Removes the entries of `v` for which `bad(entry, index)` holds.
  template <typename T, typename F>
  void prune(std::vector<T>& v, F&& bad) {
    // Entries are judged at their old index and only then moved, so a message points at the list
    // as it was given: if entry 0 is dropped, the next one is still reported as [1].
    std::vector<T> kept;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!bad(v[i], i)) kept.push_back(std::move(v[i]));
    }
    v = std::move(kept);
  }
  template <typename T, typename F>
  void prune(Nullable<std::vector<T>>& v, F&& bad) {
    // Null stays null, and a list that loses all its entries becomes empty, not null.
    if (v) prune(*v, bad);
  }
  template <typename T, typename F>
  void prune_map(std::map<std::string, T>& m, F&& bad) {
    // erase returns the next valid iterator; stepping on from the erased one would be undefined.
    for (auto it = m.begin(); it != m.end();) it = bad(it->first, it->second) ? m.erase(it) : std::next(it);
  }

  // Drops single addresses, routes and name servers but keeps the interface, even if nothing is
  // left in them. walk has already checked the name, so the messages can use it as it is.
  void ethernet(const std::string& name, Ethernet& e) {
    std::string p = "network.ethernets." + shown(name);
    prune(e.addresses, [&](const std::string& a, size_t i) {
      std::string err;
      // The rule comes first, so an address that does not parse gets the parser's reason. With
      // rules off, only the unit text check applies.
      if (rules && !zunetaddr::ParseCIDR(a, &err)) return report(zu::Errorf("{}.addresses err: {}", name, err));
      return bad_unit(a, at(p + ".addresses", i));
    });
    prune(e.routes, [&](const EthRoute& r, size_t i) {
      if (rules && !zunetaddr::ParseIP(r.via)) return report(zu::Errorf("{}.routes invalid address: {}", name, r.via));
      return bad_unit(r.to, at(p + ".routes", i) + ".to") || bad_unit(r.via, at(p + ".routes", i) + ".via");
    });
    prune(e.nameservers.addresses, [&](const std::string& a, size_t i) {
      if (rules && !zunetaddr::ParseIP(a)) return report(zu::Errorf("{}.nameservers invalid address: {}", name, a));
      return bad_unit(a, at(p + ".nameservers.addresses", i));
    });
  }

  bool access_point(const std::string& p, const std::string& ssid, const AccessPoint& ap, const Wifi& w, bool hotspot) {
    if (bad_text(ssid, p + ".access-points")) return true;
    std::string q = p + ".access-points." + shown(ssid);
    if (bad_text(ap.auth.key_management, q + ".auth.key-management") || bad_text(ap.auth.password, q + ".auth.password") ||
        bad_text(ap.band, q + ".band") || bad_text(ap.mode, q + ".mode") || bad_text(ap.mac_acl, q + ".mac_acl") ||
        (ap.networkmanager && bad_text(ap.networkmanager->wifi_security_proto, q + ".networkmanager"))) {
      return true;
    }
    // On a disabled interface the control character checks above are the only ones; the password
    // and quote rules below are skipped.
    if (!w.enable) return false;
    if (hotspot) {
      // hostapd refuses anything else and then serves nothing at all.
      size_t n = ap.auth.password.size();
      // The length is in bytes. Sixty-three letters pass and so do 64 times 'a', which is
      // hexadecimal, while 64 times 'z' is refused. This does not depend on `rules`.
      return (n < 8 || n > 63) && !IsWpaPskHex(ap.auth.password) &&
             report(zu::Errorf("{}.auth.password: hotspot pass phrase must be 8 to 63 characters or 64 hexadecimal digits", q));
    }
    // The client side ends up in a wpa_supplicant file, where strings stand between double quotes,
    // so a quote inside would end the string early.
    return bad_no_quote(ssid, q) || bad_no_quote(ap.auth.password, q + ".auth.password");
  }

  // Only a bad name drops the whole bridge; for other problems the part concerned is removed and
  // the rest stays.
  bool bridge(const std::string& name, Bridge& b) {
    std::string p = "network.bridges." + shown(name);
    if (bad_ifname(name, p)) return true;
    prune(b.interfaces, [&](const std::string& m, size_t i) { return bad_ifname(m, at(p + ".interfaces", i)); });
    prune(b.addresses, [&](const std::string& a, size_t i) {
      std::string err;
      if (rules && !zunetaddr::ParseCIDR(a, &err)) return report(zu::Errorf("{}.addresses err:{}", name, err));
      return bad_unit(a, at(p + ".addresses", i));
    });
    // Runs after the addresses are pruned, so a refused address cannot switch the server off. A
    // /30 still has two host addresses and passes; a /31 or /32 removes the server but keeps the
    // address.
    if (rules && b.dhcp_server && b.dhcp_server->enable && b.addresses) {
      for (const auto& a : *b.addresses) {
        auto c = zunetaddr::ParseCIDR(a);
        if (c && c->len > 30) {
          report(zu::Error::New("when mask is 31 or 32, dhcp cannot be enable"));
          b.dhcp_server.reset();
          // The server is gone by now, so a second narrow address must not be reported again.
          break;
        }
      }
    }
    if (bad_unit(b.ip_masquerade, p + ".ip-masquerade")) b.ip_masquerade.clear();
    if (b.dhcp_server) {
      prune(b.dhcp_server->dns, [&](const std::string& a, size_t i) { return bad_unit(a, at(p + ".dhcp-server.dns", i)); });
    }
    prune(b.routes, [&](const Route& r, size_t i) { return bad_route(r, at(p + ".routes", i)); });
    if (b.routing_policy && bad_policy(*b.routing_policy, p + ".routing-policy")) b.routing_policy.reset();
    return false;
  }

  // Stricter than bridge: a problem in the name, the peer, the MTU, the address or the vxlan drops
  // the whole veth, while routes and policies are dropped one by one.
  bool veth(const std::string& name, Veth& v, const std::map<std::string, Vxlan>& vxlans) {
    std::string p = "network.veths." + shown(name);
    if (bad_ifname(name, p)) return true;
    if (rules) {
      if (name == v.peer.name) return report(zu::Errorf("{}: veth peer's name can't be same with veth", name));
      if (v.mtu != v.peer.mtu) {
        return report(zu::Errorf("mtu {} and {}:veth peer's mtu must be same with veth's mtu", v.mtu, v.peer.mtu));
      }
      if (v.arp) return report(zu::Error::New("veth's arp can't be true"));
      // `vxlans` is the list after pruning, so a veth whose vxlan was refused goes with it. An
      // empty vxlan name fails here too, as the walk removes empty names from the map.
      if (!vxlans.count(v.vxlan)) return report(zu::Errorf("{} inexist in vxlans", v.vxlan));
    }
    if (bad_unit(v.address, p + ".address")) return true;
    if (!v.peer.name.empty() && bad_ifname(v.peer.name, p + ".peer.name")) return true;
    if (!v.vxlan.empty() && bad_ifname(v.vxlan, p + ".vxlan")) return true;
    if (v.route && bad_route(*v.route, p + ".route")) v.route.reset();
    prune(v.routes, [&](const Route& r, size_t i) { return bad_route(r, at(p + ".routes", i)); });
    if (v.routing_policy && bad_policy(*v.routing_policy, p + ".routing-policy")) v.routing_policy.reset();
    prune(v.routing_policies,
          [&](const RoutingPolicy& r, size_t i) { return bad_policy(r, at(p + ".routing-policies", i)); });
    return false;
  }

  void walk(Network& net) {
    bad_text(net.renderer, "network.renderer");  // reported; the renderer choice refuses it
    if (net.ethernets) {
      prune_map(*net.ethernets, [&](const std::string& name, Ethernet& e) {
        if (bad_ifname(name, "network.ethernets." + shown(name))) return true;
        ethernet(name, e);
        return false;
      });
    }
    prune_map(net.wifis, [&](const std::string& name, Wifi& w) {
      std::string p = "network.wifis." + shown(name);
      if (bad_ifname(name, p)) return true;
      // An interface that never had access points is kept; one that loses all of them below is
      // dropped.
      if (!w.access_points || w.access_points->empty()) return false;
      // Worked out before the pruning, so that removing the "ap" entry does not change the rules
      // for the access points after it.
      bool hotspot = w.IsHotSpot();
      prune_map(*w.access_points,
                [&](const std::string& ssid, const AccessPoint& ap) { return access_point(p, ssid, ap, w, hotspot); });
      return w.access_points->empty();  // nothing left to connect to (netplan refuses it)
    });
    if (net.bridges) prune_map(*net.bridges, [&](const std::string& name, Bridge& b) { return bridge(name, b); });
    prune_map(net.vxlans, [&](const std::string& name, const Vxlan& x) {
      std::string p = "network.vxlans." + shown(name);
      return bad_ifname(name, p) || bad_unit(x.group, p + ".group");
    });
    // Has to come after the vxlans, see veth.
    prune_map(net.veths, [&](const std::string& name, Veth& v) { return veth(name, v, net.vxlans); });
  }
};

}  // namespace

// Changes the record in place and returns the problems in the order of the walk; an empty list
// means nothing was removed.
std::vector<zu::Error> LeaveOutInvalid(Network& net, Tier tier) {
  Review r;
  r.rules = tier == Tier::Rules;
  r.walk(net);
  return std::move(r.found);
}

// Walks a copy because the walk removes what it refuses, and the caller's record must stay whole.
std::vector<zu::Error> Problems(const Network& net) {
  Network copy = net;
  return LeaveOutInvalid(copy);
}

// Gives the first problem in walk order, or an empty error when there is none.
zu::Error CheckWrittenValues(const Network& net) {
  auto found = Problems(net);
  return found.empty() ? zu::Error() : found.front();
}

zu::Error Apply(const std::string& program, const Strings& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // The command gets 45 seconds, and its error output is gathered together with its normal output
  // for the message below.
  zu::RunResult r = zu::Run(argv, zu::RunOptions{}.Limit(std::chrono::seconds(45)).Combined());
  if (!r.err) return {};
  std::string out;
  for (char ch : r.out) {
    // Line breaks are dropped without a replacement, so the message stays on one line: "a\nb\n"
    // becomes "ab", then a comma and the error.
    if (ch != '\n' && ch != '\r') out += ch;
  }
  return zu::Errorf("{},{}", out, r.err);
}

// `abs` must start with a slash, since the ones at the end of root are removed: "/tmp/r/" and
// "/etc/x" give "/tmp/r/etc/x", and a root of "/" leaves "/etc/x".
std::string Rooted(const std::string& root, std::string_view abs) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(abs);
}

namespace {

std::string file_in(const std::string& dir, const std::string& name) {
  std::string path = dir;
  // An empty directory also gets the slash, which places the file in the root directory.
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

}  // namespace

zu::Error WriteFile(const std::string& dir, const std::string& name, std::string_view data, mode_t mode) {
  // Directories need their search bit whatever the file's mode is.
  if (dir_create_all(dir, 0755) != 0) return zu::Errorf("mkdir {}: {}", dir, std::strerror(errno));
  std::string err;
  // `mode` is for the file alone; the message of a failed write comes from err.
  if (file_write_atomic(file_in(dir, name), data, mode, &err) != 0) return zu::Error::New(err);
  return {};
}

// Takes no mode, unlike WriteFile: the permissions are left to WriteSecretFileAtomic. The
// directory itself is still created with 0755.
zu::Error WriteSecretFile(const std::string& dir, const std::string& name, std::string_view data) {
  if (dir_create_all(dir, 0755) != 0) return zu::Errorf("mkdir {}: {}", dir, std::strerror(errno));
  return zu::WriteSecretFileAtomic(file_in(dir, name), data);
}

}  // namespace vor::ifcfg::network
