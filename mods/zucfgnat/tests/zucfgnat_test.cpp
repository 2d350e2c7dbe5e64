/*
 * Drives the NAT record editor against files under a temporary root and a systemctl whose calls
 * are recorded. The cases follow a record from Load through Verify and the saving calls back to
 * the file, comparing file text and error messages exactly. Several start from one stored text and
 * one valid record, change a single value and look at the outcome. Where a change is refused, the
 * file must stay byte for byte the same and no service command may run.
 */
#include <gtest/gtest.h>

#include "tempfix/editor_fixture.h"
#include "tempfix/temp_fixture.h"
#include "zucfgnat/nat.h"

namespace zucfgnat {
namespace {


// Leaves out the dnat rules and reserved ports, so a load has to supply empty lists. The DMZ
// switch is on while dmz.enable is off, which shows that the two are separate values. The layout
// differs from what Save writes, so even a rewrite of equal values would change the file.
const char kStored[] = R"({"snat": {"enable": true, "rules": [{"enable": true, "subnet_ip": "10.0.0.0", "netmask_len": 24}],
  "port_range": {"start_port": 12000, "end_port": 50000}},
 "dnat": {"enable": false, "enable_dmz": true,
  "dmz": {"enable": false, "dmz_ip": "192.168.1.9", "dev_id": 5, "dmz_dev_id": 5}}})";

// The text Save must produce from kStored: two-space indentation, the missing lists written as [],
// and no newline at the end.
const char kGolden[] = R"({
  "snat": {
    "enable": true,
    "rules": [
      {
        "enable": true,
        "subnet_ip": "10.0.0.0",
        "netmask_len": 24
      }
    ],
    "port_range": {
      "start_port": 12000,
      "end_port": 50000
    }
  },
  "dnat": {
    "enable": false,
    "reserved_outer_ports": [],
    "rules": [],
    "enable_dmz": true,
    "dmz": {
      "enable": false,
      "dmz_ip": "192.168.1.9",
      "dev_id": 5,
      "dmz_dev_id": 5
    }
  }
})";

class NatTest : public vortest::EditorTest {
 protected:
  // Each call gives a new editor on the same file, so a second one can read back what the first
  // one stored.
  Nat Make() { return NewEditor<Nat>(File(&Nat::path, "var/vor/nat.json")); }
  // A record that passes every check.
  static Nat Good() {
    Nat n = Nat::New();
    n.snat.enable = true;
    n.snat.rules = {{true, "10.8.0.0", 24}};
    // Outer ports must lie below start_port, so 12000 leaves room for the 8080 rule.
    n.snat.port_range = {12000, 50000};
    n.dnat.enable = true;
    n.dnat.reserved_outer_ports = {22};
    n.dnat.rules = {{8080, {18, "192.168.1.10", 80}}};
    // The last value, dmz_dev_id, stays 0. That passes while enable_dmz is off; tests that turn
    // the switch on need a device from elsewhere, such as the stored record.
    n.dnat.dmz = {true, "192.168.1.20", 7, 0};
    return n;
  }
};

TEST_F(NatTest, RoundTripWritesEveryMemberInOrder) {
  root.Write("var/vor/nat.json", kStored);
  Nat n = Make();
  ASSERT_FALSE(n.Load());
  EXPECT_TRUE(n.dnat.rules.empty());
  EXPECT_TRUE(n.dnat.reserved_outer_ports.empty());
  ASSERT_FALSE(n.Save());
  n.Unload();
  EXPECT_EQ(root.Read("var/vor/nat.json"), kGolden);
}

TEST_F(NatTest, LoadFailuresAreReturnedAsTheyCome) {
  Nat n = Make();
  // The message comes back without a prefix from the editor, so the file error is the whole text.
  EXPECT_EQ(n.Load().text(), "open " + n.path + ": no such file or directory");
  n.Unload();
  // 300 does not fit the uint8 field, so decoding fails before the limit of 32 on prefix lengths
  // can matter.
  root.Write("var/vor/nat.json", R"({"snat": {"rules": [{"netmask_len": 300}]}})");
  EXPECT_EQ(n.Load().text(), "json: cannot unmarshal number 300 into field snat.rules.netmask_len of type uint8");
  n.Unload();
}

TEST_F(NatTest, VerifyMessagesInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Nat&);
    const char* error;  // empty: passes
  } cases[] = {
      {"good", [](Nat&) {}, ""},
      {"subnet text", [](Nat& n) { n.snat.rules[0].subnet_ip = "10.8.0"; }, "nat.snat.rules.subnet_ip wrong format: 10.8.0"},
      {"host bits", [](Nat& n) { n.snat.rules[0] = {true, "192.168.1.5", 24}; },
       "nat.snat.rules wrong fomat: 192.168.1.5/24,correct format: 192.168.1.0/24"},
      {"length 33", [](Nat& n) { n.snat.rules[0].netmask_len = 33; },
       "nat.snat.rules.netmask_len.33 must be less than or equal to 32"},
      {"range 10000", [](Nat& n) { n.snat.port_range = {10000, 10000}; n.dnat.rules[0].outer_port = 9999; }, ""},
      {"range 9999", [](Nat& n) { n.snat.port_range = {9999, 20000}; },
       "start_port must be great than 10000 && end_port must be less than 65535 && start_port must be less than or "
       "equal to end_port"},
      {"range reversed", [](Nat& n) { n.snat.port_range = {20000, 19999}; },
       "start_port must be great than 10000 && end_port must be less than 65535 && start_port must be less than or "
       "equal to end_port"},
      {"inner address", [](Nat& n) { n.dnat.rules[0].inner_sock_addr.address = "host"; },
       " nat.dnat.rules.inner_sock_addr.address wrong format: host"},
      {"outer at start", [](Nat& n) { n.dnat.rules[0].outer_port = 12000; },
       "dnat.rules.outerport 12000 can't be great than 12000"},
      {"outer below start", [](Nat& n) { n.dnat.rules[0].outer_port = 11999; }, ""},
      {"outer repeated", [](Nat& n) { n.dnat.rules.push_back({8080, {19, "192.168.1.11", 80}}); },
       "dnat.rules.outerport 8080 repeated"},
      {"target repeated", [](Nat& n) { n.dnat.rules.push_back({8081, {18, "192.168.1.10", 80}}); },
       "dnat.rule pid.address.port 18.192.168.1.10.80 repeated"},
      {"dmz off, empty ip", [](Nat& n) { n.dnat.dmz = {false, "", 0, 0}; }, "nat.dnat.dmz.dmz_ip wrong format: "},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next.
    Nat n = Good();
    c.change(n);
    // Success gives an empty text, so passing and failing cases share this one comparison.
    EXPECT_EQ(n.Verify().text(), c.error) << c.what;
  }
}

TEST_F(NatTest, SaveNatConfKeepsStoredDmzSwitchAndDevice) {
  root.Write("var/vor/nat.json", kStored);
  Nat n = Make();
  ASSERT_FALSE(n.Load());
  Nat given = Good();
  // These two values contradict the stored ones (on, device 5), and the stored ones must win.
  given.dnat.enable_dmz = false;
  given.dnat.dmz.dmz_dev_id = 0;
  ASSERT_FALSE(n.SaveNatConf(given));
  n.Unload();
  // A second editor reads the file again, so the comparison covers what was written and not what n
  // still holds in memory.
  Nat back = Make();
  ASSERT_FALSE(back.Load());
  back.Unload();
  // Everything except the switch and the device comes from the given record.
  Nat want = Good();
  want.dnat.enable_dmz = true;
  want.dnat.dmz.dmz_dev_id = 5;
  EXPECT_TRUE(back == want);
  EXPECT_EQ(systemctl.Calls().back(), "restart vorbond.service");
}

TEST_F(NatTest, RefusesWhatTheDataPlaneRefusesBeforeWriting) {
  struct Case {
    const char* what;
    void (*change)(Nat&);
    const char* error;
  } cases[] = {
      {"ipv6 subnet", [](Nat& n) { n.snat.rules[0] = {true, "2001:db8::", 32}; },
       "nat.snat.rules.subnet_ip 2001:db8:: must be an IPv4 address"},
      {"51 snat rules", [](Nat& n) { n.snat.rules.resize(51, n.snat.rules[0]); },
       "nat.snat.rules length 51 can't be great than 50"},
      {"51 dnat rules",
       [](Nat& n) {
         // Outer and inner ports both run from 100 to 150, so no rule repeats another, none is
         // reserved and all stay below 12000. The count of 51 is then the one thing wrong.
         n.dnat.rules.clear();
         for (uint16_t i = 0; i < 51; ++i) n.dnat.rules.push_back({uint16_t(100 + i), {18, "192.168.1.10", uint16_t(100 + i)}});
       },
       "nat.dnat.rules length 51 can't be great than 50"},
      {"101 reserved", [](Nat& n) { n.dnat.reserved_outer_ports.assign(101, 1); },
       "nat.dnat.reserved_outer_ports length 101 can't be great than 100"},
      {"outer 0", [](Nat& n) { n.dnat.rules[0].outer_port = 0; }, "nat.dnat.rules.outer_port can't be 0"},
      {"outer reserved", [](Nat& n) { n.dnat.rules[0].outer_port = 22; }, "nat.dnat.rules.outer_port 22 is reserved"},
      {"device 0", [](Nat& n) { n.dnat.rules[0].inner_sock_addr.dev_id = 0; },
       "nat.dnat.rules.inner_sock_addr.dev_id 0 out of range [1, 65535]"},
      {"device 65536", [](Nat& n) { n.dnat.rules[0].inner_sock_addr.dev_id = 65536; },
       "nat.dnat.rules.inner_sock_addr.dev_id 65536 out of range [1, 65535]"},
      {"inner any", [](Nat& n) { n.dnat.rules[0].inner_sock_addr.address = "0.0.0.0"; },
       "nat.dnat.rules.inner_sock_addr.address 0.0.0.0 must be an IPv4 address other than 0.0.0.0"},
      {"inner ipv6", [](Nat& n) { n.dnat.rules[0].inner_sock_addr.address = "fd00::5"; },
       "nat.dnat.rules.inner_sock_addr.address fd00::5 must be an IPv4 address other than 0.0.0.0"},
      {"inner port 0", [](Nat& n) { n.dnat.rules[0].inner_sock_addr.port = 0; },
       "nat.dnat.rules.inner_sock_addr.port can't be 0"},
      {"dmz ipv6 while on", [](Nat& n) { n.dnat.dmz.dmz_ip = "fd00::9"; }, "nat.dnat.dmz.dmz_ip fd00::9 must be an IPv4 address"},
  };
  for (const auto& c : cases) {
    // Written anew for each case. The stored switch matters because SaveNatConf keeps it: it makes
    // the DMZ checks apply although Good() does not turn the DMZ on.
    root.Write("var/vor/nat.json", kStored);  // stored: enable_dmz on, dmz_dev_id 5
    systemctl.ClearCalls();
    Nat n = Make();
    ASSERT_FALSE(n.Load());
    Nat given = Good();
    c.change(given);
    EXPECT_EQ(n.SaveNatConf(given).text(), c.error) << c.what;
    n.Unload();
    // The refusal has to come before the write, or the file would now have Save's layout.
    EXPECT_EQ(root.Read("var/vor/nat.json"), kStored) << c.what;
    // Not even the is-enabled query may run after a refusal.
    EXPECT_TRUE(systemctl.Calls().empty()) << c.what;
  }
  // With the stored DMZ switch on, a DMZ device of 0 is refused; with it off it is not read.
  root.Write("var/vor/nat.json", R"({"dnat": {"enable_dmz": true}})");
  // This stored record has no DMZ device, so nothing replaces the 0 in Good() and the range check
  // fails.
  Nat n = Make();
  ASSERT_FALSE(n.Load());
  EXPECT_EQ(n.SaveNatConf(Good()).text(), "nat.dnat.dmz.dmz_dev_id 0 out of range [1, 65535]");
  n.Unload();
  // An empty object leaves the switch off, and the same record is now accepted.
  root.Write("var/vor/nat.json", "{}");
  ASSERT_FALSE(n.Load());
  EXPECT_FALSE(n.SaveNatConf(Good()));
  n.Unload();
}

TEST_F(NatTest, TunnelSubnetMovesOrIsAppendedWithoutRestart) {
  root.Write("var/vor/nat.json", kStored);
  Nat n = Make();
  ASSERT_FALSE(n.Load());
  ASSERT_FALSE(n.SaveTunAddrWithoutApply("10.0.0.1/24", "10.8.0.1/24"));
  EXPECT_EQ(n.snat.rules, (std::vector<SnatRule>{{true, "10.8.0.0", 24}}));
  ASSERT_FALSE(n.SaveTunAddrWithoutApply("10.1.0.1/24", "10.9.0.1/16"));
  EXPECT_EQ(n.snat.rules, (std::vector<SnatRule>{{true, "10.8.0.0", 24}, {false, "10.9.0.0", 16}}));
  // An address without a prefix length is an error.
  EXPECT_EQ(n.SaveTunAddrWithoutApply("10.1.0.1", "10.9.0.1/16").text(), "invalid CIDR address: 10.1.0.1");
  n.Unload();
  EXPECT_NE(root.Read("var/vor/nat.json").find("\"subnet_ip\": \"10.9.0.0\",\n        \"netmask_len\": 16"),
            std::string::npos);
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(NatTest, ApplyLeavesAMaskedServiceAlone) {
  // A masked service counts as success: Apply asks for the state, then stops without a restart.
  systemctl.SetState("masked", 1);
  Nat n = Make();
  EXPECT_FALSE(n.Apply());
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"is-enabled vorbond.service"});
  systemctl.SetState("enabled", 0);
  // With the service enabled the restart does run, and its exit status becomes the error.
  systemctl.SetRestartStatus(1);
  EXPECT_EQ(n.Apply().text(), "exit status 1");
}

}  // namespace
}  // namespace zucfgnat
