// One UTF-8 decoding step shared by the quoting and JSON writers.
#pragma once

#include <cstddef>
#include <string_view>

namespace zu {

// Decodes the rune at the start of `s` into `r` and returns its length in bytes, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates are invalid).
size_t utf8_decode(std::string_view s, char32_t& r);

}  // namespace zu
