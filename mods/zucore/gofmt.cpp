/*
 * Prints strings and JSON values in Go's notation. Quote decodes its input rune by rune and lets
 * is_print decide between copying a rune and escaping it. PlusV and V share the recursive plus_v
 * and differ only in whether object keys are printed.
 */
#include "zucore/gofmt.h"

#include "zucore/utf8.h"

namespace zu {
namespace {

const char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint for the ranges that occur in practice: ASCII graphic and space,
// and every other valid rune except controls, spaces other than U+0020, format
// characters, private use and noncharacters.
bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r < 0xa1) return false;  // C1 controls and no-break space
  if (r == 0xad || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e || r == 0x1680) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  // Masking drops the plane number and the lowest bit, so one test finds the last two code points
  // of every plane: 0xfffe, 0xffff, 0x1fffe, 0x1ffff and so on.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  return true;
}

// Appends to `o` and recurses once per nesting level, handing `names` down unchanged.
// {"a":[1,null],"b":"x y"} becomes {a:[1 <nil>] b:x y} with names and {[1 <nil>] x y} without.
// Texts are not quoted, so the result cannot be split back into its members reliably.
void plus_v(std::string& o, const nlohmann::ordered_json& j, bool names) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      o += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) o += ' ';
        first = false;
        if (names) {
          o += it.key();
          o += ':';
        }
        plus_v(o, it.value(), names);
      }
      o += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      o += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) o += ' ';
        first = false;
        plus_v(o, e, names);
      }
      o += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::string:
      o += j.get_ref<const std::string&>();
      break;
    case nlohmann::ordered_json::value_t::null:
      o += "<nil>";
      break;
    default:
      o += j.dump();
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string o;
  o.reserve(s.size() + 2);
  o += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = utf8_decode(s.substr(i), r);
    // Only the one bad byte is escaped and skipped, so decoding starts afresh at the next byte;
    // 0xff gives \xff.
    if (n == 0) {  // invalid byte
      unsigned char b = static_cast<unsigned char>(s[i]);
      o += "\\x";
      o += kHex[b >> 4];
      o += kHex[b & 15];
      ++i;
      continue;
    }
    // Both characters are printable, so this test has to come before is_print or they would be
    // copied without a backslash.
    if (r == '"' || r == '\\') {
      o += '\\';
      o += static_cast<char>(r);
    } else if (is_print(r)) {
      o.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': o += "\\a"; break;
        case '\b': o += "\\b"; break;
        case '\f': o += "\\f"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        case '\v': o += "\\v"; break;
        default:
          if (r < 0x80) {
            o += "\\x";
            o += kHex[(r >> 4) & 15];
            o += kHex[r & 15];
          } else if (r < 0x10000) {
            o += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) o += kHex[(r >> sh) & 15];
          } else {
            o += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) o += kHex[(r >> sh) & 15];
          }
      }
    }
    i += n;
  }
  o += '"';
  return o;
}

std::string PlusV(const nlohmann::ordered_json& j) {
  std::string o;
  plus_v(o, j, true);
  return o;
}

std::string V(const nlohmann::ordered_json& j) {
  std::string o;
  plus_v(o, j, false);
  return o;
}

}  // namespace zu
