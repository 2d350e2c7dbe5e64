// Shared by the tunnel engine's tests: a worker pool with the packet and decoder pools,
// a way to run code on a worker, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ThreadPool/ThreadPool.h"
#include "Tunnel/Tunnel.h"
#include "Tunnel/TunnelMod.h"
#include "Tunnel/FECDecoder.h"
#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorMsgBus/VorMsgBus.h"
#include "common/FlowController2.h"
#include "common/Packet.h"

namespace tunnel_test {

inline void run_trampoline(void* object) { (*static_cast<std::function<void()>*>(object))(); }

// Runs fn on worker 0 and waits for it.
inline void on_worker(std::function<void()> fn) {
  Callback cb{&fn, run_trampoline};
  thread_pool_add_at_sync(&g_thread_pool, 0, cb);
}

// Sets the calling thread's tick (the tunnel clock is manual in these tests).
inline void set_now(tick32_t now) { tls_now_tick = now; }

// A packet device that frees what it is given.
inline void sink_send_list(void*, struct list_head* packets) { packet_delete_list(packets); }
inline TunnelNetDev g_sink_dev{nullptr, sink_send_list, 1};

// The surroundings of tunnels of device dev_id on one link: 10/100 ms group times, message
// versions 1, one line, port 8888, a device that frees everything.
inline TunnelEnv sink_env(uint16_t dev_id, const TunnelNetInfoLink* link, uint32_t base_loss_pm = 0) {
  TunnelEnv env{};
  env.dev_id = dev_id;
  env.tunnel = TunnelConfigInfo{base_loss_pm, false, false, 10, 100};
  env.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
  env.lines_num = 1;
  env.links = link;
  env.links_num = 1;
  env.port = htons(8888);
  env.net_devs[0] = &g_sink_dev;
  return env;
}

// The endpoint of a receiving device: counts each message by its sequence number, and
// keeps the peers the module registered with it.
struct SeqEndpoint {
  std::mutex mu;
  std::map<uint32_t, uint32_t> seqs;
  std::atomic<uint64_t> count{0};
  std::set<uint16_t> peers;  // under mu
};
inline void seq_endpoint_peer_add(void* object, uint16_t peer_dev_id) {
  auto* e = static_cast<SeqEndpoint*>(object);
  std::lock_guard<std::mutex> g(e->mu);
  e->peers.insert(peer_dev_id);
}
inline void seq_endpoint_in_down(void* object, struct list_head* packets, uint32_t) {
  auto* e = static_cast<SeqEndpoint*>(object);
  std::lock_guard<std::mutex> g(e->mu);
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    e->seqs[common_msg_hdr_get_seq(p->common_msg_hdr)]++;
    e->count++;
    packet_delete(p);
  }
}

// Polls p (bounded) until it holds.
template <typename P>
bool wait_for(P p, int ms = 20000) {
  for (int i = 0; i < ms / 2; i++) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

// Sends `total` COMMON messages (payload bytes each, sequence numbers from first_seq) from
// device src to dst through a module's SEND queue, in batches made on worker 1 with its
// slot; `pause_us` between batches, or, with `msgs_per_sec`, each batch when the clock says
// the rate has room for it (a late start catches up).  For modules running on the pool.
inline void send_messages(TunnelMod* mod, uint32_t total, uint32_t payload, uint16_t src, uint16_t dst,
                          uint32_t batch_size, uint32_t pause_us, double msgs_per_sec = 0, uint32_t first_seq = 0) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t seq = first_seq;
  total += first_seq;
  Queue8Slot slot{};
  thread_pool_add_at_sync_fn(&g_thread_pool, 1, [&] { slot = tunnel_mod_send_queue_slot_get(mod); });
  while (seq < total) {
    thread_pool_add_at_sync_fn(&g_thread_pool, 1, [&] {
      struct list_head batch;
      INIT_LIST_HEAD(&batch);
      for (uint32_t i = 0; i < batch_size && seq < total; i++) {
        Packet* p = packet_new();
        p->tunnel_msg_len = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + payload;
        auto* c = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
        memset(c, 0, COMMON_MSG_HDR_LEN + payload);
        common_msg_hdr_set_src_dev_id(c, src);
        common_msg_hdr_set_dst_dev_id(c, dst);
        common_msg_hdr_set_seq(c, seq++);
        p->conn_key = {src, dst, 0};
        list_add_tail(&p->list, &batch);
      }
      tunnel_mod_send(mod, &batch, &slot);
    });
    if (msgs_per_sec > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>((seq - first_seq) / msgs_per_sec));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
  }
}

// The group of a module running on the pool towards peer, looked up on the module's worker
// (groups live as long as the module).
inline TunnelGroup* group_of(TunnelMod* mod, uint16_t peer) {
  TunnelGroup* group = nullptr;
  thread_pool_add_at_sync_fn(&g_thread_pool, mod->handle.worker_thread_id, [&] {
    for (auto& [id, g] : mod->groups) {
      if (g->key.peer_dev_id == peer) group = g;
    }
  });
  return group;
}

// What the module dropped of its traffic for want of a sendable tunnel towards group's peer:
// its own count (group not sendable) and the group's (no sendable or weighted tunnel), each
// read on its worker.
inline uint64_t not_sendable_drops(TunnelMod* mod, TunnelGroup* group) {
  uint64_t n = 0;
  thread_pool_add_at_sync_fn(&g_thread_pool, mod->handle.worker_thread_id, [&] { n = mod->drop_not_sendable_num; });
  thread_pool_add_at_sync_fn(&g_thread_pool, group->handle.worker_thread_id, [&] { n += group->dropped_num; });
  return n;
}

// Sends `total` messages from src to dst through a module running on the pool (as
// send_messages) in rounds of `round` messages, round r numbered from r * round, each once
// the group is sendable, until the rounds that arrived whole at ep add up to `total`; false
// when they do not within a bounded number of rounds, or when a round lost messages with
// no drop to account for them.  The modules run on the real clock: on a starved machine a
// tunnel's reports can come later than its sendable timeout, and what the group is handed
// until it is sendable again is dropped, as it must be; a round that saw such a drop counts
// for nothing.  Every message that arrives at all, of any round, arrives once: the caller
// checks ep->seqs.
inline bool send_in_whole_rounds(TunnelMod* mod, SeqEndpoint* ep, uint32_t total, uint32_t round, uint32_t payload,
                                 uint16_t src, uint16_t dst, uint32_t batch_size, uint32_t pause_us) {
  TunnelGroup* group = group_of(mod, dst);
  if (group == nullptr) return false;
  uint32_t whole_num = 0;
  const uint32_t rounds_max = 4 * (total / round) + 4;
  for (uint32_t r = 0; r < rounds_max && whole_num < total; r++) {
    if (!wait_for([&] { return tunnel_group_is_sendable(group); })) return false;
    const uint32_t first = r * round;
    const uint64_t drops = not_sendable_drops(mod, group);
    const uint64_t count = ep->count.load();
    send_messages(mod, round, payload, src, dst, batch_size, pause_us, 0, first);
    auto whole = [&] {
      if (ep->count.load() < count + round) return false;
      std::lock_guard<std::mutex> g(ep->mu);
      return static_cast<uint32_t>(std::distance(ep->seqs.lower_bound(first), ep->seqs.lower_bound(first + round))) ==
             round;
    };
    bool dropped = false;
    wait_for([&] {
      if (whole()) return true;
      dropped = not_sendable_drops(mod, group) != drops;
      return dropped;
    });
    if (whole()) {
      whole_num += round;
    } else if (!dropped) {
      return false;  // lost without a drop: no later round would excuse that
    } else {
      fprintf(stderr, "round %u: the group dropped messages while no tunnel was sendable; it counts for nothing\n", r);
    }
  }
  return whole_num >= total;
}

class PoolEnv : public ::testing::Environment {
 public:
  explicit PoolEnv(bool with_bus) : with_bus_(with_bus) {}
  void SetUp() override {
    g_tunnel_clock_is_manual = true;
    ThreadPoolConfig config{2};
    thread_pool_global_construct(&config);
    // The configuration's lines are checked against the workers, as the daemon sets it.
    vor_bond_config_worker_threads_num_set(g_thread_pool.threads_num[THREAD_TYPE_WORKER]);
    flow_controller2_global_construct();
    packet_global_construct();
    fec_decoder_global_construct();
    if (with_bus_) {
      vor_msg_bus_global_construct();
      tunnel_mod_status_global_construct();
    }
  }
  void TearDown() override {
    if (with_bus_) {
      vor_msg_bus_global_destruct();
      tunnel_mod_status_global_destruct();
    }
    fec_decoder_global_destruct();
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }

 private:
  bool with_bus_;
};

}  // namespace tunnel_test
