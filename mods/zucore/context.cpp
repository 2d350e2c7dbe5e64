/*
 * Implements cancellable contexts as a tree of shared states. Cancelling sets a flag and walks
 * down to the children, while deadlines are not propagated but looked up through the parents
 * whenever they are asked for.
 */
#include "zucore/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace zu {

// Cancellation propagates downwards through weak links from parent to children; a child
// keeps its parent alive to read the parent's deadline.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> g(mu);
      if (cancelled) return;
      cancelled = true;
      // The list is taken out under the lock and walked after its release, so no parent mutex is
      // held while a child's is taken. A repeated cancel returns above.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }
  bool is_cancelled() {
    std::lock_guard<std::mutex> g(mu);
    return cancelled;
  }
  // The nearest deadline of this state and its parents.
  std::optional<Clock::time_point> effective_deadline() const {
    std::optional<Clock::time_point> d;
    // A child's 30 s under a parent's 5 s gives 5 s.
    for (const State* s = this; s; s = s->parent.get()) {
      if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
    }
    return d;
  }
};

namespace {
std::shared_ptr<Context::State> child_of(const std::shared_ptr<Context::State>& p) {
  auto c = std::make_shared<Context::State>();
  c->parent = p;
  std::lock_guard<std::mutex> g(p->mu);
  // Tested under the parent's mutex, so a cancel cannot slip in between the test and the
  // registration.
  if (p->cancelled) {
    c->cancelled = true;
  } else {
    p->children.push_back(c);
  }
  return c;
}
}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto c = child_of(s_);
  // Weak, so a kept cancel function does not keep the state alive.
  std::weak_ptr<State> w = c;
  return {Context(c), [w] {
            if (auto s = w.lock()) s->cancel();
          }};
}

Context Context::WithTimeout(std::chrono::milliseconds d) const {
  auto c = child_of(s_);
  c->deadline = Clock::now() + d;
  return Context(c);
}

bool Context::DeadlineExceeded() const {
  auto d = s_->effective_deadline();
  return d && Clock::now() >= *d;
}

bool Context::Done() const { return s_->is_cancelled() || DeadlineExceeded(); }

std::chrono::milliseconds Context::Remaining(std::chrono::milliseconds cap) const {
  if (s_->is_cancelled()) return std::chrono::milliseconds(0);
  auto d = s_->effective_deadline();
  if (!d) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
  // A passed deadline gives 0, not a negative time.
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

bool Context::Wait(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  if (auto dl = s_->effective_deadline(); dl && *dl < until) until = *dl;
  std::unique_lock<std::mutex> g(s_->mu);
  // Reads the flag directly, because is_cancelled would lock the mutex already held here.
  s_->cv.wait_until(g, until, [&] { return s_->cancelled; });
  // Done locks the same mutex again, so it is released first.
  g.unlock();
  return Done();
}

}  // namespace zu
