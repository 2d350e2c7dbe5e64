// Two tunnel modules in one process, a client (device 1) and a server (device 2), joined by
// in-process packet devices on two IP-layer links, on the running worker pool and clock:
// the server's firewall opens server tunnels from the client's datagrams, traffic arrives
// exactly once, the client's firewall refuses strangers, relays never go back to their
// previous hop, and the status board shows the peer's tunnels.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "Tunnel/TunnelMod.h"
#include "Tunnel/TunnelModStatus.h"
#include "Tunnel/tests/tunnel_test_util.h"

namespace {

using namespace tunnel_test;

class ModEnv : public PoolEnv {
 public:
  ModEnv() : PoolEnv(true) {}
  void SetUp() override {
    PoolEnv::SetUp();
    g_tunnel_clock_is_manual = false;  // real time: the handles and timers run
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ModEnv);

const TunnelNetInfoLink kLinks[2] = {{"wan0", 3, NET_DEV_LAYER_IP}, {"wan1", 4, NET_DEV_LAYER_IP}};

// A packet device of one link: frames the tunnels send are copied (on the sending worker)
// into a queue that a receiver thread hands to the other module, as a device's receive
// poller would.
struct Device {
  TunnelNetDev dev{};
  uint32_t link_id = 0;
  TunnelMod* to = nullptr;
  std::mutex mu;
  std::deque<Packet*> frames;
  std::atomic<uint64_t> sent{0};
};

void device_send_list(void* object, struct list_head* packets) {
  auto* d = static_cast<Device*>(object);
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    Packet* copy = packet_copy(p);
    packet_delete(p);
    if (copy == nullptr) continue;
    d->sent++;
    std::lock_guard<std::mutex> g(d->mu);
    d->frames.push_back(copy);
  }
}

struct Receiver {
  std::vector<Device*> devices;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::map<TunnelMod*, Queue8Slot> slots;
  void run() {
    thread = std::thread([this] {
      while (!stop) {
        bool any = false;
        for (Device* d : devices) {
          struct list_head list;
          INIT_LIST_HEAD(&list);
          {
            std::lock_guard<std::mutex> g(d->mu);
            while (!d->frames.empty()) {
              Packet* p = d->frames.front();
              d->frames.pop_front();
              p->link_id = d->link_id;
              p->recv_tick_100us = update_get_now_tick();
              list_add_tail(&p->list, &list);
            }
          }
          if (!list_empty(&list)) {
            any = true;
            tunnel_mod_recv_channel_in(d->to, &list, &slots[d->to]);
          }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
};

TunnelModConfig mod_config(uint16_t dev_id, Device* devs, bool is_server, SeqEndpoint* ep) {
  TunnelModConfig c{};
  c.dev_id = dev_id;
  c.info.tunnel = TunnelConfigInfo{40, false, true, 10, 100};
  c.info.io = TunnelIOConfigInfo{htons(8888), false};
  c.info.firewall.access_control[0].apply_op = is_server ? TUNNEL_FIREWALL_DENY : TUNNEL_FIREWALL_ALLOW;
  c.info.group = TunnelGroupConfigInfo{TUNNEL_GROUP_LINK_DIFF, 1000, 1000};
  c.info.lines_num = 2;
  c.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
  c.links = kLinks;
  c.links_num = 2;
  for (uint32_t i = 0; i < 2; i++) c.net_devs[i] = &devs[i].dev;
  c.endpoint = ep;
  c.endpoint_in_down = seq_endpoint_in_down;
  c.endpoint_peer_add = seq_endpoint_peer_add;
  c.enable_status = true;
  return c;
}

TEST(TunnelMod, ClientAndServerModulesCarryTrafficExactlyOnce) {
  static Device da[2], db[2];  // a's devices send towards b, and back
  static TunnelMod a, b;
  SeqEndpoint ea, eb;
  for (uint32_t i = 0; i < 2; i++) {
    da[i].dev = TunnelNetDev{&da[i], device_send_list, 1};
    db[i].dev = TunnelNetDev{&db[i], device_send_list, 1};
    da[i].link_id = db[i].link_id = i;
    da[i].to = &b;
    db[i].to = &a;
  }
  TunnelModConfig ca = mod_config(1, da, false, &ea);
  TunnelModConfig cb = mod_config(2, db, true, &eb);
  ASSERT_TRUE(tunnel_mod_config_is_valid(&ca));
  tunnel_mod_construct(&a, &ca);
  tunnel_mod_construct(&b, &cb);
  for (uint32_t i = 0; i < 2; i++) {
    in_addr_t ip_a = htonl(0x0A000001 + (i << 8)), ip_b = htonl(0x0A000002 + (i << 8));
    tunnel_mod_update_dev_ips(&a, i, &ip_a, 1);
    tunnel_mod_update_dev_ips(&b, i, &ip_b, 1);
  }
  Receiver rx;
  rx.devices = {&da[0], &da[1], &db[0], &db[1]};
  rx.slots[&a] = tunnel_mod_recv_queue_slot_get(&a);
  rx.slots[&b] = tunnel_mod_recv_queue_slot_get(&b);
  tunnel_mod_run(&a);
  tunnel_mod_run(&b);
  rx.run();
  TunnelPeerConfigInfo peer{};
  peer.dev_id = 2;
  peer.sock_addrs_num = 2;
  for (uint32_t i = 0; i < 2; i++) {
    snprintf(peer.sock_addrs[i].address, sizeof(peer.sock_addrs[i].address), "10.0.%u.2", i);
    peer.sock_addrs[i].port = htons(8888);
  }
  tunnel_mod_add(&a, &peer);
  tunnel_mod_add(&a, &peer);  // a second add of the same peer is ignored
  // Both client tunnels become sendable once the server has opened its side and answered.
  ASSERT_TRUE(wait_for([] {
    TunnelPeerStatus2* s = tunnel_peer_status2_new_from_query({1, 2});
    bool ok = s != nullptr && s->is_sendable && s->tunnels_num == 2 && s->tunnels[0].is_sendable &&
              s->tunnels[1].is_sendable;
    tunnel_peer_status2_delete(s);
    return ok;
  }));
  TunnelPeerStatus2* sb = tunnel_peer_status2_new_from_query({2, 1});
  ASSERT_NE(sb, nullptr);  // the server's group, made by its firewall
  EXPECT_EQ(sb->tunnels_num, 2u);
  tunnel_peer_status2_delete(sb);
  // Each module registered its peer with its endpoint: the configured one, and the one its
  // firewall accepted.
  {
    std::lock_guard<std::mutex> g(ea.mu);
    EXPECT_EQ(ea.peers, std::set<uint16_t>{2});
  }
  {
    std::lock_guard<std::mutex> g(eb.mu);
    EXPECT_EQ(eb.peers, std::set<uint16_t>{1});
  }

  // Traffic: 20000 messages in rounds that arrive whole (a round during which the tunnels
  // missed their sendable timeout does not count), batches made on a worker and sent with
  // that worker's slot; nothing arrives twice.
  EXPECT_TRUE(send_in_whole_rounds(&a, &eb, 20000, 2000, 300, 1, 2, 50, 200));
  {
    std::lock_guard<std::mutex> g(eb.mu);
    for (auto& [s, n] : eb.seqs) ASSERT_EQ(n, 1u) << s;
  }
  EXPECT_GT(da[0].sent.load(), 100u);
  EXPECT_GT(da[1].sent.load(), 100u);

  // The client's firewall (allow nobody) refuses a datagram of a stranger.
  uint64_t refused = a.firewall.refused_num.load();
  thread_pool_add_at_sync_fn(&g_thread_pool, 1, [&] {
    Packet* p = packet_new();
    p->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_SEND;
    p->tunnel_msg_type_ver = GROUP_SEND_MSG_V1;
    p->tunnel_msg_len = group_send_msg_len(GROUP_SEND_MSG_V1);
    p->tunnel_id = 0;
    memset(p->tunnel_msg_hdr, 0, p->tunnel_msg_len);
    packet_fill_tunnel_msg_hdr(p, 9);
    char err[TUNNEL_MSG_ERROR_STR_LEN];
    EXPECT_TRUE(packet_parse_check_is_valid(p, err)) << err;
    struct list_head one;
    INIT_LIST_HEAD(&one);
    list_add_tail(&p->list, &one);
    tunnel_firewall_in(&a.firewall, &one);
  });
  EXPECT_TRUE(wait_for([&] { return a.firewall.refused_num.load() > refused; }));

  // A relay towards a device without a group would take the default next hop, the device
  // it came from: dropped.
  thread_pool_add_at_sync_fn(&g_thread_pool, 1, [&] {
    Packet* p = packet_new();
    p->conn_key = {2, 3, 0};
    p->peer_dev_id = 2;
    p->tunnel_msg_len = 40;
    struct list_head one;
    INIT_LIST_HEAD(&one);
    list_add_tail(&p->list, &one);
    tunnel_mod_forward(&a, &one, 0);
  });
  EXPECT_TRUE(wait_for([&] {
    uint64_t n = 0;
    thread_pool_add_at_sync_fn(&g_thread_pool, a.handle.worker_thread_id, [&] { n = a.drop_back_to_prevhop_num; });
    return n == 1;
  }));

  // Spoofed senders: 100 device ids knock at the server's firewall within a second; the
  // firewall passes at most 64 requests and the module makes at most 16 new groups.
  uint64_t fw_refused = b.firewall.refused_num.load();
  uint64_t fw_seen = fw_refused + b.firewall.accepted_num.load();
  thread_pool_add_at_sync_fn(&g_thread_pool, 1, [&] {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    for (uint16_t dev = 100; dev < 200; dev++) {
      Packet* p = packet_new();
      p->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_SEND;
      p->tunnel_msg_type_ver = GROUP_SEND_MSG_V1;
      p->tunnel_msg_len = group_send_msg_len(GROUP_SEND_MSG_V1);
      p->tunnel_id = 0;
      memset(p->tunnel_msg_hdr, 0, p->tunnel_msg_len);
      packet_fill_tunnel_msg_hdr(p, dev);
      list_add_tail(&p->list, &list);
    }
    tunnel_firewall_in(&b.firewall, &list);
  });
  EXPECT_TRUE(wait_for([&] { return b.firewall.refused_num.load() + b.firewall.accepted_num.load() >= fw_seen + 100; }));
  size_t groups = 0;
  uint64_t refused_groups = 0;
  ASSERT_TRUE(wait_for([&] {
    thread_pool_add_at_sync_fn(&g_thread_pool, b.handle.worker_thread_id, [&] {
      groups = b.groups.size();
      refused_groups = b.refused_group_num;
    });
    return refused_groups > 0;
  }));
  EXPECT_LE(groups, 1u + TUNNEL_MOD_GROUPS_ADD_PER_SEC);
  EXPECT_GT(b.firewall.refused_num.load(), fw_refused);
  {
    // Only senders that got a group reach the endpoint's peers.
    std::lock_guard<std::mutex> g(eb.mu);
    EXPECT_EQ(eb.peers.size(), groups);
  }

  rx.stop = true;
  rx.thread.join();
  tunnel_mod_destruct(&a);
  tunnel_mod_destruct(&b);
  for (Device* d : rx.devices) {
    thread_pool_add_at_sync_fn(&g_thread_pool, 0, [&] {
      for (Packet* p : d->frames) packet_delete(p);
      d->frames.clear();
    });
  }
}

}  // namespace
