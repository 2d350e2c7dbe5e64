/*
 * Plays a cellular modem's AT command port on a pseudo-terminal. A thread runs serve, which
 * gathers bytes into commands, gets each reply from answer and writes it back through send, while
 * the test changes the modem's state from its own thread. Both sides share that state under mu_,
 * which is not recursive, so methods release it before calling another one that locks.
 * update_files mirrors the state into files for other programs, and the two script writers at the
 * end supply the dialling side.
 */
#include "modemsim/modemsim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace vortest {

namespace {
// Keeps each transcript entry on one printable line: line ends, quotes and backslashes are
// escaped, and other bytes outside printable ASCII become hex, so byte 0x1b is written as \x1b.
std::string Quoted(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else if (c == '"') o += "\\\"";
    else if (c == '\\') o += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else o += static_cast<char>(c);
  }
  return o + "\"";
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text goes to a temporary file that is renamed over the target, so a reader polling the path
// does not meet a half-written file. The inner block closes the stream, and so flushes it, before
// the rename.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  ::chmod(tmp.c_str(), mode);
  ::rename(tmp.c_str(), path.c_str());
}

std::string DefaultRevision(const std::string& model) {
  if (model == "RM500U-CN") return "RM500UCNAAR03A04M2G";  // 19 of 20: a shorter answer
  if (model == "RM500Q-GL") return "RM500QGLABR11A06M4G";
  if (model == "RM520N-GL") return "RM520NGLAAR03A03M4G";
  if (model == "RM520N-CN") return "RM520NCNAAR03A03M4G";
  if (model == "A7600C") return "A011B07A7600C1M";
  return "EM06ELAR04A04M4G";
}
}  // namespace

// The thread starts last because serve uses the members set up here. If no pseudo-terminal can be
// opened there is no thread, and ok_ stays false.
ModemSim::ModemSim(Config c) : c_(std::move(c)) {
  if (c_.revision.empty()) c_.revision = DefaultRevision(c_.model);
  echo_ = c_.echo;
  usbnet_ = c_.usbnet_ready;
  registered_ = true;
  ok_ = open_pty();
  if (ok_) {
    update_files();
    thr_ = std::thread([this] { serve(); });
  }
}

// The thread is joined before the descriptors are closed. It looks at stop_ between polls of at
// most 20 ms, so an idle thread ends quickly.
ModemSim::~ModemSim() {
  stop_ = true;
  if (thr_.joinable()) thr_.join();
  close_pty();
  if (!c_.online_file.empty()) ::unlink(c_.online_file.c_str());
}

// Works on local descriptors and publishes master, slave and path together under the lock once
// both ends are open. A failure closes what was opened and leaves the members as they were.
bool ModemSim::open_pty() {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    error_ = "posix_openpt failed";
    if (m >= 0) ::close(m);
    return false;
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    error_ = "ptsname failed";
    return false;
  }
  // Holding the slave side open keeps the master readable while the modem manager closes
  // and reopens its port; raw mode so that nothing is echoed by the line discipline.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    ::close(m);
    error_ = std::string("open ") + name;
    return false;
  }
  termios t{};
  tcgetattr(s, &t);
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  std::lock_guard<std::mutex> g(mu_);
  master_ = m;
  slave_ = s;
  path_ = name;
  return true;
}

void ModemSim::close_pty() {
  std::lock_guard<std::mutex> g(mu_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  path_.clear();
}

std::string ModemSim::path() const {
  std::lock_guard<std::mutex> g(mu_);
  return path_;
}

// The online file exists only while the port is open, the SIM is ready, the modem is registered
// and enough cell questions have been counted. Takes mu_ itself, so callers must have released it.
void ModemSim::update_files() {
  std::lock_guard<std::mutex> g(mu_);
  if (!c_.path_file.empty()) WriteFile(c_.path_file, path_.empty() ? "" : path_ + "\n", 0644);
  if (!c_.online_file.empty()) {
    if (master_ >= 0 && c_.sim == Sim::Ready && registered_ && cell_questions_ >= c_.register_after)
      WriteFile(c_.online_file, "1\n", 0644);
    else
      ::unlink(c_.online_file.c_str());
  }
}

void ModemSim::SetSim(Sim s) {
  {
    std::lock_guard<std::mutex> g(mu_);
    c_.sim = s;
  }
  update_files();
}

void ModemSim::SetRegistered(bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    registered_ = on;
  }
  update_files();
}

// The prefix is compared with the lower-cased command, so it must be given in lower case. The next
// `times` matching commands get ERROR, or no answer at all when silent. A second call with the
// same prefix replaces the remaining count.
void ModemSim::FailNext(const std::string& prefix, int times, bool silent) {
  std::lock_guard<std::mutex> g(mu_);
  fail_[prefix] = {times, silent};
}

// Unlike a FailNext entry, an answer set here stays in force until an empty one removes it. The
// prefix must be in lower case here too.
void ModemSim::SetAnswer(const std::string& prefix, const std::string& answer) {
  std::lock_guard<std::mutex> g(mu_);
  if (answer.empty())
    answers_.erase(prefix);
  else
    answers_[prefix] = answer;
}

void ModemSim::Urc(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(mu_);
    transcript_.push_back("< " + Quoted(text));
  }
  send(text);
}

// The thread keeps running and idles while master_ is -1, so Reopen can go on with the same
// thread. The path file becomes empty and the online file is removed.
void ModemSim::HangUp() {
  close_pty();
  update_files();
}

// Call it after HangUp, since open_pty stores the new descriptors over the old ones. Echo returns
// to its configured value even if ATE0 had turned it off, while the count of cell questions
// carries on.
bool ModemSim::Reopen() {
  if (!open_pty()) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    echo_ = c_.echo;
  }
  update_files();
  return true;
}

std::vector<std::string> ModemSim::Transcript() const {
  std::lock_guard<std::mutex> g(mu_);
  return transcript_;
}
std::vector<std::string> ModemSim::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
void ModemSim::ClearTranscript() {
  std::lock_guard<std::mutex> g(mu_);
  transcript_.clear();
  commands_.clear();
}

// Counts exact matches, letter case included, among the commands since the last ClearTranscript,
// so one that has already arrived satisfies the wait at once. Returns false when the limit passes
// first.
bool ModemSim::WaitForCommand(const std::string& cmd, int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, limit, [&] { return std::count(commands_.begin(), commands_.end(), cmd) >= n; });
}

// A chunk of 0 sends everything in one write. With a chunk of 4, the 6 bytes of an OK reply go out
// as 4 and 2 with one pause between them. The lock is taken for each piece and not held during the
// pause, so HangUp can cut a reply short.
void ModemSim::send(const std::string& bytes) {
  size_t step = c_.chunk ? c_.chunk : bytes.size();
  for (size_t off = 0; off < bytes.size(); off += step) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (master_ < 0) return;
      std::string part = bytes.substr(off, step);
      if (::write(master_, part.data(), part.size()) < 0) return;
    }
    if (off + step < bytes.size()) std::this_thread::sleep_for(c_.chunk_delay);
  }
}

// Failures set by FailNext come first, then answers from SetAnswer, then the built-in replies; a
// command that none of them knows gets ERROR. Matching ignores the case of the command.
std::string ModemSim::answer(const std::string& raw) {
  const std::string cmd = Lower(raw);
  const std::string ok = "\r\nOK\r\n", err = "\r\nERROR\r\n";
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [prefix, f] : fail_) {
    if (f.first > 0 && cmd.rfind(prefix, 0) == 0) {
      --f.first;
      return f.second ? std::string() : err;
    }
  }
  for (const auto& [prefix, a] : answers_)
    if (cmd.rfind(prefix, 0) == 0) return a;
  const bool simcom = c_.model == "A7600C";
  const bool ready = c_.sim == Sim::Ready;
  // Worked out before the current question is counted. With register_after at 2, the first two
  // cell questions report no network and the third reports the cell, while the online file already
  // appears after the second.
  const bool reg = ready && registered_ && cell_questions_ >= c_.register_after;
  if (cmd == "at") return ok;
  if (cmd == "ate0") {
    echo_ = false;
    return ok;
  }
  if (cmd == "at+cgmm") return "\r\n" + c_.model + "\r\n" + ok;
  if (cmd == "at+gsn") return "\r\n" + c_.imei + "\r\n" + ok;
  if (cmd == "at+gmr") return "\r\n" + c_.revision + "\r\n" + ok;
  if (cmd == "at+cgmr") return "\r\n+CGMR: " + c_.revision + "\r\n" + ok;
  if (cmd == "at+cfun=0" || cmd == "at+cfun=1") return ok;
  if (cmd == "at+cpin?") {
    switch (c_.sim) {
      case Sim::Ready: return "\r\n+CPIN: READY\r\n" + ok;
      case Sim::Locked: return "\r\n+CPIN: SIM PIN\r\n" + ok;
      case Sim::NotReady: return "\r\n+CPIN: NOT READY\r\n" + ok;
      case Sim::Absent: return "\r\n+CME ERROR: 10\r\n";
    }
  }
  if (cmd == "at+cimi") return ready ? "\r\n" + c_.imsi + "\r\n" + ok : "\r\n+CME ERROR: 10\r\n";
  if (cmd == "at+cops=3,2") return ok;
  if (cmd == "at+cops?" && ready) ++cell_questions_;
  if (cmd == "at+cops?") return reg ? "\r\n+COPS: 0,2,\"" + c_.operator_code + "\",7\r\n" + ok : "\r\n+COPS: 0\r\n" + ok;
  if (cmd == "at+qeng=\"servingcell\"") {
    if (ready) ++cell_questions_;
    if (!reg) return "\r\n+QENG: \"servingcell\",\"SEARCH\"\r\n" + ok;
    return "\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DEC,-85,-9,-58,17,0,-\r\n" + ok;
  }
  if (cmd == "at+qrsrp") return "\r\n+QRSRP: -80,-85,-90,-95,LTE\r\n" + ok;
  if (cmd == "at+qantrssi?") return "\r\n+QANTRSSI: 1\r\n" + ok;
  // These settings are accepted without being stored, and only for models other than the A7600C,
  // which answers them with ERROR.
  if (!simcom && (cmd.rfind("at+qdsim=", 0) == 0 || cmd.rfind("at+quimslot=", 0) == 0 ||
                  cmd.rfind("at+qsimdet=", 0) == 0 || cmd.rfind("at+qnwprefcfg=", 0) == 0))
    return ok;
  if (simcom) {
    if (cmd == "at+cpsi?") {
      if (ready) ++cell_questions_;
      if (!reg) return "\r\n+CPSI: NO SERVICE,Online\r\n" + ok;
      return "\r\n+CPSI: LTE,Online,460-01,0x5F1E,95017153,226,EUTRAN-BAND3,1825,5,5,-91,60,-578,16\r\n" + ok;
    }
    if (cmd.rfind("at+cgdcont=", 0) == 0 || cmd.rfind("at+cgauth=", 0) == 0 || cmd == "at+dialmode=0" ||
        cmd == "at+usbnetip=1" || cmd.rfind("at+uimhotswap", 0) == 0)
      return ok;
    if (cmd == "at$myconfig?") return std::string("\r\n$MYCONFIG: \"usbnetmode\",") + (usbnet_ ? "1,1" : "0,0") + "\r\n" + ok;
    if (cmd == "at$myconfig=\"usbnetmode\",1,1") {
      usbnet_ = true;
      return ok;
    }
  }
  return err;
}

// `line` outlives a single read, so a command that arrives in pieces is put together until its
// carriage return. Line feeds are dropped, so both CR and CRLF endings work.
void ModemSim::serve() {
  std::string line;
  while (!stop_) {
    int fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      fd = master_;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
    char buf[256];
    ssize_t n;
    {
      // The poll ran without the lock, so HangUp may have closed the port since; the descriptor is
      // compared again before it is read.
      std::lock_guard<std::mutex> g(mu_);
      if (master_ != fd) continue;
      n = ::read(fd, buf, sizeof buf);
    }
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') continue;
      if (c != '\r') {
        line.push_back(c);
        continue;
      }
      std::string cmd = line;
      line.clear();
      // The answer is decided before the command counts as received: a test that waits for
      // the command and then sets up the next one (FailNext, SetAnswer) must not find its
      // setting taken by the command it waited for.
      bool echo;
      {
        // Read before answer runs, so that ATE0 is itself still echoed and only later commands are
        // not.
        std::lock_guard<std::mutex> g(mu_);
        echo = echo_;
      }
      std::string a = answer(cmd);
      {
        std::lock_guard<std::mutex> g(mu_);
        transcript_.push_back("> " + Quoted(cmd));
        if (!a.empty()) transcript_.push_back("< " + Quoted(a));
        commands_.push_back(cmd);
      }
      cv_.notify_all();
      // Done before the reply is sent, so a client that has read the reply finds the files already
      // up to date.
      update_files();
      std::string out = (echo ? cmd + "\r" : std::string()) + a;
      send(out);
    }
  }
}

// The route metric is the interface's index, so default routes over several interfaces can stand
// side by side: index 7 gives metric 7. Only the first router offered is used, and a missing mask
// counts as 24.
void WriteDhcpScript(const std::string& path) {
  WriteFile(path,
            "#!/bin/sh\n"
            "# udhcpc event script of the modem tests: address and default route only.\n"
            "case \"$1\" in\n"
            "  deconfig) ip -4 addr flush dev \"$interface\" ;;\n"
            "  bound|renew)\n"
            "    ip -4 addr flush dev \"$interface\"\n"
            "    ip addr add \"$ip/${mask:-24}\" dev \"$interface\"\n"
            "    [ -n \"$router\" ] && ip route replace default via \"${router%% *}\" dev \"$interface\" metric \"$(cat /sys/class/net/$interface/ifindex)\"\n"
            "    ;;\n"
            "esac\n"
            "exit 0\n",
            0755);
}

// The arguments are logged before the online file is checked, so failed dials are recorded too.
// Given the path that ModemSim uses as its online file, dialling succeeds only while the simulated
// modem is registered. The exec makes the DHCP client take over the script's process, so a signal
// to the dial program reaches it directly.
void WriteDialStandIn(const std::string& path, const std::string& log, const std::string& online_file) {
  std::string script = path + ".dhcp";
  WriteDhcpScript(script);
  WriteFile(path,
            "#!/bin/bash\n"
            "# Stand-in for the Quectel dial program: -i <ifname> -s <apn> [user password auth]\n"
            "printf '%s\\n' \"$*\" >> '" + log + "'\n"
            "[ -e '" + online_file + "' ] || { echo 'no network'; exit 1; }\n"
            "exec busybox udhcpc -f -i \"$2\" -s '" + script + "' -t 20 -T 1 -A 1\n",
            0755);
}

}  // namespace vortest
