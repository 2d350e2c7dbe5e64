// Two built vorbond daemons, a client with three WAN links and an aggregation server, on the
// bonding network of tools/bondnet (namespaces, private trees, the emulator between them).
// Needs root.
#include <gtest/gtest.h>

#include <string>

#include "bondnet/bondnet.h"

namespace {

using vortest::BondNet;
using vortest::Role;

constexpr const char* kAllSendable = "sendable_tunnels_num 3";

TEST(Bond, TunnelsOverEveryLinkBecomeSendableAndComeBackAfterAServerRestart) {
  BondNet net;
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string cli_before = net.HostState(Role::kClient), srv_before = net.HostState(Role::kServer);
  ASSERT_TRUE(net.Start(Role::kServer)) << net.error();
  ASSERT_TRUE(net.Start(Role::kClient)) << net.error();
  // The client's group reaches the server over all three links.
  ASSERT_TRUE(net.WaitSendable(3)) << net.Log(Role::kClient) << net.Log(Role::kServer);
  for (const char* ifname : {"wan1", "wan2", "wan3"}) {
    EXPECT_NE(net.Log(Role::kClient).find(std::string("ifname ") + ifname + ", is_sendable 0->1"), std::string::npos)
        << ifname;
  }

  // The server goes away: the client's tunnels stop being sendable; it comes back: they are
  // sendable again, without anything done at the client.
  EXPECT_EQ(net.Stop(Role::kServer), 0) << net.Log(Role::kServer);
  EXPECT_EQ(net.HostState(Role::kServer), srv_before);
  ASSERT_TRUE(BondNet::Eventually(
      [&] { return net.Count(Role::kClient, "peers[2,1] set is_sendable: is_sendable 1->0") >= 1; }))
      << net.Log(Role::kClient);
  const size_t ups = net.Count(Role::kClient, kAllSendable);
  ASSERT_TRUE(net.Start(Role::kServer)) << net.error();
  ASSERT_TRUE(net.WaitSendable(3, ups)) << net.Log(Role::kClient);

  EXPECT_EQ(net.Stop(Role::kClient), 0) << net.Log(Role::kClient);
  EXPECT_EQ(net.Stop(Role::kServer), 0) << net.Log(Role::kServer);
  EXPECT_EQ(net.HostState(Role::kClient), cli_before);
  EXPECT_EQ(net.HostState(Role::kServer), srv_before);
}

}  // namespace
