// Writer of systemd-networkd unit files: sections of "key=value" lines.
#pragma once

#include <string>
#include <vector>

#include "zucore/error.h"
#include "zulog/zulog.h"

namespace vor::ifcfg::connection {

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}
  // Appends "key=value" lines.
  Section& AddItems(std::initializer_list<std::string> lines);
  Section& AddItem(std::string line);
  bool isEmpty() const { return items_.empty(); }
  const std::string& name() const { return name_; }
  // "[name]", the lines, then one empty line.
  std::string generate() const;
  // True when a line ends in a backslash (the unit format would join the next line to it).
  bool HasContinuedLine() const;

 private:
  std::string name_;
  std::vector<std::string> items_;
};

class ConnFile {
 public:
  explicit ConnFile(std::string file_name, std::string self_save_path = "")
      : file_name_(std::move(file_name)), self_save_path_(std::move(self_save_path)) {}
  // Appends a section unless it has no lines.
  void AddSection(Section s);
  std::string generate() const;
  bool HasContinuedLine() const;
  const std::string& fileName() const { return file_name_; }
  const std::string& selfSavePath() const { return self_save_path_; }

 private:
  std::string file_name_;
  std::string self_save_path_;
  std::vector<Section> sections_;
};

class ConnFileManager {
 public:
  explicit ConnFileManager(std::string dir) : dir_(std::move(dir)) {}
  void AddConnFile(ConnFile f) { files_.push_back(std::move(f)); }
  // Writes every file (mode 0644) in the order added; the first failure stops the rest.
  // Nothing is written when a line of any file ends in a backslash.
  zu::Error Generate() const;
  const std::vector<ConnFile>& files() const { return files_; }

 private:
  std::string dir_;
  std::vector<ConnFile> files_;
};

}  // namespace vor::ifcfg::connection
