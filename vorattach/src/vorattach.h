// vorattach: tells the topology service which hosts are attached to the LAN bridge, which
// address the bridge has and how fast traffic flows through it.  Every pass of the
// one-second loop measures the bridge's rate; every ninth pass builds one message, writes
// it to /run/vorattach.json and hands the file to the broker's command-line publisher.
//
// One main thread does all the work (Reporter); the logging-reload thread only reloads the
// logging configuration.  Time, sleeping and the file places are settings, so tests drive
// the passes with their own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_utils.h"

namespace vorattach {

// Hosts one message reports at most.
inline constexpr uint32_t kMaxHosts = 127;
// Rates above this many bytes per second are measurement errors.
inline constexpr uint64_t kMaxRate = 1000000000;

struct AttachEntry {
  std::string ip;   // IPv4 dotted quad
  std::string mac;  // 17 characters, colon-separated
};

struct Interface {
  std::string ifname;
  std::string type;
  std::string ip;  // "address/prefix length", or empty
  uint32_t upload = 0;
  uint32_t download = 0;
};

// The report record, filled in place and cleared after each publication.
struct Pub {
  std::string uuid;
  uint32_t timestamp = 0;
  std::string role;
  std::string cmd;
  std::vector<AttachEntry> attachs;
  Interface interface;
};

struct Settings {
  std::string bridge = "br-lan0";
  std::string stats_dir = "/sys/class/net/br-lan0/statistics";
  std::string uuid_path = "/proc/sys/kernel/random/uuid";
  std::string report_path = "/run/vorattach.json";
  std::string topic;  // TopicFor(DEVID); empty without DEVID
  // The boot-time tick (100 us), Unix seconds, and a pause of the main thread.
  std::function<tick32_t()> tick = [] { return update_get_now_tick(); };
  std::function<uint32_t()> unix_now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Pings run side by side, this many at once, each ended after `ping_limit`.
  unsigned ping_parallel = 16;
  std::chrono::milliseconds ping_limit{std::chrono::seconds(4)};
};

// "local/devid/<devid>/msg/device/link" (cut to 1023 characters); empty for no DEVID.
std::string TopicFor(const char* devid);

// Reads the output of "ip -j neighbor show": the hosts worth reporting, in order (first
// state REACHABLE, STALE, DELAY, PROBE or PERMANENT; an IPv4 "dst" and a link-layer
// address).  Neighbours of another family are skipped.  At most kMaxHosts are kept (a
// longer list reports its first kMaxHosts hosts).  -1 when the text is not a list of
// neighbour objects (logged); else the count.
int ParseNeighbours(std::string_view text, std::vector<AttachEntry>& out);

// The message text (tab-indented, keys in their fixed order).
std::string MessageText(const Pub& pub);

// The bridge's IPv4 address as "%s/%u" (the last one listed wins; empty with none): 0, or 1
// when an address could not be printed ("0.0.0.0/0"), or -1 when the address list cannot
// be read.
int BridgeAddress(const std::string& ifname, std::string& out);

class Reporter {
 public:
  explicit Reporter(Settings s);

  // Every pass: reads the bridge's byte counters and updates the rates.
  void MeasureRate();
  // Acts on every ninth call (the others do nothing): assembles, writes and publishes one
  // message, then clears the record.  True when it acted.
  bool PublishStep();
  // One pass of the loop: measure, wait 1 s, publication step.
  void Pass();

  const Pub& pub() const { return pub_; }

 private:
  int collect_hosts();
  void ping_all();

  Settings s_;
  Pub pub_;
  uint32_t prev_rx_ = 0, prev_tx_ = 0;
  tick32_t prev_tick_ = 0;
  unsigned calls_ = 0;
};

}  // namespace vorattach
