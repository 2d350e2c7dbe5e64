// The real vorcell with two modules at once, one per driver, each on its own pty and
// interface: a Quectel RM520N-GL and a SIMCom A7600C.
#include <gtest/gtest.h>

#include <fstream>

#include "cell_lab.h"
#include "modem/dial.h"

namespace {

using namespace std::chrono_literals;
using celllab::Lab;

TEST(VorcellSimcom, TwoModemsOnePerDriver) {
  Lab lab;
  auto& q = lab.AddModem("RM520N-GL");
  auto& s = lab.AddModem("A7600C", ",\"apnEnable\":true,\"apnAuth\":{\"apn\":\"cmnet\",\"user\":\"u\",\"password\":\"pw-9f3k\",\"auth\":2}");
  std::string why;
  ASSERT_TRUE(lab.Start(&why)) << why;

  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) {
    const auto& st = j["data"]["status"];
    return st.size() == 2 && st[0]["state"] == "DialUped" && st[1]["state"] == "DialUped";
  }, 90s)) << lab.Log();
  ASSERT_TRUE(s.WaitForCommand("at+cpsi?", 2, 30s));
  if (const char* out = std::getenv("VORCELL_WRITE_GOLDEN")) {
    std::ofstream f(out);
    for (const auto& l : celllab::TranscriptUntil(s.Transcript(), "> \"at\"")) f << l << "\n";
  }
  // The SIMCom dialogue: the USB network mode is switched on the first pass, the machine
  // starts over, then defines the context with the APN, authenticates and dials by DHCP.
  EXPECT_EQ(celllab::TranscriptUntil(s.Transcript(), "> \"at\""), celllab::Golden("simcom_a7600c.txt"));
  EXPECT_TRUE(q.WaitForCommand("at+qrsrp", 1, 30s));

  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) {
    const auto& st = j["data"]["status"];
    return st[0]["ifname"] == "wwan1" && st[1]["ifname"] == "wwan2" && st[1]["rat"] == "LTE" && st[1]["rsrp"] == -80 &&
           st[1]["band"] == 0 && st[1]["operator"] == "ChinaUnicom";
  }, 30s));
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/imsi", [](const zu::ojson& j) { return j["data"]["imsis"].size() == 2; }, 30s));
  ASSERT_TRUE(lab.WaitLog("ping 10.77.2.1 -I wwan2 -c 1 -W 2->ok", 1, 30s)) << lab.Log();
  ASSERT_TRUE(lab.WaitLog("ping 10.77.1.1 -I wwan1 -c 1 -W 2->ok", 1, 30s)) << lab.Log();
  // The APN password never reaches vorcell's output.
  EXPECT_EQ(lab.Log().find("pw-9f3k"), std::string::npos);

  // The SIMCom module gone and back.
  s.HangUp();
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return j["data"]["status"][1]["state"] == "ATdevChecking" || j["data"]["status"][1]["state"] == "Initializing"; }, 60s)) << lab.Log();
  ASSERT_TRUE(s.Reopen());
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return j["data"]["status"][1]["state"] == "DialUped"; }, 90s)) << lab.Log();

  EXPECT_EQ(lab.Stop(), 0);
  EXPECT_TRUE(modem::FindExact({"udhcpc", "-Rfi", "wwan2"}).empty());
  EXPECT_EQ(vortest::ModeOf(lab.dir() + "/logs/udhcpc/wwan2.log") & 0777, 0600u);
}

}  // namespace
