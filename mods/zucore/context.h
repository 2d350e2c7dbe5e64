// A cancellation and deadline carrier for long tasks and commands (Go's context):
//   auto [ctx, cancel] = zu::Context::Background().WithCancel();
//   auto c5 = ctx.WithTimeout(5s);          // the earlier of the parent's deadline and 5 s
//   while (!ctx.Done()) { ...; ctx.Wait(1s); }  // Wait returns early when cancelled
// Copies share state; cancelling a parent ends its children.  Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace zu {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // Never ends.
  static Context Background();

  // A child that ends when cancel() runs or the parent ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends `d` from now.
  Context WithTimeout(std::chrono::milliseconds d) const;

  // True once cancelled or past the deadline (of this context or a parent).
  bool Done() const;
  // True when the end came from a deadline.
  bool DeadlineExceeded() const;
  // Time left before the deadline, at most `cap` (0 when done).
  std::chrono::milliseconds Remaining(std::chrono::milliseconds cap) const;
  // Sleeps up to `d`; returns true early as soon as the context is done.
  bool Wait(std::chrono::milliseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zu
