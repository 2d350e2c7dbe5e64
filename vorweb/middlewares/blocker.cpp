/*
 * Refuses a repeated change request by remembering when method-and-URL keys were last accepted.
 * Accept and AddRecords take the lock, prune what has expired, then work on two structures:
 * records_ finds a key's latest time, and order_ lists the recordings in sequence so that expiry
 * can stop at the first fresh entry. now() and the functions ending in _locked expect mu_ to be
 * held.
 */
#include "middlewares/blocker.h"

#include <chrono>

namespace vorweb::middlewares {

ZuBlocker::ZuBlocker(std::string mode, int64_t interval_ms, size_t max_records)
    : mode_(std::move(mode)), interval_(interval_ms), max_records_(max_records ? max_records : 1) {}

int64_t ZuBlocker::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With an interval of 1000, a key recorded at 0 and again at 600 has two queue entries; at 1001
// the first goes but the record stays, as it holds 600.
void ZuBlocker::prune_locked(int64_t t) {
  while (!order_.empty() && t - order_.front().first > interval_) {
    auto it = records_.find(order_.front().second);
    // A key accepted again since has a later entry of its own.
    if (it != records_.end() && it->second == order_.front().first) records_.erase(it);
    order_.pop_front();
  }
}

void ZuBlocker::record_locked(std::string key, int64_t t) {
  auto it = records_.find(key);
  if (it != records_.end()) {
    it->second = t;
  } else {
    if (records_.size() >= max_records_) return;
    it = records_.emplace(key, t).first;
  }
  order_.emplace_back(t, std::move(key));
}

bool ZuBlocker::Accept(std::string_view method, std::string_view url) {
  const bool refresh = url.find("refresh_token") != std::string_view::npos;
  if (method == "GET" && !refresh) return true;  // whatever the mode
  std::unique_lock lk(mu_);
  if (mode_ == "off" || method == "GET" || refresh) {
    if (refresh) {
      records_.clear();
      order_.clear();
    }
    return true;
  }
  std::string key;
  key.reserve(method.size() + url.size());
  // No separator between the two parts; AddRecords must build the same key, such as
  // PUT/api/v1/network/lan.
  key.append(method).append(url);
  const int64_t t = now();
  prune_locked(t);
  auto it = records_.find(key);
  if (it != records_.end()) {
    // Equality still refuses, which matches the strict comparison in pruning: a repeat after 1000
    // ms is refused, after 1001 it passes.
    if (t - it->second <= interval_) return false;
    record_locked(std::move(key), t);
    return true;
  }
  if (mode_ == "all") record_locked(std::move(key), t);
  return true;
}

void ZuBlocker::AddRecords(std::string_view method, const std::vector<std::string>& urls) {
  std::lock_guard lk(mu_);
  if (mode_ != "all") return;
  const int64_t t = now();
  prune_locked(t);
  for (const auto& u : urls) record_locked(std::string(method) + u, t);
}

int64_t ZuBlocker::SetLimitInterval(int64_t ms) {
  std::lock_guard lk(mu_);
  int64_t old = interval_;
  interval_ = ms;
  return old;
}

void ZuBlocker::SetMode(std::string mode) {
  std::lock_guard lk(mu_);
  mode_ = std::move(mode);
}

// The clock runs with mu_ held, so it must not call back into the blocker.
void ZuBlocker::SetClock(Clock c) {
  std::lock_guard lk(mu_);
  clock_ = std::move(c);
}

size_t ZuBlocker::Size() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

}  // namespace vorweb::middlewares
