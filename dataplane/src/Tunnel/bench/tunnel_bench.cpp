// Goodput of one tunnel module pair over one veth pair (FEC off, then base_loss_pm 40)
// against a plain UDP sendmmsg/recvmmsg pair moving the same payload sizes over the same
// veths in the same run.  Needs root (network namespaces).  The last line is the ratio of
// the tunnel's goodput with FEC off to the plain UDP goodput.
//
//   [ns a] va 10.79.0.1 ---- vb 10.79.0.2 [ns b]
//
// Each module runs on the product's packet devices (AF_PACKET method, one sender and one
// receiver per device).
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
#include "Tunnel/tests/tunnel_lab.h"
#include "netns/netns.h"

namespace {

constexpr uint32_t kPayload = 1200;
constexpr double kSeconds = 2.0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs on across both tunnel runs and is not reset, so each run subtracts the value it read at its
// start. Atomic because main reads it while the modules deliver.
std::atomic<uint64_t> g_delivered_bytes{0};
// Takes over the delivered list: the lengths are summed first, since deleting the list frees the
// packets they are read from.
void endpoint_in_down(void*, struct list_head* packets, uint32_t) {
  uint64_t bytes = 0;
  struct list_head* pos;
  list_for_each(pos, packets) bytes += list_entry(pos, Packet, list)->raw_payload_len;
  g_delivered_bytes += bytes;
  packet_delete_list(packets);
}


// An interface name and index have meaning only inside one network namespace, so the lookup runs
// while the guard keeps this thread in ns.
bool iface_of(const vortest::Netns& ns, const char* name, int* ifindex, struct ether_addr* mac) {
  vortest::NetnsEnter in(ns);
  return tunnel_lab::iface_of(name, ifindex, mac);
}

// One run of the tunnel pair on the packet devices (AF_PACKET method, one thread per
// device); returns delivered payload bytes per second.
double run_tunnel(const vortest::Netns& na, const vortest::Netns& nb, uint32_t base_loss_pm) {
  // Static because the configs hold pointers to these links. The initializers run once, but the
  // lookup below writes the indexes again on each call, as the namespaces hand them out.
  static TunnelNetInfoLink la{"va", 0, NET_DEV_LAYER_L2}, lb{"vb", 0, NET_DEV_LAYER_L2};
  struct ether_addr mac_a{}, mac_b{};
  if (!iface_of(na, "va", &la.ifindex, &mac_a) || !iface_of(nb, "vb", &lb.ifindex, &mac_b)) return 0;
  static const NetDevIOConfigInfo io{NET_DEV_IO_PACKET, 1, 4u << 20, false};
  static TunnelMod a, b;
  // The static modules outlive a call, so each run destroys them and constructs them again in
  // place. The second run thus starts from fresh objects and not from what the first one left.
  a.~TunnelMod();
  b.~TunnelMod();
  new (&a) TunnelMod();
  new (&b) TunnelMod();
  auto config = [&](uint16_t dev, const TunnelNetInfoLink* link, bool server) {
    TunnelModConfig c{};
    c.dev_id = dev;
    c.info.tunnel = TunnelConfigInfo{base_loss_pm, false, false, 10, 100};
    c.info.io = TunnelIOConfigInfo{htons(8888), false};
    c.info.firewall.access_control[0].apply_op = server ? TUNNEL_FIREWALL_DENY : TUNNEL_FIREWALL_ALLOW;
    c.info.group = TunnelGroupConfigInfo{TUNNEL_GROUP_LINK_DIFF, 1000, 500};
    c.info.lines_num = 1;
    c.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
    c.links = link;
    c.links_num = 1;
    c.link_io = &io;
    c.endpoint_in_down = endpoint_in_down;
    c.enable_status = true;
    return c;
  };
  TunnelModConfig ca = config(1, &la, false), cb = config(2, &lb, true);
  {
    // The namespace belongs to the calling thread, so construct and run both stay inside the
    // guard's scope. Module b gets the same treatment in nb.
    vortest::NetnsEnter in(na);
    tunnel_mod_construct(&a, &ca);
    tunnel_mod_run(&a);
  }
  {
    vortest::NetnsEnter in(nb);
    tunnel_mod_construct(&b, &cb);
    tunnel_mod_run(&b);
  }
  in_addr_t ia = inet_addr("10.79.0.1"), ib = inet_addr("10.79.0.2");
  tunnel_mod_update_dev_mac(&a, 0, &mac_a);
  tunnel_mod_update_dev_ips(&a, 0, &ia, 1);
  tunnel_mod_update_dev_mac(&b, 0, &mac_b);
  tunnel_mod_update_dev_ips(&b, 0, &ib, 1);
  TunnelPeerConfigInfo peer{};
  peer.dev_id = 2;
  peer.sock_addrs_num = 1;
  snprintf(peer.sock_addrs[0].address, sizeof(peer.sock_addrs[0].address), "10.79.0.2");
  peer.sock_addrs[0].port = htons(8888);
  // Only a is told where its peer is; b, in the server role, is given no address for a.
  tunnel_mod_add(&a, &peer);
  // The next hop's MAC, as the interface watcher would report it, once the tunnel exists.
  Tunnel* t = nullptr;
  // One deadline of 10 seconds covers both this wait for the tunnel and the later wait until it is
  // sendable.
  double deadline = now_s() + 10;
  while (t == nullptr && now_s() < deadline) {
    TunnelGroup* group = nullptr;
    // The group map is read on the module's own worker and the tunnel array on the group's worker,
    // so neither read races with its owner. The calls are synchronous, which keeps the captured
    // locals valid.
    thread_pool_add_at_sync_fn(&g_thread_pool, a.handle.worker_thread_id, [&] {
      if (!a.groups.empty()) group = a.groups.begin()->second;
    });
    if (group != nullptr) {
      thread_pool_add_at_sync_fn(&g_thread_pool, group->handle.worker_thread_id, [&] { t = group->tunnels[0]; });
    }
    if (t == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (t == nullptr) return 0;
  // The send and receive halves hold separate net_info, so each gets its own message. The veth
  // joins the two ends directly, so the next hop is b itself.
  tunnel_net_info_update(&t->send.net_info, tunnel_net_info_msg_new_from_nexthop_mac(&mac_b));
  tunnel_net_info_update(&t->recv.net_info, tunnel_net_info_msg_new_from_nexthop_mac(&mac_b));
  // Leaving this loop at the deadline does not end the run: the measurement goes ahead, and the
  // figure shows whatever got through.
  while (now_s() < deadline) {
    TunnelPeerStatus2* s = tunnel_peer_status2_new_from_query({1, 2});
    bool ok = s != nullptr && s->is_sendable;
    tunnel_peer_status2_delete(s);
    if (ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The sender: batches of 64 messages on worker 2 every 100 us (up to about 700 MB/s
  // offered; the flow controllers that bound this in the daemon are not part of the bench).
  std::atomic<bool> stop{false};
  Queue8Slot slot{};
  // The slot is fetched on worker 2, the same worker that later passes it to tunnel_mod_send.
  thread_pool_add_at_sync_fn(&g_thread_pool, 2, [&] { slot = tunnel_mod_send_queue_slot_get(&a); });
  // Read after the tunnel is up, so bytes from an earlier run and the setup time stay out of the
  // result.
  uint64_t start_bytes = g_delivered_bytes.load();
  double t0 = now_s();
  std::thread sender([&] {
    uint32_t seq = 0;
    while (!stop) {
      // Synchronous, so batches do not overlap and seq, which lives on the sender thread, is
      // touched by one thread at a time. A full batch carries 64 * 1200 = 76800 payload bytes.
      thread_pool_add_at_sync_fn(&g_thread_pool, 2, [&] {
        struct list_head batch;
        INIT_LIST_HEAD(&batch);
        for (int i = 0; i < 64; i++) {
          Packet* p = packet_new();
          // With no packet to be had, the batch goes out shorter, possibly empty, and the next
          // round tries again.
          if (p == nullptr) break;
          // Counts the tunnel header, the common header and the payload. Only the common header is
          // written here; the payload bytes keep whatever the packet held, as just their number is
          // measured.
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
  // The clock and the counter are read before the sender is stopped, so packets that arrive during
  // shutdown do not count.
  double t1 = now_s();
  uint64_t bytes = g_delivered_bytes.load() - start_bytes;
  stop = true;
  // The sender uses a and slot, so it must have ended before the modules are destructed.
  sender.join();
  tunnel_mod_destruct(&a);
  tunnel_mod_destruct(&b);
  return bytes / (t1 - t0);
}

double run_udp(const vortest::Netns& na, const vortest::Netns& nb) {
  int tx, rx;
  {
    // A socket stays in the namespace it was created in, so rx and tx keep working after the
    // guards have gone.
    vortest::NetnsEnter in(nb);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    // The FORCE variant may exceed the system's receive buffer limit, which needs CAP_NET_ADMIN.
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
    // Connecting fixes the destination, so the message headers below carry no address.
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
      // The 50 ms timeout bounds how long the receiver takes to notice stop; a blocking receive
      // could hold up the join once traffic ends.
      if (poll(&p, 1, 50) != 1) continue;
      int n = recvmmsg(rx, msgs.data(), 64, MSG_DONTWAIT, nullptr);
      // A failed receive returns -1, and the loop then adds nothing.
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
      // All 32 messages share one buffer, which works because sending only reads it.
      iov[i] = {payload.data(), payload.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The result is not counted: goodput comes from what the receiver got, so dropped datagrams
    // lower it.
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
  // Set before process_construct and before this program starts threads; a value already in the
  // environment is kept.
  if (getenv("VOR_BPF_DIR") == nullptr) setenv("VOR_BPF_DIR", VOR_BPF_BUILD_DIR, 1);
  tunnel_lab::process_construct();
  int rc = 0;
  {
    // The inner scope destroys both namespaces before process_destruct runs.
    vortest::Netns na("tbench"), nb("tbench");
    // The pair is created from na with its far end placed straight into nb. Any failing step skips
    // the rest and leads to exit code 1.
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
      // A plain UDP result of 0 prints a ratio of 0.00 instead of dividing by zero.
      printf("tunnel vs plain UDP: %.2fx\n", udp > 0 ? off / udp : 0.0);
    }
  }
  tunnel_lab::process_destruct();
  return rc;
}
