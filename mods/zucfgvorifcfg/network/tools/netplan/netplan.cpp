/*
 * Turns the network record into netplan's YAML and hands it to the netplan command. Builder
 * functions for each kind of interface assemble a tree of Node values whose text is already quoted
 * where needed, so the emit functions deal with layout alone. GenerateConnectionFiles works on a
 * copy of the record: it drops what would spoil the file, renders the rest, writes it and runs the
 * generator. Apply is a separate step that makes netplan use what was written before.
 */
#include "zucfgvorifcfg/network/tools/netplan/netplan.h"

#include <algorithm>
#include <regex>

#include "zucore/utf8.h"

namespace vor::ifcfg::netplan {

using network::Network;

// Walks both names together and compares single bytes until both stand at a digit; then the two
// whole digit runs are compared. For "eth2" and "eth10" the runs are "2" and "10", and the shorter
// run is the smaller number.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Skips leading zeros but keeps one digit, so "000" counts as "0". Comparing first the
      // length and then the text gives the order by value without converting, so a run of any
      // length cannot overflow.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      std::string_view da(a.data() + is, ie - is), db(b.data() + js, je - js);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One name is used up here, so one side of the comparison is zero and the name that ended first
  // sorts first.
  if (i < a.size() || j < b.size()) return a.size() - i < b.size() - j;
  // Names equal by value, such as "eth01" and "eth1", fall back to plain order, so two different
  // names never tie.
  return a < b;
}

namespace {

bool resolves_to_non_string(const std::string& s) {
  static const std::regex kSpecial(
      "~|null|Null|NULL|"
      "true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF|"
      "[-+]?[0-9_]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|"
      "[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?|"
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?|<<");
  return std::regex_match(s, kSpecial);
}

bool needs_quotes(const std::string& s) {
  // The empty test has to come first, since the tests below read the first and last character.
  if (s.empty() || resolves_to_non_string(s)) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  static const std::string kAlways = "#,[]{}&*!|>'\"%@`";
  if (kAlways.find(s.front()) != std::string::npos) return true;
  // These three are YAML indicators only when alone or before a space: "-" and "- a" get quotes,
  // "-a" stays plain.
  if ((s.front() == '?' || s.front() == ':' || s.front() == '-') && (s.size() == 1 || s[1] == ' ')) return true;
  // Inside a plain scalar ": " would start a map value and " #" a comment; "a:b" and "a#b" hold
  // neither and stay plain.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return true;  // controls, and anything beyond ASCII
  }
  return false;
}

// One node of the YAML document.
struct Node {
  enum Kind { Map, Seq, Scalar } kind = Scalar;
  std::string text;  // already in written form for scalars
  std::vector<std::string> keys;  // Map: keys[i] (in written form) names list[i]
  std::vector<Node> list;         // Map values, or Seq items

  static Node make(Kind k, std::string text = {}) {
    Node n;
    n.kind = k;
    n.text = std::move(text);
    return n;
  }
  static Node str(const std::string& s) { return make(Scalar, YamlScalar(s)); }
  // Free text (SSIDs, pass phrases and the other access point values): always quoted.
  static Node free_text(const std::string& s) { return make(Scalar, YamlQuoted(s)); }
  static Node boolean(bool b) { return make(Scalar, b ? "true" : "false"); }
  static Node num(uint64_t n) { return make(Scalar, std::to_string(n)); }
  static Node snum(int64_t n) { return make(Scalar, std::to_string(n)); }
  static Node map() { return make(Map); }
  static Node seq() { return make(Seq); }
  Node& add(const std::string& k, Node v) { return add_written(YamlScalar(k), std::move(v)); }
  Node& add_text_key(const std::string& k, Node v) { return add_written(YamlQuoted(k), std::move(v)); }
  // Keeps keys and list the same length, which emit_map_entries relies on. The returned reference
  // points into the vector, so the next entry added to the same node may invalidate it.
  Node& add_written(std::string k, Node v) {
    keys.push_back(std::move(k));
    list.push_back(std::move(v));
    return list.back();
  }
  bool empty_collection() const { return kind != Scalar && list.empty(); }
};

void emit(const Node& n, int indent, std::string& out);

// An empty collection has no block form, so it is written as {} or [] on the key's line; a bare
// key would read back as null.
void emit_value_after_key(const Node& v, int indent, std::string& out) {
  if (v.kind == Node::Scalar) {
    out += ' ';
    out += v.text;
    out += '\n';
  } else if (v.empty_collection()) {
    out += v.kind == Node::Map ? " {}\n" : " []\n";
  } else {
    out += '\n';
    emit(v, indent + 4, out);
  }
}

// Writes the entries of a map whose first key goes at the current position.
void emit_map_entries(const Node& n, int indent, std::string& out, bool first_inline) {
  for (size_t i = 0; i < n.list.size(); ++i) {
    // With first_inline the caller has already written "- " on this line, so the first key needs
    // no indent.
    if (i > 0 || !first_inline) out.append(indent, ' ');
    out += n.keys[i];
    out += ':';
    emit_value_after_key(n.list[i], indent, out);
  }
}

void emit(const Node& n, int indent, std::string& out) {
  if (n.kind == Node::Map) {
    emit_map_entries(n, indent, out, false);
    return;
  }
  for (const auto& item : n.list) {
    out.append(indent, ' ');
    out += '-';
    if (item.kind == Node::Scalar) {
      out += ' ' + item.text + '\n';
    } else if (item.empty_collection()) {
      out += item.kind == Node::Map ? " {}\n" : " []\n";
    } else if (item.kind == Node::Map) {
      out += ' ';
      // The "- " takes two columns, so the later keys of the item must start at indent + 2 to line
      // up with the first: "- to: default", then "via:" under "to:".
      emit_map_entries(item, indent + 2, out, true);
    } else {
      out += '\n';
      emit(item, indent + 4, out);
    }
  }
}

// A null list gives an empty sequence, so the key stays in the file as [].
Node strings(const network::Nullable<network::Strings>& v) {
  Node s = Node::seq();
  if (v) {
    for (const auto& x : *v) s.list.push_back(Node::str(x));
  }
  return s;
}

void overrides(Node& m, const std::optional<network::Dhcp4Overrides>& o) {
  if (!o) return;
  Node d = Node::map();
  // A metric of 0 counts as not set; the overrides key is then still written, with {} as its
  // value.
  if (o->route_metric) d.add("route-metric", Node::num(o->route_metric));
  m.add("dhcp4-overrides", std::move(d));
}

// Returns pointers to the map's own entries, so no record is copied; the map must outlive the
// result and stay unchanged while it is used.
template <typename T>
std::vector<const typename T::value_type*> sorted(const T& m) {
  std::vector<const typename T::value_type*> v;
  for (const auto& e : m) v.push_back(&e);
  std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return NaturalLess(a->first, b->first); });
  return v;
}

Node ethernet(const network::Ethernet& e) {
  Node m = Node::map();
  m.add("addresses", strings(e.addresses));
  m.add("dhcp4", Node::boolean(e.dhcp4));
  overrides(m, e.dhcp4_overrides);
  m.add("optional", Node::boolean(e.optional));
  Node routes = Node::seq();
  if (e.routes) {
    for (const auto& r : *e.routes) {
      Node x = Node::map();
      x.add("to", Node::str(r.to));
      x.add("via", Node::str(r.via));
      routes.list.push_back(std::move(x));
    }
  }
  m.add("routes", std::move(routes));
  Node ns = Node::map();
  ns.add("addresses", strings(e.nameservers.addresses));
  m.add("nameservers", std::move(ns));
  return m;
}

Node access_point(const network::AccessPoint& ap) {
  Node m = Node::map();
  Node auth = Node::map();
  auth.add("key-management", Node::free_text(ap.auth.key_management));
  auth.add("password", Node::free_text(ap.auth.password));
  m.add("auth", std::move(auth));
  if (!ap.band.empty()) m.add("band", Node::free_text(ap.band));
  if (!ap.mode.empty()) m.add("mode", Node::free_text(ap.mode));
  // Channel 0 counts as not set, like an empty band or mode, and leaves the key out.
  if (ap.channel) m.add("channel", Node::num(ap.channel));
  // The MAC filter lives in the hostapd files only: netplan refuses a "mac_acl" key.
  m.add("hidden", Node::boolean(ap.hidden));
  if (ap.networkmanager) {
    Node pt = Node::map();
    pt.add("wifi-security.proto", Node::free_text(ap.networkmanager->wifi_security_proto));
    Node nm = Node::map();
    nm.add("passthrough", std::move(pt));
    m.add("networkmanager", std::move(nm));
  }
  return m;
}

Node wifi(const network::Wifi& w) {
  Node m = Node::map();
  Node aps = Node::map();
  if (w.access_points) {
    // The SSID is a key here and is always quoted, so a network called "123" or "yes" keeps its
    // name as a string.
    for (const auto* e : sorted(*w.access_points)) aps.add_text_key(e->first, access_point(e->second));
  }
  m.add("access-points", std::move(aps));
  m.add("dhcp4", Node::boolean(w.dhcp4));
  overrides(m, w.dhcp4_overrides);
  m.add("optional", Node::boolean(w.optional));
  return m;
}

Node bridge(const network::Bridge& b) {
  Node m = Node::map();
  m.add("dhcp4", Node::boolean(b.dhcp4));
  overrides(m, b.dhcp4_overrides);
  m.add("interfaces", strings(b.interfaces));
  m.add("optional", Node::boolean(b.optional));
  Node p = Node::map();
  p.add("stp", Node::boolean(b.parameters.stp));
  m.add("parameters", std::move(p));
  m.add("addresses", strings(b.addresses));
  return m;
}

}  // namespace

// Takes one code point at a time and copies its bytes unchanged unless YAML needs an escape for
// it.
std::string YamlQuoted(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  std::string_view rest(s);
  while (!rest.empty()) {
    char32_t r = 0;
    size_t n = zu::utf8_decode(rest, r);
    if (n == 0) {  // not UTF-8 (the record's checks refuse it): the byte as a code point
      r = static_cast<unsigned char>(rest.front());
      n = 1;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        // A valid one-byte sequence is below 0x80, so n == 1 with a higher value marks a byte that
        // failed to decode. Two hex digits are enough for all of these cases: 0x1B becomes \x1B.
        if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || (n == 1 && r >= 0x80)) {
          out += "\\x";
          out += hex[(r >> 4) & 15];
          out += hex[r & 15];
        } else if (r == 0xfeff || r == 0xfffe || r == 0xffff) {
          out += r == 0xfeff ? "\\uFEFF" : r == 0xfffe ? "\\uFFFE" : "\\uFFFF";
        } else {
          out.append(rest.substr(0, n));
        }
    }
    rest.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string YamlScalar(const std::string& s) { return needs_quotes(s) ? YamlQuoted(s) : s; }

std::string RenderYaml(const Network& net) {
  Node doc = Node::map();
  // The reference stays valid because doc gets no second entry.
  Node& n = doc.add("network", Node::map());
  n.add("renderer", Node::str(net.renderer));
  n.add("version", Node::snum(net.version));
  Node eths = Node::map();
  if (net.ethernets) {
    for (const auto* e : sorted(*net.ethernets)) eths.add(e->first, ethernet(e->second));
  }
  // An empty group is still written, as {}.
  n.add("ethernets", std::move(eths));
  Node wifis = Node::map();
  for (const auto* e : sorted(net.wifis)) wifis.add(e->first, wifi(e->second));
  n.add("wifis", std::move(wifis));
  Node bridges = Node::map();
  if (net.bridges) {
    for (const auto* e : sorted(*net.bridges)) bridges.add(e->first, bridge(e->second));
  }
  n.add("bridges", std::move(bridges));
  std::string out;
  emit(doc, 0, out);
  return out;
}

std::vector<zu::Error> UnservedAccessPoints(const network::Network& net) {
  std::vector<zu::Error> out;
  if (net.renderer == "NetworkManager") return out;
  // A name or renderer that fails HasNoControl is shown as "?", so its characters do not reach the
  // message.
  auto shown = [](const std::string& s) { return network::HasNoControl(s) ? s : std::string("?"); };
  for (const auto& [name, w] : net.wifis) {
    if (!w.IsHotSpot()) continue;
    out.push_back(zu::Errorf("network.wifis.{}: netplan serves an access point only with the NetworkManager renderer, not \"{}\"",
                             shown(name), shown(net.renderer)));
  }
  return out;
}

zu::Error Netplan::GenerateConnectionFiles() {
  if (!network_) return zu::Error::New("Netplan.network is nil");
  // A stored value that would break the file leaves out only its own item; so does a
  // hotspot that netplan would refuse together with everything else.
  network::Network net = *network_;
  // Runs before the hotspot check, so an item already left out here is not reported a second time.
  for (const auto& e : network::LeaveOutInvalid(net, network::Tier::Files)) ZLOG_WARN("{}: left out", e);
  const std::vector<zu::Error> unserved = UnservedAccessPoints(net);
  for (const auto& e : unserved) ZLOG_WARN("{}: left out", e);
  // The list is empty under the NetworkManager renderer, which keeps the hotspots; otherwise the
  // same IsHotSpot test that filled it picks what to erase.
  if (!unserved.empty()) std::erase_if(net.wifis, [](const auto& kv) { return kv.second.IsHotSpot(); });
  std::string yaml = RenderYaml(net);
  // The YAML holds pass phrases, so the log gets a description of the record in its place.
  ZLOG_DEBUG("{}\n", network::DescribeForLog(*network_));
  if (zu::Error e = network::WriteSecretFile(network::Rooted(root_, "/etc/netplan"), "50-cloud-init.yaml", yaml)) return e;
  // The generator reads the file just written, so a failed write has to return before this point.
  if (root_.empty()) return network::Apply("bash", {"-c", "netplan generate"});
  return network::Apply("netplan", {"generate", "--root-dir", root_});
}

zu::Error Netplan::Apply() { return network::Apply("bash", {"-c", "netplan apply"}); }

// The renderer keeps the pointer and not a copy: the record must outlive it.
// GenerateConnectionFiles reports a null record as an error.
std::unique_ptr<tools::NetTool> New(const network::Network* net, const std::string& root) {
  return std::make_unique<Netplan>(net, root);
}

}  // namespace vor::ifcfg::netplan
