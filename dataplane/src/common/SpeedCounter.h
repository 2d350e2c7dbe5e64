// SpeedCounter: a rate over the last 1024 ticks (102.4 ms) of a stream of (value, tick)
// additions.  Fed bytes it gives bytes per second; fed 1024 per packet it gives packets per
// second times 1024.  One owner thread; no lock.
#pragma once

#include <cstdint>

#include "common/wrap.h"

constexpr uint32_t SPEED_COUNTER_TICKS = 1024;

struct SpeedCounter {
  uint32_t value_total[SPEED_COUNTER_TICKS];  // total added at each tick, by tick mod 1024
  uint32_t all_value_total;                   // total of the window
  tick32_t last_update_tick;
};

// All zero, last_update_tick = the current tick (read from the clock).
void speed_counter_construct(SpeedCounter* counter);

// Adds value at tick.  A tick more than 1023 ticks away from the last one restarts the
// window; a tick at or before the last one is counted into the last tick's slot (the clock
// never moves backwards, so nothing counted is lost); a later tick moves the window forward
// and decays it by at least the share of the ticks passed.
void speed_counter_add(SpeedCounter* counter, uint32_t value, tick32_t tick);

// The rate per second at tick; a tick more than 1023 ticks from the last addition clears
// the counter, moves its clock to tick and gives 0.  Saturates at UINT32_MAX.
uint32_t speed_counter_speed(SpeedCounter* counter, tick32_t tick);

// The rate per second of the window as it stands, without the tick check.
uint32_t speed_counter_speed2(const SpeedCounter* counter);

// For a counter fed 1024 per packet: the number of packets between two clock reads so that
// the clock is read about every 0.2 ms (packets per second / 5000, rounded up).
uint32_t speed_counter_ps_update_now_num(const SpeedCounter* counter);
