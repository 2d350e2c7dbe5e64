/*
 * Builds systemd-networkd unit files in memory and then writes them to disk. Lines gather in a
 * Section, sections in a ConnFile and files in a ConnFileManager, whose Generate is the step that
 * touches the disk. It checks the lines of all files before it writes the first one.
 */
#include "zucfgvorifcfg/network/tools/connection/connection.h"

#include "zucfgvorifcfg/network/network.h"

namespace vor::ifcfg::connection {

Section& Section::AddItems(std::initializer_list<std::string> lines) {
  for (const auto& l : lines) items_.push_back(l);
  return *this;
}

Section& Section::AddItem(std::string line) {
  items_.push_back(std::move(line));
  return *this;
}

std::string Section::generate() const {
  std::string out = "[" + name_ + "]\n";
  for (size_t i = 0; i < items_.size(); ++i) {
    // The newline goes in front of each line but the first, so the two newlines added after the
    // loop end the last line and leave one empty line.
    if (i) out += '\n';
    out += items_[i];
  }
  out += "\n\n";
  return out;
}

void ConnFile::AddSection(Section s) {
  if (!s.isEmpty()) sections_.push_back(std::move(s));
}

std::string ConnFile::generate() const {
  std::string out;
  for (const auto& s : sections_) out += s.generate();
  return out;
}

bool Section::HasContinuedLine() const {
  for (const auto& l : items_) {
    if (!l.empty() && l.back() == '\\') return true;
  }
  return false;
}

bool ConnFile::HasContinuedLine() const {
  for (const auto& s : sections_) {
    if (s.HasContinuedLine()) return true;
  }
  return false;
}

zu::Error ConnFileManager::Generate() const {
  // A line ending in '\\' would swallow the next one: nothing is written then.
  for (const auto& f : files_) {
    if (f.HasContinuedLine()) return zu::Errorf("{}: a value ends in '\\'", f.fileName());
  }
  for (const auto& f : files_) {
    // A file's own directory wins over the manager's.
    const std::string& dir = f.selfSavePath().empty() ? dir_ : f.selfSavePath();
    if (zu::Error e = network::WriteFile(dir, f.fileName(), f.generate(), 0644)) return e;
    ZLOG_DEBUG("{} generate success\n", dir + (dir.empty() || dir.back() == '/' ? "" : "/") + f.fileName());
  }
  return {};
}

}  // namespace vor::ifcfg::connection
