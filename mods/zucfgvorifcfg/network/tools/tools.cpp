/*
 * Chooses the renderer for a network record by whether a netplan program can be found. New asks
 * NetplanPresent, which answers with the override if one is set, else with a PATH lookup made once
 * and kept; one mutex guards both values. Without netplan, a record whose renderer is "networkd"
 * gets the networkd renderer, and anything else, a null record included, gives nullptr, which
 * callers must expect.
 */
#include "zucfgvorifcfg/network/tools/tools.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "zucfgvorifcfg/network/tools/netplan/netplan.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"

namespace vor::ifcfg::tools {
namespace {

std::mutex g_probe_mu;
std::optional<bool> g_probe;     // the lookup, made once
std::optional<bool> g_override;  // set by SetNetplanPresent

bool lookup_netplan() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string_view dir = std::string_view(p).substr(start, end - start);
    // An empty PATH entry stands for the current directory, as in a shell's search.
    if (dir.empty()) dir = ".";
    std::string cand;
    cand.reserve(dir.size() + 8);
    cand.append(dir).append("/netplan");
    if (::access(cand.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool NetplanPresent() {
  std::lock_guard<std::mutex> lk(g_probe_mu);
  if (g_override) return *g_override;
  if (!g_probe) g_probe = lookup_netplan();
  return *g_probe;
}

void SetNetplanPresent(std::optional<bool> present) {
  std::lock_guard<std::mutex> lk(g_probe_mu);
  g_override = present;
}

std::unique_ptr<NetTool> New(const network::Network* net, const std::string& root) {
  if (NetplanPresent()) return netplan::New(net, root);
  if (net && net->renderer == "networkd") return networkd::New(net, root);
  return nullptr;
}

}  // namespace vor::ifcfg::tools
