/*
 * Exercises module locks through a small record that follows the Load and Unload pattern, first
 * across threads and then, in debug builds only, for the misuse reports. The locks are shared by
 * all tests in the process, so each test must leave them released. The debug test swaps in a
 * handler that records reports, as the default one would abort the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zucore/error.h"
#include "zucore/modlock.h"

using namespace std::chrono_literals;

namespace {

// Ranks rise from g_a to g_c (20, 30, 50), so taking g_a before g_b is the right order.
zu::ModuleLock g_a("a", zu::LockRank::Vorbond);
zu::ModuleLock g_b("b", zu::LockRank::Vorifcfg);
zu::ModuleLock g_c("c", zu::LockRank::Nat);

// A record following the pattern: Load takes the lock and keeps it on failure.
struct Rec {
  zu::ModuleHold hold;
  zu::Error Load(zu::ModuleLock& l, bool fail) {
    hold.Acquire(l);
    if (fail) return zu::Error::New("open x: no such file or directory", zu::ErrKind::NotFound);
    return {};
  }
  void Unload() { hold.Release(); }
};

// Collects reports while it lives. The handler captures this, so the destructor has to put the old
// one back; declare it before the records, whose destructors may still report.
struct Violations {
  std::vector<std::string> seen;
  zu::LockViolationHandler old;
  Violations() {
    old = zu::SetLockViolationHandler([this](const std::string& s) { seen.push_back(s); });
  }
  ~Violations() { zu::SetLockViolationHandler(old); }
};

}  // namespace

TEST(ZuModLock, FailedLoadKeepsTheLockUntilUnload) {
  Rec r;
  {
    auto done = zu::Defer([&] { r.Unload(); });
    ASSERT_TRUE(r.Load(g_a, true));
    EXPECT_TRUE(r.hold.held());
    // Another thread waits for the lock until the Unload.
    std::atomic<bool> got{false};
    std::thread t([&] {
      Rec other;
      (void)other.Load(g_a, false);
      got = true;
      other.Unload();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    // Lets the waiting thread go on; it must come before the join, which would otherwise never
    // return.
    r.Unload();
    t.join();
    EXPECT_TRUE(got.load());
    (void)r.Load(g_a, false);  // the deferred Unload releases this one
  }
  EXPECT_FALSE(r.hold.held());
}

TEST(ZuModLock, SerialisesManyThreads) {
  // A plain int on purpose: the yield between reading and writing would lose updates if two
  // threads were ever inside together. 8 threads times 200 rounds gives 1600.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        Rec r;
        (void)r.Load(g_c, false);
        int v = counter;
        std::this_thread::yield();
        counter = v + 1;
        r.Unload();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 1600);
}

#ifndef NDEBUG
TEST(ZuModLock, DebugChecksOrderAndDoubleUse) {
  Violations v;
  {
    Rec a, b;
    (void)a.Load(g_a, false);
    (void)b.Load(g_b, false);  // right order: no report
    EXPECT_TRUE(v.seen.empty());
    b.Unload();
    a.Unload();
  }
  {
    Rec b, a;
    (void)b.Load(g_b, false);
    (void)a.Load(g_a, false);  // editor after network record: wrong order
    ASSERT_EQ(v.seen.size(), 1u);
    EXPECT_NE(v.seen[0].find("wrong order"), std::string::npos);
    a.Unload();
    b.Unload();
  }
  v.seen.clear();
  {
    Rec a, a2;
    (void)a.Load(g_a, false);
    (void)a2.Load(g_a, false);  // same lock twice in one thread (would deadlock)
    ASSERT_EQ(v.seen.size(), 1u);
    EXPECT_NE(v.seen[0].find("twice"), std::string::npos);
    a.Unload();
  }
  // a2 keeps its hold even though Lock returned early, so its destructor adds reports of its own;
  // they are dropped here.
  v.seen.clear();
  {
    Rec a;
    a.Unload();  // Unload without Load
    EXPECT_EQ(v.seen.size(), 1u);
    v.seen.clear();
    (void)a.Load(g_a, false);
    a.Unload();
    a.Unload();  // twice
    EXPECT_EQ(v.seen.size(), 1u);
  }
  v.seen.clear();
  {
    Rec a;
    (void)a.Load(g_a, false);
  }  // destroyed while holding
  // One report only: the destructor reports the hold, then unlocks a lock this thread really has.
  EXPECT_EQ(v.seen.size(), 1u);
}
#endif
