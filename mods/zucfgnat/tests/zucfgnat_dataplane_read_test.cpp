// What the management side writes to nat.json, the data plane reads: a record saved by
// zucfgnat passes the data plane's repair and strict read with the same values.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "VorNAT/VorNATConfig.h"
#include "tempfix/temp_fixture.h"
#include "zucfgnat/nat.h"

namespace {

TEST(ZucfgnatDataPlaneRead, SavedRecordIsReadBack) {
  vortest::TempRoot root;
  zucfgnat::Nat n = zucfgnat::Nat::New();
  n.path = root.Path("var/vor/nat.json");
  // Ports and addresses go in as host values and dotted text here; the checks below read them back
  // in the form the data plane holds.
  n.snat.enable = true;
  // The second rule is switched off but must still arrive, since rules_num is expected to be 2.
  n.snat.rules = {{true, "10.8.0.0", 24}, {false, "224.0.0.0", 4}};
  n.snat.port_range = {13000, 40000};
  n.dnat.enable = true;
  n.dnat.reserved_outer_ports = {22};
  n.dnat.rules = {{8080, {18, "192.168.1.10", 80}}, {2222, {19, "192.168.2.3", 22}}};
  n.dnat.enable_dmz = true;
  n.dnat.dmz = {true, "192.168.1.20", 7, 7};
  ASSERT_FALSE(n.Save());

  // g_info is global, so it is reset to keep values set elsewhere in the process out of this test.
  g_info = {};
  g_info.local_dev_id = 1;
  vor_nat_config_default_set(AGG_ROLE_SERVER, inet_addr("10.0.0.0"));
  VorNATConfig c{};
  ConfigReadResult res;
  ASSERT_EQ(vor_nat_config_read_file(&c, n.path.c_str(), root.Path("run/nat.json").c_str(), &res), CONFIG_READ_OK)
      << res.message;
  // ASSERT rather than EXPECT, because the lines below index the rules.
  ASSERT_EQ(c.snat.rules_num, 2u);
  EXPECT_EQ(c.snat.rules[0].subnet_ip, inet_addr("10.8.0.0"));
  EXPECT_EQ(c.snat.rules[0].netmask_len, 24u);
  // The data plane struct holds ports in network byte order, hence ntohs; addresses are compared
  // directly because inet_addr already yields that order.
  EXPECT_EQ(ntohs(c.snat.port_range.start_port), 13000);
  ASSERT_EQ(c.dnat.rules_num, 2u);
  EXPECT_EQ(ntohs(c.dnat.rules[1].outer_port), 2222);
  EXPECT_EQ(c.dnat.rules[1].inner_sock_addr.dev_id, 19);
  EXPECT_EQ(c.dnat.rules[1].inner_sock_addr.address, inet_addr("192.168.2.3"));
  EXPECT_EQ(ntohs(c.dnat.rules[1].inner_sock_addr.port), 22);
  ASSERT_EQ(c.dnat.reserved_outer_ports_num, 1u);
  EXPECT_TRUE(c.dnat.enable_dmz);
  EXPECT_EQ(c.dnat.dmz.dmz_dev_id, 7);
  EXPECT_EQ(c.dnat.dmz.dmz_ip, inet_addr("192.168.1.20"));
}

}  // namespace
