#include "zucore/text.h"

#include <locale.h>
#include <wctype.h>

#include "zucore/utf8.h"

namespace zu {
namespace {

// Unicode character classes come from the C library's UTF-8 locale, whatever locale the
// process runs in; without it only ASCII counts as printable.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Spaces the C library counts as printable and the usual invisible format characters.
bool invisible(char32_t r) {
  return r == 0x85 || r == 0xa0 || r == 0xad || r == 0x2007 || r == 0x202f || r == 0xfeff ||
         (r >= 0x200b && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f);
}

bool printable_not_space(char32_t r) {
  if (r < 0x80) return r > 0x20 && r < 0x7f;
  if (invisible(r)) return false;
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return false;
  auto w = static_cast<wint_t>(r);
  return iswprint_l(w, loc) && !iswspace_l(w, loc);
}

}  // namespace

bool IsPrintableWord(std::string_view s) {
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = utf8_decode(s, r);
    if (n == 0 || !printable_not_space(r)) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

char FirstOf(std::string_view s, std::string_view bytes) {
  size_t i = s.find_first_of(bytes);
  return i == std::string_view::npos ? 0 : s[i];
}

}  // namespace zu
