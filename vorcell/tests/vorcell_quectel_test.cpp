// The real vorcell with a simulated Quectel RM520N-GL: from a cold module to a connected
// data link, the MQTT topics, and the recovery paths.
#include <gtest/gtest.h>

#include <fstream>

#include "cell_lab.h"
#include "modem/dial.h"

namespace {

using namespace std::chrono_literals;
using celllab::Lab;

bool StateIs(const zu::ojson& j, size_t k, const std::string& state) {
  const auto& s = j["data"]["status"];
  return s.is_array() && s.size() > k && s[k]["state"] == state;
}

TEST(VorcellQuectel, ColdModuleToDataLinkAndRecoveries) {
  Lab lab;
  auto& sim = lab.AddModem("RM520N-GL");
  std::string why;
  ASSERT_TRUE(lab.Start(&why)) << why;

  // Cold module to a connected link: the status reaches "DialUped".
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return StateIs(j, 0, "DialUped"); }, 60s))
      << lab.Log();
  // The exact AT dialogue up to the first pass of the supervision loop.
  ASSERT_TRUE(sim.WaitForCommand("at+qrsrp", 1, 30s));
  if (const char* out = std::getenv("VORCELL_WRITE_GOLDEN")) {
    std::ofstream f(out);
    for (const auto& l : celllab::TranscriptUntil(sim.Transcript(), "> \"at+qrsrp\"")) f << l << "\n";
  }
  EXPECT_EQ(celllab::TranscriptUntil(sim.Transcript(), "> \"at+qrsrp\""), celllab::Golden("quectel_rm520n_gl.txt"));
  // The dial program got the interface and the operator's APN; the link check pinged the
  // carrier's address through the modem's interface.
  EXPECT_NE(vortest::ReadText(lab.dial_log()).find("-i wwan1 -s 3gnet"), std::string::npos);
  ASSERT_TRUE(lab.WaitLog("ping 10.77.1.1 -I wwan1 -c 1 -W 2->ok", 1, 30s)) << lab.Log();

  // Status and IMSI bodies.
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) {
    const auto& s = j["data"]["status"][0];
    return j["role"] == "vorcell" && j["cmd"] == "network_modem_status" && s["ifname"] == "wwan1" && s["operator"] == "ChinaUnicom" &&
           s["rat"] == "LTE" && s["band"] == 3 && s["rsrp"] == -85 && s["rsrps"].is_array();
  }, 30s));
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/imsi", [](const zu::ojson& j) { return j["data"]["imsis"][0] == "460011234567890"; }, 30s));
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status/speed", [](const zu::ojson& j) { return j["data"]["speed"][0]["ifname"] == "wwan1"; }, 30s));
  ASSERT_TRUE(lab.WaitMsg("report/network/modem/status", [](const zu::ojson&) { return true; }, 30s));

  // The one-time messages wait for the cloud link; "0" keeps them back.
  lab.Publish(lab.prefix() + "msg/connection/state", "0");
  std::this_thread::sleep_for(500ms);
  for (const auto& m : lab.Messages()) EXPECT_EQ(m.topic.find("modem/imei"), std::string::npos);
  lab.Publish(lab.prefix() + "msg/connection/state", "1");
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/imei", [](const zu::ojson& j) { return j["data"]["imeis"][0] == "861234567890123"; }, 30s, true));
  ASSERT_TRUE(lab.WaitMsg("notify/network/modem/revision", [](const zu::ojson& j) { return j["data"]["revisions"][0] == "RM520NGLAAR03A03M4G"; }, 30s, true));
  {
    // Once per run, in this order, the revision on both topics as one message.
    std::vector<celllab::Msg> once;
    for (const auto& m : lab.Messages())
      if (m.topic.find("modem/imei") != std::string::npos || m.topic.find("modem/revision") != std::string::npos) once.push_back(m);
    ASSERT_EQ(once.size(), 3u);
    EXPECT_EQ(once[0].topic, lab.prefix() + "msg/network/modem/imei");
    EXPECT_EQ(once[1].topic, lab.prefix() + "msg/network/modem/revision");
    EXPECT_EQ(once[2].topic, lab.prefix() + "notify/network/modem/revision");
    EXPECT_EQ(once[1].payload, once[2].payload);
  }
  auto retained = lab.Retained(lab.prefix() + "msg/network/modem/#");
  int imei = 0, rev = 0;
  for (const auto& m : retained) {
    imei += m.topic == lab.prefix() + "msg/network/modem/imei";
    rev += m.topic == lab.prefix() + "msg/network/modem/revision";
  }
  EXPECT_EQ(imei, 1);
  EXPECT_EQ(rev, 1);

  // Registration lost: the serving cell has no technology until it comes back.
  sim.SetRegistered(false);
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return j["data"]["status"][0]["rat"] == ""; }, 30s));
  sim.SetRegistered(true);
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return j["data"]["status"][0]["rat"] == "LTE"; }, 30s));

  // The link check failing: six failed pings in a row give the data path up, the dial
  // program is stopped and the machine starts over.  The status is a sample taken every
  // (scaled) second, and state 0 lasts only as long as the interface lookup, so a status
  // may never show it: the start-over is read from the log, where every step of the
  // machine names its state.
  std::vector<std::string> seen = {"ping 10.77.1.1 -I wwan1 -c 1 -W 2 exit status 1",
                                   "stop " + lab.dir() + "/bin/quectel-CM -i wwan1 -s 3gnet", "go quectel wwan1 stoped",
                                   "MSTAT_INIT,MSTAT_CHECK_IFNAME_CHANGE"};
  ASSERT_TRUE(lab.Carrier(1, "iptables -A INPUT -p icmp -j DROP"));
  ASSERT_TRUE(lab.WaitLog("Down count:5", 1, 60s)) << lab.Log();
  ASSERT_TRUE(lab.WaitLogInOrder("Down count:5", seen, 30s)) << lab.Log();
  EXPECT_EQ(lab.LogCount("Down count:6"), 0);
  ASSERT_TRUE(lab.Carrier(1, "iptables -D INPUT -p icmp -j DROP"));
  // Connected again through a new run of the dial program: the link check passes again.
  // (A status that says "DialUped" may still be one sent before the start-over.)
  seen.insert(seen.end(), {"go quectel wwan1 started", "ping 10.77.1.1 -I wwan1 -c 1 -W 2->ok"});
  ASSERT_TRUE(lab.WaitLogInOrder("Down count:5", seen, 60s)) << lab.Log();
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return StateIs(j, 0, "DialUped"); }, 30s)) << lab.Log();

  // SIM removed: the supervision loop fails, the soft reset runs, the SIM is waited for.
  int soft = lab.LogCount("MSTAT_SOFTRESET");
  sim.SetSim(vortest::ModemSim::Sim::Absent);
  ASSERT_TRUE(lab.WaitLog("MSTAT_SOFTRESET", soft + 1, 60s)) << lab.Log();
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return StateIs(j, 0, "SimChecking"); }, 60s)) << lab.Log();
  sim.SetSim(vortest::ModemSim::Sim::Ready);
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return StateIs(j, 0, "DialUped"); }, 60s)) << lab.Log();

  // The module gone (the pty hung up): soft resets fail, the hard reset cleans up, the
  // machine waits for an AT device; the module back on a new pty: connected again.
  sim.HangUp();
  ASSERT_TRUE(lab.WaitLog("hardReset() Function Not implementated", 1, 60s)) << lab.Log();
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return StateIs(j, 0, "ATdevChecking"); }, 30s)) << lab.Log();
  ASSERT_TRUE(sim.Reopen());
  ASSERT_TRUE(lab.WaitMsg("msg/network/modem/status", [](const zu::ojson& j) { return StateIs(j, 0, "DialUped"); }, 60s)) << lab.Log();

  // Stop: exit status 0, the dial program is gone.
  EXPECT_EQ(lab.Stop(), 0);
  EXPECT_TRUE(modem::FindExact({lab.dir() + "/bin/quectel-CM", "-i", "wwan1", "-s", "3gnet"}).empty());
  EXPECT_NE(lab.Log().find("stoped"), std::string::npos);
  // The dial program's log is a private file.
  EXPECT_EQ(vortest::ModeOf(lab.dir() + "/logs/qws/wwan1.log") & 0777, 0600u);
}

TEST(VorcellQuectel, SettingsFailureExitsNonZero) {
  Lab lab;
  lab.settings_text = "{\"logLevel\":\"x\"}";
  std::string why;
  ASSERT_TRUE(lab.Start(&why)) << why;
  // The process ends by itself; Stop only collects the status.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lab.Stop(), 1) << lab.Log();
  EXPECT_NE(lab.Log().find("settings: "), std::string::npos) << lab.Log();
}

}  // namespace
