// JSON writing and reading in the exact forms the system's files and messages use, on top
// of nlohmann-json (which keeps the values; its own dump() differs in escapes and numbers).
//
// Output form of JsonWrite (the form Go's encoding/json writes):
//  - keys in the order of the value (use nlohmann::ordered_json to keep insertion order;
//    nlohmann::json prints keys in ascending byte order);
//  - indent 0: compact, no blanks; indent N: one member per line, N blanks per level,
//    "key": value with one blank after the colon, empty {} and [] on one line;
//  - never a final line break;
//  - strings: \" \\ \n \r \t \b \f, other control bytes as \u00XX, and (escape_html)
//    < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as
//    \ufffd; lower-case hexadecimal digits;
//  - integers in decimal; floating-point numbers in the shortest form that reads back
//    exactly, plain decimals from 1e-6 up to 1e21, else like 1e+21 / 1e-7; NaN and
//    infinities (which JSON cannot hold) print as null.
//
// Keeping the bytes of numbers and strings of a file you only partly change:
//   zu::JsonDoc doc;
//   if (auto e = zu::JsonParseKeep(text, doc)) return e;
//   doc.value["tunnel_mod"]["tunnel"]["base_loss_pm"] = 5;       // change what you own
//   std::string out = zu::JsonWrite(doc.value, zu::JsonStyle::Indented(2).Keep(&doc.raw));
// Every number and string whose value is unchanged is written exactly as it was read
// (1.50, 1e3, -0, a 23-digit integer, "\u00e9"), with the < > & escapes still applied to
// strings; changed or new values get the form above.  Indentation is always redone.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "zucore/error.h"

namespace zu {

using ojson = nlohmann::ordered_json;

// The source text of every number and string value of a parsed document, by the value's
// path (JSON-pointer form: "/key/0/other", "~" written as "~0" and "/" as "~1").
struct JsonRaw {
  std::map<std::string, std::string, std::less<>> scalars;
};

// A parsed document with the source text of its scalars.
struct JsonDoc {
  ojson value;
  JsonRaw raw;
};

// How to write: JsonStyle::Compact(), JsonStyle::Indented(2), then optionally
// .Keep(&doc.raw) and .NoHtmlEscape().
struct JsonStyle {
  int indent = 0;             // 0: compact; else blanks per level (2 or 4 in this system)
  bool escape_html = true;    // < > & U+2028 U+2029 as \u escapes
  const JsonRaw* raw = nullptr;  // source texts to keep for unchanged scalars
  std::string raw_base;       // path of the written value inside the raw document ("" = root)

  static JsonStyle Compact() { return JsonStyle(); }
  static JsonStyle Indented(int n) {
    JsonStyle s;
    s.indent = n;
    return s;
  }
  // Keep the source texts of `raw`; `base` is the path of the written value in it.
  JsonStyle& Keep(const JsonRaw* r, std::string base = "") {
    raw = r;
    raw_base = std::move(base);
    return *this;
  }
  JsonStyle& NoHtmlEscape() {
    escape_html = false;
    return *this;
  }
};

// Writes `v` in the form described above.  Never fails.
std::string JsonWrite(const ojson& v, const JsonStyle& style = JsonStyle::Compact());
std::string JsonWrite(const nlohmann::json& v, const JsonStyle& style = JsonStyle::Compact());

// Parses one JSON text (surrounding white space allowed).  Errors read like Go's decoder:
// "unexpected end of JSON input" for empty or cut input, "invalid character 'x' ..." else.
// A duplicate key keeps its last value (in the position of its first appearance).
// Nesting deeper than 1000 levels is refused ("exceeded max depth 1000").
Error JsonParse(std::string_view text, ojson& out);

// Same, also recording the source text of every scalar (see JsonRaw).
Error JsonParseKeep(std::string_view text, JsonDoc& out);

// The path of `key` below `base` in JsonRaw's form.
std::string JsonPathJoin(std::string_view base, std::string_view key);

}  // namespace zu
