// The Quectel AT dialogues against the simulated module.
#include <gtest/gtest.h>

#include <algorithm>

#include "modem/quectel.h"
#include "modemsim/modemsim.h"

namespace {

using vortest::ModemSim;

// A driver connected to a simulated module of the same model. The simulator is declared first
// because the driver opens its path, and it is therefore destroyed last. Echo is off since the
// tests call single steps without sending "ate0" before them.
struct Q {
  ModemSim sim;
  modem::M_qws m;
  explicit Q(const std::string& model) : sim(Config(model)) {
    modem::SetTimeScale(0.01);
    m.Model = model;
    EXPECT_FALSE(m.InitWithLogLevel(2));
    m.atDevPath = sim.path();
    EXPECT_FALSE(m.atOpen());
  }
  static ModemSim::Config Config(const std::string& model) {
    ModemSim::Config c;
    c.model = model;
    c.echo = false;
    return c;
  }
  // Gives an empty string when nothing was sent, so a comparison fails instead of reading from an
  // empty list.
  std::string LastCommand() {
    auto c = sim.Commands();
    return c.empty() ? "" : c.back();
  }
};

// Checks the exact command text for each setting. EM06 numbers its slots from zero, so slot 2 is
// sent as 1, while RM520N-GL sends 2 as it is. Any other slot value tried here, such as 0 or 3,
// selects the first slot.
TEST(ModemQuectelAt, SlotHotplugAndModeCommands) {
  struct Case {
    const char* model;
    int8_t slot;
    const char* slot_cmd;
  } cases[] = {{"EM06", 2, "at+qdsim=1"}, {"EM06", 1, "at+qdsim=0"}, {"EM06", 0, "at+qdsim=0"},
               {"RM520N-GL", 2, "at+quimslot=2"}, {"RM520N-GL", 3, "at+quimslot=1"}};
  for (const auto& c : cases) {
    Q q(c.model);
    q.m.Slot = c.slot;
    EXPECT_FALSE(q.m.uSIMslot());
    EXPECT_EQ(q.LastCommand(), c.slot_cmd);
  }
  Q q("RM520N-GL");
  q.m.SimHotplug = true;
  EXPECT_FALSE(q.m.hotplugDetect());
  EXPECT_EQ(q.LastCommand(), "at+qsimdet=1,0");
  // The spelling counts: "lte" is sent as LTE, but "Lte" is not recognised and falls back to AUTO,
  // as the empty string does.
  for (auto [pref, x] : {std::pair{"Lte", "AUTO"}, {"lte", "LTE"}, {"NR5G", "NR5G"}, {"", "AUTO"}, {"wcdma", "WCDMA"}}) {
    q.m.ModePref = pref;
    EXPECT_FALSE(q.m.modePref());
    EXPECT_EQ(q.LastCommand(), std::string("at+qnwprefcfg=\"mode_pref\",") + x);
  }
  // No command for RM500U-CN's hot-plug, EM06's mode preference.
  Q u("RM500U-CN");
  // An unsupported step must report success, or the state machine would take it for a failure; the
  // empty transcripts below show that nothing was sent.
  EXPECT_FALSE(u.m.hotplugDetect());
  Q e("EM06");
  EXPECT_FALSE(e.m.modePref());
  EXPECT_TRUE(u.sim.Commands().empty());
  EXPECT_TRUE(e.sim.Commands().empty());
}

// The position of band and level depends on the mode. Counting fields from zero after the prefix,
// LTE has them at 9 and 13, NR5G-SA at 10 and 12, and the NR5G-NSA line at 8 and 4. The short
// answer ends at field 10, so it has no level and the reading is cleared.
TEST(ModemQuectelAt, ServingCell) {
  const std::string ok = "\r\n\r\nOK\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool fails;
    const char* rat;
    int band;
    int rsrp;
  } cases[] = {
      {"lte", "\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DEC,-85,-9,-58,17,0,-" + ok, false, "LTE", 3, -85},
      {"sa", "\r\n+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",460,01,5F1EA15,12,1650,504990,41,5,-92,-11,15,1,-" + ok, false, "NR5G-SA", 41, -92},
      // The non-standalone answer: state line, LTE line (logged only), NR5G-NSA line of nine fields.
      {"nsa", "\r\n+QENG: \"servingcell\",\"NOCONN\"\r\n+QENG: \"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DEC,-85,-9,-58,17,0,-\r\n+QENG: \"NR5G-NSA\",460,01,747,-95,20,-11,627264,78" + ok, false, "NR5G-NSA", 78, -95},
      {"nsa without NR line", "\r\n+QENG: \"servingcell\",\"NOCONN\"\r\n+QENG: \"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DEC,-85,-9,-58,17,0,-" + ok, false, "", 0, -140},
      {"short sa", "\r\n+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",460,01,5F1EA15,12,1650,504990,41" + ok, true, "", 0, -140},
      // A 5G band above 127 is read as it is (it used to overflow an 8-bit field).
      {"band 258", "\r\n+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",460,01,5F1EA15,12,1650,504990,258,5,-92,-11,15,1,-" + ok, false, "NR5G-SA", 258, -92},
      {"no QENG (the reading stays)", "\r\nOK\r\n", true, "NR5G-SA", 258, -92},
  };
  // One driver serves all the rows, so their order matters: the last row expects the values that
  // the band 258 row stored.
  Q q("RM520N-GL");
  for (const auto& c : cases) {
    q.sim.SetAnswer("at+qeng=", c.answer);
    auto e = q.m.checkSignal();
    EXPECT_EQ(static_cast<bool>(e), c.fails) << c.name << " " << e.text();
    auto s = q.m.GetStatus();
    EXPECT_EQ(s.rat, c.rat) << c.name;
    EXPECT_EQ(s.band, c.band) << c.name;
    EXPECT_EQ(s.rsrp, c.rsrp) << c.name;
  }
}

// checkSignal has to run first, because the antenna order depends on the band it stores.
TEST(ModemQuectelAt, PerAntennaSignal) {
  Q q("RM500Q-GL");
  q.sim.SetAnswer("at+qeng=", "\r\n+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",460,01,5F1EA15,12,1650,504990,78,5,-92,-11,15,1,-\r\n\r\nOK\r\n");
  ASSERT_FALSE(q.m.checkSignal());
  q.sim.SetAnswer("at+qrsrp", "\r\n+QRSRP: -80,-85,-90,-95,NR5G\r\n\r\nOK\r\n");
  ASSERT_FALSE(q.m.checkAllSignal());
  // The values are put in the order of the model's table for band 78: the answer's third, second,
  // fourth and first.
  EXPECT_EQ(q.m.GetStatus().rsrps, (std::vector<int32_t>{-90, -85, -95, -80}));
  // The same four levels without the mode word at the end are refused.
  q.sim.SetAnswer("at+qrsrp", "\r\n+QRSRP: -80,-85,-90,-95\r\n\r\nOK\r\n");
  auto e = q.m.checkAllSignal();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "len(fields)<4");

  Q c("RM520N-CN");
  c.sim.SetAnswer("at+qeng=", "\r\n+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",460,01,5F1EA15,12,1650,504990,79,5,-92,-11,15,1,-\r\n\r\nOK\r\n");
  ASSERT_FALSE(c.m.checkSignal());
  c.sim.SetAnswer("at+qrsrp", "\r\n+QRSRP: -80,-85,-90,-95,NR5G\r\n\r\nOK\r\n");
  EXPECT_FALSE(c.m.checkAllSignal());  // band 79 is not in its table: no values
  // An unlisted band counts as success with an empty list, so it does not push the supervision
  // loop towards a reset.
  EXPECT_TRUE(c.m.GetStatus().rsrps.empty());
}

}  // namespace

#include <thread>

#include "tempfix/temp_fixture.h"

namespace {

// Runs the whole state machine in a thread and makes one step fail, to show that the second pass
// gets beyond the path check.
TEST(ModemQuectelDriver, FailureBackToStartOpensThePortAgain) {
  modem::SetTimeScale(0.01);
  vortest::TempDir tmp;
  ModemSim::Config c;
  c.model = "RM520N-GL";
  // The simulator leaves the name of its terminal in this file, and the findATdevPath command
  // below reads it back with cat.
  c.path_file = tmp / "atdev";
  ModemSim sim(c);
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  // The interface searches are answered with the loopback device, so no modem interface has to
  // exist on the test machine.
  auto [d, err] = modem::NewIModembyModelJson(ctx, 2, "RM520N-GL",
                                              R"({"findIfname":"echo lo","findRealIfname":"echo lo","findATdevPath":"cat )" + (tmp / "atdev") + R"("})");
  ASSERT_TRUE(d) << err.text();
  // The hot-plug step fails once: back to the first state.  The AT device path used to
  // stay, so the machine waited at the path check for ever.
  sim.FailNext("at+qsimdet");
  std::atomic<int> tasks{0};
  std::thread t([&] { modem::Run(*d, tasks); });
  // The mode preference is sent after the hot-plug step, so seeing it means that a later pass got
  // through. EXPECT lets a timeout still reach the cancel and join below; leaving with the thread
  // running would end the process.
  EXPECT_TRUE(sim.WaitForCommand("at+qnwprefcfg=\"mode_pref\",AUTO", 1, std::chrono::seconds(30)));
  auto cmds = sim.Commands();
  EXPECT_EQ(cmds.front(), "ate0");
  // One "ate0" follows each opening of the port, so two of them prove that it was opened again.
  EXPECT_GE(std::count(cmds.begin(), cmds.end(), std::string("ate0")), 2);
  cancel();
  // The task count and the port are read only after the join, when the driver's thread can no
  // longer change them.
  t.join();
  EXPECT_EQ(tasks.load(), 0);
  EXPECT_EQ(d->record().at, -1);  // the stop closed the port
}

}  // namespace

namespace {

// Starts with a SIM that is not ready and a network that registers late, and checks that the retry
// counts are wide enough for both without a reset being needed.
TEST(ModemQuectelDriver, LockedSimAndLateRegistrationAreWaitedFor) {
  modem::SetTimeScale(0.01);
  vortest::TempDir tmp;
  ModemSim::Config c;
  c.model = "EM06";
  c.path_file = tmp / "atdev";
  c.sim = ModemSim::Sim::Locked;
  c.register_after = 4;
  ModemSim sim(c);
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  auto [d, err] = modem::NewIModembyModelJson(ctx, 2, "EM06", R"({"findIfname":"echo lo","findATdevPath":"cat )" + (tmp / "atdev") + R"("})");
  ASSERT_TRUE(d) << err.text();
  std::atomic<int> tasks{0};
  std::thread t([&] { modem::Run(*d, tasks); });
  // The locked SIM is asked again and again; the machine waits in "SimChecking".
  ASSERT_TRUE(sim.WaitForCommand("at+cpin?", 3, std::chrono::seconds(30)));
  // After three questions the state is still the SIM check, since a failed check below its limit
  // leaves the state alone.
  EXPECT_EQ(d->GetStatus().state, "SimChecking");
  sim.SetSim(ModemSim::Sim::Ready);
  // Registration comes after a few questions: the operator step is retried until then.
  ASSERT_TRUE(sim.WaitForCommand("at+cops?", 3, std::chrono::seconds(30)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Seeing the command in the simulator does not mean that the driver has stored the answer, so
  // the status is polled until the deadline.
  while (std::chrono::steady_clock::now() < deadline && d->GetStatus().operator_ != "ChinaUnicom")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(d->GetStatus().operator_, "ChinaUnicom");
  // Needs no wait of its own: the IMSI step comes before the operator step, so it is stored by
  // now.
  EXPECT_EQ(d->GetIMSI(), "460011234567890");
  cancel();
  t.join();
}

}  // namespace
