// Subscriptions and unsubscriptions from many threads at once (also run under ThreadSanitizer):
// every subscriber gets its current state exactly once before its hook, the hook runs once,
// and the watcher ends with no topic.  The interface watched is the sandbox's "lo".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NetInfo/NetInfoMod.h"
#include "common/tests/private_ns.h"

namespace {

const bool g_sandbox = [] {
  vor_test_private_ns();
  vor_test_tools_prefix();
  return true;
}();

struct Counter {
  std::mutex* mu;
  std::condition_variable* cv;
  int states = 0;  // deliveries before the hook
  int late = 0;    // deliveries after the hook (must stay 0)
  int hooks = 0;
  uint32_t events = 0;
  bool bad = false;

  static void Handle(void* object, const NetInfoMsgs* msgs) {
    auto* c = static_cast<Counter*>(object);
    std::lock_guard<std::mutex> lock(*c->mu);
    (c->hooks ? c->late : c->states)++;
    if ((msgs->events & ~c->events) != 0 || std::strcmp(msgs->topic.dev.ifname, "lo") != 0) c->bad = true;
  }
  static void Hook(void* object) {
    auto* c = static_cast<Counter*>(object);
    std::lock_guard<std::mutex> lock(*c->mu);
    c->hooks++;
    c->cv->notify_all();
  }
};

TEST(NetInfoModThreads, ManySubscribersFromManyThreads) {
  constexpr int kThreads = 4, kEach = 25;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Counter> counters(kThreads * kEach);
  for (auto& c : counters) c = Counter{&mu, &cv};

  auto mod = std::make_unique<NetInfoMod>();
  mod->update_interval_ms = 50;
  ASSERT_EQ(net_info_mod_construct(mod.get()), 0);

  std::atomic<int> ids_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint32_t> ids;
      for (int i = 0; i < kEach; ++i) {
        Counter& c = counters[t * kEach + i];
        c.events = (i % 3) + 1;  // MAC, IPS or both
        NetInfoSubscriberConfig config{};
        config.msgs_handle = Counter::Handle;
        config.unsubscribe_hook_func = Counter::Hook;
        config.object = &c;
        config.topic.type = NET_INFO_DEV;
        std::strcpy(config.topic.dev.ifname, "lo");
        config.events = c.events;
        ids.push_back(net_info_mod_subscribe(mod.get(), &config));
        if (i % 2) {  // every other one is dropped again at once
          net_info_mod_unsubscribe(mod.get(), ids.back());
          ids.pop_back();
        }
      }
      for (uint32_t id : ids) net_info_mod_unsubscribe(mod.get(), id);
      ids_seen += kEach;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids_seen.load(), kThreads * kEach);
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& c : counters)
        if (c.hooks == 0) return false;
      return true;
    }));
    for (const auto& c : counters) {
      EXPECT_EQ(c.states, 1);
      EXPECT_EQ(c.hooks, 1);
      EXPECT_EQ(c.late, 0);
      EXPECT_FALSE(c.bad);
    }
  }
  net_info_mod_destruct(mod.get());
  EXPECT_TRUE(list_empty(&mod->infos));
  for (const auto& c : counters) EXPECT_EQ(c.hooks, 1);  // none called twice at the end
}

}  // namespace
