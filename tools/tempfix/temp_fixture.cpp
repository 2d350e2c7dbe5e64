/*
 * Builds throwaway directories and fills them with files and small shell scripts that take the
 * place of real programs. The scripts append their arguments to a log below the same directory,
 * and Calls() reads that log back as lines. StandIns changes PATH for the whole process, whereas
 * FakeSystemctl leaves it alone and hands out an entry through PathEnv().
 */
#include "tempfix/temp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vortest {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/vt-tmp-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream, so the text is written out before chmod sets the exact
    // mode, whatever the umask.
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
  // The mask keeps setuid, setgid and sticky beside the nine rwx bits and drops the file type.
  return st.st_mode & 07777;
}

StandIns::StandIns() : log_(dir_.path() + "/calls.log") {
  const char* p = std::getenv("PATH");
  old_path_ = p ? p : "";
  std::string np = dir_.path() + ":" + old_path_;
  ::setenv("PATH", np.c_str(), 1);
  WriteText(log_, "");
}

// Runs before dir_ is destroyed, so PATH stops naming the directory before it is removed.
StandIns::~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }

void StandIns::Add(const std::string& name, const std::string& body) {
  // The expansion adds a blank and the arguments only when there are some: "ip link show" is
  // logged in full, a bare "ip" without a trailing blank.
  std::string script = "#!/bin/bash\necho \"" + name + "${*:+ $*}\" >> '" + log_ + "'\n" + body + "\n";
  WriteText(dir_.path() + "/" + name, script, 0755);
}

std::vector<std::string> StandIns::Calls() const { return lines_of(ReadText(log_)); }

void StandIns::ClearCalls() { WriteText(log_, ""); }

// Only a reference to the root is kept, so the root must outlive this object.
FakeSystemctl::FakeSystemctl(const TempRoot& root) : root_(root) {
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
  // The script takes its exit statuses from these files, so they must exist before the first call.
  SetState("enabled", 0);
  SetRestartStatus(0);
}

void FakeSystemctl::SetState(const std::string& state, int rc) const {
  root_.Write("state", state.empty() ? "" : state + "\n");
  root_.Write("state_rc", std::to_string(rc) + "\n");
}

void FakeSystemctl::SetRestartStatus(int rc) const { root_.Write("restart_rc", std::to_string(rc) + "\n"); }

std::vector<std::string> FakeSystemctl::Calls() const { return lines_of(root_.Read("systemctl.log")); }

void FakeSystemctl::ClearCalls() const { root_.Write("systemctl.log", ""); }

std::string FakeSystemctl::PathEnv() const {
  const char* p = std::getenv("PATH");
  return "PATH=" + root_.Path("bin") + ":" + (p ? p : "/usr/bin:/bin");
}

}  // namespace vortest
