// Wrap32BoolMap: a set of 2^32 bits, one per wrap32_t key, that costs memory only where
// bits differ from their neighbours. A four-level tree of 256-way items; a subtree whose
// bits are all equal collapses into one item without children. Ranges [val_min, val_max]
// run in wrap order from val_min up to val_max (through 0 when val_max < val_min).
// One thread at a time; no locks. Spare child arrays are kept on two free lists sorted by
// their fill value and reused before anything is allocated.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/list.h"
#include "common/wrap.h"

struct Wrap32BoolMapItem {
  union {
    struct {
      Wrap32BoolMapItem *childs;  // 256 items, or null
      uint8_t vals_any[2];        // bit w of vals_any[v]: word w of vals holds a bit equal to v
      uint16_t mixed_childs_num;  // children that are not uniform
    };
    struct list_head list;  // while this is the first item of a spare child array
  };
  uint32_t vals[8];  // 256 bits: a leaf's keys, or the values of uniform children
};

struct Wrap32BoolMap {
  struct list_head free_childs[2];  // spare arrays, all items uniform 0 / uniform 1
  Wrap32BoolMapItem root;
};

// Child arrays allocated by all maps of the process (a diagnostic).
inline std::atomic<uint64_t> g_wrap32_bool_map_arrays_allocated{0};

// Every bit is b.
void wrap32_bool_map_construct(Wrap32BoolMap *self, bool b);
// Frees every child array: the spare ones and those still in the tree.
void wrap32_bool_map_destruct(Wrap32BoolMap *self);
bool wrap32_bool_map_is_valid(const Wrap32BoolMap *self);
bool wrap32_bool_map_vals_all_same(const Wrap32BoolMap *self);
bool wrap32_bool_map_vals_all(const Wrap32BoolMap *self, bool b);
bool wrap32_bool_map_get(const Wrap32BoolMap *self, wrap32_t val);
void wrap32_bool_map_set(Wrap32BoolMap *self, wrap32_t val, bool b);
bool wrap32_bool_map_get_range_all(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b);
bool wrap32_bool_map_get_range_any(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b);
void wrap32_bool_map_set_range(Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b);
// Keys of the range whose bit is 1 (32-bit: the whole key space counts as 0).
uint32_t wrap32_bool_map_popcount(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max);
// 0 and in *val the first key of the range whose bit is b; -1 when there is none.
int wrap32_bool_map_find_min_any(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b,
                                 wrap32_t *val);
// 0 and in *val the last key v such that every key of [val_min, v] has bit b; -1 when
// val_min itself does not (val untouched).
int wrap32_bool_map_find_max_all(const Wrap32BoolMap *self, wrap32_t val_min, wrap32_t val_max, bool b,
                                 wrap32_t *val);
