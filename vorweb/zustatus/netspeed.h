// The speed history: the last 30 rate samples of every interface, in bits per second, fed
// by the interface rate sampler through a monitor task, read by the status rows and the
// rate view.
//
//   zustatus::SpeedManager().Init(ctx, tasks);     // once at start
//   auto latest = zustatus::SpeedManager().Speeds("wan");
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zucore/chan.h"
#include "zucore/context.h"
#include "zunetspeed/zunetspeed.h"

namespace vorweb::zustatus {

using Sample = zunetspeed::NetSpeed;

// One interface's ring of samples.
class ZuLineGraphSpeed {
 public:
  static constexpr int kLength = 30;
  // Oldest first.
  std::vector<Sample> Data() const;
  // Adds to the newest slot when the timestamp equals it, drops a sample older than it,
  // else files it as the newest.
  void Save(const Sample& s);

 private:
  int count_ = 0;  // stays at kLength + 1 once wrapped
  int idx_ = 0;    // slot of the next sample
  std::array<Sample, kLength> data_{};
};

class ZuNetSpeedManager {
 public:
  // Starts the rate sampler and the monitor task; both end when `ctx` ends.
  void Init(const zu::Context& ctx, std::vector<std::thread>& tasks, const zunetspeed::Options& opt = {});
  // The newest sample of each interface of `type` ("all", "wan", "wifi", "modem"), in the
  // order of GetIfnamesByType; interfaces without a sample are left out.
  std::vector<Sample> Speeds(const std::string& type);
  // The samples of every interface of `type` merged per second (sums, empty "ifname"),
  // ascending, the last 30.
  std::vector<Sample> GraphSpeeds(const std::string& type);
  // One interface's samples, oldest first.
  std::vector<Sample> speedsByName(const std::string& name);
  // Files one sample from the sampler (bytes per second in, bits per second stored).
  void saveSpeed(const Sample& s);

  // Tests: the same with the interface names given.
  std::vector<Sample> speedsOf(const std::vector<std::string>& names);
  std::vector<Sample> graphOf(const std::vector<std::string>& names);
  void ResetForTest();

 private:
  void speedMonitor(zu::Context ctx);

  std::mutex mu_;
  std::map<std::string, ZuLineGraphSpeed> netspeeds_;
  std::shared_ptr<zu::Chan<Sample>> c_ = std::make_shared<zu::Chan<Sample>>(30);
};

// The process's speed history.
ZuNetSpeedManager& SpeedManager();

}  // namespace vorweb::zustatus
