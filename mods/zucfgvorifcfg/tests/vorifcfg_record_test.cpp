// The network record file: loading, the derived values, validation and the exact saved form.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tempfix/temp_fixture.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

using namespace vor::ifcfg;
using vortest::ReadText;
using vortest::TempDir;
using vortest::WriteText;

namespace {

// netplan is reported absent throughout, so the renderer named in the record decides, unless a
// test sets it otherwise. The records are built inside the tests, because each needs its file
// written before Load.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { tools::SetNetplanPresent(false); }
  void TearDown() override { tools::SetNetplanPresent(std::nullopt); }
  std::string cfg() const { return tmp / "etc/vorifcfg/vorifcfg.json"; }
  TempDir tmp;
};

// The smallest record that loads without error here: with netplan absent, "networkd" is the
// renderer name that is accepted.
const char* kMinimal = R"({"network": {"renderer": "networkd", "version": 2}})";

}  // namespace

TEST_F(RecordTest, SavesExactFormWithNullsOmissionsAndMode) {
  // The input is chosen so that the saved text must differ from it: an unknown key, eth1 placed
  // before eth0, a zero route-metric, an SSID with angle brackets, an access point without mac_acl
  // and an empty vxlan group.
  WriteText(cfg(), R"({"network": {"renderer": "networkd", "version": 2, "unknown": 1,
    "ethernets": {"eth1": {"addresses": ["10.0.0.1/24"], "dhcp4": false, "optional": true,
       "routes": [], "nameservers": {"addresses": ["1.1.1.1"]}, "is_wan": true,
       "dhcp4-overrides": {"route-metric": 0}},
     "eth0": {"dhcp4": true}},
    "wifis": {"wlan0": {"enable": true, "access-points": {"<lab>": {"auth": {"key-management": "psk",
       "password": "secret123"}, "mode": "ap", "channel": 6}}}},
    "vxlans": {"vx0": {"id": 7, "enable": false, "group": "", "dst_port": 4789}}}})",
            0600);
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  ASSERT_FALSE(rec.saveJson());
  rec.Unload();
  const std::string want = R"({
  "network": {
    "renderer": "networkd",
    "version": 2,
    "ethernets": {
      "eth0": {
        "addresses": null,
        "dhcp4": true,
        "optional": false,
        "routes": null,
        "nameservers": {
          "addresses": null
        },
        "is_wan": false
      },
      "eth1": {
        "addresses": [
          "10.0.0.1/24"
        ],
        "dhcp4": false,
        "dhcp4-overrides": {},
        "optional": true,
        "routes": [],
        "nameservers": {
          "addresses": [
            "1.1.1.1"
          ]
        },
        "is_wan": true
      }
    },
    "wifis": {
      "wlan0": {
        "enable": true,
        "access-points": {
          "\u003clab\u003e": {
            "auth": {
              "key-management": "psk",
              "password": "secret123"
            },
            "mode": "ap",
            "channel": 6,
            "mac_acl": "deny",
            "hidden": false
          }
        },
        "dhcp4": false,
        "optional": false
      }
    },
    "bridges": null,
    "vxlans": {
      "vx0": {
        "id": 7,
        "enable": false,
        "group": "239.1.1.1",
        "dst_port": 4789
      }
    }
  }
})";
  // The comparison is byte for byte, so the two-space indent and the missing final newline are
  // part of the form.
  EXPECT_EQ(ReadText(cfg()), want);
  EXPECT_EQ(vortest::ModeOf(cfg()), 0600u);
}

TEST_F(RecordTest, NewFileIsCreatedOwnerOnly) {
  // Nothing exists below the root yet and Load is not called, so Save has to create the directory
  // as well as the file. Only the file is owner-only; the directory stays readable.
  Vorifcfg rec(tmp.path());
  rec.Network.renderer = "networkd";
  ASSERT_FALSE(rec.Save());
  EXPECT_EQ(vortest::ModeOf(cfg()), 0600u);
  EXPECT_EQ(vortest::ModeOf(tmp / "etc/vorifcfg"), 0755u);
  // The unset version is written as 0, ethernets and bridges are written as null, and the empty
  // wifis, veths and vxlans are left out.
  EXPECT_EQ(ReadText(cfg()), "{\n  \"network\": {\n    \"renderer\": \"networkd\",\n    \"version\": 0,\n"
                             "    \"ethernets\": null,\n    \"bridges\": null\n  }\n}");
}

TEST_F(RecordTest, RendererChoice) {
  struct Case {
    bool netplan;
    const char* renderer;
    // The two kinds of result can share one column because a renderer name never looks like an
    // error text.
    const char* want;  // renderer name, or the load error
  } cases[] = {
      {true, "NetworkManager", "netplan"},
      {false, "networkd", "networkd"},
      {false, "NetworkManager", "unsupport renderer: NetworkManager"},
      {false, "", "unsupport renderer: "},
  };
  for (const auto& c : cases) {
    // The answer has to be set before Load, which makes the choice. With netplan present the name
    // in the record does not matter: "NetworkManager" gives the netplan renderer, but without
    // netplan it is an error.
    tools::SetNetplanPresent(c.netplan);
    WriteText(cfg(), std::string(R"({"network": {"renderer": ")") + c.renderer + R"("}})");
    // Each record goes out of scope at the end of its pass, before the next one loads.
    Vorifcfg rec(tmp.path());
    zu::Error e = rec.Load();
    std::string got = e ? e.text() : rec.Renderer()->Name();
    EXPECT_EQ(got, c.want) << c.renderer;
    EXPECT_EQ(rec.Network.renderer, c.renderer);  // the record keeps what was read
  }
}

TEST_F(RecordTest, DecodeErrorsAreReturned) {
  // In order: a number where a string belongs, a channel beyond its range, a fraction for an
  // integer, a negative value for an unsigned field, and a text that breaks off. Just the presence
  // of an error is checked here.
  const char* bad[] = {
      R"({"network": {"renderer": 5}})",
      R"({"network": {"wifis": {"w": {"access-points": {"s": {"channel": 70000}}}}}})",
      R"({"network": {"version": 1.5}})",
      R"({"network": {"vxlans": {"v": {"id": -1}}}})",
      R"({"network": )",
  };
  for (const char* text : bad) {
    WriteText(cfg(), text);
    Vorifcfg rec(tmp.path());
    EXPECT_TRUE(rec.Load()) << text;
  }
  // A missing file is an error as well, not an empty record.
  Vorifcfg missing((tmp / "nowhere"));
  EXPECT_TRUE(missing.Load());
}

// Numbers: integers within the field's range are read, anything else names the field.
TEST(RecordDecode, NumberRangesAndMessages) {
  // The accepted row sits on the limits: 65535 is 2^16-1, 4294967295 is 2^32-1 and the version is
  // -2^63. The refused ones go one step past, such as 65536, or are written as 2.0, which is
  // refused although its value is whole. The message gives the path with the map key in it, as in
  // network.vxlans.v.id.
  struct Case {
    const char* network;
    const char* want;  // empty: read
  } cases[] = {
      {R"("vxlans": {"v": {"dst_port": 65535, "id": 4294967295}}, "version": -9223372036854775808)", ""},
      {R"("vxlans": {"v": {"dst_port": 65536}})",
       "json: cannot unmarshal number 65536 into field network.vxlans.v.dst_port of type uint16"},
      {R"("vxlans": {"v": {"id": 4294967296}})",
       "json: cannot unmarshal number 4294967296 into field network.vxlans.v.id of type uint32"},
      {R"("vxlans": {"v": {"id": -1}})", "json: cannot unmarshal number -1 into field network.vxlans.v.id of type uint32"},
      {R"("vxlans": {"v": {"id": 2.0}})", "json: cannot unmarshal number 2.0 into field network.vxlans.v.id of type uint32"},
      {R"("version": 9223372036854775808)",
       "json: cannot unmarshal number 9223372036854775808 into field network.version of type int"},
      {R"("version": "2")", "json: cannot unmarshal string into field network.version of type int"},
  };
  for (const auto& c : cases) {
    network::Network net;
    zu::Error e = network::DecodeNetworkFile(std::string(R"({"network": {)") + c.network + "}}", net);
    // Without an error the text is empty, so one comparison serves both outcomes.
    EXPECT_EQ(e.text(), c.want) << c.network;
  }
}

TEST_F(RecordTest, SwitchFlagAndStationAclOnLoad) {
  // The bridge and the vxlan disagree on purpose: br-switch0 has a port while vx0 is disabled.
  WriteText(cfg(), R"({"network": {"renderer": "networkd",
    "bridges": {"br-switch0": {"interfaces": ["eth1"]}},
    "wifis": {"wlan1": {"access-points": {"home": {"auth": {}}}}},
    "vxlans": {"vx0": {"enable": false}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  // The flag reads as on, so it does not follow the enable value of vx0.
  EXPECT_TRUE(rec.GetSwitchConfig());
  // A station gets no access list policy, unlike a hotspot, for which loading fills in "deny".
  EXPECT_EQ(rec.Network.wifis["wlan1"].access_points->at("home").mac_acl, "");
}

TEST_F(RecordTest, HotspotListsComeFromTheSharedFiles) {
  // The file mixes blank lines, a padded address, an exact repeat, the same address in capitals
  // and one written with dashes. No deny file is created, so that list must come out empty without
  // failing the load.
  WriteText(tmp / "etc/hostapd/hostapd.accept",
            "\n aa:bb:cc:dd:ee:ff \naa:bb:cc:dd:ee:ff\nAA:BB:CC:DD:EE:FF\n\naa-bb-cc-dd-ee-01\n");
  WriteText(cfg(), R"({"network": {"renderer": "networkd",
    "wifis": {"wlan0": {"access-points": {"a": {"mode": "ap"}, "b": {}}},
              "wlan1": {"access-points": {"c": {}}}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  const auto& aps = *rec.Network.wifis["wlan0"].access_points;
  // Surrounding spaces are trimmed, the exact repeat is dropped and the form with dashes is
  // skipped, but the capitals count as another entry. "b" has no mode of its own and still gets
  // the list, because "a" makes wlan0 a hotspot interface; wlan1 has no such access point and gets
  // none.
  for (const char* ssid : {"a", "b"}) {
    EXPECT_EQ(aps.at(ssid).accept_macs, (network::Strings{"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"}));
    EXPECT_TRUE(aps.at(ssid).deny_macs.empty());
  }
  EXPECT_TRUE(rec.Network.wifis["wlan1"].access_points->at("c").accept_macs.empty());
}

TEST(MacTest, IsValidMac) {
  // Both letter cases are accepted, but the form is strict: six pairs joined by colons. The
  // trailing space below is refused, so a caller has to trim a line before asking.
  EXPECT_TRUE(networkd::IsValidMac("00:1a:2B:3c:4D:5e"));
  for (const char* bad : {"00:1a:2b:3c:4d:5e ", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f", "00-1a-2b-3c-4d-5e", "",
                          "0g:1a:2b:3c:4d:5e"}) {
    EXPECT_FALSE(networkd::IsValidMac(bad)) << bad;
  }
}

TEST_F(RecordTest, CheckValidMessages) {
  // An empty want means the record is valid. Several rows form pairs around a limit: a /31 bridge
  // passes with its DHCP server disabled and fails with it enabled, and a hotspot pass phrase of 7
  // characters fails where 8 pass. " inexist in vxlans" starts with a space because the missing
  // vxlan name before it is empty.
  struct Case {
    const char* network;
    const char* want;
  } cases[] = {
      {R"("ethernets": {"e0": {"addresses": ["10.0.0.1"]}})", "e0.addresses err: invalid CIDR address: 10.0.0.1"},
      {R"("ethernets": {"e0": {"routes": [{"to": "default", "via": "default"}]}})", "e0.routes invalid address: default"},
      {R"("ethernets": {"e0": {"nameservers": {"addresses": ["8.8.8"]}}})", "e0.nameservers invalid address: 8.8.8"},
      {R"("bridges": {"br0": {"addresses": ["10.0.0.300/24"]}})", "br0.addresses err:invalid CIDR address: 10.0.0.300/24"},
      {R"("bridges": {"br0": {"addresses": ["10.0.0.1/31"], "dhcp-server": {"enable": true}}})",
       "when mask is 31 or 32, dhcp cannot be enable"},
      {R"("bridges": {"br0": {"addresses": ["10.0.0.1/31"], "dhcp-server": {"enable": false}}})", ""},
      {R"("veths": {"v0": {"peer": {"name": "v0"}}})", "v0: veth peer's name can't be same with veth"},
      {R"("veths": {"v0": {"mtu": 1400, "peer": {"name": "v1", "mtu": 1500}}})",
       "mtu 1400 and 1500:veth peer's mtu must be same with veth's mtu"},
      {R"("veths": {"v0": {"arp": true, "peer": {"name": "v1"}}})", "veth's arp can't be true"},
      {R"("veths": {"v0": {"peer": {"name": "v1"}}})", " inexist in vxlans"},
      {R"("veths": {"v0": {"peer": {"name": "v1"}, "vxlan": "vx0"}}, "vxlans": {"vx0": {}})", ""},
      // Values that would break a generated file.
      {"\"ethernets\": {\"e0\": {\"addresses\": [\"10.0.0.1/24\\nDNS=6.6.6.6\"]}}",
       "e0.addresses err: invalid CIDR address: 10.0.0.1/24\nDNS=6.6.6.6"},
      {"\"bridges\": {\"br0\": {\"ip-masquerade\": \"yes\\n[Network]\"}}",
       "network.bridges.br0.ip-masquerade: control character not allowed"},
      {R"("bridges": {"br0": {"interfaces": ["eth0/x"]}})", "network.bridges.br0.interfaces[0]: invalid interface name \"eth0/x\""},
      {R"("ethernets": {"a-name-of-16-chr": {}})", "network.ethernets.a-name-of-16-chr: invalid interface name \"a-name-of-16-chr\""},
      {R"("wifis": {"wlan0": {"enable": true, "access-points": {"ap": {"mode": "ap", "auth": {"password": "1234567"}}}}})",
       "network.wifis.wlan0.access-points.ap.auth.password: hotspot pass phrase must be 8 to 63 characters or 64 hexadecimal digits"},
      // 64 hexadecimal digits are the key itself; 64 other characters are neither form.
      {R"("wifis": {"wlan0": {"enable": true, "access-points": {"ap": {"mode": "ap", "auth": {"password": ")"
       "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef" R"("}}}}})",
       ""},
      {R"("wifis": {"wlan0": {"enable": true, "access-points": {"ap": {"mode": "ap", "auth": {"password": ")"
       "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdeg" R"("}}}}})",
       "network.wifis.wlan0.access-points.ap.auth.password: hotspot pass phrase must be 8 to 63 characters or 64 hexadecimal digits"},
      {R"("wifis": {"wlan0": {"enable": true, "access-points": {"ap": {"mode": "ap", "auth": {"password": "12345678"}}}}})", ""},
      {R"("wifis": {"wlan0": {"enable": true, "access-points": {"say \"hi\"": {"auth": {"password": "12345678"}}}}})",
       "network.wifis.wlan0.access-points.say \"hi\": '\"' not allowed"},
      {R"("wifis": {"wlan0": {"enable": true, "access-points": {"home": {"auth": {"password": "pass\"word1"}}}}})",
       "network.wifis.wlan0.access-points.home.auth.password: '\"' not allowed"},
  };
  for (const auto& c : cases) {
    // The values are set after loading, as a request would set them.
    WriteText(cfg(), kMinimal);
    // A fresh record for each case keeps the values of one row from reaching the next, since
    // decoding adds to what the record already holds.
    Vorifcfg rec(tmp.path());
    ASSERT_FALSE(rec.Load()) << c.network;
    // Decoding itself must succeed, so that the error tested below comes from CheckValid and not
    // from the parser.
    ASSERT_FALSE(network::DecodeNetworkFile(std::string(R"({"network": {)") + c.network + "}}", rec.Network));
    zu::Error e = rec.CheckValid();
    EXPECT_EQ(e ? e.text() : "", c.want) << c.network;
    if (e) {
      // A failed Save leaves the file as it was.
      std::string before = ReadText(cfg());
      // Save runs the same checks and has to refuse before it touches the file.
      EXPECT_TRUE(rec.Save());
      EXPECT_EQ(ReadText(cfg()), before);
      // One refused row carries this pass phrase beside a bad SSID; the message may name the field
      // but must not repeat the secret.
      EXPECT_EQ(e.text().find("12345678"), std::string::npos);
    }
  }
}

// Interface names: the kernel's rules, without what networkd's Name= match or a command's
// options would read otherwise.
TEST(RecordChecks, InterfaceNames) {
  // Bytes above ASCII are allowed, as in the accented name, but the last bad name holds a Unicode
  // line separator and is refused. The length limit counts bytes: 15 fit and the sample name has
  // 16. A leading dash could be read as an option, and '!', '*', '?' and '[' have a meaning in a
  // Name= match.
  for (const char* ok : {"eth0", "br-lan0", "wlan0.5", "a_b", "x@y", "caf\xc3\xa9"}) EXPECT_TRUE(network::IsValidIfname(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a-name-of-16-chr", "eth0/x", "eth:0", "et h", "!vwan0", "eth*", "eth?", "eth[0]",
                          "-i", "-eth0", "eth\\", "e\"t", "e't", "a\tb", "a\xe2\x80\xa8z"}) {
    EXPECT_FALSE(network::IsValidIfname(bad)) << bad;
  }
}

// One stored invalid value does not block unrelated changes; a new invalid value is refused.
TEST_F(RecordTest, AStoredInvalidValueBlocksOnlyItself) {
  vortest::StandIns si;
  si.Add("systemctl");
  si.Add("bash");
  si.Add("sync");
  si.Add("iptables");
  si.Add("iptables-save");
  si.Add("iptables-restore");
  si.Add("brctl");
  // Two values are invalid from the start: the pass phrase has 7 characters, and ip-masquerade
  // ends in one backslash once the JSON escape is read. In a unit file a backslash at the end of a
  // line joins the next line to it.
  WriteText(cfg(), R"({"network": {"renderer": "networkd", "version": 2,
    "ethernets": {"eth0": {"addresses": ["10.0.0.1/24"], "is_wan": true}, "eth1": {}},
    "wifis": {"wlan1": {"enable": true, "access-points": {"hot": {"mode": "ap", "auth": {"password": "1234567"}}}}},
    "bridges": {"br-lan0": {"interfaces": ["eth1"], "addresses": ["192.168.1.1/24"], "ip-masquerade": "ipv4\\"}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  // The stored short pass phrase and the unit value ending in '\\' stay as they are: an
  // unrelated change is saved, rendered and applied without them.
  auto eths = rec.EthConfig();
  eths["eth0"].addresses = network::Strings{"10.0.0.2/24"};
  zu::Error e = rec.SaveEthernets(eths);
  ASSERT_FALSE(e) << e.text();
  EXPECT_NE(ReadText(cfg()).find("10.0.0.2/24"), std::string::npos);
  EXPECT_NE(ReadText(cfg()).find("1234567"), std::string::npos);  // kept for the user to mend
  std::string units = tmp / "etc/systemd/network/";
  EXPECT_NE(ReadText(units + "01-vorifcfg-eth0.network").find("Address=10.0.0.2/24"), std::string::npos);
  std::string br = ReadText(units + "01-vorifcfg-br-lan0.network");
  // Just the bad setting is left out of the unit; the bridge keeps its address. For the hotspot
  // the whole hostapd file is left out.
  EXPECT_EQ(br.find("IPMasquerade"), std::string::npos) << br;
  EXPECT_NE(br.find("Address=192.168.1.1/24"), std::string::npos) << br;
  EXPECT_FALSE(vortest::Exists(tmp / "etc/hostapd/wlan1.conf"));
  // A new invalid value is refused where it is set, and nothing is written.
  std::string before = ReadText(cfg());
  auto bad = rec.EthConfig();
  // The value differs from the good one by a final backslash, which shows that the leniency for
  // stored values does not extend to new ones.
  bad["eth0"].addresses = network::Strings{"10.0.0.3/24\\"};
  e = rec.SaveEthernets(bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "eth0.addresses err: invalid CIDR address: 10.0.0.3/24\\");
  EXPECT_EQ(ReadText(cfg()), before);
  // Mending the stored value works as any change (a request works on a fresh load).
  rec.Unload();
  // The first record has to be unloaded before this, or Load would wait on the lock in the same
  // thread.
  Vorifcfg again(tmp.path());
  ASSERT_FALSE(again.Load());
  auto aps = again.ApConfig();
  // Eight characters is the shortest length accepted, so the hostapd file that was held back
  // before can now be written.
  aps["wlan1"].access_points->at("hot").auth.password = "12345678";
  e = again.SaveApConfig(aps);
  ASSERT_FALSE(e) << e.text();
  EXPECT_NE(ReadText(tmp / "etc/hostapd/wlan1.conf").find("wpa_passphrase=12345678"), std::string::npos);
}

// Files that hold secrets are 0600 after every write, also over a looser existing file.
TEST_F(RecordTest, SecretFilesAreOwnerOnlyOnEveryWrite) {
  // Every file in this test exists beforehand with a mode that others can read. A mode given only
  // at creation would leave them that way, so the writer must set it on existing files too.
  WriteText(cfg(), R"({"network": {"renderer": "networkd", "version": 2,
    "wifis": {"wlan0": {"enable": true, "access-points": {"home": {"auth": {"key-management": "psk", "password": "12345678"}}}},
              "wlan1": {"enable": true, "access-points": {"hot": {"mode": "ap", "auth": {"password": "hotspot-pass"}}}}}}})",
            0644);
  WriteText(tmp / "etc/wpa_supplicant/wpa_supplicant-wlan0.conf", "old", 0644);
  WriteText(tmp / "etc/hostapd/wlan1.conf", "old", 0664);
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  ASSERT_FALSE(rec.saveJson());
  EXPECT_EQ(vortest::ModeOf(cfg()), 0600u);
  vortest::StandIns si;
  si.Add("systemctl");
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  EXPECT_EQ(vortest::ModeOf(tmp / "etc/wpa_supplicant/wpa_supplicant-wlan0.conf"), 0600u);
  EXPECT_EQ(vortest::ModeOf(tmp / "etc/hostapd/wlan1.conf"), 0600u);
  rec.Unload();
  WriteText(tmp / "etc/netplan/50-cloud-init.yaml", "old", 0644);
  // The override is switched before the second Load, so np gets the netplan renderer for the same
  // record. The YAML file carries the Wi-Fi pass phrases as well and needs the same mode.
  tools::SetNetplanPresent(true);
  si.Add("netplan");
  Vorifcfg np(tmp.path());
  ASSERT_FALSE(np.Load());
  ASSERT_FALSE(np.Renderer()->GenerateConnectionFiles());
  EXPECT_EQ(vortest::ModeOf(tmp / "etc/netplan/50-cloud-init.yaml"), 0600u);
}

// The second Load is seen waiting on the lock (no sleeping) and goes on after Unload.
TEST_F(RecordTest, LoadHoldsTheModuleLockUntilUnload) {
  WriteText(cfg(), kMinimal);
  Vorifcfg first(tmp.path());
  ASSERT_FALSE(first.Load());
  // The flag is atomic because one thread sets it while the other reads it.
  std::atomic<bool> second_loaded{false};
  std::thread t([&] {
    Vorifcfg second(tmp.path());
    EXPECT_FALSE(second.Load());
    second_loaded = true;
    second.Unload();
  });
  while (zu::ModuleLockWaiting("zucfgvorifcfg") == 0) std::this_thread::yield();
  // A waiter has been counted by now, so the thread really is at the lock. Without that wait the
  // flag could be false simply because the thread had not started.
  EXPECT_FALSE(second_loaded.load());
  // Unload has to come before join: the thread cannot end while this record holds the lock.
  first.Unload();
  t.join();
  EXPECT_TRUE(second_loaded.load());
}

TEST_F(RecordTest, FailedLoadKeepsTheLock) {
  // The root does not exist, so both loads fail, yet the lock is held all the same. A caller must
  // therefore call Unload after a failed Load too.
  Vorifcfg rec((tmp / "missing"));
  EXPECT_TRUE(rec.Load());
  std::atomic<bool> got{false};
  std::thread t([&] {
    Vorifcfg other((tmp / "missing"));
    EXPECT_TRUE(other.Load());
    got = true;
    other.Unload();
  });
  while (zu::ModuleLockWaiting("zucfgvorifcfg") == 0) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  rec.Unload();
  t.join();
  EXPECT_TRUE(got.load());
  // The waiter must be taken off the count once it gets the lock, or a later test that polls the
  // count would go on too early.
  EXPECT_EQ(zu::ModuleLockWaiting("zucfgvorifcfg"), 0u);
}
