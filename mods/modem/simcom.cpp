// The SIMCom A7600C driver: AT dialogues, the DHCP client on the data interface and the
// state machine.
#include "modem/simcom.h"

#include <charconv>
#include <thread>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"

namespace modem {

using std::chrono::milliseconds;

namespace {
bool Holds(const std::string& buf, std::string_view s) { return buf.find(s) != std::string::npos; }
std::string ReadOf(const std::string& buf, int count) { return count > 0 ? buf.substr(0, static_cast<size_t>(count)) : std::string(); }
zu::Error Unknown(const std::string& buf, int count) { return zu::Error::New("Unknown " + zu::Quote(ReadOf(buf, count))); }

// One exchange whose answer must hold "OK".
zu::Error OkStep(Modem& m, const std::string& cmd, size_t size, bool log_ok) {
  std::string buf(size, '\0');
  int n = 0;
  if (auto e = m.atWriteRead(cmd, buf, n)) return e;
  if (!Holds(buf, "OK")) return Unknown(buf, n);
  if (log_ok) ZLOG_AT(*m.l, zulog::Info, "ok");
  return {};
}
}  // namespace

zu::Error M_simcom::checkVersion() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cgmr\r\n", buf, n)) return e;
  // "\r\n+CGMR: " then the revision: its line, at most 15 bytes.
  std::string line = buf.substr(9);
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

zu::Error M_simcom::hotplugDetect() {
  for (const std::string& cmd : {std::string("at+uimhotswaplevel=1\r\n"), std::string(SimHotplug ? "at+uimhotswapon=1\r\n" : "at+uimhotswapon=0\r\n")}) {
    std::string buf(64, '\0');
    int n = 0;
    if (auto e = atWriteRead(cmd, buf, n)) return e;
    if (!Holds(buf, "OK")) {
      MLOG(zulog::Warning, "Unknown [{}]", zu::Quote(ReadOf(buf, n)));
      return Unknown(buf, n);
    }
    MLOG(zulog::Info, "{} ok", zu::Quote(cmd));
  }
  return {};
}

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
  if (f.size() <= 12) {
    clear();
    std::string first = f[0].substr(0, f[0].find_first_of(std::string_view("\r\n\0", 3)));
    return zu::Error::New(first);
  }
  int16_t v = 0;
  const std::string& x = f[11];
  auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), v);
  if (ec != std::errc() || p != x.data() + x.size()) {
    clear();
    auto e = zu::Error::New("strconv.ParseInt: parsing " + zu::Quote(x) + ": " + (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    MLOG(zulog::Error, "{} {}", zu::Quote(x), e);
    return e;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    rat = f[0];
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
  if (!Holds(buf, "OK")) {
    MLOG(zulog::Warning, "{}->{}", zu::Quote(cmd), zu::Quote(ReadOf(buf, n)));
    return Unknown(buf, n);
  }
  MLOG(zulog::Info, "{} ok", zu::Quote(cmd));
  return {};
}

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
    return zu::Error::New("Unknown " + zu::Quote(mask(ReadOf(buf, n))));
  }
  MLOG(zulog::Info, "{} ok", zu::Quote(mask(cmd)));
  return {};
}

zu::Error M_simcom::dialMode() { return OkStep(*this, "at+dialmode=0\r\n", 64, true); }
zu::Error M_simcom::usbNetIP() { return OkStep(*this, "at+usbnetip=1\r\n", 64, true); }

zu::Error M_simcom::usbNetMode() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at$myconfig?\r\n", buf, n)) return e;
  if (Holds(buf, ",1,1")) {
    MLOG(zulog::Info, "ok");
    return {};
  }
  if (auto e = OkStep(*this, "at$myconfig=\"usbnetmode\",1,1\r\n", 64, true)) return e;
  return zu::Error::New("USB net mode resetting");
}

zu::Error M_simcom::dhcpRelease() {
  if (ifname.empty()) {
    MLOG(zulog::Error, "no ifname found");
    return zu::Error::New("no ifname found");
  }
  std::vector<pid_t> pids;
  dhcp_.Running(dhcpArgv(), &pids);
  MLOG(zulog::Info, "stop udhcpc -Rfi {} pids [{}]", ifname, fmt::join(pids, " "));
  dhcp_.Stop(dhcpArgv());
  auto r = zu::Run({"ip", "addr", "flush", "dev", ifname}, zu::RunOptions{}.Limit(std::chrono::seconds(10)).Within(ctx));
  MLOG(zulog::Info, "{} {}", r.command, r.err);
  return {};
}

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

zu::Error M_simcom::run(std::atomic<int>&) {
  loop([this] { return step(); });
  while (dhcp_.tasks() > 0) std::this_thread::sleep_for(milliseconds(10));
  return {};
}

milliseconds M_simcom::step() {
  const milliseconds kNext{50}, kRetry{3000};
  auto go = [&](uint8_t s, bool say) {
    if (say) MLOG(zulog::Trace, "goto {}", StateConst(s));
    setState(s);
    return kNext;
  };
  auto restart = [&](const zu::Error& e) {
    if (e) MLOG(zulog::Error, "{}", e);
    atDevPath.clear();  // so that the next pass opens the port again
    return go(MSTAT_INIT, false);
  };
  auto once = [&](const zu::Error& e, uint8_t ok, uint8_t fail, bool say = true) {
    if (!e) return go(ok, say);
    MLOG(zulog::Error, "{}", e);
    return go(fail, false);
  };
  auto counted = [&](const zu::Error& e, uint8_t retries, uint8_t ok, uint8_t fail) {
    if (!e) {
      checkCount = 0;
      return go(ok, true);
    }
    if (checkCount < retries) {
      ++checkCount;
      return kRetry;
    }
    checkCount = 0;
    MLOG(zulog::Error, "{}", e);
    return go(fail, false);
  };
  auto release = [&](bool dhcp) {
    checkCount = 0;
    if (dhcp) (void)dhcpRelease();
    (void)atClose();
    fieldsReset();
    return go(MSTAT_INIT, false);
  };

  uint8_t s = state;
  if (s != MSTAT_INIT && s != MSTAT_CHECK_ATDEVPATH_CHANGE && s != 6 && s != 11 && s != 17 && s != 18 && StateConst(s).size())
    MLOG(zulog::Trace, "{}", StateConst(s));
  switch (s) {
    case MSTAT_INIT:
    case MSTAT_CHECK_ATDEVPATH_CHANGE:
      MLOG(zulog::Trace, "MSTAT_INIT, MSTAT_CHECK_ATDEVPATH_CHANGE");
      if (isATdevPathChange()) return go(MSTAT_CLOSE_ATDEV, false);
      return kRetry;
    case MSTAT_CLOSE_ATDEV:
      if (auto e = atClose()) return restart(e);
      return go(MSTAT_OPEN_ATDEV, false);
    case MSTAT_OPEN_ATDEV:
      if (auto e = atOpen()) return restart(e);
      return go(MSTAT_NOECHO, false);
    case MSTAT_NOECHO: return once(atNoEcho(), MSTAT_SETAPN, MSTAT_HARDRESET);
    case MSTAT_SETAPN: return once(setAPN(), MSTAT_CFUN_RESTART, MSTAT_SOFTRESET);
    case MSTAT_CFUN_RESTART: return once(atSoftReset(), MSTAT_USBNETMODE, MSTAT_HARDRESET);
    case MSTAT_USBNETMODE: {
      if (auto e = usbNetMode()) {
        MLOG(zulog::Error, "{}", e);
        (void)atClose();
        fieldsReset();
        setState(MSTAT_INIT);
        // The module restarts its USB functions: pause before starting over.
        std::this_thread::sleep_for(Scaled(milliseconds(5000)));
        return kNext;
      }
      checkCount = 0;
      return go(MSTAT_CHECK_IFNAME_CHANGE, true);
    }
    case MSTAT_CHECK_IFNAME_CHANGE: {
      auto e = findIfname();
      if (!e) return go(MSTAT_CHECK_VERSION, true);
      MLOG(zulog::Trace, "m.findIfname()->{}", e);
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
    case MSTAT_HOTPLUGDETECT: {
      if (auto e = hotplugDetect()) {
        MLOG(zulog::Error, "{}", e);
        return go(MSTAT_SOFTRESET, false);
      }
      checkCount = 0;
      return go(MSTAT_CHECK_SIMREADY, true);
    }
    case MSTAT_CHECK_SIMREADY: {
      auto e = isSimReady();
      if (!e) {
        checkCount = 0;
        return go(MSTAT_SETAUTH, true);
      }
      MLOG(zulog::Trace, "m.isSimReady()->{}", e);
      if (checkCount > 12) {
        checkCount = 0;
        MLOG(zulog::Error, "{}", e);
        setState(MSTAT_SOFTRESET);
      }
      ++checkCount;
      return kRetry;
    }
    case MSTAT_SETAUTH: return once(setAuth(), MSTAT_CHECK_IMSI, MSTAT_SOFTRESET);
    case MSTAT_CHECK_IMSI: return counted(checkIMSI(), 11, MSTAT_CHECK_SIGNAL, MSTAT_SOFTRESET);
    case MSTAT_CHECK_SIGNAL: return counted(checkSignal(), 11, MSTAT_CHECK_REGISTRATIONM, MSTAT_SOFTRESET);
    case MSTAT_CHECK_REGISTRATIONM:
      checkCount = 0;
      return go(MSTAT_CHECK_OPERATOR, true);
    case MSTAT_CHECK_OPERATOR: return counted(checkOperator(), 21, MSTAT_DIALMODE, MSTAT_SOFTRESET);
    case MSTAT_DIALMODE: return once(dialMode(), MSTAT_USBNETIP, MSTAT_SOFTRESET);
    case MSTAT_USBNETIP: return once(usbNetIP(), MSTAT_DHCPRELEASE, MSTAT_SOFTRESET);
    case MSTAT_DHCPRELEASE:
      if (auto e = dhcpRelease()) return restart(e);
      return go(MSTAT_DHCPDISCOVER, false);
    case MSTAT_DHCPDISCOVER:
      if (auto e = dhcpDiscover()) return restart(e);
      return go(MSTAT_CHECK_IP, true);
    case MSTAT_CHECK_IP: return counted(hasIP(), 21, MSTAT_CHECK_GATEWAY, MSTAT_SOFTRESET);
    case MSTAT_CHECK_GATEWAY: return counted(hasGateway(), 21, MSTAT_LOOP_CHECKAT, MSTAT_SOFTRESET);
    case MSTAT_LOOP_CHECKAT: return counted(atIsOK(), 3, MSTAT_LOOP_CHECKSIMREADY, MSTAT_SOFTRESET);
    case MSTAT_LOOP_CHECKSIMREADY: return counted(isSimReady(), 3, MSTAT_LOOP_CHECKSIGNAL, MSTAT_SOFTRESET);
    case MSTAT_LOOP_CHECKSIGNAL: {
      auto e = checkSignal();
      if (!e) MLOG(zulog::Info, "{} band{} rsrp{} [{}]", rat, band, rsrp, fmt::join(rsrps, " "));
      return counted(e, 3, MSTAT_LOOP_CHECKALLSIGNAL, MSTAT_SOFTRESET);
    }
    case MSTAT_LOOP_CHECKALLSIGNAL:
      checkCount = 0;
      return go(MSTAT_LOOP_CHECKDIALUP, true);
    case MSTAT_LOOP_CHECKDIALUP: {
      auto e = isDialUp();
      if (!e) {
        checkCount = 0;
        go(MSTAT_LOOP_CHECKAT, true);
        return milliseconds(1000);
      }
      if (checkCount <= DialupChkCnt) {
        ++checkCount;
        MLOG(zulog::Debug, "Down count:{}", checkCount);
        return milliseconds(1000L * DialupChkIntvl);
      }
      MLOG(zulog::Error, "{}", e);
      return release(true);
    }
    case MSTAT_SOFTRESET: {
      auto e = atSoftReset();
      if (!e) return release(true);
      if (checkCount < 6) {
        ++checkCount;
        return kRetry;
      }
      checkCount = 0;
      MLOG(zulog::Error, "{}", e);
      return go(MSTAT_HARDRESET, false);
    }
    case MSTAT_HARDRESET:
      MLOG(zulog::Warning, "{}", hardReset());
      return release(false);
    default: return kNext;
  }
}

}  // namespace modem
