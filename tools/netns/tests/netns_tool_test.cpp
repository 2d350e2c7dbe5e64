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
  EXPECT_FALSE(std::ifstream("/run/netns/" + name).good());
}
