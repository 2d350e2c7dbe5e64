/*
 * Decodes the first UTF-8 character of a text and returns its length in bytes, or 0 for empty,
 * cut-off or invalid input.
 */
#include "zucore/utf8.h"

namespace zu {

size_t utf8_decode(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    unsigned char d = static_cast<unsigned char>(s[i]);
    if ((d & 0xc0) != 0x80) return 0;
    r = (r << 6) | (d & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: the bytes c0 80 give 0, below the
  // two-byte minimum 0x80.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

}  // namespace zu
