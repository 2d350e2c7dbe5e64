// Temporary trees for tests, removed at the end, with file helpers, stand-in programs placed
// first on PATH that record their arguments, and a stand-in "systemctl" that answers
// "is-enabled" with a chosen state.
//
//   vortest::TempDir tmp;                           // /tmp/vt-tmp-XXXXXX, removed at the end
//   vortest::WriteText(tmp / "etc/x.conf", "a=1\n");   // parents made, mode 0644
//   vortest::TempRoot root;  root.Write("etc/x.json", "{}");   // the same, paths relative
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vortest {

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

// Writes `text` to `path` (missing directories made) and gives it `mode`.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);
// The whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);
// True when the path exists (a symbolic link counts itself, not its target).
bool Exists(const std::string& path);
// Permission bits of a path (not following a final symbolic link); 0 when it is missing.
mode_t ModeOf(const std::string& path);

// A temporary directory used as the root of the paths the tests name relatively.
class TempRoot {
 public:
  const std::string& dir() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_ / rel; }

  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    WriteText(Path(rel), text, mode);
  }
  std::string Read(const std::string& rel) const { return ReadText(Path(rel)); }
  bool Exists(const std::string& rel) const { return vortest::Exists(Path(rel)); }
  mode_t Mode(const std::string& rel) const { return ModeOf(Path(rel)); }

 private:
  TempDir dir_;
};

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

// A stand-in systemctl in <root>/bin, reached through PathEnv() in the environment of the
// commands under test.  "is-enabled" prints the chosen state and exits with the chosen
// status; "restart" exits with its chosen status.  Every call appends its arguments as one
// line to <root>/systemctl.log.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const TempRoot& root);
  // What "is-enabled" prints and its exit status (a failing query prints nothing).
  void SetState(const std::string& state, int rc) const;
  void SetRestartStatus(int rc) const;
  // The recorded calls, one per line.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;
  // The environment entry that puts the stand-in first on PATH.
  std::string PathEnv() const;

 private:
  const TempRoot& root_;
};

}  // namespace vortest
