/*
 * Samples interface byte totals in a loop and turns the difference between two passes into rates.
 * RunWithAll gets totals from ReadCounters or a reader given in the options, remembers them per
 * interface name, and offers each result to the queue. It runs on the caller's thread until the
 * context ends, then closes the queue so that the consumer's loop can finish.
 */
#include "zunetspeed/zunetspeed.h"

#include <sstream>
#include <unordered_map>

#include "zucore/files.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"

namespace zunetspeed {

void to_json(zu::ojson& j, const NetSpeed& v) {
  j = zu::ojson{{"ifname", v.Ifname}, {"timestamp", v.Timestamp}, {"upload", v.Upload}, {"download", v.Download}};
}

void from_json(const zu::ojson& j, NetSpeed& v) {
  zu::JsonField(j, "ifname", v.Ifname);
  zu::JsonField(j, "timestamp", v.Timestamp);
  zu::JsonField(j, "upload", v.Upload);
  zu::JsonField(j, "download", v.Download);
}

zu::Error ReadCounters(std::vector<Counters>& out, const std::string& path) {
  std::string text;
  if (auto e = zu::ReadFile(path, text, 4u << 20)) return e;
  out.clear();
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (++n <= 2) continue;  // the two header lines
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    Counters c;
    // The kernel pads names on the left. The search cannot fail, as the colon itself is not a
    // space.
    size_t b = line.find_first_not_of(' ');
    c.ifname = line.substr(b, colon - b);
    std::istringstream f(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) f >> x;  // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes
    // Fewer than nine readable numbers leave the stream failed. `out` then holds just the lines
    // before the bad one.
    if (!f) return zu::Error::New(fmt::format("parse {}: bad line for {}", path, c.ifname), zu::ErrKind::Invalid);
    c.rx_bytes = v[0];
    c.tx_bytes = v[8];
    out.push_back(std::move(c));
  }
  return {};
}

void RunWithAll(const zu::Context& ctx, zu::Chan<NetSpeed>& queue, const Options& opt) {
  auto read = opt.read ? opt.read : [](std::vector<Counters>& c) { return ReadCounters(c); };
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> last;  // tx, rx
  auto last_time = std::chrono::steady_clock::now();
  std::vector<Counters> now;
  while (!ctx.Done()) {
    if (auto e = read(now)) {
      ZLOG_ERROR("{}", e);
      // last and last_time stay as they were, so the next good pass averages over the longer gap.
      ctx.Wait(opt.interval);
      continue;
    }
    auto pass = std::chrono::steady_clock::now();
    auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Measured on the steady clock rather than taken from the interval, so late passes and wall
    // clock changes do not distort the rates.
    double elapsed = std::chrono::duration<double>(pass - last_time).count();
    for (const auto& c : now) {
      auto it = last.find(c.ifname);
      if (it != last.end()) {
        NetSpeed s;
        s.Ifname = c.ifname;
        s.Timestamp = static_cast<int32_t>(wall);
        // The comparison also guards the unsigned subtraction, which would wrap after a counter
        // reset. From 10 to 1010 bytes in 0.02 s gives 50000.
        if (elapsed > 0 && c.tx_bytes > it->second.first) s.Upload = static_cast<double>(c.tx_bytes - it->second.first) / elapsed;
        if (elapsed > 0 && c.rx_bytes > it->second.second) s.Download = static_cast<double>(c.rx_bytes - it->second.second) / elapsed;
        (void)queue.TryPush(std::move(s));  // no room: this sample is lost
      }
      // Stored even when the queue was full, so a lost sample does not inflate the next rate.
      last[c.ifname] = {c.tx_bytes, c.rx_bytes};
    }
    ctx.Wait(opt.interval);
    last_time = pass;
  }
  ZLOG_INFO("all netspeed monitor exiting");
  queue.Close();
}

}  // namespace zunetspeed
