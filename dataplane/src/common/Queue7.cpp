/*
 * Lets many producers hand lists to one consumer through separately locked slots, with three
 * bitmap levels naming the slots to visit. An enqueue that finds its slot empty and not polled
 * marks the slot's bit, and the mark climbs for as long as each level was zero; reaching an empty
 * top level tells the caller to wake the consumer. The dequeue revisits polled slots, then follows
 * the marks downwards.
 */
#include "common/Queue7.h"

#include <cstdio>
#include <cstdlib>

void queue7_construct(Queue7 *q, uint32_t slots_num) {
  if (slots_num == 0 || slots_num > QUEUE7_SLOTS_MAX) {
    fprintf(stderr, "queue7: %u slots (1 to %u)\n", slots_num, (unsigned)QUEUE7_SLOTS_MAX);
    abort();
  }
  q->slots_num = slots_num;
  q->queues = new Queue4[slots_num];
  q->is_poll = new bool[slots_num]();
  // Room for slots_num entries is enough, since is_poll admits a slot to this list only once.
  q->poll_slots = new uint16_t[slots_num];
  q->poll_slots_num = 0;
  for (uint32_t i = 0; i < slots_num; i++) queue4_construct(&q->queues[i]);
  // Rounded up: 100 slots take 13 bytes and one group word; 4096 take 512 bytes and 8 words,
  // within the 64 top bits.
  q->slot_signals_num = (slots_num + 7) / 8;
  q->slot_signals = new std::atomic<uint8_t>[q->slot_signals_num];
  for (uint32_t i = 0; i < q->slot_signals_num; i++) q->slot_signals[i].store(0);
  q->group_signals_group_num = (q->slot_signals_num + 63) / 64;
  q->group_signals = new std::atomic<uint64_t>[q->group_signals_group_num];
  for (uint32_t i = 0; i < q->group_signals_group_num; i++) q->group_signals[i].store(0);
  q->top_signals.store(0);
}

void queue7_destruct(Queue7 *q) {
  for (uint32_t i = 0; i < q->slots_num; i++) queue4_destruct(&q->queues[i]);
  delete[] q->queues;
  delete[] q->is_poll;
  delete[] q->poll_slots;
  delete[] q->slot_signals;
  delete[] q->group_signals;
  q->queues = nullptr;
}

bool queue7_after_enqueue_is_signal_from_slot(Queue7 *q, uint32_t slot) {
  // Whoever turns a level from zero to non-zero carries the signal one level up; the
  // consumer clears the levels top-down.
  uint32_t g = slot / 8;
  uint8_t bit = (uint8_t)(1u << (slot % 8));
  uint8_t old = q->slot_signals[g].load(std::memory_order_relaxed);
  while (!q->slot_signals[g].compare_exchange_weak(old, (uint8_t)(old | bit), std::memory_order_seq_cst)) {
  }
  if (old != 0) return false;
  uint32_t w = g / 64;
  if (q->group_signals[w].fetch_or(1ull << (g % 64), std::memory_order_seq_cst) != 0) return false;
  return q->top_signals.fetch_or(1ull << w, std::memory_order_seq_cst) == 0;
}

bool queue7_enqueue_is_signal(Queue7 *q, struct list_head *item, uint32_t slot) {
  slot %= q->slots_num;
  if (!queue4_enqueue_is_signal(&q->queues[slot], item)) return false;
  return queue7_after_enqueue_is_signal_from_slot(q, slot);
}

bool queue7_enqueue_list_is_signal(Queue7 *q, struct list_head *list, uint32_t slot) {
  slot %= q->slots_num;
  if (!queue4_enqueue_list_is_signal(&q->queues[slot], list)) return false;
  return queue7_after_enqueue_is_signal_from_slot(q, slot);
}

bool queue7_dequeue_list_try(Queue7 *q, struct list_head *list, tick32_t now_tick) {
  // 1. Slots being polled; those that stopped polling (and were not busy) leave the list.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < q->poll_slots_num; i++) {
    uint16_t s = q->poll_slots[i];
    // A busy lock also counts as polling, so the slot stays listed and is tried again next time.
    if (queue4_dequeue_list_try_is_poll(&q->queues[s], list, now_tick)) {
      q->poll_slots[kept++] = s;
    } else {
      q->is_poll[s] = false;
    }
  }
  q->poll_slots_num = kept;
  // 2. Signalled slots, in ascending order.
  uint64_t top = q->top_signals.exchange(0, std::memory_order_seq_cst);
  while (top) {
    uint32_t w = (uint32_t)__builtin_ctzll(top);
    top &= top - 1;
    // Cleared before the bytes below are read: a producer that marks a byte after its exchange
    // finds zero there, so its signal climbs again.
    uint64_t groups = q->group_signals[w].exchange(0, std::memory_order_seq_cst);
    while (groups) {
      uint32_t g = w * 64 + (uint32_t)__builtin_ctzll(groups);
      groups &= groups - 1;
      uint8_t byte = q->slot_signals[g].exchange(0, std::memory_order_seq_cst);
      const Queue7Signals &sig = g_queue7_signals_from_table[byte];
      for (uint32_t k = 0; k < sig.signals_num; k++) {
        // Slot 837 was marked as bit 5 of byte 104, itself bit 40 of word 1: 1 * 64 + 40 = 104,
        // then 104 * 8 + 5 = 837.
        uint32_t s = g * 8 + sig.signals[k];
        // The dequeue comes first in the test so that a signalled slot is emptied even when
        // already listed.
        if (queue4_dequeue_list_try_is_poll(&q->queues[s], list, now_tick) && !q->is_poll[s]) {
          q->is_poll[s] = true;
          q->poll_slots[q->poll_slots_num++] = (uint16_t)s;
        }
      }
    }
  }
  return q->poll_slots_num > 0;
}

bool queue7_is_empty_unsafe(Queue7 *q) {
  for (uint32_t i = 0; i < q->slots_num; i++)
    if (!queue_is_empty(&q->queues[i].q)) return false;
  return true;
}
