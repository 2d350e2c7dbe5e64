/*
 * Holds an INI text as a list of lines, each with its raw text beside the kind, name and value
 * read from it. Parse fills the list, lookups walk it in order, and Render joins the raw texts
 * again, so a line nobody set keeps its bytes. Set and EnsureSection build raw, name and value
 * together, so that Get and Render agree.
 */
#include "zucfgl2tp/ini.h"

#include <fmt/format.h>

#include "zucore/text.h"

namespace zucfgl2tp {
zu::Error Ini::Parse(std::string_view text, Ini& out) {
  out = Ini();
  out.final_newline_ = text.empty() || text.back() == '\n';
  // The last line break is kept in final_newline_ and cut off here, or the loop would see one
  // more, empty line: "a\n" gives one line, "a\n\n" gives two.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() && out.final_newline_) return {};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    std::string_view t = zu::TrimSpace(raw);
    Line l{Kind::Blank, std::string(raw), {}, {}};
    if (t.empty()) {
      l.kind = Kind::Blank;
    } else if (t[0] == '#' || t[0] == ';') {
      l.kind = Kind::Comment;
    } else if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string_view::npos) return zu::Errorf("unclosed section: {}", t);
      l.kind = Kind::Section;
      l.name = std::string(zu::TrimSpace(t.substr(1, close - 1)));
    } else {
      size_t eq = t.find('=');
      if (eq == std::string_view::npos) return zu::Errorf("key-value delimiter not found: {}", t);
      l.kind = Kind::Key;
      l.name = std::string(zu::TrimSpace(t.substr(0, eq)));
      std::string_view v = t.substr(eq + 1);
      size_t cut = v.find_first_of("#;");
      if (cut != std::string_view::npos) v = v.substr(0, cut);
      l.value = std::string(zu::TrimSpace(v));
    }
    out.lines_.push_back(std::move(l));
    start = end + 1;
  }
  return {};
}

std::string Ini::Render() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i].raw;
    if (i + 1 < lines_.size() || final_newline_) out += '\n';
  }
  return out;
}

// Returns -1 for the head of the text and -2 for a missing section, so callers can start at the
// result plus one: 0 for the head, otherwise the line after the header.
long Ini::find_section(std::string_view section) const {
  if (section.empty()) return -1;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::Section && lines_[i].name == section) return static_cast<long>(i);
  return -2;
}

bool Ini::HasSection(std::string_view section) const { return section.empty() || find_section(section) >= 0; }

void Ini::EnsureSection(std::string_view section) {
  if (HasSection(section)) return;
  if (!lines_.empty() && lines_.back().kind != Kind::Blank) lines_.push_back({Kind::Blank, "", {}, {}});
  lines_.push_back({Kind::Section, fmt::format("[{}]", section), std::string(section), {}});
  final_newline_ = true;
}

std::optional<std::string> Ini::Get(std::string_view section, std::string_view key) const {
  long h = find_section(section);
  if (h == -2) return std::nullopt;
  for (size_t i = static_cast<size_t>(h + 1); i < lines_.size() && lines_[i].kind != Kind::Section; ++i)
    if (lines_[i].kind == Kind::Key && lines_[i].name == key) return lines_[i].value;
  return std::nullopt;
}

zu::Error Ini::Set(std::string_view section, std::string_view key, std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f || c == '#' || c == ';' || c == '"' || c == '\\' || c == '[' || c == ']')
      return zu::Errorf("invalid value of {}", key);
  // Parse trims values, so one with outer white space would not read back as given.
  if (zu::TrimSpace(value) != value) return zu::Errorf("invalid value of {}", key);
  long h = find_section(section);
  if (h == -2) return zu::Errorf("section {} not found", section);
  Line l{Kind::Key, fmt::format("{} = {}", key, value), std::string(key), std::string(value)};
  size_t last = static_cast<size_t>(h + 1);  // where a new key goes
  for (size_t i = static_cast<size_t>(h + 1); i < lines_.size() && lines_[i].kind != Kind::Section; ++i) {
    if (lines_[i].kind != Kind::Key) continue;
    if (lines_[i].name == key) {
      // The whole line is replaced, so a comment behind the old value goes with it.
      lines_[i] = std::move(l);
      return {};
    }
    // Blank lines and comments do not move the insertion point: with the header at 3, a key at 4
    // and a blank line at 5, a new key goes in at 5.
    last = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(last), std::move(l));
  if (last == lines_.size() - 1) final_newline_ = true;
  return {};
}

}  // namespace zucfgl2tp
