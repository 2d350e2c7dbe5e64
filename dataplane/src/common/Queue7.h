// Queue7: many mutex-protected Queue4 slots with a hierarchy of signal bitmaps, so that
// the one consumer visits only slots that have work (and those it is polling). Slot
// numbers are taken modulo the slot count. The upper bitmap levels are wider than one
// 32-bit word so that a queue can have one slot per worker of any accepted pool size.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/Queue.h"

enum : uint32_t { QUEUE7_SLOTS_MAX = 4096 };

// The positions of the set bits of a byte value, ascending, zero-filled, and their number.
struct Queue7Signals {
  uint8_t signals[8];
  uint8_t signals_num;
};

constexpr std::array<Queue7Signals, 256> queue7_signals_table_make() {
  std::array<Queue7Signals, 256> t{};
  for (uint32_t x = 0; x < 256; x++) {
    uint8_t n = 0;
    for (uint8_t b = 0; b < 8; b++)
      if (x & (1u << b)) t[x].signals[n++] = b;
    t[x].signals_num = n;
  }
  return t;
}
constexpr std::array<uint64_t, 256> queue7_offset_table_make() {
  std::array<uint64_t, 256> t{};
  for (uint64_t k = 0; k < 256; k++) t[k] = k * 0x0101010101010101ull;
  return t;
}
// Entry x: the set bits of x (used by the bit searches of the wheel and the bool map).
inline constexpr std::array<Queue7Signals, 256> g_queue7_signals_from_table = queue7_signals_table_make();
// Entry k: the byte k in each of 8 bytes, added to a position list to offset all of it.
inline constexpr std::array<uint64_t, 256> g_queue7_signals_from_offset_u64 = queue7_offset_table_make();

struct Queue7 {
  uint32_t slots_num;
  Queue4 *queues;
  bool *is_poll;             // the slot is in poll_slots (consumer only)
  uint16_t *poll_slots;      // visited on every dequeue (consumer only)
  uint32_t poll_slots_num;
  std::atomic<uint8_t> *slot_signals;     // one bit per slot
  uint32_t slot_signals_num;              // bytes
  std::atomic<uint64_t> *group_signals;   // bit g: byte g of slot_signals became non-zero
  uint32_t group_signals_group_num;       // 64-bit words
  std::atomic<uint64_t> top_signals;      // bit w: word w of group_signals became non-zero
};

// 1 to QUEUE7_SLOTS_MAX slots.
void queue7_construct(Queue7 *queue, uint32_t slots_num);
void queue7_destruct(Queue7 *queue);
// Any thread. True when the consumer must be woken.
bool queue7_enqueue_is_signal(Queue7 *queue, struct list_head *item, uint32_t slot);
bool queue7_enqueue_list_is_signal(Queue7 *queue, struct list_head *list, uint32_t slot);
bool queue7_after_enqueue_is_signal_from_slot(Queue7 *queue, uint32_t slot);
// Consumer only: appends the lists of the signalled and polling slots to list; true while
// some slot polls (come back soon).
bool queue7_dequeue_list_try(Queue7 *queue, struct list_head *list, tick32_t now_tick);
// Every slot's list is empty (each tested under its mutex; stale at once).
bool queue7_is_empty_unsafe(Queue7 *queue);
