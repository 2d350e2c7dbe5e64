// The AT command channel: the serial port, the write-and-read exchange and the AT steps
// both drivers share.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "modem/modem.h"
#include "zucore/gofmt.h"

namespace modem {

namespace {
constexpr std::string_view kUnsolicited[] = {
    "\r\nRDY\r\n",          "ate0\r",
    "\r\n+CPIN: READY\r\n", "\r\n+QUSIM: 1\r\n",
    "\r\n+CFUN: 1\r\n",     "\r\n+QIND: SMS DONE\r\n",
    "\r\n+QIND: PB DONE\r\n", "\r\n+CPIN: NOT READY\r\n",
    "\r\n+CPIN: NOT INSERTED\r\n",
};

}  // namespace

zu::Error Modem::atOpen() {
  int fd = ::open(atDevPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  zu::Error err;
  if (fd < 0) {
    err = zu::ErrnoError("open", atDevPath, errno);
  } else {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
      err = zu::ErrnoError("tcgetattr", atDevPath, errno);
    } else {
      cfmakeraw(&t);
      cfsetispeed(&t, B115200);
      cfsetospeed(&t, B115200);
      t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
      t.c_cflag |= CS8 | CREAD | CLOCAL;
      t.c_iflag |= IGNPAR;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      if (tcsetattr(fd, TCSANOW, &t) != 0) err = zu::ErrnoError("tcsetattr", atDevPath, errno);
    }
    if (!err) {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = zu::ErrnoError("fcntl", atDevPath, errno);
    }
    if (err) ::close(fd);
  }
  if (err) {
    MLOG(zulog::Error, "{{Name:{} Baud:115200 Size:8 Parity:N StopBits:1}} {}", atDevPath, err);
    return err;
  }
  at = fd;
  MLOG(zulog::Info, "ok");
  return {};
}

zu::Error Modem::atClose() {
  if (at >= 0) {
    if (::close(at) != 0) {
      // Linux releases the descriptor even when close reports an error.
      auto e = zu::ErrnoError("close", atDevPath, errno);
      at = -1;
      MLOG(zulog::Error, "{}", e);
      return e;
    }
    at = -1;
  }
  MLOG(zulog::Info, "ok");
  return {};
}

zu::Error Modem::atWriteReadTimeout(std::string_view cmd, std::string& buf, std::chrono::milliseconds wait, int& count) {
  const std::string shown = mask(cmd);
  MLOG(zulog::Trace, "calling ({},rd,{})", zu::Quote(shown), std::chrono::nanoseconds(wait).count());
  count = -1;
  if (at < 0) return zu::Error::New("AT port not open");
  if (tcflush(at, TCIOFLUSH) != 0) {
    auto e = zu::ErrnoError("flush", atDevPath, errno);
    MLOG(zulog::Error, "m.at.Flush()->{}", e);
    return e;
  }
  MLOG(zulog::Trace, "calling m.at.Write({})", zu::Quote(shown));
  size_t done = 0;
  while (done < cmd.size()) {
    ssize_t n = ::write(at, cmd.data() + done, cmd.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = zu::ErrnoError("write", atDevPath, n < 0 ? errno : EIO);
      count = static_cast<int>(done);
      MLOG(zulog::Error, "m.at.Write({})->{},{}", zu::Quote(shown), count, e);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  MLOG(zulog::Debug, "m.at.Write({})->{}", zu::Quote(shown), done);
  std::this_thread::sleep_for(Scaled(wait));
  MLOG(zulog::Trace, "calling m.at.Read(rd)");
  // The module may hand its answer over in pieces (a USB serial port splits it where it
  // likes): each read goes behind the pieces before it, and the answer ends where "OK" or
  // "ERROR" is in the joined bytes.  Reads used to start over at the front, so an answer
  // cut as "\r\n86123456" "7890123\r\n\r" "\nOK\r\n" left "\nOK\r\n" and stale tails for
  // the step to parse ("K" as the IMEI).  A read that is a whole unsolicited line is no
  // part of the answer: the next read takes its place.
  size_t off = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A full buffer without an end: start over at the front (the reads stay bounded).
    if (off == buf.size()) off = 0;
    pollfd p{at, POLLIN, 0};
    // Never below 250 ms, so that a shrunk time scale does not outrun a loaded machine.
    int pr = ::poll(&p, 1, static_cast<int>(std::max<long long>(Scaled(atReadLimit).count(), 250)));
    if (pr < 0 && errno == EINTR) {
      MLOG(zulog::Error, "IINTR->{}", zu::ErrnoError("read", atDevPath, EINTR));
      continue;
    }
    if (pr == 0) {
      auto e = zu::Error::New("read " + atDevPath + ": no answer", zu::ErrKind::TimedOut);
      MLOG(zulog::Error, "m.at.Read()->{}", e);
      return e;
    }
    ssize_t n = ::read(at, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) {
      MLOG(zulog::Error, "IINTR->{}", zu::ErrnoError("read", atDevPath, EINTR));
      continue;
    }
    MLOG(zulog::Debug, "default->{}", n < 0 ? zu::ErrnoError("read", atDevPath, errno) : zu::Error());
    // A zero-byte read or EIO is the module gone (the port hung up): the step fails.
    if (n <= 0) {
      auto e = n == 0 ? zu::Error::New("read " + atDevPath + ": EOF") : zu::ErrnoError("read", atDevPath, errno);
      count = 0;
      MLOG(zulog::Error, "m.at.Read()->{}", e);
      return e;
    }
    const size_t end = off + static_cast<size_t>(n);
    if (end < buf.size()) buf[end] = '\0';
    count = static_cast<int>(end);
    std::string got = buf.substr(off, static_cast<size_t>(n));
    MLOG(zulog::Debug, "m.at.Read({})->{}", zu::Quote(mask(got)), n);
    std::string_view answer(buf.data(), end);
    if (answer.find("OK\r\n") != std::string_view::npos || answer.find("ERROR") != std::string_view::npos) return {};
    bool urc = false;
    for (auto u : kUnsolicited) urc = urc || got == u;
    if (urc) {
      MLOG(zulog::Warning, "{}, continue read", zu::Quote(got));
    } else {
      MLOG(zulog::Error, "{}->{}", zu::Quote(shown), zu::Quote(mask(got)));
      off = end;
    }
  }
  count = -1;
  return zu::Error::New("try times failed");
}

zu::Error Modem::atWriteRead(std::string_view cmd, std::string& buf, int& count) {
  MLOG(zulog::Trace, "calling ({},rd)", zu::Quote(mask(cmd)));
  return atWriteReadTimeout(cmd, buf, std::chrono::seconds(2), count);
}


zu::Error Modem::atNoEcho() {
  std::string buf(512, '\0');
  int n = 0;
  if (auto e = atWriteRead("ate0\r\n", buf, n)) return e;
  if (!Holds(buf, "\r\nOK\r\n")) return answerError(buf, n);
  MLOG(zulog::Info, "ok");
  return {};
}

zu::Error Modem::checkModel() {
  std::string buf(512, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cgmm\r\n", buf, n)) return e;
  for (const auto& m : ProbeModels()) {
    if (Holds(buf, m)) {
      Model = m;
      MLOG(zulog::Info, "{} found", zu::Quote(Model));
      return {};
    }
  }
  return zu::Error::New("Unsupported Model " + zu::Quote(ReadOf(buf, n)));
}

namespace {
// The answer's first line after its leading "\r\n", up to the next line end, at most
// `max` bytes: a fixed-length cut picked up the bytes after a shorter answer.
std::string AnswerLine(const std::string& buf, size_t from, size_t max) {
  if (buf.size() <= from) return {};
  size_t end = buf.find_first_of(std::string_view("\r\n\0", 3), from);
  if (end == std::string::npos) end = buf.size();
  return buf.substr(from, std::min(end - from, max));
}
}  // namespace

zu::Error Modem::getIMEI() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+gsn\r\n", buf, n)) return e;
  std::string v = AnswerLine(buf, 2, 15);
  {
    std::lock_guard<std::mutex> g(mu);
    imei = v;
  }
  MLOG(zulog::Info, "{} ok", v);
  return {};
}

zu::Error Modem::atSoftReset() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cfun=0\r\n", buf, n)) return e;
  if (!Holds(buf, "OK")) return answerError(buf, n);
  MLOG(zulog::Trace, "calling ({},rd)", zu::Quote("at+cfun=1\r\n"));
  std::string buf2(128, '\0');
  if (auto e = atWriteReadTimeout("at+cfun=1\r\n", buf2, std::chrono::seconds(4), n)) return e;
  if (!Holds(buf2, "OK")) return answerError(buf2, n);
  MLOG(zulog::Info, "ok");
  return {};
}

zu::Error Modem::atIsOK() {
  std::string buf(32, '\0');
  int n = 0;
  if (auto e = atWriteRead("at\r\n", buf, n)) return e;
  if (buf.compare(0, 4, "\r\nOK") == 0) {
    MLOG(zulog::Debug, "ok");
    return {};
  }
  return answerError(buf, n);
}

zu::Error Modem::isSimReady() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cpin?\r\n", buf, n)) {
    MLOG(zulog::Error, "atWriteRead()->{}", e);
    return e;
  }
  // "READY" counts only where it is not the end of "NOT READY" (a plain search took
  // "+CPIN: NOT READY" for a ready SIM).  The whole buffer is searched: a ready line read
  // before the "OK" stays beyond the zero byte of the shorter second read.
  bool ready = false;
  for (size_t p = buf.find("READY"); p != std::string::npos && !ready; p = buf.find("READY", p + 1))
    ready = !(p >= 4 && buf.compare(p - 4, 4, "NOT ") == 0);
  if (ready) {
    MLOG(zulog::Debug, "ok");
    return {};
  }
  auto e = zu::Error::New(zu::Quote(ReadOf(buf, n)));
  MLOG(zulog::Info, "{},count{}", e, checkCount);
  return e;
}

zu::Error Modem::checkIMSI() {
  std::string buf(128, '\0');
  int n = 0;
  if (auto e = atWriteRead("at+cimi\r\n", buf, n)) return e;
  if (!Holds(buf, "OK")) {
    MLOG(zulog::Warning, "Unknown [{}]", zu::Quote(ReadOf(buf, n)));
    return answerError(buf, n);
  }
  std::string v = AnswerLine(buf, 2, 15);
  {
    std::lock_guard<std::mutex> g(mu);
    imsi = v;
  }
  MLOG(zulog::Info, "{} ok", v);
  return {};
}

zu::Error Modem::checkOperator() {
  if (auto e = okExchange("at+cops=3,2\r\n", 32, false, zu::Quote("at+cops=3,2\r\n") + " ok")) return e;
  int n = 0;
  std::string b2(128, '\0');
  if (auto e = atWriteRead("at+cops?\r\n", b2, n)) {
    MLOG(zulog::Trace, "atWriteRead()->{}", e);
    return e;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t c = b2.find(',', start);
    parts.push_back(b2.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (parts.size() < 3) {
    {
      std::lock_guard<std::mutex> g(mu);
      operator_.clear();
    }
    MLOG(zulog::Warning, "No operator in '{}'", zu::Quote(ReadOf(b2, n)));
    return zu::Error::New("No operator in " + zu::Quote(ReadOf(b2, n)));
  }
  std::string code = parts[2];
  while (!code.empty() && code.front() == '"') code.erase(code.begin());
  while (!code.empty() && code.back() == '"') code.pop_back();
  std::string name, apn;
  std::string op = code, real = APNauth.APN;
  if (LookupOperator(code, name, apn)) {
    op = name;
    if (!APNenable) real = apn;
  } else {
    MLOG(zulog::Warning, "Unknown operator {}", code);
  }
  {
    std::lock_guard<std::mutex> g(mu);
    operator_ = op;
  }
  realAPN = real;
  MLOG(zulog::Info, "{} apn:{} ok", op, real);
  return {};
}

}  // namespace modem
