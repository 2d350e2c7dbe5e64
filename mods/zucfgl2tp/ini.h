// An INI text as xl2tpd reads it, kept line by line so that a rewrite changes only the keys
// that were set: section order, comments, blank lines and unknown keys stay byte for byte.
//
//   zucfgl2tp::Ini doc;
//   if (auto e = zucfgl2tp::Ini::Parse(text, doc)) return e;
//   auto lns = doc.Get("lac myvpn", "lns");                // first section of that name
//   if (auto e = doc.Set("lns default", "local ip", "10.8.8.1")) return e;
//   std::string out = doc.Render();
//
// Reading: a line beginning with "#" or ";" is a comment; "[name]" starts a section; other
// lines are "key = value" (white space around both ignored, the value ends before its
// first "#" or ";").  Keys before the first section belong to the section "".  Keys set
// anew are written "key = value"; a section made anew is appended after a blank line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/error.h"

namespace zucfgl2tp {

class Ini {
 public:
  static zu::Error Parse(std::string_view text, Ini& out);
  std::string Render() const;

  bool HasSection(std::string_view section) const;
  // Appends the section when the document has none of that name.
  void EnsureSection(std::string_view section);
  // The value of `key` in the first section named `section`.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Sets `key` in the first section named `section` (which must exist): its first line is
  // rewritten, or a new line follows the section's last key.  A value that xl2tpd would
  // read differently (control characters, "#", ";", '"', "\", "[" or "]") is refused
  // with an error naming the key.
  zu::Error Set(std::string_view section, std::string_view key, std::string_view value);

 private:
  enum class Kind { Blank, Comment, Section, Key };
  struct Line {
    Kind kind;
    std::string raw;    // the line as read or written, without its line break
    std::string name;   // section or key name
    std::string value;  // key value
  };
  // Index of the first header line of `section` (-1 for none; "" is the head of the text).
  long find_section(std::string_view section) const;

  std::vector<Line> lines_;
  bool final_newline_ = true;
};

}  // namespace zucfgl2tp
