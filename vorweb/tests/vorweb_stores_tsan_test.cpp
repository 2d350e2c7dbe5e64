// The limiter and the status stores are used by every request thread at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "middlewares/blocker.h"
#include "zustatus/zustatus.h"

namespace vorweb {
namespace {

// Odd-numbered threads parse the report while even ones read the stores, so writes and reads
// overlap, and all eight call the one limiter at the same time.
TEST(VorwebConcurrency, LimiterAndStoresUnderManyThreads) {
  middlewares::ZuBlocker b("all", 1000, 64);
  zustatus::ResetForTest();
  const std::string report =
      R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1,"role":"vorbond","cmd":"aggr_status","is_server":false,)"
      R"("data":{"is_server":false,"connected":[{"dev_id":2,"is_sendable":true,"tunnels":[{"ifname":"eth0","rtt":9}]}]}})";
  std::atomic<int> accepted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // t * 500 is a multiple of 100, so each thread walks the same /p0 to /p99: t = 3, i = 107
        // gives 1607 % 100 = 7. That is more paths than the 64 entries checked at the end.
        if (b.Accept(i % 3 ? "PUT" : "GET", "/p" + std::to_string((t * 500 + i) % 100))) accepted++;
        if (i % 50 == 0) b.Accept("GET", "/api/v1/auth/refresh_token");
        if (t % 2) {
          ASSERT_FALSE(zustatus::ParseAggrStatus(report));
        } else {
          auto s = zustatus::GetAggrStatus();
          // A reader may come before the first parse, so the id is checked only once Connected is
          // set.
          if (s.Connected) ASSERT_EQ(s.Pid, "0002");
          (void)zustatus::GetInterfacesRtt();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_LE(b.Size(), 64u);
  EXPECT_TRUE(zustatus::GetAggrStatus().Connected);
}

}  // namespace
}  // namespace vorweb
