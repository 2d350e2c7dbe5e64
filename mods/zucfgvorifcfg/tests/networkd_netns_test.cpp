// The rendered units applied by the real systemd-networkd, started inside a network
// namespace of the test with a private mount namespace (fresh tmpfs over /run and
// /etc/systemd, whose directories the test makes itself, as a host without a running
// systemd has no /run/systemd; /sys read-only so networkd does not wait for udev):
//
//   [vwan0]--[vwanp0]      vwan0: WAN port, 10.77.0.2/24
//   [vlan0]--[vlanp0]      vlan0: LAN port, member of br-lan0 (192.168.77.1/24)
//   vor0 <veth> vor1       created by networkd from the .netdev, 10.8.0.1/24, MTU 1400
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

using namespace vor::ifcfg;
using vortest::ReadText;
using vortest::TempDir;
using vortest::WriteText;

namespace {

const char* kNetworkd = "/lib/systemd/systemd-networkd";

const char* kRecord = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {
    "vwan0": {"addresses": ["10.77.0.2/24"], "dhcp4": false, "is_wan": true},
    "vlan0": {"dhcp4": false, "is_wan": false}},
  "bridges": {"br-lan0": {"interfaces": ["vlan0"], "addresses": ["192.168.77.1/24"], "parameters": {"stp": false}}},
  "veths": {"vor0": {"address": "10.8.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400}}}}})";

// Runs networkd on the units until every expected address is there (bounded), then
// saves the address and link listings.
const char* kScript = R"SH(
set -u
units=$1 out=$2 ns=vt-ifcfg-nd-$$
ip netns add "$ns" || exit 2
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" unshare -m --propagation private bash -s "$units" "$out" <<'INNER'
set -u
units=$1 out=$2
mount -t tmpfs tmpfs /run || exit 3
mount -t tmpfs tmpfs /etc/systemd || exit 3
mount -o remount,ro /sys || exit 3
mkdir -p /etc/systemd/network /run/systemd/netif/links /run/systemd/netif/leases
chown -R systemd-network: /run/systemd/netif 2>/dev/null
cp "$units"/* /etc/systemd/network/ || exit 4
ip link add vwan0 type veth peer name vwanp0
ip link add vlan0 type veth peer name vlanp0
ip link set vwanp0 up
ip link set vlanp0 up
/lib/systemd/systemd-networkd >"$out/networkd.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
for i in $(seq 1 150); do
  a=$(ip -br addr)
  case "$a" in *10.77.0.2/24*) case "$a" in *192.168.77.1/24*) case "$a" in *10.8.0.1/24*) break;; esac;; esac;; esac
  sleep 0.1
done
ip -j addr >"$out/addr.json"
ip -j link >"$out/link.json"
INNER
)SH";

}  // namespace

TEST(NetworkdNetns, RealNetworkdAppliesTheUnits) {
  if (::access(kNetworkd, X_OK) != 0) GTEST_SKIP() << kNetworkd << " is not installed";
  TempDir tmp;
  tools::SetNetplanPresent(false);
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", kRecord);
  {
    Vorifcfg rec(tmp.path());
    ASSERT_FALSE(rec.Load());
    ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  }
  tools::SetNetplanPresent(std::nullopt);

  vor::ProcOptions opt;
  opt.timeout = std::chrono::seconds(60);
  opt.merge_stderr = true;
  auto r = vor::proc_run({"bash", "-c", kScript, "netns-test", tmp / "etc/systemd/network", tmp.path()}, opt);
  ASSERT_TRUE(r.ok()) << r.describe() << "\n" << r.out;

  auto addrs = nlohmann::json::parse(ReadText(tmp / "addr.json"));
  auto links = nlohmann::json::parse(ReadText(tmp / "link.json"));
  auto has_addr = [&](const std::string& ifname, const std::string& local, int prefix) {
    for (const auto& i : addrs) {
      if (i.value("ifname", "") != ifname) continue;
      for (const auto& a : i["addr_info"]) {
        if (a.value("local", "") == local && a.value("prefixlen", 0) == prefix) return true;
      }
    }
    return false;
  };
  auto link = [&](const std::string& ifname) {
    for (const auto& l : links) {
      if (l.value("ifname", "") == ifname) return l;
    }
    return nlohmann::json::object();
  };
  std::string log = ReadText(tmp / "networkd.log");
  EXPECT_TRUE(has_addr("vwan0", "10.77.0.2", 24)) << log;
  EXPECT_TRUE(has_addr("br-lan0", "192.168.77.1", 24)) << log;
  EXPECT_TRUE(has_addr("vor0", "10.8.0.1", 24)) << log;
  EXPECT_EQ(link("vlan0").value("master", ""), "br-lan0");
  EXPECT_EQ(link("vor0").value("mtu", 0), 1400);
  EXPECT_EQ(link("vor1").value("mtu", 0), 1400);
  EXPECT_EQ(link("vwan0").value("master", ""), "");
}
