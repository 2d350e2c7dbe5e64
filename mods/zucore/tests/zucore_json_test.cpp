/*
 * Pins down the exact bytes that the JSON writer produces and the errors that the parser gives.
 * The first tests write values built in memory, in compact and indented form; later ones parse
 * text, and two of them use JsonParseKeep, which stores the source text of scalars beside the
 * value so that an unchanged scalar is written back as it was read. Expected strings are compared
 * whole, so any change in spacing, escaping or number form fails here.
 */
#include <gtest/gtest.h>

#include "zucore/json.h"

using zu::JsonStyle;
using zu::ojson;

namespace {
// An indent of 0 gives the compact form, which is why most tests leave it out.
std::string W(const ojson& v, int indent = 0) { return zu::JsonWrite(v, JsonStyle::Indented(indent)); }
}  // namespace

TEST(ZuJson, CompactKeepsKeyOrderAndHasNoNewline) {
  ojson v;
  v["area"] = "";
  v["role"] = "device";
  v["user"] = {{"username", "qelvo"}, {"password", "abc"}};
  EXPECT_EQ(W(v), R"({"area":"","role":"device","user":{"username":"qelvo","password":"abc"}})");
  // The sorted-map type prints keys in byte order.
  nlohmann::json s = {{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(zu::JsonWrite(s), R"({"B":3,"a":2,"b":1})");
}

TEST(ZuJson, IndentedForms) {
  ojson v = ojson::parse(R"({"a":1,"b":[1,{"c":[]}],"d":{},"e":null})");
  // Empty arrays and objects stay on one line even when indenting, and there is no newline at the
  // end.
  EXPECT_EQ(W(v, 2),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"d\": {},\n  \"e\": null\n}");
  EXPECT_EQ(W(ojson::parse(R"({"x":[true,false]})"), 4), "{\n    \"x\": [\n        true,\n        false\n    ]\n}");
  EXPECT_EQ(W(ojson::array(), 2), "[]");
  EXPECT_EQ(W(ojson::object(), 4), "{}");
}

TEST(ZuJson, StringEscapesTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(ojson(c.in)), c.want) << c.want;
  EXPECT_EQ(zu::JsonWrite(ojson("<&>"), JsonStyle::Compact().NoHtmlEscape()), "\"<&>\"");
}

TEST(ZuJson, NumberFormsTable) {
  // Exponents start at 1e21 and below 0.000001: 1e20 is written out in digits and 1e-7 is not. A
  // whole double drops its fraction, so 3.0 becomes 3.
  struct Case {
    ojson in;
    std::string want;
  } cases[] = {
      {ojson(0), "0"},
      {ojson(-12), "-12"},
      {ojson(18446744073709551615ull), "18446744073709551615"},
      {ojson(1.5), "1.5"},
      {ojson(3.0), "3"},
      {ojson(0.1), "0.1"},
      {ojson(1e20), "100000000000000000000"},
      {ojson(1e21), "1e+21"},
      {ojson(1e-7), "1e-7"},
      {ojson(0.000001), "0.000001"},
      {ojson(-2.5e-10), "-2.5e-10"},
      {ojson(123456789.125), "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.in), c.want);
}

TEST(ZuJson, ParseErrorsReadLikeGo) {
  ojson v;
  EXPECT_EQ(zu::JsonParse("", v).text(), "unexpected end of JSON input");
  EXPECT_EQ(zu::JsonParse("  ", v).text(), "unexpected end of JSON input");
  EXPECT_EQ(zu::JsonParse("{\"a\":", v).text(), "unexpected end of JSON input");
  zu::Error e = zu::JsonParse("{\"a\":x}", v);
  ASSERT_TRUE(e);
  // Only the start of the message is compared, so the wording after the character is free to
  // change.
  EXPECT_EQ(e.text().rfind("invalid character 'x'", 0), 0u) << e.text();
  EXPECT_TRUE(e.Is(zu::ErrKind::Invalid));
  // 1e540 is valid JSON syntax but too large for a double, and is refused rather than read as
  // infinity.
  EXPECT_TRUE(zu::JsonParse("{\"a\":1e540}", v).Is(zu::ErrKind::Invalid));
  EXPECT_FALSE(zu::JsonParse(" {\"a\":1} ", v));
  EXPECT_EQ(v["a"], 1);
}

TEST(ZuJson, KeepsTheBytesOfUnchangedScalars) {
  const std::string text =
      R"({"tunnel_mod":{"tunnel":{"base_loss_pm":0,"enable_bandwidth_probe":true}},)"
      R"("f":1.50,"g":1e3,"h":-0,"big":12345678901234567890123,"neg":-1.0E+2,)"
      R"("s":"caf\u00e9 <b>","arr":[1.0,2.50],"t/x~":7.70})";
  zu::JsonDoc doc;
  ASSERT_FALSE(zu::JsonParseKeep(text, doc));
  // Source texts are keyed by JSON Pointer, where ~ is written ~0 and / is written ~1, so the key
  // "t/x~" is found under "/t~1x~0".
  EXPECT_EQ(doc.raw.scalars.at("/t~1x~0"), "7.70");
  doc.value["tunnel_mod"]["tunnel"]["base_loss_pm"] = 5;
  doc.value["arr"][1] = 3;  // changed: written in the normal form
  std::string out = zu::JsonWrite(doc.value, JsonStyle::Indented(2).Keep(&doc.raw));
  EXPECT_EQ(out,
            "{\n"
            "  \"tunnel_mod\": {\n"
            "    \"tunnel\": {\n"
            "      \"base_loss_pm\": 5,\n"
            "      \"enable_bandwidth_probe\": true\n"
            "    }\n"
            "  },\n"
            "  \"f\": 1.50,\n"
            "  \"g\": 1e3,\n"
            "  \"h\": -0,\n"
            "  \"big\": 12345678901234567890123,\n"
            "  \"neg\": -1.0E+2,\n"
            "  \"s\": \"caf\\u00e9 \\u003cb\\u003e\",\n"
            "  \"arr\": [\n"
            "    1.0,\n"
            "    3\n"
            "  ],\n"
            "  \"t/x~\": 7.70\n"
            "}");
  // Writing one member alone: the base path selects its source texts.
  EXPECT_EQ(zu::JsonWrite(doc.value["arr"], JsonStyle::Compact().Keep(&doc.raw, "/arr")), "[1.0,3]");
}

TEST(ZuJson, DuplicateKeysKeepTheLastValue) {
  zu::JsonDoc doc;
  ASSERT_FALSE(zu::JsonParseKeep(R"({"a":"s","b":1.0,"a":2.0})", doc));
  // The repeated key keeps its first position but takes the last value, and the kept text must
  // follow it: 2.0, not "s" or a plain 2.
  EXPECT_EQ(zu::JsonWrite(doc.value, JsonStyle::Compact().Keep(&doc.raw)), R"({"a":2.0,"b":1.0})");
}

TEST(ZuJson, DeepNestingIsRefused) {
  ojson v;
  // Exactly 1000 levels are still accepted, which fixes the limit as inclusive.
  std::string ok(1000, '[');
  ok += std::string(1000, ']');
  EXPECT_FALSE(zu::JsonParse(ok, v));
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_EQ(zu::JsonParse(deep, v).text(), "exceeded max depth 1000");
  // Brackets inside strings do not count.
  EXPECT_FALSE(zu::JsonParse("[\"" + std::string(5000, '[') + "\\\"\"]", v));
}
