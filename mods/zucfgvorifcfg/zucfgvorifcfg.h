// The network configuration record (/etc/vorifcfg/vorifcfg.json) under its module lock:
// loading with the hotspot MAC lists and the renderer choice, validation, saving, the
// read-only queries, and the operations that change, render and apply it.
//
//   vor::ifcfg::Vorifcfg rec;
//   auto done = zu::Defer([&] { rec.Unload(); });   // also when Load fails
//   if (auto e = rec.Load()) return e;
//   auto eths = rec.EthConfig();  ...  return rec.SaveEthernets(eths);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "zucfgvorifcfg/network/network.h"
#include "zucfgvorifcfg/network/tools/tools.h"
#include "zucore/modlock.h"

namespace vor::ifcfg {

inline constexpr const char* kVorifcfgPath = "/etc/vorifcfg/vorifcfg.json";
// Held (flock) while the files are rendered and applied, by every process that does so.
inline constexpr const char* kRenderLockPath = "/run/lock/vorifcfg.render.lock";

struct SwitchConfig {
  bool Switch = false;
};

class Vorifcfg {
 public:
  // A new empty record; its files are those of the running system, or those below `root`
  // (a directory standing for "/", for rendering a tree elsewhere).
  explicit Vorifcfg(std::string root = "") : root_(std::move(root)) {}
  Vorifcfg(const Vorifcfg&) = delete;
  Vorifcfg& operator=(const Vorifcfg&) = delete;
  ~Vorifcfg();

  // Takes the module lock, then reads /etc/vorifcfg/vorifcfg.json.  The lock stays held
  // when loading fails; Unload releases it.  Values of the file that CheckValid refuses
  // are logged and kept; rendering leaves out their items, and saving does not fail on
  // them (only on values refused that were not in the file).
  zu::Error Load();
  void Unload();
  // Reads and prepares the record from `path` (merging into what is loaded) without
  // touching the lock.
  zu::Error loadJson(const std::string& path);
  // The validation rules; the first failure.
  zu::Error CheckValid() const;
  // Checks the values changed since loading, then saveJson; nothing is written when one
  // of them is refused.
  zu::Error Save();
  // Writes the record file (mode 0600, also over a looser existing file).
  zu::Error saveJson();

  // --- queries ---
  network::Strings EthIfnames() const;
  std::map<std::string, network::Ethernet> EthConfig() const;
  network::Strings WanIfnames() const;
  static network::Strings LanIfnames() { return {"br-lan0"}; }
  std::map<std::string, network::Bridge> LanConfig() const;
  network::Strings LanAddresses() const;
  network::Strings WifiIfnames() const;
  std::map<std::string, network::Wifi> WifiConfig() const;
  std::map<std::string, network::Wifi> ApConfig() const;
  // SSID and access point of the first station wifi that has one; empty SSID when none.
  std::pair<std::string, network::AccessPoint> WifiSsidAndAccessPoint() const;
  std::pair<std::string, network::AccessPoint> HotSpotSsidAndAccessPoint() const;
  network::Veth TunConfig() const;
  bool GetSwitchConfig() const { return switch_.Switch; }
  // The chosen renderer, or null.
  tools::NetTool* Renderer() const { return renderer_.get(); }

  // --- changes, rendering and applying ---
  // Validate the values changed since loading, generate the renderer's files, masquerade,
  // write the file, apply.
  zu::Error SaveAndApply();
  // The renderer's apply step, then every WAN port out of every bridge.
  zu::Error Apply();
  void DelWanFromBridge();
  void RestartLans();
  void reassignLanToBridge();
  zu::Error SaveEthernets(std::map<std::string, network::Ethernet> eths);
  zu::Error SaveLanConfig(const std::map<std::string, network::Bridge>& bridges);
  zu::Error SaveWifiConfig(const std::map<std::string, network::Wifi>& wifis);
  zu::Error SaveApConfig(const std::map<std::string, network::Wifi>& wifis);
  zu::Error SaveWifi(const std::string& ssid, const network::AccessPoint& ap);
  zu::Error SaveSwitchConfig(bool on);
  zu::Error SaveTunConfig(const network::Veth& veth);
  zu::Error DisconnectWifi();

  // --- operations of the vorifcfg command ---
  // loadJson of `path` (the default file when empty), then generate: invalid items are
  // left out and logged; a failure of the renderer (netplan refusing its file) is returned.
  zu::Error Generate(const std::string& path);
  // Generate (a failed generation is logged), then Apply, whose result is returned.
  zu::Error GenerateAndApply(const std::string& path);

  network::Network Network;

 private:
  zu::Error generate();
  // The renderer's files of the record with every item the rules refuse left out (and
  // logged).
  zu::Error render();
  // The first refused value that was not refused in the file as loaded.
  zu::Error checkChanges() const;
  void masquerade();
  std::string path() const;

  std::string root_;
  SwitchConfig switch_;
  std::vector<std::string> stored_problems_;  // texts of the refused values as loaded
  std::unique_ptr<tools::NetTool> renderer_;
  zu::ModuleHold hold_;
};

}  // namespace vor::ifcfg
