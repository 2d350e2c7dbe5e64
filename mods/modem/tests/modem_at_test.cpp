// The AT channel against the simulated module on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "modem/modem.h"
#include "modem/quectel.h"
#include "modemsim/modemsim.h"

namespace {

using vortest::ModemSim;

struct Channel {
  ModemSim sim;
  modem::M_qws m;
  std::vector<std::string> lines;
  std::mutex mu;
  std::condition_variable cv;

  explicit Channel(ModemSim::Config c, const std::string& model = "RM520N-GL") : sim(std::move(c)) {
    modem::SetTimeScale(0.01);
    m.Name = "wan1";
    m.Model = model;
    EXPECT_FALSE(m.InitWithLogLevel(6));
    m.l->SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
      cv.notify_all();
    });
    m.atDevPath = sim.path();
    EXPECT_FALSE(m.atOpen());
  }
  int CountLocked(const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    return CountLocked(part);
  }
  // Waits (at most 10 s) until `n` log lines hold `part`.
  bool WaitForLines(const std::string& part, int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return CountLocked(part) >= n; });
  }
};

ModemSim::Config Quiet() {
  ModemSim::Config c;
  c.echo = false;
  return c;
}

TEST(ModemAt, ExchangeAnswersAndUnsolicitedLines) {
  Channel ch(Quiet());
  EXPECT_FALSE(ch.m.atIsOK());  // "\r\nOK\r\n" in the first read

  // RDY first, then the answer: one warning, then success.
  ch.sim.FailNext("at", 1, true);
  std::thread later([&] {
    ch.sim.WaitForCommand("at", 2, std::chrono::seconds(5));
    ch.sim.Urc("\r\nRDY\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ch.sim.Urc("\r\nOK\r\n");
  });
  EXPECT_FALSE(ch.m.atIsOK());
  later.join();
  EXPECT_EQ(ch.Count("\"\\r\\nRDY\\r\\n\", continue read"), 1);
  std::string buf(128, '\0');
  int n = 0;

  // An "ERROR" ends the exchange as a success; the step judges it.
  ch.sim.FailNext("ate0");
  auto e = ch.m.atNoEcho();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Unknown \"\\r\\nERROR\\r\\n\"");

  // Eight unlisted reads: eight error lines, then "try times failed" and -1.
  ch.sim.SetAnswer("at+gsn", "\r\n+X: 1\r\n");
  ch.sim.ClearTranscript();
  std::thread noise([&] {
    ch.sim.WaitForCommand("at+gsn", 1, std::chrono::seconds(5));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      ch.sim.Urc("\r\n+X: 1\r\n");
    }
  });
  buf.assign(128, '\0');
  e = ch.m.atWriteRead("at+gsn\r\n", buf, n);
  noise.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "try times failed");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ch.Count("\"at+gsn\\r\\n\"->\"\\r\\n+X: 1\\r\\n\""), 8);
}

TEST(ModemAt, UnsolicitedLineBeforeAnswerIsReadOver) {
  ModemSim::Config c = Quiet();
  Channel ch(c);
  // The module sends "+CPIN: READY" as a line of its own before "OK": the buffer keeps
  // "READY" beyond the zero after the second, shorter read.
  ch.sim.SetAnswer("at+cpin?", "\r\n+CPIN: READY\r\n");
  std::thread later([&] {
    ch.sim.WaitForCommand("at+cpin?", 1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ch.sim.Urc("\r\nOK\r\n");
  });
  EXPECT_FALSE(ch.m.isSimReady());
  later.join();
  EXPECT_EQ(ch.Count("\"\\r\\n+CPIN: READY\\r\\n\", continue read"), 1);
}

TEST(ModemAt, SimReadinessMatchesTheWholeAnswer) {
  // "READY" inside "NOT READY" used to count as a ready SIM.
  struct Case {
    ModemSim::Sim sim;
    bool ready;
  } cases[] = {{ModemSim::Sim::Ready, true}, {ModemSim::Sim::NotReady, false}, {ModemSim::Sim::Locked, false}, {ModemSim::Sim::Absent, false}};
  Channel ch(Quiet());
  for (const auto& c : cases) {
    ch.sim.SetSim(c.sim);
    EXPECT_EQ(!ch.m.isSimReady(), c.ready) << static_cast<int>(c.sim);
  }
}

TEST(ModemAt, EchoedCommandFailsTheLivenessTest) {
  Channel ch(ModemSim::Config{});  // echo on
  auto e = ch.m.atIsOK();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Unknown \"at\\r\\r\\nOK\\r\\n\"");
  EXPECT_FALSE(ch.m.atNoEcho());
  EXPECT_FALSE(ch.m.atIsOK());
}

TEST(ModemAt, ChunkedAnswersAreJoined) {
  ModemSim::Config c = Quiet();
  c.chunk = 10;  // pieces that may land in one read or in several
  c.chunk_delay = std::chrono::milliseconds(2);
  Channel ch(c);
  ch.m.atReadLimit = std::chrono::seconds(1000);  // 10 s here: a stalled simulator is no silent module
  EXPECT_FALSE(ch.m.getIMEI());
  EXPECT_EQ(ch.m.GetIMEI(), "861234567890123");
}

TEST(ModemAt, AnswerPiecesInSeparateReadsAreJoined) {
  // Each piece is sent only after the exchange has read the one before, so every piece is a
  // read of its own.  Reads used to start over at the front: the first cut left "\nOK\r\n"
  // and read "K" as the IMEI.
  struct Case {
    std::vector<std::string> pieces;
    const char* imei;
  } cases[] = {
      {{"\r\n86123456", "7890123\r\n\r", "\nOK\r\n"}, "861234567890123"},
      {{"\r\n861234567890123\r\n\r\nO", "K\r\n"}, "861234567890123"},
      {{"\r\n8612345", "\r\nRDY\r\n", "67890123\r\n\r\nOK\r\n"}, "861234567890123"},  // a line between pieces
  };
  Channel ch(Quiet());
  ch.m.atReadLimit = std::chrono::seconds(1000);  // 10 s here: the pieces wait for the test's thread
  int round = 0;
  for (const auto& c : cases) {
    ++round;
    ch.sim.FailNext("at+gsn", 1, true);
    const int before = ch.Count("m.at.Read(\"");
    std::thread module([&] {
      ASSERT_TRUE(ch.sim.WaitForCommand("at+gsn", round, std::chrono::seconds(10)));
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        ch.sim.Urc(c.pieces[i]);
        if (i + 1 < c.pieces.size()) ASSERT_TRUE(ch.WaitForLines("m.at.Read(\"", before + static_cast<int>(i) + 1));
      }
    });
    EXPECT_FALSE(ch.m.getIMEI());
    module.join();
    EXPECT_EQ(ch.m.GetIMEI(), c.imei) << c.pieces[0];
    EXPECT_EQ(ch.Count("m.at.Read(\""), before + static_cast<int>(c.pieces.size()));
  }
}

TEST(ModemAt, SilentOrGoneModuleFailsTheStep) {
  Channel ch(Quiet());
  // No answer at all: the read is bounded and the step fails (it used to hang).
  ch.sim.FailNext("at", 1, true);
  auto e = ch.m.atIsOK();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(zu::ErrKind::TimedOut)) << e.text();
  // The module gone (the pty hung up): the step fails at once.
  ch.sim.HangUp();
  e = ch.m.atIsOK();
  ASSERT_TRUE(e);
  EXPECT_FALSE(ch.m.atClose());
  EXPECT_EQ(ch.m.at, -1);
}

TEST(ModemAt, ModelImeiImsiAndRevision) {
  ModemSim::Config c = Quiet();
  c.model = "RM520N-GL";
  Channel ch(c, "");
  EXPECT_FALSE(ch.m.checkModel());
  EXPECT_EQ(ch.m.Model, "RM520N-GL");
  EXPECT_FALSE(ch.m.checkIMSI());
  EXPECT_EQ(ch.m.GetIMSI(), "460011234567890");
  EXPECT_FALSE(ch.m.checkVersion());
  EXPECT_EQ(ch.m.GetRevision(), "RM520NGLAAR03A03M4G");

  // A shorter revision than the model's length: only the answer's line is taken.
  ch.sim.SetAnswer("at+gmr", "\r\nRM520NGLAAR03\r\n\r\nOK\r\n");
  EXPECT_FALSE(ch.m.checkVersion());
  EXPECT_EQ(ch.m.GetRevision(), "RM520NGLAAR03");

  ch.sim.SetAnswer("at+cgmm", "\r\nEP06\r\n\r\nOK\r\n");
  auto e = ch.m.checkModel();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Unsupported Model \"\\r\\nEP06\\r\\n\\r\\nOK\\r\\n\"");
}

TEST(ModemAt, OperatorTable) {
  struct Case {
    const char* answer;
    bool apn_enable;
    const char* op;
    const char* apn;
    bool fails;
  } cases[] = {
      {"\r\n+COPS: 0,2,\"46001\",7\r\n\r\nOK\r\n", false, "ChinaUnicom", "3gnet", false},
      {"\r\n+COPS: 0,2,\"46001\",7\r\n\r\nOK\r\n", true, "ChinaUnicom", "myapn", false},
      {"\r\n+COPS: 0,2,\"99999\",7\r\n\r\nOK\r\n", false, "99999", "myapn", false},
      {"\r\n+COPS: 0\r\n\r\nOK\r\n", false, "", "", true},
  };
  Channel ch(Quiet());
  ch.m.APNauth.APN = "myapn";
  for (const auto& c : cases) {
    ch.m.APNenable = c.apn_enable;
    ch.m.realAPN.clear();
    ch.sim.SetAnswer("at+cops?", c.answer);
    auto e = ch.m.checkOperator();
    EXPECT_EQ(static_cast<bool>(e), c.fails) << c.answer;
    EXPECT_EQ(ch.m.GetStatus().operator_, c.op);
    if (!c.fails) {
      EXPECT_EQ(ch.m.realAPN, c.apn);
    }
    if (c.fails) {
      EXPECT_EQ(e.text().rfind("No operator in ", 0), 0u);
    }
  }
}

TEST(ModemAt, SoftResetAndLogLineFormat) {
  Channel ch(Quiet());
  EXPECT_FALSE(ch.m.atSoftReset());
  ch.sim.FailNext("at+cfun=1");
  EXPECT_TRUE(ch.m.atSoftReset());
  std::lock_guard<std::mutex> g(ch.mu);
  // "%5.5s %s:%4d %s %s %s() %s": the level cut or padded to five columns.
  auto it = std::find_if(ch.lines.begin(), ch.lines.end(), [](const std::string& l) { return l.find("calling (\"at+cfun=0") != std::string::npos; });
  ASSERT_NE(it, ch.lines.end());
  EXPECT_EQ(it->substr(0, 6), "trace ");
  EXPECT_NE(it->find(" wan1 RM520N-GL .atWriteRead() calling (\"at+cfun=0\\r\\n\",rd)\n"), std::string::npos) << *it;
  EXPECT_TRUE(std::any_of(ch.lines.begin(), ch.lines.end(), [](const std::string& l) { return l.rfind(" info at.cpp:", 0) == 0; }));
}

}  // namespace
