// vor_wanemu: forwards Ethernet frames between two interfaces (run it inside the routing
// namespace that holds both) and applies, per direction, the model of wanemu.h.  Settings
// change at run time through a Unix datagram control socket; the counters are printed on
// SIGUSR1, at exit, and answered to "stats".
//
//   vor_wanemu --if0 ra --if1 rb --control /run/wanemu.sock [--seed N]
//   vor_wanemu --control /run/wanemu.sock --send "set 0 loss=0.02 delay_us=20000"
//
// Direction 0 is if0 -> if1, direction 1 is if1 -> if0.  "quit" ends the program.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "wanemu/wanemu.h"

namespace {

using vor::wanemu::Direction;

// Runs both ends of the tool: a forwarder that moves frames between two interfaces, and a client
// that sends one control command and prints the answer. The forwarder is a single-threaded loop,
// so the two models, their queues and the counters need no locks. Each pass waits for input or the
// next due frame, admits arrivals through the model into a per-direction queue, sends what is due
// out of the opposite interface, then handles at most one control command. Signal handlers only
// set flags, which the loop acts on.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_dump = 0;

uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Returns a non-blocking packet socket bound to one interface, or -1 with nothing left open.
// Non-blocking matters because the main loop reads until the socket is empty.
int open_raw(const char* ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  int one = 1;
  // Without this the socket would also see the frames this program sends out of the same interface
  // and could forward them back. The result is not checked, as the loop also skips PACKET_OUTGOING
  // frames.
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
  // Room for a few milliseconds of traffic while this process waits for a CPU: frames the
  // kernel drops here would be loss the settings did not ask for.
  int bytes = 8 << 20;
  // The FORCE variant may exceed the system's receive buffer limit but needs a privilege; the
  // plain option is capped at that limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
  struct sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  // Index 0 means the name was not found. Binding with it would match every interface, so it is
  // refused.
  if (ll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int open_control(const std::string& path, bool is_server) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL. This covers the client too, since
  // send_command copies the same path into a field of the same size.
  if (path.size() >= sizeof(a.sun_path)) {
    close(fd);
    return -1;
  }
  if (is_server) {
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
  } else {
    // An abstract address of our own for the reply.
    snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "vor_wanemu_client_%d", getpid());
    // The length of an abstract name is part of the address, so only the leading NUL and the text
    // are counted; sizeof(a) would add trailing zeros to the name.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t) + 1 + strlen(a.sun_path + 1)) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Exit status: 0 for an accepted command, 2 when the answer starts with "error", 1 when no answer
// was obtained.
int send_command(const std::string& path, const std::string& cmd) {
  int fd = open_control(path, false);
  if (fd < 0) {
    perror("control socket");
    return 1;
  }
  struct sockaddr_un to{};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof(to.sun_path), "%s", path.c_str());
  if (sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    perror("send");
    return 1;
  }
  struct pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) {
    fprintf(stderr, "no answer\n");
    return 1;
  }
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  if (n < 0) return 1;
  buf[n] = 0;
  printf("%s\n", buf);
  close(fd);
  return strncmp(buf, "error", 5) == 0 ? 2 : 0;
}

// A frame waiting for its departure time, in microseconds of now_us(). Departures keep arrival
// order, so the front of a queue is the earliest one.
struct Frame {
  uint64_t due;
  std::vector<uint8_t> bytes;
};

}  // namespace

int main(int argc, char** argv) {
  std::string if0, if1, control, cmd;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--if0") if0 = v;
    else if (k == "--if1") if1 = v;
    else if (k == "--control") control = v;
    else if (k == "--send") cmd = v;
    else if (k == "--seed") seed = strtoull(v.c_str(), nullptr, 10);
    else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 1;
    }
  }
  if (control.empty()) {
    fprintf(stderr, "usage: vor_wanemu --if0 A --if1 B --control PATH [--seed N] | --control PATH --send CMD\n");
    return 1;
  }
  // Client mode branches off before the interfaces are opened, so it needs neither --if0 nor
  // --if1.
  if (!cmd.empty()) return send_command(control, cmd);
  int fds[2] = {open_raw(if0.c_str()), open_raw(if1.c_str())};
  int ctl = open_control(control, true);
  if (fds[0] < 0 || fds[1] < 0 || ctl < 0) {
    perror("open");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = [](int) { g_dump = 1; };
  sigaction(SIGUSR1, &sa, nullptr);
  // Different seeds give each direction its own loss pattern: seed 1 yields 1 and 7920. The same
  // --seed repeats both.
  Direction dirs[2] = {Direction(seed), Direction(seed * 7919 + 1)};
  std::deque<Frame> queues[2];
  std::vector<uint8_t> buf(65536);
  printf("vor_wanemu: %s <-> %s, control %s\n", if0.c_str(), if1.c_str(), control.c_str());
  fflush(stdout);
  while (!g_stop) {
    uint64_t now = now_us();
    // The cap also bounds how long a signal that lands just before poll can go unnoticed.
    int timeout_ms = 100;
    for (auto& q : queues) {
      if (!q.empty()) {
        // Rounded up to whole milliseconds: a frame due in 1500 us waits 2 ms. Rounding down would
        // wake too early and then spin with a zero timeout.
        uint64_t wait = q.front().due > now ? (q.front().due - now + 999) / 1000 : 0;
        if (static_cast<int>(wait) < timeout_ms) timeout_ms = static_cast<int>(wait);
      }
    }
    struct pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {ctl, POLLIN, 0}};
    poll(p, 3, timeout_ms);
    now = now_us();
    for (int d = 0; d < 2; d++) {
      // Bounded per wake-up so one busy side cannot starve the other.
      for (int k = 0; k < 256; k++) {
        struct sockaddr_ll from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fds[d], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        auto due = dirs[d].admit(static_cast<uint32_t>(n), now);
        if (due) queues[d].push_back({*due, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
    for (int d = 0; d < 2; d++) {
      while (!queues[d].empty() && queues[d].front().due <= now) {
        Frame& f = queues[d].front();
        // Direction d leaves through the other interface. A frame that fails to send is still
        // removed, and only complete sends reach the tx counters.
        if (send(fds[1 - d], f.bytes.data(), f.bytes.size(), 0) == static_cast<ssize_t>(f.bytes.size())) {
          dirs[d].sent(static_cast<uint32_t>(f.bytes.size()));
        }
        queues[d].pop_front();
      }
    }
    if (p[2].revents & POLLIN) {
      char cbuf[1024];
      struct sockaddr_un from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(ctl, cbuf, sizeof(cbuf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        cbuf[n] = 0;
        std::string reply;
        if (strcmp(cbuf, "quit") == 0) {
          // The flag is tested only at the top of the loop, so the "ok" below is still sent.
          g_stop = 1;
          reply = "ok";
        } else {
          vor::wanemu::apply_command(dirs, cbuf, &reply);
        }
        sendto(ctl, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
    if (g_dump) {
      // Cleared before printing, so a signal that arrives meanwhile causes another dump.
      g_dump = 0;
      fputs(vor::wanemu::stats_text(dirs).c_str(), stdout);
      fflush(stdout);
    }
  }
  fputs(vor::wanemu::stats_text(dirs).c_str(), stdout);
  unlink(control.c_str());
  return 0;
}
