// The modem record: entry decoding, defaults, refused values, the model table, the state
// words and the per-modem log line.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "modem/modem.h"
#include "modem/quectel.h"
#include "modem/route.h"
#include "modem/simcom.h"

namespace {

std::unique_ptr<modem::IModem> Make(const std::string& model, const std::string& entry, zu::Error* err = nullptr) {
  auto [d, e] = modem::NewIModembyModelJson(zu::Context::Background(), 2, model, entry);
  if (err) *err = e;
  return std::move(d);
}

TEST(ModemRecord, DefaultsAndDecoding) {
  modem::SetDefaultPingTarget("192.0.2.1");
  auto d = Make("RM520N-GL", R"({"name":"wan1","Slot":3,"pingEnable":true,"APNAUTH":{"apn":"cmnet","auth":2},
                              "modePref":"lte","quectel":"/opt/q","driver":"quectel"})");
  ASSERT_TRUE(d);
  auto& m = static_cast<modem::M_qws&>(*d);
  EXPECT_EQ(m.Name, "wan1");
  EXPECT_EQ(m.Slot, 3);  // any slot but 2 is the first
  EXPECT_EQ(m.APNauth.APN, "cmnet");
  EXPECT_EQ(m.APNauth.Auth, 2);
  EXPECT_EQ(m.DialupChkCnt, 4);
  EXPECT_EQ(m.DialupChkIntvl, 4);
  EXPECT_EQ(m.PingTargets, (std::vector<std::string>{"192.0.2.1", "192.0.2.1"}));
  EXPECT_EQ(m.ModePref, "lte");
  EXPECT_EQ(m.Quectel, "/opt/q");
  EXPECT_EQ(m.GetStatus().rsrp, -140);

  // A present, empty target list replaces the defaults.
  d = Make("A7600C", R"({"pingTargets":[],"dialupCheckCount":0})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->record().PingTargets.empty());
  EXPECT_EQ(d->record().DialupChkCnt, 0);
  EXPECT_NE(dynamic_cast<modem::M_simcom*>(d.get()), nullptr);

  // An empty findIfname in the entry stays empty; a missing one takes the environment's.
  d = Make("EM06", R"({"findIfname":""})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->InitWithLogLevelAndCmd(2, "echo a", "echo b", "echo c"));
  EXPECT_EQ(d->record().FindIfname, "");
  EXPECT_EQ(d->record().FindRealIfname, "echo b");
  EXPECT_EQ(d->record().String(),
            "Name:\"\",Model:\"EM06\",FindIfname:\"\",FindRealIfname:\"echo b\",FindATdevPath:\"echo c\"");
}

TEST(ModemRecord, RefusedEntries) {
  struct Case {
    const char* model;
    const char* entry;
    const char* err;
  } cases[] = {
      {"RM520N-GL ", "{}", "Unknown supported Model RM520N-GL "},
      {"EM06", R"({"slot":"2"})", "json: "},
      {"EM06", R"({"slot":300})", "json: "},
      // 255 wrapped the retry counter; 0 spun the loop.
      {"EM06", R"({"dialupCheckCount":255})", "dialupCheckCount 255"},
      {"EM06", R"({"dialupCheckInterval":0})", "dialupCheckInterval 0"},
      // Texts that reach a quoted AT argument.
      {"A7600C", R"({"apnAuth":{"user":"a\"b"}})", "apnAuth.user"},
      {"A7600C", R"({"apnAuth":{"password":"x\r\nat+cfun=0"}})", "apnAuth.password"},
      {"A7600C", R"({"apnAuth":{"apn":"in\"ternet"}})", "apnAuth.apn"},
      // Ping targets are IP literals, never options.
      {"EM06", R"({"pingTargets":["-f"]})", "pingTargets"},
      {"EM06", R"({"pingTargets":["example.org"]})", "pingTargets"},
  };
  for (const auto& c : cases) {
    zu::Error e;
    auto d = Make(c.model, c.entry, &e);
    EXPECT_FALSE(d) << c.entry;
    ASSERT_TRUE(e) << c.entry;
    EXPECT_EQ(e.text().rfind(c.err, 0), 0u) << e.text();
    // The password never shows in the error.
    EXPECT_EQ(e.text().find("cfun"), std::string::npos);
  }
}

TEST(ModemRecord, StateWords) {
  EXPECT_EQ(modem::StateWord(0), "Initializing");
  EXPECT_EQ(modem::StateWord(7), "Undefined");
  for (int s = 19; s <= 25; ++s) EXPECT_EQ(modem::StateWord(static_cast<uint8_t>(s)), "Undefined");
  EXPECT_EQ(modem::StateWord(26), "Dialing");
  EXPECT_EQ(modem::StateWord(27), "Dialing");
  for (int s = 28; s <= 32; ++s) EXPECT_EQ(modem::StateWord(static_cast<uint8_t>(s)), "DialUped");
  EXPECT_EQ(modem::StateWord(34), "HardResting");
  EXPECT_EQ(modem::StateWord(200), "Undefined");
  EXPECT_EQ(modem::StateConst(17), "MSTAT_QWS_STOP_QUEDTEL");
}

TEST(ModemRecord, LogLineFormat) {
  modem::Modem m;
  m.Name = "wan1";
  m.Model = "EM06";
  zulog::Entry e;
  e.level = zulog::Warning;
  e.file = "/src/mods/modem/quectel.cpp";
  e.line = 57;
  e.function = ".run";
  e.message = "hello";
  EXPECT_EQ(m.Format(e), "warni quectel.cpp:  57 wan1 EM06 .run() hello\n");
  e.level = zulog::Info;
  EXPECT_EQ(m.Format(e).substr(0, 6), " info ");
}

TEST(ModemRecord, NamesAndTargets) {
  for (const char* ok : {"wwan0", "eth1.100", "rmnet_data0"}) EXPECT_TRUE(modem::ValidIfname(ok)) << ok;
  for (const char* bad : {"", "..", "-x", "a/b", "a b", "0123456789abcdef", "x\n"}) EXPECT_FALSE(modem::ValidIfname(bad)) << bad;
  EXPECT_TRUE(modem::IsIPLiteral("10.0.0.1"));
  EXPECT_TRUE(modem::IsIPLiteral("fd00::1"));
  EXPECT_FALSE(modem::IsIPLiteral("-I"));
  EXPECT_FALSE(modem::IsIPLiteral("10.0.0.1 -f"));
}

TEST(ModemRoute, Parse) {
  zuip::Route r;
  ASSERT_FALSE(modem::ParseRoute("default metric 100 via 10.0.0.1 proto dhcp dev wwan0 src 10.0.0.2", r));
  EXPECT_EQ(r.Dst, "default");
  EXPECT_EQ(r.Gateway, "10.0.0.1");
  EXPECT_EQ(r.Dev, "wwan0");
  EXPECT_EQ(r.Protocol, "dhcp");
  EXPECT_EQ(r.Prefsrc, "10.0.0.2");
  EXPECT_EQ(r.Metric_, 100);
  zuip::Route s;
  ASSERT_FALSE(modem::ParseRoute("10.1.0.0/24 dev eth0 scope link linkdown", s));
  EXPECT_EQ(s.Scope, "link");
  EXPECT_TRUE(s.Gateway.empty());
  EXPECT_TRUE(s.Flags.empty());
  zuip::Route t;
  EXPECT_TRUE(modem::ParseRoute("default dev eth0 metric", t));
  EXPECT_TRUE(modem::ParseRoute("  ", t));
  // Shell characters reach ip as one argument and simply find no route.
  EXPECT_TRUE(modem::RouteGetFibmatchToOfiIfname(zu::Context::Background(), "1.1.1.1; touch /x", "lo").empty());
}

}  // namespace

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process.h"
#include "modem/dial.h"
#include "tempfix/temp_fixture.h"

namespace {

TEST(ModemHelper, LogFileIsPrivateAndFollowsNoLink) {
  vortest::TempDir tmp;
  zu::Error e;
  // A fresh folder: made 0700, the file 0600.
  int fd = modem::OpenHelperLog(tmp / "qws", "wwan0.log", e);
  ASSERT_GE(fd, 0) << e.text();
  ::close(fd);
  EXPECT_EQ(vortest::ModeOf(tmp / "qws") & 0777, 0700u);
  EXPECT_EQ(vortest::ModeOf(tmp / "qws/wwan0.log") & 0777, 0600u);
  // A planted link in place of the file is not followed.
  vortest::WriteText(tmp / "victim", "keep");
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / "qws/wwan1.log").c_str()), 0);
  EXPECT_LT(modem::OpenHelperLog(tmp / "qws", "wwan1.log", e), 0);
  EXPECT_EQ(vortest::ReadText(tmp / "victim"), "keep");
  // A folder others may write, or a link in place of the folder, is refused.
  ::mkdir((tmp / "open").c_str(), 0777);
  ::chmod((tmp / "open").c_str(), 0777);
  EXPECT_LT(modem::OpenHelperLog(tmp / "open", "x.log", e), 0);
  ASSERT_EQ(::symlink((tmp / "qws").c_str(), (tmp / "linked").c_str()), 0);
  EXPECT_LT(modem::OpenHelperLog(tmp / "linked", "x.log", e), 0);
}

TEST(ModemHelper, ProcessesAreFoundByTheirExactCommandLine) {
  int null = ::open("/dev/null", O_WRONLY);
  std::string why;
  int pid = vor::proc_start({"sleep", "30.5"}, null, &why);
  ::close(null);
  ASSERT_GT(pid, 0) << why;
  for (int i = 0; i < 100 && modem::FindExact({"sleep", "30.5"}).empty(); ++i) usleep(10000);
  EXPECT_EQ(modem::FindExact({"sleep", "30.5"}), std::vector<pid_t>{pid});
  // pgrep -f "sleep 30" would have matched it; an exact comparison does not.
  EXPECT_TRUE(modem::FindExact({"sleep", "30"}).empty());
  EXPECT_TRUE(modem::FindExact({"sleep"}).empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
