// The netplan renderer: the record as /etc/netplan/50-cloud-init.yaml, "netplan generate"
// and "netplan apply".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zucfgvorifcfg/network/tools/tools.h"

namespace vor::ifcfg::netplan {

class Netplan : public tools::NetTool {
 public:
  Netplan(const network::Network* net, std::string root) : network_(net), root_(std::move(root)) {}
  // Runs "netplan apply".
  zu::Error Apply() override;
  // Writes the YAML file (mode 0600: it holds pass phrases), then runs "netplan generate"
  // (with --root-dir when rendering below a root); an item of the record holding a value
  // that would break the file, and a hotspot netplan cannot serve (UnservedAccessPoints),
  // is left out and logged.  A refusal by netplan is returned.
  zu::Error GenerateConnectionFiles() override;
  std::string Name() const override { return "netplan"; }

 private:
  const network::Network* network_;
  std::string root_;
};

std::unique_ptr<tools::NetTool> New(const network::Network* net, const std::string& root);

// netplan serves an access point only with the NetworkManager renderer (its networkd back
// end has no access point mode) and refuses the whole file for one under any other: one
// error per hotspot wifi of `net` it would refuse, in name order.
std::vector<zu::Error> UnservedAccessPoints(const network::Network& net);

// The YAML text of the record: root key "network" with renderer, version, ethernets, wifis
// and bridges; names in natural order; four spaces per level.
std::string RenderYaml(const network::Network& net);

// Compares names with digit runs taken by value ("eth2" before "eth10").
bool NaturalLess(const std::string& a, const std::string& b);

// The scalar as YAML writes it: plain where that reads back as the same string, else in
// double quotes.
std::string YamlScalar(const std::string& s);
// The scalar in double quotes with YAML's escapes for '"', '\\', controls (C1 included)
// and the characters YAML reads as line breaks (U+0085, U+2028, U+2029).
std::string YamlQuoted(const std::string& s);

}  // namespace vor::ifcfg::netplan
