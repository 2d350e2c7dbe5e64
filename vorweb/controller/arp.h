// The neighbour view (hosts on the LAN bridge, and local hosts on the switch bridge) and
// the ARP pinger that keeps the LAN neighbours' entries fresh while somebody looks at the
// view: every 3 s it pings the live neighbours of "br-lan0", and it falls idle at the first
// 120-s tick that finds the last view more than 120 s old.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller/respond.h"
#include "zucore/chan.h"
#include "zucore/context.h"
#include "zuip/zuip.h"

namespace vorweb::controller {

// GET /api/v1/status/arp.
void Arp(Ctx& c);

// A neighbour whose first state is STALE, DELAY or REACHABLE, outside 169.254/16.
bool isLive(const zuip::Arp& a);

class ArpPinger {
 public:
  struct Options {
    std::chrono::milliseconds fast{3000}, slow{120000};
    std::function<int64_t()> now;  // Unix seconds (default: the system clock)
    int workers = 10;
  };
  ArpPinger() : ArpPinger(Options{}) {}
  explicit ArpPinger(Options o);

  // The view's mark; never waits (a mark already waiting is enough).
  void Mark() { signal_.TryPush(1); }

  // The pinger's steps, as the task runs them (tests drive them with their own clock):
  // take a waiting mark (the last view becomes now); the 3-s step queues the live LAN
  // neighbours while active; the 120-s step falls idle after 120 s without a view.
  bool TakeMark();
  void Fast(const zu::Context& ctx);
  void Slow();
  int64_t LastView() const { return last_view_; }
  zu::Chan<std::string>& PingQueue() { return pings_; }

  // The task: tickers and the ping workers, until `ctx` ends.
  void Run(const zu::Context& ctx);

 private:
  Options o_;
  zu::Chan<int> signal_{1};
  zu::Chan<std::string> pings_{10};
  int64_t last_view_ = 0;  // owned by the task
};

// The process's pinger (the view marks it; started in the start-up).
ArpPinger& Pinger();
// One ping worker: one echo request with TTL 1, at most 1 s.
void subPing(const zu::Context& ctx, zu::Chan<std::string>& q);

}  // namespace vorweb::controller
