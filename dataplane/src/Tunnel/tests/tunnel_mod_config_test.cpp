// The tunnel module's configuration checks: the settings and message versions through
// their descriptors, the module's own fields, and each configured peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "Tunnel/TunnelMod.h"
#include "Tunnel/tests/tunnel_test_util.h"

namespace {

using namespace tunnel_test;

// Checks the verdicts of the configuration validators with tables of cases. Module cases start
// from one complete configuration and change a single setting through a callback, so a wrong
// verdict points at that setting; peer cases are built from zero out of the table's columns.
// Nothing is started or connected: each configuration is only passed to a check. The pool
// environment registered here is set up before the first test runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(false));

const TunnelNetInfoLink kLinks[2] = {{"wan0", 3, NET_DEV_LAYER_L2}, {"wan1", 4, NET_DEV_LAYER_L2}};
const NetDevIOConfigInfo kIO[2] = {{NET_DEV_IO_PACKET, 1, 4u << 20, true}, {NET_DEV_IO_PACKET, 1, 4u << 20, true}};

// The starting point of the module cases, so it has to be valid itself, which the "complete" case
// proves. The links and I/O settings are pointers to arrays at namespace scope, so they still hold
// after the return by value.
TunnelModConfig valid_config() {
  TunnelModConfig c{};
  c.dev_id = 1;
  // The group times are 10 and 100 ms; raising the minimum to 200 in a case puts it above the
  // maximum.
  c.info.tunnel = TunnelConfigInfo{40, false, true, 10, 100};
  c.info.io = TunnelIOConfigInfo{htons(8888), false};
  c.info.firewall.access_control[TUNNEL_FIREWALL_IN].apply_op = TUNNEL_FIREWALL_ALLOW;
  c.info.group = TunnelGroupConfigInfo{TUNNEL_GROUP_LINK_DIFF, 1000, 500};
  c.info.lines_num = 2;
  c.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
  c.links = kLinks;
  c.links_num = 2;
  // With the device pointers left zero, this is the only source of packet I/O, so clearing it
  // leaves the module with neither.
  c.link_io = kIO;
  return c;
}

TEST(TunnelModConfig, SettingsPassTheirDescriptors) {
  struct Case {
    const char* name;
    std::function<void(TunnelModConfig*)> change;
    bool valid;
  };
  const Case cases[] = {
      {"complete", [](TunnelModConfig*) {}, true},
      {"base_loss_pm above 1000", [](TunnelModConfig* c) { c->info.tunnel.base_loss_pm = 1001; }, false},
      {"group time min above max", [](TunnelModConfig* c) { c->info.tunnel.msg_group_timeout_min_ms = 200; }, false},
      {"group time 0", [](TunnelModConfig* c) { c->info.tunnel.msg_group_timeout_min_ms = 0; }, false},
      {"sendable timeout 0", [](TunnelModConfig* c) { c->info.group.is_sendable_timeout_ms = 0; }, false},
      {"unknown group alg", [](TunnelModConfig* c) { c->info.group.alg = static_cast<TunnelGroupAlg>(7); }, false},
      {"unknown firewall op",
       [](TunnelModConfig* c) {
         c->info.firewall.access_control[TUNNEL_FIREWALL_IN].apply_op = static_cast<TunnelFirewallOp>(9);
       },
       false},
      {"no lines", [](TunnelModConfig* c) { c->info.lines_num = 0; }, false},
      {"more lines than workers", [](TunnelModConfig* c) { c->info.lines_num = 64; }, false},
      {"unknown message version",
       [](TunnelModConfig* c) { c->msg_ver.group_send = static_cast<GroupSendMsgVer>(9); }, false},
      {"versions that do not answer each other",
       [](TunnelModConfig* c) { c->msg_ver.group_recv = GROUP_RECV_MSG_V0; }, false},
      {"dev_id 0", [](TunnelModConfig* c) { c->dev_id = 0; }, false},
      {"no links", [](TunnelModConfig* c) { c->links_num = 0; }, false},
      {"17 links", [](TunnelModConfig* c) { c->links_num = 17; }, false},
      {"neither devices nor I/O", [](TunnelModConfig* c) { c->link_io = nullptr; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new copy for each case, or the faults of earlier rows would pile up and hide a check that
    // no longer works.
    TunnelModConfig c = valid_config();
    k.change(&c);
    EXPECT_EQ(tunnel_mod_config_is_valid(&c), k.valid);
  }
  EXPECT_FALSE(tunnel_mod_config_is_valid(nullptr));
}

TEST(TunnelModConfig, PeersPassTheirDescriptor) {
  struct Case {
    const char* name;
    uint16_t dev_id;
    uint32_t addrs_num;
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"two addresses", 2, 2, "10.0.0.2", true},
      {"a host name", 2, 1, "peer.example", true},
      {"peer id 0", 0, 1, "10.0.0.2", false},
      {"own id", 1, 1, "10.0.0.2", false},
      {"17 addresses", 2, 17, "10.0.0.2", false},
      {"bad address", 2, 1, "-x", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TunnelPeerConfigInfo p{};
    p.dev_id = k.dev_id;
    p.sock_addrs_num = k.addrs_num;
    // Fills the array by its own size, not by the count under test, so the row with 17 addresses
    // writes nothing out of bounds.
    for (SockAddr& a : p.sock_addrs) {
      snprintf(a.address, sizeof(a.address), "%s", k.address);
      a.port = htons(8888);
    }
    // The 1 is the device's own id: a peer with id 1 is refused, one with id 2 passes.
    EXPECT_EQ(tunnel_peer_config_is_valid(&p, 1), k.valid);
  }
  TunnelIOConfigInfo io{htons(8888), true};
  EXPECT_TRUE(tunnel_io_config_is_valid(&io));
  EXPECT_FALSE(tunnel_io_config_is_valid(nullptr));
}

}  // namespace
