// The router in-process on a worker pool: longest-prefix match against a linear reference,
// route addition, replacement and refusal, the upstream decisions (TUN, DEV, MULTICAST, no
// route, backlog), connection ids, the downstream checks, and SNAT through both paths.
#include "VorRouter/VorRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "VorRouter/tests/router_test_packets.h"
#include "VorRouter/tests/router_test_pool.h"
#include "common/time_utils.h"

using namespace router_test;

namespace {

constexpr dev_id_t kOwn = 1;
// The roles by value: the global configuration's header and the thread pool's both define
// ThreadPoolConfig, so this test sees only the former's opaque AggRole.
const AggRole AGG_ROLE_CLIENT = static_cast<AggRole>(0);
const AggRole AGG_ROLE_SERVER = static_cast<AggRole>(1);

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(2, false));

struct Sent {
  VorEndpointConnKey key;
  in_addr_t src, dst;
  uint16_t sport, dport;
  tick32_t tick;  // generate_tick
};

// A router between two recording sinks; the LAN sink runs the LAN side's per-packet steps.
struct RouterFixture : ::testing::Test {
  VorNATConfig nat{};
  VorRouter router;
  std::vector<Sent> up_sent;
  std::vector<Sent> down_sent;
  std::vector<std::vector<uint8_t>> up_bytes, down_bytes;  // the packets as sent
  uint32_t up_calls = 0;
  std::atomic<size_t> up_count{0}, down_count{0};  // for waiting on an active router
  std::vector<uint64_t> named;                      // the devices the routes name, as last told
  uint32_t named_calls = 0;

  static Sent record(Packet* p) {
    Sent s{p->conn_key, iph(p)->saddr, iph(p)->daddr, 0, 0, p->generate_tick};
    if (iph(p)->protocol == IPPROTO_TCP || iph(p)->protocol == IPPROTO_UDP) {
      s.sport = rd16(l4(p));
      s.dport = rd16(l4(p) + 2);
    }
    return s;
  }
  static Queue8Slot no_slot(void*) { return Queue8Slot{}; }
  static void named_set(void* object, const uint64_t* words) {
    auto* f = static_cast<RouterFixture*>(object);
    f->named.assign(words, words + VOR_ROUTER_DEV_ID_WORDS);
    f->named_calls++;
  }
  bool IsNamed(uint32_t d) const { return !named.empty() && ((named[d / 64] >> (d % 64)) & 1); }
  static void in_up(void* object, struct list_head* packets, Queue8Slot*) {
    auto* f = static_cast<RouterFixture*>(object);
    f->up_calls++;
    struct list_head* pos;
    list_for_each(pos, packets) {
      Packet* p = list_entry(pos, Packet, list);
      EXPECT_TRUE(checksums_ok(p));
      f->up_sent.push_back(record(p));
      f->up_bytes.emplace_back(p->ip_payload, p->ip_payload + p->ip_payload_len);
      f->up_count++;
    }
    packet_delete_list(packets);
  }
  static void send_list(void*, vor_router_line* line, struct list_head* packets) {
    struct list_head drop = LIST_HEAD_INIT(drop);
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, packets) {
      if (!vor_router_line_down_packet(line, list_entry(pos, Packet, list))) {
        list_del(pos);
        list_add_tail(pos, &drop);
      }
    }
    packet_delete_list(&drop);
  }
  static void down_sink(void* object, vor_router_line* line, struct list_head* packets) {
    auto* f = static_cast<RouterFixture*>(object);
    send_list(object, line, packets);
    struct list_head* pos;
    list_for_each(pos, packets) {
      Packet* p = list_entry(pos, Packet, list);
      f->down_sent.push_back(record(p));
      f->down_bytes.emplace_back(p->ip_payload, p->ip_payload + p->ip_payload_len);
      f->down_count++;
    }
    packet_delete_list(packets);
  }

  void Build(AggRole role, bool multi_conn = false, FlowController2* fc = nullptr, uint32_t tuple_capacity = 1024) {
    g_info = {};
    g_info.local_dev_id = kOwn;
    vor_nat_config_default_set(role, inet_addr("10.0.0.0"));
    nat = g_vor_nat_config_default;
    nat.dnat.rules[0] = {htons(8080), {7, inet_addr("192.168.1.10"), htons(80)}};
    nat.dnat.rules_num = 1;
    VorRouterConfig c{};
    c.info = {false, multi_conn};
    c.dev_id = kOwn;
    c.endpoint = {this, no_slot, in_up};
    c.lan_mod = {this, down_sink};
    c.named_devs = {this, named_set};
    c.up_flow_controller = fc;
    c.nat_config = &nat;
    c.lines_num = 4;
    c.tuple_capacity = tuple_capacity;
    ASSERT_EQ(vor_router_construct(&router, &c, 0), 0);
  }
  void TearDown() override { vor_router_destruct(&router); }

  void Add(VorFIBItemType type, const char* subnet, std::vector<dev_id_t> devs = {}) {
    VorFIBItem item{};
    item.type = type;
    ASSERT_EQ(subnet_from_str(&item.subnet, subnet), 0);
    if (type == VOR_FIB_DEV) {
      item.dev_id = devs.at(0);
    } else {
      item.dev_ids_num = static_cast<uint32_t>(devs.size());
      for (size_t i = 0; i < devs.size(); i++) item.dev_ids[i] = devs[i];
    }
    vor_router_add(&router, &item);
  }

  // Sends the packets upstream (one batch) on the router's worker, at `now` (0: the clock).
  void Up(std::vector<PacketSpec> specs, std::function<void()> before = {}, std::function<void(Packet*)> mangle = {},
          tick32_t now = 0) {
    on_worker([&] {
      if (before) before();
      vor_router_apply_queued(&router);
      struct list_head batch = LIST_HEAD_INIT(batch);
      for (const PacketSpec& s : specs) {
        Packet* p = packet_new();
        ASSERT_NE(p, nullptr);
        build_into(p, s);
        if (mangle) mangle(p);
        list_add_tail(&p->list, &batch);
      }
      vor_router_handle_up(&router, &batch, now != 0 ? now : update_get_now_tick());
    });
  }
  void Down(std::vector<PacketSpec> specs, dev_id_t from, std::function<void(Packet*)> mangle = {}) {
    on_worker([&] {
      vor_router_apply_queued(&router);
      struct list_head batch = LIST_HEAD_INIT(batch);
      for (const PacketSpec& s : specs) {
        Packet* p = packet_new();
        ASSERT_NE(p, nullptr);
        build_into(p, s);
        p->conn_key = {from, kOwn, 0};
        if (mangle) mangle(p);
        list_add_tail(&p->list, &batch);
      }
      vor_router_handle_down(&router, &batch);
    });
  }
  const VorRouterCounters& counters() { return router.lines[0]->counters; }
  // Sends raw IPv4 packets, one batch per direction (from: the sending device downstream).
  void UpRaw(const std::vector<std::vector<uint8_t>>& ips) {
    std::vector<PacketSpec> specs(ips.size());
    size_t i = 0;
    Up(specs, {}, [&](Packet* p) { put_ip(p, ips[i++]); });
  }
  void DownRaw(const std::vector<std::vector<uint8_t>>& ips, dev_id_t from) {
    std::vector<PacketSpec> specs(ips.size());
    size_t i = 0;
    Down(specs, from, [&](Packet* p) { put_ip(p, ips[i++]); });
  }
  static void put_ip(Packet* p, const std::vector<uint8_t>& ip) {
    std::memcpy(p->ip_payload, ip.data(), ip.size());
    p->ip_len = p->ip_payload_len = static_cast<uint32_t>(ip.size());
  }
};

// A whole datagram as bytes.
std::vector<uint8_t> datagram(const PacketSpec& s) {
  PacketPtr p = make_packet(s);
  return {p->ip_payload, p->ip_payload + p->ip_payload_len};
}

// The datagram in fragments: the first carries `first_l4` bytes of the layer-4 part (a
// multiple of 8), the second the rest.
std::vector<std::vector<uint8_t>> fragments(const std::vector<uint8_t>& ip, uint32_t first_l4) {
  const uint32_t hl = 20;
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t off = 0; off < ip.size() - hl; off += first_l4) {
    uint32_t n = std::min<uint32_t>(first_l4, static_cast<uint32_t>(ip.size() - hl - off));
    std::vector<uint8_t> f(ip.begin(), ip.begin() + hl);
    f.insert(f.end(), ip.begin() + hl + off, ip.begin() + hl + off + n);
    auto* h = reinterpret_cast<struct iphdr*>(f.data());
    h->tot_len = htons(static_cast<uint16_t>(f.size()));
    bool more = hl + off + n < ip.size();
    h->frag_off = htons(static_cast<uint16_t>((more ? IP_MF : 0) | (off / 8)));
    h->check = 0;
    h->check = checksum(h, hl);
    out.push_back(f);
    if (!more) break;
  }
  return out;
}

// The receiver's reassembly: one datagram from fragments that must agree on addresses,
// protocol and id, each with a good header checksum.
std::vector<uint8_t> reassemble(const std::vector<std::vector<uint8_t>>& frags) {
  std::vector<uint8_t> ip(frags.at(0).begin(), frags[0].begin() + 20);
  for (const auto& f : frags) {
    EXPECT_EQ(checksum(f.data(), 20), 0);
    EXPECT_EQ(std::memcmp(f.data() + 9, ip.data() + 9, 1), 0);    // protocol
    EXPECT_EQ(std::memcmp(f.data() + 12, ip.data() + 12, 8), 0);  // addresses
    EXPECT_EQ(std::memcmp(f.data() + 4, ip.data() + 4, 2), 0);    // id
    ip.insert(ip.end(), f.begin() + 20, f.end());
  }
  auto* h = reinterpret_cast<struct iphdr*>(ip.data());
  h->tot_len = htons(static_cast<uint16_t>(ip.size()));
  h->frag_off = 0;
  h->check = 0;
  h->check = checksum(h, 20);
  return ip;
}

// The reference: the longest of the routes that hold the address, later routes replacing
// earlier ones of the same prefix.
int linear_lookup(const std::vector<std::pair<uint32_t, uint32_t>>& routes, uint32_t addr) {
  int best = -1;
  for (size_t i = 0; i < routes.size(); i++) {
    uint32_t len = routes[i].second;
    uint32_t mask = len == 0 || len > 32 ? 0 : ~0u << (32 - len);
    if (len > 32 || (addr & mask) != (routes[i].first & mask)) continue;
    if (best < 0 || len >= routes[best].second) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace

TEST(VorTrie, LongestPrefixAgainstLinearReference) {
  std::mt19937 rng(1234);
  for (int table = 0; table < 4; table++) {
    std::vector<std::pair<uint32_t, uint32_t>> routes;
    tsTrie_node* root = new_tree_node();
    std::vector<int> ids(600);
    size_t n = 50 + rng() % 550;
    for (size_t i = 0; i < n; i++) {
      uint32_t len = rng() % 33;
      uint32_t addr = (rng() & 0xFF000000u) | (rng() % 4 == 0 ? rng() : rng() & 0x00FF0000u);
      uint32_t mask = len == 0 ? 0 : ~0u << (32 - len);
      routes.emplace_back(addr & mask, len);
      ids[i] = static_cast<int>(i);
      ip_route_tree_insert(root, htonl(addr), len, &ids[i]);
    }
    // Some prefixes leave again.
    for (size_t i = 0; i < n; i += 7) {
      void* gone = ip_route_tree_remove(root, htonl(routes[i].first), routes[i].second);
      if (gone != nullptr) {
        const auto removed = routes[i];
        for (auto& r : routes)
          if (r == removed) r.second = 99;  // never matches
      }
    }
    for (int k = 0; k < 250000; k++) {
      uint32_t addr = rng();
      if (k % 2 == 0) addr = routes[rng() % n].first | (rng() & 0xFFFF);
      int want = linear_lookup(routes, addr);
      auto* got = static_cast<int*>(ip_route_tree_query(root, htonl(addr)));
      if (want < 0) {
        ASSERT_EQ(got, nullptr) << std::hex << addr;
      } else {
        ASSERT_NE(got, nullptr) << std::hex << addr;
        ASSERT_EQ(routes[*got], routes[want]) << std::hex << addr;
      }
    }
    ip_route_tree_delete(root);
  }
}

TEST_F(RouterFixture, UpstreamDecisionsByRoute) {
  Build(AGG_ROLE_CLIENT);
  Add(VOR_FIB_TUN, "10.8.0.0/16");
  Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
  Add(VOR_FIB_DEV, "10.6.0.1/16", {6});  // host bits: matches, device 0
  Add(VOR_FIB_MULTICAST, "239.0.0.0/8", {2, 3, 4});
  Add(VOR_FIB_DEV, "10.7.0.0/16", {kOwn});  // refused
  Add(VOR_FIB_DEV, "10.5.0.0/16", {9});     // replaces device 5
  Up({{.dst = "10.8.1.5"}, {.dst = "10.8.0.0"}, {.dst = "10.5.3.3"}, {.dst = "10.6.0.9"}, {.dst = "239.1.1.1"},
      {.dst = "10.7.0.1"}, {.dst = "10.99.0.1"}});
  ASSERT_EQ(up_sent.size(), 7u);  // 3 unicast + 3 multicast copies + 10.8.0.0
  EXPECT_EQ(up_sent[0].key.dst, 261);
  EXPECT_EQ(up_sent[1].key.dst, 0);
  EXPECT_EQ(up_sent[2].key.dst, 9);
  EXPECT_EQ(up_sent[3].key.dst, 0);
  EXPECT_EQ(up_sent[4].key.dst, 2);
  EXPECT_EQ(up_sent[5].key.dst, 3);
  EXPECT_EQ(up_sent[6].key.dst, 4);
  for (const Sent& s : up_sent) EXPECT_EQ(s.key.src, kOwn);
  EXPECT_EQ(counters().routes_refused, 1u);
  EXPECT_EQ(counters().routes_replaced, 1u);
  EXPECT_EQ(counters().up_flow_drop, 2u);  // 10.7.0.1 (refused route) and 10.99.0.1
  // A dropped flow stays dropped while its decision lives; an empty batch still reaches
  // the endpoint.
  up_sent.clear();
  Up({{.dst = "10.99.0.1"}});
  Up({});
  EXPECT_TRUE(up_sent.empty());
  EXPECT_EQ(counters().up_flow_drop, 3u);
  EXPECT_EQ(up_calls, 3u);
}

// After each change of the routes the router tells which devices they name: a DEV route's
// device, a MULTICAST route's devices, every host part a TUN route can address; never its
// own device or 0.  These are the far devices that may send to this one through a relay.
TEST_F(RouterFixture, RoutesTellTheDevicesTheyName) {
  Build(AGG_ROLE_CLIENT);
  on_worker([&] { vor_router_apply_queued(&router); });
  EXPECT_EQ(named_calls, 0u);  // nothing changed
  Add(VOR_FIB_DEV, "10.5.0.0/16", {500});
  Add(VOR_FIB_MULTICAST, "239.0.0.0/8", {600, 601});
  Add(VOR_FIB_TUN, "10.8.0.0/24");
  Add(VOR_FIB_DEV, "10.7.0.0/16", {kOwn});  // refused
  on_worker([&] { vor_router_apply_queued(&router); });
  EXPECT_EQ(named_calls, 1u);
  for (uint32_t d : {2u, 255u, 500u, 600u, 601u}) EXPECT_TRUE(IsNamed(d)) << d;
  for (uint32_t d : {0u, uint32_t{kOwn}, 256u, 502u, 65535u}) EXPECT_FALSE(IsNamed(d)) << d;
  // A route that leaves takes its device along; a wide TUN subnet addresses every device.
  VorFIBItem gone{};
  gone.type = VOR_FIB_DEV;
  gone.dev_id = 500;
  ASSERT_EQ(subnet_from_str(&gone.subnet, "10.5.0.0/16"), 0);
  vor_router_delete(&router, &gone);
  on_worker([&] { vor_router_apply_queued(&router); });
  EXPECT_EQ(named_calls, 2u);
  EXPECT_FALSE(IsNamed(500));
  EXPECT_TRUE(IsNamed(600));
  Add(VOR_FIB_TUN, "10.9.0.0/16");
  on_worker([&] { vor_router_apply_queued(&router); });
  for (uint32_t d : {2u, 500u, 65535u}) EXPECT_TRUE(IsNamed(d)) << d;
  for (uint32_t d : {0u, uint32_t{kOwn}}) EXPECT_FALSE(IsNamed(d)) << d;
}

TEST_F(RouterFixture, DropDecisionExpiresAndTheNewRouteCounts) {
  Build(AGG_ROLE_CLIENT);
  Up({{.dst = "10.9.0.1"}});
  EXPECT_EQ(counters().up_flow_drop, 1u);
  Add(VOR_FIB_DEV, "10.9.0.0/16", {4});
  on_worker([&] {
    tick32_t now = update_get_now_tick();
    for (int s = 1; s <= TUPLE_DROP_LIFE_TIME; s++) vor_router_handle_scan(&router, now + s * 10001u);
  });
  Up({{.dst = "10.9.0.1"}});
  ASSERT_EQ(up_sent.size(), 1u);
  EXPECT_EQ(up_sent[0].key.dst, 4);
}

TEST_F(RouterFixture, InvalidAndBacklogDropsAreCounted) {
  FlowController2 fc;
  FlowController2Config fcc{{400}};
  on_worker([&] { flow_controller2_construct(&fc, &fcc); });
  Build(AGG_ROLE_CLIENT, false, &fc);
  Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
  on_worker([&] { vor_router_apply_queued(&router); });
  // Many packets in flight: once the controller has merged the count and handed it back to
  // the worker's slot (bounded wait), it reports a backlog there.
  on_worker([&] { for (int i = 0; i < 2000; i++) flow_controller2_mark(&fc); });
  for (int i = 0; i < 2000 && fc.slots[0].packets_num < 2000; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(fc.slots[0].packets_num, 2000);
  Up({{.dst = "10.5.0.1"}, {.dst = "10.5.0.2"}});
  EXPECT_EQ(counters().up_backlog, 2u);
  on_worker([&] { for (int i = 0; i < 2000; i++) flow_controller2_unmark(&fc); });
  // Not IPv4, zero length, total length beyond the frame.
  on_worker([&] {
    struct list_head batch = LIST_HEAD_INIT(batch);
    for (int k = 0; k < 3; k++) {
      Packet* p = packet_new();
      build_into(p, {.dst = "10.5.0.1"});
      if (k == 0) iph(p)->version = 6;
      if (k == 1) iph(p)->tot_len = 0;
      if (k == 2) p->ip_len -= 1;
      list_add_tail(&p->list, &batch);
    }
    vor_router_handle_up(&router, &batch, update_get_now_tick());
  });
  EXPECT_EQ(counters().up_invalid, 3u);
  EXPECT_TRUE(up_sent.empty());
  flow_controller2_destruct(&fc);
}

TEST_F(RouterFixture, ConnectionIdsFollowTheTuple) {
  Build(AGG_ROLE_CLIENT, true);
  Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
  std::vector<PacketSpec> specs;
  for (uint16_t i = 0; i < 16; i++) specs.push_back({.dst = "10.5.0.1", .sport = static_cast<uint16_t>(1000 + i)});
  Up(specs);
  Up(specs);
  ASSERT_EQ(up_sent.size(), 32u);
  std::set<uint8_t> ids;
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(up_sent[i].key.conn_id, up_sent[i + 16].key.conn_id);
    EXPECT_LT(up_sent[i].key.conn_id, 8);
    ids.insert(up_sent[i].key.conn_id);
  }
  EXPECT_GT(ids.size(), 1u);
}

TEST_F(RouterFixture, SnatThroughBothPaths) {
  Build(AGG_ROLE_SERVER);
  router.lines[0]->enable_conn_multi_thread = false;
  vor_router_route_table_set(&router, {{0, 0, inet_addr("192.0.2.1")}});
  vor_router_route_table_set(&router, {{0, 0, inet_addr("203.0.113.1")}});  // only the newest counts
  Down({{.protocol = IPPROTO_TCP, .src = "10.1.1.1", .dst = "93.184.216.34", .sport = 40000, .dport = 443}}, 5);
  ASSERT_EQ(down_sent.size(), 1u);
  EXPECT_EQ(down_sent[0].src, inet_addr("203.0.113.1"));
  uint16_t port = down_sent[0].sport;
  EXPECT_GE(port, 12000);
  EXPECT_LE(port, 21499);  // line 0's share with four lines
  Up({{.protocol = IPPROTO_TCP, .src = "93.184.216.34", .dst = "203.0.113.1", .sport = 443, .dport = port,
       .tcp_flags = TH_SYN | TH_ACK}});
  ASSERT_EQ(up_sent.size(), 1u);
  EXPECT_EQ(up_sent[0].key.dst, 5);
  EXPECT_EQ(up_sent[0].dst, inet_addr("10.1.1.1"));
  EXPECT_EQ(up_sent[0].dport, 40000);
  // A downstream packet with a broken checksum is dropped and counted.
  router.enable_down_l4_checksum = true;
  Down({{.protocol = IPPROTO_UDP, .src = "10.1.1.1", .dst = "8.8.8.8"}}, 5,
       [](Packet* p) { l4(p)[6] ^= 0x55; });
  EXPECT_EQ(counters().down_invalid, 1u);
  EXPECT_EQ(down_sent.size(), 1u);
}

// A new downstream flow that a full tuple table refuses gets no translation: where SNAT would
// apply it is dropped and counted, never sent on with its inner source address; a flow that
// needs no translation goes on as before, and known flows keep their translation.
TEST_F(RouterFixture, FullTableDropsANewFlowThatNeedsTranslation) {
  const char* outer = "203.0.113.1";
  struct Case {
    const char* name;
    AggRole role;  // a server translates every destination, a client none
    bool sent;
  };
  const Case cases[] = {{"snat", AGG_ROLE_SERVER, false}, {"no nat", AGG_ROLE_CLIENT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) vor_router_destruct(&router);  // the previous case's
    down_sent.clear();
    Build(c.role, false, nullptr, 8);
    vor_router_route_table_set(&router, {{0, 0, inet_addr(outer)}});
    // Four flows of two entries each fill the table.
    std::vector<PacketSpec> fill;
    for (uint16_t i = 0; i < 4; i++)
      fill.push_back({.src = "10.1.1.1", .dst = "93.184.216.34", .sport = static_cast<uint16_t>(4000 + i)});
    Down(fill, 5);
    ASSERT_EQ(down_sent.size(), 4u);
    ASSERT_EQ(router.lines[0]->mt_tuple_info.used_num, 8u);
    Down({{.src = "10.1.1.1", .dst = "93.184.216.34", .sport = 5000}}, 5);
    EXPECT_EQ(router.lines[0]->mt_tuple_info.refused_cnt, 1u);
    EXPECT_EQ(down_sent.size(), c.sent ? 5u : 4u);
    EXPECT_EQ(counters().down_table_full, c.sent ? 0u : 1u);
    for (const Sent& s : down_sent) EXPECT_EQ(s.src, inet_addr(c.sent ? "10.1.1.1" : outer));
    // A known flow still passes, translated where it was.
    Down({fill[0]}, 5);
    ASSERT_EQ(down_sent.size(), c.sent ? 6u : 5u);
    EXPECT_EQ(down_sent.back().src, down_sent[0].src);
    EXPECT_EQ(down_sent.back().sport, down_sent[0].sport);
  }
}

TEST_F(RouterFixture, DnatForwardsTheOuterPort) {
  Build(AGG_ROLE_SERVER);
  Up({{.protocol = IPPROTO_TCP, .src = "198.51.100.9", .dst = "203.0.113.1", .sport = 5555, .dport = 8080}});
  ASSERT_EQ(up_sent.size(), 1u);
  EXPECT_EQ(up_sent[0].key.dst, 7);
  EXPECT_EQ(up_sent[0].dst, inet_addr("192.168.1.10"));
  EXPECT_EQ(up_sent[0].dport, 80);
  Down({{.protocol = IPPROTO_TCP, .src = "192.168.1.10", .dst = "198.51.100.9", .sport = 80, .dport = 5555,
         .tcp_flags = TH_SYN | TH_ACK}},
       7);
  ASSERT_EQ(down_sent.size(), 1u);
  EXPECT_EQ(down_sent[0].src, inet_addr("203.0.113.1"));
  EXPECT_EQ(down_sent[0].sport, 8080);
}

// Every upstream packet counts in the rate counter; the clock is read within a batch only at
// the packet whose number is the counter's update count, never in a quiet router's batch.
TEST_F(RouterFixture, RateCounterAndOneClockReadPerBatch) {
  Build(AGG_ROLE_CLIENT);
  Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
  std::vector<PacketSpec> specs;
  for (uint16_t i = 0; i < 10; i++) specs.push_back({.dst = "10.5.0.1", .sport = static_cast<uint16_t>(3000 + i)});
  auto batch = [&](tick32_t now) { Up(specs, {}, {}, now); };
  const tick32_t past = update_get_now_tick() - 50000;  // five seconds ago: no clock gives it
  batch(past);
  ASSERT_EQ(up_sent.size(), 10u);
  for (const Sent& s : up_sent) EXPECT_EQ(s.tick, past);
  EXPECT_EQ(router.up_pps_counter.all_value_total, 10u * 1024);
  // At about 12,000 packets per second the clock is read at the third packet.
  speed_counter_add(&router.up_pps_counter, 1200 * 1024, update_get_now_tick());
  const uint32_t at = speed_counter_ps_update_now_num(&router.up_pps_counter);
  ASSERT_EQ(at, 3u);
  up_sent.clear();
  const tick32_t before = update_get_now_tick();
  batch(past);
  ASSERT_EQ(up_sent.size(), 10u);
  for (size_t i = 0; i < up_sent.size(); i++) {
    if (i + 1 < at) {
      EXPECT_EQ(up_sent[i].tick, past) << i;
    } else {
      EXPECT_TRUE(wrap32_ge(up_sent[i].tick, before)) << i;
    }
  }
}

// Fragmented datagrams of an SNAT flow, both ways: the later fragments take the first one's
// addresses and device, and the reassembled datagrams carry correct checksums.
TEST_F(RouterFixture, SnatTranslatesEveryFragmentBothWays) {
  Build(AGG_ROLE_SERVER);
  router.lines[0]->enable_conn_multi_thread = true;
  vor_router_route_table_set(&router, {{0, 0, inet_addr("203.0.113.1")}});
  for (uint8_t protocol : {IPPROTO_UDP, IPPROTO_TCP, IPPROTO_ICMP}) {
    SCOPED_TRACE(protocol);
    up_sent.clear(), up_bytes.clear(), down_sent.clear(), down_bytes.clear();
    const auto id = static_cast<uint16_t>(100 + protocol);
    // Out: a datagram in three fragments, then an unfragmented one of the same flow.
    PacketSpec out{.protocol = protocol, .src = "10.1.1.1", .dst = "93.184.216.34", .sport = id, .dport = 53,
                   .payload = 100, .icmp_type = ICMP_ECHO, .seed = id};
    std::vector<uint8_t> whole = datagram(out);
    auto frags = fragments(whole, 48);
    ASSERT_EQ(frags.size(), 3u);
    DownRaw(frags, 5);
    ASSERT_EQ(down_bytes.size(), 3u);
    std::vector<uint8_t> sent = reassemble(down_bytes);
    auto* h = reinterpret_cast<struct iphdr*>(sent.data());
    EXPECT_EQ(h->saddr, inet_addr("203.0.113.1"));
    EXPECT_EQ(h->daddr, inet_addr("93.184.216.34"));
    {
      PacketPtr p = make_packet({});
      put_ip(p.get(), sent);
      EXPECT_TRUE(checksums_ok(p.get()));
      // The payload is the sender's, byte for byte.
      uint32_t l4h = protocol == IPPROTO_TCP ? 20 : 8;
      EXPECT_EQ(std::memcmp(sent.data() + 20 + l4h, whole.data() + 20 + l4h, whole.size() - 20 - l4h), 0);
    }
    uint16_t port = rd16(sent.data() + 20 + (protocol == IPPROTO_ICMP ? 4 : 0));
    EXPECT_NE(port, id);
    // Back: the reply in fragments, all to the flow's device and connection.
    PacketSpec back{.protocol = protocol, .src = "93.184.216.34", .dst = "203.0.113.1",
                    .sport = static_cast<uint16_t>(protocol == IPPROTO_ICMP ? port : 53),
                    .dport = port, .payload = 160, .tcp_flags = TH_ACK, .icmp_type = ICMP_ECHOREPLY,
                    .seed = static_cast<uint32_t>(id + 1)};
    auto rfrags = fragments(datagram(back), 64);
    ASSERT_EQ(rfrags.size(), 3u);
    UpRaw(rfrags);
    ASSERT_EQ(up_bytes.size(), 3u);
    for (const Sent& s : up_sent) {
      EXPECT_EQ(s.key.dst, 5);
      EXPECT_EQ(s.key.conn_id, up_sent[0].key.conn_id);
    }
    std::vector<uint8_t> got = reassemble(up_bytes);
    h = reinterpret_cast<struct iphdr*>(got.data());
    EXPECT_EQ(h->saddr, inet_addr("93.184.216.34"));
    EXPECT_EQ(h->daddr, inet_addr("10.1.1.1"));
    EXPECT_EQ(rd16(got.data() + 20 + (protocol == IPPROTO_ICMP ? 4 : 2)), id);
    PacketPtr p = make_packet({});
    put_ip(p.get(), got);
    EXPECT_TRUE(checksums_ok(p.get()));
  }
  EXPECT_EQ(router.lines[0]->mt_nat_info->frag_translated_cnt, 12u);
  // Later fragments left no flows of their own: each datagram's flow has its two entries.
  EXPECT_EQ(router.lines[0]->mt_tuple_info.used_num, 6u);
}

// A later fragment whose datagram was not translated takes the tuple path: routed by its
// destination, its addresses untouched.
TEST_F(RouterFixture, LaterFragmentOfAnUntranslatedDatagramIsRouted) {
  Build(AGG_ROLE_CLIENT);
  Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
  auto frags = fragments(datagram({.dst = "10.5.0.1", .payload = 100}), 48);
  UpRaw({frags[2], frags[0], frags[1]});
  ASSERT_EQ(up_bytes.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(up_sent[i].key.dst, 5);
    EXPECT_EQ(up_bytes[i], (std::vector<uint8_t>{frags[(i + 2) % 3]}));
  }
  EXPECT_EQ(router.lines[0]->mt_nat_info->frag_translated_cnt, 0u);
}

// A later fragment that comes before its first one has no translation to follow: where its
// datagram may belong to a translated flow it is dropped (and counted), never sent on with
// the addresses the translation would have replaced.  The first fragment is translated.
TEST_F(RouterFixture, LaterFragmentBeforeItsFirstIsDroppedWhereATranslationMayApply) {
  const char* outer = "203.0.113.1";
  // Downstream, a datagram that SNAT translates (every destination on a server).
  {
    SCOPED_TRACE("snat out");
    Build(AGG_ROLE_SERVER);
    vor_router_route_table_set(&router, {{0, 0, inet_addr(outer)}});
    auto frags = fragments(datagram({.src = "10.1.1.1", .dst = "93.184.216.34", .sport = 4000, .payload = 100}), 48);
    DownRaw({frags[2], frags[1], frags[0]}, 5);
    ASSERT_EQ(down_sent.size(), 1u);
    EXPECT_EQ(down_sent[0].src, inet_addr(outer));
    EXPECT_EQ(router.lines[0]->mt_tuple_info.used_num, 2u);  // the flow's two entries only
    EXPECT_EQ(counters().down_frag_unknown, 2u);
    // Later fragments after the first one follow its translation.
    DownRaw({frags[1], frags[2]}, 5);
    ASSERT_EQ(down_sent.size(), 3u);
    EXPECT_EQ(down_sent[2].src, inet_addr(outer));
    vor_router_destruct(&router);
  }
  // Upstream, the reply to that flow, with a route that would take the untranslated
  // fragments elsewhere.
  {
    SCOPED_TRACE("snat back");
    up_sent.clear(), down_sent.clear();
    Build(AGG_ROLE_SERVER);
    Add(VOR_FIB_DEV, "0.0.0.0/0", {9});
    vor_router_route_table_set(&router, {{0, 0, inet_addr(outer)}});
    Down({{.src = "10.1.1.1", .dst = "93.184.216.34", .sport = 4000}}, 5);
    ASSERT_EQ(down_sent.size(), 1u);
    auto frags = fragments(datagram({.src = "93.184.216.34", .dst = outer, .sport = 53, .dport = down_sent[0].sport,
                                     .payload = 100}), 48);
    UpRaw({frags[2], frags[1], frags[0]});
    ASSERT_EQ(up_sent.size(), 1u);
    EXPECT_EQ(up_sent[0].key.dst, 5);
    EXPECT_EQ(up_sent[0].dst, inet_addr("10.1.1.1"));
    EXPECT_EQ(counters().up_frag_unknown, 2u);
    vor_router_destruct(&router);
  }
  // Downstream, the reply of a DNAT flow on a client (no SNAT): its inner source address
  // must not leave.
  {
    SCOPED_TRACE("dnat reply");
    up_sent.clear(), down_sent.clear();
    Build(AGG_ROLE_CLIENT);
    vor_router_route_table_set(&router, {{0, 0, inet_addr(outer)}});
    Up({{.protocol = IPPROTO_TCP, .src = "198.51.100.9", .dst = outer, .sport = 5555, .dport = 8080}});
    ASSERT_EQ(up_sent.size(), 1u);
    ASSERT_EQ(up_sent[0].key.dst, 7);
    auto frags = fragments(datagram({.protocol = IPPROTO_TCP, .src = "192.168.1.10", .dst = "198.51.100.9", .sport = 80,
                                     .dport = 5555, .payload = 100, .tcp_flags = TH_ACK}), 48);
    DownRaw({frags[2], frags[1], frags[0]}, 7);
    ASSERT_EQ(down_sent.size(), 1u);
    EXPECT_EQ(down_sent[0].src, inet_addr(outer));
    EXPECT_EQ(down_sent[0].sport, 8080);
    EXPECT_EQ(counters().down_frag_unknown, 2u);
    // Upstream fragments of datagrams that no translation touches are routed as before.
    Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
    auto plain = fragments(datagram({.dst = "10.5.0.1", .payload = 100}), 48);
    UpRaw({plain[2], plain[1]});
    EXPECT_EQ(up_sent.size(), 3u);
    EXPECT_EQ(counters().up_frag_unknown, 0u);
  }
}

TEST_F(RouterFixture, ActiveRouterTakesBatchesFromItsQueues) {
  Build(AGG_ROLE_CLIENT);
  // The handle's worker is the scheduling rotation's next one.
  const uint32_t worker = g_sched_id.load() % 2;
  vor_router_run(&router);
  EXPECT_EQ(router.handle.worker_thread_id, worker);
  // Routes queued after the start reach the handle by themselves.
  Add(VOR_FIB_DEV, "10.5.0.0/16", {5});
  std::vector<PacketSpec> specs;
  for (uint16_t i = 0; i < 10; i++) specs.push_back({.dst = "10.5.0.1", .sport = static_cast<uint16_t>(2000 + i)});
  // A producer on another worker, with its own slot, as a packet device's receiver.
  Queue8Slot up_slot{}, down_slot{};
  thread_pool_add_at_sync_fn(&g_thread_pool, 1, [&] {
    up_slot = vor_router_up_queue_slot_get(&router);
    down_slot = vor_router_down_queue_slot_get(&router);
    NetDevRecvChannel channel{&router, vor_router_in_up, up_slot};
    struct list_head batch = LIST_HEAD_INIT(batch);
    for (const PacketSpec& s : specs) {
      Packet* p = packet_new();
      build_into(p, s);
      list_add_tail(&p->list, &batch);
    }
    vor_router_in_up(&router, &batch, &channel);
    struct list_head down = LIST_HEAD_INIT(down);
    Packet* p = packet_new();
    build_into(p, {.src = "10.5.0.1", .dst = "10.0.0.2", .sport = 53, .dport = 2000});
    p->conn_key = {5, kOwn, 0};
    list_add_tail(&p->list, &down);
    vor_router_in_down(&router, &down, &down_slot);
  });
  for (int i = 0; i < 5000 && (up_count < 10 || down_count < 1); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vor_router_stop(&router);
  ASSERT_EQ(up_sent.size(), 10u);
  for (const Sent& s : up_sent) EXPECT_EQ(s.key.dst, 5);
  ASSERT_EQ(down_sent.size(), 1u);
  EXPECT_TRUE(router.scan_armed);  // the table holds the flows: ageing runs
}
