// The module lock makes each load-change-save a unit: concurrent requests of one process
// never lose each other's changes (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tempfix/temp_fixture.h"
#include "zucfgp2p/p2p.h"
#include "zucfgvorbond/vorbond.h"

namespace {

TEST(VorbondLock, ConcurrentRequestsLoseNoChange) {
  vortest::TempRoot root;
  root.Write("etc/vorbond.json", R"({"tunnel_peers": [], "other": 1.50})");
  root.Write("var/vor/fib.json", R"({"routes": []})");
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A tunnel settings request: the editor's lock first, then the forwarding table's.
        auto vb = zucfgvorbond::Vorbond::New();
        vb.path = root.Path("etc/vorbond.json");
        auto fib = zucfgp2p::P2PConfig::New();
        fib.fib_path = root.Path("var/vor/fib.json");
        fib.sync_path = root.Path("var/vor/fib_sync.json");
        auto done = zu::Defer([&] {
          fib.Unload();
          vb.Unload();
        });
        ASSERT_FALSE(vb.Load("device"));
        ASSERT_FALSE(fib.Load());
        vb.tunnel_mod.tunnel.base_loss_pm += 1;
        ASSERT_FALSE(fib.SaveDevIDToHostRoute(vb.tunnel_mod.tunnel.base_loss_pm));
        ASSERT_FALSE(vb.Save());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto vb = zucfgvorbond::Vorbond::New();
  vb.path = root.Path("etc/vorbond.json");
  ASSERT_FALSE(vb.Load("device"));
  vb.Unload();
  EXPECT_EQ(vb.tunnel_mod.tunnel.base_loss_pm, uint32_t(kThreads * kRounds));
  EXPECT_NE(root.Read("etc/vorbond.json").find("\"other\": 1.50"), std::string::npos);
}

}  // namespace
