// Test fixtures of the configuration modules' tests: a temporary root that is removed at
// the end, and a stand-in "systemctl" placed first on PATH that records its arguments and
// answers "is-enabled" with a chosen state.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vortest {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vor-cfg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    std::string p = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }
  std::string Read(const std::string& rel) const {
    std::ifstream f(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
  mode_t Mode(const std::string& rel) const {
    struct stat st {};
    if (::stat(Path(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

 private:
  std::string dir_;
};

// A stand-in systemctl in <root>/bin.  "is-enabled" prints the chosen state and exits
// with the chosen status; "restart" exits with its chosen status.  Every call appends its
// arguments as one line to <root>/systemctl.log.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const TempRoot& root) : root_(root) {
    root_.Write("bin/systemctl",
                "#!/bin/sh\n"
                "d='" + root_.dir() + "'\n"
                "echo \"$*\" >> \"$d/systemctl.log\"\n"
                "case \"$1\" in\n"
                "  is-enabled) cat \"$d/state\" 2>/dev/null; exit $(cat \"$d/state_rc\");;\n"
                "  restart) echo restarting; exit $(cat \"$d/restart_rc\");;\n"
                "esac\n"
                "exit 0\n",
                0755);
    SetState("enabled", 0);
    SetRestartStatus(0);
  }
  // What "is-enabled" prints and its exit status (a failing query prints nothing).
  void SetState(const std::string& state, int rc) const {
    root_.Write("state", state.empty() ? "" : state + "\n");
    root_.Write("state_rc", std::to_string(rc) + "\n");
  }
  void SetRestartStatus(int rc) const { root_.Write("restart_rc", std::to_string(rc) + "\n"); }
  // The recorded calls, one per line.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(root_.Read("systemctl.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void ClearCalls() const { root_.Write("systemctl.log", ""); }
  // The environment entry that puts the stand-in first on PATH.
  std::string PathEnv() const {
    const char* p = std::getenv("PATH");
    return "PATH=" + root_.Path("bin") + ":" + (p ? p : "/usr/bin:/bin");
  }

 private:
  const TempRoot& root_;
};

}  // namespace vortest
