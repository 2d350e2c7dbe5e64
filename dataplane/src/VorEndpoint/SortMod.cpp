/*
 * Puts one connection's messages back into sequence order and decides how long to wait for a
 * missing number. sort_mod_in groups arrivals into buckets by generate tick and holds them;
 * sort_mod_out walks the buckets from the wait point, releases runs of present numbers, gives up
 * overdue gaps and hands the result to frag_down_in. Each bucket records its transit times, and
 * its expected transit also draws on earlier buckets. Marks in is_in outlast release, so late
 * repeats are recognised. Both entry points change the same state without a lock, so they must not
 * run at the same time.
 */
#include "VorEndpoint/SortMod.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/Packet.h"
#include "common/log.h"

namespace {

constexpr size_t kReasonLen = 256;

// Takes the first node of the item's list. That is the whole answer, because sort_mod_in makes a
// bucket just when its key has none, so a key carries one bucket.
SortModRecvInfo* info_of_item(Wrap32Wheel2Item* item) {
  if (item == nullptr) return nullptr;
  auto* node = list_entry(item->nodes.next, Wrap32Wheel2Node, list);
  return container_of(node, SortModRecvInfo, node);
}

Packet* packet_of_item(Wrap32Wheel2Item* item) {
  if (item == nullptr) return nullptr;
  auto* node = list_entry(item->nodes.next, Wrap32Wheel2Node, list);
  return container_of(node, Packet, common_seq_node);
}

SortModRecvInfo* bucket_get(SortMod* self, tick32_t key) {
  return info_of_item(wrap32_wheel2_get(&self->recv_infos_table, key));
}

// The bucket just before / after the present key, or null.
SortModRecvInfo* bucket_prev(SortMod* self, tick32_t key) {
  // The step to a neighbour starts from the key's own position, so a key that is not in the table
  // gives null, not the nearest bucket.
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val(&self->recv_infos_table, key);
  if (wrap32_wheel2_iter_get(&it) == nullptr) return nullptr;
  wrap32_wheel2_iter_prev(&it);
  return info_of_item(wrap32_wheel2_iter_get(&it));
}
SortModRecvInfo* bucket_next(SortMod* self, tick32_t key) {
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val(&self->recv_infos_table, key);
  if (wrap32_wheel2_iter_get(&it) == nullptr) return nullptr;
  wrap32_wheel2_iter_next(&it);
  return info_of_item(wrap32_wheel2_iter_get(&it));
}

// The held messages: the ring, and the wheel for numbers whose slot is taken.
constexpr uint32_t kRingMask = SORT_MOD_RING_SLOTS - 1;

// One used bit per slot, 64 to a word: slot 70 is bit 6 of used[1].
bool ring_has(const SortModRing* r, uint32_t slot) { return (r->used[slot / 64] >> (slot % 64)) & 1u; }

// The slot's entry in seqs stays behind, so seqs means nothing until the used bit has been
// checked.
void ring_clear(SortModRing* r, uint32_t slot) {
  r->used[slot / 64] &= ~(1ull << (slot % 64));
  r->packets[slot] = nullptr;
  r->num--;
}

// The first number to claim a slot gets it; another number with the same low bits,
// SORT_MOD_RING_SLOTS away for instance, goes to the wheel. Neither moves later, so a number may
// sit in the wheel although its slot has become free again, and lookups have to try both places.
void held_add(SortMod* self, Packet* packet, seq32_t seq) {
  SortModRing* r = self->ring;
  const uint32_t slot = seq & kRingMask;
  if (!ring_has(r, slot)) {
    r->packets[slot] = packet;
    r->seqs[slot] = seq;
    r->used[slot / 64] |= 1ull << (slot % 64);
    r->num++;
  } else {
    // The wheel sorts by this value, so it is set before the add. Messages in the ring do not get
    // it set here; their number is read from seqs or from the header.
    packet->common_seq_node.val = seq;
    wrap32_wheel2_add(&self->in_packets, &packet->common_seq_node);
  }
  self->held_num++;
}

Packet* held_packet(SortMod* self, seq32_t seq) {
  const SortModRing* r = self->ring;
  const uint32_t slot = seq & kRingMask;
  // The slot may be held by a different number that shares its low bits, so the stored number has
  // to match as well.
  if (ring_has(r, slot) && r->seqs[slot] == seq) return r->packets[slot];
  if (wrap32_wheel2_is_empty(&self->in_packets)) return nullptr;
  return packet_of_item(wrap32_wheel2_get(&self->in_packets, seq));
}

// The message must be held at this moment. It is looked for by pointer: whatever is not the ring
// slot's own occupant is taken to be linked in the wheel and is unlinked there.
void held_remove(SortMod* self, Packet* packet, seq32_t seq) {
  SortModRing* r = self->ring;
  const uint32_t slot = seq & kRingMask;
  if (ring_has(r, slot) && r->packets[slot] == packet) {
    ring_clear(r, slot);
  } else {
    wrap32_wheel2_remove(&self->in_packets, &packet->common_seq_node);
  }
  self->held_num--;
}

// Moves the ring's messages numbered min..min+span to the end of out (linked through
// Packet::list), in number order.
void ring_take_range(SortModRing* r, seq32_t min, uint32_t span, struct list_head* out) {
  if (r->num == 0) return;
  if (span < SORT_MOD_RING_SLOTS) {
    // Each slot stands for one number of the range: walk the used bits from min's slot.
    const uint32_t s0 = min & kRingMask;
    uint64_t i = 0;
    while (i <= span && r->num != 0) {
      const uint32_t slot = static_cast<uint32_t>((s0 + i) & kRingMask);
      // Shifting drops the slots before this one, so zero means the rest of the word is free and
      // the walk jumps to the next word. From slot 70 the shift is 6 and the jump is 64 - 6 = 58,
      // which lands on slot 128.
      const uint64_t bits = r->used[slot / 64] >> (slot % 64);
      if (bits == 0) {
        i += 64 - slot % 64;
        continue;
      }
      i += static_cast<uint32_t>(__builtin_ctzll(bits));
      // The bit found may belong to a slot beyond the range, since a word is looked at as a whole.
      if (i > span) break;
      const uint32_t at = static_cast<uint32_t>((s0 + i) & kRingMask);
      // A used slot can hold a number from another lap of the ring; such a message is outside the
      // range and stays.
      if (r->seqs[at] == min + static_cast<uint32_t>(i)) {
        list_add_tail(&r->packets[at]->list, out);
        ring_clear(r, at);
      }
      i++;
    }
    return;
  }
  // A range longer than the ring (rare): every slot, sorted by distance from min.
  std::vector<std::pair<uint32_t, uint32_t>> found;  // distance, slot
  // The unsigned distance from min makes one comparison enough, also across the sequence wrap:
  // with min 0xFFFFFFFE and span 3, number 1 has distance 3 and is in, while 0xFFFFFFFD has
  // distance 0xFFFFFFFF and is out.
  for (uint32_t slot = 0; slot < SORT_MOD_RING_SLOTS; slot++) {
    if (ring_has(r, slot) && r->seqs[slot] - min <= span) found.emplace_back(r->seqs[slot] - min, slot);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [d, slot] : found) {
    list_add_tail(&r->packets[slot]->list, out);
    ring_clear(r, slot);
  }
}

// Moves every held message numbered min..max to the end of out (linked through
// Packet::list), in number order; returns their number.
size_t held_take_range(SortMod* self, seq32_t min, seq32_t max, struct list_head* out) {
  const uint32_t span = max - min;
  struct list_head ring_run;
  INIT_LIST_HEAD(&ring_run);
  ring_take_range(self->ring, min, span, &ring_run);
  struct list_head nodes;
  INIT_LIST_HEAD(&nodes);
  size_t n = 0;
  if (!wrap32_wheel2_is_empty(&self->in_packets)) {
    // This count covers the wheel's messages, which is why the merge below adds to n for ring
    // messages alone. They come back linked through common_seq_node, not through Packet::list.
    n = wrap32_wheel2_remove_range(&self->in_packets, min, max, &nodes);
  }
  // Merge the two ordered runs.
  while (!list_empty(&ring_run) || !list_empty(&nodes)) {
    Packet* from_ring = list_empty(&ring_run) ? nullptr : list_first_entry(&ring_run, Packet, list);
    Packet* from_wheel = nullptr;
    if (!list_empty(&nodes)) {
      from_wheel = container_of(list_first_entry(&nodes, Wrap32Wheel2Node, list), Packet, common_seq_node);
    }
    Packet* p;
    // Both numbers are compared as distances from min, so the order holds when the range crosses
    // the wrap. A plain comparison would put 0 before 0xFFFFFFFF.
    if (from_wheel == nullptr ||
        (from_ring != nullptr && common_msg_hdr_get_seq(from_ring->common_msg_hdr) - min <=
                                     from_wheel->common_seq_node.val - min)) {
      p = from_ring;
      list_del(&p->list);
    } else {
      p = from_wheel;
      // A wheel message hangs in nodes by its common_seq_node link, so that link is undone before
      // its separate Packet::list link is used for out.
      list_del(&p->common_seq_node.list);
    }
    list_add_tail(&p->list, out);
    if (p == from_ring) n++;
  }
  self->held_num -= n;
  return n;
}

tick32_t key_of(const SortModRecvInfo* info) { return info->node.val; }
seq32_t seq_of(const Packet* p) { return common_msg_hdr_get_seq(p->common_msg_hdr); }
tick32_t generate_tick_of(const Packet* p) { return common_msg_hdr_get_generate_tick_100us(p->common_msg_hdr); }

void recv_info_reset(SortModRecvInfo* info) {
  info->is_expected_transit_100us = false;
  info->common_num = 0;
  info->out_common_num = 0;
}

// The bucket must already be out of the table, because its node link is reused for the free list.
// Memory goes back to the allocator in sort_mod_destruct; until then sort_mod_in takes buckets
// from here.
void recv_info_free(SortMod* self, SortModRecvInfo* info) {
  recv_info_reset(info);
  list_add(&info->node.list, &self->free_recv_infos);
}

void drop(Packet* packet) { packet_delete(packet); }

// Takes a message into custody in three steps that belong together: its flow-controller pause
// begins (frag_down_in ends it), it becomes findable by number, and the number is marked received.
// recv_info_add undoes the last two when it refuses a bucket.
void hold(SortMod* self, Packet* packet, seq32_t seq) {
  packet_flow_controller_ignore_begin(packet);
  held_add(self, packet, seq);
  wrap32_bool_map_set(&self->is_in, seq, true);
}

// A real message for a number already received and held as a backlog drop notice (the
// tunnel's FEC decoder rebuilt it) takes the notice's place in the bucket.
bool replace_notice(SortMod* self, Packet* p, seq32_t seq) {
  if (p->is_backlog_drop) return false;
  // Null here means that the number was already released. The notice has then done its work, and
  // the real message is counted as a repeat by the caller.
  Packet* notice = held_packet(self, seq);
  if (notice == nullptr || !notice->is_backlog_drop) return false;
  // The notice leaves before the message is held, as both use the same number. The bucket's
  // common_num already counts the notice and so stays as it is, and the newcomer's transit time is
  // not added to the bucket's range.
  held_remove(self, notice, seq);
  self->stats.backlog_drop++;
  drop(notice);
  hold(self, p, seq);
  return true;
}

// A number already received while its bucket lives: dropped, unless may_replace and it
// takes the place of a backlog drop notice (replace_notice).
bool drop_if_repeat(SortMod* self, Packet* p, tick32_t key, seq32_t seq, bool may_replace) {
  // The mark survives the release of the message and is cleared when retire_stale removes the
  // bucket, so a second copy is caught even after the first has left.
  if (!wrap32_bool_map_get(&self->is_in, seq)) return false;
  if (may_replace && replace_notice(self, p, seq)) return true;
  self->stats.repeat++;
  LOG_NOTICE("%s add repeat: generate_tick_100us %u, seq %u", self->name, key, seq);
  drop(p);
  return true;
}

// Clears is_expected_transit_100us of the bucket with this key and of every later one.
void expectations_clear_from(SortMod* self, tick32_t key) {
  // A bucket's expectation is derived from its predecessor's and from the window before it, so a
  // change at this key makes all later ones outdated. prepare computes them again when the release
  // pass reaches them.
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val(&self->recv_infos_table, key);
  for (Wrap32Wheel2Item* item; (item = wrap32_wheel2_iter_get(&it)) != nullptr; wrap32_wheel2_iter_next(&it)) {
    info_of_item(item)->is_expected_transit_100us = false;
  }
}

// Removes the buckets that the wait point has left behind by more than the look-back
// window (and the wait bucket itself once it is the newest, empty and stale).
void retire_stale(SortMod* self, tick32_t now) {
  if (wrap32_wheel2_is_empty(&self->recv_infos_table)) return;
  const tick32_t oldest = self->recv_infos_table.val_min;
  const tick32_t newest = self->recv_infos_table.val_max;
  // One below the oldest key stands for "remove nothing"; the loop raises limit bucket by bucket,
  // and the test after it returns if limit was not moved. Removal is by "up to limit", so the loop
  // stops at the first bucket worth keeping.
  tick32_t limit = oldest - 1;
  Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val_min(&self->recv_infos_table);
  for (Wrap32Wheel2Item* item; (item = wrap32_wheel2_iter_get(&it)) != nullptr; wrap32_wheel2_iter_next(&it)) {
    const SortModRecvInfo* b = info_of_item(item);
    const tick32_t k = key_of(b);
    const uint32_t d = self->wait_generate_tick_100us - k;
    if (d > self->back_100us) {
      limit = k;
      continue;
    }
    if (k == self->wait_generate_tick_100us) {
      // The wait bucket goes just when no newer one exists and everything it counted has been
      // released. Since it is the newest, the table is then empty, and recv_info_add takes a fresh
      // wait point from the next bucket.
      if (k == newest && b->common_num == b->out_common_num) {
        const int32_t x = static_cast<int32_t>(now - 127 - k - b->max_transit_100us);
        if (x > static_cast<int32_t>(self->back_100us) || x < -SORT_MOD_TRANSIT_RANGE_MAX) limit = k;
      }
      break;
    }
    // x is how many ticks have passed since a message generated at k + 127 would have arrived with
    // the expected transit. More than the look-back window is stale; so is a strongly negative
    // value, where now and the bucket's ticks no longer fit together.
    const int32_t x = static_cast<int32_t>(now - 127 - k - b->expected_max_transit_100us);
    if (x > static_cast<int32_t>(self->back_100us) || x < -SORT_MOD_TRANSIT_RANGE_MAX) {
      limit = k;
      continue;
    }
    break;
  }
  if (wrap32_lt(limit, oldest)) return;
  struct list_head removed;
  INIT_LIST_HEAD(&removed);
  wrap32_wheel2_remove_le(&self->recv_infos_table, limit, &removed);
  while (!list_empty(&removed)) {
    auto* node = list_first_entry(&removed, Wrap32Wheel2Node, list);
    list_del(&node->list);
    SortModRecvInfo* b = container_of(node, SortModRecvInfo, node);
    LOG_DEBUG("%s remove: generate_tick %u, [%u, %u], transit_tick [%u, %u], expected [%u, %u], wait [%u, %u], "
              "common_seq [%u, %u], common_num %u",
              self->name, key_of(b), b->min_generate_tick, b->max_generate_tick, b->min_transit_100us,
              b->max_transit_100us, b->expected_min_transit_100us, b->expected_max_transit_100us,
              b->expected_max_transit_100us - b->max_transit_100us,
              b->expected_max_transit_100us - b->min_transit_100us, b->min_common_seq, b->max_common_seq,
              b->common_num);
    // From here on these numbers count as not received, so the sequence can come round to them
    // again without each message being dropped as a repeat.
    wrap32_bool_map_set_range(&self->is_in, b->min_common_seq, b->max_common_seq, false);
    recv_info_free(self, b);
  }
}

// Places a new bucket holding one message; refuses it when it lies too far from the others
// or its number overlaps a neighbour's.
void recv_info_add(SortMod* self, SortModRecvInfo* b, Packet* packet) {
  // The caller has already held the packet and marked its number, so a refusal at the end has to
  // undo both.
  const tick32_t k = key_of(b);
  if (wrap32_wheel2_is_empty(&self->recv_infos_table)) {
    wrap32_wheel2_add(&self->recv_infos_table, &b->node);
    self->wait_generate_tick_100us = k;
    self->wait_common_seq = b->min_common_seq;
    LOG_DEBUG("%s add: wait (generate_tick_100us %u, common_seq %u)", self->name, k, b->min_common_seq);
    return;
  }
  // The text doubles as the verdict: as long as it is empty the bucket is accepted.
  char reason[kReasonLen];
  reason[0] = '\0';
  const tick32_t oldest = self->recv_infos_table.val_min;
  const tick32_t newest = self->recv_infos_table.val_max;
  const int32_t d_old = wrap32_distance(oldest, k);
  const int32_t d_new = wrap32_distance(newest, k);
  const int32_t d_seq = wrap32_distance(self->wait_common_seq, b->min_common_seq);
  // A key newer than the rest is measured from the oldest and a key older than the rest from the
  // newest, so the table's whole key span stays within SORT_MOD_BUCKET_KEY_RANGE_MAX.
  if (d_old > SORT_MOD_BUCKET_KEY_RANGE_MAX || d_new < -SORT_MOD_BUCKET_KEY_RANGE_MAX) {
    snprintf(reason, sizeof(reason), "generate_tick_100us %u, [%u, %u], diff [%u, %u]", k, oldest, newest,
             static_cast<uint32_t>(d_old), static_cast<uint32_t>(d_new));
  } else if (d_seq > SORT_MOD_NEW_SEQ_RANGE_MAX || d_seq < -SORT_MOD_NEW_SEQ_RANGE_MAX) {
    snprintf(reason, sizeof(reason), "common_seq %u, wait %u", b->min_common_seq, self->wait_common_seq);
  } else {
    // The neighbours are found by stepping from a present key, so the bucket goes in first and is
    // taken out again if its number does not lie strictly between theirs.
    wrap32_wheel2_add(&self->recv_infos_table, &b->node);
    const SortModRecvInfo* prev = bucket_prev(self, k);
    const SortModRecvInfo* next = bucket_next(self, k);
    if (prev != nullptr && wrap32_ge(prev->max_common_seq, b->min_common_seq)) {
      snprintf(reason, sizeof(reason), "common_seq %u, prev_info [%u, %u]", b->min_common_seq, prev->min_common_seq,
               prev->max_common_seq);
    } else if (next != nullptr && wrap32_le(next->min_common_seq, b->max_common_seq)) {
      snprintf(reason, sizeof(reason), "common_seq %u, next_info [%u, %u]", b->min_common_seq, next->min_common_seq,
               next->max_common_seq);
    }
    if (reason[0] != '\0') wrap32_wheel2_remove(&self->recv_infos_table, &b->node);
  }
  if (reason[0] == '\0') {
    if (wrap32_gt(k, self->wait_generate_tick_100us)) {
      LOG_DEBUG("%s add: generate_tick_100us %u", self->name, k);
    } else {
      self->stats.out_of_order++;
      LOG_NOTICE("%s add bad(out of order): wait (generate_tick_100us %u->%u, common_seq %u->%u), back %u",
                 self->name, self->wait_generate_tick_100us, k, self->wait_common_seq, b->min_common_seq,
                 self->wait_common_seq - b->min_common_seq);
      // The bucket lies before the wait point, so the wait point goes back to it; otherwise its
      // message would not be released, as the pass walks towards newer buckets.
      self->wait_generate_tick_100us = k;
      self->wait_common_seq = b->min_common_seq;
      expectations_clear_from(self, k);
    }
    return;
  }
  self->stats.invalid++;
  // Undoes the hold made in sort_mod_in. The packet must leave the ring or wheel before it is
  // deleted, or the number would lead to freed memory.
  held_remove(self, packet, b->min_common_seq);
  b->out_common_num++;
  LOG_NOTICE("%s add invalid: packets[%u], %s", self->name, packet->id, reason);
  packet_delete(packet);
  wrap32_bool_map_set_range(&self->is_in, b->min_common_seq, b->max_common_seq, false);
  recv_info_free(self, b);
}

// Step 1 of a release pass: the bucket's expectations, computed the first time from the
// look-back window and the previous bucket, afterwards widened by what arrived since.
void prepare(SortMod* self, SortModRecvInfo* cur) {
  if (cur->is_expected_transit_100us) {
    // A bucket is prepared again on each pass that reaches it, and messages may have arrived in
    // between. The expected maximum can only rise here, and the planned reduction shrinks by the
    // same amount: a rise of 30 turns a reduce_tick of 50 into 20, and a rise of 50 or more into
    // 0.
    wrap32_min_assign(&cur->expected_min_transit_100us, cur->min_transit_100us);
    wrap32_max_assign(&cur->back_max_transit_100us, cur->max_transit_100us);
    const int32_t g = static_cast<int32_t>(cur->max_transit_100us - cur->expected_max_transit_100us);
    if (g > 0) {
      cur->expected_max_transit_100us = cur->max_transit_100us;
      cur->reduce_tick = cur->reduce_tick > static_cast<uint32_t>(g) ? cur->reduce_tick - g : 0;
    }
    return;
  }
  const tick32_t key = key_of(cur);
  if (key == self->recv_infos_table.val_min) {
    // The oldest bucket has no history to draw on, so its own transit times are the expectation.
    cur->expected_max_transit_100us = cur->max_transit_100us;
    cur->back_max_transit_100us = cur->max_transit_100us;
    cur->expected_min_transit_100us = cur->min_transit_100us;
    cur->reduce_tick = 0;
  } else {
    uint32_t back_max = cur->max_transit_100us;
    uint32_t exp_min = cur->min_transit_100us;
    Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val(&self->recv_infos_table, key);
    wrap32_wheel2_iter_prev(&it);
    // Remembers the direct predecessor before the loop moves the iterator on through the window.
    const SortModRecvInfo* p = info_of_item(wrap32_wheel2_iter_get(&it));
    for (Wrap32Wheel2Item* item; (item = wrap32_wheel2_iter_get(&it)) != nullptr; wrap32_wheel2_iter_prev(&it)) {
      const SortModRecvInfo* b = info_of_item(item);
      if (key - key_of(b) > self->back_100us) break;
      wrap32_max_assign(&back_max, b->max_transit_100us);
      wrap32_min_assign(&exp_min, b->min_transit_100us);
    }
    cur->back_max_transit_100us = back_max;
    cur->expected_min_transit_100us = exp_min;
    cur->reduce_tick = 0;
    cur->expected_max_transit_100us = cur->max_transit_100us;
    // The previous expectation is carried over just when it is recent and higher than what this
    // bucket saw. It then comes down step by step instead of dropping at once to the bucket's own
    // maximum.
    if (p != nullptr && key - key_of(p) <= self->back_100us &&
        wrap32_gt(p->expected_max_transit_100us, cur->max_transit_100us)) {
      const uint32_t e = p->expected_max_transit_100us;
      // The allowed spread above exp_min, with back_scale_m in thousandths: a spread of 100 gives
      // 100 at 1000 and 200 at 500. The product is formed in 64 bits, and sort_mod_construct keeps
      // the divisor from being 0.
      const uint32_t window =
          static_cast<uint32_t>(static_cast<uint64_t>(back_max - exp_min) * 1000 / self->back_scale_m);
      // What the old expectation has beyond the allowed spread and the ignored margin. The
      // subtraction may pass below zero, hence the signed test before it is used.
      const uint32_t excess = e - self->reduce_ignore_transit_tick - exp_min - window;
      cur->expected_max_transit_100us = e;
      if (static_cast<int32_t>(excess) > 0) {
        const uint32_t span = e - exp_min;
        const uint32_t in_bucket = key + SORT_MOD_BUCKET_TICKS - cur->min_generate_tick;
        const tick32_t p_end = key_of(p) + SORT_MOD_BUCKET_TICKS;
        // For directly adjacent buckets this is the time from the first message to the bucket's
        // end; otherwise it is the time between the predecessor's end and the first message.
        const uint32_t elapsed = key == p_end ? in_bucket : cur->min_generate_tick - p_end;
        // The cut grows with the excess and with the time elapsed, rounded up. With e 500, exp_min
        // 100, window 100 and no margin, excess is 300 and span 400; after 50 ticks r is 300 * 50
        // / 400 = 37.5, so 38, and the expectation becomes 462. As r is at most the excess, the
        // result does not fall below exp_min plus window plus margin.
        const uint64_t num = static_cast<uint64_t>(excess) * (excess < elapsed ? excess : elapsed);
        const uint32_t r = span == 0 ? excess : static_cast<uint32_t>((num + span - 1) / span);
        cur->expected_max_transit_100us = e - r;
        // A cut that exceeds the ticks left in the bucket is recorded as 0, although the
        // expectation itself still drops by r.
        cur->reduce_tick = r <= in_bucket ? r : 0;
      }
    }
  }
  cur->generate_tick_reduce_begin = cur->min_generate_tick;
  cur->generate_tick_reduce_end = key + SORT_MOD_BUCKET_TICKS;
  cur->is_expected_transit_100us = true;
}

// How much longer than the expected transit a gap is waited for: the part of the window
// (spread x 1000 / back_scale_m) not yet in the expectation, within the loss-delay cap.
uint32_t extra_of(const SortMod* self, const SortModRecvInfo* cur) {
  const uint32_t exp_max = cur->expected_max_transit_100us;
  const uint32_t exp_min = cur->expected_min_transit_100us;
  // The ceiling for the raised expectation: the loss delay on top of the smaller of the two
  // maxima, and in no case more than SORT_MOD_TRANSIT_RANGE_MAX above the bucket's fastest
  // message.
  const uint32_t cap = wrap32_min(wrap32_min(cur->back_max_transit_100us, exp_max) + self->max_loss_delay_tick,
                                  cur->min_transit_100us + SORT_MOD_TRANSIT_RANGE_MAX);
  if (!wrap32_lt(exp_max, cap)) return 0;
  // Both sides are scaled so that they compare without a division. With exp_min 100, back_max 200,
  // exp_max 150 and back_scale_m 500, a is 100000 and b 25000, so extra is 150 and the expectation
  // could reach 300. A loss delay of 100 puts the cap at 250, so 100 is returned.
  const uint64_t a = static_cast<uint64_t>(cur->back_max_transit_100us - exp_min) * 1000;
  const uint64_t b = static_cast<uint64_t>(exp_max - exp_min) * self->back_scale_m;
  if (a <= b) return 0;
  const uint64_t extra = (a - b) / self->back_scale_m;
  const uint32_t room = cap - exp_max;
  return extra < room ? static_cast<uint32_t>(extra) : room;
}

// Raising the expectation takes back part of the planned reduction, as in prepare, so that the two
// values stamped on a message agree.
void apply_extra(SortModRecvInfo* cur, uint32_t extra) {
  if (extra == 0) return;
  cur->expected_max_transit_100us += extra;
  cur->reduce_tick = cur->reduce_tick > extra ? cur->reduce_tick - extra : 0;
}

// Whether a gap before number f (first present) is given up now: its message is overdue
// by more than the allowance.  Sets *extra and *over for the log line.
bool gap_is_given_up(SortMod* self, const SortModRecvInfo* cur, seq32_t f, tick32_t now, uint32_t* extra,
                     uint32_t* over) {
  // The missing numbers precede f, so f's generate tick is the latest they can reasonably have. f
  // is no longer held when the wait point was moved back over released numbers; the end of the
  // bucket then stands in for its tick.
  const Packet* fp = held_packet(self, f);
  const tick32_t t = (fp != nullptr ? generate_tick_of(fp) : key_of(cur) + SORT_MOD_BUCKET_TICKS) +
                     cur->expected_max_transit_100us;
  // Example: f generated at 1000 with an expected transit of 300 gives 1300. At 1350 the gap is 50
  // over: it is given up if the extra is 40 and kept if it is 60. On this early return extra and
  // over stay as the caller set them.
  if (!wrap32_gt(now, t)) return false;
  *over = now - t;
  *extra = extra_of(self, cur);
  return *over > *extra;
}

// Gives up the numbers from the wait number to f (the next bucket's first when n is
// given): counted, logged, and the allowance used so far added to cur's expectation.
void give_up(SortMod* self, SortModRecvInfo* cur, const SortModRecvInfo* n, seq32_t f, uint32_t extra,
             uint32_t over) {
  // f itself is present and not counted: waiting for 7 with f at 9 loses 7 and 8, so 2. stats.loss
  // counts the gap once, lost_num its numbers. The caller moves the wait point afterwards.
  const uint32_t loss_num = f - self->wait_common_seq;
  self->stats.loss++;
  self->stats.lost_num += loss_num;
  if (log_level_enabled(LOG_LEVEL_INFO)) {
    const uint32_t m = cur->expected_min_transit_100us;
    char text[kReasonLen];
    snprintf(text, sizeof(text),
             "loss_num %u, generate_tick [%u, %u], transit_tick [%u, %u], expected [%u, %u], back_max %u", loss_num,
             cur->min_generate_tick, cur->max_generate_tick, cur->min_transit_100us - m, cur->max_transit_100us - m, m,
             cur->expected_max_transit_100us - m, cur->back_max_transit_100us - m);
    if (n == nullptr) {
      LOG_INFO("%s wait bad(loss): delay_100us %u, diff_100us %u, generate_tick_100us %u, common_seq %u->%u, %s",
               self->name, extra, over, key_of(cur), self->wait_common_seq, f, text);
    } else {
      LOG_INFO("%s wait bad(loss): delay_100us %u, diff_100us %u, generate_tick_100us %u->%u, common_seq %u->%u, %s",
               self->name, extra, over, key_of(cur), key_of(n), self->wait_common_seq, f, text);
    }
  }
  // Done after the log text is built, which therefore shows the expectation before the raise, and
  // before the messages behind the gap are stamped, so that they carry the raised value.
  apply_extra(cur, extra);
}

// The values are the bucket's at the time of release, so messages of one bucket can carry
// different ones if they leave in different passes. prepare must have run on the bucket before.
void stamp(Packet* p, const SortModRecvInfo* cur) {
  p->generate_tick = generate_tick_of(p);
  p->reduce_tick = cur->reduce_tick;
  p->generate_tick_reduce_begin = cur->generate_tick_reduce_begin;
  p->generate_tick_reduce_end = cur->generate_tick_reduce_end;
  p->expected_transit_tick_reduce_end = cur->expected_max_transit_100us;
}

void release_run(SortMod* self, SortModRecvInfo* cur, seq32_t v) {
  struct list_head run;
  INIT_LIST_HEAD(&run);
  // The range may include numbers released before the wait point was moved back. They are still
  // marked but no longer held, so they are passed over and not sent twice.
  const size_t n = held_take_range(self, self->wait_common_seq, v, &run);
  // Includes the drop notices, as common_num does; retire_stale compares the two counts to see
  // whether the bucket has been emptied.
  cur->out_common_num += static_cast<uint32_t>(n);
  struct list_head* pos;
  struct list_head* tmp;
  list_for_each_safe(pos, tmp, &run) {
    Packet* p = list_entry(pos, Packet, list);
    if (p->is_backlog_drop) {
      // It stood for its number only: the run goes on past it.
      list_del(&p->list);
      self->stats.backlog_drop++;
      drop(p);
      continue;
    }
    self->stats.out++;
    stamp(p, cur);
  }
  list_splice_tail_init(&run, &self->out_packets);
  LOG_DEBUG("%s out: wait (generate_tick_100us %u->%u, common_seq %u->%u)", self->name,
            self->wait_generate_tick_100us, key_of(cur), self->wait_common_seq, v + 1);
  self->wait_generate_tick_100us = key_of(cur);
  self->wait_common_seq = v + 1;
}

}  // namespace

bool sort_mod_config_is_valid(const SortModConfig* config) {
  return config != nullptr && vor_endpoint_conn_key_is_valid(&config->key);
}

bool sort_mod_construct(SortMod* self, const SortModConfig* config) {
  // The zeroing also sets the bucket hint to null, which sort_mod_in reads before it ever writes
  // it.
  memset(self, 0, sizeof(*self));
  self->key = config->key;
  char key_str[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  snprintf(self->name, sizeof(self->name), "%s.sort", vor_endpoint_conn_key_to_str(&config->key, key_str,
                                                                                   sizeof(key_str)));
  self->back_100us = sort_mod_back_100us(config->info.back_ms);
  // prepare and extra_of divide by this, so a configured 0 becomes 1.
  self->back_scale_m = config->info.back_scale_m != 0 ? config->info.back_scale_m : 1;
  // Milliseconds to 100 us ticks: 50 ms become 500.
  self->max_loss_delay_tick = config->info.max_loss_delay_ms * 10;
  self->reduce_ignore_transit_tick = config->info.reduce_ignore_transit_ms * 10;
  INIT_LIST_HEAD(&self->free_recv_infos);
  wrap32_wheel2_construct(&self->recv_infos_table);
  wrap32_bool_map_construct(&self->is_in, false);
  wrap32_wheel2_construct(&self->in_packets);
  INIT_LIST_HEAD(&self->out_packets);
  FragDownConfig frag_config{config->key};
  // The result is kept and the ring is still allocated, so every member has a defined state
  // whichever allocation failed. After a false return the object may just be destructed; the other
  // calls use the ring without a null check.
  const bool frag_down_ok = frag_down_construct(&self->frag_down, &frag_config);
  self->ring = static_cast<SortModRing*>(calloc(1, sizeof(SortModRing)));
  return frag_down_ok && self->ring != nullptr;
}

void sort_mod_destruct(SortMod* self) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  // Messages held in the wheel and in the ring are separate sets, so each is deleted once.
  // Released messages need no step here, because sort_mod_out passes them to frag_down_in before
  // it returns.
  wrap32_wheel2_remove_first_n(&self->in_packets, SIZE_MAX, &list);
  while (!list_empty(&list)) {
    auto* node = list_first_entry(&list, Wrap32Wheel2Node, list);
    list_del(&node->list);
    packet_delete(container_of(node, Packet, common_seq_node));
  }
  if (self->ring != nullptr) {
    for (uint32_t slot = 0; slot < SORT_MOD_RING_SLOTS; slot++) {
      if (ring_has(self->ring, slot)) packet_delete(self->ring->packets[slot]);
    }
    free(self->ring);
    self->ring = nullptr;
  }
  self->held_num = 0;
  // The live buckets join the unused ones, so that a single loop frees both.
  wrap32_wheel2_remove_first_n(&self->recv_infos_table, SIZE_MAX, &list);
  list_splice_tail_init(&list, &self->free_recv_infos);
  while (!list_empty(&self->free_recv_infos)) {
    auto* node = list_first_entry(&self->free_recv_infos, Wrap32Wheel2Node, list);
    list_del(&node->list);
    free(container_of(node, SortModRecvInfo, node));
  }
  wrap32_wheel2_destruct(&self->recv_infos_table);
  wrap32_wheel2_destruct(&self->in_packets);
  wrap32_bool_map_destruct(&self->is_in);
  frag_down_destruct(&self->frag_down);
}

// Takes over every packet in the list: each one ends up either held or deleted. Their
// common_msg_hdr and recv_tick_100us must be set, as the number, bucket and transit time come from
// them.
void sort_mod_in(SortMod* self, struct list_head* packets, tick32_t now_tick_100us) {
  while (!list_empty(packets)) {
    Packet* p = list_first_entry(packets, Packet, list);
    list_del(&p->list);
    self->stats.in++;
    const seq32_t seq = seq_of(p);
    // With an empty table wait_common_seq is out of date, so the comparison is skipped and the
    // notice may start a bucket. A real message behind the wait point is not stopped here; it can
    // still move the wait point back.
    if (p->is_backlog_drop && !wrap32_wheel2_is_empty(&self->recv_infos_table) &&
        wrap32_lt(seq, self->wait_common_seq)) {
      // Nobody waits for a number behind the wait point any more.
      self->stats.backlog_drop++;
      drop(p);
      continue;
    }
    const tick32_t g = generate_tick_of(p);
    // Rounds down to the start of the bucket, which needs SORT_MOD_BUCKET_TICKS to be a power of
    // two. The transit time is taken between ticks from the two ends, so it can include their
    // clock offset; it is therefore judged by differences and wrapping comparisons.
    const tick32_t key = g & ~(SORT_MOD_BUCKET_TICKS - 1);
    const uint32_t transit = p->recv_tick_100us - g;
    // One descent finds the bucket and, through its neighbours in the key chain, the buckets
    // around it; the answer holds for the next messages of the same bucket until the table
    // changes.
    SortModBucketHint& hint = self->bucket_hint;
    if (hint.b == nullptr || key_of(hint.b) != key) {
      const Wrap32Wheel2Iter at = wrap32_wheel2_iter_from_val(&self->recv_infos_table, key);
      hint.b = info_of_item(wrap32_wheel2_iter_get(&at));
      // After a miss prev and next keep old values, which does no harm because they are read just
      // when b is set.
      if (hint.b != nullptr) {
        Wrap32Wheel2Iter around = at;
        wrap32_wheel2_iter_prev(&around);
        hint.prev = info_of_item(wrap32_wheel2_iter_get(&around));
        around = at;
        wrap32_wheel2_iter_next(&around);
        hint.next = info_of_item(wrap32_wheel2_iter_get(&around));
      }
    }
    SortModRecvInfo* b = hint.b;
    if (b != nullptr) {
      // A newcomer may be at most the limit above the bucket's minimum and at most the limit below
      // its maximum, so the spread within a bucket stays within the limit. The sequence numbers
      // are bounded in the same way below.
      const int32_t d_min = static_cast<int32_t>(transit - b->min_transit_100us);
      const int32_t d_max = static_cast<int32_t>(transit - b->max_transit_100us);
      if (d_min > SORT_MOD_TRANSIT_RANGE_MAX || d_max < -SORT_MOD_TRANSIT_RANGE_MAX) {
        self->stats.out_of_range++;
        LOG_INFO("%s add out of range: packets[%u], generate_tick_100us %u, common_seq %u, transit_100us %u, "
                 "[%u, %u], diff [%u, %u]",
                 self->name, p->id, key, seq, transit, b->min_transit_100us, b->max_transit_100us,
                 static_cast<uint32_t>(d_min), static_cast<uint32_t>(d_max));
        drop(p);
        continue;
      }
      const int32_t s_min = wrap32_distance(b->min_common_seq, seq);
      const int32_t s_max = wrap32_distance(b->max_common_seq, seq);
      if (s_min > SORT_MOD_SEQ_RANGE_MAX || s_max < -SORT_MOD_SEQ_RANGE_MAX) {
        self->stats.invalid++;
        LOG_NOTICE("%s add invalid: packets[%u], generate_tick_100us %u, common_seq %u, [%u, %u], diff [%u, %u]",
                   self->name, p->id, key, seq, b->min_common_seq, b->max_common_seq, static_cast<uint32_t>(s_min),
                   static_cast<uint32_t>(s_max));
        drop(p);
        continue;
      }
      const SortModRecvInfo* prev = hint.prev;
      const SortModRecvInfo* next = hint.next;
      // Number ranges of buckets must not overlap and must rise with the key. The release pass
      // depends on this, since it finishes one bucket's numbers before it goes on to the next
      // bucket.
      if (prev != nullptr && wrap32_ge(prev->max_common_seq, seq)) {
        self->stats.invalid++;
        LOG_NOTICE("%s add invalid: packets[%u], generate_tick_100us %u, common_seq %u, prev_info [%u, %u]",
                   self->name, p->id, key, seq, prev->min_common_seq, prev->max_common_seq);
        drop(p);
        continue;
      }
      if (next != nullptr && wrap32_le(next->min_common_seq, seq)) {
        self->stats.invalid++;
        LOG_NOTICE("%s add invalid: packets[%u], generate_tick_100us %u, common_seq %u, next_info [%u, %u]",
                   self->name, p->id, key, seq, next->min_common_seq, next->max_common_seq);
        drop(p);
        continue;
      }
      if (drop_if_repeat(self, p, key, seq, true)) continue;
      hold(self, p, seq);
      // The counts and ranges change just for accepted messages, so a rejected one cannot widen
      // what later ones are measured against.
      b->common_num++;
      wrap32_range_add(&b->min_generate_tick, &b->max_generate_tick, g);
      wrap32_range_add(&b->min_transit_100us, &b->max_transit_100us, transit);
      wrap32_range_add(&b->min_common_seq, &b->max_common_seq, seq);
      if (wrap32_lt(seq, self->wait_common_seq)) {
        const uint32_t m = b->expected_min_transit_100us;
        self->stats.out_of_order++;
        LOG_NOTICE("%s wait bad(out of order): generate_tick_100us %u->%u, common_seq %u->%u, back %u, "
                   "transit_100us %u, expected [%u, %u], back_max %u",
                   self->name, self->wait_generate_tick_100us, key, self->wait_common_seq, seq,
                   self->wait_common_seq - seq, transit - m, m, b->expected_max_transit_100us - m,
                   b->back_max_transit_100us - m);
        // Example: 7 and 8 were given up, 9 was released and the wait number is 10 when 7 arrives.
        // The wait number returns to 7, the next pass releases 7, treats 8 as a gap again and runs
        // over 9 without sending it a second time.
        self->wait_generate_tick_100us = key;
        self->wait_common_seq = seq;
        expectations_clear_from(self, key);
      }
      continue;
    }
    // No bucket exists for this tick, so a marked number belongs to a different bucket. A notice
    // is not replaced in that case, as the message would then count towards a bucket whose ticks
    // it does not share.
    if (drop_if_repeat(self, p, key, seq, false)) continue;
    if (!list_empty(&self->free_recv_infos)) {
      auto* node = list_first_entry(&self->free_recv_infos, Wrap32Wheel2Node, list);
      list_del(&node->list);
      b = container_of(node, SortModRecvInfo, node);
    } else {
      b = static_cast<SortModRecvInfo*>(calloc(1, sizeof(SortModRecvInfo)));
      if (b == nullptr) {
        LOG_ERROR("%s no memory for a bucket: packets[%u]", self->name, p->id);
        drop(p);
        continue;
      }
    }
    b->node.val = key;
    b->node.list.next = b->node.list.prev = nullptr;
    b->min_generate_tick = b->max_generate_tick = g;
    b->min_transit_100us = b->max_transit_100us = transit;
    b->min_common_seq = b->max_common_seq = seq;
    // A recycled bucket still has old expectation values. With this flag false, prepare overwrites
    // them before the release pass uses them.
    b->is_expected_transit_100us = false;
    b->common_num = 1;
    b->out_common_num = 0;
    hold(self, p, seq);
    // retire_stale may recycle the hinted bucket and recv_info_add may change its neighbours, so
    // the hint must not outlive either.
    self->bucket_hint.b = nullptr;  // the table changes
    // Retiring comes before adding: with the new bucket in the table, a stale wait bucket would no
    // longer be the newest and would stay.
    retire_stale(self, now_tick_100us);
    recv_info_add(self, b, p);
  }
}

bool sort_mod_is_poll_out(const SortMod* self) {
  if (wrap32_wheel2_is_empty(&self->recv_infos_table)) return false;
  const tick32_t newest = self->recv_infos_table.val_max;
  // An older wait bucket means there are buckets still to walk through. In the newest one, work is
  // left until the wait number has passed its last: with numbers 20 to 24, 24 gives true and 25
  // gives false.
  if (wrap32_lt(self->wait_generate_tick_100us, newest)) return true;
  auto* table = const_cast<Wrap32Wheel2*>(&self->recv_infos_table);
  const SortModRecvInfo* n = info_of_item(wrap32_wheel2_get(table, newest));
  return n != nullptr && wrap32_le(self->wait_common_seq, n->max_common_seq);
}

void sort_mod_out(SortMod* self, struct list_head* packets, tick32_t now_tick_100us) {
  const tick32_t now = now_tick_100us;
  SortModRecvInfo* cur =
      wrap32_wheel2_is_empty(&self->recv_infos_table) ? nullptr : bucket_get(self, self->wait_generate_tick_100us);
  while (cur != nullptr) {
    prepare(self, cur);
    // True at once if an earlier pass finished this bucket and stopped for want of a newer one.
    bool advance = wrap32_gt(self->wait_common_seq, cur->max_common_seq);
    // Release within cur: runs of present numbers, gaps given up when overdue.
    while (!advance) {
      seq32_t v;
      // A result of 0 means the wait number is present, and v is the end of the unbroken run that
      // starts there. Example: with 5, 6, 8 and 9 present and 5 awaited, 5 and 6 leave, 7 is a gap
      // with f at 8, and once it is given up 8 and 9 leave.
      if (wrap32_bool_map_find_max_all(&self->is_in, self->wait_common_seq, cur->max_common_seq, true, &v) == 0) {
        release_run(self, cur, v);
        if (wrap32_gt(v + 1, cur->max_common_seq)) {
          advance = true;
          break;
        }
      }
      seq32_t f;
      // The wait number is known to be missing at this point, so the search for the far side of
      // the gap starts one behind it.
      if (wrap32_bool_map_find_min_any(&self->is_in, self->wait_common_seq + 1, cur->max_common_seq, true, &f) != 0) {
        // Cannot happen while the bucket's last number is marked; move on rather than stall.
        self->wait_common_seq = cur->max_common_seq + 1;
        advance = true;
        break;
      }
      uint32_t extra = 0, over = 0;
      if (!gap_is_given_up(self, cur, f, now, &extra, &over)) {
        // The gap is still worth waiting for. Null ends both loops, while the messages already
        // released in this pass still go on to frag_down_in.
        cur = nullptr;
        break;
      }
      give_up(self, cur, nullptr, f, extra, over);
      self->wait_common_seq = f;
    }
    if (cur == nullptr) break;
    // Advance to the next bucket.
    SortModRecvInfo* n = bucket_next(self, key_of(cur));
    // The wait point stays in the finished bucket, so that further messages with ticks in it can
    // follow on directly.
    if (n == nullptr) break;
    if (n->min_common_seq == self->wait_common_seq) {
      LOG_DEBUG("%s wait: generate_tick_100us %u->%u, common_seq %u->%u", self->name, key_of(cur), key_of(n),
                self->wait_common_seq, n->min_common_seq);
    } else {
      uint32_t extra = 0, over = 0;
      // A gap between two buckets is judged by the expectation of the older one, which was
      // prepared in this pass; n is prepared when the loop comes round.
      if (!gap_is_given_up(self, cur, n->min_common_seq, now, &extra, &over)) break;
      give_up(self, cur, n, n->min_common_seq, extra, over);
    }
    self->wait_generate_tick_100us = key_of(n);
    self->wait_common_seq = n->min_common_seq;
    cur = n;
  }
  // Reached on each path, including an empty table or a gap still being waited for, so that
  // whatever was released leaves in the same call.
  frag_down_in(&self->frag_down, &self->out_packets, packets, now);
}
