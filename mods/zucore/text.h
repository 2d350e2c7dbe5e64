// Small text helpers of the modules that read and write other programs' text files:
// Go's strings.TrimSpace and strings.Split, and the character rules of values written into
// those files (user names, passwords, pre-shared keys).
#pragma once

#include <string_view>
#include <vector>

namespace zu {

// True when every character (decoded as UTF-8) is printable (a letter, mark, number,
// punctuation or symbol) and none is white space; true for the empty text.  Invalid UTF-8
// is not printable.
bool IsPrintableWord(std::string_view s);

// White space (ASCII) removed at both ends.
std::string_view TrimSpace(std::string_view s);
// The parts between the separators; one empty part for the empty text.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The first of `bytes` that `s` holds, or 0 when it holds none.
char FirstOf(std::string_view s, std::string_view bytes);

}  // namespace zu
