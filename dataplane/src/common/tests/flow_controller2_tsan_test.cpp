// Packets and the flow controller on a running worker pool: packet life cycle, copies,
// marks, and counts merged across workers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "common/FlowController2.h"
#include "common/Packet.h"
#include "common/time_utils.h"

namespace {

constexpr uint32_t kWorkers = 4;

void run_sync_trampoline(void* object) { (*static_cast<std::function<void()>*>(object))(); }

// Runs fn on a pool worker and waits for it; successive calls rotate over the workers.
void on_worker(std::function<void()> fn) {
  Callback cb{&fn, run_sync_trampoline};
  thread_pool_add_sync(&g_thread_pool, cb);
}

// Controllers live until the environment tears down, after the last test.
FlowController2 g_controllers[64];
uint32_t g_controllers_num = 0;

class PoolEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ThreadPoolConfig config{kWorkers};
    thread_pool_global_construct(&config);
    flow_controller2_global_construct();
    packet_global_construct();
  }
  // Counts and pooled records may still be on their way between workers when the last test
  // ends (batches travel for up to 64 ticks per hop): everything is stopped and freed, so a
  // record that was really lost is what the leak checker reports.
  void TearDown() override {
    for (uint32_t i = 0; i < g_controllers_num; i++) flow_controller2_destruct(&g_controllers[i]);
    g_controllers_num = 0;
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv);

FlowController2* new_controller(uint32_t max_delay_ms = 400) {
  if (g_controllers_num == 64) abort();
  FlowController2* fc = &g_controllers[g_controllers_num++];
  FlowController2Config config{{max_delay_ms}};
  on_worker([&] { flow_controller2_construct(fc, &config); });
  return fc;
}

// Waits (bounded) until the controller has merged the slots' counts to `expected`.
bool merges_to(const FlowController2* fc, int32_t expected) {
  for (int i = 0; i < 2000; i++) {
    if (flow_controller2_packets_num(fc) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flow_controller2_packets_num(fc) == expected;
}

TEST(Packet, NewAndShallowCopyRelease) {
  on_worker([] {
    Packet* p = packet_new();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rc.load(), 1u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr), p->buf + 64);
    EXPECT_EQ(packet_shallow_copy(p), p);
    EXPECT_EQ(p->rc.load(), 2u);
    p->tunnel_msg_hdr = reinterpret_cast<TunnelMsgHdr*>(p->buf + 100);
    packet_delete(p);
    EXPECT_EQ(p->rc.load(), 1u);  // still owned: not back in the pool
    Packet* q = packet_new();
    EXPECT_NE(q, p);
    packet_delete(p);
    // Back in this worker's free list (last in, first out), fresh again.
    Packet* r = packet_new();
    EXPECT_EQ(r, p);
    EXPECT_EQ(r->rc.load(), 1u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(r->tunnel_msg_hdr), r->buf + 64);
    packet_delete(r);
    packet_delete(q);
  });
}

TEST(Packet, DeleteListReleasesTheLastReferences) {
  on_worker([] {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    Packet* a = packet_new();
    Packet* b = packet_new();
    packet_shallow_copy(b);
    list_add_tail(&a->list, &list);
    list_add_tail(&b->list, &list);
    packet_delete_list(&list);
    EXPECT_TRUE(list_empty(&list));
    EXPECT_EQ(b->rc.load(), 1u);
    EXPECT_EQ(b->list.next, nullptr);
    packet_delete(b);
  });
}

TEST(Packet, CopiesRebuildPointersAndKeepFields) {
  on_worker([] {
    Packet* src = packet_new();
    src->eth = src->buf + 22;
    src->eth_len = 1400;
    src->ip = src->buf + 36;
    src->ip_len = 1386;
    src->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
    src->tunnel_msg_type_ver = 1;
    src->tunnel_msg_len = 100;
    src->common_msg_hdr = reinterpret_cast<CommonMsgHdr*>(src->buf + 64 + 12);
    src->raw_payload = src->buf + 64 + 28;
    src->raw_payload_len = 72;
    src->tunnel_id = 9;
    src->peer_dev_id = 77;
    src->conn_key = VorEndpointConnKey{1, 2, 3};
    src->generate_tick = 1234;
    src->link_id = 5;
    src->direct = PACKET_DOWN;
    for (size_t i = 0; i < PACKET_BUF_SIZE; i++) src->buf[i] = static_cast<uint8_t>(i * 7);

    Packet* c = packet_copy(src);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rc.load(), 1u);
    EXPECT_EQ(c->eth, c->buf + 22);
    EXPECT_EQ(c->ip, c->buf + 36);
    EXPECT_EQ(c->io_buf, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c->tunnel_msg_hdr), c->buf + 64);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c->common_msg_hdr), c->buf + 76);
    EXPECT_EQ(c->raw_payload, c->buf + 92);
    EXPECT_EQ(c->raw_payload_len, 72u);
    EXPECT_EQ(c->eth_len, 1400u);
    EXPECT_EQ(c->tunnel_msg_type, TUNNEL_MSG_TYPE_COMMON);
    EXPECT_EQ(c->tunnel_msg_type_ver, 1u);
    EXPECT_EQ(c->tunnel_msg_len, 100u);
    EXPECT_EQ(c->tunnel_id, 9u);
    EXPECT_EQ(c->peer_dev_id, 77u);
    EXPECT_TRUE(vor_endpoint_conn_key_is_equal(&c->conn_key, &src->conn_key));
    EXPECT_EQ(c->generate_tick, 1234u);
    EXPECT_EQ(c->link_id, 5u);
    EXPECT_EQ(c->direct, PACKET_DOWN);
    EXPECT_EQ(memcmp(c->buf, src->buf, PACKET_BUF_SIZE), 0);

    // Without a tunnel header the copy has none, and no type or length, but the tunnel id.
    src->tunnel_msg_hdr = nullptr;
    // Whatever an earlier owner left in the copy's header fields does not show through.
    Packet* stale = packet_new();
    stale->tunnel_msg_type = TUNNEL_MSG_TYPE_ENCODE;
    stale->tunnel_msg_len = 500;
    packet_delete(stale);
    Packet* d = packet_copy_not_buf(src);
    EXPECT_EQ(d, stale);
    EXPECT_EQ(d->tunnel_msg_hdr, nullptr);
    EXPECT_EQ(d->tunnel_msg_type, TUNNEL_MSG_TYPE_UNKNOWN);
    EXPECT_EQ(d->tunnel_msg_len, 0u);
    EXPECT_EQ(d->tunnel_id, 9u);
    packet_delete(d);
    packet_delete(c);
    packet_delete(src);
  });
}

TEST(Packet, ParseAndBuildTunnelMessages) {
  on_worker([] {
    Packet* p = packet_new();
    p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
    p->tunnel_msg_len = 12 + 16 + 40;
    p->tunnel_id = 3;
    p->common_msg_hdr = reinterpret_cast<CommonMsgHdr*>(p->buf + 64 + 12);
    common_msg_hdr_set_src_dev_id(p->common_msg_hdr, 10);
    common_msg_hdr_set_dst_dev_id(p->common_msg_hdr, 20);
    common_msg_hdr_set_conn_id(p->common_msg_hdr, 7);
    update_now_tick();
    packet_fill_tunnel_msg_hdr(p, 10);
    EXPECT_EQ(p->buf[64], 0x30);
    EXPECT_EQ(tunnel_msg_hdr_get_send_tick_100us(p->tunnel_msg_hdr), get_now_tick());
    tunnel_msg_hdr_set_tuple_id(p->tunnel_msg_hdr, 2);
    p->peer_dev_id = 20;  // the peer the message is sent to
    EXPECT_EQ(packet_tunnel_send_hash(p), 20u + 3u + 2u);

    // What a receiver sees of the same bytes.
    Packet* r = packet_copy(p);
    r->common_msg_hdr = nullptr;
    r->raw_payload = nullptr;
    r->tunnel_msg_type = TUNNEL_MSG_TYPE_UNKNOWN;
    char err[TUNNEL_MSG_ERROR_STR_LEN] = "";
    ASSERT_TRUE(packet_parse_check_is_valid(r, err)) << err;
    EXPECT_EQ(r->tunnel_msg_type, TUNNEL_MSG_TYPE_COMMON);
    EXPECT_EQ(r->peer_dev_id, 10u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(r->common_msg_hdr), r->buf + 76);
    EXPECT_EQ(r->raw_payload, r->buf + 92);
    EXPECT_EQ(r->raw_payload_len, 40u);
    EXPECT_EQ(r->conn_key.dst, 20u);
    EXPECT_TRUE(packet_common_msg_is_valid(r));
    r->raw_payload_len = 1325;
    EXPECT_FALSE(packet_common_msg_is_valid(r));

    // A length that runs past the packet's buffer is refused before any byte is read.
    r->tunnel_msg_len = PACKET_BUF_SIZE;
    EXPECT_FALSE(packet_parse_check_is_valid(r, err));

    // So is a header placed past the buffer's end (no room at all), even when the bytes
    // found there would make a valid message.
    {
      auto* area = static_cast<uint8_t*>(aligned_alloc(64, 2 * PACKET_SIZE));
      std::memcpy(area, p, PACKET_SIZE);
      Packet* q = reinterpret_cast<Packet*>(area);
      uint8_t* past = area + PACKET_SIZE + PACKET_TUNNEL_MSG_HDR_OFFSET;
      std::memcpy(past, p->buf + PACKET_TUNNEL_MSG_HDR_OFFSET, p->tunnel_msg_len);
      q->tunnel_msg_hdr = reinterpret_cast<TunnelMsgHdr*>(past);
      q->tunnel_msg_len = p->tunnel_msg_len;
      char past_err[TUNNEL_MSG_ERROR_STR_LEN] = "";
      EXPECT_FALSE(packet_parse_check_is_valid(q, past_err));
      EXPECT_STREQ(past_err, "invalid TunnelMsgHdr::len (0, 68)");
      free(area);
    }

    // GROUP_SEND: its group id and record through the packet.
    r->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_SEND;
    r->group_send_msg_ver = GROUP_SEND_MSG_V1;
    r->group_send_msg = r->buf + 76;
    GroupSendInfo info{0x4321, 3, 300, 1, 2, 3, 4, 5};
    group_send_msg_write(r->group_send_msg, GROUP_SEND_MSG_V1, &info);
    EXPECT_EQ(packet_group_send_msg_group_id(r), 0x4321u);
    EXPECT_EQ(group_send_info_from_msg(r), info);
    r->group_send_msg_ver = static_cast<GroupSendMsgVer>(2);
    EXPECT_EQ(packet_group_send_msg_group_id(r), 0u);
    packet_delete(r);
    packet_delete(p);
  });
}

TEST(FlowController2, PacketMarksCountOnce) {
  FlowController2* fc = new_controller();
  Packet* a = nullptr;
  Packet* b = nullptr;
  on_worker([&] {
    a = packet_new();
    packet_set_flow_controller(a, fc);
    b = packet_new();
    packet_set_flow_controller(b, fc);
    packet_flow_controller_ignore_begin(b);
  });
  EXPECT_TRUE(merges_to(fc, 1));
  Packet* ca = nullptr;
  Packet* cb = nullptr;
  on_worker([&] {
    ca = packet_copy(a);   // counted like its source: +1
    cb = packet_copy(b);   // held like its source: +0
    EXPECT_TRUE(cb->is_now_ignore_in_flow_controller);
  });
  EXPECT_TRUE(merges_to(fc, 2));
  // Deleting ends the ignore mark and unmarks once, on another worker than the marks.
  on_worker([&] {
    packet_delete(b);
    packet_delete(cb);
  });
  EXPECT_TRUE(merges_to(fc, 2));
  on_worker([&] {
    packet_reset_flow_controller(a);
    EXPECT_EQ(a->flow_controller, nullptr);
    packet_delete(a);  // no second unmark
  });
  on_worker([&] { packet_delete(ca); });
  EXPECT_TRUE(merges_to(fc, 0));
}

// Random sequences of new, shallow copy, copy, ignore begin/end, reset and delete, spread
// over the workers, keep the controller's merged count equal to the live counted packets.
TEST(FlowController2, RandomPacketLivesKeepTheCount) {
  FlowController2* fc = new_controller();
  std::mt19937 rng(12345);
  std::vector<Packet*> refs;  // one entry per reference held
  std::set<uint32_t> mark_workers, delete_workers;
  auto counted = [&] {
    std::map<Packet*, int> seen;
    int32_t n = 0;
    for (Packet* p : refs) {
      if (seen[p]++ == 0 && p->flow_controller != nullptr && !p->is_now_ignore_in_flow_controller) n++;
    }
    return n;
  };
  for (int round = 0; round < 20; round++) {
    for (int step = 0; step < 50; step++) {
      const int op = refs.empty() ? 0 : static_cast<int>(rng() % 7);
      Packet* p = refs.empty() ? nullptr : refs[rng() % refs.size()];
      on_worker([&] {
        switch (op) {
          case 0: {
            Packet* n = packet_new();
            if (rng() % 4 != 0) packet_set_flow_controller(n, fc);
            mark_workers.insert(get_pool_thread_id());
            refs.push_back(n);
            break;
          }
          case 1:
            refs.push_back(packet_shallow_copy(p));
            break;
          case 2:
            refs.push_back(rng() % 2 ? packet_copy(p) : packet_copy_not_buf(p));
            break;
          case 3:
            packet_flow_controller_ignore_begin(p);
            break;
          case 4:
            packet_flow_controller_ignore_end(p);
            break;
          case 5:
            packet_reset_flow_controller(p);
            break;
          default:
            for (auto it = refs.begin(); it != refs.end(); ++it) {
              if (*it == p) {
                refs.erase(it);
                break;
              }
            }
            packet_delete(p);
            delete_workers.insert(get_pool_thread_id());
            break;
        }
      });
    }
    const int32_t expected = counted();
    ASSERT_TRUE(merges_to(fc, expected)) << "round " << round << ": " << flow_controller2_packets_num(fc)
                                         << " != " << expected;
  }
  for (Packet* p : refs) on_worker([&] { packet_delete(p); });
  EXPECT_TRUE(merges_to(fc, 0));
  // Marks and unmarks were spread over the workers.
  EXPECT_EQ(mark_workers.size(), kWorkers);
  EXPECT_EQ(delete_workers.size(), kWorkers);
}

// Polls the admission answer of the workers (bounded) until 8 answers in a row are `want`.
bool backlog_settles_to(FlowController2* fc, bool want) {
  int in_row = 0;
  for (int i = 0; i < 4000 && in_row < 8; i++) {
    bool got = false;
    on_worker([&] {
      update_now_tick();
      got = flow_controller2_is_backlog(fc);
    });
    in_row = got == want ? in_row + 1 : 0;
    if (in_row == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return in_row >= 8;
}

// With no traffic the window is 128: once no packet has left for more than 1023 ticks, the
// 128th packet in flight makes every worker report a backlog; a packet leaving ends it.
TEST(FlowController2, IdleWindowOf128) {
  FlowController2* fc = new_controller();
  std::vector<Packet*> ps;
  on_worker([&] {
    for (int i = 0; i < 127; i++) {
      ps.push_back(packet_new());
      packet_set_flow_controller(ps.back(), fc);
    }
  });
  ASSERT_TRUE(merges_to(fc, 127));
  // Time passes without a packet leaving (the clock is moved, not waited for).
  time_utils_set_tick_offset_for_test(g_tick32_test_offset.load() + 3000);
  EXPECT_TRUE(backlog_settles_to(fc, false));
  on_worker([&] {
    ps.push_back(packet_new());
    packet_set_flow_controller(ps.back(), fc);
  });
  ASSERT_TRUE(merges_to(fc, 128));
  EXPECT_TRUE(backlog_settles_to(fc, true));
  // One leaves: the window of 128 holds the remaining 127.
  on_worker([&] {
    packet_delete(ps.back());
    ps.pop_back();
  });
  EXPECT_TRUE(backlog_settles_to(fc, false));
  on_worker([&] {
    for (Packet* p : ps) packet_delete(p);
  });
  EXPECT_TRUE(merges_to(fc, 0));
}

// A controller destructed right after traffic: the slots' open counts and their leave-tick
// blocks are freed, not left behind (the leak checker sees the rest at exit).
TEST(FlowController2, DestructFreesCountsOnTheirWay) {
  FlowController2 fc;
  FlowController2Config config{{400}};
  on_worker([&] { flow_controller2_construct(&fc, &config); });
  for (uint32_t i = 0; i < kWorkers; i++) {
    on_worker([&] {
      Packet* p = packet_new();
      packet_set_flow_controller(p, &fc);
      packet_delete(p);  // a mark and an unmark with its leave tick in this worker's slot
    });
  }
  flow_controller2_destruct(&fc);
  EXPECT_EQ(fc.slots, nullptr);
  EXPECT_EQ(fc.slots_num, 0u);
  EXPECT_EQ(fc.recv_queue, nullptr);
}

TEST(FlowController2, WindowFromRate) {
  using flow_controller2_detail::window_size;
  EXPECT_EQ(window_size(0, 4000), 128u);
  EXPECT_EQ(window_size(10000, 100 * 10), 1000u);  // 10000 packets/s, 100 ms
  EXPECT_EQ(window_size(1279, 1000), 128u);         // product below 1280000
  EXPECT_EQ(window_size(1280, 1000), 128u);
  EXPECT_EQ(window_size(1290, 1000), 129u);
  // max_delay_ms at its largest: the product needs 64 bits and the window saturates.
  EXPECT_EQ(window_size(1000000, 4294967295ull * 10), static_cast<uint32_t>(INT32_MAX));
  EXPECT_EQ(window_size(100000, 50000000ull), 500000000u);  // 5e12 / 10000
}

// A rate peak keeps the window up for at most 1.28 s (128 samples of 10 ms) after the rate
// falls; samples come at most every 100 ticks.
TEST(FlowController2, MovingMaximumOfTheRate) {
  auto fc = std::make_unique<FlowController2>();
  memset(fc->packets_per_sec_history_10ms, 0, sizeof(fc->packets_per_sec_history_10ms));
  fc->move_max_packets_per_sec = 0;
  fc->move_max_packets_per_sec_id = 0;
  const tick32_t t0 = 0xFFFFF000u;  // across the wrap of the tick
  fc->last_handle_move_max_packets_per_sec_tick = t0 - 100;
  flow_controller2_detail::move_max_update(fc.get(), 10000, t0);
  EXPECT_EQ(fc->move_max_packets_per_sec, 10000u);
  flow_controller2_detail::move_max_update(fc.get(), 50, t0 + 99);  // too early: ignored
  EXPECT_EQ(fc->move_max_packets_per_sec_id, 1u);
  for (uint32_t i = 1; i < 128; i++) {
    flow_controller2_detail::move_max_update(fc.get(), 50 + i, t0 + 100 * i);
    ASSERT_EQ(fc->move_max_packets_per_sec, 10000u) << i;
  }
  flow_controller2_detail::move_max_update(fc.get(), 7, t0 + 100 * 128);  // the peak's slot
  EXPECT_EQ(fc->move_max_packets_per_sec, 50u + 127u);
  EXPECT_EQ(flow_controller2_detail::window_size(fc->move_max_packets_per_sec, 400 * 10), 128u);
}

TEST(FlowController2, AdmissionRule) {
  using flow_controller2_detail::is_backlog;
  auto drops = [](int32_t n, uint32_t w, uint32_t since) {
    uint32_t k = 0;
    for (uint32_t r = 0; r < 1024; r++) k += is_backlog(n, w, since, r);
    return k;
  };
  // Idle for more than 1023 ticks: the window is 128 whatever was broadcast.
  EXPECT_EQ(drops(127, 5000, 1024), 0u);
  EXPECT_EQ(drops(128, 5000, 1024), 1024u);
  EXPECT_EQ(drops(128, 128, 1023), 0u);
  // w = 200: n = 200 admits, 300 always drops, 250 drops about half.
  EXPECT_EQ(drops(200, 200, 0), 0u);
  EXPECT_EQ(drops(300, 200, 0), 1024u);
  EXPECT_EQ(drops(250, 200, 0), 513u);
  EXPECT_EQ(drops(-5, 200, 0), 0u);
  // Large windows: w x r needs 64 bits (1.5e9 x 1023 passes 32 bits).
  EXPECT_EQ(drops(2000000000, 1500000000u, 0), 683u);
}

}  // namespace
