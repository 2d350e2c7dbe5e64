// Goodput of one tunnel module pair over one veth pair (FEC off, then base_loss_pm 40)
// against a plain UDP sendmmsg/recvmmsg pair moving the same payload sizes over the same
// veths in the same run.  Needs root (network namespaces).  The last line is the ratio of
// the tunnel's goodput with FEC off to the plain UDP goodput.
//
//   [ns a] va 10.79.0.1 ---- vb 10.79.0.2 [ns b]
//
// The packet devices of the product are not used here: each side has a small raw IP
// device (AF_PACKET datagram socket; a receive thread hands frames to a handle that turns
// them into packets on a worker), which is part of what is measured.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelHandle.h"
#include "Tunnel/TunnelMod.h"
#include "Tunnel/TunnelModStatus.h"
#include "common/Packet.h"
#include "common/FlowController2.h"
#include "netns/netns.h"

namespace {

constexpr uint32_t kPayload = 1200;
constexpr double kSeconds = 2.0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct RawIpDev {
  int fd = -1;
  int ifindex = 0;
  struct ether_addr peer_mac{};
  TunnelNetDev dev{};
  TunnelMod* mod = nullptr;  // receives
  uint32_t link_id = 0;
  std::mutex mu;
  std::deque<std::vector<uint8_t>> frames;
  std::atomic<bool> stop{false};
  std::thread rx;
  Handle handle;
  TimerOneshot timer;
  Queue8Slot slot;
};

// Sends a list with sendmmsg, 64 frames per call.
void raw_send_list(void* object, struct list_head* packets) {
  auto* d = static_cast<RawIpDev*>(object);
  constexpr int kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_ll addrs[kBatch];
  Packet* held[kBatch];
  while (!list_empty(packets)) {
    int n = 0;
    while (!list_empty(packets) && n < kBatch) {
      Packet* p = list_entry(packets->next, Packet, list);
      list_del(&p->list);
      addrs[n] = p->nexthop_addr_ll;
      addrs[n].sll_ifindex = d->ifindex;
      addrs[n].sll_protocol = htons(ETH_P_IP);
      addrs[n].sll_halen = 6;
      memcpy(addrs[n].sll_addr, &d->peer_mac, 6);
      iov[n] = {p->io_buf, p->io_buf_len};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &addrs[n];
      msgs[n].msg_hdr.msg_namelen = sizeof(addrs[n]);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      held[n++] = p;
    }
    sendmmsg(d->fd, msgs, static_cast<unsigned>(n), 0);
    for (int i = 0; i < n; i++) packet_delete(held[i]);
  }
}

// On a worker: turns the captured frames into packets for the module, every tick.
void raw_handle(void* object) {
  auto* d = static_cast<RawIpDev*>(object);
  handle_events_is_on_consume(&d->handle, 1);
  std::deque<std::vector<uint8_t>> frames;
  {
    std::lock_guard<std::mutex> g(d->mu);
    frames.swap(d->frames);
  }
  struct list_head list;
  INIT_LIST_HEAD(&list);
  tick32_t now = update_get_now_tick();
  for (auto& f : frames) {
    Packet* p = packet_new();
    if (p == nullptr) break;
    uint8_t* ip = reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) - TUNNEL_OUTER_HDR_LEN_IP;
    memcpy(ip, f.data(), f.size());
    p->ip = ip;
    p->ip_len = static_cast<uint32_t>(f.size());
    p->eth = nullptr;
    p->link_id = d->link_id;
    p->recv_tick_100us = now;
    list_add_tail(&p->list, &list);
  }
  tunnel_mod_recv_channel_in(d->mod, &list, &d->slot);
  if (!d->stop) timer_oneshot_set(&d->timer, now + 1);
}

void raw_rx(RawIpDev* d) {
  std::vector<uint8_t> buf(2048);
  while (!d->stop) {
    struct pollfd p{d->fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    for (int k = 0; k < 256; k++) {
      ssize_t n = recv(d->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(d->mu);
      d->frames.emplace_back(buf.begin(), buf.begin() + n);
    }
  }
}

bool open_dev(RawIpDev* d, const vortest::Netns& ns, const char* ifname) {
  vortest::NetnsEnter in(ns);
  d->fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (d->fd < 0) return false;
  d->ifindex = static_cast<int>(if_nametoindex(ifname));
  struct sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = d->ifindex;
  int big = 8 << 20;
  setsockopt(d->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  setsockopt(d->fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
  return bind(d->fd, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) == 0;
}

bool mac_of(const vortest::Netns& ns, const char* ifname, struct ether_addr* mac) {
  vortest::NetnsEnter in(ns);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
  bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  close(fd);
  return ok;
}

std::atomic<uint64_t> g_delivered_bytes{0};
void endpoint_in_down(void*, struct list_head* packets, uint32_t) {
  uint64_t bytes = 0;
  struct list_head* pos;
  list_for_each(pos, packets) bytes += list_entry(pos, Packet, list)->raw_payload_len;
  g_delivered_bytes += bytes;
  packet_delete_list(packets);
}

const TunnelNetInfoLink* links_of(const char* ifname, int ifindex) {
  static TunnelNetInfoLink links[2];
  static int n = 0;
  TunnelNetInfoLink* l = &links[n++ % 2];
  snprintf(l->ifname, sizeof(l->ifname), "%s", ifname);
  l->ifindex = ifindex;
  l->layer = NET_DEV_LAYER_IP;
  return l;
}

// One run of the tunnel pair; returns delivered payload bytes per second.
double run_tunnel(const vortest::Netns& na, const vortest::Netns& nb, uint32_t base_loss_pm) {
  static RawIpDev da, db;
  for (RawIpDev* d : {&da, &db}) {
    d->stop = false;
    d->frames.clear();
  }
  if (!open_dev(&da, na, "va") || !open_dev(&db, nb, "vb") || !mac_of(nb, "vb", &da.peer_mac) ||
      !mac_of(na, "va", &db.peer_mac)) {
    fprintf(stderr, "raw devices failed\n");
    return 0;
  }
  da.dev = TunnelNetDev{&da, raw_send_list, 1};
  db.dev = TunnelNetDev{&db, raw_send_list, 1};
  static TunnelMod a, b;
  a.~TunnelMod();
  b.~TunnelMod();
  new (&a) TunnelMod();
  new (&b) TunnelMod();
  auto config = [&](uint16_t dev, RawIpDev* d, const char* ifname, bool server) {
    TunnelModConfig c{};
    c.dev_id = dev;
    c.info.tunnel = TunnelConfigInfo{base_loss_pm, false, false, 10, 100};
    c.info.io = TunnelIOConfigInfo{htons(8888), false};
    c.info.firewall.access_control[0].apply_op = server ? TUNNEL_FIREWALL_DENY : TUNNEL_FIREWALL_ALLOW;
    c.info.group = TunnelGroupConfigInfo{TUNNEL_GROUP_LINK_DIFF, 1000, 1000};
    c.info.lines_num = 1;
    c.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
    c.links = links_of(ifname, d->ifindex);
    c.links_num = 1;
    c.net_devs[0] = &d->dev;
    c.endpoint_in_down = endpoint_in_down;
    return c;
  };
  TunnelModConfig ca = config(1, &da, "va", false), cb = config(2, &db, "vb", true);
  tunnel_mod_construct(&a, &ca);
  tunnel_mod_construct(&b, &cb);
  in_addr_t ia = inet_addr("10.79.0.1"), ib = inet_addr("10.79.0.2");
  tunnel_mod_update_dev_ips(&a, 0, &ia, 1);
  tunnel_mod_update_dev_ips(&b, 0, &ib, 1);
  da.mod = &a;  // frames arriving on va are for a
  db.mod = &b;
  for (RawIpDev* d : {&da, &db}) {
    d->slot = tunnel_mod_recv_queue_slot_get(d->mod);
    HandleConfig hc{d, "raw_dev", raw_handle, "raw_handle", 1};
    handle_construct(&d->handle, &hc);
    tunnel_timer_construct(&d->timer, &d->handle, 1, true);
    handle_run(&d->handle);
    d->rx = std::thread(raw_rx, d);
  }
  tunnel_mod_run(&a);
  tunnel_mod_run(&b);
  TunnelPeerConfigInfo peer{};
  peer.dev_id = 2;
  peer.sock_addrs_num = 1;
  snprintf(peer.sock_addrs[0].address, sizeof(peer.sock_addrs[0].address), "10.79.0.2");
  peer.sock_addrs[0].port = htons(8888);
  tunnel_mod_add(&a, &peer);
  double deadline = now_s() + 10;
  while (now_s() < deadline) {
    TunnelPeerStatus2* s = tunnel_peer_status2_new_from_query({1, 2});
    bool ok = s != nullptr && s->is_sendable;
    tunnel_peer_status2_delete(s);
    if (ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The sender: batches of 64 messages on worker 2 every 100 us (up to about 700 MB/s
  // offered; the flow controllers that bound this in the daemon are not part of the bench).
  std::atomic<bool> stop{false};
  Queue8Slot slot{};
  thread_pool_add_at_sync_fn(&g_thread_pool, 2, [&] { slot = tunnel_mod_send_queue_slot_get(&a); });
  uint64_t start_bytes = g_delivered_bytes.load();
  double t0 = now_s();
  std::thread sender([&] {
    uint32_t seq = 0;
    while (!stop) {
      thread_pool_add_at_sync_fn(&g_thread_pool, 2, [&] {
        struct list_head batch;
        INIT_LIST_HEAD(&batch);
        for (int i = 0; i < 64; i++) {
          Packet* p = packet_new();
          if (p == nullptr) break;
          p->tunnel_msg_len = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + kPayload;
          auto* c = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
          memset(c, 0, COMMON_MSG_HDR_LEN);
          common_msg_hdr_set_src_dev_id(c, 1);
          common_msg_hdr_set_dst_dev_id(c, 2);
          common_msg_hdr_set_seq(c, seq++);
          p->conn_key = {1, 2, 0};
          list_add_tail(&p->list, &batch);
        }
        tunnel_mod_send(&a, &batch, &slot);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  double t1 = now_s();
  uint64_t bytes = g_delivered_bytes.load() - start_bytes;
  stop = true;
  sender.join();
  for (RawIpDev* d : {&da, &db}) {
    d->stop = true;
    d->rx.join();
    tunnel_handle_stop_wait(&d->handle);
    handle_destruct(&d->handle);
  }
  tunnel_mod_destruct(&a);
  tunnel_mod_destruct(&b);
  close(da.fd);
  close(db.fd);
  return bytes / (t1 - t0);
}

double run_udp(const vortest::Netns& na, const vortest::Netns& nb) {
  int tx, rx;
  {
    vortest::NetnsEnter in(nb);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9999);
    addr.sin_addr.s_addr = inet_addr("10.79.0.2");
    bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  {
    vortest::NetnsEnter in(na);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = inet_addr("10.79.0.2");
    connect(tx, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread receiver([&] {
    std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(2048));
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    while (!stop) {
      for (int i = 0; i < 64; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      struct pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int n = recvmmsg(rx, msgs.data(), 64, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < n; i++) got += msgs[i].msg_len;
    }
  });
  std::vector<uint8_t> payload(kPayload, 0x5a);
  std::vector<mmsghdr> msgs(32);
  std::vector<iovec> iov(32);
  double t0 = now_s();
  uint64_t start = got.load();
  while (now_s() - t0 < kSeconds) {
    for (int i = 0; i < 32; i++) {
      iov[i] = {payload.data(), payload.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(tx, msgs.data(), 32, 0);
  }
  double t1 = now_s();
  uint64_t bytes = got.load() - start;
  stop = true;
  receiver.join();
  close(tx);
  close(rx);
  return bytes / (t1 - t0);
}

}  // namespace

int main() {
  ThreadPoolConfig config{4};
  thread_pool_global_construct(&config);
  flow_controller2_global_construct();
  packet_global_construct();
  tunnel_mod_global_construct();
  vor_msg_bus_global_construct();
  tunnel_mod_status_global_construct();
  int rc = 0;
  {
    vortest::Netns na("tbench"), nb("tbench");
    if (!na.ok() || !nb.ok() || !na.Sh("ip link add va type veth peer name vb netns " + nb.name()) ||
        !na.Sh("ip addr add 10.79.0.1/24 dev va && ip link set va up && ethtool -K va tso off gso off tx off >/dev/null") ||
        !nb.Sh("ip addr add 10.79.0.2/24 dev vb && ip link set vb up && ethtool -K vb tso off gso off tx off >/dev/null")) {
      fprintf(stderr, "namespaces failed (root needed): %s %s\n", na.error().c_str(), nb.error().c_str());
      rc = 1;
    } else {
      double udp = run_udp(na, nb);
      double off = run_tunnel(na, nb, 0);
      double fec = run_tunnel(na, nb, 40);
      printf("plain UDP sendmmsg/recvmmsg: %.1f MB/s goodput (%u-byte payloads)\n", udp / 1e6, kPayload);
      printf("tunnel, FEC off: %.1f MB/s goodput\n", off / 1e6);
      printf("tunnel, base_loss_pm 40: %.1f MB/s goodput\n", fec / 1e6);
      printf("tunnel vs plain UDP: %.2fx\n", udp > 0 ? off / udp : 0.0);
    }
  }
  vor_msg_bus_global_destruct();
  tunnel_mod_status_global_destruct();
  tunnel_mod_global_destruct();
  flow_controller2_global_destruct();
  packet_global_destruct();
  thread_pool_global_destruct();
  return rc;
}
