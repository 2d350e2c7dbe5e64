// The network record file comes from the web API and from the cloud's whole-file
// replacement: its reader, the checks and both renderers' text builders must take any bytes.
#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zucfgvorifcfg/network/tools/netplan/netplan.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"

using namespace vor::ifcfg;

namespace {

// True when libyaml (netplan's reader) reads the text as one document.
bool yaml_reads(const std::string& text) {
  yaml_parser_t parser;
  yaml_document_t doc;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = yaml_parser_load(&parser, &doc) != 0;
  if (ok) yaml_document_delete(&doc);
  yaml_parser_delete(&parser);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  network::Network net;
  if (network::DecodeNetworkFile(text, net)) return 0;
  (void)network::WriteNetworkFile(net);
  // What the renderers write: the record with every invalid item left out, which then
  // holds nothing the checks refuse (but the renderer's name, reported and kept: netplan
  // refuses an unknown one), and whose YAML libyaml reads.
  (void)network::LeaveOutInvalid(net);
  for (const auto& e : network::Problems(net)) {
    if (e.text().rfind("network.renderer:", 0) != 0) std::abort();
  }
  std::string yaml = netplan::RenderYaml(net);
  if (!yaml_reads(yaml)) std::abort();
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
