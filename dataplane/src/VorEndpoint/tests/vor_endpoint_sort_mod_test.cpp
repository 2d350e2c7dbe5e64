// SortMod over explicit ticks: release order, gaps given up after the learnt allowance,
// late and repeated numbers, absurd transits, stamps, and two- and three-path traffic across
// the 2^32 wrap of ticks and sequence numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "VorEndpoint/SortMod.h"
#include "endpoint_test_util.h"

using namespace endpoint_test;

namespace {

const VorEndpointConnKey kKey{2, 1, 0};

// A received COMMON message carrying one whole 24-byte payload whose first bytes hold
// `index`.
Packet* make_msg(seq32_t seq, tick32_t generate_tick, tick32_t recv_tick, uint32_t index) {
  Packet* p = packet_new();
  auto* hdr = reinterpret_cast<CommonMsgHdr*>(p->buf + PACKET_TUNNEL_MSG_HDR_OFFSET + TUNNEL_MSG_HDR_LEN);
  memset(hdr, 0, sizeof(*hdr));
  common_msg_hdr_set_src_dev_id(hdr, kKey.src);
  common_msg_hdr_set_dst_dev_id(hdr, kKey.dst);
  common_msg_hdr_set_seq(hdr, seq);
  common_msg_hdr_set_generate_tick_100us(hdr, generate_tick);
  p->common_msg_hdr = hdr;
  p->raw_payload = reinterpret_cast<uint8_t*>(hdr) + COMMON_MSG_HDR_LEN;
  p->raw_payload_len = 24;
  memset(p->raw_payload, 0, 24);
  memcpy(p->raw_payload, &index, 4);
  p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
  p->tunnel_msg_len = 24 + 28;
  p->conn_key = kKey;
  p->recv_tick_100us = recv_tick;
  return p;
}

struct Sort {
  SortMod sort;
  explicit Sort(SortModConfigInfo info = g_sort_mod_config_info_default) {
    SortModConfig config{info, kKey};
    EXPECT_TRUE(sort_mod_config_is_valid(&config));
    EXPECT_TRUE(sort_mod_construct(&sort, &config));
  }
  ~Sort() { sort_mod_destruct(&sort); }
  void in(std::vector<Packet*> msgs, tick32_t now) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    put_all(msgs, &list);
    sort_mod_in(&sort, &list, now);
    EXPECT_TRUE(list_empty(&list));
  }
  // Released payload indices; the payloads are deleted.
  std::vector<uint32_t> out(tick32_t now, std::vector<Packet*>* keep = nullptr) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    sort_mod_out(&sort, &list, now);
    std::vector<uint32_t> idx;
    for (Packet* p : take_all(&list)) {
      idx.push_back(payload_index(p));
      if (keep != nullptr) {
        keep->push_back(p);
      } else {
        packet_delete(p);
      }
    }
    return idx;
  }
};

using V = std::vector<uint32_t>;

TEST(SortMod, DerivedSettings) {
  Sort d;
  EXPECT_EQ(d.sort.back_100us, 5120u);
  EXPECT_EQ(d.sort.max_loss_delay_tick, 1000u);
  EXPECT_EQ(d.sort.reduce_ignore_transit_tick, 200u);
  EXPECT_STREQ(d.sort.name, "conns[2,1,0].sort");
  Sort one({1, 250, 100, 20});
  EXPECT_EQ(one.sort.back_100us, 128u);
  Sort zero({0, 250, 100, 20});
  EXPECT_EQ(zero.sort.back_100us, 0u);
}

TEST(SortMod, ReleasesRunsInOrderAndDropsRepeats) {
  on_worker([] {
    Sort s;
    const tick32_t g = 1024;
    s.in({make_msg(10, g, g + 50, 10)}, g + 50);
    EXPECT_EQ(s.out(g + 50), V{10});
    s.in({make_msg(12, g + 2, g + 52, 12)}, g + 52);
    EXPECT_EQ(s.out(g + 52), V{});
    EXPECT_TRUE(sort_mod_is_poll_out(&s.sort));
    s.in({make_msg(11, g + 1, g + 53, 11)}, g + 53);
    EXPECT_EQ(s.out(g + 53), (V{11, 12}));
    EXPECT_FALSE(sort_mod_is_poll_out(&s.sort));
    // Repeats of a released and of a held number.
    s.in({make_msg(11, g + 1, g + 54, 11), make_msg(14, g + 4, g + 54, 14), make_msg(14, g + 4, g + 55, 14)},
         g + 55);
    EXPECT_EQ(s.sort.stats.repeat, 2u);
    EXPECT_EQ(s.sort.held_num, 1u);
  });
}

// A number refused for backlog at the receiving tunnel arrives as a drop notice: the run
// goes on past it at once (no wait, no loss given up), it is never released, and a notice
// behind the wait point is dropped without moving the wait point back; a rebuilt copy of a
// number still held as a notice replaces it.
TEST(SortMod, BacklogDropNoticeIsNotWaitedFor) {
  on_worker([] {
    Sort s;
    const tick32_t g = 2048;
    auto notice = [](seq32_t seq, tick32_t gen, tick32_t recv) {
      Packet* p = make_msg(seq, gen, recv, 0);
      p->is_backlog_drop = true;
      return p;
    };
    s.in({make_msg(10, g, g + 50, 10)}, g + 50);
    EXPECT_EQ(s.out(g + 50), V{10});
    // 12 and 13 arrive before the notice of 11: a gap, waited for.
    s.in({make_msg(12, g + 2, g + 51, 12), make_msg(13, g + 3, g + 51, 13)}, g + 51);
    EXPECT_EQ(s.out(g + 51), V{});
    s.in({notice(11, g + 1, g + 51)}, g + 51);
    EXPECT_EQ(s.out(g + 51), (V{12, 13}));
    // A notice of 14 before 15: released through without a wait.
    s.in({notice(14, g + 4, g + 54), make_msg(15, g + 5, g + 54, 15)}, g + 54);
    EXPECT_EQ(s.out(g + 54), V{15});
    EXPECT_FALSE(sort_mod_is_poll_out(&s.sort));
    // A notice behind the wait point (its number was given up or released): dropped.
    s.in({notice(3, g, g + 55)}, g + 55);
    EXPECT_EQ(s.out(g + 55), V{});
    // A rebuilt copy of a number still held as a notice takes its place and is released.
    s.in({make_msg(17, g + 7, g + 56, 17), notice(16, g + 6, g + 56)}, g + 56);
    s.in({make_msg(16, g + 6, g + 56, 16)}, g + 56);
    EXPECT_EQ(s.sort.stats.repeat, 0u);
    EXPECT_EQ(s.out(g + 56), (V{16, 17}));
    EXPECT_EQ(s.sort.stats.loss, 0u);
    EXPECT_EQ(s.sort.stats.out_of_order, 0u);
    EXPECT_EQ(s.sort.stats.backlog_drop, 4u);
    EXPECT_EQ(s.sort.stats.out, 6u);
    EXPECT_EQ(s.sort.held_num, 0u);
  });
}

// Path transits 50 and 80: the allowance is the smallest transit plus the spread x 1000 /
// back_scale_m (50 + 30 x 4 = 170); a gap is given up the tick after its next message is
// that old, and everything up to the next gap leaves with it.
TEST(SortMod, GapIsGivenUpAfterTheLearntAllowance) {
  on_worker([] {
    Sort s;
    const tick32_t g = 0xFFFFFF80u;  // the bucket ends at the tick wrap
    const seq32_t q = 0xFFFFFFFEu;   // and the numbers wrap inside it
    s.in({make_msg(q, g, g + 50, 0)}, g + 50);
    s.in({make_msg(q + 1, g + 1, g + 81, 1)}, g + 81);
    EXPECT_EQ(s.out(g + 81), (V{0, 1}));
    // q + 2 is lost; q + 3 and q + 4 arrive.
    s.in({make_msg(q + 3, g + 3, g + 53, 3), make_msg(q + 4, g + 4, g + 54, 4)}, g + 54);
    for (tick32_t now = g + 54; now != g + 3 + 171; now++) {
      ASSERT_EQ(s.out(now), V{}) << now - g;
      ASSERT_TRUE(sort_mod_is_poll_out(&s.sort));
    }
    EXPECT_EQ(s.out(g + 3 + 171), (V{3, 4}));
    EXPECT_EQ(s.sort.stats.loss, 1u);
    EXPECT_EQ(s.sort.stats.lost_num, 1u);
    EXPECT_FALSE(sort_mod_is_poll_out(&s.sort));
    // The given-up number arrives late: the wait point moves back and it leaves once.
    s.in({make_msg(q + 2, g + 2, g + 180, 2)}, g + 180);
    EXPECT_EQ(s.sort.stats.out_of_order, 1u);
    EXPECT_EQ(s.out(g + 180), V{2});
    s.in({make_msg(q + 5, g + 5, g + 181, 5)}, g + 181);
    EXPECT_EQ(s.out(g + 181), V{5});
  });
}

// Held numbers 4096 apart share a slot of the ring: the later ones wait in the wheel, and
// everything still leaves in number order, across the 2^32 wrap of the numbers.
TEST(SortMod, NumbersSharingARingSlotLeaveInOrder) {
  on_worker([] {
    Sort s;
    const tick32_t g = 128 * 100;
    const seq32_t q = 0xFFFFEFF0u;
    s.in({make_msg(q, g, g + 50, 0), make_msg(q + 1, g, g + 50, 1)}, g + 50);
    EXPECT_EQ(s.out(g + 50), (V{0, 1}));
    std::vector<Packet*> held;
    for (uint32_t k : {3u, 4099u, 8195u, 5u, 4101u}) held.push_back(make_msg(q + k, g, g + 55, k));
    s.in(held, g + 55);
    EXPECT_EQ(s.sort.held_num, 5u);
    EXPECT_EQ(s.out(g + 55), V{});
    V got, at;  // released indices, and the ticks after g at which they left
    for (tick32_t now = g + 56; now != g + 2000 && s.sort.held_num != 0; now++) {
      for (uint32_t i : s.out(now)) {
        got.push_back(i);
        at.push_back(now - g);
      }
    }
    EXPECT_EQ(got, (V{3, 5, 4099, 4101, 8195}));
    // Every gap is given up on the time of the message behind it, found in the ring or the
    // wheel alike: all at once, as soon as the allowance has passed.
    EXPECT_EQ(at, V(5, 71));
    EXPECT_EQ(s.sort.held_num, 0u);
    EXPECT_EQ(s.sort.stats.loss, 5u);
    EXPECT_EQ(s.sort.stats.lost_num, 8189u);
  });
}

// A gap before the next bucket is given up the same way, with the earlier bucket's values.
TEST(SortMod, GapBeforeTheNextBucket) {
  on_worker([] {
    Sort s;
    const tick32_t g = 128 * 1000;
    s.in({make_msg(0, g + 100, g + 150, 0), make_msg(1, g + 101, g + 181, 1)}, g + 181);
    EXPECT_EQ(s.out(g + 181), (V{0, 1}));
    // 2 (end of the bucket) is lost; 3 opens the next bucket.
    s.in({make_msg(3, g + 130, g + 180, 3)}, g + 182);
    EXPECT_EQ(s.out(g + 182), V{});
    EXPECT_EQ(s.out(g + 130 + 170), V{});
    EXPECT_EQ(s.out(g + 130 + 171), V{3});
  });
}

TEST(SortMod, TransitAndNumberRanges) {
  on_worker([] {
    Sort s;
    const tick32_t g = 4096;
    s.in({make_msg(100, g, g + 10, 0)}, g + 10);
    // Transit 30000 above the bucket's minimum is accepted, 30001 dropped.
    s.in({make_msg(101, g + 1, g + 1 + 10 + 30001, 1), make_msg(102, g + 2, g + 2 + 10 + 30000, 2)}, g + 40000);
    EXPECT_EQ(s.sort.stats.out_of_range, 1u);
    // A number 16383 above the bucket's minimum is accepted, 16384 dropped.
    s.in({make_msg(100 + 16384, g + 3, g + 20, 3), make_msg(100 + 16383, g + 3, g + 20, 4)}, g + 40000);
    EXPECT_EQ(s.sort.stats.invalid, 1u);
    EXPECT_EQ(s.sort.held_num, 3u);
    // A new bucket more than 30000 ticks after the oldest is refused.
    s.in({make_msg(20000, g + 30100, g + 30110, 5)}, g + 40000);
    EXPECT_EQ(s.sort.stats.invalid, 2u);
    EXPECT_EQ(s.sort.held_num, 3u);
    // So is a new bucket whose number lies more than 2^28 from the wait number.
    s.in({make_msg(100 + (1u << 28) + 1, g + 300, g + 310, 6), make_msg(100 - (1u << 28) - 1, g + 600, g + 610, 7)},
         g + 40000);
    EXPECT_EQ(s.sort.stats.invalid, 4u);
    s.in({make_msg(100 + (1u << 28), g + 300, g + 310, 8)}, g + 40000);
    EXPECT_EQ(s.sort.stats.invalid, 4u);
    EXPECT_EQ(s.sort.held_num, 4u);
  });
}

// The first bucket expects its own largest transit; the next one, whose messages are faster,
// keeps the higher expectation while the slower bucket is inside the look-back window.
TEST(SortMod, ExpectationIsInheritedWhileTheWindowIsWide) {
  on_worker([] {
    Sort s;
    const tick32_t g = 128 * 50;
    s.in({make_msg(0, g, g + 100, 0), make_msg(1, g + 1, g + 1 + 1000, 1)}, g + 1001);
    std::vector<Packet*> kept;
    s.out(g + 1001, &kept);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1]->expected_transit_tick_reduce_end, 1000u);
    EXPECT_EQ(kept[1]->reduce_tick, 0u);
    EXPECT_EQ(kept[1]->expected_send_tick_100us, g + 1 + 1000);
    delete_all(&kept);
    // Next bucket: transit 100 only.  window = 900 x 4 = 3600 > 1000: no excess, E kept.
    s.in({make_msg(2, g + 128, g + 228, 2)}, g + 228);
    s.out(g + 228, &kept);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->expected_transit_tick_reduce_end, 1000u);
    delete_all(&kept);
  });
  on_worker([] {
    // With a narrow window (back_scale_m 999) the excess is reduced inside the bucket.
    Sort s({512, 999, 100, 20});
    const tick32_t g = 128 * 50;
    s.in({make_msg(0, g, g + 100, 0), make_msg(1, g + 1, g + 1 + 1000, 1)}, g + 1001);
    s.out(g + 1001);
    s.in({make_msg(2, g + 128 + 64, g + 128 + 64 + 100, 2)}, g + 300);
    std::vector<Packet*> kept;
    s.out(g + 300, &kept);
    ASSERT_EQ(kept.size(), 1u);
    // window = 900 x 1000 / 999 = 900; excess = 1000 - 200 - 100 - 900 < 0: nothing to reduce.
    EXPECT_EQ(kept[0]->expected_transit_tick_reduce_end, 1000u);
    delete_all(&kept);
  });
}

// Once the slow bucket has left the look-back window (back_ms 1: 128 ticks), the inherited
// expectation is reduced linearly inside the bucket: r = ceil(excess x min(excess, elapsed) /
// span) with excess = 1000 - 200 - 100 - 0 = 700, span 900, elapsed 64 gives 50.
TEST(SortMod, InheritedExpectationIsReducedInsideTheBucket) {
  on_worker([] {
    Sort s({1, 250, 100, 20});
    const tick32_t g = 128 * 100;
    s.in({make_msg(0, g, g + 1000, 0), make_msg(1, g + 128, g + 128 + 100, 1),
          make_msg(2, g + 256 + 64, g + 256 + 64 + 100, 2), make_msg(3, g + 256 + 96, g + 256 + 96 + 100, 3)},
         g + 1000);
    std::vector<Packet*> kept;
    s.out(g + 1000, &kept);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[1]->expected_transit_tick_reduce_end, 1000u);  // inherited, window still wide
    EXPECT_EQ(kept[1]->reduce_tick, 0u);
    EXPECT_EQ(kept[2]->expected_transit_tick_reduce_end, 950u);
    EXPECT_EQ(kept[2]->reduce_tick, 50u);
    EXPECT_EQ(kept[2]->generate_tick_reduce_begin, g + 256 + 64);
    EXPECT_EQ(kept[2]->generate_tick_reduce_end, g + 384);
    EXPECT_EQ(kept[2]->expected_send_tick_100us, g + 256 + 64 + 1000);
    EXPECT_EQ(kept[3]->expected_send_tick_100us, g + 256 + 96 + 975);
    delete_all(&kept);
  });
}

// Untrusted numbers and ticks in any mix (each number sent once, in a scrambled order, with
// wild ticks and now and then a wild number): every message is released at most once or
// dropped, and everything still held is freed with the module (the leak checker watches).
TEST(SortMod, ArbitraryInputReleasesEachMessageAtMostOnce) {
  on_worker([] {
    std::mt19937 rng(77);
    for (int round = 0; round < 20; round++) {
      Sort s;
      std::set<uint32_t> seen;
      std::vector<uint32_t> order(4000);
      for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
      for (uint32_t i = 0; i + 1 < order.size(); i++) {
        std::swap(order[i], order[std::min<size_t>(order.size() - 1, i + rng() % 40)]);
      }
      tick32_t now = rng();
      const seq32_t q = rng();
      const tick32_t g0 = rng();
      const uint32_t spread = round % 2 ? 40000 : 300;
      for (size_t i = 0; i < order.size();) {
        std::vector<Packet*> batch;
        for (int k = std::uniform_int_distribution<int>(0, 3)(rng); k > 0 && i < order.size(); k--, i++) {
          const uint32_t n = order[i];
          const bool wild = std::uniform_int_distribution<int>(0, 50)(rng) == 0;
          const tick32_t g = g0 + n / 4 + std::uniform_int_distribution<uint32_t>(0, spread)(rng);
          batch.push_back(make_msg(wild ? static_cast<seq32_t>(rng()) : q + n, g,
                                   now + std::uniform_int_distribution<uint32_t>(0, spread)(rng), n));
        }
        s.in(batch, now);
        for (uint32_t index : s.out(now)) EXPECT_TRUE(seen.insert(index).second) << index;
        now += std::uniform_int_distribution<uint32_t>(0, 50)(rng);
      }
    }
  });
}

struct Path {
  uint32_t base;
  uint32_t amplitude;  // slow variation
  uint32_t jitter;
};

struct SimResult {
  size_t released = 0;
  size_t expected = 0;
  uint64_t loss = 0;
};

// Traffic over several paths with varying transits, 1% loss, duplicates and a few absurdly
// late messages; ticks and numbers wrap during the run.  Checks exactly-once, order (after
// the first buckets have seen every path), and that no message waits longer than the
// allowance the transits allow.
void simulate(const std::vector<Path>& paths, uint32_t seed) {
  std::mt19937 rng(seed);
  Sort s;
  const uint32_t n = 60000;
  const tick32_t g0 = 0xFFFFFFFFu - 10000;
  const seq32_t q0 = 0xFFFFFFFFu - 12000;
  const uint32_t offset = 0x7FFF0000u;  // the two devices' clocks are unrelated
  std::multimap<tick32_t, Packet*> arrivals;  // by receive tick (offset from t0)
  std::set<uint32_t> lost, absurd;
  std::vector<tick32_t> gen(n);
  uint32_t dups = 0, min_tr = UINT32_MAX, max_tr = 0;
  tick32_t g = g0;
  for (uint32_t i = 0; i < n; i++) {
    g += std::uniform_int_distribution<uint32_t>(0, 2)(rng);
    gen[i] = g;
    if (std::uniform_int_distribution<int>(0, 99)(rng) == 0) {
      lost.insert(i);
      continue;
    }
    const Path& p = paths[std::uniform_int_distribution<size_t>(0, paths.size() - 1)(rng)];
    uint32_t tr = p.base + static_cast<uint32_t>(p.amplitude * (1 + std::sin(i / 2000.0))) +
                  std::uniform_int_distribution<uint32_t>(0, p.jitter)(rng);
    // Absurdly late (3.5 s) while traffic still flows: refused against the live buckets.
    if (i < 20000 && std::uniform_int_distribution<int>(0, 999)(rng) == 0) {
      absurd.insert(i);
      tr += 35000;
    } else {
      min_tr = std::min(min_tr, tr);
      max_tr = std::max(max_tr, tr);
    }
    const tick32_t rel = (g - g0) + tr;
    arrivals.emplace(rel, make_msg(q0 + i, g, g + offset + tr, i));
    if (std::uniform_int_distribution<int>(0, 199)(rng) == 0 && !absurd.count(i)) {
      const uint32_t later = std::uniform_int_distribution<uint32_t>(0, 30)(rng);
      arrivals.emplace(rel + later, make_msg(q0 + i, g, g + offset + tr + later, i));
      dups++;
    }
  }
  const uint32_t allowance = min_tr + (max_tr - min_tr) * 1000 / 250 + 1;
  std::vector<uint32_t> order;
  std::vector<Packet*> released;
  std::set<uint32_t> seen;
  uint32_t late = 0;
  const tick32_t end = (g - g0) + 50000;
  auto it = arrivals.begin();
  for (tick32_t rel = 0; rel != end; rel++) {
    const tick32_t now = g0 + offset + rel;
    std::vector<Packet*> batch;
    for (; it != arrivals.end() && it->first == rel; ++it) batch.push_back(it->second);
    if (!batch.empty()) s.in(batch, now);
    if (!batch.empty() || sort_mod_is_poll_out(&s.sort)) {
      s.out(now, &released);
      for (Packet* p : released) {
        const uint32_t i = payload_index(p);
        EXPECT_TRUE(seen.insert(i).second) << "released twice: " << i;
        EXPECT_FALSE(lost.count(i) || absurd.count(i)) << i;
        const uint32_t waited = now - (gen[i] + offset);
        if (waited > allowance) late++;
        order.push_back(i);
        EXPECT_EQ(p->generate_tick, gen[i]);
      }
      delete_all(&released);
    }
  }
  EXPECT_EQ(late, 0u) << "allowance " << allowance;
  // Everything that arrived sound was released.
  EXPECT_EQ(seen.size(), n - lost.size() - absurd.size());
  // In sequence order once the first buckets know every path.
  uint32_t disorder = 0;
  for (size_t k = 1; k < order.size(); k++) {
    if (order[k] < order[k - 1] && order[k] > 400) disorder++;
  }
  EXPECT_EQ(disorder, 0u);
  EXPECT_EQ(s.sort.stats.repeat, dups);
  EXPECT_EQ(s.sort.stats.out_of_range + s.sort.stats.invalid, absurd.size());
  EXPECT_GE(s.sort.stats.loss, 1u);
  EXPECT_EQ(s.sort.held_num, 0u);
}

TEST(SortMod, TwoPathsAcrossTheWrap) {
  on_worker([] { simulate({{30, 10, 5}, {90, 20, 10}}, 1); });
}

TEST(SortMod, ThreePathsAcrossTheWrap) {
  on_worker([] { simulate({{20, 5, 3}, {60, 15, 8}, {150, 30, 20}}, 2); });
}

// Steady transits of 30 and 90 ticks: once the slower path is learnt, every payload leaves
// at its generate tick plus the same expected transit, so the generated spacing is kept.
TEST(SortMod, SendTicksKeepTheGeneratedSpacing) {
  on_worker([] {
    Sort s;
    std::mt19937 rng(5);
    const tick32_t g0 = 0xFFFFF000u;
    std::multimap<tick32_t, Packet*> arrivals;
    tick32_t g = g0;
    for (uint32_t i = 0; i < 5000; i++) {
      g += std::uniform_int_distribution<uint32_t>(1, 3)(rng);
      const uint32_t tr = (i % 2) ? 30 : 90;
      arrivals.emplace(g + tr - g0, make_msg(i, g, g + tr, i));
    }
    std::vector<Packet*> all;
    auto it = arrivals.begin();
    for (tick32_t now = g0; now != g + 200; now++) {
      std::vector<Packet*> batch;
      for (; it != arrivals.end() && it->first == now - g0; ++it) batch.push_back(it->second);
      if (!batch.empty()) s.in(batch, now);
      s.out(now, &all);
    }
    ASSERT_EQ(all.size(), 5000u);
    uint32_t checked = 0;
    for (size_t k = 1; k < all.size(); k++) {
      if (payload_index(all[k - 1]) < 200) continue;
      ASSERT_EQ(all[k]->expected_send_tick_100us - all[k - 1]->expected_send_tick_100us,
                all[k]->generate_tick - all[k - 1]->generate_tick)
          << k;
      checked++;
    }
    EXPECT_GT(checked, 4000u);
    delete_all(&all);
  });
}

}  // namespace
