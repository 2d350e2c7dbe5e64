// router_bench: upstream packets of 10,000 active SNAT flows (the replies coming back from
// the far hosts) through the router's upstream batch (header checks, tuple, tuple table
// look-up, the reverse SNAT rewrite with the flow's cached checksum difference and the
// flow's cached routing decision; forwarding-trie look-ups happen once per flow), against
// the same packets through a naive design: a std::unordered_map tuple table holding the same
// entries (both directions of every flow), the same rewrite, and a linear scan of the same
// 256 forwarding routes for every packet.  One core, same run; both outputs are checked to
// be equal before any figure is printed.  Last line: "router vs naive: N.NNx".
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "VorRouter/VorRouter.h"
#include "VorRouter/tests/router_test_packets.h"

using namespace router_test;

namespace {

constexpr uint32_t kFlows = 10000;
constexpr uint32_t kRoutes = 256;
constexpr int kRounds = 50;
constexpr dev_id_t kFrom = 5;

struct NaiveKey {
  tuple_info t;
  dev_id_t dev;
  bool operator==(const NaiveKey& o) const {
    return o.dev == dev && tuple_info_is_equal(&t, &o.t);
  }
};
struct NaiveHash {
  size_t operator()(const NaiveKey& k) const {
    uint64_t h = (uint64_t{k.t.src_ip} << 32 | k.t.dst_ip) ^ (uint64_t{k.t.src_port} << 16 | k.t.dst_port) * 0x9E3779B97F4A7C15ull;
    return std::hash<uint64_t>()(h ^ k.t.protocol ^ (uint64_t{k.dev} << 48));
  }
};
struct NaiveFlow {
  tuple_info out;
  uint32_t diff;
  dev_id_t dev;  // where the flow's packets in this direction go
};
struct NaiveRoute {
  uint32_t net, mask;  // host order
  int id;
};

int naive_route(const std::vector<NaiveRoute>& routes, in_addr_t dst) {
  uint32_t h = ntohl(dst);
  int best = -1;
  uint32_t best_mask = 0;
  for (const NaiveRoute& r : routes) {
    if ((h & r.mask) == r.net && (best < 0 || r.mask >= best_mask)) {
      best = r.id;
      best_mask = r.mask;
    }
  }
  return best;
}

void naive_rewrite_dst(Packet* p, const NaiveFlow& f) {
  auto* h = iph(p);
  h->daddr = f.out.dst_ip;
  uint8_t* l = l4(p);
  std::memcpy(l + 2, &f.out.dst_port, 2);
  checksum_update(reinterpret_cast<uint16_t*>(l + 16), f.diff);
  h->check = 0;
  h->check = checksum(h, h->ihl * 4u);
}

}  // namespace

struct Batch {
  std::vector<Packet*> sent;
};
Queue8Slot bench_slot(void*) { return Queue8Slot{}; }
void bench_in_up(void* object, struct list_head* packets, Queue8Slot*) {
  auto* b = static_cast<Batch*>(object);
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, packets) {
    list_del(pos);
    b->sent.push_back(list_entry(pos, Packet, list));
  }
}
void bench_down(void*, vor_router_line*, struct list_head*) {}

int main() {
  std::mt19937 rng(99);
  g_info = {};
  g_info.local_dev_id = 1;
  vor_nat_config_default_set(AGG_ROLE_SERVER, inet_addr("10.0.0.0"));
  VorNATConfig config = g_vor_nat_config_default;
  Batch batch;
  VorRouter router;
  VorRouterConfig rc{};
  rc.dev_id = 1;
  rc.endpoint = {&batch, bench_slot, bench_in_up};
  rc.lan_mod = {nullptr, bench_down};
  rc.nat_config = &config;
  rc.lines_num = 1;
  rc.tuple_capacity = 4 * kFlows;
  if (vor_router_construct(&router, &rc, 0) != 0) return 1;
  vor_router_line* line = router.lines[0];
  vor_router_route_table_set(&router, {{0, 0, inet_addr("203.0.113.1")}});

  // The forwarding routes: random prefixes, one of them holding every LAN source.
  std::vector<NaiveRoute> routes;
  routes.push_back({0x0A000000u, 0xFF000000u, 0});
  while (routes.size() < kRoutes) {
    uint32_t len = 8 + rng() % 25;
    uint32_t mask = ~0u << (32 - len);
    uint32_t net = (rng() | 0x80000000u) & mask;  // outside 10/8
    bool dup = false;
    for (const NaiveRoute& r : routes) dup = dup || (r.net == net && r.mask == mask);
    if (!dup) routes.push_back({net, mask, static_cast<int>(routes.size())});
  }
  for (const NaiveRoute& r : routes) {
    VorFIBItem item{};
    item.type = VOR_FIB_DEV;
    item.dev_id = static_cast<dev_id_t>(100 + r.id);
    item.subnet = {htonl(r.net), static_cast<uint32_t>(__builtin_popcount(r.mask))};
    vor_router_add(&router, &item);
  }
  vor_router_apply_queued(&router);

  // Each flow's first packet goes out downstream (SNAT), then its replies come back up.
  std::unordered_map<NaiveKey, NaiveFlow, NaiveHash> naive;
  naive.reserve(4 * kFlows);
  std::vector<PacketSpec> replies;
  static char src[kFlows][16], dst[kFlows][16];
  for (uint32_t i = 0; i < kFlows; i++) {
    snprintf(src[i], 16, "10.%u.%u.%u", 1 + i / 65536, (i / 256) % 256, i % 256);
    snprintf(dst[i], 16, "%u.%u.%u.%u", 1 + static_cast<unsigned>(rng() % 120), static_cast<unsigned>(rng() % 256),
             static_cast<unsigned>(rng() % 256), 1 + static_cast<unsigned>(rng() % 254));
    PacketSpec s{.protocol = IPPROTO_TCP, .src = src[i], .dst = dst[i], .sport = static_cast<uint16_t>(1024 + i % 60000),
                 .dport = 443, .payload = 64, .tcp_flags = TH_ACK, .direct = PACKET_DOWN, .seed = i + 1};
    PacketPtr first = make_packet(s);
    Packet* p = first.get();
    p->conn_key = {kFrom, 1, 0};
    p->tuple1 = get_tuple_from_skb(p);
    p->tuple2 = tuple_invert(&p->tuple1);
    p->tuple_hash1 = get_tuple_hash(&p->tuple1, kFrom);
    tuple_update(p, &line->mt_tuple_info);
    // The entry's position is valid until the next insertion into its bucket.
    tsTupleInfoList* e = tuple_entry_of_packet(&line->mt_tuple_info, p);
    handle_flow_down(line, p);
    if (e == nullptr || e->f_record.f_type != FLOW_SNAT) return 1;
    const tuple_info out = e->f_record.snat_table.tp_snat_out;
    tuple_info back = tuple_invert(&out);
    tuple_info orig = tuple_invert(&e->t_info);
    naive[{e->t_info, kFrom}] = {out, e->cs_diff_dn, 0};
    uint32_t up_diff = 0;
    checksum_diff_add_u32(&up_diff, back.dst_ip, orig.dst_ip);
    checksum_diff_add_u16(&up_diff, back.dst_port, orig.dst_port);
    naive[{back, 1}] = {orig, up_diff, kFrom};
    PacketSpec r = s;
    r.src = dst[i];
    r.dst = "203.0.113.1";
    r.sport = 443;
    r.dport = ntohs(out.src_port);
    r.direct = PACKET_UP;
    r.seed = i + 7;
    replies.push_back(r);
  }
  // Packets come in batches of 64 from a pool whose buffers are reused, as from a packet
  // device: 64 buffers per version, refilled before each batch (outside the timing); the
  // flows' table entries are the cold working set.
  constexpr uint32_t kBatch = 64;
  std::vector<PacketPtr> fast, slow;
  for (uint32_t i = 0; i < kBatch; i++) {
    fast.push_back(make_packet(replies[i]));
    slow.push_back(make_packet(replies[i]));
  }
  std::vector<int> slow_dev(kBatch), slow_route(kBatch);
  long route_sum = 0;
  using clk = std::chrono::steady_clock;
  auto run_fast = [&](uint32_t base) {
    for (uint32_t k = 0; k < kBatch; k++) build_into(fast[k].get(), replies[base + k]);
    batch.sent.clear();
    struct list_head list = LIST_HEAD_INIT(list);
    for (uint32_t k = 0; k < kBatch; k++) list_add_tail(&fast[k]->list, &list);
    auto t0 = clk::now();
    vor_router_handle_up(&router, &list, 0);
    return std::chrono::duration<double>(clk::now() - t0).count();
  };
  auto run_slow = [&](uint32_t base) {
    for (uint32_t k = 0; k < kBatch; k++) build_into(slow[k].get(), replies[base + k]);
    auto t0 = clk::now();
    for (uint32_t k = 0; k < kBatch; k++) {
      Packet* p = slow[k].get();
      auto it = naive.find({get_tuple_from_skb(p), 1});
      naive_rewrite_dst(p, it->second);
      // The naive design routes every packet; a translated reply still goes to its flow's
      // device.
      slow_route[k] = naive_route(routes, iph(p)->daddr);
      slow_dev[k] = it->second.dev;
    }
    double t = std::chrono::duration<double>(clk::now() - t0).count();
    for (int r : slow_route) route_sum += r;
    return t;
  };
  constexpr uint32_t kBatches = kFlows / kBatch;
  // Both versions must agree, packet by packet and device by device.
  for (uint32_t b = 0; b < kBatches; b++) {
    run_fast(b * kBatch);
    run_slow(b * kBatch);
    if (batch.sent.size() != kBatch) {
      fprintf(stderr, "router sent %zu of %u packets\n", batch.sent.size(), kBatch);
      return 1;
    }
    for (uint32_t k = 0; k < kBatch; k++) {
      Packet* f = fast[k].get();
      if (std::memcmp(f->ip_payload, slow[k]->ip_payload, f->ip_payload_len) != 0 || !checksums_ok(f) ||
          f->conn_key.dst != slow_dev[k]) {
        fprintf(stderr, "outputs differ at flow %u\n", b * kBatch + k);
        return 1;
      }
    }
  }
  double best_fast = 1e30, best_slow = 1e30;
  for (int r = 0; r < kRounds; r++) {
    double tf = 0, ts = 0;
    for (uint32_t b = 0; b < kBatches; b++) tf += run_fast(b * kBatch);
    for (uint32_t b = 0; b < kBatches; b++) ts += run_slow(b * kBatch);
    best_fast = std::min(best_fast, tf);
    best_slow = std::min(best_slow, ts);
  }
  printf("flows %u, routes %u, batches of %u, rounds %d (best round each)\n", kFlows, kRoutes, kBatch, kRounds);
  const double packets = double(kBatches) * kBatch;
  printf("router: %.2f Mpps per core\n", packets / best_fast / 1e6);
  printf("naive (unordered_map + linear route scan): %.2f Mpps per core\n", packets / best_slow / 1e6);
  fprintf(stderr, "(naive route sum %ld)\n", route_sum);
  printf("router vs naive: %.2fx\n", best_slow / best_fast);
  vor_router_destruct(&router);
  return 0;
}
