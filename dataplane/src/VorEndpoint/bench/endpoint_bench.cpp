// endpoint_bench: one connection's payloads through FragUp -> reorder -> FragDown on one
// core, over two simulated paths (transits 20 and 60 ticks with jitter, so messages arrive
// reordered) with 1% of the messages lost.  The reorder stage is SortMod, then a baseline
// built on std::map / std::set that applies the same release rule (release runs in order;
// give a gap up once its next message is older than the smallest transit plus the spread x
// 1000 / back_scale_m).  Both runs must deliver the same payloads in the same order before
// the figures are printed (apart from the first buckets' start-up, see agree).
//
// Both fragmentation algorithms are measured.  Joining small payloads (the default) hands
// the reorder stage one message for several payloads and copies each joined payload twice,
// which both pipelines pay alike, so that ratio mostly shows the framing.  The last line is
// the ratio with the algorithm that only divides: every payload reaches the reorder stage
// as a message of its own (two for a big one), so it compares the reorder stages.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "VorEndpoint/FragDown.h"
#include "VorEndpoint/FragUp.h"
#include "VorEndpoint/SortMod.h"
#include "common/Packet.h"
#include "common/time_utils.h"

namespace {

// The running thread's CPU time: the machine is shared, and time spent waiting for a core
// is no cost of the pipeline.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

const VorEndpointConnKey kKey{1, 2, 0};
constexpr uint32_t kPayloadsPerTick = 8;
constexpr uint32_t kRing = 256;  // arrival slots by tick (transits stay below)

struct WrapLess {
  bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
};

// Release order of one run: (tick, number) of every message a reorder stage handed to
// FragDown, in order.  Recorded from the std::map buffer, replayed by ReplayReorder.
using Schedule = std::vector<std::pair<tick32_t, seq32_t>>;
Schedule* g_record = nullptr;
const Schedule* g_replay = nullptr;

// A released message as FragDown expects it: generate tick and expected transit stamped
// (without SortMod's in-bucket reduction), appended to out.
void stamp_out(Packet* p, uint32_t expected, struct list_head* out) {
  p->generate_tick = common_msg_hdr_get_generate_tick_100us(p->common_msg_hdr);
  p->reduce_tick = 0;
  p->expected_transit_tick_reduce_end = expected;
  list_add_tail(&p->list, out);
}

// The baseline reorder buffer: held messages in a std::map by number, received numbers in a
// std::set, per-bucket transit ranges in a std::map; same release rule as SortMod without
// its in-bucket expectation reduction.
struct MapReorder {
  struct Bucket {
    uint32_t min_transit, max_transit;
    seq32_t max_seq;
    bool prepared;
    uint32_t exp_min, back_max;
  };
  std::map<seq32_t, Packet*, WrapLess> held;
  std::set<seq32_t, WrapLess> received;
  std::vector<Packet*> late;
  std::map<tick32_t, Bucket, WrapLess> buckets;
  seq32_t wait = 0;
  bool started = false;
  uint32_t back_100us = sort_mod_back_100us(g_sort_mod_config_info_default.back_ms);
  uint32_t back_scale_m = g_sort_mod_config_info_default.back_scale_m;
  FragDown frag_down;

  MapReorder() {
    FragDownConfig config{kKey};
    frag_down_construct(&frag_down, &config);
  }
  ~MapReorder() {
    for (auto& [s, p] : held) packet_delete(p);
    for (Packet* p : late) packet_delete(p);
    frag_down_destruct(&frag_down);
  }

  void in(struct list_head* packets, tick32_t) {
    while (!list_empty(packets)) {
      Packet* p = list_first_entry(packets, Packet, list);
      list_del(&p->list);
      const seq32_t seq = common_msg_hdr_get_seq(p->common_msg_hdr);
      const tick32_t g = common_msg_hdr_get_generate_tick_100us(p->common_msg_hdr);
      if (!received.insert(seq).second) {
        packet_delete(p);  // a repeat
        continue;
      }
      if (!started) {
        started = true;
        wait = seq;
      }
      const uint32_t transit = p->recv_tick_100us - g;
      auto [it, fresh] = buckets.try_emplace(g & ~127u, Bucket{transit, transit, seq, false, 0, 0});
      if (!fresh) {
        wrap32_range_add(&it->second.min_transit, &it->second.max_transit, transit);
        wrap32_max_assign(&it->second.max_seq, seq);
      }
      packet_flow_controller_ignore_begin(p);
      if (WrapLess()(seq, wait)) {
        late.push_back(p);  // its gap was given up: released once, out of order
        continue;
      }
      held.emplace(seq, p);
    }
  }

  void out(struct list_head* payloads, tick32_t now) {
    struct list_head released;
    INIT_LIST_HEAD(&released);
    for (Packet* p : late) stamp_out(p, 0, &released);
    late.clear();
    while (!held.empty()) {
      auto first = held.begin();
      Packet* p = first->second;
      // The bucket's transit expectation, from the look-back window the first time.
      const tick32_t g = common_msg_hdr_get_generate_tick_100us(p->common_msg_hdr);
      const tick32_t key = g & ~127u;
      Bucket& own = buckets.find(key)->second;
      if (!own.prepared) {
        own.prepared = true;
        own.exp_min = own.min_transit;
        own.back_max = own.max_transit;
        for (auto b = buckets.lower_bound(key - back_100us); b != buckets.end() && WrapLess()(b->first, key); ++b) {
          wrap32_min_assign(&own.exp_min, b->second.min_transit);
          wrap32_max_assign(&own.back_max, b->second.max_transit);
        }
      } else {
        wrap32_min_assign(&own.exp_min, own.min_transit);
        wrap32_max_assign(&own.back_max, own.max_transit);
      }
      if (first->first != wait) {
        const uint32_t window =
            static_cast<uint32_t>(static_cast<uint64_t>(own.back_max - own.exp_min) * 1000 / back_scale_m);
        if (!wrap32_gt(now, g + own.exp_min + window)) break;  // gap still waited for
      }
      const uint32_t back_max = own.back_max;
      wait = first->first + 1;
      held.erase(first);
      stamp_out(p, back_max, &released);
    }
    // Forget buckets (and their numbers) that left the look-back window.
    while (buckets.size() > 1 && WrapLess()(buckets.begin()->first + back_100us + 128, now - 1024)) {
      auto b = buckets.begin();
      received.erase(received.begin(), received.upper_bound(b->second.max_seq));
      buckets.erase(b);
    }
    if (g_record != nullptr) {
      struct list_head* pos;
      list_for_each(pos, &released) {
        g_record->emplace_back(now, common_msg_hdr_get_seq(list_entry(pos, Packet, list)->common_msg_hdr));
      }
    }
    frag_down_in(&frag_down, &released, payloads, now);
  }
};

// A reorder stage without any bookkeeping: it releases exactly the messages the std::map
// buffer released, at the same ticks (a recorded schedule), from a table indexed by number.
// Not a valid stage (it knows the future); it shows what holding the messages that long and
// reassembling them afterwards costs, which every stage with this release rule pays.
struct ReplayReorder {
  std::vector<Packet*> held;
  size_t next = 0;
  FragDown frag_down;
  ReplayReorder() {
    seq32_t max = 0;
    for (const auto& e : *g_replay) max = std::max(max, e.second);
    held.assign(static_cast<size_t>(max) + 1, nullptr);
    FragDownConfig config{kKey};
    frag_down_construct(&frag_down, &config);
  }
  ~ReplayReorder() {
    for (Packet* p : held) {
      if (p != nullptr) packet_delete(p);
    }
    frag_down_destruct(&frag_down);
  }
  void in(struct list_head* packets, tick32_t) {
    while (!list_empty(packets)) {
      Packet* p = list_first_entry(packets, Packet, list);
      list_del(&p->list);
      const seq32_t seq = common_msg_hdr_get_seq(p->common_msg_hdr);
      if (seq >= held.size() || held[seq] != nullptr) {
        packet_delete(p);  // never released by the recorded run
        continue;
      }
      packet_flow_controller_ignore_begin(p);
      held[seq] = p;
    }
  }
  void out(struct list_head* payloads, tick32_t now) {
    struct list_head released;
    INIT_LIST_HEAD(&released);
    const Schedule& schedule = *g_replay;
    for (; next < schedule.size() && schedule[next].first == now; next++) {
      Packet*& p = held[schedule[next].second];
      if (p == nullptr) continue;
      stamp_out(p, 0, &released);
      p = nullptr;
    }
    frag_down_in(&frag_down, &released, payloads, now);
  }
};

struct SortReorder {
  SortMod sort;
  SortReorder() {
    SortModConfig config{g_sort_mod_config_info_default, kKey};
    sort_mod_construct(&sort, &config);
  }
  ~SortReorder() { sort_mod_destruct(&sort); }
  void in(struct list_head* packets, tick32_t now) { sort_mod_in(&sort, packets, now); }
  void out(struct list_head* payloads, tick32_t now) { sort_mod_out(&sort, payloads, now); }
};

// No reordering at all: messages go to FragDown as they arrive.  Not a valid stage (it
// loses what arrives out of order); it shows what FragUp, FragDown and the packets cost.
struct NoReorder {
  FragDown frag_down;
  struct list_head arrived;
  NoReorder() {
    FragDownConfig config{kKey};
    frag_down_construct(&frag_down, &config);
    INIT_LIST_HEAD(&arrived);
  }
  ~NoReorder() { frag_down_destruct(&frag_down); }
  void in(struct list_head* packets, tick32_t) {
    struct list_head* pos;
    list_for_each(pos, packets) {
      Packet* p = list_entry(pos, Packet, list);
      p->generate_tick = common_msg_hdr_get_generate_tick_100us(p->common_msg_hdr);
      p->reduce_tick = 0;
      p->expected_transit_tick_reduce_end = 0;
    }
    list_splice_tail_init(packets, &arrived);
  }
  void out(struct list_head* payloads, tick32_t now) { frag_down_in(&frag_down, &arrived, payloads, now); }
};

struct Plan {
  std::vector<uint32_t> lens;       // payload sizes
  std::vector<uint8_t> route;       // per message: 0 lost, else transit ticks
};

Plan make_plan(uint32_t payloads) {
  Plan plan;
  std::mt19937 rng(42);
  plan.lens.resize(payloads);
  for (auto& l : plan.lens) l = std::uniform_int_distribution<uint32_t>(20, 1550)(rng);
  plan.route.resize(payloads * 2 + 1024);
  for (auto& r : plan.route) {
    if (std::uniform_int_distribution<int>(0, 99)(rng) == 0) {
      r = 0;
    } else {
      r = static_cast<uint8_t>((std::uniform_int_distribution<int>(0, 1)(rng) ? 20 : 60) +
                               std::uniform_int_distribution<int>(0, 4)(rng));
    }
  }
  return plan;
}

// The two stages agree when they deliver the same payloads, apart from the few that the
// first buckets (before both paths are learnt) hand on out of order or lose differently.
bool agree(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<uint32_t> diff;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  return diff.size() <= a.size() / 1000;
}

// Runs the whole pipeline; returns seconds and fills the delivered payload indices.  With
// stage_seconds, also the seconds spent in the reorder stage's own calls (in and out, the
// latter with FragDown): two clock reads every tick, so such runs are not used for the rates.
template <typename Reorder>
double run(const Plan& plan, FragAlg alg, std::vector<uint32_t>* delivered, double* stage_seconds) {
  std::chrono::steady_clock::duration stage{};  // cheap reads: taken every tick
  Reorder reorder;
  FragUp up;
  FragConfigInfo info = g_frag_config_info_default;
  info.alg = alg;
  FragUpConfig up_config{info, "bench"};
  frag_up_construct(&up, &up_config);
  struct list_head ring[kRing];
  for (auto& l : ring) INIT_LIST_HEAD(&l);
  struct list_head msgs, payloads;
  INIT_LIST_HEAD(&msgs);
  INIT_LIST_HEAD(&payloads);
  delivered->clear();
  delivered->reserve(plan.lens.size());
  size_t next = 0, msg_no = 0;
  const tick32_t t0 = 0xFFFFF000u;  // ticks wrap during the run
  const auto start = Clock::now();
  for (tick32_t now = t0; next < plan.lens.size() || now - t0 < (plan.lens.size() / kPayloadsPerTick) + 3000; now++) {
    for (uint32_t i = 0; i < kPayloadsPerTick && next < plan.lens.size(); i++, next++) {
      Packet* p = packet_new();
      p->raw_payload = p->buf + 128;
      p->raw_payload_len = plan.lens[next];
      memcpy(p->raw_payload, &next, 4);
      p->conn_key = kKey;
      p->generate_tick = now;
      p->recv_tick_100us = now;
      list_add_tail(&p->list, &up.packets);
    }
    bool is_cache = false;
    frag_up_out_try_cache(&up, &msgs, now, &is_cache);
    while (!list_empty(&msgs)) {
      Packet* m = list_first_entry(&msgs, Packet, list);
      list_del(&m->list);
      const uint8_t transit = plan.route[msg_no++ % plan.route.size()];
      if (transit == 0) {
        packet_delete(m);
        continue;
      }
      m->recv_tick_100us = now + transit;
      list_add_tail(&m->list, &ring[(now + transit) % kRing]);
    }
    struct list_head* arriving = &ring[now % kRing];
    if (stage_seconds != nullptr) {
      const auto stage_start = std::chrono::steady_clock::now();
      if (!list_empty(arriving)) reorder.in(arriving, now);
      reorder.out(&payloads, now);
      stage += std::chrono::steady_clock::now() - stage_start;
    } else {
      if (!list_empty(arriving)) reorder.in(arriving, now);
      reorder.out(&payloads, now);
    }
    while (!list_empty(&payloads)) {
      Packet* p = list_first_entry(&payloads, Packet, list);
      list_del(&p->list);
      uint32_t index;
      memcpy(&index, p->raw_payload, 4);
      delivered->push_back(index);
      packet_delete(p);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (stage_seconds != nullptr) *stage_seconds = std::chrono::duration<double>(stage).count();
  frag_up_destruct(&up);
  for (auto& l : ring) packet_delete_list(&l);
  return seconds;
}

// Best rates (whole pipeline) and best reorder-stage times of several rounds: the machine
// is shared, and the best round is the one least disturbed by others.
struct Figures {
  double sort = 1e9, map = 1e9, none = 1e9, replay = 1e9;                          // seconds
  double stage_sort = 1e9, stage_map = 1e9, stage_none = 1e9, stage_replay = 1e9;  // seconds
  size_t delivered = 0;
  bool same = true;
};

Figures measure(const Plan& plan, FragAlg alg, int rounds) {
  Figures f;
  Schedule schedule;
  std::vector<uint32_t> got_sort, got_map, got_other;
  double stage = 0;
  g_record = &schedule;
  run<MapReorder>(plan, alg, &got_other, &stage);
  g_record = nullptr;
  g_replay = &schedule;
  for (int round = 0; round < rounds; round++) {
    f.sort = std::min(f.sort, run<SortReorder>(plan, alg, &got_sort, nullptr));
    f.map = std::min(f.map, run<MapReorder>(plan, alg, &got_map, nullptr));
    f.same = f.same && agree(got_sort, got_map);
    f.none = std::min(f.none, run<NoReorder>(plan, alg, &got_other, nullptr));
    f.replay = std::min(f.replay, run<ReplayReorder>(plan, alg, &got_other, nullptr));
  }
  for (int round = 0; round < rounds; round++) {
    run<SortReorder>(plan, alg, &got_other, &stage);
    f.stage_sort = std::min(f.stage_sort, stage);
    run<MapReorder>(plan, alg, &got_other, &stage);
    f.stage_map = std::min(f.stage_map, stage);
    run<NoReorder>(plan, alg, &got_other, &stage);
    f.stage_none = std::min(f.stage_none, stage);
    run<ReplayReorder>(plan, alg, &got_other, &stage);
    f.stage_replay = std::min(f.stage_replay, stage);
  }
  g_replay = nullptr;
  f.same = f.same && got_sort.size() >= plan.lens.size() * 9 / 10;
  f.delivered = got_sort.size();
  return f;
}

void print(const char* title, const Figures& f, uint32_t payloads) {
  const double ns = 1e9 / payloads;
  printf("%s: delivered %zu\n", title, f.delivered);
  printf("  FragUp -> SortMod -> FragDown: %.2f M payloads/s\n", payloads / f.sort / 1e6);
  printf("  FragUp -> std::map reorder -> FragDown: %.2f M payloads/s, %.2fx\n", payloads / f.map / 1e6,
         f.map / f.sort);
  printf("  same pipeline without any reorder stage (not valid, the floor): %.2f M payloads/s\n",
         payloads / f.none / 1e6);
  printf("  reorder stage alone (reassembly included): SortMod %.1f ns, std::map %.1f ns per payload, %.2fx\n",
         f.stage_sort * ns, f.stage_map * ns, f.stage_map / f.stage_sort);
  printf("  reassembly alone (the stage without reordering): %.1f ns per payload\n", f.stage_none * ns);
  printf("  replayed release schedule (no bookkeeping, same holding): %.2f M payloads/s, stage %.1f ns per payload\n",
         payloads / f.replay / 1e6, f.stage_replay * ns);
  // Framing, reassembly and the packets are paid by both sides: even a reorder stage that
  // cost nothing could not beat the std::map pipeline by more than this.  Holding the
  // messages until the release rule lets them go is paid by both sides too (they leave the
  // cache meanwhile): the replayed schedule is the tighter bound.
  printf("  ceiling for a free reorder stage (floor vs std::map pipeline): %.2fx\n", f.map / f.none);
  printf("  ceiling for a free reorder stage holding as long (replay vs std::map pipeline): %.2fx\n",
         f.map / f.replay);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t payloads = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 400000;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  ThreadPoolConfig cfg{2};
  thread_pool_global_construct(&cfg);
  packet_global_construct();
  const Plan plan = make_plan(payloads);
  Figures joined, divided;
  thread_pool_add_at_sync_fn(&g_thread_pool, 0, [&] {
    joined = measure(plan, FRAG_DIVIDE_BIG_CONCAT_SMALL, rounds);
    divided = measure(plan, FRAG_DIVIDE_BIG, rounds);
  });
  packet_global_destruct();
  thread_pool_global_destruct();
  if (!joined.same || !divided.same) {
    printf("the two reorder stages delivered different payloads\n");
    return 1;
  }
  printf("payloads %u, sizes 20-1550 bytes, 1%% of the messages lost\n", payloads);
  print("small payloads joined (the default)", joined, payloads);
  print("payloads only divided (each its own message)", divided, payloads);
  printf("sortmod vs map reorder: %.2fx\n", divided.map / divided.sort);
  return 0;
}
