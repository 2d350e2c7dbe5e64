// vorprobe: a paced UDP probe stream and its receiver.
//
//   vorprobe send --to 10.0.0.2:9000 (--rate 20M | --pps 1000 | --max) [--size 1200]
//                 [--duration 5] [--bind ADDR[:PORT]] [--tos N]
//   vorprobe recv --listen 0.0.0.0:9000 [--json] [--linger 0.5] [--idle 10] [--timeout 0]
//
// The rate counts UDP payload bits (suffixes k, M, G: 1000-based).  The sender prints
// "sent=N bytes=N duration_s=X send_errors=N"; the receiver prints one key=value line (or
// JSON with --json) when the sender's end datagram arrived (plus the linger time for late
// datagrams), when nothing arrived for --idle seconds, or at --timeout.  Status 0 on
// success, 1 on a socket error, 2 on a usage error.  Once bound, the receiver says
// "vorprobe: listening on port N" on standard error.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorprobe/probe.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

int usage(const char* why) {
  fprintf(stderr,
          "vorprobe: %s\n"
          "usage: vorprobe send --to ADDR:PORT (--rate BPS[k|M|G] | --pps N | --max) [--size BYTES]\n"
          "                     [--duration S] [--bind ADDR[:PORT]] [--tos N]\n"
          "       vorprobe recv --listen ADDR:PORT [--json] [--linger S] [--idle S] [--timeout S]\n",
          why);
  return 2;
}

bool number(const char* s, double* out) {
  char* e = nullptr;
  double v = strtod(s, &e);
  if (e == s) return false;
  if (*e == 'k' || *e == 'K') v *= 1e3, e++;
  else if (*e == 'M') v *= 1e6, e++;
  else if (*e == 'G') v *= 1e9, e++;
  if (*e || !(v >= 0)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no mode");
  std::string mode = argv[1];
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (mode == "send") {
    vor::probe::SenderOptions o;
    for (int i = 2; i < argc; i++) {
      std::string a = argv[i];
      const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
      double x = 0;
      if (a == "--max") {
        o.max = true;
        continue;
      }
      if (!v) return usage(("missing value for " + a).c_str());
      i++;
      if (a == "--to") o.to = v;
      else if (a == "--bind") o.bind = v;
      else if (a == "--rate" && number(v, &x)) o.rate_bps = x;
      else if (a == "--pps" && number(v, &x)) o.pps = x;
      else if (a == "--size" && number(v, &x)) o.size = static_cast<uint32_t>(x);
      else if (a == "--duration" && number(v, &x)) o.duration_s = x;
      else if (a == "--tos" && number(v, &x) && x < 256) o.tos = static_cast<uint32_t>(x);
      else return usage(("bad option or value: " + a + " " + v).c_str());
    }
    if (o.to.empty()) return usage("--to is required");
    auto r = vor::probe::run_sender(o, &g_stop);
    if (!r.ok) {
      fprintf(stderr, "vorprobe: %s\n", r.error.c_str());
      return 1;
    }
    printf("sent=%llu bytes=%llu duration_s=%.3f send_errors=%llu\n", static_cast<unsigned long long>(r.sent),
           static_cast<unsigned long long>(r.bytes), r.duration_s, static_cast<unsigned long long>(r.send_errors));
    return 0;
  }
  if (mode == "recv") {
    vor::probe::ReceiverOptions o;
    bool json = false;
    for (int i = 2; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--json") {
        json = true;
        continue;
      }
      const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
      double x = 0;
      if (!v) return usage(("missing value for " + a).c_str());
      i++;
      if (a == "--listen") o.listen = v;
      else if (a == "--linger" && number(v, &x)) o.linger_s = x;
      else if (a == "--idle" && number(v, &x)) o.idle_s = x;
      else if (a == "--timeout" && number(v, &x)) o.timeout_s = x;
      else return usage(("bad option or value: " + a + " " + v).c_str());
    }
    // The line on standard error tells a caller that datagrams may flow now.
    auto r = vor::probe::run_receiver(o, &g_stop, [](uint16_t port) {
      fprintf(stderr, "vorprobe: listening on port %u\n", port);
      fflush(stderr);
    });
    if (!r.ok) {
      fprintf(stderr, "vorprobe: %s\n", r.error.c_str());
      return 1;
    }
    printf("%s\n", json ? vor::probe::to_json(r.report).c_str() : vor::probe::to_keyvalue(r.report).c_str());
    return 0;
  }
  return usage(("unknown mode '" + mode + "'").c_str());
}
