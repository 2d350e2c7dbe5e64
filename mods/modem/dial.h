// A long-running helper program of a driver (the Quectel dial program, the SIMCom DHCP
// client): started once per interface with its output in a log file, found again by its
// exact command line, stopped and waited for.
//
// The helper used to be found and stopped with pgrep/pkill -f, whose regular expression
// matched every process whose command line merely contained the text; now only a process
// whose whole argument list equals the helper's is ever taken for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zucore/error.h"

namespace modem {

class Modem;

// Root of the helpers' log folders ("/tmp": the logs are /tmp/qws/<ifname>.log and
// /tmp/udhcpc/<ifname>.log).  Set once at start.
void SetLogRoot(std::string root);
std::string LogRoot();

// Pids of the processes whose argument list equals `argv` exactly (no pattern).
std::vector<pid_t> FindExact(const std::vector<std::string>& argv);

// Opens <dir>/<name> for writing, emptied: the folder is made 0700 when missing and must
// be a real folder owned by this user that nobody else may write; the file is opened
// without following a symbolic link and created 0600.  -1 and the error otherwise.
int OpenHelperLog(const std::string& dir, const std::string& name, zu::Error& err);

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True (with the pids) when a process with exactly this argument list runs.
  bool Running(const std::vector<std::string>& argv, std::vector<pid_t>* pids = nullptr) const;
  // Raises the task count and starts the task that runs the program with its output in
  // <LogRoot()>/<sub>/<ifname>.log and waits for it; `label` names it in the log lines
  // ("quectel", "udhcpc").  The program is killed when the modem's stop signal comes.
  void Start(Modem& m, const std::vector<std::string>& argv, const std::string& sub, const std::string& ifname,
             const std::string& label);
  // Ends every process with exactly this argument list (SIGTERM to its group) and waits
  // until the task count is 0.
  void Stop(const std::vector<std::string>& argv);
  int tasks() const { return tasks_.load(); }
  pid_t pid() const { return pid_.load(); }

 private:
  std::atomic<int> tasks_{0};
  std::atomic<pid_t> pid_{-1};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace modem
