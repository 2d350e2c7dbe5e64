/*
 * Gives tests a temporary tree, simple file access and fake programs found first on PATH. StandIns
 * keeps its scripts and their log in one TempDir: Add writes a script, each run of it appends a
 * line to the log, and Calls reads the lines back. PATH belongs to the whole process, so nested
 * StandIns must end in reverse order.
 */
#include "ifcfg_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ifcfg_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vt-ifcfg-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failing removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream, so the text is written out before the mode changes and
    // before a script is run.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

StandIns::StandIns() : log_(dir_.path() + "/calls.log") {
  const char* p = std::getenv("PATH");
  old_path_ = p ? p : "";
  std::string np = dir_.path() + ":" + old_path_;
  ::setenv("PATH", np.c_str(), 1);
  WriteText(log_, "");
}

StandIns::~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }

void StandIns::Add(const std::string& name, const std::string& body) {
  // "${*:+ $*}" adds the blank only when there are arguments, so a bare call is logged as the name
  // alone.
  std::string script = "#!/bin/bash\necho \"" + name + "${*:+ $*}\" >> '" + log_ + "'\n" + body + "\n";
  WriteText(dir_.path() + "/" + name, script, 0755);
}

std::vector<std::string> StandIns::Calls() const {
  std::vector<std::string> out;
  std::istringstream in(ReadText(log_));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void StandIns::ClearCalls() { WriteText(log_, ""); }

}  // namespace ifcfg_test
