// The traffic monitor's windows: first window from zero, interfaces that become WAN,
// windows without traffic, and counters that go back when an interface is made again.
#include <gtest/gtest.h>

#include "voragent/agent.h"

namespace voragent {
namespace {

std::string Dump(const std::vector<zuprotocol::Traffic>& v) {
  std::string s;
  for (const auto& t : v) {
    zu::ojson j;
    zuprotocol::to_json(j, t);
    s += j.dump() + "\n";
  }
  return s;
}

TEST(VoragentTraffic, WindowsAreBackToBackAndACounterResetCountsFromZero) {
  TrafficTable t;
  t["wan0"] = TrafficStatistics{{"wan0", 0, 0, 100}, {"wan0", 0, 0, 100}, "wan"};
  UpdateTraffic(t, {{"lo", 5, 5}, {"wan0", 1000, 3000}, {"eth9", 50, 60}}, 101);
  UpdateTraffic(t, {{"lo", 9, 9}, {"wan0", 1500, 3500}, {"eth9", 70, 90}}, 220);
  // The first window counts from zero; eth9 becomes WAN now and is reported from the next one.
  EXPECT_EQ(Dump(TakeTraffic(t, {"wan0", "eth9", "gone0"})),
            R"({"ifname":"wan0","beginTime":100,"endTime":220,"uploadConsume":1500,"downloadConsume":3500})"
            "\n");
  // wan0 was made again: its counters start over below the window's start.
  UpdateTraffic(t, {{"wan0", 200, 10}, {"eth9", 80, 90}}, 340);
  EXPECT_EQ(Dump(TakeTraffic(t, {"wan0", "eth9"})),
            R"({"ifname":"wan0","beginTime":220,"endTime":340,"uploadConsume":200,"downloadConsume":10})"
            "\n"
            R"({"ifname":"eth9","beginTime":220,"endTime":340,"uploadConsume":10,"downloadConsume":0})"
            "\n");
  // No traffic in a window: nothing reported.
  UpdateTraffic(t, {{"wan0", 200, 10}, {"eth9", 80, 90}}, 460);
  EXPECT_EQ(Dump(TakeTraffic(t, {"wan0", "eth9"})), "");
}

}  // namespace
}  // namespace voragent
