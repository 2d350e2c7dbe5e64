// Helpers of the network record tests: temporary trees, file reading, and stand-in
// programs placed first on PATH that record their arguments.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ifcfg_test {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);
// Permission bits of a path (not following a final symbolic link).
mode_t ModeOf(const std::string& path);

// Stand-in programs: each one appends "<name> <args...>" as one line to a shared log and
// then runs the given shell body (default: exit 0).  The directory is put first on PATH
// for the life of the object.
class StandIns {
 public:
  StandIns();
  ~StandIns();
  // `body` is a bash fragment run after the log line is written ("$@" are the arguments).
  void Add(const std::string& name, const std::string& body = "exit 0");
  // The recorded calls, one per line.
  std::vector<std::string> Calls() const;
  void ClearCalls();
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string log_;
  std::string old_path_;
};

}  // namespace ifcfg_test
