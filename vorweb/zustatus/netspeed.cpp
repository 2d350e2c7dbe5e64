/*
 * Keeps a short rate history per interface and answers queries on it. The sampler thread pushes
 * samples into a shared queue; the monitor thread pops them, converts them to bits and files them
 * in a ring chosen by interface name. Readers take the same mutex as the monitor and get copies,
 * either the newest sample per interface or a summed graph.
 */
#include "zustatus/netspeed.h"

#include <algorithm>

#include "zulog/zulog.h"
#include "zustatus/iface.h"

namespace vorweb::zustatus {

std::vector<Sample> ZuLineGraphSpeed::Data() const {
  std::vector<Sample> out;
  // A count of exactly 30 means full but not yet overwritten, with slot 0 still the oldest. The
  // 31st sample lands in slot 0 and moves idx_ to 1, so the oldest is then slot 1 and the output
  // is slots 1 to 29, then 0.
  if (count_ > kLength) {
    out.insert(out.end(), data_.begin() + idx_, data_.end());
    out.insert(out.end(), data_.begin(), data_.begin() + idx_);
  } else {
    out.assign(data_.begin(), data_.begin() + count_);
  }
  return out;
}

void ZuLineGraphSpeed::Save(const Sample& s) {
  // The newest sample sits just before idx_; for idx_ 0 that is the last slot, 29.
  Sample& prev = data_[idx_ == 0 ? kLength - 1 : idx_ - 1];
  if (s.Timestamp == prev.Timestamp) {
    prev.Upload += s.Upload;
    prev.Download += s.Download;
  } else if (prev.Timestamp < s.Timestamp) {
    data_[idx_] = s;
    idx_ = (idx_ + 1) % kLength;
    if (count_ <= kLength) ++count_;
  }
}

void ZuNetSpeedManager::Init(const zu::Context& root, std::vector<std::thread>& tasks, const zunetspeed::Options& opt) {
  auto [ctx, cancel] = root.WithCancel();
  (void)cancel;  // the root context's cancellation ends both tasks
  auto q = c_;
  // The sampler's lambda holds its own reference to the queue. The monitor's captures this, so the
  // manager must outlive both threads.
  tasks.emplace_back([ctx = ctx, q, opt] { zunetspeed::RunWithAll(ctx, *q, opt); });
  tasks.emplace_back([this, ctx = ctx] { speedMonitor(ctx); });
}

void ZuNetSpeedManager::speedMonitor(zu::Context ctx) {
  // The sampler closes the queue when the context ends; the 5-s tick has nothing to clean.
  while (!ctx.Done()) {
    auto s = c_->PopFor(std::chrono::seconds(5));
    if (s) saveSpeed(*s);
    else if (c_->Closed()) break;
  }
  ZLOG_INFO("speed monitor exiting");
}

void ZuNetSpeedManager::saveSpeed(const Sample& s) {
  Sample bits = s;
  // Bytes become bits before filing: 125000 bytes per second is stored as 1000000.
  bits.Upload *= 8;
  bits.Download *= 8;
  std::lock_guard lk(mu_);
  netspeeds_[s.Ifname].Save(bits);
}

std::vector<Sample> ZuNetSpeedManager::speedsByName(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = netspeeds_.find(name);
  return it == netspeeds_.end() ? std::vector<Sample>{} : it->second.Data();
}

std::vector<Sample> ZuNetSpeedManager::speedsOf(const std::vector<std::string>& names) {
  std::vector<Sample> out;
  std::lock_guard lk(mu_);
  for (const auto& n : names) {
    auto it = netspeeds_.find(n);
    if (it == netspeeds_.end()) continue;
    auto d = it->second.Data();
    if (!d.empty()) out.push_back(d.back());
  }
  return out;
}

std::vector<Sample> ZuNetSpeedManager::graphOf(const std::vector<std::string>& names) {
  std::vector<Sample> all;
  {
    // The lock covers only the copying; sorting and merging work on the local list.
    std::lock_guard lk(mu_);
    for (const auto& n : names) {
      auto it = netspeeds_.find(n);
      if (it == netspeeds_.end()) continue;
      auto d = it->second.Data();
      all.insert(all.end(), d.begin(), d.end());
    }
  }
  // Sorting puts equal timestamps side by side, which the merge below relies on since it compares
  // only with the last entry. Two interfaces with uploads 100 and 50 at the same timestamp give
  // one entry of 150.
  std::stable_sort(all.begin(), all.end(), [](const Sample& a, const Sample& b) { return a.Timestamp < b.Timestamp; });
  std::vector<Sample> merged;
  for (const auto& s : all) {
    if (!merged.empty() && merged.back().Timestamp == s.Timestamp) {
      merged.back().Upload += s.Upload;
      merged.back().Download += s.Download;
    } else {
      merged.push_back(Sample{"", s.Timestamp, s.Upload, s.Download});
    }
  }
  if (merged.size() > size_t(ZuLineGraphSpeed::kLength))
    merged.erase(merged.begin(), merged.end() - ZuLineGraphSpeed::kLength);
  return merged;
}

// The names are looked up before speedsOf takes the lock, so loading the records does not hold up
// the monitor.
std::vector<Sample> ZuNetSpeedManager::Speeds(const std::string& type) { return speedsOf(GetIfnamesByType(type)); }
std::vector<Sample> ZuNetSpeedManager::GraphSpeeds(const std::string& type) { return graphOf(GetIfnamesByType(type)); }

void ZuNetSpeedManager::ResetForTest() {
  std::lock_guard lk(mu_);
  netspeeds_.clear();
}

ZuNetSpeedManager& SpeedManager() {
  static ZuNetSpeedManager m;
  return m;
}

}  // namespace vorweb::zustatus
