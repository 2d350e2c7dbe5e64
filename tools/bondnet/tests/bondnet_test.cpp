// The bonding network's links without the daemons: both ways of shaping carry frames, change
// at run time and count them; the namespaces go with the object.  Needs root.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bondnet/bondnet.h"
#include "common/process.h"

namespace {

using vortest::BondNet;

// The largest round-trip time of a ping's replies, in ms.
double max_rtt(const std::string& out) {
  std::regex re("time=([0-9.]+) ms");
  double best = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) best = std::max(best, std::stod((*it)[1]));
  return best;
}

TEST(BondNet, KernelAndEmulatedLinksCarryCountAndChangeAtRunTime) {
  vortest::BondNetOptions o;
  o.tag = "bnt";
  o.links[0].rate_kbit = 10000;
  o.links[1].delay_ms = 30;  // emulated
  o.links[2].wanemu = true;
  std::string name;
  {
    BondNet net(o);
    ASSERT_TRUE(net.ok()) << net.error();
    name = net.emu().name();
    auto ping = [&](int link) {
      return net.client().Run({"ping", "-c", "2", "-i", "0.2", "-W", "1", BondNet::ServerWan(link)});
    };
    for (int link = 1; link <= 3; link++) {
      const vortest::LinkCounters before = net.Counters(link);
      vor::ProcResult r = ping(link);
      ASSERT_TRUE(r.ok()) << link << r.out << r.err;
      if (link == 2) {
        EXPECT_GE(max_rtt(r.out), 60.0) << r.out;
      }
      const vortest::LinkCounters after = net.Counters(link);
      EXPECT_GE(after.up_frames, before.up_frames + 2) << link;
      EXPECT_GE(after.down_frames, before.down_frames + 2) << link;
      EXPECT_EQ(after.lan_source_frames, 0u);
      ASSERT_TRUE(net.SetBlackhole(link, true)) << net.error();
      EXPECT_FALSE(ping(link).ok()) << link;
      ASSERT_TRUE(net.SetBlackhole(link, false)) << net.error();
      EXPECT_TRUE(ping(link).ok()) << link;
    }
    ASSERT_TRUE(net.SetDelay(3, 40)) << net.error();
    EXPECT_GE(max_rtt(ping(3).out), 80.0);
    EXPECT_FALSE(net.SetDelay(1, 10));  // the kernel shapes link 1: no delay there
    ASSERT_TRUE(net.SetLoss(1, 100) && net.SetRate(1, 0)) << net.error();
    EXPECT_FALSE(ping(1).ok());
    ASSERT_TRUE(net.SetLoss(1, 0)) << net.error();
    EXPECT_TRUE(ping(1).ok());
    // The internet host is reached from the server over wan1.
    EXPECT_TRUE(net.server().Run({"ping", "-c", "1", "-W", "1", BondNet::kInetHost}).ok());
  }
  EXPECT_EQ(vor::proc_run({"ip", "netns", "list"}).out.find(name), std::string::npos);
}

}  // namespace
