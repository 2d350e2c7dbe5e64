// The state-machine steps both drivers share: the retry rule, the resets and the states
// from the IMSI to the supervision loop.
#include "modem/modem.h"
#include "zucore/gofmt.h"

namespace modem {

using std::chrono::milliseconds;

// Searches the whole buffer, not just the bytes of the last read, so text left by an earlier read
// of the same exchange is found too.
bool Holds(const std::string& buf, std::string_view s) { return buf.find(s) != std::string::npos; }
// A failed exchange can leave a count of -1; cast to size_t it would become a huge length, so
// anything below 1 gives an empty string.
std::string ReadOf(const std::string& buf, int count) { return count > 0 ? buf.substr(0, static_cast<size_t>(count)) : std::string(); }

zu::Error Modem::answerError(const std::string& buf, int count) { return zu::Error::New("Unknown " + zu::Quote(ReadOf(buf, count))); }

// The size is that of the zero-filled answer buffer. A failed exchange returns its own error,
// while an answer without "OK" becomes an "Unknown" error quoting what was read.
zu::Error Modem::okExchange(const std::string& cmd, size_t size, bool warn, std::string_view done) {
  std::string buf(size, '\0');
  int n = 0;
  if (auto e = atWriteRead(cmd, buf, n)) return e;
  if (!Holds(buf, "OK")) {
    if (warn) MLOG(zulog::Warning, "Unknown [{}]", zu::Quote(ReadOf(buf, n)));
    return answerError(buf, n);
  }
  if (!done.empty()) MLOG(zulog::Info, "{}", done);
  return {};
}

milliseconds Modem::goTo(uint8_t s, bool say) {
  if (say) MLOG(zulog::Trace, "goto {}", StateConst(s));
  setState(s);
  return milliseconds(50);
}

// Clearing the path makes the next path check see a change. Without it the same device would look
// unchanged and the machine would stay in MSTAT_INIT.
milliseconds Modem::backToStart(const zu::Error& e) {
  if (e) MLOG(zulog::Error, "{}", e);
  atDevPath.clear();
  return goTo(MSTAT_INIT, false);
}

// For steps without a retry: the caller has already run the step to produce e, and one failure
// moves straight to the fail state.
milliseconds Modem::once(const zu::Error& e, uint8_t ok, uint8_t fail, bool say) {
  if (!e) return goTo(ok, say);
  MLOG(zulog::Error, "{}", e);
  return goTo(fail, false);
}

// On failure the state is left as it is, so the same step runs again after 3 s. With retries 11,
// eleven failures wait and the twelfth moves to fail. Both exits zero checkCount, which the states
// share.
milliseconds Modem::counted(const zu::Error& e, uint8_t retries, uint8_t ok, uint8_t fail, bool say) {
  if (!e) {
    checkCount = 0;
    return goTo(ok, say);
  }
  if (checkCount < retries) {
    ++checkCount;
    return milliseconds(3000);
  }
  checkCount = 0;
  MLOG(zulog::Error, "{}", e);
  return goTo(fail, false);
}

// The helper is released first, before fieldsReset touches the driver's fields: dhcpRelease, for
// one, needs ifname.
milliseconds Modem::resetToStart(bool helper) {
  checkCount = 0;
  if (helper) releaseHelper();
  (void)atClose();
  fieldsReset();
  return goTo(MSTAT_INIT, false);
}

// Returns true when the state was handled, with the next state already set and the pause in d. On
// false d is untouched and the driver's own switch must deal with the state.
bool Modem::sharedStep(uint8_t s, milliseconds& d) {
  switch (s) {
    case MSTAT_CLOSE_ATDEV: {
      auto e = atClose();
      d = e ? backToStart(e) : goTo(MSTAT_OPEN_ATDEV, false);
      return true;
    }
    case MSTAT_OPEN_ATDEV: {
      auto e = atOpen();
      d = e ? backToStart(e) : goTo(MSTAT_NOECHO, false);
      return true;
    }
    case MSTAT_CHECK_IMSI: d = counted(checkIMSI(), 11, MSTAT_CHECK_SIGNAL, MSTAT_SOFTRESET); return true;
    case MSTAT_CHECK_SIGNAL: d = counted(checkSignal(), 11, MSTAT_CHECK_REGISTRATIONM, MSTAT_SOFTRESET); return true;
    case MSTAT_CHECK_REGISTRATIONM:
      checkCount = 0;
      d = goTo(MSTAT_CHECK_OPERATOR, true);
      return true;
    // The shared path branches here: each driver names its own next state in afterOperator,
    // MSTAT_DIALMODE for SIMCom.
    case MSTAT_CHECK_OPERATOR: d = counted(checkOperator(), 21, afterOperator, MSTAT_SOFTRESET); return true;
    case MSTAT_CHECK_IP: d = counted(hasIP(), 21, MSTAT_CHECK_GATEWAY, MSTAT_SOFTRESET); return true;
    case MSTAT_CHECK_GATEWAY: d = counted(hasGateway(), 21, MSTAT_LOOP_CHECKAT, MSTAT_SOFTRESET); return true;
    case MSTAT_LOOP_CHECKAT: d = counted(atIsOK(), 3, MSTAT_LOOP_CHECKSIMREADY, MSTAT_SOFTRESET); return true;
    case MSTAT_LOOP_CHECKSIMREADY: d = counted(isSimReady(), 3, MSTAT_LOOP_CHECKSIGNAL, MSTAT_SOFTRESET); return true;
    case MSTAT_LOOP_CHECKSIGNAL: {
      auto e = checkSignal();
      if (!e) MLOG(zulog::Info, "{} band{} rsrp{} [{}]", rat, band, rsrp, fmt::join(rsrps, " "));
      d = counted(e, 3, MSTAT_LOOP_CHECKALLSIGNAL, MSTAT_SOFTRESET);
      return true;
    }
    case MSTAT_LOOP_CHECKALLSIGNAL: d = counted(checkAllSignal(), 3, MSTAT_LOOP_CHECKDIALUP, MSTAT_SOFTRESET); return true;
    case MSTAT_LOOP_CHECKDIALUP: {
      auto e = isDialUp();
      if (!e) {
        checkCount = 0;
        // Only the state change is wanted; the 50 ms that goTo returns is replaced by a full
        // second between supervision rounds.
        goTo(MSTAT_LOOP_CHECKAT, true);
        d = milliseconds(1000);
      } else if (checkCount <= DialupChkCnt) {
        // The state stays on this check, so the other checks are not run while the link is down.
        // With DialupChkCnt 3, four failures are waited out and the fifth restarts the machine.
        ++checkCount;
        MLOG(zulog::Debug, "Down count:{}", checkCount);
        d = milliseconds(1000L * DialupChkIntvl);
      } else {
        MLOG(zulog::Error, "{}", e);
        d = resetToStart(true);
      }
      return true;
    }
    case MSTAT_SOFTRESET: {
      auto e = atSoftReset();
      if (!e) {
        d = resetToStart(true);
      } else if (checkCount < 6) {
        // From a count of zero, six failed resets are retried and the seventh falls through to the
        // hard reset.
        ++checkCount;
        d = milliseconds(3000);
      } else {
        checkCount = 0;
        MLOG(zulog::Error, "{}", e);
        d = goTo(MSTAT_HARDRESET, false);
      }
      return true;
    }
    case MSTAT_HARDRESET:
      // The result is only logged: the machine starts over whether or not the reset worked.
      MLOG(zulog::Warning, "{}", hardReset());
      d = resetToStart(hardResetReleasesHelper);
      return true;
    default: return false;
  }
}

}  // namespace modem
