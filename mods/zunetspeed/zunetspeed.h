// Interface rate sampler (module zunetspeed): once per interval it reads every
// interface's byte totals and offers one NetSpeed sample per interface (upload =
// transmitted, download = received, bytes per second) to a queue, without waiting.
//
//   zu::Chan<zunetspeed::NetSpeed> q(64);
//   std::thread t([&] { zunetspeed::RunWithAll(ctx, q); });
//   while (auto s = q.Pop()) ...;     // ends when ctx ends (the sampler closes q)
//
// The first pass of an interface gives no sample; a counter that went backwards gives 0
// for that pass.  A full queue loses that pass's samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zucore/chan.h"
#include "zucore/context.h"
#include "zucore/error.h"
#include "zucore/json.h"

namespace zunetspeed {

struct NetSpeed {
  std::string Ifname;      // "ifname"
  int32_t Timestamp = 0;   // "timestamp", Unix seconds of the pass
  double Upload = 0;       // "upload"
  double Download = 0;     // "download"
};
void to_json(zu::ojson& j, const NetSpeed& v);
void from_json(const zu::ojson& j, NetSpeed& v);

struct Counters {
  std::string ifname;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
};

// Reads the per-interface byte totals of the calling thread's network namespace
// (/proc/thread-self/net/dev, in the kernel's order).
zu::Error ReadCounters(std::vector<Counters>& out, const std::string& path = "/proc/thread-self/net/dev");

struct Options {
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
  std::function<zu::Error(std::vector<Counters>&)> read;  // default ReadCounters
};

// The sampling task; returns when `ctx` ends, after logging "all netspeed monitor
// exiting" and closing `queue`.
void RunWithAll(const zu::Context& ctx, zu::Chan<NetSpeed>& queue, const Options& opt = {});

}  // namespace zunetspeed
