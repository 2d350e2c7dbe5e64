/*
 * Writes JSON values as text and parses text back, optionally reusing the spelling that scalars
 * had in the source. JsonParse limits the nesting, lets nlohmann-json parse and turns its
 * exceptions into Error values. JsonParseKeep then runs RawScanner over the same text to store
 * number and string lexemes by path. While writing, write_value builds matching paths and asks
 * raw_for whether a stored lexeme still fits. Both sides form paths with JsonPathJoin, so a change
 * to the path form must reach both.
 */
#include "zucore/json.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "zucore/utf8.h"

namespace zu {
namespace {

const char kHex[] = "0123456789abcdef";

void write_string(std::string& o, std::string_view s, bool html) {
  o += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        case '\b': o += "\\b"; break;
        case '\f': o += "\\f"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            o += "\\u00";
            o += kHex[c >> 4];
            o += kHex[c & 15];
          } else {
            o += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = utf8_decode(s.substr(i), r);
    if (n == 0) {
      o += "\\ufffd";
      ++i;
      continue;
    }
    if (html && (r == 0x2028 || r == 0x2029)) {
      o += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      o.append(s.substr(i, n));
    }
    i += n;
  }
  o += '"';
}

// A string lexeme taken from the source: kept byte for byte except the escapes of
// < > & U+2028 U+2029, which a writer with escape_html adds (as Go's compaction does).
void write_raw_string(std::string& o, std::string_view lex, bool html) {
  if (!html) {
    o.append(lex);
    return;
  }
  for (size_t i = 0; i < lex.size(); ++i) {
    char c = lex[i];
    if (c == '<') {
      o += "\\u003c";
    } else if (c == '>') {
      o += "\\u003e";
    } else if (c == '&') {
      o += "\\u0026";
    } else if (c == '\xe2' && i + 2 < lex.size() && lex[i + 1] == '\x80' &&
               (lex[i + 2] == '\xa8' || lex[i + 2] == '\xa9')) {
      o += lex[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9; this skips the last two and the
      // loop's own step takes the first.
      i += 2;
    } else {
      o += c;
    }
  }
}

void write_double(std::string& o, double d) {
  if (!std::isfinite(d)) {
    o += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded so that it prints as 0 and not in exponent form. The bounds also keep the
  // fixed form short enough for buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = s.size();
  // to_chars writes at least two exponent digits, so a leading zero is dropped here. Exponents
  // such as e-10 and e-100 fail the test, and positive ones start at e+21, so they need no
  // trimming.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    o.append(s.substr(0, n - 2));  // e-07 -> e-7
    o += s[n - 1];
    return;
  }
  o.append(s);
}

void newline(std::string& o, int indent, int depth) {
  o += '\n';
  o.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Returns the stored lexeme for `path`, or nullptr when the value must be written afresh. The
// comparison also covers array elements that moved to another index, since a lexeme found there is
// used only if it reads as the same value. With "1.50" stored, 1.5 is written as 1.50, but a new
// value 5 is written as 5. Numbers compare across integer and float types, so an integer 1000
// still takes a stored 1e3.
template <typename J>
const std::string* raw_for(const JsonStyle& st, const std::string& path, const J& v) {
  if (!st.raw) return nullptr;
  auto it = st.raw->scalars.find(path);
  if (it == st.raw->scalars.end()) return nullptr;
  // Keep the source text only while the value it reads as is still the value written.
  J was = J::parse(it->second, nullptr, false);
  if (was.is_discarded() || !(was == v)) return nullptr;
  if (was.is_string() != v.is_string()) return nullptr;
  return &it->second;
}

template <typename J>
void write_value(std::string& o, const J& v, const JsonStyle& st, const std::string& path, int depth) {
  using vt = nlohmann::detail::value_t;
  switch (v.type()) {
    case vt::object: {
      if (v.empty()) {
        o += "{}";
        return;
      }
      o += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) o += ',';
        first = false;
        if (st.indent) newline(o, st.indent, depth + 1);
        write_string(o, it.key(), st.escape_html);
        o += st.indent ? ": " : ":";
        // The path is read only for lexeme lookups, so without raw an empty string saves building
        // it for each member.
        write_value(o, it.value(), st, st.raw ? JsonPathJoin(path, it.key()) : std::string(), depth + 1);
      }
      if (st.indent) newline(o, st.indent, depth);
      o += '}';
      return;
    }
    case vt::array: {
      if (v.empty()) {
        o += "[]";
        return;
      }
      o += '[';
      size_t idx = 0;
      for (const auto& e : v) {
        if (idx) o += ',';
        if (st.indent) newline(o, st.indent, depth + 1);
        write_value(o, e, st, st.raw ? JsonPathJoin(path, std::to_string(idx)) : std::string(), depth + 1);
        ++idx;
      }
      if (st.indent) newline(o, st.indent, depth);
      o += ']';
      return;
    }
    case vt::string:
      if (auto raw = raw_for(st, path, v)) {
        write_raw_string(o, *raw, st.escape_html);
      } else {
        write_string(o, v.template get_ref<const std::string&>(), st.escape_html);
      }
      return;
    case vt::number_integer:
    case vt::number_unsigned:
    case vt::number_float:
      if (auto raw = raw_for(st, path, v)) {
        o += *raw;
      } else if (v.is_number_float()) {
        write_double(o, v.template get<double>());
      } else if (v.is_number_unsigned()) {
        o += std::to_string(v.template get<uint64_t>());
      } else {
        o += std::to_string(v.template get<int64_t>());
      }
      return;
    case vt::boolean:
      o += v.template get<bool>() ? "true" : "false";
      return;
    default:
      o += "null";
  }
}

// Walks a text that has already parsed and records the lexeme of every scalar.
struct RawScanner {
  // Punctuation is stepped over without being checked, which relies on JsonParse having accepted
  // this same text first.
  std::string_view t;
  size_t i = 0;
  JsonRaw& raw;

  void ws() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }
  std::string_view string_lexeme() {
    // Expects `i` on the opening quote and leaves it just past the closing one; the lexeme
    // includes both quotes. A backslash takes the next byte with it, so an escaped quote does not
    // end the string.
    size_t s = i++;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    ++i;
    return t.substr(s, i - s);
  }
  static std::string decode_key(std::string_view lex) {
    if (lex.find('\\') == std::string_view::npos) return std::string(lex.substr(1, lex.size() - 2));
    return ojson::parse(lex).get<std::string>();
  }
  void value(const std::string& path) {
    ws();
    if (i >= t.size()) return;
    char c = t[i];
    if (c == '{') {
      ++i;
      ws();
      if (t[i] == '}') {
        ++i;
        return;
      }
      for (;;) {
        ws();
        std::string key = decode_key(string_lexeme());
        ws();
        ++i;  // ':'
        value(JsonPathJoin(path, key));
        ws();
        // Consumes the comma or the closing brace, so on return `i` stands just after the object.
        if (t[i++] != ',') return;  // '}'
      }
    }
    if (c == '[') {
      ++i;
      ws();
      if (t[i] == ']') {
        ++i;
        return;
      }
      for (size_t idx = 0;; ++idx) {
        value(JsonPathJoin(path, std::to_string(idx)));
        ws();
        if (t[i++] != ',') return;  // ']'
      }
    }
    if (c == '"') {
      // Assignment lets a later duplicate key replace the earlier lexeme, in step with the parsed
      // value.
      raw.scalars[path] = std::string(string_lexeme());
      return;
    }
    size_t s = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-' || t[i] == '+' || t[i] == '.')) ++i;
    // The scan above also passes over true, false and null, but these have a single spelling and
    // need no record.
    if (c == '-' || (c >= '0' && c <= '9')) raw.scalars[path] = std::string(t.substr(s, i - s));
  }
};

}  // namespace

// Escaping keeps different places apart: key "a/b" at the root gives /a~1b, while b inside a gives
// /a/b.
std::string JsonPathJoin(std::string_view base, std::string_view key) {
  std::string p(base);
  p += '/';
  for (char c : key) {
    if (c == '~') {
      p += "~0";
    } else if (c == '/') {
      p += "~1";
    } else {
      p += c;
    }
  }
  return p;
}

std::string JsonWrite(const ojson& v, const JsonStyle& style) {
  std::string o;
  // Starting from raw_base lets a part of a document find its lexemes: with base /a, its member b
  // is looked up as /a/b.
  write_value(o, v, style, style.raw_base, 0);
  return o;
}

std::string JsonWrite(const nlohmann::json& v, const JsonStyle& style) {
  std::string o;
  write_value(o, v, style, style.raw_base, 0);
  return o;
}

// Nesting deeper than this is refused before parsing: the writers and the print forms
// recurse once per level, and wire input must not be able to exhaust the stack.
constexpr int kMaxDepth = 1000;

namespace {
// Counts open brackets outside strings in one pass without recursion. The 1000th open level passes
// and the 1001st is refused. Mismatched brackets are not detected here but left to the parser.
bool too_deep(std::string_view t) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Error JsonParse(std::string_view text, ojson& out) {
  if (too_deep(text)) return Error::New(fmt::format("exceeded max depth {}", kMaxDepth), ErrKind::Invalid);
  try {
    // The assignment happens only after a complete parse, so on an error `out` keeps its former
    // value.
    out = ojson::parse(text);
    return {};
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    if (what.find("unexpected end of input") != std::string_view::npos || e.byte > text.size()) {
      return Error::New("unexpected end of JSON input", ErrKind::Invalid);
    }
    // The parser counts bytes from 1, the message from 0: in {x} the error is at byte 2, reported
    // as 'x' at offset 1.
    size_t at = e.byte ? e.byte - 1 : 0;
    char c = at < text.size() ? text[at] : '?';
    return Error::New(fmt::format("invalid character '{}' at offset {}", c, at), ErrKind::Invalid);
  } catch (const nlohmann::json::exception&) {  // a number beyond the range of a double
    return Error::New("json: cannot unmarshal number out of range", ErrKind::Invalid);
  }
}

Error JsonParseKeep(std::string_view text, JsonDoc& out) {
  // Clearing before the parse means that a failure leaves no lexemes of an earlier text, although
  // out.value keeps its old contents.
  out.raw.scalars.clear();
  if (auto e = JsonParse(text, out.value)) return e;
  RawScanner s{text, 0, out.raw};
  s.value("");
  return {};
}

}  // namespace zu
