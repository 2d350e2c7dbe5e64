// Receive rate of each packet-device method over a veth pair in a network namespace (needs
// root), per receive thread, against a plain recvmmsg loop on a UDP socket in the same run.
// Generator threads blast UDP frames into "va"; the method under test reads them from "vb"
// and hands them to a channel that counts them.  On a shared machine the generators (whose
// CPUs also do the kernel's receive work) and not the reader usually set the wall-clock
// rate, so the figure compared is frames per CPU-second of the receive threads (the
// wall-clock rate is printed beside it).  Last line: "best method vs recvmmsg: N.NNx".
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NetDev/NetDev.h"
#include "NetDev/NetDevXDP.h"
#include "ThreadPool/ThreadPool.h"
#include "common/Packet.h"
#include "common/checksum.h"
#include "common/log.h"
#include "netns/netns.h"

namespace {

constexpr int kGenerators = 6;
constexpr auto kWarmup = std::chrono::milliseconds(300);
constexpr auto kMeasure = std::chrono::milliseconds(1500);
constexpr uint16_t kPort = 9000;

std::atomic<uint64_t> g_received{0};
std::atomic<bool> g_generate{false};

void count_in(void *, struct list_head *packets, NetDevRecvChannel *) {
  uint64_t n = 0;
  struct list_head *pos;
  list_for_each(pos, packets) n++;
  g_received.fetch_add(n, std::memory_order_relaxed);
  packet_delete_list(packets);
}
Queue8 *g_queue = nullptr;
Queue8Slot count_slot(void *) { return queue8_slot_from(g_queue); }

struct IfInfo {
  int ifindex = 0;
  uint8_t mac[6] = {};
};

IfInfo if_info(const char *name) {
  IfInfo i;
  i.ifindex = static_cast<int>(if_nametoindex(name));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(i.mac, ifr.ifr_hwaddr.sa_data, 6);
  close(fd);
  return i;
}

// A valid Ethernet/IPv4/UDP frame with 64 payload bytes from source port `sport`.
std::vector<uint8_t> frame(const uint8_t dst_mac[6], const uint8_t src_mac[6], uint16_t sport) {
  std::vector<uint8_t> f(14 + 20 + 8 + 64, 0);
  memcpy(f.data(), dst_mac, 6);
  memcpy(f.data() + 6, src_mac, 6);
  f[12] = 0x08;
  auto *ip = reinterpret_cast<struct iphdr *>(f.data() + 14);
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(20 + 8 + 64);
  ip->saddr = inet_addr("10.9.0.1");
  ip->daddr = inet_addr("10.9.0.2");
  ip->check = static_cast<uint16_t>(~checksum_fold(checksum_add(ip, 20)));
  auto *udp = reinterpret_cast<struct udphdr *>(f.data() + 34);
  udp->source = htons(sport);
  udp->dest = htons(kPort);
  udp->len = htons(8 + 64);
  for (int i = 0; i < 64; i++) f[42 + i] = static_cast<uint8_t>(i);
  PseudoHdr ph{ip->saddr, ip->daddr, 0, IPPROTO_UDP, udp->len};
  uint16_t c = static_cast<uint16_t>(~checksum_fold(checksum_add_carry(checksum_add(&ph, 12), checksum_add(udp, 72))));
  udp->check = c == 0 ? 0xFFFF : c;
  return f;
}

// Sends frames into `ifname` with sendmmsg while g_generate holds (the calling thread is in
// the namespace).
void generate(const std::string &ifname, const uint8_t dst_mac[6], int id) {
  IfInfo in = if_info(ifname.c_str());
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
  struct sockaddr_ll ll = {};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = in.ifindex;
  bind(fd, reinterpret_cast<struct sockaddr *>(&ll), sizeof(ll));
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 64; i++) frames.push_back(frame(dst_mac, in.mac, static_cast<uint16_t>(20000 + id * 64 + i)));
  struct iovec iov[64];
  struct mmsghdr msg[64] = {};
  for (int i = 0; i < 64; i++) {
    iov[i] = {frames[i].data(), frames[i].size()};
    msg[i].msg_hdr.msg_iov = &iov[i];
    msg[i].msg_hdr.msg_iovlen = 1;
  }
  while (g_generate.load(std::memory_order_relaxed)) sendmmsg(fd, msg, 64, 0);
  close(fd);
}

struct Lab {
  vortest::Netns ns{"ndbench"};
  bool ok = false;
  Lab() {
    ok = ns.ok() && ns.Sh(
                        "ip link add va type veth peer name vb && "
                        "ethtool -K va tso off gso off tx off >/dev/null && "
                        "ethtool -K vb tso off gso off tx off >/dev/null && "
                        "ip addr add 10.9.0.2/24 dev vb && "
                        "ip link set va up && ip link set vb up");
  }
};

struct Rate {
  double wall_fps;     // frames per wall-clock second
  double cpu_fps;      // frames per CPU-second of the receive threads
};

double thread_cpu_seconds(const std::vector<clockid_t> &clocks) {
  double total = 0;
  for (clockid_t c : clocks) {
    struct timespec ts;
    clock_gettime(c, &ts);
    total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return total;
}

// Runs the generators into `gen_if` for warm-up plus measurement; returns the rate counted by
// `count` (called at the start and the end of the measurement) against the wall clock and
// against the CPU time of the threads of `clocks`.
template <typename Count>
Rate measure(Lab &lab, const std::string &gen_if, const uint8_t dst_mac[6], const std::vector<clockid_t> &clocks,
             Count count) {
  g_generate = true;
  std::vector<std::thread> gens;
  for (int i = 0; i < kGenerators; i++) {
    gens.emplace_back([&, i] {
      vortest::NetnsEnter in(lab.ns);
      generate(gen_if, dst_mac, i);
    });
  }
  std::this_thread::sleep_for(kWarmup);
  uint64_t a = count();
  double cpu0 = thread_cpu_seconds(clocks);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  uint64_t b = count();
  double cpu = thread_cpu_seconds(clocks) - cpu0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_generate = false;
  for (auto &t : gens) t.join();
  double frames = static_cast<double>(b - a);
  return Rate{frames / secs, cpu > 0 ? frames / cpu : 0};
}

Rate recvmmsg_baseline(Lab &lab, const uint8_t vb_mac[6]) {
  std::atomic<uint64_t> got{0};
  std::atomic<bool> run{true};
  int fd;
  {
    vortest::NetnsEnter in(lab.ns);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
  }
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  struct timeval tv = {0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = inet_addr("10.9.0.2");
  bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
  std::thread reader([&] {
    static uint8_t bufs[64][2048];
    struct iovec iov[64];
    struct mmsghdr msg[64] = {};
    for (int i = 0; i < 64; i++) {
      iov[i] = {bufs[i], sizeof(bufs[i])};
      msg[i].msg_hdr.msg_iov = &iov[i];
      msg[i].msg_hdr.msg_iovlen = 1;
    }
    while (run.load(std::memory_order_relaxed)) {
      int n = recvmmsg(fd, msg, 64, 0, nullptr);
      if (n > 0) got.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
  clockid_t clock;
  pthread_getcpuclockid(reader.native_handle(), &clock);
  Rate rate = measure(lab, "va", vb_mac, {clock}, [&] { return got.load(); });
  run = false;
  reader.join();
  close(fd);
  return rate;
}

Rate method_rate(Lab &lab, NetDevIOMethod method, NetDevTopology topology, uint32_t threads, const char *dev_if,
                   const char *gen_if, const uint8_t dst_mac[6]) {
  NetDevConfig c{};
  c.io = NetDevIOConfigInfo{method, threads, method == NET_DEV_IO_PACKET_MMAP ? 1024u * 4096u : 4u << 20, false};
  c.topology = topology;
  c.layer = NET_DEV_LAYER_L2;
  snprintf(c.ifname, sizeof(c.ifname), "%s", dev_if);
  c.offset_from_tunnel_msg_to_io_buf = -42;
  c.io_buf_max_size = 1514;
  c.recv_channel = NetDevRecvChannelConfig{nullptr, count_in, count_slot};
  c.recv_channel.object = &g_received;
  NetDev *dev;
  {
    vortest::NetnsEnter in(lab.ns);
    dev = net_dev_new_from(&c);
    if (dev == nullptr) return Rate{0, 0};
    net_dev_run(dev);
    if (method == NET_DEV_IO_TUN) lab.ns.Sh(std::string("ip link set ") + dev_if + " up");
  }
  net_dev_update_tunnel_port(dev, PortRange{htons(kPort), port_range_mask(16)});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The workers that host the receivers (each counted once).
  std::vector<clockid_t> clocks;
  std::vector<uint32_t> workers;
  for (uint32_t i = 0; i < dev->receivers_num; i++) {
    uint32_t w = dev->receivers[i].handle.worker_thread_id;
    if (std::find(workers.begin(), workers.end(), w) != workers.end()) continue;
    workers.push_back(w);
    clockid_t c;
    pthread_getcpuclockid(g_thread_pool.worker_threads[w].thread, &c);
    clocks.push_back(c);
  }
  Rate rate = measure(lab, gen_if, dst_mac, clocks, [] { return g_received.load(); });
  net_dev_delete(dev);
  // Per receive thread: the wall rate is shared by the threads, the CPU rate already is.
  rate.wall_fps /= threads;
  rate.cpu_fps = rate.cpu_fps * static_cast<double>(workers.size()) / threads;
  return rate;
}

}  // namespace

int main() {
  g_log.levels[0].store(LOG_LEVEL_ERROR);
  // The eBPF objects of this build, unless VOR_BPF_DIR names others.
  setenv("VOR_BPF_DIR", VOR_BPF_BUILD_DIR, 0);
  ThreadPoolConfig config{4};
  thread_pool_global_construct(&config);
  packet_global_construct();
  net_dev_global_construct();
  g_queue = queue8_new();
  xdp_para_set_from_memory(128);
  Lab lab;
  if (!lab.ok) {
    fprintf(stderr, "netdev_bench: namespace set-up failed (needs root): %s\n", lab.ns.error().c_str());
    return 1;
  }
  uint8_t vb_mac[6], tap_mac[6] = {2, 0, 0, 0, 0, 9};
  {
    vortest::NetnsEnter in(lab.ns);
    IfInfo vb = if_info("vb");
    memcpy(vb_mac, vb.mac, 6);
  }
  Rate base = recvmmsg_baseline(lab, vb_mac);
  printf("%-28s %12s %16s  %s\n", "method", "frames/s", "frames/CPU-s", "vs recvmmsg");
  printf("%-28s %12.0f %16.0f  %.2fx\n", "recvmmsg UDP socket", base.wall_fps, base.cpu_fps, 1.0);
  struct Case {
    const char *name;
    NetDevIOMethod method;
    NetDevTopology topology;
    uint32_t threads;
    const char *dev_if;
    const char *gen_if;
  } cases[] = {
      {"PACKET", NET_DEV_IO_PACKET, NET_DEV_WAN, 1, "vb", "va"},
      {"PACKET fanout x2 (selector)", NET_DEV_IO_PACKET, NET_DEV_WAN, 2, "vb", "va"},
      {"PACKET_MMAP", NET_DEV_IO_PACKET_MMAP, NET_DEV_WAN, 1, "vb", "va"},
      {"XDP", NET_DEV_IO_XDP, NET_DEV_WAN, 1, "vb", "va"},
      {"TUN (TAP queue)", NET_DEV_IO_TUN, NET_DEV_TUN, 1, "tb0", "tb0"},
  };
  double best = 0;
  for (auto &c : cases) {
    Rate r = method_rate(lab, c.method, c.topology, c.threads, c.dev_if, c.gen_if,
                         c.method == NET_DEV_IO_TUN ? tap_mac : vb_mac);
    double ratio = base.cpu_fps > 0 ? r.cpu_fps / base.cpu_fps : 0;
    printf("%-28s %12.0f %16.0f  %.2fx\n", c.name, r.wall_fps, r.cpu_fps, ratio);
    if (ratio > best) best = ratio;
  }
  net_dev_global_destruct();
  queue8_delete(g_queue);
  packet_global_destruct();
  thread_pool_global_destruct();
  printf("best method vs recvmmsg: %.2fx\n", best);
  return 0;
}
