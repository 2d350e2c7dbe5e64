// SortMod: the reorder buffer of one downstream connection.
//
// The connection's COMMON messages arrive over tunnels of different transit times.  SortMod
// holds them by sequence number and releases them in sequence order; messages are grouped
// into buckets of 128 ticks of generate time (SortModRecvInfo) that learn the transit times
// seen and an expected transit.  A missing number is waited for until the next present
// message is overdue by more than an allowance derived from the spread of recent transit
// times; then the gap is given up.  Duplicates, numbers that contradict the bucket order and
// absurd transit times are dropped.  Released messages are stamped with the expectation
// from which FragDown (held here) computes each payload's send tick.
//
// A pure state machine over ticks (the caller passes now).  Runs on the worker of the
// connection's down line only; no locks.  "Before"/"after" are wrap-around order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "VorEndpoint/FragDown.h"
#include "VorEndpoint/VorEndpointConnKey.h"
#include "common/Wrap32BoolMap.h"
#include "common/Wrap32Wheel2.h"
#include "common/list.h"
#include "common/wrap.h"

constexpr uint32_t SORT_MOD_BUCKET_TICKS = 128;          // generate ticks per bucket
constexpr int32_t SORT_MOD_TRANSIT_RANGE_MAX = 30000;    // ticks a transit may lie outside its bucket's
constexpr int32_t SORT_MOD_SEQ_RANGE_MAX = 16383;        // numbers a seq may lie outside its bucket's
constexpr int32_t SORT_MOD_BUCKET_KEY_RANGE_MAX = 30000; // ticks a new bucket may lie from the others
// Numbers a new bucket may lie from the wait number.  The held messages sit in a wheel
// whose keys must stay within 2^31 - 2^24 of each other; a wild number from the wire would
// otherwise break its order (messages lost to it, released out of order, never freed).
constexpr int32_t SORT_MOD_NEW_SEQ_RANGE_MAX = 1 << 28;

// Held messages sit in a ring indexed by the low bits of their number (a number's slot is
// taken by at most one message); a message whose slot is taken by another number goes to
// the wheel in_packets instead.  Numbers close together, the usual case, never meet in a
// slot, and the ring costs an index where the wheel walks four levels.
constexpr uint32_t SORT_MOD_RING_SLOTS = 4096;
struct SortModRing {
  Packet* packets[SORT_MOD_RING_SLOTS];
  seq32_t seqs[SORT_MOD_RING_SLOTS];
  uint64_t used[SORT_MOD_RING_SLOTS / 64];  // bit per slot
  size_t num;                               // messages in the ring
};

struct SortModConfig {
  SortModConfigInfo info;
  VorEndpointConnKey key;
};

// One bucket: the messages whose generate ticks share the key (low 7 bits cleared).
struct SortModRecvInfo {
  Wrap32Wheel2Node node;  // in recv_infos_table by key; node.list links it while free
  tick32_t min_generate_tick;
  tick32_t max_generate_tick;
  uint32_t min_transit_100us;
  uint32_t max_transit_100us;
  uint32_t expected_max_transit_100us;  // what the release logic waits for here
  uint32_t expected_min_transit_100us;  // smallest transit in the look-back window
  bool is_expected_transit_100us;       // the expectations and the reduce data are computed
  uint32_t back_max_transit_100us;      // largest transit in the look-back window
  seq32_t min_common_seq;
  seq32_t max_common_seq;
  uint32_t common_num;      // messages accepted
  uint32_t out_common_num;  // messages released or discarded
  tick32_interval_t reduce_tick;
  tick32_t generate_tick_reduce_begin;
  tick32_t generate_tick_reduce_end;
};

// Drops and decisions counted per reason (owning worker writes; tests read).
struct SortModStats {
  uint64_t in;            // messages offered
  uint64_t out;           // messages released
  uint64_t repeat;        // number already received
  uint64_t out_of_range;  // transit too far from the bucket's
  uint64_t invalid;       // numbers or buckets that contradict the order
  uint64_t loss;          // gaps given up
  uint64_t lost_num;      // numbers given up
  uint64_t out_of_order;  // wait point moved back
  uint64_t backlog_drop;  // numbers refused for backlog at the receiving tunnel (never waited for)
};

// The bucket of the last message and its neighbours, while the bucket table is unchanged.
struct SortModBucketHint {
  SortModRecvInfo* b;  // null: none known
  const SortModRecvInfo* prev;
  const SortModRecvInfo* next;
};

struct SortMod {
  char name[FRAG_NAME_LEN];  // "<key>.sort"
  VorEndpointConnKey key;
  uint32_t back_100us;  // back_ms x 10, rounded up to a multiple of 128
  uint32_t back_scale_m;
  tick32_interval_t max_loss_delay_tick;
  tick32_interval_t reduce_ignore_transit_tick;
  struct list_head free_recv_infos;
  Wrap32Wheel2 recv_infos_table;  // live buckets by key
  Wrap32BoolMap is_in;            // numbers received, until their bucket retires
  SortModBucketHint bucket_hint;
  SortModRing* ring;              // held messages by seq, where their slot is free
  Wrap32Wheel2 in_packets;        // the other held messages by seq (Packet::common_seq_node)
  struct list_head out_packets;   // released in the current sort_mod_out
  tick32_t wait_generate_tick_100us;  // the wait bucket's key
  seq32_t wait_common_seq;            // the next number to release
  FragDown frag_down;
  size_t held_num;  // messages held (ring and in_packets)
  SortModStats stats;
};

// True when the record exists and its key is valid.
bool sort_mod_config_is_valid(const SortModConfig* config);
// False when memory for the reassembly table or the ring ran out (the record may then only be
// destructed).
bool sort_mod_construct(SortMod* self, const SortModConfig* config);
// Deletes every held message and piece and frees the buckets.
void sort_mod_destruct(SortMod* self);

// Consumes every message of `packets` (each is held or deleted).  Down line worker only.
void sort_mod_in(SortMod* self, struct list_head* packets, tick32_t now_tick_100us);
// Releases what can be released now; the reassembled payloads are appended to `packets`.
void sort_mod_out(SortMod* self, struct list_head* packets, tick32_t now_tick_100us);
// True while something is left to release or wait for: poll the connection every tick.
bool sort_mod_is_poll_out(const SortMod* self);

static inline uint32_t sort_mod_back_100us(uint32_t back_ms) {
  return (back_ms * 10 + SORT_MOD_BUCKET_TICKS - 1) / SORT_MOD_BUCKET_TICKS * SORT_MOD_BUCKET_TICKS;
}
