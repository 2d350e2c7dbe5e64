/*
 * Runs programs through posix_spawnp, either to completion with captured output or in the
 * background. proc_run creates pipes, spawns the child, then alternates a non-blocking waitpid
 * with poll on those pipes until the child is reaped and both outputs have ended, or a time limit
 * passes. proc_run_shell goes through proc_run, while proc_start returns right after the spawn and
 * leaves the waiting to its caller. Both spawning paths share the signal and group set-up, so a
 * child's pid also names its process group.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace vor {
namespace {

// Owns one descriptor, -1 meaning none, so the early returns in proc_run close whatever was
// opened. Copying is deleted because a second owner would close the same number again, perhaps
// after it had been reused.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// O_CLOEXEC keeps both ends out of spawned programs, including those other threads start; the dup2
// copies made for the child lack the flag and survive. A stray write end elsewhere would hold back
// end of file. The ends passed in must be empty, since their old values are overwritten unclosed.
bool make_pipe(Fd& rd, Fd& wr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  rd.fd = p[0];
  wr.fd = p[1];
  return true;
}

// Entries are keyed by the text before '=', and a later one replaces the earlier in its place:
// A=1, B=2 with extra A=3 gives A=3, B=2.
std::vector<std::string> build_env(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(vars[n]);
  return out;
}

using Clock = std::chrono::steady_clock;

// waitpid, again when a signal handler interrupts the wait (a wait cut short leaves the
// status unset and the child unreaped).
pid_t wait_child(pid_t pid, int* status, int flags) {
  pid_t w;
  do {
    w = ::waitpid(pid, status, flags);
  } while (w < 0 && errno == EINTR);
  return w;
}

// write to the child's input without raising SIGPIPE in the caller when the child has
// closed its end: SIGPIPE is blocked for this thread around the write, and the one the
// write raised (never one that was already pending) is taken back before unblocking.
ssize_t write_no_sigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_set, pending, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t k = ::write(fd, data, size);
  // Saved because the calls below may change errno, which the caller tests for EAGAIN and EINTR.
  int e = errno;
  if (k < 0 && e == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return k;
}

// Every child: an empty signal mask, default dispositions, a process group of its own.
void child_signals_and_group(posix_spawnattr_t* attr) {
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &empty);
  posix_spawnattr_setsigdefault(attr, &all);
  // Group 0 means the child's own pid becomes its group id, which killpg(pid) relies on.
  posix_spawnattr_setpgroup(attr, 0);
  // Without these flags the spawn ignores the three attributes set above.
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

}  // namespace

std::string ProcResult::describe() const {
  // The order matters: a timed-out run keeps exit_code -1 and term_signal 0, so testing those
  // first would report "exit status -1".
  if (!started) return "could not start: " + error;
  if (timed_out) return "timed out";
  if (term_signal) return std::string("killed by signal ") + std::to_string(term_signal);
  return "exit status " + std::to_string(exit_code);
}

ProcResult proc_run(const std::vector<std::string>& argv, const ProcOptions& opt) {
  ProcResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "empty command";
    return r;
  }
  Fd in_rd, in_wr, out_rd, out_wr, err_rd, err_wr;
  if (!make_pipe(out_rd, out_wr) || !make_pipe(err_rd, err_wr)) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  bool feed = !opt.input.empty();
  if (feed && !make_pipe(in_rd, in_wr)) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (feed)
    posix_spawn_file_actions_adddup2(&fa, in_rd.fd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_wr.fd, STDOUT_FILENO);
  // When merged, the error pipe has no writer left once err_wr is closed below, so it ends at once
  // and `err` stays empty.
  posix_spawn_file_actions_adddup2(&fa, opt.merge_stderr ? out_wr.fd : err_wr.fd, STDERR_FILENO);

  child_signals_and_group(&attr);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Must outlive the spawn, as envp holds pointers into these strings.
  std::vector<std::string> envs = build_env(opt.env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends must go: while out_wr or err_wr stayed open here, the
  // read ends would never report end of file.
  in_rd.reset();
  out_wr.reset();
  err_wr.reset();
  if (rc != 0) {
    r.error = argv[0] + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;

  const auto deadline = Clock::now() + opt.timeout;
  size_t fed = 0;
  // POLLOUT promises only some room, so a blocking write of a long input could stall here while
  // the child is itself stuck writing output nobody reads.
  if (feed) ::fcntl(in_wr.fd, F_SETFL, O_NONBLOCK);
  bool exited = false;
  bool reaped = false;  // wstatus holds the child's status
  int wstatus = 0;
  // After the child itself exits, output of processes it left behind is read only briefly.
  Clock::time_point drain_until{};
  char buf[65536];

  while (true) {
    if (!exited) {
      pid_t w = wait_child(pid, &wstatus, WNOHANG);
      if (w == pid) {
        exited = reaped = true;
        drain_until = Clock::now() + std::chrono::milliseconds(50);
      }
    }
    if (exited && out_rd.fd < 0 && err_rd.fd < 0) break;
    auto now = Clock::now();
    // Tested after the wait above, so a child already reaped in this pass is not reported as timed
    // out.
    if (!exited && now >= deadline) {
      ::killpg(pid, SIGKILL);
      wait_child(pid, &wstatus, 0);
      // Keeps the block after the loop from signalling and waiting for this pid a second time.
      exited = true;
      r.timed_out = true;
      break;
    }
    if (exited && now >= drain_until) break;

    pollfd pf[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_rd.fd >= 0) { idx_out = n; pf[n++] = {out_rd.fd, POLLIN, 0}; }
    if (err_rd.fd >= 0) { idx_err = n; pf[n++] = {err_rd.fd, POLLIN, 0}; }
    if (in_wr.fd >= 0) { idx_in = n; pf[n++] = {in_wr.fd, POLLOUT, 0}; }
    auto limit = exited ? drain_until : deadline;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    // Wake at least every 20 ms to notice the exit of a child whose output is inherited.
    int wait_ms = static_cast<int>(std::min<long long>(std::max<long long>(ms, 0), 20));
    // A child may close both outputs and keep running; with nothing to poll, sleeping avoids a
    // busy loop until it exits.
    int pr = n ? ::poll(pf, n, wait_ms) : (::usleep(wait_ms * 1000), 0);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;

    // A hang-up still leads to a read, since buffered data can remain after the writer closes. One
    // read per stream and pass keeps a busy stream from starving the other.
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(pf[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.fd, buf, sizeof buf);
      if (k > 0) {
        // With max_output 100, 90 bytes stored and 30 read, room is 10 and the other 20 are
        // dropped.
        size_t room = opt.max_output > sink.size() ? opt.max_output - sink.size() : 0;
        sink.append(buf, std::min<size_t>(room, static_cast<size_t>(k)));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out_rd, r.out);
    drain(idx_err, err_rd, r.err);
    if (idx_in >= 0) {
      if (pf[idx_in].revents & POLLOUT) {
        ssize_t k = write_no_sigpipe(in_wr.fd, opt.input.data() + fed, opt.input.size() - fed);
        if (k > 0) fed += static_cast<size_t>(k);
        // Closing gives the child end of file. A failed write, such as EPIPE from a child that
        // stopped reading, ends only the feeding, not the run.
        if (fed >= opt.input.size() || (k < 0 && errno != EAGAIN && errno != EINTR)) in_wr.reset();
      } else if (pf[idx_in].revents & (POLLERR | POLLHUP)) {
        in_wr.reset();
      }
    }
  }
  // Reached with the child still running only when poll fails.
  if (!exited) {
    ::killpg(pid, SIGKILL);
    reaped = wait_child(pid, &wstatus, 0) == pid;
  }
  if (!r.timed_out && reaped) {
    if (WIFEXITED(wstatus)) r.exit_code = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) r.term_signal = WTERMSIG(wstatus);
  }
  return r;
}

ProcResult proc_run_shell(std::string_view line, const ProcOptions& opt) {
  return proc_run({"bash", "-c", std::string(line)}, opt);
}

// Plain words return unchanged, an empty one becomes '', and it's becomes 'it'\''s': the quote is
// closed, escaped and reopened.
std::string shell_quote(std::string_view word) {
  if (!word.empty() && word.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_") ==
                           std::string_view::npos)
    return std::string(word);
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The child gets duplicates of out_fd; the caller's descriptor stays open and remains the caller's
// to close.
int proc_start(const std::vector<std::string>& argv, int out_fd, std::string* error) {
  if (argv.empty()) {
    if (error) *error = "empty command";
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);
  child_signals_and_group(&attr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace vor
