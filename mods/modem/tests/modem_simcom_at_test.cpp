// The SIMCom AT dialogues against the simulated A7600C.
#include <gtest/gtest.h>

#include "modem/simcom.h"
#include "modemsim/modemsim.h"

namespace {

using vortest::ModemSim;

// Joins a driver to a simulated module for one test. The sink appends to lines under mu, and All
// takes the same lock to read them.
struct S {
  ModemSim sim;
  modem::M_simcom m;
  std::vector<std::string> lines;
  std::mutex mu;
  S() : sim(Config()) {
    modem::SetTimeScale(0.01);
    m.Model = "A7600C";
    EXPECT_FALSE(m.InitWithLogLevel(6));
    m.l->SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
    // The path has to be set before atOpen, which connects the driver to the simulator's port.
    m.atDevPath = sim.path();
    EXPECT_FALSE(m.atOpen());
  }
  static ModemSim::Config Config() {
    ModemSim::Config c;
    c.model = "A7600C";
    c.echo = false;
    // Starts the module in the wrong USB mode, so the first usbNetMode call has something to
    // change.
    c.usbnet_ready = false;
    return c;
  }
  std::string Last() {
    auto c = sim.Commands();
    return c.empty() ? "" : c.back();
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

TEST(ModemSimcomAt, ApnAndAuthentication) {
  S s;
  EXPECT_FALSE(s.m.setAPN());
  EXPECT_EQ(s.Last(), "at+cgdcont=1,\"IPV4V6\"");
  EXPECT_FALSE(s.m.setAuth());
  EXPECT_EQ(s.Last(), "at+cgauth=1,0");
  s.m.APNenable = true;
  s.m.APNauth = {"cmnet", "u", "s3cr3tpw", 2};
  EXPECT_FALSE(s.m.setAPN());
  EXPECT_EQ(s.Last(), "at+cgdcont=1,\"IPV4V6\",\"cmnet\"");
  EXPECT_FALSE(s.m.setAuth());
  // In the command the password comes before the user name, the reverse of their order in APNauth.
  EXPECT_EQ(s.Last(), "at+cgauth=1,2,\"s3cr3tpw\",\"u\"");
  // A refused command is tested too, since its error handling could also log the password.
  s.sim.FailNext("at+cgauth");
  EXPECT_TRUE(s.m.setAuth());
  // The password reaches the module only, never a log line.
  EXPECT_EQ(s.All().find("s3cr3tpw"), std::string::npos);
  // The log escapes the quotes of the command, hence the backslashes around the masked password.
  EXPECT_NE(s.All().find("at+cgauth=1,2,\\\"******\\\",\\\"u\\\""), std::string::npos);
}

TEST(ModemSimcomAt, UsbModeSignalAndRevision) {
  S s;
  auto e = s.m.usbNetMode();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "USB net mode resetting");
  EXPECT_EQ(s.Last(), "at$myconfig=\"usbnetmode\",1,1");
  EXPECT_FALSE(s.m.usbNetMode());  // now ",1,1"

  EXPECT_FALSE(s.m.checkSignal());
  EXPECT_EQ(s.m.GetStatus().rat, "LTE");
  EXPECT_EQ(s.m.GetStatus().rsrp, -80);
  // Losing registration must clear the earlier LTE and -80, so a stale reading is not reported.
  s.sim.SetRegistered(false);
  e = s.m.checkSignal();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "NO SERVICE");
  EXPECT_EQ(s.m.GetStatus().rat, "");
  EXPECT_EQ(s.m.GetStatus().rsrp, -140);

  EXPECT_FALSE(s.m.checkVersion());
  EXPECT_EQ(s.m.GetRevision(), "A011B07A7600C1M");
  s.m.SimHotplug = true;
  EXPECT_FALSE(s.m.hotplugDetect());
  EXPECT_EQ(s.Last(), "at+uimhotswapon=1");
}

}  // namespace
