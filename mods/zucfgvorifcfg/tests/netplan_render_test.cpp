// The netplan renderer: exact YAML form, and the real "netplan generate --root-dir" reading it.
#include <gtest/gtest.h>

#include "tempfix/temp_fixture.h"
#include "zucfgvorifcfg/network/tools/netplan/netplan.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

using namespace vor::ifcfg;
using vortest::ReadText;
using vortest::TempDir;
using vortest::WriteText;

namespace {

// Ethernets eth2 and eth10 (natural order), a WAN port with DHCP, a station wifi, the LAN
// bridge, and the keys that never reach the YAML (is_wan, enable, veths, vxlans,
// ip-masquerade, dhcp-server, bridge routes).
const char* kRecord = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {
    "eth10": {"addresses": ["10.1.0.1/24"], "dhcp4": false, "optional": true,
              "routes": [{"to": "default", "via": "10.1.0.254"}],
              "nameservers": {"addresses": ["8.8.8.8"]}, "is_wan": true},
    "eth2": {"addresses": [], "dhcp4": true, "dhcp4-overrides": {"route-metric": 200},
             "optional": false, "routes": [], "nameservers": {"addresses": []}, "is_wan": false},
    "eth3": {"dhcp4": false, "is_wan": false}},
  "wifis": {"wlan0": {"enable": true, "dhcp4": true, "optional": true,
     "access-points": {"home net": {"auth": {"key-management": "psk", "password": "12345678"},
                                    "hidden": true, "band": "5GHz"}}}},
  "bridges": {"br-lan0": {"dhcp4": false, "interfaces": ["eth2", "eth3"], "optional": true,
      "parameters": {"stp": false}, "addresses": ["192.168.10.1/24"], "ip-masquerade": "ipv4",
      "dhcp-server": {"enable": true}, "routes": [{"dst": "10.9.0.0/16", "table": 5}]}},
  "veths": {"vor0": {"address": "10.8.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400}, "vxlan": "vx0"}},
  "vxlans": {"vx0": {"id": 5, "enable": true}}}})";

const char* kYaml = R"(network:
    renderer: networkd
    version: 2
    ethernets:
        eth2:
            addresses: []
            dhcp4: true
            dhcp4-overrides:
                route-metric: 200
            optional: false
            routes: []
            nameservers:
                addresses: []
        eth3:
            addresses: []
            dhcp4: false
            optional: false
            routes: []
            nameservers:
                addresses: []
        eth10:
            addresses:
                - 10.1.0.1/24
            dhcp4: false
            optional: true
            routes:
                - to: default
                  via: 10.1.0.254
            nameservers:
                addresses:
                    - 8.8.8.8
    wifis:
        wlan0:
            access-points:
                home net:
                    auth:
                        key-management: psk
                        password: "12345678"
                    band: 5GHz
                    hidden: true
            dhcp4: true
            optional: true
    bridges:
        br-lan0:
            dhcp4: false
            interfaces:
                - eth2
                - eth3
            optional: true
            parameters:
                stp: false
            addresses:
                - 192.168.10.1/24
)";

class NetplanTest : public ::testing::Test {
 protected:
  void SetUp() override { tools::SetNetplanPresent(true); }
  void TearDown() override { tools::SetNetplanPresent(std::nullopt); }
  TempDir tmp;
};

}  // namespace

TEST(NetplanYaml, NaturalOrder) {
  EXPECT_TRUE(netplan::NaturalLess("eth2", "eth10"));
  EXPECT_FALSE(netplan::NaturalLess("eth10", "eth2"));
  EXPECT_TRUE(netplan::NaturalLess("eth1", "eth1a"));
  EXPECT_TRUE(netplan::NaturalLess("br-lan0", "eth0"));
  EXPECT_TRUE(netplan::NaturalLess("wlan9", "wlan010"));
  EXPECT_FALSE(netplan::NaturalLess("a", "a"));
}

TEST(NetplanYaml, ScalarsThatYamlWouldReadOtherwiseAreQuoted) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"psk", "psk"},         {"10.0.0.1/24", "10.0.0.1/24"}, {"home net", "home net"},
      {"", "\"\""},           {"yes", "\"yes\""},             {"Off", "\"Off\""},
      {"true", "\"true\""},   {"null", "\"null\""},           {"~", "\"~\""},
      {"12345678", "\"12345678\""}, {"0x1F", "\"0x1F\""},     {"1.5e3", "\"1.5e3\""},
      {".inf", "\".inf\""},   {"1:20", "\"1:20\""},           {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},   {"#x", "\"#x\""},               {"- x", "\"- x\""},
      {"-x", "-x"},           {" lead", "\" lead\""},         {"say \"hi\"", "say \"hi\""},
      {"*star", "\"*star\""}, {"back\\slash", "back\\slash"}, {"'q", "\"'q\""},
      {"\"q\\", "\"\\\"q\\\\\""}, {"end:", "\"end:\""},
  };
  for (const auto& c : cases) EXPECT_EQ(netplan::YamlScalar(c.in), c.out) << c.in;
}

TEST_F(NetplanTest, RendersTheLayoutAndNetplanAcceptsIt) {
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", kRecord);
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  ASSERT_EQ(rec.Renderer()->Name(), "netplan");
  EXPECT_EQ(netplan::RenderYaml(rec.Network), kYaml);

  // The real tool, below the temporary root only.
  zu::Error e = rec.Renderer()->GenerateConnectionFiles();
  ASSERT_FALSE(e) << e.text();
  std::string yaml_path = tmp / "etc/netplan/50-cloud-init.yaml";
  EXPECT_EQ(ReadText(yaml_path), kYaml);
  EXPECT_EQ(vortest::ModeOf(yaml_path), 0600u);

  std::string dir = tmp / "run/systemd/network/";
  std::string wan = ReadText(dir + "10-netplan-eth10.network");
  EXPECT_NE(wan.find("Address=10.1.0.1/24"), std::string::npos) << wan;
  EXPECT_NE(wan.find("Gateway=10.1.0.254"), std::string::npos) << wan;
  EXPECT_NE(wan.find("DNS=8.8.8.8"), std::string::npos) << wan;
  std::string lan = ReadText(dir + "10-netplan-eth2.network");
  EXPECT_NE(lan.find("Bridge=br-lan0"), std::string::npos) << lan;
  EXPECT_NE(lan.find("DHCP=ipv4"), std::string::npos) << lan;
  EXPECT_NE(lan.find("RouteMetric=200"), std::string::npos) << lan;
  EXPECT_NE(ReadText(dir + "10-netplan-eth3.network").find("Bridge=br-lan0"), std::string::npos);
  std::string br = ReadText(dir + "10-netplan-br-lan0.network");
  EXPECT_NE(br.find("Address=192.168.10.1/24"), std::string::npos) << br;
  EXPECT_NE(ReadText(dir + "10-netplan-br-lan0.netdev").find("Kind=bridge"), std::string::npos);
  std::string wlan = ReadText(dir + "10-netplan-wlan0.network");
  EXPECT_NE(wlan.find("DHCP=ipv4"), std::string::npos) << wlan;
  EXPECT_NE(ReadText(tmp / "run/netplan/wpa-wlan0.conf").find("ssid=\"home net\""), std::string::npos);
}

TEST_F(NetplanTest, ValuesThatWouldBreakTheYamlAreRefused) {
  network::Network net;
  net.renderer = "networkd";
  net.ethernets.emplace();
  (*net.ethernets)["eth0"].addresses = network::Strings{"10.0.0.1/24\n    dhcp4: true"};
  netplan::Netplan np(&net, tmp.path());
  EXPECT_TRUE(np.GenerateConnectionFiles());
  EXPECT_FALSE(vortest::Exists(tmp / "etc/netplan/50-cloud-init.yaml"));

  netplan::Netplan none(nullptr, tmp.path());
  zu::Error e = none.GenerateConnectionFiles();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Netplan.network is nil");
}

TEST_F(NetplanTest, GenerateAndApplyGoThroughTheTool) {
  vortest::StandIns si;
  si.Add("netplan");
  si.Add("brctl", "exit 1");
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd", "version": 2,
    "ethernets": {"eth0": {"is_wan": true}, "eth1": {}},
    "bridges": {"br-x": {"interfaces": ["eth1"]}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  ASSERT_FALSE(rec.Apply());  // the failing brctl is ignored
  EXPECT_EQ(si.Calls(), (std::vector<std::string>{"netplan generate --root-dir " + tmp.path(), "netplan apply",
                                                   "brctl delif br-x eth0"}));
  si.ClearCalls();
  si.Add("netplan", "echo line one; echo line two; exit 3");
  zu::Error e = rec.Apply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "line oneline two,exit status 3");
}
