// The project's one process runner: every command that any program of the system starts
// goes through here.  Commands run from an argument vector (no shell is involved unless
// the caller runs "bash -c" on a fixed line), in a process group of their own, with an
// empty signal mask and default signal dispositions, under a time limit that kills the
// whole group, with their output captured.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vor {

struct ProcOptions {
  // Time limit for the whole run; on expiry the process group gets SIGKILL.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Written to the child's standard input, which is then closed (empty: /dev/null).
  std::string input;
  // Standard error goes into `out` too, in order, instead of into `err`.
  bool merge_stderr = false;
  // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  // Output beyond this many bytes per stream is read and dropped (the child never blocks).
  size_t max_output = 4u << 20;
};

struct ProcResult {
  bool started = false;    // false: the program could not be started (see `error`)
  bool timed_out = false;  // the time limit ran out and the group was killed
  int exit_code = -1;      // exit status when the child exited normally, else -1
  int term_signal = 0;     // signal that ended the child, else 0
  std::string out;         // captured standard output (and standard error if merged)
  std::string err;         // captured standard error
  std::string error;       // why it could not start, empty otherwise

  // Started, exited by itself with status 0.
  bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
  // One line describing how the run ended, for logs and error texts.
  std::string describe() const;
};

// Runs argv[0] (looked up on PATH when it has no '/') with the arguments argv[1..].
// Any thread; blocks until the child and its output are done or the time limit ends.
ProcResult proc_run(const std::vector<std::string>& argv, const ProcOptions& opt = {});

// Runs a command line through "bash -c".  Only for fixed texts of the program and for
// lines the environment supplies as shell lines; never for values read from files,
// requests or the network (use proc_run with an argument vector for those).
ProcResult proc_run_shell(std::string_view line, const ProcOptions& opt = {});

// Quotes one word for a shell line that is shown to a person (logs); never run the result.
std::string shell_quote(std::string_view word);

// Starts argv[0] (looked up on PATH when it has no '/') in a process group of its own,
// with the same signal set-up as proc_run, standard input from /dev/null and standard
// output and error into `out_fd`, and returns at once: the child's pid, or -1 with the
// reason in `error`.  The caller waits for the child (waitpid) and may signal its group.
// For long-running helpers whose life the caller tracks itself; any thread.
int proc_start(const std::vector<std::string>& argv, int out_fd, std::string* error);

}  // namespace vor
