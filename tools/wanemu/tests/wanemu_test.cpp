// The WAN emulator's direction model with explicit time, and its control commands.
#include <gtest/gtest.h>

#include "wanemu/wanemu.h"

namespace {

using vor::wanemu::Direction;

// All frames arrive at time 0, so each waits for those before it. At 1000000 bytes per second a
// 1000-byte frame takes 1000 µs, and the last of 1000 frames is due near 1000000 µs.
TEST(Wanemu, RateQueuesFramesAndTailDrops) {
  Direction d(1);
  d.settings.rate_bytes_per_sec = 1000000;
  uint64_t last = 0;
  for (int i = 0; i < 1000; i++) {
    auto due = d.admit(1000, 0);
    ASSERT_TRUE(due.has_value());
    EXPECT_GE(*due, last);
    last = *due;
  }
  EXPECT_NEAR(static_cast<double>(last), 1e6, 1e4);  // 1 MB at 1 MB/s: one second
  d.settings.queue_limit_bytes = 10000;
  // A fresh direction takes over the settings but not the backlog that d has built up.
  Direction q(1);
  q.settings = d.settings;
  int dropped = 0;
  for (int i = 0; i < 100; i++) dropped += !q.admit(1000, 0).has_value();
  // Frame number i, counted from 0, finds i * 1000 bytes waiting. The tenth just fits, 9000 + 1000
  // = 10000, and the other 90 are dropped.
  EXPECT_EQ(dropped, 90);
  EXPECT_EQ(q.counters.queue_dropped, 90u);
}

TEST(Wanemu, DelayWithJitterKeepsOrder) {
  Direction d(2);
  d.settings.delay_us = 20000;
  d.settings.jitter_us = 5000;
  uint64_t last = 0;
  for (uint64_t t = 0; t < 100000; t += 100) {
    auto due = d.admit(100, t);
    ASSERT_TRUE(due.has_value());
    EXPECT_GE(*due, last);
    EXPECT_GE(*due, t + 15000);
    // A frame may be later than its own delay plus jitter only when it is held back to the due
    // time of the frame before it.
    EXPECT_LE(*due, std::max(last, t + 25000));
    last = *due;
  }
}

TEST(Wanemu, SeededLossBurstsAndBlackhole) {
  auto run = [](uint64_t seed, double loss, double enter, double exit) {
    Direction d(seed);
    d.settings.loss = loss;
    d.settings.burst_enter = enter;
    d.settings.burst_exit = exit;
    std::vector<bool> lost;
    // No rate is set, so the queue cannot drop anything and each missing due time is a loss.
    for (int i = 0; i < 200000; i++) lost.push_back(!d.admit(100, i).has_value());
    return lost;
  };
  auto a = run(7, 0.02, 0, 1), b = run(7, 0.02, 0, 1);
  EXPECT_EQ(a, b);  // seeded: the same losses every run
  double ratio = std::count(a.begin(), a.end(), true) / 200000.0;
  EXPECT_NEAR(ratio, 0.02, 0.002);
  // Bursts: bad 1% of frames -> stays for 10 frames on average, losing all of them.
  auto c = run(9, 0, 0.01, 0.1);
  double burst_ratio = std::count(c.begin(), c.end(), true) / 200000.0;
  // The share of time in the bad state is enter / (enter + exit) = 0.01 / 0.11, about 9%.
  EXPECT_NEAR(burst_ratio, 0.01 / 0.11, 0.015);
  uint64_t runs = 0;
  // Counts the first frame of each run of losses. Independent losses at 9% would average about 1.1
  // frames per run, so a mean above 5 shows real bursts.
  for (size_t i = 0; i < c.size(); i++) runs += c[i] && (i == 0 || !c[i - 1]);
  EXPECT_GT(std::count(c.begin(), c.end(), true) / static_cast<double>(runs), 5.0);
  Direction h(1);
  h.settings.blackhole = true;
  EXPECT_FALSE(h.admit(100, 0).has_value());
  EXPECT_EQ(h.counters.blackholed, 1u);
}

TEST(Wanemu, Commands) {
  Direction dirs[2] = {Direction(1), Direction(2)};
  std::string reply;
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"set 0 rate=1000000 delay_us=20000 jitter_us=100 loss=0.02", true},
      {"set both blackhole=1", true},
      {"set 1 burst=0.01,0.1,1 queue=65536", true},
      {"set 2 loss=0.1", false},
      {"set 0 loss=1.5", false},
      {"set 0 loss=-0.1", false},
      {"set 0 rate=abc", false},
      {"set 0 delay_us=99999999999", false},
      {"set 0 burst=0.1,0.2", false},
      {"set 0 nothing=1", false},
      {"set 0", false},
      {"reboot", false},
  };
  // The lines act on the same two directions in turn, so accepted settings add up, and the checks
  // below also show that the refused lines left them alone.
  for (const Case& k : cases) EXPECT_EQ(vor::wanemu::apply_command(dirs, k.line, &reply), k.ok) << k.line << ": " << reply;
  EXPECT_EQ(dirs[0].settings.rate_bytes_per_sec, 1000000u);
  EXPECT_EQ(dirs[0].settings.delay_us, 20000u);
  EXPECT_DOUBLE_EQ(dirs[0].settings.loss, 0.02);
  EXPECT_TRUE(dirs[0].settings.blackhole && dirs[1].settings.blackhole);
  EXPECT_DOUBLE_EQ(dirs[1].settings.burst_exit, 0.1);
  EXPECT_EQ(dirs[1].settings.queue_limit_bytes, 65536u);
  // A command with one bad key changes nothing.
  EXPECT_FALSE(vor::wanemu::apply_command(dirs, "set 0 delay_us=5 loss=7", &reply));
  // The valid delay_us=5 came first in the line and still was not applied.
  EXPECT_EQ(dirs[0].settings.delay_us, 20000u);
  EXPECT_TRUE(vor::wanemu::apply_command(dirs, "stats", &reply));
  EXPECT_NE(reply.find("dir 1 rx_frames 0"), std::string::npos);
}

}  // namespace
