// The renderer interface of the network record and the choice of renderer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zucfgvorifcfg/network/network.h"

namespace vor::ifcfg::tools {

// A renderer of the network record into the system's files.
class NetTool {
 public:
  virtual ~NetTool() = default;
  // Brings the generated configuration into force.
  virtual zu::Error Apply() = 0;
  // Writes the system files from the record.
  virtual zu::Error GenerateConnectionFiles() = 0;
  virtual std::string Name() const = 0;
};

// True when a program named "netplan" is on the executable search path; looked up once per
// process, on first use.
bool NetplanPresent();
// Replaces the looked-up answer (a test or an image build decides which renderer runs);
// nullopt returns to the lookup.
void SetNetplanPresent(std::optional<bool> present);

// The renderer for `net`, whose files go below `root` ("" for the running system): netplan
// when the tool is present, else systemd-networkd when `renderer` is "networkd", else none.
// `net` must outlive the renderer.
std::unique_ptr<NetTool> New(const network::Network* net, const std::string& root);

}  // namespace vor::ifcfg::tools
