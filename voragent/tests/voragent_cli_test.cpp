// The built voragent against a real broker, the test playing the cloud (see agent_harness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent_harness.h"
#include "zuprotocol/zuprotocol.h"

using namespace std::chrono_literals;
using namespace voragent_test;  // NOLINT: the harness of these tests
using zu::ojson;

namespace {

// The envelope of a message the agent sent, without its fresh uuid and time.
void ExpectHead(const ojson& j, const std::string& cmd) {
  EXPECT_EQ(j.value("role", ""), "voragent") << j.dump();
  EXPECT_EQ(j.value("cmd", ""), cmd) << j.dump();
  EXPECT_EQ(j.value("uuid", "").size(), 36u) << j.dump();
  // The clock file holds small numbers in these tests, such as 3, so this bound fails if the
  // message time is taken from that file.
  EXPECT_GT(j.value("timestamp", 0), 1700000000) << j.dump();
}

TEST(VoragentCli, SettingsThatDoNotParseEndTheProgramWithAFailure) {
  AgentRun run;
  ASSERT_TRUE(run.broker().Start());
  // Start returns without waiting because it was given its own settings, so the early exit does
  // not fail it. WaitExit then collects the process, and the destructor has nothing left to stop.
  ASSERT_TRUE(run.Start({"DEVID=d1"}, "{not json"));
  EXPECT_EQ(run.WaitExit(10s), 1);
  EXPECT_NE(run.Log().find("voragent: settings /etc/voragent.json"), std::string::npos) << run.Log();
}

TEST(VoragentCli, WithoutALogLevelOnlyPanicsAreLoggedAndTheAgentStillWorks) {
  AgentRun run;
  run.File("etc/vor.json", R"({"role":"device"})");
  ASSERT_TRUE(run.broker().Start());
  ASSERT_TRUE(run.Start({"DEVID=d1"}, "{\"mqttPort\":" + std::to_string(run.broker().port()) +
                                          ",\"clockFile\":\"/mnt/work/clock\"}"));
  Cloud cloud(run.broker().port());
  bool answered = false;
  // Connect cannot be used here because it waits for a log line. Instead the clock moves on by 3 s
  // per try (3, 6, 9 and so on) and a hello follows, for at most 199 tries of 100 ms.
  for (int i = 1; i < 200 && !answered; ++i) {
    run.Advance(3 * i);
    cloud.Publish(T("cmd/hello"), Command("hello", ojson::object()));
    answered = cloud.WaitFor(T("cmd/hello/reply"), 1, 100ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_EQ(run.Log(), "");
}

TEST(VoragentCli, BootHandshakeSendsOneNotificationAndTheLogReports) {
  AgentRun run;
  run.File("etc/vor.json", R"({"area":"eu","role":"device","user":{"username":"a","password":"b"}})");
  run.File("etc/vor/provision.json",
           R"({"mqttAddr":"cloud.example:8883","mqttKey":"s3cret-key","aptSource":"deb https://pkg.example/vor bookworm main","ifname":"eth0"})",
           0600);
  run.File("var/log/vorinit.log", "done\n");
  // No update log: only the initialisation report follows the notification.
  run.StandIn("dpkg", "echo 'ii  vorbond  1.2.3-1  amd64  data plane'; echo 'ii  vorweb 2.0-4 amd64 web'");
  ASSERT_TRUE(run.Start());
  std::filesystem::last_write_time(run.work() + "/var/log/vorinit.log",
                                   std::filesystem::file_time_type::clock::now());
  Cloud cloud(run.broker().port());
  ASSERT_TRUE(run.Connect(cloud)) << run.Log();

  // The state becomes 1 twice. The second time must not bring another notification, which the size
  // of boots checks below.
  cloud.Publish(T("msg/connection/state"), "0", 1);
  cloud.Publish(T("msg/connection/state"), "1", 1);
  cloud.Publish(T("msg/connection/state"), "0", 1);
  cloud.Publish(T("msg/connection/state"), "1", 1);
  ASSERT_TRUE(cloud.WaitFor(T("report/log/system/init"), 1)) << run.Log();
  ASSERT_TRUE(run.WaitLog("msg/connection/state 1\n", 5s));
  // Everything is handled in order on one delivery task: the last "1" is done by now.
  cloud.Publish(T("cmd/hello"), Command("hello", ojson::object()));
  ASSERT_TRUE(cloud.WaitFor(T("cmd/hello/reply"), 1));

  auto boots = cloud.On(T("notify/boot"));
  ASSERT_EQ(boots.size(), 1u);
  const ojson& b = boots[0].json;
  ExpectHead(b, "dev_boot");
  EXPECT_EQ(b["data"].dump(),
            R"({"id":"d1","sw_versions":[{"name":"vorbond","version":"1.2.3-1"},{"name":"vorweb","version":"2.0-4"}],)"
            R"("mqttAddr":"cloud.example:8883","mqttKey":"s3cret-key","aptSource":"deb https://pkg.example/vor bookworm main","ifname":"eth0"})");
  auto logs = cloud.On(T("report/log/system/init"));
  ASSERT_EQ(logs.size(), 1u);
  ExpectHead(logs[0].json, "system_init");
  EXPECT_EQ(logs[0].json["uuid"], b["uuid"]);
  EXPECT_EQ(logs[0].json["Data"]["message"], "system initialize");
  EXPECT_EQ(logs[0].json["Data"]["ip"], "");
  EXPECT_EQ(logs[0].json["Data"]["result"], 0);
  EXPECT_GT(logs[0].json["Data"]["timestamp"].get<int64_t>(), 1700000000);
  EXPECT_TRUE(cloud.On(T("report/log/software/update")).empty());
  // The broker key is sent, but never logged.
  EXPECT_EQ(run.Log().find("s3cret-key"), std::string::npos);
}

// A device with three configuration files, which Up takes to the point where the boot notification
// has been sent. cloud is declared after run and so is destroyed first: its client stops while the
// broker is still there.
struct Booted {
  AgentRun run;
  std::unique_ptr<Cloud> cloud;
  std::string uuid;

  explicit Booted(const std::string& role = "device") {
    run.File("etc/vor.json", R"({"area":"eu","role":")" + role + R"("})");
    run.File("etc/vorbond.json", R"({"tunnel_peers":[]})");
    run.File("var/vor/firewall.json", "{\"rules\":[]}\n");
  }
  bool Up() {
    if (!run.Start()) return false;
    cloud = std::make_unique<Cloud>(run.broker().port());
    if (!run.Connect(*cloud)) return false;
    cloud->Publish(T("msg/connection/state"), "1", 1);
    if (!cloud->WaitFor(T("notify/boot"), 1)) return false;
    // Boot replies have to carry this uuid; the agent turns down others as invalid.
    uuid = cloud->On(T("notify/boot"))[0].json["uuid"];
    return true;
  }
  // Sends a boot reply and waits until the agent has handled it (hello answered after it).
  void Reply(int code, const std::string& with_uuid = "", const std::string& cmd = "dev_boot") {
    // Counted beforehand so that only the hello sent below can satisfy the wait. Messages are
    // handled in order, so its answer means that the boot reply is done.
    size_t hellos = cloud->On(T("cmd/hello/reply")).size();
    cloud->Publish(T("notify/boot/reply"), Command(cmd, ojson{{"code", code}}, with_uuid.empty() ? uuid : with_uuid));
    cloud->Publish(T("cmd/hello"), Command("hello", ojson::object()));
    cloud->WaitFor(T("cmd/hello/reply"), hellos + 1);
  }
  // Moves the clock and waits for `n` messages on `topic` in all.
  bool Tick(double to, const std::string& topic, size_t n) {
    run.Advance(to);
    // The count n is a total since Connect cleared the messages, not the number of new ones.
    return cloud->WaitFor(topic, n, 5s);
  }
};

TEST(VoragentCli, BootReplyCodeZeroReportsTheFilesEveryTenSecondsAndARepeatKeepsOneTask) {
  Booted d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  d.Reply(0, "6f1c3a55-0000-4000-8000-000000000000");  // an earlier process's uuid
  EXPECT_TRUE(d.run.WaitLog("invalid uuid \"6f1c3a55-0000-4000-8000-000000000000\""));
  d.Reply(0, "", "agg_boot");
  EXPECT_TRUE(d.run.WaitLog("invalid cmd \"agg_boot\""));
  d.Reply(0);
  d.Reply(0);  // the same code again: still one report every 10 s
  // Connect left the clock at 3, so the first report is due at 13 and the second at 23. A second
  // task started by the repeated code 0 would send extra reports and break the count of 2 below.
  ASSERT_TRUE(d.Tick(13, T("report/config"), 1)) << d.run.Log();
  ASSERT_TRUE(d.Tick(23, T("report/config"), 2));
  d.cloud->Publish(T("cmd/hello"), Command("hello", ojson::object()));
  d.cloud->WaitFor(T("cmd/hello/reply"), 4);
  auto reports = d.cloud->On(T("report/config"));
  ASSERT_EQ(reports.size(), 2u);
  ExpectHead(reports[0].json, "config");
  // Each config report gets a fresh uuid, unlike the digest notification below, which reuses that
  // of the boot.
  EXPECT_NE(reports[0].json["uuid"], reports[1].json["uuid"]);
  // File texts travel as strings without being reformatted: the newline at the end of
  // firewall.json is kept, and the other two have none.
  EXPECT_EQ(reports[0].json["data"].dump(),
            R"({"configs":[{"name":"vor.json","content":"{\"area\":\"eu\",\"role\":\"device\"}"},)"
            R"({"name":"vorbond.json","content":"{\"tunnel_peers\":[]}"},)"
            R"({"name":"firewall.json","content":"{\"rules\":[]}\n"}]})");
  // Code 1: the report task ends, the digests go out at once and then every 10 s.
  d.Reply(1);
  // The clock still stands at 23, so this message does not wait for the 10 s timer.
  ASSERT_TRUE(d.cloud->WaitFor(T("notify/config/md5"), 1));
  auto n = d.cloud->On(T("notify/config/md5"))[0].json;
  ExpectHead(n, "config_md5");
  EXPECT_EQ(n["uuid"], d.uuid);
  ASSERT_EQ(n["data"]["cfgmd5s"].size(), 3u);
  EXPECT_EQ(n["data"]["cfgmd5s"][1].dump(), R"({"name":"vorbond.json","md5":"714d8b2d61ae615b77aba1b0fec7da2f"})");
  ASSERT_TRUE(d.Tick(33, T("report/config/md5"), 1));
  // At 33 a config report would have been due as well; the count of 2 shows that code 1 ended that
  // task.
  EXPECT_EQ(d.cloud->On(T("report/config")).size(), 2u);
  // Code 3 ends the digest task; nothing follows.
  d.Reply(3);
  EXPECT_TRUE(d.run.WaitLog("config md5 report task exit"));
  // Between 33 and 63 three more digest reports would fall due. The reply after this step gives
  // the agent a full round trip, and the count still stays at 1.
  d.run.Advance(63);
  d.Reply(3);
  EXPECT_EQ(d.cloud->On(T("report/config/md5")).size(), 1u);
  EXPECT_EQ(d.run.Log().find("{\\\"tunnel_peers\\\":[]}"), std::string::npos) << "file texts are not logged";
}

TEST(VoragentCli, BootReplyCodeTwoStopsTheDataPlaneAndCodeFourAnnouncesAgainLater) {
  Booted d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  d.Reply(2);
  auto calls = d.run.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl stop vorbond"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl disable vorbond"), calls.end());
  d.Reply(7);
  EXPECT_TRUE(d.run.WaitLog("unknown code 7\n"));
  d.Reply(4);
  ASSERT_TRUE(d.run.WaitLog("device will boot again after 10 seconds"));
  // Only 9 of the 10 seconds have passed, so nothing may be sent yet. The 300 ms are real time in
  // which a notification sent too early would show up.
  d.run.Advance(d.run.Now() + 9);
  EXPECT_FALSE(d.cloud->WaitFor(T("notify/boot"), 2, 300ms));
  ASSERT_TRUE(d.Tick(d.run.Now() + 1, T("notify/boot"), 2)) << d.run.Log();
  // The second code 4 doubles the delay from 10 to 20 s. Reply still sends the uuid saved by Up,
  // so the agent has to accept it after the new notification too.
  d.Reply(4);
  ASSERT_TRUE(d.run.WaitLog("device will boot again after 20 seconds"));
  ASSERT_TRUE(d.Tick(d.run.Now() + 20, T("notify/boot"), 3));
  // Retries send the notification only.
  EXPECT_EQ(d.cloud->On(T("report/log/system/init")).size(), 0u);
}

TEST(VoragentCli, ABrokerRestartIsSurvived) {
  Booted d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  int port = d.run.broker().port();
  d.run.broker().Stop();
  // The port has to be the same one, because the agent was given it in the settings written at its
  // start.
  ASSERT_TRUE(d.run.broker().Start(port));
  d.cloud = std::make_unique<Cloud>(port);
  bool answered = false;
  // The agent reconnects in its own time and a hello sent before that is lost, so it is repeated
  // for up to 100 tries of 200 ms, about 20 s.
  for (int i = 0; i < 100 && !answered; ++i) {
    d.cloud->Publish(T("cmd/hello"), Command("hello", ojson::object()));
    answered = d.cloud->WaitFor(T("cmd/hello/reply"), 1, 200ms);
  }
  EXPECT_TRUE(answered) << d.run.Log();
  EXPECT_EQ(d.run.Stop(), 0);
  EXPECT_NE(d.run.Log().find("traffic monitor get stop signal"), std::string::npos);
}

}  // namespace
