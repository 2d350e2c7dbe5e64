// The endpoint on a running worker pool: 4 up lines, 4 down lines and 8 connection ids fed by
// several workers at once keep every connection's order, mark each upstream message once
// on the upstream flow controller, and restore the payloads byte-exact downstream after
// reordering.  Down connections only for known peers, capped, freed when idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "VorEndpoint/VorEndpoint.h"
#include "common/FlowController2.h"
#include "common/time_utils.h"
#include "endpoint_test_util.h"

using namespace endpoint_test;

namespace {

// Stands in for the tunnel module's send queue and the router's down queue: keeps what the
// lines hand over, in arrival order.
struct Collector {
  std::mutex mu;
  std::vector<Packet*> packets;
  std::atomic<uint32_t> slots{0};
  std::atomic<bool> off_worker{false};

  static Queue8Slot slot_get(void* object) {
    auto* c = static_cast<Collector*>(object);
    return Queue8Slot{0, ++c->slots};
  }
  static void in(void* object, struct list_head* packets, Queue8Slot*) {
    auto* c = static_cast<Collector*>(object);
    if (!is_pool_thread()) c->off_worker = true;
    std::vector<Packet*> got = take_all(packets);
    std::lock_guard<std::mutex> g(c->mu);
    c->packets.insert(c->packets.end(), got.begin(), got.end());
  }
  VorEndpointSink sink() { return {this, slot_get, in}; }
  std::vector<Packet*> take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Packet*> out;
    out.swap(packets);
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return packets.size();
  }
};

// Waits (bounded) for a condition that other workers bring about.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 10000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// Payloads whose last piece (or whole message) the collected messages hold.
size_t payload_ends(const std::vector<Packet*>& msgs) {
  size_t n = 0;
  for (const Packet* m : msgs) {
    if (!common_msg_hdr_get_is_frag(m->common_msg_hdr)) {
      n++;
      continue;
    }
    for (uint32_t off = 0; off < m->raw_payload_len;) {
      const auto* h = reinterpret_cast<const TunnelPayloadFragHdr*>(m->raw_payload + off);
      if (tunnel_payload_frag_hdr_get_is_last_frag(h)) n++;
      off += 4 + tunnel_payload_frag_hdr_get_payload_len(h);
    }
  }
  return n;
}

struct Fixture {
  FlowController2 fc;
  Collector tunnel, router;
  VorEndpoint* ep = nullptr;

  explicit Fixture(uint32_t conn_downs_max = 0, tick32_interval_t idle = 0, uint32_t lines_num = 4) {
    FlowController2Config fc_config{{400}};
    on_worker([&] { flow_controller2_construct(&fc, &fc_config); });
    VorEndpointConfig config{};
    config.info.conn.frag = g_frag_config_info_default;
    config.info.conn.sort = g_sort_mod_config_info_default;
    config.info.lines_num = lines_num;
    config.router = router.sink();
    config.tunnel_mod = tunnel.sink();
    config.up_flow_controller = &fc;
    config.conn_downs_max = conn_downs_max;
    config.conn_down_idle_100us = idle;
    EXPECT_TRUE(vor_endpoint_config_is_valid(&config));
    ep = vor_endpoint_alloc();
    on_worker([&] {
      EXPECT_TRUE(vor_endpoint_construct(ep, &config));
      vor_endpoint_run(ep);
    });
  }
};

// Endpoints, their collectors and controllers stay for the process: the endpoint has no stop.
// (A plain array: it outlives the static destructors, so the leak checker sees them held.)
Fixture* g_fixtures[8];
uint32_t g_fixtures_num = 0;

Fixture* new_fixture(uint32_t conn_downs_max = 0, tick32_interval_t idle = 0, uint32_t lines_num = 4) {
  if (g_fixtures_num == 8) abort();
  return g_fixtures[g_fixtures_num++] = new Fixture(conn_downs_max, idle, lines_num);
}

constexpr uint32_t kConns = 8;
constexpr uint32_t kProducers = 4;
constexpr uint32_t kPerConn = 600;

uint32_t index_of(uint32_t conn, uint32_t k) { return conn * 100000 + k; }

TEST(VorEndpoint, ConcurrentConnectionsKeepTheirOrderBothWays) {
  Fixture* f = new_fixture();
  std::vector<uint32_t> lens(kConns * kPerConn);
  std::mt19937 rng(9);
  for (auto& l : lens) l = std::uniform_int_distribution<uint32_t>(20, 1550)(rng);

  // Upstream: router lines on four workers, each owning two connections (1 -> 2, ids 0-7).
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kProducers; w++) {
    threads.emplace_back([&, w] {
      on_worker_at(w, [&, w] {
        Queue8Slot slot = vor_endpoint_up_queue_slot_get(f->ep);
        std::mt19937 r(w);
        uint32_t k[kConns] = {};
        for (bool more = true; more;) {
          more = false;
          struct list_head batch;
          INIT_LIST_HEAD(&batch);
          for (uint32_t c = w; c < kConns; c += kProducers) {
            const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 5)(r);
            for (uint32_t i = 0; i < n && k[c] < kPerConn; i++, k[c]++) {
              const tick32_t now = update_get_now_tick();
              Packet* p = make_payload({1, 2, static_cast<uint8_t>(c)}, index_of(c, k[c]), lens[c * kPerConn + k[c]],
                                       now, now);
              list_add_tail(&p->list, &batch);
            }
            more = more || k[c] < kPerConn;
          }
          vor_endpoint_in_up(f->ep, &batch, &slot);
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(f->tunnel.mu);
    return payload_ends(f->tunnel.packets) == kConns * kPerConn;
  }));
  std::vector<Packet*> msgs = f->tunnel.take();
  EXPECT_FALSE(f->tunnel.off_worker.load());
  EXPECT_EQ(f->tunnel.slots.load(), 4u);  // one producer slot per up line

  // Each connection's messages arrive numbered from 0 without a gap, each marked on the
  // upstream controller; the controller counts exactly the messages in flight.
  std::map<uint32_t, std::vector<Packet*>> per_conn;
  for (Packet* m : msgs) {
    EXPECT_EQ(m->flow_controller, &f->fc);
    per_conn[common_msg_hdr_get_conn_id(m->common_msg_hdr)].push_back(m);
  }
  ASSERT_EQ(per_conn.size(), kConns);
  for (auto& [c, list] : per_conn) {
    for (size_t i = 0; i < list.size(); i++) {
      ASSERT_EQ(common_msg_hdr_get_seq(list[i]->common_msg_hdr), i) << "conn " << c;
    }
  }
  EXPECT_TRUE(eventually([&] { return flow_controller2_packets_num(&f->fc) == static_cast<int32_t>(msgs.size()); }))
      << flow_controller2_packets_num(&f->fc) << " != " << msgs.size();

  // Downstream: the receiver's copies, each connection's messages over two paths (one of
  // them a few messages behind), fed by four tunnel receive lines at once.
  // The receiver counts them on its downstream controller: a message stops counting while
  // the reorder module holds it and its payload counts again when it leaves reassembly.
  vor_endpoint_peer_add(f->ep, 1);
  FlowController2 down_fc;
  FlowController2Config down_fc_config{{400}};
  std::vector<std::vector<Packet*>> feeds(kProducers);
  on_worker([&] {
    flow_controller2_construct(&down_fc, &down_fc_config);
    const tick32_t now = update_get_now_tick();
    for (auto& [c, list] : per_conn) {
      std::vector<Packet*> wire;
      for (Packet* m : list) {
        wire.push_back(wire_copy(m, now));
        packet_set_flow_controller(wire.back(), &down_fc);
      }
      // Path B carries every third message and runs three messages behind path A.
      std::vector<Packet*> a, b, mixed;
      for (size_t i = 0; i < wire.size(); i++) (i % 3 == 2 ? b : a).push_back(wire[i]);
      size_t ia = 0, ib = 0;
      while (ia < a.size() || ib < b.size()) {
        if (ia < a.size() && (ib >= b.size() || ia < ib * 2 + 3)) {
          mixed.push_back(a[ia++]);
        } else {
          mixed.push_back(b[ib++]);
        }
      }
      feeds[c % kProducers].insert(feeds[c % kProducers].end(), mixed.begin(), mixed.end());
    }
    delete_all(&msgs);
  });
  EXPECT_TRUE(eventually([&] { return flow_controller2_packets_num(&f->fc) == 0; }));
  for (uint32_t w = 0; w < kProducers; w++) {
    threads.emplace_back([&, w] {
      on_worker_at(kWorkers - 1 - w, [&, w] {
        Queue8Slot slot = vor_endpoint_down_queue_slot_get(f->ep);
        for (size_t i = 0; i < feeds[w].size(); i += 7) {
          struct list_head batch;
          INIT_LIST_HEAD(&batch);
          const tick32_t now = update_get_now_tick();
          for (size_t j = i; j < std::min(i + 7, feeds[w].size()); j++) {
            feeds[w][j]->recv_tick_100us = now;
            list_add_tail(&feeds[w][j]->list, &batch);
          }
          vor_endpoint_in_down(f->ep, &batch, &slot);
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return f->router.size() == kConns * kPerConn; })) << f->router.size();
  std::vector<Packet*> payloads = f->router.take();
  EXPECT_FALSE(f->router.off_worker.load());
  std::map<uint32_t, uint32_t> next;
  for (Packet* p : payloads) {
    const uint32_t c = p->conn_key.conn_id;
    const uint32_t k = next[c]++;
    ASSERT_TRUE(payload_is_intact(p, index_of(c, k), lens[c * kPerConn + k])) << "conn " << c << " payload " << k;
    EXPECT_EQ(p->conn_key.src, 1);
    EXPECT_EQ(p->conn_key.dst, 2);
  }
  for (uint32_t c = 0; c < kConns; c++) EXPECT_EQ(next[c], kPerConn);
  const auto delivered = static_cast<int32_t>(payloads.size());
  EXPECT_TRUE(eventually([&] { return flow_controller2_packets_num(&down_fc) == delivered; }))
      << flow_controller2_packets_num(&down_fc) << " != " << delivered;
  on_worker([&] { delete_all(&payloads); });
  EXPECT_TRUE(eventually([&] { return flow_controller2_packets_num(&down_fc) == 0; }));
  flow_controller2_destruct(&down_fc);
  for (uint32_t i = 0; i < 4; i++) {
    ASSERT_NE(f->ep->line_ups[i], nullptr);
    ASSERT_NE(f->ep->line_downs[i], nullptr);
  }
  // Up lines on distinct workers, down lines on distinct workers.
  std::vector<uint32_t> ups(f->ep->line_up_worker_thread_ids, f->ep->line_up_worker_thread_ids + 4);
  std::vector<uint32_t> downs(f->ep->line_down_worker_thread_ids, f->ep->line_down_worker_thread_ids + 4);
  std::sort(ups.begin(), ups.end());
  std::sort(downs.begin(), downs.end());
  EXPECT_EQ(std::unique(ups.begin(), ups.end()), ups.end());
  EXPECT_EQ(std::unique(downs.begin(), downs.end()), downs.end());
  flow_controller2_destruct(&f->fc);
}

// One whole message per key (its payload numbered with the key's source device), framed by a
// FragUp and copied to its wire form, handed to the endpoint in one batch by a tunnel
// receive line on worker 1.
void send_whole_messages(Fixture* f, std::vector<VorEndpointConnKey> keys) {
  std::vector<Packet*> wire;
  on_worker([&] {
    for (const VorEndpointConnKey& key : keys) {
      FragUp up;
      FragUpConfig config{g_frag_config_info_default, "t"};
      frag_up_construct(&up, &config);
      const tick32_t now = update_get_now_tick();
      Packet* p = make_payload(key, key.src, 100, now, now);
      list_add_tail(&p->list, &up.packets);
      struct list_head out;
      INIT_LIST_HEAD(&out);
      frag_up_out(&up, &out);
      for (Packet* m : take_all(&out)) {
        wire.push_back(wire_copy(m, now));
        packet_delete(m);
      }
    }
  });
  std::thread t([&] {
    on_worker_at(1, [&] {
      Queue8Slot slot = vor_endpoint_down_queue_slot_get(f->ep);
      struct list_head batch;
      INIT_LIST_HEAD(&batch);
      put_all(wire, &batch);
      vor_endpoint_in_down(f->ep, &batch, &slot);
    });
  });
  t.join();
}

// A down message from a device that is no known peer makes no connection; connections stop
// at the budget; an idle connection is freed and its budget returns.
TEST(VorEndpoint, DownConnectionsOnlyForKnownPeersCappedAndFreedWhenIdle) {
  Fixture* f = new_fixture(2, 5000);
  vor_endpoint_peer_add(f->ep, 7);
  EXPECT_TRUE(vor_endpoint_peer_is_known(f->ep, 7));
  EXPECT_FALSE(vor_endpoint_peer_is_known(f->ep, 8));
  send_whole_messages(f, {{9, 2, 0}, {7, 2, 0}, {7, 2, 4}, {7, 2, 8}});
  // Key 9+2+0 hashes to line 3, the three keys of device 7 to line 1 (mod 4): the third of
  // them finds the budget of two spent.  The two lines run on their own workers, each in its
  // own time: wait until every one of the four messages is delivered or counted as dropped
  // (by either reason, on either line), then check which line dropped which.  (The lines
  // exist once a delivery is seen: the endpoint makes them before it hands them messages.)
  ASSERT_TRUE(eventually([&] { return f->router.size() == 2; }));
  ASSERT_TRUE(f->ep->line_downs[3] != nullptr && f->ep->line_downs[1] != nullptr);
  VorEndpointLineDown* l3 = f->ep->line_downs[3];
  VorEndpointLineDown* l1 = f->ep->line_downs[1];
  const auto drops = [&] {
    uint64_t n = 0;
    for (VorEndpointLineDown* line : {l1, l3}) n += line->stats.drop_unknown_peer.load() + line->stats.drop_conn_full.load();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return drops() == 2; })) << drops() << " dropped";
  EXPECT_EQ(f->router.size(), 2u);
  EXPECT_EQ(l1->stats.drop_unknown_peer.load(), 0u);
  EXPECT_EQ(l3->stats.drop_unknown_peer.load(), 1u);
  EXPECT_EQ(l1->stats.drop_conn_full.load() + l3->stats.drop_conn_full.load(), 1u);
  EXPECT_EQ(f->ep->conn_downs_num.load(), 2u);
  std::vector<Packet*> payloads = f->router.take();
  on_worker([&] { delete_all(&payloads); });
  // Not yet idle long enough; then idle: freed, and the budget is back.
  uint32_t removed = 0;
  for (VorEndpointLineDown* line : {l1, l3}) {
    on_worker_at(line->handle.worker_thread_id, [&] {
      const tick32_t now = update_get_now_tick();
      EXPECT_EQ(vor_endpoint_line_down_remove_idle(line, now), 0u);
      removed += vor_endpoint_line_down_remove_idle(line, now + 5000 + 10);
    });
  }
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(f->ep->conn_downs_num.load(), 0u);
  flow_controller2_destruct(&f->fc);
}

// One line per direction: keys {1, 2, 3} and {2, 1, 3} (same hash) share it but stay two
// connections, each numbered from 0.
TEST(VorEndpoint, OneLineKeepsConnectionsApart) {
  Fixture* f = new_fixture(0, 0, 1);
  std::thread t([&] {
    on_worker_at(2, [&] {
      Queue8Slot slot = vor_endpoint_up_queue_slot_get(f->ep);
      struct list_head batch;
      INIT_LIST_HEAD(&batch);
      const tick32_t now = update_get_now_tick();
      for (uint32_t i = 0; i < 6; i++) {
        const VorEndpointConnKey key = i % 2 ? VorEndpointConnKey{2, 1, 3} : VorEndpointConnKey{1, 2, 3};
        Packet* p = make_payload(key, i, 1400, now, now);  // divided: two messages each
        list_add_tail(&p->list, &batch);
      }
      vor_endpoint_in_up(f->ep, &batch, &slot);
    });
  });
  t.join();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(f->tunnel.mu);
    return payload_ends(f->tunnel.packets) == 6;
  }));
  std::vector<Packet*> msgs = f->tunnel.take();
  std::map<uint16_t, std::vector<seq32_t>> seqs;
  for (Packet* m : msgs) {
    seqs[common_msg_hdr_get_src_dev_id(m->common_msg_hdr)].push_back(common_msg_hdr_get_seq(m->common_msg_hdr));
  }
  ASSERT_EQ(seqs.size(), 2u);
  for (auto& [src, list] : seqs) {
    for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(list[i], i) << src;
  }
  EXPECT_EQ(f->ep->line_ups_num, 1u);
  EXPECT_TRUE(eventually([&] { return flow_controller2_packets_num(&f->fc) == static_cast<int32_t>(msgs.size()); }));
  on_worker([&] { delete_all(&msgs); });
  EXPECT_TRUE(eventually([&] { return flow_controller2_packets_num(&f->fc) == 0; }));
  flow_controller2_destruct(&f->fc);
}

TEST(VorEndpoint, ConnKeys) {
  char s[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  VorEndpointConnKey k{258, 7, 5};
  EXPECT_STREQ(vor_endpoint_conn_key_to_str(&k, s, sizeof(s)), "conns[258,7,5]");
  const struct {
    VorEndpointConnKey key;
    bool valid;
  } cases[] = {{{1, 2, 63}, true}, {{1, 2, 64}, false}, {{1, 1, 0}, false}, {{0, 2, 0}, false}, {{1, 0, 0}, false}};
  for (const auto& c : cases) EXPECT_EQ(vor_endpoint_conn_key_is_valid(&c.key), c.valid);
  VorEndpointConnKey a{1, 2, 3}, b{2, 1, 3};
  EXPECT_EQ(vor_endpoint_conn_key_hash(&a), vor_endpoint_conn_key_hash(&b));
  EXPECT_FALSE(vor_endpoint_conn_key_is_equal(&a, &b));
}

}  // namespace

// A device reached through a relay is no peer of this one, yet its messages carry its own id
// as source: once the routes name it, its down messages make a connection and are delivered.
// A device that neither the peers nor the routes name is still refused, and a device whose
// route left is refused again.
TEST(VorEndpoint, RelayedSourceNamedByTheRoutesIsDelivered) {
  Fixture* f = new_fixture(0, 0, 1);
  vor_endpoint_peer_add(f->ep, 7);  // the relay: the only peer
  std::vector<uint64_t> words(VOR_ENDPOINT_DEV_ID_WORDS, 0);
  words[300 / 64] |= uint64_t{1} << (300 % 64);
  vor_endpoint_route_devs_set(f->ep, words.data());
  EXPECT_TRUE(vor_endpoint_src_dev_is_known(f->ep, 7));
  EXPECT_TRUE(vor_endpoint_src_dev_is_known(f->ep, 300));
  EXPECT_FALSE(vor_endpoint_peer_is_known(f->ep, 300));
  EXPECT_FALSE(vor_endpoint_src_dev_is_known(f->ep, 301));

  // One whole message from each source, in one batch from the relay's receive line.
  send_whole_messages(f, {{301, 2, 0}, {300, 2, 0}, {7, 2, 0}});
  ASSERT_TRUE(eventually([&] { return f->router.size() == 2; }));
  ASSERT_NE(f->ep->line_downs[0], nullptr);
  VorEndpointLineDown* line = f->ep->line_downs[0];
  ASSERT_TRUE(eventually([&] { return line->stats.drop_unknown_peer.load() == 1; }));
  std::vector<Packet*> payloads = f->router.take();
  ASSERT_EQ(payloads.size(), 2u);
  std::sort(payloads.begin(), payloads.end(), [](Packet* a, Packet* b) { return a->conn_key.src > b->conn_key.src; });
  EXPECT_EQ(payloads[0]->conn_key.src, 300);
  EXPECT_TRUE(payload_is_intact(payloads[0], 300, 100));
  EXPECT_EQ(payloads[1]->conn_key.src, 7);
  EXPECT_EQ(f->ep->conn_downs_num.load(), 2u);

  // The route to device 300 leaves: a new connection of it is refused again.
  words.assign(VOR_ENDPOINT_DEV_ID_WORDS, 0);
  vor_endpoint_route_devs_set(f->ep, words.data());
  EXPECT_FALSE(vor_endpoint_src_dev_is_known(f->ep, 300));
  send_whole_messages(f, {{300, 2, 5}});
  ASSERT_TRUE(eventually([&] { return line->stats.drop_unknown_peer.load() == 2; }));
  EXPECT_EQ(f->router.size(), 0u);
  EXPECT_EQ(f->ep->conn_downs_num.load(), 2u);
  on_worker([&] { delete_all(&payloads); });
  flow_controller2_destruct(&f->fc);
}
