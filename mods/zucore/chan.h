// A bounded queue between tasks (Go's buffered channel): producers offer without waiting,
// consumers wait; Close() tells consumers that nothing more comes.  Any thread.
//   zu::Chan<NetSpeed> q(64);
//   q.TryPush(s);                       // false (dropped) when full or closed
//   q.PushAlways(event);                // never dropped while open
//   while (auto s = q.Pop()) use(*s);   // ends after Close() once drained
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace zu {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Queues `v` even when full (false only once closed): for the few control events that
  // must never be dropped; each may pass the capacity by one.
  bool PushAlways(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Waits for an item; empty once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !q_.empty() || closed_; });
    return take();
  }
  // Waits at most `d`; empty on timeout or once closed and drained.
  std::optional<T> PopFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, d, [&] { return !q_.empty() || closed_; });
    return take();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }

 private:
  std::optional<T> take() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace zu
