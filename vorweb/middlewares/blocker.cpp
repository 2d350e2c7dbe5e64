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

void ZuBlocker::prune_locked(int64_t t) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (t - it->second > interval_) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ZuBlocker::Accept(std::string_view method, std::string_view url) {
  const bool refresh = url.find("refresh_token") != std::string_view::npos;
  if (method == "GET" && !refresh) return true;  // whatever the mode
  std::unique_lock lk(mu_);
  if (mode_ == "off" || method == "GET" || refresh) {
    if (refresh) records_.clear();
    return true;
  }
  std::string key;
  key.reserve(method.size() + url.size());
  key.append(method).append(url);
  const int64_t t = now();
  auto it = records_.find(key);
  if (it != records_.end()) {
    if (t - it->second <= interval_) return false;
    it->second = t;
    return true;
  }
  if (mode_ == "all") {
    if (records_.size() >= max_records_) prune_locked(t);
    if (records_.size() < max_records_) records_.emplace(std::move(key), t);
  }
  return true;
}

void ZuBlocker::AddRecords(std::string_view method, const std::vector<std::string>& urls) {
  std::lock_guard lk(mu_);
  if (mode_ != "all") return;
  const int64_t t = now();
  for (const auto& u : urls) {
    if (records_.size() >= max_records_) prune_locked(t);
    if (records_.size() >= max_records_) break;
    records_[std::string(method) + u] = t;
  }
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

void ZuBlocker::SetClock(Clock c) {
  std::lock_guard lk(mu_);
  clock_ = std::move(c);
}

size_t ZuBlocker::Size() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

}  // namespace vorweb::middlewares
