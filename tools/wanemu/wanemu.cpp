/*
 * Models the two directions of an emulated WAN link in explicit microseconds, and applies text
 * commands to them. For each frame, admit either drops it or returns the time it is due; it reads
 * no clock and moves no data. A frame passes the blackhole, the random loss, the rate-limited
 * queue and then the delay, in that order. The burst state, the time the link falls free and the
 * last due time carry over from one frame to the next. Commands replace only the settings, so a
 * change in mid-stream meets the state that earlier frames left behind.
 */
#include "wanemu/wanemu.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vor::wanemu {

std::optional<uint64_t> Direction::admit(uint32_t len, uint64_t now_us) {
  counters.rx_frames++;
  counters.rx_bytes += len;
  const DirSettings& s = settings;
  if (s.blackhole) {
    counters.blackholed++;
    return std::nullopt;
  }
  // The state moves before the loss roll, so the frame that starts a burst is already judged by
  // burst_loss and the one that ends it by loss.
  if (bad_) {
    if (uniform() < s.burst_exit) bad_ = false;
  } else if (s.burst_enter > 0 && uniform() < s.burst_enter) {
    bad_ = true;
  }
  double p = bad_ ? s.burst_loss : s.loss;
  if (p > 0 && uniform() < p) {
    counters.lost++;
    return std::nullopt;
  }
  uint64_t start = now_us > link_free_us_ ? now_us : link_free_us_;
  uint64_t end = start;
  if (s.rate_bytes_per_sec != 0) {
    // The backlog is not stored but derived from the time until the link falls free: 9000 µs at
    // 1000000 bytes per second is 9000 bytes. A frame that brings the sum exactly to the limit
    // still fits.
    uint64_t backlog_bytes = (start - now_us) * s.rate_bytes_per_sec / 1000000;
    if (backlog_bytes + len > s.queue_limit_bytes) {
      counters.queue_dropped++;
      return std::nullopt;
    }
    // Rounded up, so the link never runs faster than its rate: 1000 bytes at 3000000 per second
    // take 334 µs, not 333.
    end = start + (uint64_t{len} * 1000000 + s.rate_bytes_per_sec - 1) / s.rate_bytes_per_sec;
    link_free_us_ = end;
  }
  int64_t delay = s.delay_us;
  if (s.jitter_us != 0) {
    // Spreads evenly to both sides of the delay. Jitter larger than the delay could give a
    // negative sum, which would turn into a huge number in the unsigned addition below.
    delay += static_cast<int64_t>((uniform() * 2 - 1) * s.jitter_us);
    if (delay < 0) delay = 0;
  }
  uint64_t due = end + static_cast<uint64_t>(delay);
  // This also holds when a command shortens the delay: new frames wait for those still due under
  // the old one.
  if (due < last_due_us_) due = last_due_us_;  // frames keep their order
  last_due_us_ = due;
  return due;
}

namespace {

bool parse_u64(const std::string& v, uint64_t max, uint64_t* out) {
  if (v.empty() || v.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(v.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value, so the sign is refused separately; errno
  // catches numbers beyond 64 bits.
  if (errno != 0 || *end != 0 || v[0] == '-' || x > max) return false;
  *out = x;
  return true;
}

bool parse_prob(const std::string& v, double* out) {
  if (v.empty() || v.size() > 32) return false;
  char* end = nullptr;
  double x = strtod(v.c_str(), &end);
  // Written as a negated range so that "nan", which strtod accepts, is refused too.
  if (*end != 0 || !(x >= 0 && x <= 1)) return false;
  *out = x;
  return true;
}

// A known key with a bad number falls through the remaining tests to the final false, the same
// answer as for an unknown key.
bool apply_key(DirSettings* s, const std::string& key, const std::string& v) {
  uint64_t u = 0;
  if (key == "rate") return parse_u64(v, 1ull << 40, &s->rate_bytes_per_sec);
  if (key == "delay_us" && parse_u64(v, 10000000, &u)) return s->delay_us = static_cast<uint32_t>(u), true;
  if (key == "jitter_us" && parse_u64(v, 10000000, &u)) return s->jitter_us = static_cast<uint32_t>(u), true;
  if (key == "queue" && parse_u64(v, 1u << 30, &u)) return s->queue_limit_bytes = static_cast<uint32_t>(u), true;
  if (key == "blackhole" && parse_u64(v, 1, &u)) return s->blackhole = u == 1, true;
  if (key == "loss") return parse_prob(v, &s->loss);
  if (key == "burst") {
    std::vector<std::string> parts;
    std::stringstream ss(v);
    std::string part;
    while (std::getline(ss, part, ',')) parts.push_back(part);
    // The three values go into a copy first, so a bad third one leaves *s as it was.
    DirSettings t = *s;
    if (parts.size() != 3 || !parse_prob(parts[0], &t.burst_enter) || !parse_prob(parts[1], &t.burst_exit) ||
        !parse_prob(parts[2], &t.burst_loss)) {
      return false;
    }
    *s = t;
    return true;
  }
  return false;
}

}  // namespace

std::string stats_text(const Direction* dirs) {
  std::ostringstream o;
  for (int i = 0; i < 2; i++) {
    const DirCounters& c = dirs[i].counters;
    o << "dir " << i << " rx_frames " << c.rx_frames << " rx_bytes " << c.rx_bytes << " tx_frames " << c.tx_frames
      << " tx_bytes " << c.tx_bytes << " lost " << c.lost << " blackholed " << c.blackholed << " queue_dropped "
      << c.queue_dropped << "\n";
  }
  return o.str();
}

// dirs must point to two directions, since both are read whichever one is named. A key given twice
// in one line takes its last value.
bool apply_command(Direction* dirs, const std::string& line, std::string* reply) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "stats") {
    *reply = stats_text(dirs);
    return true;
  }
  if (verb != "set") {
    *reply = "error: unknown command";
    return false;
  }
  std::string which;
  in >> which;
  int first = 0, last = 1;
  if (which == "0" || which == "1") {
    first = last = which[0] - '0';
  } else if (which != "both") {
    *reply = "error: direction must be 0, 1 or both";
    return false;
  }
  // Every key is checked before any is applied.
  DirSettings s[2] = {dirs[0].settings, dirs[1].settings};
  std::string kv;
  bool any = false;
  while (in >> kv) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      *reply = "error: expected key=value: " + kv;
      return false;
    }
    for (int d = first; d <= last; d++) {
      if (!apply_key(&s[d], kv.substr(0, eq), kv.substr(eq + 1))) {
        *reply = "error: bad setting: " + kv;
        return false;
      }
    }
    any = true;
  }
  if (!any) {
    *reply = "error: nothing to set";
    return false;
  }
  // Reached only when the whole line was valid; counters and queue state stay as they are.
  for (int d = first; d <= last; d++) dirs[d].settings = s[d];
  *reply = "ok";
  return true;
}

}  // namespace vor::wanemu
