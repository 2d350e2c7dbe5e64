// Integer helpers.
#pragma once

#include <cstdint>

// a rounded up to a multiple of n.
static inline uint32_t u32_ceil(uint32_t a, uint32_t n) { return (a + n - 1) / n * n; }
// a rounded down to a multiple of n.
static inline uint32_t u32_floor(uint32_t a, uint32_t n) { return a / n * n; }
static inline uint32_t u32_div_ceil(uint32_t a, uint32_t n) { return (a + n - 1) / n; }
// Clamps *a into [min, max].
static inline void u32_limit_range(uint32_t *a, uint32_t min, uint32_t max) {
  if (*a < min) *a = min;
  else if (*a > max) *a = max;
}

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#endif
