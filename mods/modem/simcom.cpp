// The SIMCom A7600C driver: AT dialogues, the DHCP client on the data interface and the
// state machine.
#include "modem/simcom.h"

#include <charconv>
#include <thread>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"

namespace modem {

using std::chrono::milliseconds;


// The revision is the rest of the line after the nine-byte prefix. The buffer starts zero-filled,
// so if no line end arrives the text stops at the first unused byte.
zu::Error M_simcom::checkVersion() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cgmr\r\n", buf, n)) return e;
  // "\r\n+CGMR: " then the revision: its line, at most 15 bytes.
  std::string line = buf.substr(9);
  // The length 3 is given explicitly because the set holds a zero byte, at which a plain C string
  // would end.
  size_t e = line.find_first_of(std::string_view("\r\n\0", 3));
  if (e != std::string::npos) line.resize(e);
  if (line.size() > 15) line.resize(15);
  {
    std::lock_guard<std::mutex> g(mu);
    revision = line;
  }
  MLOG(zulog::Info, "{} ok", line);
  return {};
}

// Sends the switch level first, then on or off according to SimHotplug. The first command that
// fails ends the step, so the second is not sent after a failed first one.
zu::Error M_simcom::hotplugDetect() {
  for (const std::string& cmd : {std::string("at+uimhotswaplevel=1\r\n"), std::string(SimHotplug ? "at+uimhotswapon=1\r\n" : "at+uimhotswapon=0\r\n")}) {
    if (auto e = okExchange(cmd, 64, true, zu::Quote(cmd) + " ok")) return e;
  }
  return {};
}

// Splits the answer at its commas and takes the first field as rat and the twelfth as the signal
// level. A short answer or an unreadable level resets both to empty and -140, so no stale reading
// remains; a failed exchange returns earlier and leaves them as they were.
zu::Error M_simcom::checkSignal() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cpsi?\r\n", buf, n)) return e;
  std::string s = buf.compare(0, 9, "\r\n+CPSI: ") == 0 ? buf.substr(9) : buf;
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    f.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  auto clear = [&] {
    std::lock_guard<std::mutex> g(mu);
    rat.clear();
    rsrp = -140;
  };
  // f[11] is read below, and at least 13 fields are demanded. An answer such as "NO
  // SERVICE,Online" has two, so its first field, cut at the line end, becomes the error text.
  if (f.size() <= 12) {
    clear();
    std::string first = f[0].substr(0, f[0].find_first_of(std::string_view("\r\n\0", 3)));
    return zu::Error::New(first);
  }
  int16_t v = 0;
  const std::string& x = f[11];
  auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), v);
  // Both tests are needed: from_chars accepts "50x" as 50 and reports the rest only through p. A
  // value beyond 16 bits, such as 40000, fails through ec.
  if (ec != std::errc() || p != x.data() + x.size()) {
    clear();
    auto e = zu::Error::New("strconv.ParseInt: parsing " + zu::Quote(x) + ": " + (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    MLOG(zulog::Error, "{} {}", zu::Quote(x), e);
    return e;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    rat = f[0];
    // The module reports an offset above -140, so a field of 50 is stored as -90.
    rsrp = v - 140;
  }
  MLOG(zulog::Debug, "rat:{},rsrp:{}", f[0], v - 140);
  return {};
}

zu::Error M_simcom::setAPN() {
  // The APN is checked when the entry is read: no double quote, no control byte.
  std::string cmd = APNenable ? "at+cgdcont=1,\"IPV4V6\",\"" + APNauth.APN + "\"\r\n" : "at+cgdcont=1,\"IPV4V6\"\r\n";
  std::string buf(64, '\0');
  int n = 0;
  if (auto e = atWriteRead(cmd, buf, n)) return e;
  // An exchange that ends in "ERROR" still comes back from atWriteRead as a success, so the step
  // has to look for "OK" itself.
  if (!Holds(buf, "OK")) {
    MLOG(zulog::Warning, "{}->{}", zu::Quote(cmd), zu::Quote(ReadOf(buf, n)));
    return answerError(buf, n);
  }
  MLOG(zulog::Info, "{} ok", zu::Quote(cmd));
  return {};
}

// The password stands before the user in this command; swapping them would still give a
// well-formed line. With APNenable off, authentication type 0 is sent without credentials.
zu::Error M_simcom::setAuth() {
  // User and password are checked when the entry is read: no double quote, no control
  // byte, so they stay inside their quotes.  The password is masked in every log line.
  std::string cmd = APNenable ? "at+cgauth=1," + std::to_string(APNauth.Auth) + ",\"" + APNauth.Password + "\",\"" + APNauth.User + "\"\r\n"
                              : "at+cgauth=1,0\r\n";
  std::string buf(64, '\0');
  int n = 0;
  if (auto e = atWriteRead(cmd, buf, n)) return e;
  if (!Holds(buf, "OK")) {
    MLOG(zulog::Warning, "{}->{}", zu::Quote(mask(cmd)), zu::Quote(mask(ReadOf(buf, n))));
    // answerError would quote the raw answer, and an answer can repeat the command when echo is
    // on. The error is therefore built here with the text masked.
    return zu::Error::New("Unknown " + zu::Quote(mask(ReadOf(buf, n))));
  }
  MLOG(zulog::Info, "{} ok", zu::Quote(mask(cmd)));
  return {};
}

// With warn false a refused command is reported only through the returned error, which once() logs
// in step().
zu::Error M_simcom::dialMode() { return okExchange("at+dialmode=0\r\n", 64, false, "ok"); }
zu::Error M_simcom::usbNetIP() { return okExchange("at+usbnetip=1\r\n", 64, false, "ok"); }

// Succeeds only when the mode is already set. After setting it successfully it still returns an
// error, because the module then restarts its USB side and step() must close the port and begin
// again from MSTAT_INIT.
zu::Error M_simcom::usbNetMode() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at$myconfig?\r\n", buf, n)) return e;
  if (Holds(buf, ",1,1")) {
    MLOG(zulog::Info, "ok");
    return {};
  }
  if (auto e = okExchange("at$myconfig=\"usbnetmode\",1,1\r\n", 64, false, "ok")) return e;
  return zu::Error::New("USB net mode resetting");
}

// The client is stopped before the addresses are flushed, since a running one could put an address
// back. A failed flush is only logged; the one error returned is a missing interface name.
zu::Error M_simcom::dhcpRelease() {
  if (ifname.empty()) {
    MLOG(zulog::Error, "no ifname found");
    return zu::Error::New("no ifname found");
  }
  std::vector<pid_t> pids;
  // The process numbers are collected before Stop, while there is still something to list in the
  // log.
  dhcp_.Running(dhcpArgv(), &pids);
  MLOG(zulog::Info, "stop udhcpc -Rfi {} pids [{}]", ifname, fmt::join(pids, " "));
  dhcp_.Stop(dhcpArgv());
  auto r = zu::Run({"ip", "addr", "flush", "dev", ifname}, zu::RunOptions{}.Limit(std::chrono::seconds(10)).Within(ctx));
  MLOG(zulog::Info, "{} {}", r.command, r.err);
  return {};
}

// Can be called again while a client is at work: a matching process or a live task of dhcp_ counts
// as success, and no second client is started on the interface.
zu::Error M_simcom::dhcpDiscover() {
  if (ifname.empty()) {
    MLOG(zulog::Error, "no ifname found");
    return zu::Error::New("no ifname found");
  }
  std::vector<pid_t> pids;
  if (dhcp_.Running(dhcpArgv(), &pids) || dhcp_.tasks() > 0) {
    MLOG(zulog::Warning, "udhcpc -Rfi {} [{}] is already running", ifname, fmt::join(pids, " "));
    return {};
  }
  MLOG(zulog::Info, "udhcpc -Rfi {} not running", ifname);
  dhcp_.Start(*this, dhcpArgv(), "udhcpc", ifname, "udhcpc");
  return {};
}

// The client's task was started with a reference to this driver, so run() does not return until
// the last such task has ended.
zu::Error M_simcom::run(std::atomic<int>&) {
  loop([this] { return step(); });
  while (dhcp_.tasks() > 0) std::this_thread::sleep_for(milliseconds(10));
  return {};
}

// Does the work of one state and returns the pause before the next call. States common to both
// drivers go to sharedStep; the rest are handled here. A pass leaves this switch at MSTAT_SETAUTH
// for the shared checks from the IMSI to the operator, comes back at MSTAT_DIALMODE, and leaves
// again for good at MSTAT_CHECK_IP.
milliseconds M_simcom::step() {
  const milliseconds kRetry{3000};
  // Read once, so that the log line, sharedStep and the switch all act on the same state.
  uint8_t s = state;
  if (s != MSTAT_INIT && s != MSTAT_CHECK_ATDEVPATH_CHANGE && s != 6 && s != 11 && s != 17 && s != 18 && StateConst(s).size())
    MLOG(zulog::Trace, "{}", StateConst(s));
  milliseconds d;
  if (sharedStep(s, d)) return d;
  switch (s) {
    case MSTAT_INIT:
    case MSTAT_CHECK_ATDEVPATH_CHANGE:
      MLOG(zulog::Trace, "MSTAT_INIT, MSTAT_CHECK_ATDEVPATH_CHANGE");
      // The machine waits here until a device path counts as changed, which is why backToStart
      // clears the stored path.
      if (isATdevPathChange()) return goTo(MSTAT_CLOSE_ATDEV, false);
      return kRetry;
    case MSTAT_NOECHO: return once(atNoEcho(), MSTAT_SETAPN, MSTAT_HARDRESET);
    case MSTAT_SETAPN: return once(setAPN(), MSTAT_CFUN_RESTART, MSTAT_SOFTRESET);
    // The same call as in MSTAT_SOFTRESET, but used as a step forward: the port stays open and the
    // pass goes on.
    case MSTAT_CFUN_RESTART: return once(atSoftReset(), MSTAT_USBNETMODE, MSTAT_HARDRESET);
    case MSTAT_USBNETMODE: {
      if (auto e = usbNetMode()) {
        MLOG(zulog::Error, "{}", e);
        (void)atClose();
        fieldsReset();
        setState(MSTAT_INIT);
        // The module restarts its USB functions: pause before starting over.
        std::this_thread::sleep_for(Scaled(milliseconds(5000)));
        return milliseconds(50);
      }
      // The next state counts its failures in checkCount and must start from zero.
      checkCount = 0;
      return goTo(MSTAT_CHECK_IFNAME_CHANGE, true);
    }
    case MSTAT_CHECK_IFNAME_CHANGE: {
      auto e = findIfname();
      if (!e) return goTo(MSTAT_CHECK_VERSION, true);
      MLOG(zulog::Trace, "m.findIfname()->{}", e);
      // Failures 1 to 11 raise the count and wait; the twelfth in a row finds 11 and asks for the
      // hard reset.
      if (checkCount > 10) {
        checkCount = 0;
        MLOG(zulog::Error, "{}", e);
        setState(MSTAT_HARDRESET);
      }
      ++checkCount;
      return kRetry;
    }
    case MSTAT_CHECK_VERSION: return once(checkVersion(), MSTAT_GET_IMEI, MSTAT_HARDRESET);
    case MSTAT_GET_IMEI: return once(getIMEI(), MSTAT_HOTPLUGDETECT, MSTAT_HARDRESET);
    case MSTAT_HOTPLUGDETECT:
      if (auto e = hotplugDetect()) {
        MLOG(zulog::Error, "{}", e);
        return goTo(MSTAT_SOFTRESET, false);
      }
      checkCount = 0;
      return goTo(MSTAT_CHECK_SIMREADY, true);
    case MSTAT_CHECK_SIMREADY: {
      auto e = isSimReady();
      if (!e) {
        checkCount = 0;
        return goTo(MSTAT_SETAUTH, true);
      }
      MLOG(zulog::Trace, "m.isSimReady()->{}", e);
      // The limit is two higher than for the interface: the fourteenth failure in a row leads to
      // the soft reset.
      if (checkCount > 12) {
        checkCount = 0;
        MLOG(zulog::Error, "{}", e);
        setState(MSTAT_SOFTRESET);
      }
      ++checkCount;
      return kRetry;
    }
    case MSTAT_SETAUTH: return once(setAuth(), MSTAT_CHECK_IMSI, MSTAT_SOFTRESET);
    case MSTAT_DIALMODE: return once(dialMode(), MSTAT_USBNETIP, MSTAT_SOFTRESET);
    case MSTAT_USBNETIP: return once(usbNetIP(), MSTAT_DHCPRELEASE, MSTAT_SOFTRESET);
    case MSTAT_DHCPRELEASE:
      if (auto e = dhcpRelease()) return backToStart(e);
      return goTo(MSTAT_DHCPDISCOVER, false);
    case MSTAT_DHCPDISCOVER:
      if (auto e = dhcpDiscover()) return backToStart(e);
      return goTo(MSTAT_CHECK_IP, true);
    default: return milliseconds(50);
  }
}

}  // namespace modem
