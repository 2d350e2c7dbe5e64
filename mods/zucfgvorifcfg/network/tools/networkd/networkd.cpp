/*
 * Renders the network record as files for systemd-networkd, hostapd and wpa_supplicant, and
 * restarts the services that read them. GenerateConnectionFiles clears the old files, writes the
 * wifi files and then the unit files, which unit_files builds as ConnFile values and a
 * ConnFileManager writes. Apply comes after it: it deletes the virtual links, restarts networkd
 * and switches the wifi units on or off. Generation works on a filtered copy of the record, while
 * Apply reads the record itself. Interface names tie the parts together, as they form both the
 * file names and the instance names of the wifi units.
 */
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"

#include <glob.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"
#include "zunetaddr/netaddr.h"

namespace vor::ifcfg::networkd {

using connection::ConnFile;
using connection::Section;
using network::Strings;

namespace {

constexpr const char* kUnitDir = "/etc/systemd/network/";

std::string network_name(const std::string& ifname) { return "01-vorifcfg-" + ifname + ".network"; }
std::string netdev_name(const std::string& ifname) { return "01-vorifcfg-" + ifname + ".netdev"; }
const char* tf(bool b) { return b ? "true" : "false"; }

// The bridges whose member list names `ifname`, once per occurrence.
Strings bridges_of(const network::Network& net, const std::string& ifname) {
  // The result follows the order of the bridge map; generate_wifi takes the first entry,
  // ethernet_file all of them.
  Strings out;
  if (!net.bridges) return out;
  for (const auto& [br, b] : *net.bridges) {
    if (!b.interfaces) continue;
    for (const auto& m : *b.interfaces) {
      if (m == ifname) out.push_back(br);
    }
  }
  return out;
}

// Without dhcp the section stays empty and AddSection drops it. A metric of 0 counts as not set:
// with default_metric it becomes 100, without it the RouteMetric line is left out. A metric from
// the record wins in both cases.
void dhcp_section(ConnFile& f, bool dhcp, const std::optional<network::Dhcp4Overrides>& o, bool default_metric) {
  Section s("DHCP");
  if (dhcp) {
    s.AddItem("UseMTU=true");
    uint32_t m = o ? o->route_metric : 0;
    if (m == 0 && default_metric) m = 100;
    if (m) s.AddItem("RouteMetric=" + std::to_string(m));
  }
  f.AddSection(std::move(s));
}

// The is_wan flag decides the role of the port. A WAN port may run DHCP and gets an IPv6
// link-local address; any other port joins its bridges instead, and dhcp4 has no effect on it.
ConnFile ethernet_file(const std::string& ifname, const network::Ethernet& e, const network::Network& net) {
  ConnFile f(network_name(ifname));
  // AddItems returns a reference to the temporary Section, and AddSection takes its parameter by
  // value, so the copy is made before the temporary ends with this statement.
  f.AddSection(Section("Match").AddItems({"Name=" + ifname}));
  f.AddSection(Section("Link").AddItems({"RequiredForOnline=no"}));
  dhcp_section(f, e.is_wan && e.dhcp4, e.dhcp4_overrides, true);
  Section n("Network");
  if (e.is_wan && e.dhcp4) n.AddItem("DHCP=ipv4");
  n.AddItem(e.is_wan ? "LinkLocalAddressing=ipv6" : "LinkLocalAddressing=no");
  if (!e.is_wan) {
    for (const auto& br : bridges_of(net, ifname)) n.AddItem("Bridge=" + br);
  }
  if (e.addresses) {
    for (const auto& a : *e.addresses) n.AddItem("Address=" + a);
  }
  if (e.nameservers.addresses) {
    for (const auto& a : *e.nameservers.addresses) n.AddItem("DNS=" + a);
  }
  f.AddSection(std::move(n));
  if (e.routes) {
    for (const auto& r : *e.routes) {
      // The record's "default" is spelled out as the IPv4 route that matches everything.
      f.AddSection(Section("Route").AddItems(
          {"Destination=" + (r.to == "default" ? std::string("0.0.0.0/0") : r.to), "Gateway=" + r.via}));
    }
  }
  return f;
}

ConnFile station_file(const std::string& ifname, const network::Wifi& w) {
  ConnFile f(network_name(ifname));
  f.AddSection(Section("Match").AddItems({"Name=" + ifname}));
  f.AddSection(Section("Link").AddItems({"RequiredForOnline=no"}));
  dhcp_section(f, w.dhcp4, w.dhcp4_overrides, true);
  Section n("Network");
  n.AddItem("LinkLocalAddressing=ipv6");
  if (w.dhcp4) n.AddItem("DHCP=ipv4");
  f.AddSection(std::move(n));
  return f;
}

// Makes two files: the .netdev creates the bridge device and the .network configures it. The
// members are not listed here; each member's own file names the bridge.
void bridge_files(const std::string& br, const network::Bridge& b, std::vector<ConnFile>& out) {
  ConnFile d(netdev_name(br));
  d.AddSection(Section("NetDev").AddItems({"Name=" + br, "Kind=bridge"}));
  d.AddSection(Section("Bridge").AddItems({std::string("STP=") + tf(b.parameters.stp)}));
  out.push_back(std::move(d));

  ConnFile f(network_name(br));
  f.AddSection(Section("Match").AddItems({"Name=" + br}));
  f.AddSection(Section("Link").AddItems({"RequiredForOnline=no"}));
  // Passing false means that a bridge gets a RouteMetric line only if the record sets a metric.
  dhcp_section(f, b.dhcp4, b.dhcp4_overrides, false);
  Section n("Network");
  // A bridge has no carrier until a member port is up; with this setting it gets its addresses
  // before that.
  n.AddItems({"LinkLocalAddressing=ipv6", "ConfigureWithoutCarrier=yes"});
  if (b.addresses) {
    for (const auto& a : *b.addresses) n.AddItem("Address=" + a);
  }
  if (b.dhcp4) n.AddItem("DHCP=ipv4");
  if (!b.ip_masquerade.empty()) n.AddItem("IPMasquerade=" + b.ip_masquerade);
  // Both the DHCPServer line in [Network] and the section of that name depend on this flag, so
  // they appear together or not at all.
  bool server = b.dhcp_server && b.dhcp_server->enable;
  if (server) n.AddItem("DHCPServer=true");
  f.AddSection(std::move(n));
  if (server) {
    // Hides the outer d, the .netdev file, which has already been moved into out.
    const auto& d = *b.dhcp_server;
    Section s("DHCPServer");
    s.AddItems({"PoolOffset=0", "PoolSize=0", "DefaultLeaseTimeSec=" + std::to_string(d.default_lease_time_sec),
                "MaxLeaseTimeSec=" + std::to_string(d.max_lease_time_sec)});
    if (d.emit_dns) s.AddItem("EmitDNS=yes");
    if (d.dns) {
      for (const auto& a : *d.dns) s.AddItem("DNS=" + a);
    }
    f.AddSection(std::move(s));
  }
  for (const auto& r : b.routes) f.AddSection(generateRouteSection(&r));
  // A null pointer gives a section without lines, which AddSection drops, so no test is needed
  // here.
  f.AddSection(generateRoutingPolicyRuleSection(b.routing_policy ? &*b.routing_policy : nullptr));
  out.push_back(std::move(f));
}

// Adds up to three files: the .netdev that creates the pair, the .network of this end and, when
// the peer has a name, a .network for the other end.
void veth_files(const std::string& v, const network::Veth& x, std::vector<ConnFile>& out) {
  ConnFile d(netdev_name(v));
  d.AddSection(Section("NetDev").AddItems({"Name=" + v, "Kind=veth"}));
  if (!x.peer.name.empty()) d.AddSection(Section("Peer").AddItems({"Name=" + x.peer.name}));
  out.push_back(std::move(d));

  ConnFile f(network_name(v));
  f.AddSection(Section("Match").AddItems({"Name=" + v}));
  f.AddSection(Section("Link").AddItems({"MTUBytes=" + std::to_string(x.mtu), std::string("ARP=") + tf(x.arp)}));
  f.AddSection(Section("Network").AddItems({"Address=" + x.address}));
  if (!x.vxlan.empty()) f.AddSection(Section("Network").AddItems({"VXLAN=" + x.vxlan}));
  f.AddSection(generateRouteSection(x.route ? &*x.route : nullptr));
  for (const auto& r : x.routes) f.AddSection(generateRouteSection(&r));
  // The single policy may also be in the list. If an entry there has the same source and table,
  // the single one is not written again; the other fields do not count in this comparison.
  bool dup = false;
  for (const auto& p : x.routing_policies) {
    f.AddSection(generateRoutingPolicyRuleSection(&p));
    if (x.routing_policy && p.from == x.routing_policy->from && p.table == x.routing_policy->table) dup = true;
  }
  if (x.routing_policy && !dup) f.AddSection(generateRoutingPolicyRuleSection(&*x.routing_policy));
  out.push_back(std::move(f));

  if (!x.peer.name.empty()) {
    ConnFile p(network_name(x.peer.name));
    p.AddSection(Section("Match").AddItems({"Name=" + x.peer.name}));
    Section l("Link");
    if (x.peer.mtu) l.AddItem("MTUBytes=" + std::to_string(x.peer.mtu));
    // With a peer MTU of 0 this section is empty and is dropped, so the file holds just its
    // [Match] section.
    p.AddSection(std::move(l));
    out.push_back(std::move(p));
  }
}

// The version matters for the key of the identifier alone: 242 gives "Id=", while 243 and the
// unknown version 0 give "VNI=".
void vxlan_files(const std::string& name, const network::Vxlan& x, unsigned version, std::vector<ConnFile>& out) {
  ConnFile d(netdev_name(name));
  d.AddSection(Section("NetDev").AddItems({"Name=" + name, "Kind=vxlan"}));
  // The key was renamed in version 243; an unknown version takes the current name.
  std::string id = (version != 0 && version < 243 ? "Id=" : "VNI=") + std::to_string(x.id);
  d.AddSection(Section("VXLAN").AddItems({id, "DestinationPort=" + std::to_string(x.dst_port), "Group=" + x.group}));
  out.push_back(std::move(d));
  ConnFile f(network_name(name));
  f.AddSection(Section("Match").AddItems({"Name=" + name}));
  // The bridge name is fixed here and does not come from the record, so each VXLAN link joins this
  // one bridge.
  f.AddSection(Section("Network").AddItems({"Bridge=br-switch0"}));
  out.push_back(std::move(f));
}

}  // namespace

Section generateRouteSection(const network::Route* r) {
  Section s("Route");
  if (!r) return s;
  if (!r->dst.empty()) {
    // Only a destination with a slash is parsed. One without a slash, or one that does not parse,
    // is written as it is stored.
    auto c = r->dst.find('/') != std::string::npos ? zunetaddr::ParseCIDR(r->dst) : std::nullopt;
    if (c) {
      s.AddItem("Destination=" + c->NetworkString());
    } else {
      s.AddItem("Destination=" + r->dst);
    }
  }
  if (!r->gateway.empty()) s.AddItem("Gateway=" + (r->gateway == "default" ? std::string("0.0.0.0") : r->gateway));
  if (r->metric) s.AddItem("Metric=" + std::to_string(r->metric));
  // Table is written even when it is 0, so a route that is not null never gives an empty section;
  // a metric of 0 is left out.
  s.AddItem("Table=" + std::to_string(r->table));
  return s;
}

// Follows the same pattern as generateRouteSection: null gives an empty section, unset fields are
// left out, and Table is written for every policy.
Section generateRoutingPolicyRuleSection(const network::RoutingPolicy* p) {
  Section s("RoutingPolicyRule");
  if (!p) return s;
  if (!p->iif.empty()) s.AddItem("IncomingInterface=" + p->iif);
  if (!p->from.empty()) s.AddItem("From=" + p->from);
  if (p->priority) s.AddItem("Priority=" + std::to_string(p->priority));
  if (!p->firewall_mark.empty()) s.AddItem("FirewallMark=" + p->firewall_mark);
  s.AddItem("Table=" + std::to_string(p->table));
  return s;
}

// Reads the second word of the first line: "systemd 243 (x)" gives 243. The result 0 stands for
// unknown and is returned for a missing word, a character that is not a digit or a number too
// large.
unsigned parseSystemctlVersion(const std::string& output) {
  std::string first = output.substr(0, output.find('\n'));
  std::istringstream in(first);
  std::string name, num;
  if (!(in >> name >> num)) return 0;
  unsigned long v = 0;
  for (char c : num) {
    // The limit is tested before the multiplication, so v is at most 429496729 when it is
    // multiplied by 10.
    if (c < '0' || c > '9' || v > 0xffffffffUL / 10) {
      ZLOG_WARN("strconv.ParseUint: parsing {}: invalid syntax", zu::Quote(num));
      return 0;
    }
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 0xffffffffUL) return 0;
  return static_cast<unsigned>(v);
}

SystemctlVersion getSystemctlVersion() {
  // The time limit keeps a systemctl that hangs from blocking the generation of files.
  zu::RunResult r = zu::Run({"systemctl", "--version"}, zu::RunOptions{}.Limit(std::chrono::seconds(20)).Combined());
  SystemctlVersion out;
  if (r.err) {
    out.err = zu::Errorf("systemctl --version: {}: {}", r.err, zu::Quote(r.out));
    return out;
  }
  out.version = parseSystemctlVersion(r.out);
  return out;
}

// Puts a backslash before glob's special characters, so a root such as "/tmp/a[1]" matches itself
// and the caller's own "*" remains the sole wildcard in the pattern.
std::string GlobEscape(const std::string& root) {
  std::string out;
  for (char c : root) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Deletes everything the pattern matches, directories with their content included. It goes on
// after a failed removal and returns the first error. The refused patterns guard against an empty
// or far too wide argument.
zu::Error clearDirectory(const std::string& pattern) {
  if (pattern.empty() || pattern == "/" || pattern == "~") return zu::Error::New("[\"\",/,~] can not been clear");
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &g);
  // No match means there is nothing to delete, which counts as success.
  if (rc == GLOB_NOMATCH) {
    globfree(&g);
    return {};
  }
  if (rc != 0) {
    globfree(&g);
    return zu::Errorf("glob {}: failed", pattern);
  }
  zu::Error first;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    std::string p = g.gl_pathv[i];
    std::string base = p.substr(p.find_last_of('/') + 1);
    // GLOB_PERIOD lets "*" match hidden files, but also "." and "..". Without this test the
    // directory itself and its parent would be deleted.
    if (base == "." || base == "..") continue;
    std::error_code ec;
    std::filesystem::remove_all(p, ec);  // a symbolic link is removed, never followed
    if (ec && !first) first = zu::Errorf("remove {}: {}", p, ec.message());
  }
  globfree(&g);
  return first;
}

std::string UnitInstance(const std::string& unit) {
  size_t at = unit.find('@');
  if (at == std::string::npos) return {};
  std::string rest = unit.substr(at + 1);
  size_t dot = rest.rfind('.');
  if (dot != std::string::npos) rest.resize(dot);
  return rest;
}

void cleanWlanNotInCfg(const std::string& root, const Strings& ifnames) {
  std::string dir = network::Rooted(root, "/etc/systemd/system/multi-user.target.wants");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    ZLOG_WARN("open {}: {}", dir, ec.message());
    return;
  }
  // The names are collected first, because disabling a unit removes its link from the directory
  // that is being read.
  std::vector<std::string> stale;
  for (const auto& entry : it) {
    std::error_code e2;
    // symlink_status looks at the link itself, so a link to a directory is not skipped.
    if (entry.symlink_status(e2).type() == std::filesystem::file_type::directory) continue;
    std::string name = entry.path().filename().string();
    if (name.rfind("hostapd", 0) != 0 && name.rfind("wpa_supplicant", 0) != 0) continue;
    std::string inst = UnitInstance(name);
    bool configured = false;
    // A unit without an instance name never counts as configured, so a plain "hostapd.service"
    // ends up in the stale list.
    for (const auto& n : ifnames) configured = configured || (!inst.empty() && inst == n);
    if (!configured) stale.push_back(name);
  }
  for (const auto& name : stale) {
    // Apply returns an error that tests true on failure, so the unit is stopped only after it was
    // disabled.
    if (!network::Apply("systemctl", {"disable", name})) (void)network::Apply("systemctl", {"stop", name});
  }
}

// Uses the record as it stands, without the filter of GenerateConnectionFiles; Network must not be
// null.
std::vector<ConnFile> Networkd::UnitFiles(unsigned version) const { return unit_files(*Network, version); }

std::vector<ConnFile> Networkd::unit_files(const network::Network& net, unsigned version) {
  std::vector<ConnFile> files;
  if (net.ethernets) {
    for (const auto& [name, e] : *net.ethernets) files.push_back(ethernet_file(name, e, net));
  }
  for (const auto& [name, w] : net.wifis) {
    // A hotspot gets no unit file; its link to a bridge is set in the hostapd file by
    // generate_wifi.
    if (w.enable && !w.IsHotSpot()) files.push_back(station_file(name, w));
  }
  if (net.bridges) {
    for (const auto& [name, b] : *net.bridges) bridge_files(name, b, files);
  }
  for (const auto& [name, v] : net.veths) veth_files(name, v, files);
  for (const auto& [name, x] : net.vxlans) {
    if (x.enable) vxlan_files(name, x, version, files);
  }
  return files;
}

void Networkd::generate_wifi(const network::Network& net, const std::string& ifname, const network::Wifi& w) const {
  if (!w.access_points) return;
  if (w.IsHotSpot()) {
    HotSpotConfigFile hs(ifname, root_);
    hs.SetInterface(ifname);
    Strings brs = bridges_of(net, ifname);
    // A hotspot is given one bridge, the first that lists the interface.
    if (!brs.empty()) hs.SetBridge(brs.front());
    // Writes the first access point that can be generated and then returns; the others are tried
    // only after a failure. The same object is reused, so each pass sets all the fields again and
    // nothing of a failed access point is left.
    for (const auto& [ssid, ap] : *w.access_points) {
      hs.SetSsid(ssid);
      hs.SetMode(ap.band);
      hs.SetChannel(ap.channel);
      hs.SetAcceptMacs(ap.accept_macs);
      hs.SetDenyMacs(ap.deny_macs);
      hs.SetBroadcast(ap.hidden);
      hs.SetMacAcl(ap.mac_acl);
      hs.SetPassword(ap.auth.password);
      hs.SetWpaKeyMgmt(ap.auth.key_management);
      if (zu::Error e = hs.Generate()) {
        ZLOG_WARN("{}", e.text());
        continue;
      }
      ZLOG_DEBUG("{} generate success\n", hs.savePath + hs.fileName);
      return;
    }
    return;
  }
  WpaSupplicantFile wpa(root_);
  wpa.SetSavePath("/etc/wpa_supplicant/");
  wpa.SetFileName("wpa_supplicant-" + ifname + ".conf");
  // Works like the hotspot loop: one network per interface, the first that can be generated.
  for (const auto& [ssid, ap] : *w.access_points) {
    wpa.SetSsid(ssid);
    wpa.SetHidden(ap.hidden);
    wpa.SetWpaKeyMgmt(ap.auth.key_management);
    wpa.SetPassword(ap.auth.password);
    if (zu::Error e = wpa.Generate()) {
      ZLOG_WARN("{}", e.text());
      continue;
    }
    ZLOG_DEBUG("{} generate success\n", wpa.Path());
    return;
  }
}

zu::Error Networkd::GenerateConnectionFiles() {
  if (!Network) return zu::Error::New("Networkd.network is nil");
  // A stored value that would break a file leaves out only its own item.
  network::Network net = *Network;
  for (const auto& e : network::LeaveOutInvalid(net, network::Tier::Files)) ZLOG_WARN("{}: left out", e);
  // The escaped root is for the glob patterns alone; the files are written below the root as
  // given.
  std::string r = GlobEscape(root_);
  // Has to run before anything is written, or it would delete the new files. It removes all files
  // in the networkd directory, not just those named by this code, so units of interfaces no longer
  // in the record vanish too. A failure is logged and does not stop the run.
  for (const char* pat : {"/etc/systemd/network/*", "/etc/hostapd/*.conf", "/etc/wpa_supplicant/*.conf"}) {
    if (zu::Error e = clearDirectory(network::Rooted(r, pat))) ZLOG_WARN("{}", e.text());
  }

  for (const auto& [name, w] : net.wifis) {
    if (w.enable) generate_wifi(net, name, w);
  }
  unsigned version = 0;
  zu::Error version_err;
  for (const auto& [name, x] : net.vxlans) {
    // systemctl is asked only if a VXLAN link is enabled; without one the version stays 0 and no
    // file depends on it.
    if (!x.enable) continue;
    SystemctlVersion v = getSystemctlVersion();
    if (v.err) {
      // The units are still written (with the current key name); the caller sees why.
      ZLOG_WARN("{}", v.err.text());
      if (!version_err) version_err = v.err;
    }
    version = v.version;
  }
  connection::ConnFileManager mgr(network::Rooted(root_, kUnitDir));
  for (auto& f : unit_files(net, version)) mgr.AddConnFile(std::move(f));
  // A write error comes first; a version error is returned only once all the files are in place.
  if (zu::Error e = mgr.Generate()) return e;
  return version_err;
}

zu::Error Networkd::Apply() {
  const network::Network& net = *Network;
  // networkd leaves the settings of an existing virtual device as they are, so the links are
  // deleted before the restart and created anew. Errors are ignored, since a link may not exist
  // yet.
  for (const auto& [name, x] : net.vxlans) (void)network::Apply("ip", {"link", "delete", name});
  for (const auto& [name, v] : net.veths) (void)network::Apply("ip", {"link", "delete", name});
  // The second service is restarted only if is-enabled prints neither "disabled" nor "masked";
  // grep succeeds on either word and ends the chain.
  zu::Error result = network::Apply(
      "bash", {"-c",
               "systemctl restart systemd-networkd && (systemctl is-enabled vorbond.service | grep -E "
               "'disabled|masked' || systemctl restart vorbond.service)"});
  // An error tests true, so the wifi units are touched only after networkd has restarted.
  if (!result) {
    cleanWlanNotInCfg(root_, net.WlanIfnames());
    for (const auto& [name, w] : net.wifis) {
      std::string first = w.enable ? "enable" : "disable";
      std::string second = w.enable ? "restart" : "stop";
      if (w.IsHotSpot()) {
        std::string unit = "hostapd@" + name;
        (void)network::Apply("systemctl", {first, unit});
        // For a hotspot the outcome of this second command alone counts, while a client needs both
        // of its commands to succeed.
        result = network::Apply("systemctl", {second, unit});
      } else {
        std::string unit = "wpa_supplicant@" + name;
        result = network::Apply("systemctl", {first, unit});
        if (!result) result = network::Apply("systemctl", {second, unit});
      }
      // The first failure ends the loop and is returned; sync still runs after it.
      if (result) break;
    }
  }
  (void)network::Apply("sync", {});
  return result;
}

std::unique_ptr<tools::NetTool> New(const network::Network* net, const std::string& root) {
  return std::make_unique<Networkd>(net, root);
}

}  // namespace vor::ifcfg::networkd
