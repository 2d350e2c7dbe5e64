/*
 * Checks the namespace helpers against the real ip tool, so it needs the right to create
 * namespaces. Links are veth pairs, whose one end has a carrier only while the other is up.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "netns/netns.h"

TEST(NetnsTool, EnterRunsCommandsInsideAndDeletesAfter) {
  std::string name;
  {
    vortest::Netns a("tool");
    ASSERT_TRUE(a.ok()) << a.error();
    name = a.name();
    ASSERT_TRUE(a.Sh("ip link add vt0 type veth peer name vt1")) << a.error();
    {
      vortest::NetnsEnter in(a);
      ASSERT_TRUE(in.ok());
      auto r = vor::proc_run({"ip", "-o", "link", "show", "vt0"});
      EXPECT_TRUE(r.ok()) << r.err;
    }
    auto host = vor::proc_run({"ip", "-o", "link", "show", "vt0"});
    EXPECT_FALSE(host.ok());  // back in the host namespace
  }
  // The inner scope has ended, so the destructor has deleted the namespace and its name must be
  // gone.
  EXPECT_FALSE(std::ifstream("/run/netns/" + name).good());
}

TEST(NetnsTool, WaitLinksUpWaitsForTheCarrierOfEveryLink) {
  vortest::Netns a("toolup");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(a.Sh("ip link add vt0 type veth peer name vt1 && ip link set vt0 up")) << a.error();
  // vt0 is up but has no carrier while its peer is down: not operationally up.
  EXPECT_FALSE(a.WaitLinksUp({"vt0"}, std::chrono::milliseconds(0)));
  EXPECT_NE(a.error().find("vt0"), std::string::npos) << a.error();
  // A link that does not exist is reported as down, not skipped.
  EXPECT_FALSE(a.WaitLinksUp({"nosuch"}, std::chrono::milliseconds(0)));
  ASSERT_TRUE(a.Sh("ip link set vt1 up")) << a.error();
  EXPECT_TRUE(a.WaitLinksUp({"vt0", "vt1"})) << a.error();
}
