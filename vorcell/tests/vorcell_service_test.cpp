// The modem service: slots, skipped entries, model detection and the snapshots.
#include <gtest/gtest.h>

#include <cstdlib>

#include "modemsim/modemsim.h"
#include "tempfix/temp_fixture.h"
#include "zumodem.h"

namespace {

using namespace std::chrono_literals;

TEST(VorcellService, SkippedEntryKeepsItsSlot) {
  modem::SetTimeScale(0.01);
  vortest::TempDir tmp;
  vortest::ModemSim::Config a, b;
  a.model = "EM06";
  a.path_file = tmp / "at2";
  b.model = "A7600C";  // named by the probe only
  b.path_file = tmp / "at3";
  vortest::ModemSim s2(a), s3(b);
  ASSERT_TRUE(s2.ok() && s3.ok());
  // Three SIMs; the first entry names a model outside the table.  The third SIM's
  // discovery finds no interface, but its driver reports "lo": it is still sampled.
  setenv("SIMTOT", "3", 1);
  for (int n = 1; n <= 3; ++n) {
    std::string k = std::to_string(n);
    setenv(("SIM" + k + "FINDIFNAME").c_str(), "echo lo", 1);
    setenv(("SIM" + k + "FINDREALIFNAME").c_str(), n == 3 ? "true" : "echo lo", 1);
    setenv(("SIM" + k + "FINDATDEVPATH").c_str(), ("cat " + tmp / ("at" + k)).c_str(), 1);
  }
  std::vector<zu::ojson> entries = {zu::ojson::parse(R"({"model":"XM99"})"),
                                    zu::ojson::parse(R"({"model":"EM06","pingTargets":[]})"),
                                    zu::ojson::parse(R"({"pingTargets":[]})")};
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  zumodem::Service svc;
  svc.start_delay = 0ms;
  svc.InitAndRun(ctx, 2, entries);
  ASSERT_EQ(svc.Count(), 3u);
  EXPECT_EQ(svc.Driver(0), nullptr);
  ASSERT_NE(svc.Driver(2), nullptr);
  EXPECT_EQ(svc.Driver(2)->record().Model, "A7600C");

  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !(svc.Driver(1)->HasIMEI() && svc.Driver(2)->HasIMEI()))
    std::this_thread::sleep_for(20ms);
  auto imeis = svc.GetIMEIs()["imeis"];
  ASSERT_EQ(imeis.size(), 3u);
  EXPECT_EQ(imeis[0], "");
  EXPECT_EQ(imeis[1], "861234567890123");
  EXPECT_EQ(imeis[2], "861234567890123");
  EXPECT_TRUE(svc.HasAllIMEIs());  // the skipped slot has no driver to wait for
  auto status = svc.GetStatus()["status"];
  ASSERT_EQ(status.size(), 3u);
  EXPECT_TRUE(status[0]["rsrps"].is_null());
  EXPECT_EQ(status[0]["rsrp"], 0);
  EXPECT_TRUE(status[1]["rsrps"].is_array());

  bool sampled = false;
  while (std::chrono::steady_clock::now() < deadline && !sampled) {
    sampled = svc.GetSpeeds()["speed"][2]["ifname"] == "lo";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sampled);
  EXPECT_EQ(svc.GetSpeeds()["speed"][0]["ifname"], "");
  cancel();
  svc.Wait();
  for (const char* v : {"SIMTOT", "SIM1FINDIFNAME", "SIM2FINDIFNAME", "SIM3FINDIFNAME", "SIM1FINDREALIFNAME", "SIM2FINDREALIFNAME",
                        "SIM3FINDREALIFNAME", "SIM1FINDATDEVPATH", "SIM2FINDATDEVPATH", "SIM3FINDATDEVPATH"})
    unsetenv(v);
}

}  // namespace
