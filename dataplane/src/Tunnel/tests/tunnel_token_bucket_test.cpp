// The send half's token bucket with explicit ticks: exact borrowing, capacity, the debt
// rule, rates held within 1% across the tick wrap, and debts too large for 32-bit products.
#include <gtest/gtest.h>

#include "Tunnel/TunnelTokenBucket.h"

namespace {

TEST(TunnelTokenBucket, SlowestRateBorrowsExactTicks) {
  TunnelTokenBucket b;
  tunnel_token_bucket_construct(&b, 1000);
  tunnel_token_bucket_set_speed_limit(&b, 8192);
  EXPECT_EQ(b.bytes_per_tick, 0u);
  EXPECT_EQ(b.bytes_tick_per_tick, 8192u);
  b.token = 0;
  b.token_tick = 0;
  tunnel_token_bucket_take(&b, 1000);  // a 972-byte tunnel message
  EXPECT_EQ(b.token_react_tick, 1000u + 1221u);
  EXPECT_EQ(b.token, 0u);
  EXPECT_EQ(b.token_tick, 1221u * 8192u - 10000000u);
}

TEST(TunnelTokenBucket, IdleBucketHoldsAtMostHundredTicks) {
  TunnelTokenBucket b;
  tunnel_token_bucket_construct(&b, 0);
  tunnel_token_bucket_set_speed_limit(&b, 1234567);  // B 123, R 4567
  b.token = 0;
  tunnel_token_bucket_refill(&b, 50);
  EXPECT_EQ(b.token, 50u * 123u + 50u * 4567u / 10000u);
  tunnel_token_bucket_refill(&b, 100000);
  EXPECT_EQ(b.token, tunnel_token_bucket_capacity(&b));
  EXPECT_EQ(tunnel_token_bucket_capacity(&b), 100u * 123u + 100u * 4567u / 10000u);
  EXPECT_EQ(b.token_react_tick, 100000u);
}

TEST(TunnelTokenBucket, DebtBeyondOneSecondIsForgiven) {
  TunnelTokenBucket b;
  tunnel_token_bucket_construct(&b, 0);
  tunnel_token_bucket_set_speed_limit(&b, 8192);
  b.token = 0;
  b.token_react_tick = 10001;  // debt 10001 ticks ahead
  tunnel_token_bucket_refill(&b, 0);
  EXPECT_EQ(b.token_react_tick, 0u);
  EXPECT_EQ(b.token, tunnel_token_bucket_capacity(&b));
  b.token = 0;
  b.token_react_tick = 10000;  // exactly one second: kept
  tunnel_token_bucket_refill(&b, 0);
  EXPECT_EQ(b.token_react_tick, 10000u);
  EXPECT_EQ(b.token, 0u);
}

// A receive half may charge far more than the bucket holds: (used - token) x 10000 does
// not fit 32 bits above 429496 bytes.
TEST(TunnelTokenBucket, LargeDebtIsComputedIn64Bits) {
  TunnelTokenBucket b;
  tunnel_token_bucket_construct(&b, 0);
  tunnel_token_bucket_set_speed_limit(&b, 8192);
  b.token = 0;
  tunnel_token_bucket_take(&b, 1000000);
  EXPECT_EQ(b.token_react_tick, 1220704u);  // ceil(10^10 / 8192)
  TunnelTokenBucket fast;
  tunnel_token_bucket_construct(&fast, 0);  // 1342177280 B/s: 10000 x B is 1.34e9
  fast.token = 0;
  tunnel_token_bucket_take(&fast, 3000000000u);
  EXPECT_EQ(fast.token_react_tick, 22352u);  // ceil(3e13 / 1342177280)
}

// Sending 1400-byte packets as fast as the bucket allows, never more than 200 ticks ahead
// of the clock, for 200000 ticks; one run starts just before the 2^32 tick wrap.
TEST(TunnelTokenBucket, RateWithinOnePercent) {
  const uint32_t rates[] = {8192, 100000, 1000000, 12345678, 100000000, TUNNEL_SPEED_LIMIT_MAX};
  const tick32_t starts[] = {0, UINT32_MAX - 50000};
  for (tick32_t start : starts) {
    for (uint32_t rate : rates) {
      TunnelTokenBucket b;
      tunnel_token_bucket_construct(&b, start);
      tunnel_token_bucket_set_speed_limit(&b, rate);
      b.token = 0;
      uint64_t bytes = 0;
      const uint32_t ticks = 200000;
      for (uint32_t t = 1; t <= ticks; t++) {
        tick32_t now = start + t;
        tunnel_token_bucket_refill(&b, now);
        while (static_cast<int32_t>(b.token_react_tick - now) <= 200) {
          tunnel_token_bucket_take(&b, 1400);
          // Counted only when it leaves within the run.
          if (static_cast<int32_t>(b.token_react_tick - (start + ticks)) <= 0) bytes += 1400;
        }
      }
      double measured = static_cast<double>(bytes) * 10000.0 / ticks;
      EXPECT_NEAR(measured / rate, 1.0, 0.01) << "rate " << rate << " start " << start;
    }
  }
}

}  // namespace
