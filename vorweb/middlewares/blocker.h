// The request rate limiter: a change request (any method but GET) is refused when the same
// method and URL were accepted at most `interval` ms before.  A URL holding
// "refresh_token" passes and empties the table.
//
//   ZuBlocker b("all", 1000);
//   if (!b.Accept(req.method, url)) -> 400, error 1010
//
// The table is bounded: records older than the interval (which can no longer refuse
// anything) are dropped as time passes, oldest first; while the table is full of fresh
// records, new keys are let through without a record.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorweb::middlewares {

class Blocker {
 public:
  virtual ~Blocker() = default;
  virtual bool Accept(std::string_view method, std::string_view url) = 0;
  virtual void AddRecords(std::string_view method, const std::vector<std::string>& urls) = 0;
  virtual int64_t SetLimitInterval(int64_t ms) = 0;
  virtual void SetMode(std::string mode) = 0;
};

class ZuBlocker : public Blocker {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch

  ZuBlocker(std::string mode, int64_t interval_ms, size_t max_records = 4096);

  bool Accept(std::string_view method, std::string_view url) override;
  // Records each URL as accepted now (mode "all" only).
  void AddRecords(std::string_view method, const std::vector<std::string>& urls) override;
  // Sets the interval; gives the previous one.
  int64_t SetLimitInterval(int64_t ms) override;
  void SetMode(std::string mode) override;

  // Tests: the clock; nullptr restores the system clock.
  void SetClock(Clock c);
  size_t Size() const;

 private:
  int64_t now() const;
  void prune_locked(int64_t now);
  void record_locked(std::string key, int64_t now);

  mutable std::mutex mu_;
  std::string mode_;
  int64_t interval_;
  size_t max_records_;
  std::map<std::string, int64_t, std::less<>> records_;
  std::deque<std::pair<int64_t, std::string>> order_;  // (time, key) in the order recorded
  Clock clock_;
};

}  // namespace vorweb::middlewares
