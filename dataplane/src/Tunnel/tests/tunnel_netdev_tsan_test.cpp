// Two tunnel modules on the real packet devices (AF_PACKET method) of a veth pair in two
// namespaces: the server's firewall opens its tunnel from the client's datagrams and
// messages arrive exactly once.  Needs root.  Under TSan it also checks that the
// interface watcher's first messages for a new tunnel, delivered from the watcher thread,
// find the tunnel's handles built.
//
//   [ns a] va 10.80.0.1 (module of device 1) ---- vb 10.80.0.2 (module of device 2) [ns b]
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "NetDev/NetDev.h"
#include "NetInfo/NetInfoMod.h"
#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelMod.h"
#include "Tunnel/TunnelModStatus.h"
#include "common/FlowController2.h"
#include "common/Packet.h"
#include "Tunnel/tests/tunnel_lab.h"
#include "Tunnel/tests/tunnel_test_util.h"
#include "netns/netns.h"

namespace {

using tunnel_test::SeqEndpoint;
using tunnel_test::seq_endpoint_in_down;
using tunnel_test::wait_for;

// The watcher runs `ip` and `ping` from the tools prefix: a temporary one with links to
// this machine's tools.
std::string g_tools_dir;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-tunnel-tools-XXXXXX";
    if (mkdtemp(tmpl) != nullptr && getenv("VOR_DEPS_PREFIX") == nullptr) {
      g_tools_dir = tmpl;
      std::filesystem::create_directories(g_tools_dir + "/bin");
      for (const char* tool : {"ip", "ping"}) {
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
          if (std::filesystem::exists(std::string(dir) + tool)) {
            std::filesystem::create_symlink(std::string(dir) + tool, g_tools_dir + "/bin/" + tool);
            break;
          }
        }
      }
      setenv("VOR_DEPS_PREFIX", g_tools_dir.c_str(), 1);
    }
    if (getenv("VOR_BPF_DIR") == nullptr) {
      std::string exe(4096, '\0');
      ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
      exe.resize(n > 0 ? n : 0);
      setenv("VOR_BPF_DIR", (exe.substr(0, exe.rfind('/')) + "/bpf").c_str(), 1);
    }
    tunnel_lab::process_construct();
  }
  void TearDown() override {
    tunnel_lab::process_destruct();
    if (!g_tools_dir.empty()) std::filesystem::remove_all(g_tools_dir);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

bool iface_of(const vortest::Netns& ns, const char* name, int* ifindex, struct ether_addr* mac) {
  vortest::NetnsEnter in(ns);
  return tunnel_lab::iface_of(name, ifindex, mac);
}

// With `watch`, the client's module learns its link and its peer's next hop from the
// interface watcher running in its namespace; without, the test tells it.
// Each run uses device ids of its own: the status board lives as long as the process.
void run_pair(bool watch, uint16_t dev_a, uint16_t dev_b) {
  vortest::Netns na("tnd"), nb("tnd");
  ASSERT_TRUE(na.ok() && nb.ok()) << na.error() << nb.error();
  ASSERT_TRUE(na.Sh("ip link add va type veth peer name vb netns " + nb.name())) << na.error();
  ASSERT_TRUE(na.Sh("ip addr add 10.80.0.1/24 dev va && ip link set va up && ethtool -K va tso off gso off tx off >/dev/null"))
      << na.error();
  ASSERT_TRUE(nb.Sh("ip addr add 10.80.0.2/24 dev vb && ip link set vb up && ethtool -K vb tso off gso off tx off >/dev/null"))
      << nb.error();
  TunnelNetInfoLink la{"va", 0, NET_DEV_LAYER_L2}, lb{"vb", 0, NET_DEV_LAYER_L2};
  struct ether_addr mac_a{}, mac_b{};
  ASSERT_TRUE(iface_of(na, "va", &la.ifindex, &mac_a));
  ASSERT_TRUE(iface_of(nb, "vb", &lb.ifindex, &mac_b));
  const NetDevIOConfigInfo io{NET_DEV_IO_PACKET, 1, 4u << 20, true};
  SeqEndpoint ea, eb;
  auto config = [&](uint16_t dev, const TunnelNetInfoLink* link, bool server, SeqEndpoint* ep) {
    TunnelModConfig c{};
    c.dev_id = dev;
    c.info.tunnel = TunnelConfigInfo{40, false, true, 10, 100};
    c.info.io = TunnelIOConfigInfo{htons(8888), false};
    c.info.firewall.access_control[0].apply_op = server ? TUNNEL_FIREWALL_DENY : TUNNEL_FIREWALL_ALLOW;
    c.info.group = TunnelGroupConfigInfo{TUNNEL_GROUP_LINK_DIFF, 1000, 500};
    c.info.lines_num = 2;
    c.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
    c.links = link;
    c.links_num = 1;
    c.link_io = &io;
    c.endpoint = ep;
    c.endpoint_in_down = seq_endpoint_in_down;
    c.enable_status = true;
    c.watch_net_info = watch && !server;
    return c;
  };
  static TunnelMod a, b;
  TunnelModConfig ca = config(dev_a, &la, false, &ea), cb = config(dev_b, &lb, true, &eb);
  ASSERT_TRUE(tunnel_mod_config_is_valid(&ca));
  {
    vortest::NetnsEnter in(na);
    if (watch) {
      g_net_info_mod.update_interval_ms = 100;
      ASSERT_EQ(net_info_mod_global_construct(), 0);  // its threads live in ns a
    }
    tunnel_mod_construct(&a, &ca);
    tunnel_mod_run(&a);
  }
  {
    vortest::NetnsEnter in(nb);
    tunnel_mod_construct(&b, &cb);
    tunnel_mod_run(&b);
  }
  ASSERT_NE(a.io.net_devs[0], nullptr);
  ASSERT_NE(b.io.net_devs[0], nullptr);
  in_addr_t ia = inet_addr("10.80.0.1"), ib = inet_addr("10.80.0.2");
  if (!watch) {
    tunnel_mod_update_dev_mac(&a, 0, &mac_a);
    tunnel_mod_update_dev_ips(&a, 0, &ia, 1);
  }
  tunnel_mod_update_dev_mac(&b, 0, &mac_b);
  tunnel_mod_update_dev_ips(&b, 0, &ib, 1);
  TunnelPeerConfigInfo peer{};
  peer.dev_id = dev_b;
  peer.sock_addrs_num = 1;
  snprintf(peer.sock_addrs[0].address, sizeof(peer.sock_addrs[0].address), "10.80.0.2");
  peer.sock_addrs[0].port = htons(8888);
  tunnel_mod_add(&a, &peer);
  (void)ia;
  if (!watch) {
    // The client's tunnel exists; its next hop's MAC is what the interface watcher would
    // report: handed to both halves through their update queues.
    ASSERT_TRUE(wait_for([&] {
      TunnelPeerStatus2* s = tunnel_peer_status2_new_from_query({dev_a, dev_b});
      bool ok = s != nullptr && s->tunnels_num == 1;
      tunnel_peer_status2_delete(s);
      return ok;
    }));
    TunnelGroup* group = nullptr;
    thread_pool_add_at_sync_fn(&g_thread_pool, a.handle.worker_thread_id, [&] { group = a.groups.begin()->second; });
    Tunnel* t = nullptr;
    ASSERT_TRUE(wait_for([&] {
      thread_pool_add_at_sync_fn(&g_thread_pool, group->handle.worker_thread_id, [&] { t = group->tunnels[0]; });
      return t != nullptr;
    }));
    tunnel_net_info_update(&t->send.net_info, tunnel_net_info_msg_new_from_nexthop_mac(&mac_b));
    tunnel_net_info_update(&t->recv.net_info, tunnel_net_info_msg_new_from_nexthop_mac(&mac_b));
  }
  ASSERT_TRUE(wait_for([&] {
    TunnelPeerStatus2* s = tunnel_peer_status2_new_from_query({dev_a, dev_b});
    bool ok = s != nullptr && s->is_sendable;
    tunnel_peer_status2_delete(s);
    return ok;
  }));

  EXPECT_TRUE(tunnel_test::send_in_whole_rounds(&a, &eb, 5000, 500, 500, dev_a, dev_b, 20, 500));
  {
    std::lock_guard<std::mutex> g(eb.mu);
    for (auto& [s, n] : eb.seqs) ASSERT_EQ(n, 1u) << s;
  }
  if (watch) {
    // The peer moves to another address: the tunnel's peer subscription is replaced, and
    // the new one's route brings the new address into the send half's tuples.
    ASSERT_TRUE(nb.Sh("ip addr add 10.80.0.3/24 dev vb")) << nb.error();
    TunnelGroup* group = nullptr;
    thread_pool_add_at_sync_fn(&g_thread_pool, a.handle.worker_thread_id, [&] { group = a.groups.begin()->second; });
    Tunnel* t = nullptr;
    thread_pool_add_at_sync_fn(&g_thread_pool, group->handle.worker_thread_id, [&] { t = group->tunnels[0]; });
    ASSERT_NE(t, nullptr);
    auto* arg = new TunnelAddArg{};
    arg->key = {dev_a, dev_b, 0};
    arg->link_id = 0;
    arg->role = TUNNEL_ROLE_CLIENT;
    snprintf(arg->peer_addr.address, sizeof(arg->peer_addr.address), "10.80.0.3");
    arg->peer_addr.port = htons(8888);
    tunnel_mod_add_tunnel(&a, arg);
    in_addr_t moved = inet_addr("10.80.0.3");
    EXPECT_TRUE(wait_for([&] {
      in_addr_t dst = 0;
      thread_pool_add_at_sync_fn(&g_thread_pool, t->send.handle.worker_thread_id,
                                 [&] { dst = t->send.net_info.tuples[0].dst_ip; });
      return dst == moved;
    }));
  }
  tunnel_mod_destruct(&a);
  tunnel_mod_destruct(&b);
  if (watch) net_info_mod_global_destruct();
}

TEST(TunnelNetDev, ModulesOverPacketDevicesCarryTrafficExactlyOnce) { run_pair(false, 1, 2); }

TEST(TunnelNetDev, WatcherSuppliesTheClientsAddresses) { run_pair(true, 3, 4); }

}  // namespace
