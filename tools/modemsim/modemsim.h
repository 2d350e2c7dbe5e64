// A simulated cellular module on a pseudo-terminal, for the modem manager's tests.
//
//   vortest::ModemSim sim({.model = "RM520N-GL"});
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   m.atDevPath = sim.path();                // the AT port (the pty's slave side)
//   sim.SetSim(vortest::ModemSim::Sim::Absent);
//   sim.FailNext("at+cgmm");                 // one "ERROR" answer
//   sim.Urc("\r\n+CPIN: NOT READY\r\n");     // an unsolicited line, now
//   sim.HangUp(); sim.Reopen();              // the module gone, and back on a new pty
//   EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"ate0", "at+cgmm"}));
//
// The simulator answers like the model of its configuration: echo until "ate0", answers
// split into chunks with a delay between them, a SIM that is absent, locked, not ready or
// ready, a registration that comes after a number of serving-cell questions, failures
// and silence on request.  It keeps a transcript ("> " command, "< " answer, both
// quoted) that tests compare with a golden one.  When a path file is given, it holds the
// current pty path (empty while the module is gone): the modem's AT-device command reads
// it.  When an online file is given, it exists while the SIM is ready and the module is
// registered: the stand-in dial program dials only then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vortest {

class ModemSim {
 public:
  enum class Sim { Absent, Locked, NotReady, Ready };
  struct Config {
    std::string model = "RM520N-GL";  // answered to at+cgmm; "A7600C" speaks SIMCom
    std::string imei = "861234567890123";
    std::string imsi = "460011234567890";
    std::string revision;             // default: a revision of the model's length
    std::string operator_code = "46001";
    Sim sim = Sim::Ready;
    int register_after = 0;           // serving-cell and operator questions answered unregistered first
    bool echo = true;                 // echo until ate0
    size_t chunk = 0;                 // answers in pieces of this many bytes (0: whole)
    std::chrono::milliseconds chunk_delay{5};
    bool usbnet_ready = true;         // SIMCom: at$myconfig? already answers ",1,1"
    std::string path_file;            // holds the pty path (see above)
    std::string online_file;          // exists while ready and registered
  };

  explicit ModemSim(Config c);
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string path() const;

  void SetSim(Sim s);
  // Registration: lost (serving cell "SEARCH", no operator) or back.
  void SetRegistered(bool on);
  // The next `times` answers to commands starting with `prefix` are "\r\nERROR\r\n"; with
  // `silent`, no answer at all.
  void FailNext(const std::string& prefix, int times = 1, bool silent = false);
  // Replaces the answer to commands starting with `prefix` (until cleared with "").
  void SetAnswer(const std::string& prefix, const std::string& answer);
  // Sends unsolicited bytes now.
  void Urc(const std::string& text);
  // The module disappears: the pty is closed, the path file emptied.
  void HangUp();
  // The module comes back on a new pty; the path file names it.
  bool Reopen();

  std::vector<std::string> Transcript() const;
  std::vector<std::string> Commands() const;
  void ClearTranscript();
  // Waits until `cmd` was received `n` times in all (false after `limit`).
  bool WaitForCommand(const std::string& cmd, int n, std::chrono::milliseconds limit);

 private:
  bool open_pty();
  void close_pty();
  void serve();
  std::string answer(const std::string& cmd);
  void send(const std::string& bytes);
  void update_files();

  Config c_;
  bool ok_ = false;
  std::string error_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thr_;
  bool registered_ = true;
  int cell_questions_ = 0;
  bool echo_ = true;
  bool usbnet_ = true;
  std::map<std::string, std::pair<int, bool>> fail_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> transcript_, commands_;
};

// A stand-in for the Quectel dial program: records its arguments in `log`, and when
// `online_file` exists runs busybox's DHCP client on the interface after "-i" in the
// foreground (address and default route set by a script of its own); else exits 1.
// Written to `path` (mode 0755).  Run it only inside a network namespace that has
// /etc/netns/<ns>/resolv.conf.
void WriteDialStandIn(const std::string& path, const std::string& log, const std::string& online_file);
// The DHCP client's event script used by the stand-in (and by SIMCom tests as udhcpc's
// script): "bound"/"renew" set the address and the default route, "deconfig" flushes.
void WriteDhcpScript(const std::string& path);

}  // namespace vortest
