/*
 * Checks that errors keep their text, kind and cause as they are wrapped, and that the Go-style
 * formatters give the exact text Go would print. The error tests build a cause, wrap it with
 * Errorf and look through the layers; the formatting tests compare whole strings.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "zucore/error.h"
#include "zucore/gofmt.h"

using zu::ErrKind;
using zu::Error;

TEST(ZuError, NoErrorIsFalseAndPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.kind(), ErrKind::None);
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(ZuError, WrapKeepsTextAndKindOfTheCause) {
  Error cause = zu::ErrnoError("open", "/etc/vor.json", ENOENT);
  EXPECT_EQ(cause.text(), "open /etc/vor.json: no such file or directory");
  // Errorf finds the cause among its format arguments, so the kind set from ENOENT survives this
  // wrap and the next one without being passed on by hand.
  Error e = zu::Errorf("load {}: {}", "/etc/vor.json", cause);
  ASSERT_TRUE(e);
  EXPECT_EQ(fmt::format("{}", e), "load /etc/vor.json: open /etc/vor.json: no such file or directory");
  EXPECT_TRUE(e.Is(ErrKind::NotFound));
  EXPECT_EQ(e.kind(), ErrKind::NotFound);
  EXPECT_EQ(e.cause().text(), cause.text());
  Error outer = zu::Errorf("save: {}", e);
  EXPECT_TRUE(outer.Is(ErrKind::NotFound));
  EXPECT_FALSE(outer.Is(ErrKind::Expired));
}

TEST(ZuError, KindsAndPlainErrors) {
  EXPECT_TRUE(zu::ErrnoError("connect", "", ETIMEDOUT).Is(ErrKind::TimedOut));
  // An empty path leaves out its part of the text, with no stray space before the colon.
  EXPECT_EQ(zu::ErrnoError("connect", "", ETIMEDOUT).text(), "connect: connection timed out");
  Error exp = zu::ErrorfKind(ErrKind::Expired, "token is expired by {}s", 3);
  EXPECT_EQ(exp.text(), "token is expired by 3s");
  EXPECT_TRUE(exp.Is(ErrKind::Expired));
  // Wrapping a no-error value gives a plain error with the formatted text.
  Error none;
  Error e = zu::Errorf("x: {}", none);
  EXPECT_EQ(e.text(), "x: <nil>");
  EXPECT_EQ(e.kind(), ErrKind::Other);
  EXPECT_FALSE(e.cause());
}

TEST(ZuGoFmt, QuoteTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"eth0\n", "\"eth0\\n\""},
      {"\t\r\a\b\f\v", "\"\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x1b[0m\x7f", 5), "\"\\x1b[0m\\x7f\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::Quote(c.in), c.want) << c.want;
}

TEST(ZuGoFmt, PlusVOfARecord) {
  auto j = nlohmann::ordered_json::parse(
      R"({"uuid":"5f0c","timestamp":12,"data":{"configs":[{"name":"a","content":null}],"ok":true}})");
  // PlusV prints keys and values, V the values alone; both show null as <nil>.
  EXPECT_EQ(zu::PlusV(j), "{uuid:5f0c timestamp:12 data:{configs:[{name:a content:<nil>}] ok:true}}");
  EXPECT_EQ(zu::V(j), "{5f0c 12 {[{a <nil>}] true}}");
}
