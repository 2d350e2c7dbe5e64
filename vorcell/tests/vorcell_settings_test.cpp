// vorcell's settings file: what it reads and what it refuses.
#include <gtest/gtest.h>

#include "tempfix/temp_fixture.h"
#include "zucfg.h"

namespace {

TEST(VorcellSettings, ReadAndRefused) {
  vortest::TempDir tmp;
  zucfg::Config c;
  // A returned error converts to true, so this expects a missing file to be refused.
  EXPECT_TRUE(zucfg::Init(tmp / "missing.json", c));
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"logLevel":6,"modems":[{"model":"EM06"},{"model":"A7600C"}],"other":1})", true},
      {R"({})", true},
      {R"({"modems":null})", true},
      {R"({"logLevel":"6"})", false},
      {R"({"logLevel":-1})", false},
      {R"({"modems":{}})", false},
      {R"([1])", false},
      {R"({"logLevel":6,)", false},
  };
  for (const auto& k : cases) {
    vortest::WriteText(tmp / "vorcell.json", k.text, 0600);
    zucfg::Config got;
    auto e = zucfg::Init(tmp / "vorcell.json", got);
    // An empty error means the file was accepted. An unknown key and null modems pass; a level
    // given as a string or below zero, modems as an object, an array at the root and cut-off JSON
    // must each give an error.
    EXPECT_EQ(!e, k.ok) << k.text << " " << e.text();
  }
  vortest::WriteText(tmp / "vorcell.json", cases[0].text, 0600);
  ASSERT_FALSE(zucfg::Init(tmp / "vorcell.json", c));
  EXPECT_EQ(c.logLevel, 6u);
  ASSERT_EQ(c.modems.size(), 2u);
  EXPECT_EQ(c.modems[1]["model"], "A7600C");
  // The file text has no password key, so this value does not come from the file.
  EXPECT_EQ(c.mqttPassword, "pirxol");
}

}  // namespace
