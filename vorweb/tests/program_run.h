// Tests that run the built vorweb: start it with its output in files, stop it with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorwebtest {

// Starts `args` (looked up on the caller's PATH) with exactly `env`; standard output and
// error go to the files `out` and `err`.  The process id, or -1.
inline pid_t SpawnLogged(std::vector<std::string> args, std::vector<std::string> env, const std::string& out,
                         const std::string& err) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Sends SIGTERM and gives the exit status (128 + signal when killed by one; -1: it did not
// end by itself within 10 s and was killed).  `pid` becomes -1.
inline int StopProgram(pid_t& pid) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  pid = -1;
  return -1;
}

}  // namespace vorwebtest
