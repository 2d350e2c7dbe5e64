// Wrap-around counters: ticks, sequence numbers and other 16/32-bit values that are
// compared only while they lie less than half their range apart.
#pragma once

#include <cstdint>

// All these are plain integers, so the compiler does not catch a tick passed as a sequence number.
// An interval is unsigned and a distance is signed.
typedef uint32_t wrap32_t;
typedef uint32_t tick32_t;
typedef uint32_t seq32_t;
typedef uint32_t wrap32_interval_t;
typedef uint32_t tick32_interval_t;
typedef int32_t wrap32_distance_t;
typedef uint16_t wrap16_t;
typedef int16_t wrap16_distance_t;

// y - x as a signed value.
static inline wrap32_distance_t wrap32_distance(wrap32_t x, wrap32_t y) { return (wrap32_distance_t)(y - x); }
// y - x as an unsigned value.
static inline wrap32_interval_t wrap32_interval(wrap32_t x, wrap32_t y) { return (wrap32_interval_t)(y - x); }
// The subtraction wraps and its sign gives the order: for x = 5 and y = 0xfffffff0 the difference
// is 21, so x is later. At exactly 2^31 apart the difference is negative both ways, so each value
// counts as less than the other.
static inline bool wrap32_gt(wrap32_t x, wrap32_t y) { return (int32_t)(x - y) > 0; }
static inline bool wrap32_ge(wrap32_t x, wrap32_t y) { return (int32_t)(x - y) >= 0; }
static inline bool wrap32_lt(wrap32_t x, wrap32_t y) { return (int32_t)(x - y) < 0; }
static inline bool wrap32_le(wrap32_t x, wrap32_t y) { return (int32_t)(x - y) <= 0; }
static inline wrap32_t wrap32_min(wrap32_t x, wrap32_t y) { return wrap32_le(x, y) ? x : y; }
static inline wrap32_t wrap32_max(wrap32_t x, wrap32_t y) { return wrap32_ge(x, y) ? x : y; }
static inline void wrap32_min_assign(wrap32_t *x, wrap32_t y) { *x = wrap32_min(*x, y); }
static inline void wrap32_max_assign(wrap32_t *x, wrap32_t y) { *x = wrap32_max(*x, y); }
static inline wrap32_t wrap32_next(wrap32_t x) { return x + 1; }
static inline wrap32_t wrap32_prev(wrap32_t x) { return x - 1; }
// Widens [*min, *max] so that it holds x.
static inline void wrap32_range_add(wrap32_t *min, wrap32_t *max, wrap32_t x) {
  // Needs *min <= *max in wrap order on entry. With [0xfffffff0, 5] and x = 9, x is 25 past the
  // minimum and 4 past the maximum, so only *max moves.
  if (wrap32_lt(x, *min)) *min = x;
  else if (wrap32_gt(x, *max)) *max = x;
}
// min <= x <= max in wrap order.
static inline bool wrap32_is_in_range(wrap32_t x, wrap32_t min, wrap32_t max) {
  // For min = 0xfffffff0 and max = 15, x = 3 is 19 past min and 12 before max, so it is inside.
  return wrap32_ge(x, min) && wrap32_le(x, max);
}

// 16-bit operands are promoted to int, so y - x does not wrap by itself. From 65535 to 2 it gives
// -65533, and the cast to uint16_t turns that into 3.
static inline wrap16_distance_t wrap16_distance(wrap16_t x, wrap16_t y) { return (wrap16_distance_t)(uint16_t)(y - x); }
static inline wrap16_t wrap16_interval(wrap16_t x, wrap16_t y) { return (wrap16_t)(y - x); }
// The narrowing comes before the sign test for the same reason; without it 2 would compare as less
// than 65535.
static inline bool wrap16_gt(wrap16_t x, wrap16_t y) { return (int16_t)(uint16_t)(x - y) > 0; }
static inline bool wrap16_ge(wrap16_t x, wrap16_t y) { return (int16_t)(uint16_t)(x - y) >= 0; }
static inline bool wrap16_lt(wrap16_t x, wrap16_t y) { return (int16_t)(uint16_t)(x - y) < 0; }
static inline bool wrap16_le(wrap16_t x, wrap16_t y) { return (int16_t)(uint16_t)(x - y) <= 0; }
static inline wrap16_t wrap16_min(wrap16_t x, wrap16_t y) { return wrap16_le(x, y) ? x : y; }
static inline wrap16_t wrap16_max(wrap16_t x, wrap16_t y) { return wrap16_ge(x, y) ? x : y; }
static inline void wrap16_min_assign(wrap16_t *x, wrap16_t y) { *x = wrap16_min(*x, y); }
static inline void wrap16_max_assign(wrap16_t *x, wrap16_t y) { *x = wrap16_max(*x, y); }
// The cast brings 65535 + 1 back to 0.
static inline wrap16_t wrap16_next(wrap16_t x) { return (wrap16_t)(x + 1); }
static inline wrap16_t wrap16_prev(wrap16_t x) { return (wrap16_t)(x - 1); }
static inline void wrap16_range_add(wrap16_t *min, wrap16_t *max, wrap16_t x) {
  if (wrap16_lt(x, *min)) *min = x;
  else if (wrap16_gt(x, *max)) *max = x;
}
// min <= x <= max by the 16-bit comparison.
static inline bool wrap16_is_in_range(wrap16_t x, wrap16_t min, wrap16_t max) {
  return wrap16_ge(x, min) && wrap16_le(x, max);
}
