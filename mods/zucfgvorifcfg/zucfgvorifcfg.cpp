/*
 * Keeps one network configuration in memory, edits it, and turns it into renderer files,
 * masquerade rules and running interfaces. Load takes the module lock, and loadJson fills Network,
 * switch_, stored_problems_ and renderer_, on which the later steps depend. The methods that save
 * one section edit Network and end in SaveAndApply, which checks, renders, sets masquerading,
 * writes the record and applies it, in that order, under the render lock. Generate and
 * GenerateAndApply start from loadJson without the module lock and do not write the record back.
 */
#include "zucfgvorifcfg/zucfgvorifcfg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_atomic.h"
#include "zucore/files.h"
#include "zucfgvorifcfg/network/tools/netplan/netplan.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"
#include "zuiptables/zuiptables.h"
#include "zunetaddr/netaddr.h"

namespace vor::ifcfg {

using network::Strings;

namespace {

zu::ModuleLock g_lock("zucfgvorifcfg", zu::LockRank::Vorifcfg);

bool contains(const Strings& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Holds the render lock file for its lifetime: the web API and the vorifcfg command are
// separate processes, and one's clearing must not interleave with the other's writing.
class RenderLock {
 public:
  // The directory is created first because O_CREAT makes the file but not its parents. A failure
  // there shows up as the failure of open.
  explicit RenderLock(const std::string& path) {
    (void)dir_create_all(path.substr(0, path.rfind('/')), 0755);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      ZLOG_WARN("open {}: {}", path, std::strerror(errno));
      return;
    }
    // A signal can cut the wait short with EINTR, so it is repeated. The lock belongs to this open
    // file, so a second RenderLock nested inside the first on the same path would wait forever;
    // generate and Apply leave the locking to their callers.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RenderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  RenderLock(const RenderLock&) = delete;
  RenderLock& operator=(const RenderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// A record that goes out of scope without Unload still gives the module lock back; after an Unload
// the held() test makes this do nothing.
Vorifcfg::~Vorifcfg() { Unload(); }

std::string Vorifcfg::path() const { return network::Rooted(root_, kVorifcfgPath); }

zu::Error Vorifcfg::Load() {
  hold_.Acquire(g_lock);
  return loadJson(path());
}

void Vorifcfg::Unload() {
  if (hold_.held()) hold_.Release();
}

zu::Error Vorifcfg::loadJson(const std::string& file) {
  std::string text;
  if (zu::Error e = zu::ReadFile(file, text, 4u << 20)) return e;
  // An early return up to here leaves renderer_ as it was, null on a fresh record, and a null
  // renderer makes SaveAndApply, Apply and generate refuse to work.
  if (zu::Error e = network::DecodeNetworkFile(text, Network)) return e;
  // The switch state is derived, not read from a field of its own: a vxlan's enable sets it, and
  // ports in br-switch0 turn it on whatever the vxlans say. After SaveSwitchConfig(false) the
  // first vxlan is disabled and an existing br-switch0 is emptied, so with one vxlan the next load
  // gives false again.
  for (auto& [name, x] : Network.vxlans) {
    switch_.Switch = x.enable;
    if (x.group.empty()) x.group = "239.1.1.1";
  }
  if (Network.bridges) {
    auto it = Network.bridges->find("br-switch0");
    if (it != Network.bridges->end() && it->second.interfaces && !it->second.interfaces->empty()) switch_.Switch = true;
  }
  // Filled at the first hotspot, so a record without hotspots does not read the lists at all.
  std::optional<Strings> accept, deny;  // each list file read once per load
  for (auto& [name, w] : Network.wifis) {
    if (!w.IsHotSpot()) continue;
    if (!accept) {
      accept = networkd::GetAcceptMacs(root_);
      deny = networkd::GetDenyMacs(root_);
    }
    // access_points is dereferenced without a test, which relies on IsHotSpot being true only when
    // it is set.
    for (auto& [ssid, ap] : *w.access_points) {
      if (ap.mac_acl.empty()) ap.mac_acl = "deny";
      ap.accept_macs = *accept;
      ap.deny_macs = *deny;
    }
  }
  // Collected after the defaults above are filled in, so that checkChanges compares like with
  // like. Cleared first because loadJson may run more than once on a record.
  stored_problems_.clear();
  for (const auto& e : network::Problems(Network)) {
    ZLOG_WARN("{}: left out when rendering", e);
    stored_problems_.push_back(e.text());
  }
  // The renderer is given the address of the live Network member, so the record must stay where it
  // is while renderer_ exists.
  renderer_ = tools::New(&Network, root_);
  if (!renderer_) return zu::Errorf("unsupport renderer: {}", Network.renderer);
  ZLOG_DEBUG("{}\n", network::DescribeForLog(Network));
  return {};
}

zu::Error Vorifcfg::CheckValid() const { return network::CheckWrittenValues(Network); }

// Problems are matched by their full text. If the file was loaded with problem A and an edit adds
// B, A is passed over and B is returned.
zu::Error Vorifcfg::checkChanges() const {
  for (const auto& e : network::Problems(Network)) {
    if (std::find(stored_problems_.begin(), stored_problems_.end(), e.text()) == stored_problems_.end()) return e;
  }
  return {};
}

zu::Error Vorifcfg::Save() {
  if (zu::Error e = checkChanges()) return e;
  return saveJson();
}

zu::Error Vorifcfg::saveJson() {
  ZLOG_DEBUG("{}\n", network::DescribeForLog(Network));
  std::string text = network::WriteNetworkFile(Network);
  return zu::WriteSecretFileAtomic(path(), text);
}

// --- queries ---

Strings Vorifcfg::EthIfnames() const {
  Strings out;
  if (Network.ethernets) {
    for (const auto& [n, e] : *Network.ethernets) out.push_back(n);
  }
  return out;
}

std::map<std::string, network::Ethernet> Vorifcfg::EthConfig() const {
  return Network.ethernets ? *Network.ethernets : std::map<std::string, network::Ethernet>{};
}

Strings Vorifcfg::WanIfnames() const {
  Strings out;
  if (Network.ethernets) {
    for (const auto& [n, e] : *Network.ethernets) {
      if (e.is_wan) out.push_back(n);
    }
  }
  return out;
}

// The result holds just the LAN bridges that the record has, so it is empty when br-lan0 is
// missing.
std::map<std::string, network::Bridge> Vorifcfg::LanConfig() const {
  std::map<std::string, network::Bridge> out;
  if (!Network.bridges) return out;
  for (const auto& n : LanIfnames()) {
    auto it = Network.bridges->find(n);
    if (it != Network.bridges->end()) out[n] = it->second;
  }
  return out;
}

Strings Vorifcfg::LanAddresses() const {
  if (!Network.bridges) return {};
  auto it = Network.bridges->find("br-lan0");
  if (it == Network.bridges->end() || !it->second.addresses) return {};
  return *it->second.addresses;
}

Strings Vorifcfg::WifiIfnames() const {
  Strings out;
  for (const auto& [n, w] : Network.wifis) {
    if (!w.IsHotSpot()) out.push_back(n);
  }
  return out;
}

std::map<std::string, network::Wifi> Vorifcfg::WifiConfig() const {
  std::map<std::string, network::Wifi> out;
  for (const auto& [n, w] : Network.wifis) {
    if (!w.IsHotSpot()) out[n] = w;
  }
  return out;
}

std::map<std::string, network::Wifi> Vorifcfg::ApConfig() const {
  std::map<std::string, network::Wifi> out;
  for (const auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot()) out[n] = w;
  }
  return out;
}

// Stations without an access point are skipped, and of the first one that has any, the first SSID
// in map order is returned.
std::pair<std::string, network::AccessPoint> Vorifcfg::WifiSsidAndAccessPoint() const {
  for (const auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot() || !w.access_points || w.access_points->empty()) continue;
    return *w.access_points->begin();
  }
  return {};
}

std::pair<std::string, network::AccessPoint> Vorifcfg::HotSpotSsidAndAccessPoint() const {
  for (const auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot()) return *w.access_points->begin();
  }
  return {};
}

network::Veth Vorifcfg::TunConfig() const {
  if (Network.veths.empty()) return {};
  return Network.veths.begin()->second;
}

// --- changes ---

zu::Error Vorifcfg::SaveAndApply() {
  if (!renderer_) {
    zu::Error e = zu::Errorf("unsupport renderer: {}", Network.renderer);
    ZLOG_ERROR("{}", e);
    return e;
  }
  // Checked before the lock and before rendering, so a refused change leaves the files and the
  // system untouched. The edit itself stays in Network.
  if (zu::Error e = checkChanges()) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  // Held until return, so that rendering, writing and applying form one unit towards other
  // processes.
  RenderLock lock(network::Rooted(root_, kRenderLockPath));
  // A failed generation is not fatal: the apply step below reports what does not work.
  if (zu::Error e = render()) ZLOG_WARN("{}", e);
  masquerade();
  // The record is written before the apply step; if writing fails, nothing is applied, though the
  // renderer's files have already been generated.
  if (zu::Error e = Save()) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  if (zu::Error e = Apply()) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  return {};
}

zu::Error Vorifcfg::Apply() {
  if (!renderer_) return zu::Errorf("unsupport renderer: {}", Network.renderer);
  // The result is kept while the WAN ports are taken out of the bridges, which happens even when
  // the renderer failed.
  zu::Error e = renderer_->Apply();
  DelWanFromBridge();
  return e;
}

void Vorifcfg::masquerade() {
  // Works on a copy, because dropping the invalid items from Network itself would delete them from
  // the record at the next save.
  network::Network net = Network;
  (void)network::LeaveOutInvalid(net);  // reported when loading and rendering
  if (!net.bridges) return;
  for (const auto& [name, b] : *net.bridges) {
    // A prefix test: br-lan0 and br-lan1 pass, br-switch0 does not.
    if (name.rfind("br-lan", 0) != 0) continue;
    if (!b.addresses || b.addresses->empty()) {
      ZLOG_WARN("{}.addresses length 0", name);
      continue;
    }
    std::string err;
    // Just the first address of a bridge is used. A bad one skips this bridge and the loop goes on
    // with the next.
    auto c = zunetaddr::ParseCIDR(b.addresses->front(), &err);
    if (!c) {
      ZLOG_WARN("{}.addresses {}", name, err);
      continue;
    }
    zu::Error e = zuiptables::SetIfacePostRoutingMasquerade(zu::Context::Background(), name, c->NetworkString());
    if (e) ZLOG_WARN("{} {}", name, e);
  }
}

// Tries every WAN port on every bridge, so two ports and two bridges give four calls. brctl fails
// for a port that is not a member, hence the ignored results.
void Vorifcfg::DelWanFromBridge() {
  if (!Network.bridges || !Network.ethernets) return;
  for (const auto& [br, b] : *Network.bridges) {
    for (const auto& [eth, e] : *Network.ethernets) {
      if (e.is_wan) (void)network::Apply("brctl", {"delif", br, eth});
    }
  }
}

void Vorifcfg::RestartLans() {
  if (!Network.ethernets) return;
  for (const auto& [eth, e] : *Network.ethernets) {
    if (!e.is_wan) (void)network::Apply("ethtool", {"-r", eth});
  }
}

// Rebuilds both port lists from scratch. With eth0 as WAN, eth1, eth2 and hotspot wlan0, switch
// off gives br-lan0 eth1, eth2, wlan0 and br-switch0 nothing; switch on gives br-lan0 wlan0 and
// br-switch0 eth1, eth2. A missing bridge is not created.
void Vorifcfg::reassignLanToBridge() {
  Strings lan, sw;
  if (Network.ethernets) {
    for (const auto& [eth, e] : *Network.ethernets) {
      if (!e.is_wan) (switch_.Switch ? sw : lan).push_back(eth);
    }
  }
  for (const auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot()) lan.push_back(n);
  }
  if (!Network.bridges) return;
  auto lan_it = Network.bridges->find("br-lan0");
  if (lan_it != Network.bridges->end()) lan_it->second.interfaces = lan;
  auto sw_it = Network.bridges->find("br-switch0");
  if (sw_it != Network.bridges->end()) sw_it->second.interfaces = sw;
}

zu::Error Vorifcfg::SaveEthernets(std::map<std::string, network::Ethernet> eths) {
  for (auto& [n, e] : eths) {
    if (!e.is_wan) e.nameservers.addresses = Strings{};
  }
  // Replaces the whole map, so ports absent from the argument are gone. It must precede
  // reassignLanToBridge, which reads is_wan from it.
  Network.ethernets = std::move(eths);
  reassignLanToBridge();
  return SaveAndApply();
}

zu::Error Vorifcfg::SaveLanConfig(const std::map<std::string, network::Bridge>& bridges) {
  // Built aside so that an unknown name returns with Network unchanged. Other bridges are carried
  // over, but a LAN bridge absent from the argument is dropped.
  std::map<std::string, network::Bridge> next;
  const Strings lans = LanIfnames();
  if (Network.bridges) {
    for (const auto& [n, b] : *Network.bridges) {
      if (!contains(lans, n)) next[n] = b;
    }
  }
  for (const auto& [n, b] : bridges) {
    if (!contains(lans, n)) return zu::Errorf("{} does not exist", n);
    next[n] = b;
  }
  Network.bridges = std::move(next);
  zu::Error e = SaveAndApply();
  // Runs after a failed save too; ethtool -r restarts link negotiation on the ports that are not
  // WAN.
  RestartLans();
  return e;
}

zu::Error Vorifcfg::SaveWifiConfig(const std::map<std::string, network::Wifi>& wifis) {
  std::map<std::string, network::Wifi> next;
  for (const auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot()) next[n] = w;
  }
  for (const auto& [n, w] : wifis) {
    auto it = Network.wifis.find(n);
    // The stored entry decides, not the new one: the name must already belong to a station, so a
    // hotspot cannot be overwritten here.
    if (it == Network.wifis.end() || it->second.IsHotSpot()) return zu::Errorf("{} does not exist", n);
    next[n] = w;
  }
  Network.wifis = std::move(next);
  return SaveAndApply();
}

zu::Error Vorifcfg::SaveApConfig(const std::map<std::string, network::Wifi>& wifis) {
  std::map<std::string, network::Wifi> next;
  for (const auto& [n, w] : Network.wifis) {
    if (!w.IsHotSpot()) next[n] = w;
  }
  for (const auto& [n, w] : wifis) {
    auto it = Network.wifis.find(n);
    if (it == Network.wifis.end() || !it->second.IsHotSpot()) return zu::Errorf("{} does not exist", n);
    next[n] = w;
  }
  // netplan would refuse the whole file (and render leaves such a hotspot out): the change
  // is refused with the reason instead of being answered as saved.
  if (renderer_ && renderer_->Name() == "netplan") {
    // The check needs the complete record as it would become, while Network must stay unchanged if
    // it is refused.
    network::Network after = Network;
    after.wifis = next;
    if (auto unserved = netplan::UnservedAccessPoints(after); !unserved.empty()) {
      ZLOG_ERROR("{}", unserved.front());
      return unserved.front();
    }
  }
  Network.wifis = std::move(next);
  return SaveAndApply();
}

zu::Error Vorifcfg::SaveWifi(const std::string& ssid, const network::AccessPoint& ap) {
  for (auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot()) continue;
    if (w.access_points && !w.access_points->empty()) {
      // The SSID is the map key and cannot be changed in place, so the first entry is erased and a
      // new one inserted. Further SSIDs of this station stay.
      std::string old = w.access_points->begin()->first;
      w.access_points->erase(old);
      (*w.access_points)[ssid] = ap;
    }
    break;
  }
  return SaveAndApply();
}

zu::Error Vorifcfg::SaveSwitchConfig(bool on) {
  // Set before reassignLanToBridge, which reads it to choose the bridge for the wired ports.
  switch_.Switch = on;
  if (!Network.vxlans.empty()) Network.vxlans.begin()->second.enable = on;
  reassignLanToBridge();
  return SaveAndApply();
}

zu::Error Vorifcfg::SaveTunConfig(const network::Veth& veth) {
  if (!Network.veths.empty()) Network.veths.begin()->second = veth;
  return SaveAndApply();
}

zu::Error Vorifcfg::DisconnectWifi() {
  Strings names = WifiIfnames();
  std::string ifname = names.empty() ? std::string() : names.front();
  for (auto& [n, w] : Network.wifis) {
    if (w.IsHotSpot() || !w.access_points || w.access_points->empty()) continue;
    w.access_points->begin()->second.auth.password.clear();
  }
  // Stores the cleared passwords without rendering or applying; the running connection is ended
  // through wpa_cli instead. save_config comes last because it writes out the running
  // configuration, from which network 0 must already be gone.
  if (zu::Error e = Save()) return e;
  if (zu::Error e = network::Apply("wpa_cli", {"-i", ifname, "disable_network", "0"})) return e;
  if (zu::Error e = network::Apply("wpa_cli", {"-i", ifname, "remove_network", "0"})) return e;
  return network::Apply("wpa_cli", {"-i", ifname, "save_config"});
}

// --- the vorifcfg command ---

zu::Error Vorifcfg::Generate(const std::string& file) {
  if (zu::Error e = loadJson(file.empty() ? path() : file)) return e;
  RenderLock lock(network::Rooted(root_, kRenderLockPath));
  return generate();
}

zu::Error Vorifcfg::GenerateAndApply(const std::string& file) {
  if (zu::Error e = loadJson(file.empty() ? path() : file)) return e;
  RenderLock lock(network::Rooted(root_, kRenderLockPath));
  // As in SaveAndApply, a refused generation does not stop the apply step, whose result
  // decides.
  if (zu::Error e = generate()) ZLOG_WARN("{}", e);
  return Apply();
}

zu::Error Vorifcfg::generate() {
  if (!renderer_) return zu::Errorf("unsupport renderer: {}", Network.renderer);
  // Invalid stored items are left out (and logged); a refusal of what was written, by
  // netplan among others, fails the command.
  zu::Error e = render();
  masquerade();
  return e;
}

zu::Error Vorifcfg::render() {
  network::Network net = Network;
  for (const auto& e : network::LeaveOutInvalid(net)) ZLOG_WARN("{}: left out", e);
  // A renderer of its own for the filtered copy, since renderer_ was made for Network with the
  // invalid items still in it. It is declared after net and so destroyed before it.
  auto r = tools::New(&net, root_);
  if (!r) return zu::Errorf("unsupport renderer: {}", Network.renderer);
  return r->GenerateConnectionFiles();
}

}  // namespace vor::ifcfg
