#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/SpeedCounter.h"

namespace {

std::unique_ptr<SpeedCounter> counter_at(uint32_t tick) {
  auto c = std::make_unique<SpeedCounter>();
  speed_counter_construct(c.get());
  c->last_update_tick = tick;  // the window is empty: only the clock moves
  return c;
}

uint64_t slots_total(const SpeedCounter& c) {
  uint64_t s = 0;
  for (uint32_t v : c.value_total) s += v;
  return s;
}

// A constant input, once the window has settled, reads as its rate within 0.2% at every
// tick, also across the wrap of the tick counter.
TEST(SpeedCounter, ConstantInputGivesItsRate) {
  struct Case {
    uint32_t value;
    uint32_t period;
  } cases[] = {{1024, 1}, {1, 1}, {1500, 1}, {1500, 3}, {100, 7}, {1352, 2}, {9000, 5}, {64, 50}, {1400, 100}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.value << " every " << k.period << " ticks");
    const uint32_t t0 = 0xFFFF0000u;
    auto c = counter_at(t0);
    const double exact = static_cast<double>(k.value) * 10000.0 / k.period;
    for (uint32_t i = 0; i < 80000; i++) {
      const uint32_t t = t0 + i;
      if (i % k.period == 0) speed_counter_add(c.get(), k.value, t);
      if (i >= 60000) {
        const double r = speed_counter_speed(c.get(), t);
        ASSERT_NEAR(r / exact, 1.0, 0.002) << "tick " << i;
      }
      ASSERT_EQ(slots_total(*c), c->all_value_total);
    }
  }
}

TEST(SpeedCounter, FillingDecaysByItsShare) {
  auto c = counter_at(100);
  for (uint32_t i = 0; i < 1024; i++) speed_counter_add(c.get(), 1024, 100 + i);
  // The window fills towards 1024 x 1024 while losing 1/1024 of itself per tick.
  EXPECT_GT(c->all_value_total, 1024u * 1024u * 6 / 10);
  EXPECT_LE(c->all_value_total, 1024u * 1024u);
  for (uint32_t i = 1024; i < 20000; i++) speed_counter_add(c.get(), 1024, 100 + i);
  EXPECT_EQ(c->all_value_total, 1024u * 1024u);
  EXPECT_EQ(speed_counter_speed(c.get(), 100 + 19999), 10000u * 1024u);
  EXPECT_EQ(speed_counter_ps_update_now_num(c.get()), 2u);  // 10000 packets/s -> every 2 packets
}

TEST(SpeedCounter, QueryLongAfterLastAdditionClears) {
  auto c = counter_at(5000);
  speed_counter_add(c.get(), 777, 5000);
  EXPECT_EQ(speed_counter_speed(c.get(), 5000 + 1023), 777u * 10000u / 1024u);
  EXPECT_EQ(speed_counter_speed(c.get(), 5000 + 2000), 0u);
  EXPECT_EQ(c->all_value_total, 0u);
  EXPECT_EQ(c->last_update_tick, 7000u);
  EXPECT_EQ(slots_total(*c), 0u);
}

TEST(SpeedCounter, FarAdditionRestartsTheWindow) {
  auto c = counter_at(0);
  speed_counter_add(c.get(), 10, 0);
  speed_counter_add(c.get(), 20, 1024);  // 1024 ticks later: restart
  EXPECT_EQ(c->all_value_total, 20u);
  speed_counter_add(c.get(), 30, 1024 - 1024);  // 1024 ticks earlier: restart again
  EXPECT_EQ(c->all_value_total, 30u);
  EXPECT_EQ(c->last_update_tick, 0u);
}

// An earlier tick is counted into the current slot: the clock does not move back, and the
// next forward step does not free what was counted between the two ticks.
TEST(SpeedCounter, EarlierTickKeepsWhatWasCounted) {
  auto c = counter_at(990);
  speed_counter_add(c.get(), 100, 995);
  speed_counter_add(c.get(), 200, 1000);
  speed_counter_add(c.get(), 50, 990);
  EXPECT_EQ(c->last_update_tick, 1000u);
  EXPECT_EQ(c->all_value_total, 350u);
  EXPECT_EQ(c->value_total[1000 % 1024], 250u);
  speed_counter_add(c.get(), 1, 1001);  // decay share 350/1024 rounds to 0
  EXPECT_EQ(c->all_value_total, 351u);
  EXPECT_EQ(slots_total(*c), 351u);
}

// Rates beyond 32 bits saturate rather than wrap.
TEST(SpeedCounter, HugeWindowSaturates) {
  auto c = counter_at(0);
  speed_counter_add(c.get(), 1000000000u, 0);  // 1 GB in one tick
  EXPECT_EQ(speed_counter_speed(c.get(), 0), UINT32_MAX);
  EXPECT_EQ(speed_counter_speed2(c.get()), UINT32_MAX);
  EXPECT_EQ(speed_counter_ps_update_now_num(c.get()), 839u);  // ceil(4294967295 / 5120000)
  speed_counter_add(c.get(), 0, 0);
  auto d = counter_at(0);
  speed_counter_add(d.get(), 400000000u, 0);
  EXPECT_EQ(speed_counter_speed2(d.get()), 3906250000u);
}

}  // namespace
