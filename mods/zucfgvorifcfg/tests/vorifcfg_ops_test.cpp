// The record's changing operations: bridge membership, switch, saves, Wi-Fi disconnect,
// each rendered (netplan below a temporary root) and applied through stand-in programs.
// The test process runs in a network namespace of its own, so the masquerade rules it
// installs never reach the host.
#include <gtest/gtest.h>

#include <sched.h>

#include "common/process.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zuiptables/zuiptables.h"

using namespace vor::ifcfg;
using vortest::ReadText;
using vortest::StandIns;
using vortest::TempDir;
using vortest::WriteText;
using network::Strings;

namespace {

// The ports play distinct parts: eth0 is the WAN port, eth1 sits in br-lan0, and eth2 sits in
// br-other, which the LAN operations must leave alone. wlan0 is a station and wlan1, through
// "mode": "ap", a hotspot. wlan1 is not listed in br-lan0 here, so where a test finds it there the
// code has added it.
const char* kRecord = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {"eth0": {"is_wan": true, "dhcp4": true, "nameservers": {"addresses": ["1.1.1.1"]}},
                "eth1": {"is_wan": false, "nameservers": {"addresses": ["8.8.8.8"]}},
                "eth2": {"is_wan": false}},
  "wifis": {"wlan0": {"enable": true, "access-points": {"home": {"auth": {"key-management": "psk", "password": "station-pass"}}}},
            "wlan1": {"enable": true, "access-points": {"hot": {"mode": "ap", "auth": {"key-management": "psk", "password": "hotspot-pass"}}}}},
  "bridges": {"br-lan0": {"interfaces": ["eth1"], "addresses": ["192.168.1.1/24"]},
              "br-switch0": {"interfaces": []},
              "br-other": {"interfaces": ["eth2"]}},
  "veths": {"vor0": {"address": "10.8.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400}, "vxlan": "vx0"}},
  "vxlans": {"vx0": {"id": 5, "enable": false}}}})";

class OpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    zuiptables::SetToolDir("/usr/sbin");
  }
  void SetUp() override {
    tools::SetNetplanPresent(true);
    for (const char* p : {"netplan", "brctl", "ethtool", "wpa_cli"}) si.Add(p);
    WriteText(tmp / "etc/vorifcfg/vorifcfg.json", kRecord, 0600);
    ASSERT_FALSE(rec.Load());
    si.ClearCalls();
  }
  // Load holds the module lock until Unload, so a test that left it held would block the next
  // SetUp. The netplan override is dropped too, since it outlives the fixture.
  void TearDown() override {
    rec.Unload();
    tools::SetNetplanPresent(std::nullopt);
  }
  // The "<null>" marker keeps an absent list apart from an empty one, which the saved file also
  // tells apart as null and [].
  Strings members(const std::string& br) { return rec.Network.bridges->at(br).interfaces.value_or(Strings{"<null>"}); }
  // The saved file read back into a fresh record.
  network::Network saved() {
    // The file is decoded directly rather than through a second Vorifcfg, whose Load would wait
    // for ever on the lock that rec holds. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    network::Network n;
    EXPECT_FALSE(network::DecodeNetworkFile(ReadText(tmp / "etc/vorifcfg/vorifcfg.json"), n));
    return n;
  }
  // A call counts when the whole command line is equal, so one with an extra argument is not
  // found.
  size_t count(const std::string& call) {
    auto c = si.Calls();
    return std::count(c.begin(), c.end(), call);
  }

  // Declaration order matters: rec takes its root from tmp, so tmp must be built before it and
  // destroyed after it.
  TempDir tmp;
  StandIns si;
  Vorifcfg rec{tmp.path()};
};

}  // namespace

TEST_F(OpsTest, SwitchMovesTheLanPortsBetweenBridges) {
  // Switching on moves every port that is not WAN: eth1 leaves br-lan0, and eth2 joins br-switch0
  // while br-other still lists it. The hotspot wlan1 stays behind in br-lan0, and vx0 goes from
  // disabled to enabled.
  ASSERT_FALSE(rec.SaveSwitchConfig(true));
  EXPECT_EQ(members("br-switch0"), (Strings{"eth1", "eth2"}));
  EXPECT_EQ(members("br-lan0"), (Strings{"wlan1"}));
  EXPECT_EQ(members("br-other"), (Strings{"eth2"}));
  EXPECT_TRUE(rec.Network.vxlans["vx0"].enable);
  EXPECT_TRUE(saved().vxlans["vx0"].enable);
  // Rendering comes first, then apply, then the WAN port is taken out of every bridge in name
  // order, even though none of them lists eth0 here. Only generate is given the temporary root.
  EXPECT_EQ(si.Calls(), (Strings{"netplan generate --root-dir " + tmp.path(), "netplan apply", "brctl delif br-lan0 eth0",
                                 "brctl delif br-other eth0", "brctl delif br-switch0 eth0"}));

  // Switching off gives the ports back to br-lan0 beside wlan1, and br-switch0 must end as an
  // empty list, not null.
  ASSERT_FALSE(rec.SaveSwitchConfig(false));
  EXPECT_EQ(members("br-lan0"), (Strings{"eth1", "eth2", "wlan1"}));
  EXPECT_EQ(members("br-switch0"), Strings{});
  EXPECT_NE(ReadText(tmp / "etc/vorifcfg/vorifcfg.json").find("\"interfaces\": []"), std::string::npos);
}

TEST_F(OpsTest, SavingMasqueradesTheLanNetworkOnce) {
  auto lan = rec.LanConfig();
  // Two networks are saved first, so that the second save has more than one earlier rule to
  // replace.
  lan["br-lan0"].addresses = Strings{"192.168.5.1/24", "10.0.0.1/8"};
  ASSERT_FALSE(rec.SaveLanConfig(lan));
  lan["br-lan0"].addresses = Strings{"192.168.6.7/23"};
  ASSERT_FALSE(rec.SaveLanConfig(lan));
  auto r = vor::proc_run({"iptables", "-t", "nat", "-S", "POSTROUTING"});
  ASSERT_TRUE(r.ok()) << r.describe() << r.err;
  EXPECT_EQ(r.out, "-P POSTROUTING ACCEPT\n"
                   "-A POSTROUTING -s 192.168.6.0/23 ! -o tun0 -m comment --comment br-lan0_srcmasq -j MASQUERADE\n");
}

TEST_F(OpsTest, SaveEthernetsDropsMissingPortsFromTheLanBridges) {
  auto eths = rec.EthConfig();
  // The map passed in is the complete wanted set, so a port left out of it counts as removed.
  eths.erase("eth2");
  ASSERT_FALSE(rec.SaveEthernets(eths));
  auto n = saved();
  EXPECT_EQ(n.ethernets->count("eth2"), 0u);
  EXPECT_EQ(n.bridges->at("br-lan0").interfaces, (Strings{"eth1", "wlan1"}));
  EXPECT_EQ(n.bridges->at("br-other").interfaces, (Strings{"eth2"}));  // not a LAN bridge: untouched
  EXPECT_EQ(n.ethernets->at("eth1").nameservers.addresses, Strings{});
  EXPECT_EQ(n.ethernets->at("eth0").nameservers.addresses, (Strings{"1.1.1.1"}));
}

TEST_F(OpsTest, SaveLanConfigAdmitsOnlyTheLanBridge) {
  std::string before = ReadText(tmp / "etc/vorifcfg/vorifcfg.json");
  // br-switch0 is in the record, yet it is refused as missing because the LAN configuration covers
  // br-lan0. The refusal comes before the file is written or a program is run.
  zu::Error e = rec.SaveLanConfig({{"br-switch0", network::Bridge{}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "br-switch0 does not exist");
  EXPECT_EQ(ReadText(tmp / "etc/vorifcfg/vorifcfg.json"), before);
  EXPECT_TRUE(si.Calls().empty());

  auto lan = rec.LanConfig();
  lan["br-lan0"].addresses = Strings{"192.168.5.1/24"};
  ASSERT_FALSE(rec.SaveLanConfig(lan));
  EXPECT_EQ(saved().bridges->at("br-lan0").addresses, (Strings{"192.168.5.1/24"}));
  EXPECT_EQ(saved().bridges->count("br-other"), 1u);
  auto calls = si.Calls();
  ASSERT_GE(calls.size(), 2u);
  // The last step restarts link negotiation on the LAN ports, leaving out the WAN port eth0. Just
  // the tail is compared, as netplan and brctl calls may come before it.
  EXPECT_EQ(Strings(calls.end() - 2, calls.end()), (Strings{"ethtool -r eth1", "ethtool -r eth2"}));
}

TEST_F(OpsTest, WifiMapsKeepTheirKind) {
  // Both interfaces exist, but each is asked for through the call of the other kind: wlan1 is a
  // hotspot and wlan0 a station.
  zu::Error e = rec.SaveWifiConfig({{"wlan1", network::Wifi{}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "wlan1 does not exist");
  e = rec.SaveApConfig({{"wlan0", network::Wifi{}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "wlan0 does not exist");

  auto station = rec.WifiConfig();
  station["wlan0"].dhcp4 = true;
  // This save succeeds although the stored hotspot does not suit the networkd renderer under
  // netplan: an untouched stored value does not block it. The stations are replaced and wlan1 is
  // carried over.
  ASSERT_FALSE(rec.SaveWifiConfig(station));
  EXPECT_TRUE(saved().wifis.at("wlan0").dhcp4);
  EXPECT_EQ(saved().wifis.count("wlan1"), 1u);
  ASSERT_FALSE(rec.SaveApConfig({}));  // removes the hotspot wifis, keeps the stations
  EXPECT_EQ(saved().wifis.count("wlan1"), 0u);
  EXPECT_EQ(saved().wifis.count("wlan0"), 1u);
}

// Under netplan a hotspot needs the NetworkManager renderer: saving one under another
// renderer is refused with that reason before anything is written or run.
TEST_F(OpsTest, HotspotUnderNetplanNeedsNetworkManager) {
  std::string before = ReadText(tmp / "etc/vorifcfg/vorifcfg.json");
  // Even the unchanged hotspot map is refused, because handing it to SaveApConfig sets it anew.
  zu::Error e = rec.SaveApConfig(rec.ApConfig());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "network.wifis.wlan1: netplan serves an access point only with the NetworkManager renderer, "
                      "not \"networkd\"");
  EXPECT_EQ(ReadText(tmp / "etc/vorifcfg/vorifcfg.json"), before);
  EXPECT_TRUE(si.Calls().empty());
  rec.Network.renderer = "NetworkManager";
  e = rec.SaveApConfig(rec.ApConfig());
  ASSERT_FALSE(e) << e.text();
  EXPECT_NE(ReadText(tmp / "etc/netplan/50-cloud-init.yaml").find("mode: \"ap\""), std::string::npos);
}

TEST_F(OpsTest, SaveWifiReplacesTheStationAccessPoint) {
  network::AccessPoint ap;
  ap.auth = {"psk", "another-pass"};
  ASSERT_FALSE(rec.SaveWifi("office", ap));
  // The map is copied out, since the record returned by saved() is gone at the end of this
  // statement.
  auto aps = *saved().wifis.at("wlan0").access_points;
  // One entry means that "office" took the place of "home" instead of being added beside it.
  ASSERT_EQ(aps.size(), 1u);
  EXPECT_EQ(aps.begin()->first, "office");
  EXPECT_EQ(aps.begin()->second.auth.password, "another-pass");
  EXPECT_EQ(rec.WifiSsidAndAccessPoint().first, "office");
  EXPECT_EQ(rec.HotSpotSsidAndAccessPoint().first, "hot");
}

TEST_F(OpsTest, DisconnectWifiClearsThePassPhraseFirst) {
  si.Add("wpa_cli", "[ \"$3\" = remove_network ] && exit 1; exit 0");
  EXPECT_TRUE(rec.DisconnectWifi());
  EXPECT_EQ(saved().wifis.at("wlan0").access_points->at("home").auth.password, "");
  EXPECT_EQ(saved().wifis.at("wlan1").access_points->at("hot").auth.password, "hotspot-pass");
  // The failure ends the sequence before save_config. No netplan call appears either: clearing the
  // pass phrase saves the record without rendering it.
  EXPECT_EQ(si.Calls(), (Strings{"wpa_cli -i wlan0 disable_network 0", "wpa_cli -i wlan0 remove_network 0"}));
  si.ClearCalls();
  si.Add("wpa_cli");
  // A retry works although the stored pass phrase is already empty, and this time it reaches
  // save_config.
  EXPECT_FALSE(rec.DisconnectWifi());
  EXPECT_EQ(count("wpa_cli -i wlan0 save_config"), 1u);
}

TEST_F(OpsTest, SaveAndApplyStopsAtValidationAndGoesOnAfterAFailedGenerate) {
  std::string before = ReadText(tmp / "etc/vorifcfg/vorifcfg.json");
  network::Veth bad = rec.TunConfig();
  bad.arp = true;
  zu::Error e = rec.SaveTunConfig(bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "veth's arp can't be true");
  EXPECT_EQ(ReadText(tmp / "etc/vorifcfg/vorifcfg.json"), before);
  EXPECT_TRUE(si.Calls().empty());

  // From here generate fails while apply succeeds, which tells apart a step whose failure is
  // passed over from one that would end the operation.
  si.Add("netplan", "[ \"$1\" = generate ] && exit 1; exit 0");
  network::Veth good = rec.TunConfig();
  good.arp = false;  // the failed save left the refused value in the record
  good.address = "10.8.1.1/24";
  // Success is reported despite the failed generate, and apply still runs once.
  ASSERT_FALSE(rec.SaveTunConfig(good));
  EXPECT_EQ(saved().veths.at("vor0").address, "10.8.1.1/24");
  EXPECT_EQ(count("netplan apply"), 1u);
}

TEST(OpsNoRenderer, SaveAndApplyWithoutRendererFails) {
  TempDir tmp;
  tools::SetNetplanPresent(false);
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "NetworkManager"}})");
  Vorifcfg rec(tmp.path());
  // Load reports the unusable renderer but still takes the lock, so Unload is needed below.
  // SaveAndApply and Apply must then return the same error rather than use a renderer that was not
  // chosen.
  EXPECT_TRUE(rec.Load());
  zu::Error e = rec.SaveAndApply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "unsupport renderer: NetworkManager");
  e = rec.Apply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "unsupport renderer: NetworkManager");
  rec.Unload();
  tools::SetNetplanPresent(std::nullopt);
}
