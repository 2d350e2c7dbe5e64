// The Quectel driver's state machine, its interface discovery and the dial program.
#include "modem/quectel.h"

#include <thread>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"

namespace modem {

using std::chrono::milliseconds;

// Takes one Quectel module from interface discovery to a running dial program. The shared loop
// calls step once per tick; step does the work of the current state, moves to another state or
// stays, and returns the delay before the next tick. sharedStep is asked first, so the switch sees
// just the states it turns down. A failure is retried in place, leads to a reset state or goes
// back to the start. Starting and stopping the dial program both find it by an argument list
// rebuilt from the record, so both must build that list alike.
zu::Error M_qws::decodeDriver(const zu::ojson& j) {
  if (auto e = DecodeTextKey(j, "modePref", ModePref)) return e;
  return DecodeTextKey(j, "quectel", Quectel);
}

// Modem::findIfname is not virtual, so this version runs only when called on an M_qws, as step
// does.
zu::Error M_qws::findIfname() {
  if (auto e = Modem::findIfname()) return e;
  if (Model == "RM500Q-GL" || Model == "RM520N-GL" || Model == "RM520N-CN") {
    auto r = zu::RunShell(FindRealIfname, zu::RunOptions{}.Limit(std::chrono::seconds(30)).Within(ctx));
    std::string out = r.out, eout = r.errout;
    std::erase(out, '\n');
    std::erase(eout, '\n');
    MLOG(zulog::Debug, "{} {} {} {}", zu::Quote(FindRealIfname), r.err, zu::Quote(out), zu::Quote(eout));
    // Only empty output is a failure here. r.err is logged but not tested, so a shell line that
    // prints a valid name and still ends with an error is accepted.
    if (out.empty()) {
      MLOG(zulog::Error, "{} {} {} {}", zu::Quote(FindRealIfname), r.err, zu::Quote(out), zu::Quote(eout));
      return zu::Error::New("no realIfname found");
    }
    if (!ValidIfname(out)) return zu::Error::New("invalid realIfname " + zu::Quote(out));
    std::lock_guard<std::mutex> g(mu);
    realIfname = out;
  }
  MLOG(zulog::Info, "realIfname:{}", zu::Quote(GetIfname()));
  return {};
}

// The list holds the password in clear when APNenable is set, so a log line must pass the joined
// text through mask, as both callers do.
std::vector<std::string> M_qws::quectelArgv() const {
  std::vector<std::string> a = {"-i", ifname, "-s", realAPN};
  if (APNenable) {
    a.push_back(APNauth.User);
    a.push_back(APNauth.Password);
    a.push_back(std::to_string(APNauth.Auth));
  }
  return a;
}

namespace {
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}
}  // namespace

zu::Error M_qws::stopQuectel() {
  if (ifname.empty()) return zu::Error::New("no ifname found");
  std::vector<std::string> argv = quectelArgv();
  argv.insert(argv.begin(), Quectel);
  std::vector<pid_t> pids;
  dial_.Running(argv, &pids);
  MLOG(zulog::Info, "stop {} pids [{}]", mask(Joined(argv)), fmt::join(pids, " "));
  dial_.Stop(argv);
  return {};
}

// A program already running with these arguments counts as success and no second one is started.
zu::Error M_qws::startQuectel() {
  if (ifname.empty()) return zu::Error::New("no ifname found");
  std::vector<std::string> argv = quectelArgv();
  argv.insert(argv.begin(), Quectel);
  std::vector<pid_t> pids;
  if (dial_.Running(argv, &pids)) {
    MLOG(zulog::Warning, "{} [{}],is already run", mask(Joined(argv)), fmt::join(pids, " "));
    return {};
  }
  MLOG(zulog::Info, "{} not running", mask(Joined(argv)));
  dial_.Start(*this, argv, "qws", ifname, "quectel");
  return {};
}

// The wait matters because Start was given this record: returning while its task still runs would
// let the owner destroy a record in use.
zu::Error M_qws::run(std::atomic<int>&) {
  loop([this] { return step(); });
  // The dial program is bound to the stop signal: its task kills it; wait for that.
  while (dial_.tasks() > 0) std::this_thread::sleep_for(milliseconds(10));
  return {};
}

milliseconds M_qws::step() {
  const milliseconds kRetry{3000};
  uint8_t s = state;
  if (s != MSTAT_INIT && s != MSTAT_CHECK_IFNAME_CHANGE && StateConst(s).size() && !(s >= 19 && s <= 25))
    MLOG(zulog::Trace, "{}", StateConst(s));
  milliseconds d;
  if (sharedStep(s, d)) return d;
  switch (s) {
    case MSTAT_INIT:
    case MSTAT_CHECK_IFNAME_CHANGE: {
      MLOG(zulog::Trace, "MSTAT_INIT,MSTAT_CHECK_IFNAME_CHANGE");
      if (auto e = findIfname()) {
        MLOG(zulog::Error, "{}", e);
        return kRetry;
      }
      return goTo(MSTAT_CHECK_ATDEVPATH_CHANGE, false);
    }
    case MSTAT_CHECK_ATDEVPATH_CHANGE:
      if (isATdevPathChange()) return goTo(MSTAT_CLOSE_ATDEV, false);
      return kRetry;
    // From here to MSTAT_GET_IMEI one failed step leads straight to the hard reset, with no retry.
    case MSTAT_NOECHO: return once(atNoEcho(), MSTAT_USIM_SLOT, MSTAT_HARDRESET);
    case MSTAT_USIM_SLOT: return once(uSIMslot(), MSTAT_CFUN_RESTART, MSTAT_HARDRESET);
    case MSTAT_CFUN_RESTART: return once(atSoftReset(), MSTAT_CHECK_VERSION, MSTAT_HARDRESET);
    case MSTAT_CHECK_VERSION: return once(checkVersion(), MSTAT_GET_IMEI, MSTAT_HARDRESET);
    case MSTAT_GET_IMEI: return once(getIMEI(), MSTAT_HOTPLUGDETECT, MSTAT_HARDRESET, false);
    case MSTAT_HOTPLUGDETECT:
      if (auto e = hotplugDetect()) return backToStart(e);
      checkCount = 0;
      return goTo(MSTAT_MODEPREF, true);
    case MSTAT_MODEPREF:
      if (auto e = modePref()) return backToStart(e);
      checkCount = 0;
      return goTo(MSTAT_CHECK_SIMREADY, true);
    case MSTAT_CHECK_SIMREADY: {
      auto e = isSimReady();
      if (e) MLOG(zulog::Trace, "m.isSimReady()->{}", e);
      // Thirteen retries 3 s apart give the SIM about 39 s, before time scaling, until the soft
      // reset is taken.
      return counted(e, 13, MSTAT_CHECK_IMSI, MSTAT_SOFTRESET);
    }
    // sharedStep arrives here through afterOperator, set in the constructor. Stopping first keeps
    // startQuectel from accepting an old program as already running.
    case MSTAT_QWS_STOP_QUEDTEL:
      if (auto e = stopQuectel()) return backToStart(e);
      return goTo(MSTAT_QWS_START_QUEDTEL, true);
    case MSTAT_QWS_START_QUEDTEL:
      if (auto e = startQuectel()) return backToStart(e);
      return goTo(MSTAT_CHECK_IP, true);
    default: return milliseconds(50);
  }
}

}  // namespace modem
