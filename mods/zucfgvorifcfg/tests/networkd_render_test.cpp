// The systemd-networkd renderer: unit files against golden copies, the Id=/VNI= choice,
// clearing that stays below the root, and the apply step through stand-in programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "tempfix/temp_fixture.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

using namespace vor::ifcfg;
using vortest::Exists;
using vortest::ReadText;
using vortest::StandIns;
using vortest::TempDir;
using vortest::WriteText;

namespace {

// Covers tables A to I: WAN and LAN ports (one listed three times in bridges), a station,
// a hotspot and a disabled wifi, two bridges, a veth with and one without a peer, an enabled
// and a disabled vxlan.
const char* kRecord = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {
    "eth0": {"addresses": ["100.64.0.2/24"], "dhcp4": true, "is_wan": true,
             "nameservers": {"addresses": ["1.1.1.1", "9.9.9.9"]},
             "routes": [{"to": "default", "via": "100.64.0.1"}, {"to": "10.20.0.0/16", "via": ""}]},
    "eth1": {"dhcp4": true, "is_wan": false, "addresses": ["192.168.9.2/24"]},
    "eth2": {"dhcp4": false, "is_wan": true, "dhcp4-overrides": {"route-metric": 50}}},
  "wifis": {
    "wlan0": {"enable": true, "dhcp4": true, "dhcp4-overrides": {"route-metric": 300},
              "access-points": {"home": {"auth": {"key-management": "psk", "password": "12345678"}}}},
    "wlan1": {"enable": true, "access-points": {"hot": {"mode": "ap", "auth": {"key-management": "psk", "password": "hotspot-pass"}}}},
    "wlan2": {"enable": false, "dhcp4": true, "access-points": {"off": {"auth": {}}}}},
  "bridges": {
    "br-lan0": {"dhcp4": true, "interfaces": ["eth1", "wlan1", "eth1"], "parameters": {"stp": true},
                "addresses": ["192.168.1.1/24", "192.168.2.1/24"], "ip-masquerade": "ipv4",
                "dhcp-server": {"enable": true, "pool-offset": 10, "pool-size": 50, "default-lease-time-sec": 3600,
                                "max-lease-time-sec": 7200, "emit-dns": true, "dns": ["192.168.1.1"]},
                "routes": [{"dst": "10.1.2.3/24", "gateway": "default", "table": 0},
                           {"dst": "unreachable", "metric": 5, "table": 100}],
                "routing-policy": {"from": "192.168.1.0/24", "priority": 100, "iif": "br-lan0",
                                   "firewall-mark": "0x1", "table": 100}},
    "br-x": {"dhcp4": true, "dhcp4-overrides": {"route-metric": 20}, "interfaces": ["eth1"],
             "dhcp-server": {"enable": false, "emit-dns": true, "dns": ["1.1.1.1"], "default-lease-time-sec": 60}}},
  "veths": {
    "vor0": {"address": "10.8.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400}, "vxlan": "vx0",
             "route": {"dst": "10.9.0.0/16", "gateway": "10.8.0.2", "table": 10},
             "routes": [{"gateway": "default", "table": 0}],
             "routing-policy": {"from": "10.8.0.0/24", "table": 10},
             "routing-policies": [{"from": "10.8.0.0/24", "table": 10}, {"from": "10.7.0.0/24", "priority": 7, "table": 11}]},
    "vt0": {"peer": {"name": ""}}},
  "vxlans": {"vx0": {"id": 42, "enable": true, "dst_port": 4789}, "vx1": {"id": 43, "enable": false}}}})";

// The path is relative to the source root. When VOR_SOURCE_DIR is unset it starts at ".", so the
// tests then find the golden copies only if they run from that root.
std::string golden_dir() {
  const char* src = std::getenv("VOR_SOURCE_DIR");
  return std::string(src ? src : ".") + "/mods/zucfgvorifcfg/tests/golden/networkd";
}

// Shared setup for the renderer tests. A test usually builds a Vorifcfg on a root below `tmp`,
// calls load() to write and read the record, and then reaches the renderer through nd() or
// Renderer(). Nothing here touches the host's own /etc, because the root is prefixed to each path.
class NetworkdTest : public ::testing::Test {
 protected:
  // Pinned before each test, so that the result does not depend on whether the host has netplan.
  void SetUp() override { tools::SetNetplanPresent(false); }
  // The override outlives the fixture object, so it is taken back here and cannot leak into tests
  // that run later in the same process.
  void TearDown() override { tools::SetNetplanPresent(std::nullopt); }
  // Loads kRecord (or `text`) as the record of the tree below `root`.
  void load(Vorifcfg& rec, const std::string& root, const char* text = kRecord) {
    // The file has to exist before Load() reads it, and this is the path below the root where the
    // record is kept.
    WriteText(root + "/etc/vorifcfg/vorifcfg.json", text);
    // A zu::Error is true when something failed, so ASSERT_FALSE means success. A fatal assertion
    // in this helper leaves only load(), not the test that called it.
    ASSERT_FALSE(rec.Load());
    ASSERT_EQ(rec.Renderer()->Name(), "networkd");
  }
  // The cast is unchecked. It relies on load() having confirmed that the renderer's name is
  // "networkd", so call load() first. The returned reference belongs to `rec` and must not outlive
  // it.
  networkd::Networkd& nd(Vorifcfg& rec) { return *static_cast<networkd::Networkd*>(rec.Renderer()); }
  TempDir tmp;
};

}  // namespace

// Compares in both directions. The loop finds a unit whose text differs from its golden copy, and
// the final set comparison finds a golden file that no unit produces any more. Adding, renaming or
// dropping a unit therefore means changing the golden directory too.
TEST_F(NetworkdTest, UnitFilesMatchTheGoldenCopies) {
  Vorifcfg rec(tmp.path());
  load(rec, tmp.path());
  std::set<std::string> names;
  // The version is passed in, so the output does not depend on the systemd of the host. 252
  // selects the VNI= form.
  for (const auto& f : nd(rec).UnitFiles(252)) {
    // insert() reports false for a name already seen. Two units with one file name would overwrite
    // each other on disk.
    EXPECT_TRUE(names.insert(f.fileName()).second) << "twice: " << f.fileName();
    std::string want = ReadText(golden_dir() + "/" + f.fileName());
    EXPECT_EQ(f.generate(), want) << f.fileName();
  }
  std::set<std::string> golden;
  for (const auto& e : std::filesystem::directory_iterator(golden_dir())) golden.insert(e.path().filename().string());
  EXPECT_EQ(names, golden);
}

TEST_F(NetworkdTest, VxlanKeyFollowsTheServiceManagerVersion) {
  Vorifcfg rec(tmp.path());
  load(rec, tmp.path());
  struct Case {
    // 242 and 243 are the two sides of the switch from Id= to VNI=. 0 is what
    // parseSystemctlVersion returns for output it cannot read, and it counts as a new version,
    // whereas 1 is a real, old number and gives Id=.
    unsigned version;
    const char* line;
  } cases[] = {{242, "Id=42\n"}, {243, "VNI=42\n"}, {0, "VNI=42\n"}, {1, "Id=42\n"}};
  for (const auto& c : cases) {
    for (const auto& f : nd(rec).UnitFiles(c.version)) {
      if (f.fileName() == "01-vorifcfg-vx0.netdev") {
        EXPECT_NE(f.generate().find(c.line), std::string::npos) << c.version;
      }
    }
  }
  // The number is the second word, and whatever follows it is ignored. Leading and repeated blanks
  // are accepted, but a missing number or one with a letter in front, as in "v252", yields 0.
  EXPECT_EQ(networkd::parseSystemctlVersion("systemd 252 (252.38-1~deb12u1)\n+PAM"), 252u);
  EXPECT_EQ(networkd::parseSystemctlVersion("  systemd   242\n"), 242u);
  EXPECT_EQ(networkd::parseSystemctlVersion("systemd\n"), 0u);
  EXPECT_EQ(networkd::parseSystemctlVersion("systemd v252\n"), 0u);
  EXPECT_EQ(networkd::parseSystemctlVersion(""), 0u);
}

TEST_F(NetworkdTest, GenerationAsksTheServiceManagerAndSurvivesItsFailure) {
  std::string root = tmp / "root";
  Vorifcfg rec(root);
  load(rec, root);
  StandIns si;
  // Reports 242, the last version that gets Id=, so finding Id=42 below proves that the answer of
  // systemctl reached the unit.
  si.Add("systemctl", "echo 'systemd 242 (242.1)'");
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  std::string unit_dir = root + "/etc/systemd/network/";
  EXPECT_NE(ReadText(unit_dir + "01-vorifcfg-vx0.netdev").find("Id=42\n"), std::string::npos);
  // systemd-networkd runs as its own unprivileged user, so the units must be readable by others
  // and the directory open to them.
  EXPECT_EQ(vortest::ModeOf(unit_dir + "01-vorifcfg-eth0.network"), 0644u);
  EXPECT_EQ(vortest::ModeOf(unit_dir), 0755u);

  // A failing "systemctl --version" is returned; the units are still written.
  si.Add("systemctl", "echo 'no bus'; exit 1");
  // "no bus" holds no version, so the number falls back to 0 and the vxlan unit gets VNI=42. The
  // error comes back only after the units are written, which the checks on both files show.
  zu::Error e = rec.Renderer()->GenerateConnectionFiles();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("systemctl --version: exit status 1"), std::string::npos) << e.text();
  EXPECT_NE(ReadText(unit_dir + "01-vorifcfg-vx0.netdev").find("VNI=42\n"), std::string::npos);
  EXPECT_TRUE(Exists(unit_dir + "01-vorifcfg-br-lan0.network"));
}

TEST_F(NetworkdTest, ClearingStaysBelowTheRoot) {
  // The root's name holds glob characters: the sibling "r1" matches "r[1]" as a pattern.
  std::string root = tmp / "r[1]";
  // As a pattern, "r[1]" matches the name "r1" and not itself. An unescaped root would thus clear
  // the sibling and leave its own files in place.
  std::string sibling = tmp / "r1";
  // One path for each kind of leftover: a plain unit, a dot file, which a bare "*" does not match
  // by default, a file in a subdirectory, and the two Wi-Fi configuration files.
  const char* placed[] = {"etc/systemd/network/old.network", "etc/systemd/network/.hidden",
                          "etc/systemd/network/sub/deep.conf", "etc/hostapd/wlan9.conf",
                          "etc/wpa_supplicant/wpa_supplicant-wlan9.conf"};
  for (const char* p : placed) {
    WriteText(root + "/" + p, "x");
    WriteText(sibling + "/" + p, "sentinel");
  }
  // Lies beside the hostapd .conf files but has another ending, so it must survive the clearing.
  WriteText(root + "/etc/hostapd/hostapd.deny", "aa:bb:cc:dd:ee:ff");
  // The same relative directory one level above the root, which would be hit if the root prefix
  // were lost.
  WriteText(tmp / "etc/systemd/network/outside.network", "sentinel");
  Vorifcfg rec(root);
  load(rec, root, R"({"network": {"renderer": "networkd", "ethernets": {"eth0": {}}}})");
  StandIns si;
  si.Add("systemctl", "echo 'systemd 252'");
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  for (const char* p : placed) {
    EXPECT_FALSE(Exists(root + "/" + p)) << p;
    EXPECT_EQ(ReadText(sibling + "/" + p), "sentinel") << p;
  }
  EXPECT_FALSE(Exists(root + "/etc/systemd/network/sub"));
  EXPECT_EQ(ReadText(root + "/etc/hostapd/hostapd.deny"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(ReadText(tmp / "etc/systemd/network/outside.network"), "sentinel");
  // The new unit is still there, so the clearing ran before the writing and not after it.
  EXPECT_TRUE(Exists(root + "/etc/systemd/network/01-vorifcfg-eth0.network"));

  // These would clear the working tree, the whole system or a home directory. They are refused
  // with one fixed text, whichever of them was given.
  for (const char* bad : {"", "/", "~"}) {
    zu::Error e = networkd::clearDirectory(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.text(), "[\"\",/,~] can not been clear");
  }
  // A pattern that matches nothing, here in a directory that does not exist, counts as success, so
  // a first run on an empty root works.
  EXPECT_FALSE(networkd::clearDirectory(tmp / "nothing/*"));
}

// A stored value that would break a unit leaves out only its own item: an address with a
// line break, a value ending in '\\' (it would join the next line), an interface name that
// networkd reads as a negated pattern.
TEST_F(NetworkdTest, AValueThatWouldBreakAUnitLeavesOutOnlyItsItem) {
  std::string root = tmp / "root";
  Vorifcfg rec(root);
  // In the raw string the escapes are left to JSON: "\n" becomes a real line break and "ipv4\\" a
  // value with one trailing backslash.
  load(rec, root, R"({"network": {"renderer": "networkd", "ethernets": {
      "eth0": {"addresses": ["10.0.0.1/24\n[Network]\nDHCP=yes", "10.0.0.2/24"]},
      "!vwan0": {"addresses": ["10.0.9.1/24"]}},
    "bridges": {"br-lan0": {"addresses": ["192.168.1.1/24"], "ip-masquerade": "ipv4\\",
                            "dhcp-server": {"enable": true}}}}})");
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  std::string dir = root + "/etc/systemd/network/";
  std::string eth0 = ReadText(dir + "01-vorifcfg-eth0.network");
  EXPECT_NE(eth0.find("Address=10.0.0.2/24"), std::string::npos) << eth0;
  EXPECT_EQ(eth0.find("DHCP=yes"), std::string::npos) << eth0;
  // The name would go into the unit's match, where a leading "!" turns it into "every interface
  // but this one". The whole file is left out here, not just one line.
  EXPECT_FALSE(Exists(dir + "01-vorifcfg-!vwan0.network"));
  std::string br = ReadText(dir + "01-vorifcfg-br-lan0.network");
  EXPECT_EQ(br.find("IPMasquerade"), std::string::npos) << br;
  // The setting next to the dropped one is kept. Had the backslash been written, a following line
  // would have been read as part of the masquerade value.
  EXPECT_NE(br.find("DHCPServer=true"), std::string::npos) << br;

  // The unit writer itself refuses a line that ends in '\\' and writes nothing.
  connection::ConnFileManager mgr(tmp / "units");
  connection::ConnFile ok("a.network");
  ok.AddSection(connection::Section("Match").AddItems({"Name=eth0"}));
  connection::ConnFile cont("b.network");
  cont.AddSection(connection::Section("Network").AddItems({"IPMasquerade=ipv4\\", "DHCPServer=true"}));
  // The good file is added first on purpose. That a.network is missing afterwards shows that
  // Generate() checks the files before it writes the first one.
  mgr.AddConnFile(ok);
  mgr.AddConnFile(cont);
  zu::Error e = mgr.Generate();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "b.network: a value ends in '\\'");
  EXPECT_FALSE(Exists(tmp / "units/a.network"));

  // Without a network the renderer returns an error instead of dereferencing the null pointer.
  networkd::Networkd none(nullptr, root);
  e = none.GenerateConnectionFiles();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Networkd.network is nil");
}

TEST_F(NetworkdTest, StaleWifiServicesMatchTheExactInstance) {
  std::string wants = tmp / "etc/systemd/system/multi-user.target.wants";
  // Only wlan1 is configured. wlan10 begins with the same letters and must still count as stale,
  // both wlan1 units stay, and ssh.service is not a Wi-Fi unit.
  for (const char* unit : {"hostapd@wlan1.service", "hostapd@wlan10.service", "wpa_supplicant@wlan0.service",
                           "wpa_supplicant@wlan1.service", "hostapd.service", "ssh.service"}) {
    WriteText(wants + "/" + unit, "");
  }
  // A drop-in directory with a similar name. No call for wlan7 is expected, so it is not taken for
  // a unit.
  std::filesystem::create_directories(wants + "/hostapd@wlan7.service.d");
  StandIns si;
  // Fails for "disable hostapd.service" alone and succeeds for every other call. The expected
  // calls hold no stop for that unit, since its disable failed.
  si.Add("systemctl", "[ \"$2\" != hostapd.service ] || [ \"$1\" != disable ] || exit 1");
  networkd::cleanWlanNotInCfg(tmp.path(), {"wlan1"});
  // A set, because a directory listing has no fixed order. The order of disable and stop is
  // therefore not checked here.
  std::set<std::string> calls;
  for (const auto& c : si.Calls()) calls.insert(c);
  EXPECT_EQ(calls, (std::set<std::string>{"systemctl disable hostapd@wlan10.service", "systemctl stop hostapd@wlan10.service",
                                          "systemctl disable wpa_supplicant@wlan0.service",
                                          "systemctl stop wpa_supplicant@wlan0.service", "systemctl disable hostapd.service"}));
  // The instance is the text between "@" and ".service", whatever stands before the "@". A unit
  // without "@" gives an empty instance, which is not among the configured names, so
  // hostapd.service above is treated as stale.
  EXPECT_EQ(networkd::UnitInstance("hostapd@wlan0.service"), "wlan0");
  EXPECT_EQ(networkd::UnitInstance("wpa_supplicant-nl80211@wlan0.service"), "wlan0");
  EXPECT_EQ(networkd::UnitInstance("hostapd.service"), "");
}

TEST_F(NetworkdTest, ApplyRunsTheServiceCommandsInOrder) {
  Vorifcfg rec(tmp.path());
  load(rec, tmp.path());
  StandIns si;
  for (const char* p : {"ip", "sync", "brctl"}) si.Add(p);
  // Answers "enabled" to is-enabled. The closing "exit 0" is needed because the failed test would
  // otherwise make the other commands return 1.
  si.Add("systemctl", "[ \"$1\" = is-enabled ] && echo enabled; exit 0");
  ASSERT_FALSE(rec.Apply());
  // The order matters. The vxlan and veth links go first, so that the networkd restart can create
  // them afresh. wlan0 is a station and gets wpa_supplicant, wlan1 is an access point and gets
  // hostapd, and the disabled wlan2 is switched off. Last, the WAN ports eth0 and eth2 are taken
  // out of each bridge, while the LAN port eth1 stays.
  std::vector<std::string> want = {
      "ip link delete vx0", "ip link delete vx1", "ip link delete vor0", "ip link delete vt0",
      "systemctl restart systemd-networkd", "systemctl is-enabled vorbond.service", "systemctl restart vorbond.service",
      "systemctl enable wpa_supplicant@wlan0", "systemctl restart wpa_supplicant@wlan0",
      "systemctl enable hostapd@wlan1", "systemctl restart hostapd@wlan1",
      "systemctl disable wpa_supplicant@wlan2", "systemctl stop wpa_supplicant@wlan2", "sync",
      "brctl delif br-lan0 eth0", "brctl delif br-lan0 eth2", "brctl delif br-x eth0", "brctl delif br-x eth2"};
  EXPECT_EQ(si.Calls(), want);

  // A disabled data plane is not restarted; a failing Wi-Fi command ends the pass after sync.
  si.ClearCalls();
  // The first command naming wpa_supplicant@wlan0 is its enable, which prints two lines and exits
  // with 5.
  si.Add("systemctl", "[ \"$1\" = is-enabled ] && echo disabled; [ \"$2\" = wpa_supplicant@wlan0 ] && { echo bad; echo unit; exit 5; }; exit 0");
  zu::Error e = rec.Apply();
  ASSERT_TRUE(e);
  // The two output lines are joined without their line breaks, and the exit status follows after a
  // comma.
  EXPECT_EQ(e.text(), "badunit,exit status 5");
  auto calls = si.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl restart vorbond.service"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl enable hostapd@wlan1"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync"), 1);

  // A failed networkd restart stops before the Wi-Fi services, after sync.
  si.ClearCalls();
  // Every restart fails, and the first one in the sequence is that of systemd-networkd.
  si.Add("systemctl", "[ \"$1\" = restart ] && exit 1; exit 0");
  EXPECT_TRUE(rec.Apply());
  calls = si.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl enable wpa_supplicant@wlan0"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync"), 1);
}
