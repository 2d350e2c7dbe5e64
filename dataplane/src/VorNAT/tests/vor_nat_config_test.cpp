// /var/vor/nat.json: the default by role, the repair of the older DMZ switch, the strict
// read's messages, the missing file, and the NAT globals with their refusal of device ids
// that the tunnel subnet cannot hold.
#include "ConfigInfo/GlobalConfigInfo.h"
#include "VorNAT/VorNATConfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "tempfix/temp_fixture.h"

namespace {

// Gives each test its own temporary root and a server's default, so files and settings do not leak
// from one test into the next.
struct NatFile : ::testing::Test {
  vortest::TempRoot root;
  VorNATConfig config{};
  ConfigReadResult res;

  void SetUp() override {
    g_info = {};
    // The strict-read cases use device 1 as the local device and device 7 as the remote one;
    // changing this id would defeat the two "not equal local_dev_id" cases.
    g_info.local_dev_id = 1;
    vor_nat_config_default_set(AGG_ROLE_SERVER, inet_addr("10.0.0.0"));
  }
  // With null no file is written, so the read meets whatever is already there: nothing at first,
  // or a file the test wrote itself.
  ConfigReadStatus Read(const char* text) {
    if (text != nullptr) root.Write("nat.json", text);
    return vor_nat_config_read_file(&config, root.Path("nat.json").c_str(), root.Path("run/nat.json").c_str(), &res);
  }
};

}  // namespace

TEST_F(NatFile, DefaultsByRole) {
  EXPECT_EQ(Read(nullptr), CONFIG_READ_PARSE_FAILED);
  EXPECT_TRUE(config.snat.enable);
  ASSERT_EQ(config.snat.rules_num, 3u);
  EXPECT_TRUE(config.snat.rules[0].enable);  // a server translates every destination
  EXPECT_EQ(config.snat.rules[1].subnet_ip, inet_addr("10.0.0.0"));
  EXPECT_EQ(config.snat.rules[1].netmask_len, 16u);
  EXPECT_EQ(config.snat.rules[2].subnet_ip, inet_addr("224.0.0.0"));
  EXPECT_EQ(ntohs(config.snat.port_range.start_port), 12000);
  EXPECT_EQ(ntohs(config.snat.port_range.end_port), 50000);
  EXPECT_TRUE(config.dnat.enable);
  // The fallback also has to write the effective copy, though no input file existed.
  EXPECT_TRUE(root.Exists("run/nat.json"));
  // A client translates nothing by default.
  vor_nat_config_default_set(AGG_ROLE_CLIENT, inet_addr("10.0.0.0"));
  // The input is still absent, because the previous read wrote only under run/. The new default
  // must therefore show in config.
  EXPECT_EQ(Read(nullptr), CONFIG_READ_PARSE_FAILED);
  for (uint32_t i = 0; i < config.snat.rules_num; i++) EXPECT_FALSE(config.snat.rules[i].enable);
  // Broken text must take the same path as an absent file.
  root.Write("nat.json", "{not json");
  EXPECT_EQ(Read(nullptr), CONFIG_READ_PARSE_FAILED);
}

TEST_F(NatFile, OlderDmzSwitchIsRepaired) {
  // The input names only the DMZ, so the assertions on dnat.enable and the three SNAT rules show
  // that missing fields come from the default, beside the moved switch.
  ASSERT_EQ(Read(R"({"dnat": {"dmz": {"enable": true, "dmz_dev_id": 7, "dmz_ip": "192.168.1.9"}}})"), CONFIG_READ_OK)
      << res.message;
  EXPECT_TRUE(config.dnat.enable_dmz);
  EXPECT_EQ(config.dnat.dmz.dmz_dev_id, 7);
  EXPECT_EQ(config.dnat.dmz.dmz_ip, inet_addr("192.168.1.9"));
  EXPECT_TRUE(config.dnat.enable);
  EXPECT_EQ(config.snat.rules_num, 3u);
  // Looks into the effective copy to see that the repaired key is what gets written; the tab after
  // the colon is part of the JSON printer's format.
  EXPECT_NE(root.Read("run/nat.json").find("\"enable_dmz\":\ttrue"), std::string::npos) << root.Read("run/nat.json");
}

// Each case breaks one constraint and leaves the rest valid, so the expected message can come from
// that check alone. The first case gives no SNAT section: its limit of 12000 is the default start
// port.
TEST_F(NatFile, StrictReadMessages) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"dnat": {"rules": [{"outer_port": 12000, "inner_sock_addr": {"dev_id": 7, "address": "192.168.1.2", "port": 80}}]}})",
       "expected .outer_port 12000 in [1 12000]"},
      {R"({"dnat": {"rules": [
          {"outer_port": 80, "inner_sock_addr": {"dev_id": 7, "address": "192.168.1.2", "port": 80}},
          {"outer_port": 81, "inner_sock_addr": {"dev_id": 7, "address": "192.168.1.2", "port": 81}},
          {"outer_port": 80, "inner_sock_addr": {"dev_id": 7, "address": "192.168.1.3", "port": 80}}]}})",
       "port conflicting: .items[0], .items[2], outer_port 80"},
      {R"({"dnat": {"reserved_outer_ports": [22, 80], "rules": [
          {"outer_port": 80, "inner_sock_addr": {"dev_id": 7, "address": "192.168.1.2", "port": 80}}]}})",
       "port must be reserved: .items[0], .items[1], outer_port 80"},
      {R"({"snat": {"rules": [{"enable": true, "subnet_ip": "10.1.2.0", "netmask_len": 16}]}})",
       "invalid subnet 10.1.2.0/16"},
      {R"({"snat": {"port_range": {"start_port": 40000, "end_port": 30000}}})", "port range error!!! 40000,30000"},
      {R"({"dnat": {"rules": [{"outer_port": 80, "inner_sock_addr": {"dev_id": 1, "address": "192.168.1.2", "port": 80}}]}})",
       "expected .inner_sock_addr.dev_id not equal local_dev_id"},
      {R"({"dnat": {"rules": [{"outer_port": 80, "inner_sock_addr": {"dev_id": 7, "address": "0.0.0.0", "port": 80}}]}})",
       ".address 0.0.0.0 expected not any"},
      {R"({"dnat": {"rules": [{"outer_port": 80, "inner_sock_addr": {"dev_id": 7, "address": "192.168.1.2", "port": 0}}]}})",
       ".port 0 expected not zero"},
      {R"({"dnat": {"enable_dmz": true, "dmz": {"dmz_dev_id": 1, "dmz_ip": "192.168.1.9"}}})",
       "expected .dmz_dev_id not equal local_dev_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.json), CONFIG_READ_INVALID) << c.json;
    // Searches for the message within the error, which may carry more text around it.
    EXPECT_NE(std::string(res.error).find(c.message), std::string::npos) << res.error;
  }
}

TEST(NatGlobals, DeviceIdsMustFitTheTunnelSubnet) {
  // Value-initialised on the heap, so the fields not set below are zero.
  auto c = std::make_unique<VorBondConfigInfo>();
  c->dev_id = 5;
  c->lan_mod.lans_num = 1;
  c->lan_mod.lans[0].tun.subnet = {inet_addr("10.0.0.0"), 16};
  c->tunnel_peers_num = 1;
  c->tunnel_peers[0].dev_id = 261;
  char err[128] = "";
  ASSERT_EQ(g_info_init(c.get(), err, sizeof err), 0) << err;
  EXPECT_EQ(g_info.tun_ip, inet_addr("10.0.0.5"));
  EXPECT_EQ(g_info.tun_remote_ip, inet_addr("10.0.1.5"));
  EXPECT_EQ(g_info.local_dev_id, 5);
  EXPECT_EQ(g_info.remote_dev_id, 261);
  // OR and sum would name different addresses: refused at start.
  c->lan_mod.lans[0].tun.subnet = {inet_addr("10.0.0.0"), 24};
  EXPECT_EQ(g_info_init(c.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, "tun subnet 10.0.0.0/24 cannot hold dev_id 261");
  // Here the length is sufficient, but the subnet address already has bit 4 set, which id 5 (4 +
  // 1) also uses. The own id is tested first, so it is the one reported.
  c->lan_mod.lans[0].tun.subnet = {inet_addr("10.0.0.4"), 16};
  EXPECT_EQ(g_info_init(c.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, "tun subnet 10.0.0.4/16 cannot hold dev_id 5");
}
