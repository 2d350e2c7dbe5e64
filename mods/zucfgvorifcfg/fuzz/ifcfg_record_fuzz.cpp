// The network record file comes from the web API and from the cloud's whole-file
// replacement: its reader, the checks and both renderers' text builders must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zucfgvorifcfg/network/tools/netplan/netplan.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"

using namespace vor::ifcfg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  network::Network net;
  if (network::DecodeNetworkFile(text, net)) return 0;
  (void)network::WriteNetworkFile(net);
  if (network::CheckWrittenValues(net)) return 0;
  std::string yaml = netplan::RenderYaml(net);
  networkd::Networkd nd(&net, "/nonexistent");
  for (const auto& f : nd.UnitFiles(252)) (void)f.generate();
  for (const auto& [name, w] : net.wifis) {
    if (!w.access_points) continue;
    for (const auto& [ssid, ap] : *w.access_points) {
      networkd::HotSpotConfigFile hs(name);
      hs.SetInterface(name);
      hs.SetSsid(ssid);
      hs.SetPassword(ap.auth.password);
      std::string out;
      (void)hs.Text(out);
      networkd::WpaSupplicantFile wpa;
      wpa.SetSsid(ssid);
      wpa.SetPassword(ap.auth.password);
      (void)wpa.Text(out);
    }
  }
  return 0;
}
