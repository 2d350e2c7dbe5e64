// The probe's socket loops: the paced sender (sendmmsg batches) and the receiver (recvmmsg).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "vorprobe/probe.h"

namespace vor::probe {

namespace {

// The most datagrams one sendmmsg or recvmmsg call moves. Both loops look at the stop flag and
// their deadlines once per pass, so at most this many go through between two looks.
constexpr unsigned kBatch = 64;

bool parse_addr(const std::string& s, bool port_required, sockaddr_in* out) {
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  std::string host = s;
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) {
    host = s.substr(0, colon);
    std::string port = s.substr(colon + 1);
    char* e = nullptr;
    unsigned long p = strtoul(port.c_str(), &e, 10);
    // An empty port needs its own test: strtoul stops at the terminator of "" just as it does
    // after a complete number.
    if (port.empty() || *e || p > 65535) return false;
    out->sin_port = htons(static_cast<uint16_t>(p));
  } else if (port_required) {
    return false;
  }
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Fd owner, so every return path closes it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The deadline is absolute, so a restart after a signal does not lengthen the sleep, and a
// deadline already past returns at once. A stop flag set by a signal handler is noticed only after
// the deadline.
void sleep_until(int64_t t_ns) {
  struct timespec ts;
  ts.tv_sec = t_ns / 1000000000;
  ts.tv_nsec = t_ns % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void set_buffer(int fd, int opt_force, int opt, int bytes) {
  // The forced size works for root (the bench, the tests); others get what the limit allows.
  if (setsockopt(fd, SOL_SOCKET, opt_force, &bytes, sizeof(bytes)) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes));
}

}  // namespace

// Uses the same clock as sleep_until, so sums built on this value can be passed there as
// deadlines. The zero point of CLOCK_MONOTONIC differs between hosts.
int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Checks the options before it opens a socket, sends until the duration is over or stop is set,
// then announces the final count. Each early return fills error; ok is set only at the very end. A
// null stop means only the duration ends the run.
SenderResult run_sender(const SenderOptions& o, const std::atomic<bool>* stop) {
  SenderResult res;
  sockaddr_in to{}, local{};
  if (!parse_addr(o.to, true, &to)) {
    res.error = "bad destination '" + o.to + "' (want address:port)";
    return res;
  }
  if (!o.bind.empty() && !parse_addr(o.bind, false, &local)) {
    res.error = "bad bind address '" + o.bind + "'";
    return res;
  }
  if (o.size < kMinPacket || o.size > kMaxPacket) {
    res.error = "packet size must be " + std::to_string(kMinPacket) + ".." + std::to_string(kMaxPacket);
    return res;
  }
  // A given pps wins over the bit rate. 20 Mbit/s at 1200 bytes is 20000000 / 9600, about 2083
  // datagrams per second.
  double pps = o.pps > 0 ? o.pps : o.rate_bps / (8.0 * o.size);
  if (!o.max && !(pps > 0)) {
    res.error = "no rate (give a rate, packets per second or max)";
    return res;
  }
  Fd s;
  s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (s.fd < 0) {
    res.error = std::string("socket: ") + strerror(errno);
    return res;
  }
  set_buffer(s.fd, SO_SNDBUFFORCE, SO_SNDBUF, 4 << 20);
  if (o.tos) {
    int tos = static_cast<int>(o.tos);
    setsockopt(s.fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  if (!o.bind.empty() && bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    res.error = "bind " + o.bind + ": " + strerror(errno);
    return res;
  }
  // The connected socket lets the batch messages go without an address, and lets the kernel report
  // a refused port as an error on a later call.
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    res.error = "connect " + o.to + ": " + strerror(errno);
    return res;
  }

  std::vector<uint8_t> bufs(static_cast<size_t>(kBatch) * o.size, 0);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  // The vectors are wired to their slots once; later batches only rewrite the slot contents.
  for (unsigned i = 0; i < kBatch; i++) {
    iov[i] = {bufs.data() + static_cast<size_t>(i) * o.size, o.size};
    memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint32_t run_id = static_cast<uint32_t>(std::random_device{}());
  const int64_t start = mono_ns();
  const int64_t end = start + static_cast<int64_t>(o.duration_s * 1e9);
  // With max set the loop never asks the pacer, so 1.0 merely gives it a positive rate.
  Pacer pacer(o.max ? 1.0 : pps, start);
  res.start_ns = start;
  res.pps = o.max ? 0 : pps;
  uint64_t seq = 0;
  while (!(stop && stop->load(std::memory_order_relaxed))) {
    int64_t now = mono_ns();
    if (now >= end) break;
    uint64_t want = kBatch;
    if (!o.max) {
      // The due count runs from the start of the stream, so a late wake-up is caught up: with 10
      // sent and 15 due, 5 go out now. A backlog above kBatch is spread over the next passes.
      uint64_t due = pacer.due(now);
      if (due <= seq) {
        // Capped at end, or a very low rate would sleep past the requested duration.
        sleep_until(std::min(pacer.due_at(seq), end));
        continue;
      }
      want = std::min<uint64_t>(due - seq, kBatch);
    }
    for (unsigned i = 0; i < want; i++) {
      Datagram d;
      d.run_id = run_id;
      d.seq = seq + i;
      // The whole batch carries the one time read at the top of this pass.
      d.send_ns = now;
      encode(d, bufs.data() + static_cast<size_t>(i) * o.size, o.size);
    }
    int n = sendmmsg(s.fd, msgs, static_cast<unsigned>(want), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No buffer space or a refused port (an ICMP error from an earlier datagram): this
      // datagram is not sent; it keeps its number so the receiver sees no gap for it.
      res.send_errors++;
      if (errno == ENOBUFS || errno == EAGAIN) {
        struct pollfd p{s.fd, POLLOUT, 0};
        poll(&p, 1, 1);
      }
      continue;
    }
    // sendmmsg may take fewer than asked. Only those taken advance seq; the rest are encoded again
    // next pass with the same numbers and a fresh send time.
    seq += static_cast<uint64_t>(n);
    res.bytes += static_cast<uint64_t>(n) * o.size;
  }
  res.sent = seq;
  res.duration_s = static_cast<double>(mono_ns() - start) / 1e9;
  Datagram e;
  e.kind = kKindEnd;
  e.run_id = run_id;
  e.seq = seq;
  e.sent_count = seq;
  e.sent_bytes = res.bytes;
  uint8_t eb[kEndLen];
  // UDP may lose the end datagram, so it is repeated 20 ms apart, and at least one goes out even
  // when end_repeats is 0. The duration was measured before this, so the repeats do not lengthen
  // it.
  for (uint32_t i = 0; i < std::max<uint32_t>(1, o.end_repeats); i++) {
    if (i) sleep_until(mono_ns() + 20000000);
    e.send_ns = mono_ns();
    encode(e, eb, sizeof(eb));
    // A pending refusal from an earlier datagram fails this call without sending anything; the
    // second try goes out with that error cleared.
    if (send(s.fd, eb, sizeof(eb), 0) < 0 && errno == ECONNREFUSED) send(s.fd, eb, sizeof(eb), 0);
  }
  res.ok = true;
  return res;
}

// Runs until stop, the timeout, the idle limit, or the linger time after the end datagram. The
// ready callback runs on this thread once the socket is bound, so datagrams sent from then on wait
// in the socket buffer.
ReceiverResult run_receiver(const ReceiverOptions& o, const std::atomic<bool>* stop,
                            const std::function<void(uint16_t)>& ready) {
  ReceiverResult res;
  sockaddr_in a{};
  if (!parse_addr(o.listen, true, &a)) {
    res.error = "bad listen address '" + o.listen + "' (want address:port)";
    return res;
  }
  Fd s;
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (s.fd < 0) {
    res.error = std::string("socket: ") + strerror(errno);
    return res;
  }
  set_buffer(s.fd, SO_RCVBUFFORCE, SO_RCVBUF, 16 << 20);
  int one = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    res.error = "bind " + o.listen + ": " + strerror(errno);
    return res;
  }
  // With port 0 in the listen address the kernel chose the port; this reads it back for the
  // callback.
  socklen_t alen = sizeof(a);
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &alen);
  if (ready) ready(ntohs(a.sin_port));

  // Longer datagrams are read cut short (only the header matters) and counted by their whole
  // length (MSG_TRUNC).
  constexpr size_t kBuf = 2048;
  std::vector<uint8_t> bufs(kBatch * kBuf);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (unsigned i = 0; i < kBatch; i++) {
    iov[i] = {bufs.data() + i * kBuf, kBuf};
    memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  ProbeStats stats;
  const int64_t start = mono_ns();
  // Zero means "not yet" for both. The idle limit therefore starts to count only after a first
  // arrival, and until then only stop or the timeout ends the wait.
  int64_t last_rx = 0, end_at = 0;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) break;
    int64_t now = mono_ns();
    if (o.timeout_s > 0 && now - start >= static_cast<int64_t>(o.timeout_s * 1e9)) break;
    if (end_at && now >= end_at) break;
    if (last_rx && o.idle_s > 0 && now - last_rx >= static_cast<int64_t>(o.idle_s * 1e9)) break;
    int n = recvmmsg(s.fd, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) {
      struct pollfd p{s.fd, POLLIN, 0};
      // The 20 ms limit bounds how late the stop flag and the deadlines are noticed while nothing
      // arrives.
      poll(&p, 1, 20);
      continue;
    }
    int64_t t = mono_ns();
    last_rx = t;
    for (int i = 0; i < n; i++) {
      size_t len = msgs[i].msg_len;
      // msg_len can exceed the slot: for 3000 bytes decode sees 2048, while the statistics get
      // 3000.
      auto d = decode(bufs.data() + static_cast<size_t>(i) * kBuf, std::min(len, kBuf));
      if (!d) {
        stats.add_foreign();
        continue;
      }
      stats.add(*d, static_cast<uint32_t>(len), t);
    }
    // Only the first end datagram sets the deadline; its repeats do not push it back.
    if (stats.end_seen() && !end_at) end_at = t + static_cast<int64_t>(o.linger_s * 1e9);
  }
  // The report must be taken before stats is moved from.
  res.report = stats.report();
  res.stats = std::move(stats);
  res.ok = true;
  return res;
}

}  // namespace vor::probe
