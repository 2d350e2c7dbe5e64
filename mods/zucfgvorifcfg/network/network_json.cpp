// JSON reader and writer of the network record file.  The reader is strict about types
// and number ranges and merges into the record it is given; the writer puts every member
// in the record's order and writes null for an absent list or map that is always written.
#include "zucfgvorifcfg/network/network.h"
#include "zucore/gofmt.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace vor::ifcfg::network {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Thrown by fail() from any depth of the nested decoders and caught in DecodeNetworkFile, which
// turns it into the returned zu::Error. The decoders can therefore return void and need no error
// checks between steps.
struct DecodeFail {
  std::string msg;
};

// Signed, unsigned and floating values are separate types in the library; all of them reach the
// default branch and are reported as "number".
const char* kind(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// A number is shown with its value because the type alone would not explain a range failure. With
// a veth "v0" whose mtu is 70000 the text reads "json: cannot unmarshal number 70000 into field
// network.veths.v0.mtu of type uint16"; a string there reads "cannot unmarshal string into field
// ...".
[[noreturn]] void fail(const json& j, const char* want, const std::string& path) {
  std::string shown = j.is_number() ? " " + j.dump() : "";
  throw DecodeFail{"json: cannot unmarshal " + std::string(kind(j)) + shown + " into field " + path +
                   " of type " + want};
}

// For a plain value null counts as absent: the record keeps what it held. Lists, maps and optional
// records below differ, since null empties those.
void dec(const json& j, std::string& v, const std::string& p) {
  if (j.is_null()) return;
  if (!j.is_string()) fail(j, "string", p);
  v = j.get<std::string>();
}

void dec(const json& j, bool& v, const std::string& p) {
  if (j.is_null()) return;
  if (!j.is_boolean()) fail(j, "bool", p);
  v = j.get<bool>();
}

// `name` is passed in because the message needs the type's spelling, which the template cannot
// derive from T; int64_t is reported as "int". Null keeps the old value, and whatever
// JsonIntegerInto refuses ends the whole decode.
template <typename T>
void dec_integer(const json& j, T& v, const std::string& p, const char* name) {
  if (!j.is_null() && !zu::JsonIntegerInto(j, v)) fail(j, name, p);
}
void dec(const json& j, uint16_t& v, const std::string& p) { dec_integer(j, v, p, "uint16"); }
void dec(const json& j, uint32_t& v, const std::string& p) { dec_integer(j, v, p, "uint32"); }
void dec(const json& j, int64_t& v, const std::string& p) { dec_integer(j, v, p, "int"); }

// Refuses null too, so callers deal with null before they come here.
void need_object(const json& j, const std::string& p, const char* type) {
  if (!j.is_object()) fail(j, type, p);
}

// Forward declarations of the record decoders, so containers can nest them.
void dec(const json& j, Dhcp4Overrides& v, const std::string& p);
void dec(const json& j, EthRoute& v, const std::string& p);
void dec(const json& j, Nameservers& v, const std::string& p);
void dec(const json& j, Ethernet& v, const std::string& p);
void dec(const json& j, Auth& v, const std::string& p);
void dec(const json& j, NetworkManagerPassthrough& v, const std::string& p);
void dec(const json& j, AccessPoint& v, const std::string& p);
void dec(const json& j, Wifi& v, const std::string& p);
void dec(const json& j, Parameters& v, const std::string& p);
void dec(const json& j, DhcpServer& v, const std::string& p);
void dec(const json& j, Route& v, const std::string& p);
void dec(const json& j, RoutingPolicy& v, const std::string& p);
void dec(const json& j, Bridge& v, const std::string& p);
void dec(const json& j, Peer& v, const std::string& p);
void dec(const json& j, Veth& v, const std::string& p);
void dec(const json& j, Vxlan& v, const std::string& p);

// A list replaces the old one as a whole; nothing is merged element by element. The result is
// built aside and moved in last, so a bad element leaves the old list untouched.
template <typename T>
void dec(const json& j, std::vector<T>& v, const std::string& p) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) fail(j, "array", p);
  std::vector<T> out;
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // A null element keeps this fresh value, so ["a", null] decodes to two strings, "a" and an
    // empty one. The index goes into the path, as in "routes[1].via".
    T item{};
    dec(j[i], item, p + "[" + std::to_string(i) + "]");
    out.push_back(std::move(item));
  }
  v = std::move(out);
}

// Map entries named in the text replace those of the record; others stay.
template <typename T>
void dec(const json& j, std::map<std::string, T>& v, const std::string& p) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  need_object(j, p, "map");
  for (const auto& [k, val] : j.items()) {
    // Decoding starts from defaults and not from the stored entry, which is what makes an entry
    // replace its predecessor whole. If the record holds br0 with stp true and the text gives br0
    // only "dhcp4": true, br0 ends with stp false. A null entry does not delete the key; it stores
    // a default item.
    T item{};
    dec(val, item, p + "." + k);
    // Stored once the item has decoded in full. Entries handled before a failing one have already
    // been replaced by then.
    v[k] = std::move(item);
  }
}

// Absent (null) lists and maps and optional records.
template <typename T>
void dec(const json& j, std::optional<T>& v, const std::string& p) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  // An existing value is kept and decoded into, not reset. This matters for "ethernets" and
  // "bridges": emplacing every time would drop the interfaces that the text does not name. The
  // optionals inside a map entry start absent anyway, because the entry itself is fresh.
  if (!v) v.emplace();
  // An empty list or map leaves the optional present but empty, so it is written back as [] or {}
  // and not as null. The list and map templates must stay declared above this one: they live in
  // the unnamed namespace, where argument-dependent lookup would not find them later.
  dec(j, *v, p);
}

// Shared walk for all record decoders. Null leaves the record as it is, and a key that `f` does
// not match is skipped without an error, so unknown members are dropped at the next write. Keys
// match exactly, including case and the choice of '-' or '_'.
template <typename F>
void each_key(const json& j, const std::string& p, const char* type, F&& f) {
  if (j.is_null()) return;
  need_object(j, p, type);
  for (const auto& [k, val] : j.items()) f(k, val);
}

// An empty object still makes the optional in the parent present, with metric 0, and is written
// back as {}.
void dec(const json& j, Dhcp4Overrides& v, const std::string& p) {
  each_key(j, p, "Dhcp4Overrides", [&](const std::string& k, const json& x) {
    if (k == "route-metric") dec(x, v.route_metric, p + "." + k);
  });
}

void dec(const json& j, EthRoute& v, const std::string& p) {
  each_key(j, p, "EthRoute", [&](const std::string& k, const json& x) {
    if (k == "to") dec(x, v.to, p + "." + k);
    else if (k == "via") dec(x, v.via, p + "." + k);
  });
}

void dec(const json& j, Nameservers& v, const std::string& p) {
  each_key(j, p, "Nameservers", [&](const std::string& k, const json& x) {
    if (k == "addresses") dec(x, v.addresses, p + "." + k);
  });
}

// `q` extends the path by one key for every level, which is how an error deep in the tree can name
// its field in full.
void dec(const json& j, Ethernet& v, const std::string& p) {
  each_key(j, p, "Ethernet", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "addresses") dec(x, v.addresses, q);
    else if (k == "dhcp4") dec(x, v.dhcp4, q);
    else if (k == "dhcp4-overrides") dec(x, v.dhcp4_overrides, q);
    else if (k == "optional") dec(x, v.optional, q);
    else if (k == "routes") dec(x, v.routes, q);
    else if (k == "nameservers") dec(x, v.nameservers, q);
    else if (k == "is_wan") dec(x, v.is_wan, q);
  });
}

void dec(const json& j, Auth& v, const std::string& p) {
  each_key(j, p, "Auth", [&](const std::string& k, const json& x) {
    if (k == "key-management") dec(x, v.key_management, p + "." + k);
    else if (k == "password") dec(x, v.password, p + "." + k);
  });
}

// The one field sits a level deeper in the file than in the struct, hence the nested walk. Other
// passthrough settings are ignored and do not survive a rewrite.
void dec(const json& j, NetworkManagerPassthrough& v, const std::string& p) {
  each_key(j, p, "NetworkManager", [&](const std::string& k, const json& x) {
    if (k != "passthrough") return;
    each_key(x, p + ".passthrough", "Passthrough", [&](const std::string& k2, const json& y) {
      if (k2 == "wifi-security.proto") dec(y, v.wifi_security_proto, p + ".passthrough." + k2);
    });
  });
}

// accept_macs and deny_macs have no key here. As an access point is decoded into a fresh item,
// both lists come out empty for each one named in the text and have to be filled after decoding.
void dec(const json& j, AccessPoint& v, const std::string& p) {
  each_key(j, p, "AccessPoint", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "auth") dec(x, v.auth, q);
    else if (k == "band") dec(x, v.band, q);
    else if (k == "mode") dec(x, v.mode, q);
    else if (k == "channel") dec(x, v.channel, q);
    else if (k == "mac_acl") dec(x, v.mac_acl, q);
    else if (k == "hidden") dec(x, v.hidden, q);
    else if (k == "networkmanager") dec(x, v.networkmanager, q);
  });
}

// "access-points" goes through the optional and map decoders, so null makes it absent while {}
// makes it present with no entries.
void dec(const json& j, Wifi& v, const std::string& p) {
  each_key(j, p, "Wifi", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "enable") dec(x, v.enable, q);
    else if (k == "access-points") dec(x, v.access_points, q);
    else if (k == "dhcp4") dec(x, v.dhcp4, q);
    else if (k == "dhcp4-overrides") dec(x, v.dhcp4_overrides, q);
    else if (k == "optional") dec(x, v.optional, q);
  });
}

void dec(const json& j, Parameters& v, const std::string& p) {
  each_key(j, p, "Parameters", [&](const std::string& k, const json& x) {
    if (k == "stp") dec(x, v.stp, p + "." + k);
  });
}

// The pool values are 16-bit and the lease times 32-bit; a pool-size of 65536 is refused, not
// truncated to 0.
void dec(const json& j, DhcpServer& v, const std::string& p) {
  each_key(j, p, "DhcpServer", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "enable") dec(x, v.enable, q);
    else if (k == "pool-offset") dec(x, v.pool_offset, q);
    else if (k == "pool-size") dec(x, v.pool_size, q);
    else if (k == "default-lease-time-sec") dec(x, v.default_lease_time_sec, q);
    else if (k == "max-lease-time-sec") dec(x, v.max_lease_time_sec, q);
    else if (k == "emit-dns") dec(x, v.emit_dns, q);
    else if (k == "dns") dec(x, v.dns, q);
  });
}

// Used for the routes of bridges and veths. Routes of an Ethernet are EthRoute, with "to" and
// "via" in place of "dst" and "gateway".
void dec(const json& j, Route& v, const std::string& p) {
  each_key(j, p, "Route", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "gateway") dec(x, v.gateway, q);
    else if (k == "table") dec(x, v.table, q);
    else if (k == "dst") dec(x, v.dst, q);
    else if (k == "metric") dec(x, v.metric, q);
  });
}

void dec(const json& j, RoutingPolicy& v, const std::string& p) {
  each_key(j, p, "RoutingPolicy", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "from") dec(x, v.from, q);
    else if (k == "priority") dec(x, v.priority, q);
    else if (k == "iif") dec(x, v.iif, q);
    else if (k == "firewall-mark") dec(x, v.firewall_mark, q);
    else if (k == "table") dec(x, v.table, q);
  });
}

void dec(const json& j, Bridge& v, const std::string& p) {
  each_key(j, p, "Bridge", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "dhcp4") dec(x, v.dhcp4, q);
    else if (k == "dhcp4-overrides") dec(x, v.dhcp4_overrides, q);
    else if (k == "interfaces") dec(x, v.interfaces, q);
    else if (k == "optional") dec(x, v.optional, q);
    else if (k == "parameters") dec(x, v.parameters, q);
    else if (k == "addresses") dec(x, v.addresses, q);
    else if (k == "ip-masquerade") dec(x, v.ip_masquerade, q);
    else if (k == "dhcp-server") dec(x, v.dhcp_server, q);
    else if (k == "routes") dec(x, v.routes, q);
    else if (k == "routing-policy") dec(x, v.routing_policy, q);
  });
}

void dec(const json& j, Peer& v, const std::string& p) {
  each_key(j, p, "Peer", [&](const std::string& k, const json& x) {
    if (k == "name") dec(x, v.name, p + "." + k);
    else if (k == "mtu") dec(x, v.mtu, p + "." + k);
  });
}

// The single "route" and the list "routes" are kept apart, as are "routing-policy" and
// "routing-policies"; neither form is folded into the other, so each is written back under the key
// it came from.
void dec(const json& j, Veth& v, const std::string& p) {
  each_key(j, p, "Veth", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "address") dec(x, v.address, q);
    else if (k == "mtu") dec(x, v.mtu, q);
    else if (k == "arp") dec(x, v.arp, q);
    else if (k == "route") dec(x, v.route, q);
    else if (k == "routes") dec(x, v.routes, q);
    else if (k == "routing-policy") dec(x, v.routing_policy, q);
    else if (k == "routing-policies") dec(x, v.routing_policies, q);
    else if (k == "peer") dec(x, v.peer, q);
    else if (k == "vxlan") dec(x, v.vxlan, q);
  });
}

// A missing group stays empty here; no default is filled in by the decoder.
void dec(const json& j, Vxlan& v, const std::string& p) {
  each_key(j, p, "Vxlan", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "id") dec(x, v.id, q);
    else if (k == "enable") dec(x, v.enable, q);
    else if (k == "group") dec(x, v.group, q);
    else if (k == "dst_port") dec(x, v.dst_port, q);
  });
}

// Null acts differently by member: "ethernets" and "bridges" become absent and are written as null
// again, while "wifis", "veths" and "vxlans" become empty maps and are left out when written.
void dec(const json& j, Network& v, const std::string& p) {
  each_key(j, p, "Network", [&](const std::string& k, const json& x) {
    std::string q = p + "." + k;
    if (k == "renderer") dec(x, v.renderer, q);
    else if (k == "version") dec(x, v.version, q);
    else if (k == "ethernets") dec(x, v.ethernets, q);
    else if (k == "wifis") dec(x, v.wifis, q);
    else if (k == "bridges") dec(x, v.bridges, q);
    else if (k == "veths") dec(x, v.veths, q);
    else if (k == "vxlans") dec(x, v.vxlans, q);
  });
}

// --- writer ---

ojson enc(const Strings& v) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // value would be null.
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
ojson enc(const std::vector<EthRoute>& v) {
  ojson a = ojson::array();
  for (const auto& r : v) a.push_back(ojson{{"to", r.to}, {"via", r.via}});
  return a;
}

// Works for the list types whose enc overload stands above it. Keeps absent (null) and empty ([])
// distinct, so both survive a read and write.
template <typename T>
ojson enc_nullable(const Nullable<T>& v) {
  if (!v) return nullptr;
  return enc(*v);
}

ojson enc(const Dhcp4Overrides& v) {
  ojson o = ojson::object();
  if (v.route_metric) o["route-metric"] = v.route_metric;
  return o;
}

ojson enc(const Ethernet& v) {
  ojson o = ojson::object();
  o["addresses"] = enc_nullable(v.addresses);
  o["dhcp4"] = v.dhcp4;
  if (v.dhcp4_overrides) o["dhcp4-overrides"] = enc(*v.dhcp4_overrides);
  o["optional"] = v.optional;
  o["routes"] = enc_nullable(v.routes);
  // The double braces matter: with a single pair, ojson{"addresses", x} would build a two-element
  // array instead of an object with one member.
  o["nameservers"] = ojson{{"addresses", enc_nullable(v.nameservers.addresses)}};
  o["is_wan"] = v.is_wan;
  return o;
}

// With `blank_secret` the password member is still written, but as an empty string, so both uses
// keep the same layout. The MAC lists are not written.
ojson enc(const AccessPoint& v, bool blank_secret) {
  ojson o = ojson::object();
  o["auth"] = ojson{{"key-management", v.auth.key_management},
                    {"password", blank_secret ? std::string() : v.auth.password}};
  if (!v.band.empty()) o["band"] = v.band;
  if (!v.mode.empty()) o["mode"] = v.mode;
  if (v.channel) o["channel"] = v.channel;
  if (!v.mac_acl.empty()) o["mac_acl"] = v.mac_acl;
  o["hidden"] = v.hidden;
  if (v.networkmanager) {
    o["networkmanager"] = ojson{{"passthrough", ojson{{"wifi-security.proto", v.networkmanager->wifi_security_proto}}}};
  }
  return o;
}

// Hands `blank_secret` down to every access point; an absent map gives null, an empty one {}.
ojson enc(const Wifi& v, bool blank_secret) {
  ojson o = ojson::object();
  o["enable"] = v.enable;
  if (v.access_points) {
    ojson m = ojson::object();
    for (const auto& [ssid, ap] : *v.access_points) m[ssid] = enc(ap, blank_secret);
    o["access-points"] = m;
  } else {
    o["access-points"] = nullptr;
  }
  o["dhcp4"] = v.dhcp4;
  if (v.dhcp4_overrides) o["dhcp4-overrides"] = enc(*v.dhcp4_overrides);
  o["optional"] = v.optional;
  return o;
}

// The insertion order of members is the file order, as ordered_json keeps it; moving a line here
// changes the written file.
ojson enc(const Route& v) {
  ojson o = ojson::object();
  if (!v.gateway.empty()) o["gateway"] = v.gateway;
  o["table"] = v.table;
  if (!v.dst.empty()) o["dst"] = v.dst;
  if (v.metric) o["metric"] = v.metric;
  return o;
}

ojson enc(const RoutingPolicy& v) {
  ojson o = ojson::object();
  if (!v.from.empty()) o["from"] = v.from;
  if (v.priority) o["priority"] = v.priority;
  if (!v.iif.empty()) o["iif"] = v.iif;
  if (!v.firewall_mark.empty()) o["firewall-mark"] = v.firewall_mark;
  o["table"] = v.table;
  return o;
}

ojson enc(const Bridge& v) {
  ojson o = ojson::object();
  o["dhcp4"] = v.dhcp4;
  if (v.dhcp4_overrides) o["dhcp4-overrides"] = enc(*v.dhcp4_overrides);
  o["interfaces"] = enc_nullable(v.interfaces);
  o["optional"] = v.optional;
  o["parameters"] = ojson{{"stp", v.parameters.stp}};
  o["addresses"] = enc_nullable(v.addresses);
  if (!v.ip_masquerade.empty()) o["ip-masquerade"] = v.ip_masquerade;
  if (v.dhcp_server) {
    const auto& d = *v.dhcp_server;
    o["dhcp-server"] = ojson{{"enable", d.enable},
                             {"pool-offset", d.pool_offset},
                             {"pool-size", d.pool_size},
                             {"default-lease-time-sec", d.default_lease_time_sec},
                             {"max-lease-time-sec", d.max_lease_time_sec},
                             {"emit-dns", d.emit_dns},
                             {"dns", enc_nullable(d.dns)}};
  }
  // Left out when empty, which reads back into a fresh entry as the same empty list.
  if (!v.routes.empty()) {
    ojson a = ojson::array();
    for (const auto& r : v.routes) a.push_back(enc(r));
    o["routes"] = a;
  }
  if (v.routing_policy) o["routing-policy"] = enc(*v.routing_policy);
  return o;
}

ojson enc(const Veth& v) {
  ojson o = ojson::object();
  o["address"] = v.address;
  // Written even when 0, unlike the peer's mtu below, which is omitted then.
  o["mtu"] = v.mtu;
  o["arp"] = v.arp;
  if (v.route) o["route"] = enc(*v.route);
  if (!v.routes.empty()) {
    ojson a = ojson::array();
    for (const auto& r : v.routes) a.push_back(enc(r));
    o["routes"] = a;
  }
  if (v.routing_policy) o["routing-policy"] = enc(*v.routing_policy);
  if (!v.routing_policies.empty()) {
    ojson a = ojson::array();
    for (const auto& r : v.routing_policies) a.push_back(enc(r));
    o["routing-policies"] = a;
  }
  ojson peer = ojson::object();
  peer["name"] = v.peer.name;
  if (v.peer.mtu) peer["mtu"] = v.peer.mtu;
  o["peer"] = peer;
  o["vxlan"] = v.vxlan;
  return o;
}

ojson enc(const Vxlan& v) {
  return ojson{{"id", v.id}, {"enable", v.enable}, {"group", v.group}, {"dst_port", v.dst_port}};
}

// Takes the encoder as a function so that the wifi case can bind `blank_secret`. Entries come out
// sorted by name, since std::map iterates in key order, so equal records give equal text.
template <typename T, typename F>
ojson enc_map(const std::map<std::string, T>& m, F&& f) {
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = f(v);
  return o;
}

ojson enc_network(const Network& n, bool blank_secret) {
  ojson o = ojson::object();
  o["renderer"] = n.renderer;
  o["version"] = n.version;
  auto eth = [](const Ethernet& e) { return enc(e); };
  // ojson(nullptr) gives both arms of the conditional the same type; the result is a JSON null.
  o["ethernets"] = n.ethernets ? enc_map(*n.ethernets, eth) : ojson(nullptr);
  if (!n.wifis.empty()) o["wifis"] = enc_map(n.wifis, [&](const Wifi& w) { return enc(w, blank_secret); });
  auto br = [](const Bridge& b) { return enc(b); };
  o["bridges"] = n.bridges ? enc_map(*n.bridges, br) : ojson(nullptr);
  if (!n.veths.empty()) o["veths"] = enc_map(n.veths, [](const Veth& v) { return enc(v); });
  if (!n.vxlans.empty()) o["vxlans"] = enc_map(n.vxlans, [](const Vxlan& v) { return enc(v); });
  return o;
}

}  // namespace

// Merges straight into `net`, so on a type or range error the keys handled before it are already
// changed; a caller that must keep the old record on failure decodes into a copy. Text that is
// just null, or has no "network" member, succeeds and changes nothing.
zu::Error DecodeNetworkFile(std::string_view text, Network& net) {
  // The last argument turns parser exceptions off; bad syntax, empty text included, comes back as
  // a discarded value and is reported before `net` is touched.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return zu::Error::New("invalid JSON syntax");
  try {
    each_key(doc, "Vorifcfg", "Vorifcfg", [&](const std::string& k, const json& x) {
      if (k == "network") dec(x, net, "network");
    });
  } catch (const DecodeFail& f) {
    return zu::Error::New(f.msg);
  }
  return {};
}

// Holds the pass phrases in clear, as the record file needs them; DescribeForLog is the form for
// log lines.
nlohmann::ordered_json EncodeNetworkFile(const Network& net) {
  ojson o = ojson::object();
  o["network"] = enc_network(net, false);
  return o;
}

std::string WriteNetworkFile(const Network& net) {
  return zu::JsonWrite(EncodeNetworkFile(net), zu::JsonStyle::Indented(2));
}

// Goes through the same encoder as the file, with blanking on, so a field added to the writer
// shows up in the log too. A new secret field must therefore honour `blank_secret`. A set and an
// empty pass phrase look alike in the result.
std::string DescribeForLog(const Network& net) { return zu::PlusV(enc_network(net, true)); }

}  // namespace vor::ifcfg::network
