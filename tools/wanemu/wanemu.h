// The WAN emulator's model of one direction of a link: rate limit (frames queue behind each
// other, tail-dropped past a byte limit), fixed delay with optional jitter (frames keep
// their order), seeded random loss with optional bursts (a two-state Gilbert-Elliott
// model) and a blackhole.  Time is explicit (microseconds), so the model is tested without
// waiting; the program (wanemu_main.cpp) feeds it the frames it captures.
//
// This kernel has no netem: the emulator forwards frames between two interfaces of a
// routing namespace in user space and applies this model per direction.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace vor::wanemu {

struct DirSettings {
  uint64_t rate_bytes_per_sec = 0;  // 0: unlimited
  uint32_t delay_us = 0;
  uint32_t jitter_us = 0;           // uniform in [-jitter, +jitter], never below 0 delay
  double loss = 0;                  // in the good state (0 to 1)
  double burst_enter = 0;           // per frame: good -> bad
  double burst_exit = 1;            // per frame: bad -> good
  double burst_loss = 1;            // loss in the bad state
  bool blackhole = false;
  uint32_t queue_limit_bytes = 1u << 20;
};

struct DirCounters {
  uint64_t rx_frames = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_frames = 0;
  uint64_t tx_bytes = 0;
  uint64_t lost = 0;
  uint64_t blackholed = 0;
  uint64_t queue_dropped = 0;
};

class Direction {
 public:
  explicit Direction(uint64_t seed) : rng_(seed) {}
  // A frame of `len` bytes arrives at now_us: its departure time, or none when dropped.
  std::optional<uint64_t> admit(uint32_t len, uint64_t now_us);
  void sent(uint32_t len) {
    counters.tx_frames++;
    counters.tx_bytes += len;
  }
  DirSettings settings;
  DirCounters counters;

 private:
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::mt19937_64 rng_;
  bool bad_ = false;
  uint64_t link_free_us_ = 0;
  uint64_t last_due_us_ = 0;
};

// Control commands, one per line:
//   set <0|1|both> key=value ...   keys: rate (bytes/s), delay_us, jitter_us, loss (0-1),
//                                  burst=<enter>,<exit>,<loss>, blackhole (0|1), queue (bytes)
//   stats                          counters of both directions
// Returns false with the reason in *reply for a malformed command; values are checked.
bool apply_command(Direction* dirs, const std::string& line, std::string* reply);
std::string stats_text(const Direction* dirs);

}  // namespace vor::wanemu
