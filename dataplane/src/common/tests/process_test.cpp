#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/file_atomic.h"
#include "common/process.h"
#include "tempfix/temp_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This binary's waitpid: passes every call on to the C library's, except that while
// g_eintr_waits is above zero a blocking wait first fails with EINTR, as when a signal
// handler interrupts it.
std::atomic<int> g_eintr_waits{0};
std::atomic<pid_t> g_interrupted_pid{0};
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  using Fn = pid_t (*)(pid_t, int*, int);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "waitpid");
  if (!(options & WNOHANG) && g_eintr_waits.load() > 0) {
    g_eintr_waits--;
    g_interrupted_pid = pid;
    errno = EINTR;
    return -1;
  }
  return real(pid, status, options);
}

// And its mkdir: while g_mkdir_race names a directory, another writer makes that directory
// with mode 0700 just before this mkdir runs (the race where mkdir meets an existing one).
std::string g_mkdir_race;
extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  using Fn = int (*)(const char*, mode_t);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "mkdir");
  if (!g_mkdir_race.empty() && g_mkdir_race == path) {
    g_mkdir_race.clear();
    real(path, 0700);
    ::chmod(path, 0700);
  }
  return real(path, mode);
}

namespace {

using vortest::TempDir;

TEST(Process, CapturesOutputAndStatus) {
  auto r = vor::proc_run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.describe(), "exit status 3");
}

TEST(Process, ArgumentsNeverReachAShell) {
  TempDir t;
  std::string marker = t / "x";
  auto r = vor::proc_run({"echo", "a;touch " + marker, "$(touch " + marker + ")"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a;touch " + marker + " $(touch " + marker + ")\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = vor::proc_run({"/nonexistent/program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("/nonexistent/program"), std::string::npos);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  TempDir t;
  std::string pidfile = t / "pid";
  vor::ProcOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The grandchild would outlive a kill of the child alone.
  auto r = vor::proc_run({"bash", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::ifstream f(pidfile);
  pid_t grandchild = 0;
  f >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Reaped or a zombie being reaped by init: either way no longer running "sleep".
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
    std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    st >> pid >> comm >> state;
    if (!st || state == "Z") {
      break;
    }
    usleep(10000);
  }
  std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  if (st >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST(Process, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto prev = signal(SIGUSR1, SIG_IGN);
  auto r = vor::proc_run({"grep", "-E", "^(SigBlk|SigIgn)", "/proc/self/status"});
  signal(SIGUSR1, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.describe();
  // The C library keeps two real-time signals of its own (32 and 33) out of reach:
  // look at the classic signals only.
  auto field = [&](const char* name) {
    auto at = r.out.find(name);
    EXPECT_NE(at, std::string::npos) << r.out;
    return std::stoull(r.out.substr(at + std::strlen(name)), nullptr, 16) & 0x7fffffffull;  // signals 1 to 31
  };
  EXPECT_EQ(field("SigBlk:\t"), 0u);
  EXPECT_EQ(field("SigIgn:\t"), 0u);
}

TEST(Process, InputEnvironmentAndMergedOutput) {
  vor::ProcOptions o;
  o.input = "hello\n";
  o.env = {"VOR_TEST_VALUE=42"};
  o.merge_stderr = true;
  auto r = vor::proc_run_shell("cat; echo \"$VOR_TEST_VALUE\" >&2", o);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "hello\n42\n");
}

TEST(Process, ChildLeavingItsInputUnreadNeverRaisesSigpipeInTheCaller) {
  // A child that exits (or closes its input) before reading the caller's input: the
  // caller's write then meets a pipe without reader. SIGPIPE keeps its default
  // disposition in the forked caller, so a raised one would kill it.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        vor::ProcOptions o;
        o.input.assign(1u << 20, 'x');
        bool all = true;
        for (int i = 0; i < 20; i++) {
          auto r = vor::proc_run_shell(i % 2 ? "exit 3" : "exec 0<&-; exit 3", o);
          all = all && r.started && r.exit_code == 3 && r.term_signal == 0;
        }
        sigset_t pending;
        sigpending(&pending);
        std::exit(all && !sigismember(&pending, SIGPIPE) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Process, InterruptedWaitIsRetried) {
  // The time limit kills the child and waits for it; a signal cutting that wait short must
  // not leave the child unreaped.
  vor::ProcOptions o;
  o.timeout = 0ms;
  g_eintr_waits = 1;
  auto r = vor::proc_run({"sleep", "30"}, o);
  EXPECT_EQ(g_eintr_waits.load(), 0);
  g_eintr_waits = 0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  pid_t pid = g_interrupted_pid.load();
  ASSERT_GT(pid, 0);
  int st = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1) << "the killed child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DaemonKeepingTheOutputOpenDoesNotHoldTheCaller) {
  vor::ProcOptions o;
  o.timeout = 20s;
  auto start = std::chrono::steady_clock::now();
  auto r = vor::proc_run_shell("sleep 3 & echo started", o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Process, ShellQuote) {
  EXPECT_EQ(vor::shell_quote("eth0"), "eth0");
  EXPECT_EQ(vor::shell_quote("a;b"), "'a;b'");
  EXPECT_EQ(vor::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(vor::shell_quote(""), "''");
}

TEST(FileAtomic, NewFileModeDirectoriesAndReplace) {
  TempDir t;
  std::string path = t / "a/b/file.json";
  std::string err;
  ASSERT_EQ(vor::file_write_atomic(path, "one", 0600, &err), 0) << err;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((t / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(vor::file_write_atomic(path, "two", 0600, &err), 0) << err;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its mode
  std::string back;
  ASSERT_EQ(vor::file_read_all(path, back, 1 << 20, &err), 0);
  EXPECT_EQ(back, "two");
  // No temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "a/b"), fs::directory_iterator()), 1);
}

TEST(FileAtomic, DirectoryMadeMeanwhileKeepsItsMode) {
  // Another writer makes the last directory between the check and the mkdir: the one
  // created here gets 0755, the other writer's keeps its own mode.
  TempDir t;
  std::string dir = t / "made/meanwhile";
  g_mkdir_race = dir;
  std::string err;
  ASSERT_EQ(vor::file_write_atomic(dir + "/file", "x", 0600, &err), 0) << err;
  EXPECT_TRUE(g_mkdir_race.empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((t / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(FileAtomic, FailureKeepsTheOldFile) {
  TempDir t;
  std::string path = t / "f";
  ASSERT_EQ(vor::file_write_atomic(path, "old", 0644), 0);
  // A directory in the way of the temporary file's rename target makes the rename fail.
  std::string dirpath = t / "d";
  fs::create_directory(dirpath);
  fs::create_directory(dirpath + "/x");
  std::string err;
  EXPECT_EQ(vor::file_write_atomic(dirpath + "/x", "new", 0644, &err), -1);
  EXPECT_NE(err.find("rename"), std::string::npos) << err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dirpath), fs::directory_iterator()), 1);
  std::string back;
  EXPECT_EQ(vor::file_read_all(path, back, 100), 0);
  EXPECT_EQ(back, "old");
  EXPECT_EQ(vor::file_read_all(path, back, 2), -1);  // larger than allowed
}

TEST(FileAtomic, ExactModeAndGroupIgnoreTheOldFileAndNeverFollowALink) {
  TempDir t;
  std::string path = t / "key";
  std::string victim = t / "victim";
  ASSERT_EQ(vor::file_write_atomic(victim, "keep", 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  std::string err;
  gid_t gid = ::getegid() == 0 ? 1 : static_cast<gid_t>(-1);  // root may hand out any group
  ASSERT_EQ(vor::file_write_atomic_exact(path, "secret", 0640, gid, &err), 0) << err;
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (gid != static_cast<gid_t>(-1)) {
    EXPECT_EQ(st.st_gid, gid);
  }
  std::string back;
  ASSERT_EQ(vor::file_read_all(victim, back, 100), 0);
  EXPECT_EQ(back, "keep");
  // A wider mode on the existing file does not pass to the new one.
  ::chmod(path.c_str(), 0666);
  ASSERT_EQ(vor::file_write_atomic_exact(path, "again", 0600, static_cast<gid_t>(-1), &err), 0) << err;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
