#include "common/SpeedCounter.h"

#include <cstring>

#include "common/time_utils.h"

namespace {

constexpr uint32_t kMask = SPEED_COUNTER_TICKS - 1;

// True when tick lies more than 1023 ticks before or after last.
bool is_far(tick32_t tick, tick32_t last) { return tick + kMask - last > 2 * kMask; }

void reset(SpeedCounter* c, tick32_t tick) {
  memset(c->value_total, 0, sizeof(c->value_total));
  c->all_value_total = 0;
  c->last_update_tick = tick;
}

// all_value_total x 10000 / 1024, in 64 bits, saturated to 32.
uint32_t rate_of(uint32_t all) {
  const uint64_t r = static_cast<uint64_t>(all) * 10000u / SPEED_COUNTER_TICKS;
  return r > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r);
}

}  // namespace

void speed_counter_construct(SpeedCounter* counter) { reset(counter, update_get_now_tick()); }

void speed_counter_add(SpeedCounter* c, uint32_t value, tick32_t tick) {
  if (is_far(tick, c->last_update_tick)) {
    reset(c, tick);
    c->value_total[tick & kMask] = value;
    c->all_value_total = value;
    return;
  }
  const int32_t d = static_cast<int32_t>(tick - c->last_update_tick);
  if (d <= 0) {
    // An earlier tick (another thread's cached clock, a reordered stamp) counts at the
    // current slot: moving the clock back would leave the slots between the two ticks to be
    // freed again on the next forward step, dropping what was counted there.
    c->value_total[c->last_update_tick & kMask] += value;
    c->all_value_total += value;
    return;
  }
  // Free the slots of the ticks passed; what they held leaves the window.
  uint64_t removed = 0;
  for (uint32_t t = c->last_update_tick + 1; t != tick + 1; t++) {
    removed += c->value_total[t & kMask];
    c->value_total[t & kMask] = 0;
  }
  // The window loses at least its share of the ticks passed.
  const uint64_t q = static_cast<uint64_t>(c->all_value_total) * static_cast<uint32_t>(d) / SPEED_COUNTER_TICKS;
  if (removed < q) {
    for (uint32_t t = tick - kMask; t != tick; t++) {
      uint32_t& slot = c->value_total[t & kMask];
      if (removed + slot < q) {
        removed += slot;
        slot = 0;
      } else {
        slot -= static_cast<uint32_t>(q - removed);
        removed = q;
        break;
      }
    }
  }
  c->all_value_total -= static_cast<uint32_t>(removed);
  c->value_total[tick & kMask] += value;
  c->all_value_total += value;
  c->last_update_tick = tick;
}

uint32_t speed_counter_speed(SpeedCounter* c, tick32_t tick) {
  if (is_far(tick, c->last_update_tick)) {
    reset(c, tick);
    return 0;
  }
  return rate_of(c->all_value_total);
}

uint32_t speed_counter_speed2(const SpeedCounter* c) { return rate_of(c->all_value_total); }

uint32_t speed_counter_ps_update_now_num(const SpeedCounter* c) {
  const uint64_t s = speed_counter_speed2(c);
  return static_cast<uint32_t>((s + 5120000u - 1) / 5120000u);
}
