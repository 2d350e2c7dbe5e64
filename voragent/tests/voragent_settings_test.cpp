// Start-up settings of the agent.
#include <gtest/gtest.h>

#include "tempfix/temp_fixture.h"
#include "voragent/agent.h"

namespace voragent {
namespace {

TEST(VoragentSettings, DefaultsValuesAndFaults) {
  vortest::TempDir tmp;
  Settings s;
  vortest::WriteText(tmp / "a.json", "{}");
  ASSERT_FALSE(Init(tmp / "a.json", s));
  EXPECT_EQ(s.logLevel, 0u);  // absent: panic only
  EXPECT_EQ(s.mqttPassword, "pakwefo");
  EXPECT_EQ(s.mqttHost, "127.0.0.1");
  EXPECT_EQ(s.mqttPort, 1883);
  EXPECT_EQ(s.clockFile, "");

  vortest::WriteText(tmp / "b.json", R"({"logLevel":5,"mqttPassword":"other","mqttPort":1884})");
  ASSERT_FALSE(Init(tmp / "b.json", s));
  EXPECT_EQ(s.logLevel, 5u);
  EXPECT_EQ(s.mqttPassword, "other");
  EXPECT_EQ(s.mqttPort, 1884);

  struct Case {
    const char* text;
    const char* error_has;
  };
  const Case bad[] = {
      {"{", "unexpected end of JSON input"},
      {R"({"logLevel":-1})", "logLevel"},
      {R"({"logLevel":"4"})", "logLevel"},
      {"[]", "zucfg.Config"},
  };
  for (const auto& c : bad) {
    vortest::WriteText(tmp / "c.json", c.text);
    Settings keep = s;
    auto e = Init(tmp / "c.json", s);
    ASSERT_TRUE(e) << c.text;
    EXPECT_NE(e.text().find(c.error_has), std::string::npos) << e.text();
    EXPECT_EQ(s.mqttPassword, keep.mqttPassword);
  }
  auto e = Init(tmp / "missing.json", s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(zu::ErrKind::NotFound));
}

TEST(VoragentSettings, TheClockFileDrivesSleeps) {
  vortest::TempDir tmp;
  auto clock = FileClock(tmp / "clock");
  EXPECT_EQ(clock->Now().count(), 0);
  vortest::WriteText(tmp / "clock", "12.5\n");
  EXPECT_EQ(clock->Now().count(), 12500);
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  EXPECT_TRUE(clock->SleepUntil(ctx, std::chrono::milliseconds(12000)));
  // A periodic task keeps its cadence from its start, however late it wakes: at 12.5 s the
  // tick of 10 s is due and the next is 20 s; woken at 41 s (ticks missed), the next is 50 s.
  std::chrono::milliseconds next(10000);
  EXPECT_TRUE(clock->SleepEvery(ctx, &next, std::chrono::seconds(10)));
  EXPECT_EQ(next.count(), 20000);
  vortest::WriteText(tmp / "clock", "41\n");
  EXPECT_TRUE(clock->SleepEvery(ctx, &next, std::chrono::seconds(10)));
  EXPECT_EQ(next.count(), 50000);
  cancel();
  EXPECT_FALSE(clock->SleepFor(ctx, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace voragent
