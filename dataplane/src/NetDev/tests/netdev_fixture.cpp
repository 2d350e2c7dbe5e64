/*
 * Starts the process-wide pools once for the test binary, runs test code on pool workers and
 * builds IPv4/UDP frames with valid checksums. Received packets reach channel_in on the device's
 * side, which copies them into a Channel and frees them. The test thread polls or reads those
 * copies under the same mutex, so it holds no pool packet itself.
 */
#include "netdev_fixture.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "ThreadPool/ThreadPool.h"
#include "common/FlowController2.h"
#include "common/checksum.h"

namespace netdev_test {
namespace {

void run_trampoline(void *object) { (*static_cast<std::function<void()> *>(object))(); }

class NetDevEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ThreadPoolConfig config{4};
    thread_pool_global_construct(&config);
    flow_controller2_global_construct();
    packet_global_construct();
    net_dev_global_construct();
    // A directory already set in the environment wins over the one derived from the executable's
    // path.
    if (getenv("VOR_BPF_DIR") == nullptr) setenv("VOR_BPF_DIR", bpf_dir().c_str(), 1);
  }
  void TearDown() override {
    // The device globals go first and the thread pool last, so the workers outlive what was built
    // on them.
    net_dev_global_destruct();
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }
};

// This initializer runs before main, so the environment is registered before the first test; gtest
// owns and deletes the object.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new NetDevEnv);

void channel_in(void *object, struct list_head *packets, NetDevRecvChannel *rc) {
  auto *c = static_cast<Channel *>(object);
  // The channel is embedded in its receiver, so its address alone leads back to the receiver's id.
  uint32_t receiver_id = container_of(rc, NetDevReceiver, recv_channel)->id;
  {
    std::lock_guard<std::mutex> l(c->mu);
    c->calls++;
    struct list_head *pos;
    list_for_each(pos, packets) {
      Packet *p = list_entry(pos, Packet, list);
      c->got.push_back(Received{std::vector<uint8_t>(p->io_buf, p->io_buf + p->io_buf_len), p->link_id, receiver_id,
                                  p->eth_len, p->ip_len});
    }
  }
  // The channel owns the delivered list. Freeing it is possible here because the loop above copied
  // the bytes, and it happens outside the lock.
  packet_delete_list(packets);
}

Queue8Slot channel_slot(void *object) {
  auto *c = static_cast<Channel *>(object);
  // Created on first request and reused afterwards; the Channel destructor deletes it.
  if (c->queue == nullptr) c->queue = queue8_new();
  return queue8_slot_from(c->queue);
}

// Needs the UDP check field to be zero on entry, because the sum runs over the whole UDP header as
// well as the payload.
uint16_t csum_udp(const uint8_t *ip) {
  const auto *iph = reinterpret_cast<const struct iphdr *>(ip);
  uint32_t ihl = iph->ihl * 4u;
  uint16_t udp_len = ntohs(iph->tot_len) - ihl;
  PseudoHdr ph{iph->saddr, iph->daddr, 0, IPPROTO_UDP, htons(udp_len)};
  uint32_t s = checksum_add_carry(checksum_add(&ph, sizeof(ph)), checksum_add(ip + ihl, udp_len));
  uint16_t c = static_cast<uint16_t>(~checksum_fold(s));
  // In UDP over IPv4 a zero field means "no checksum", so a computed 0 is sent as its ones'
  // complement equal, 0xFFFF.
  return c == 0 ? 0xFFFF : c;
}

}  // namespace

void on_worker(std::function<void()> fn) {
  // The callback only points at the local fn, so the call has to wait until the worker has run it.
  Callback cb{&fn, run_trampoline};
  thread_pool_add_sync(&g_thread_pool, cb);
}

void on_worker_at(uint32_t worker, std::function<void()> fn) {
  Callback cb{&fn, run_trampoline};
  thread_pool_add_at_sync(&g_thread_pool, worker, cb);
}

std::string bpf_dir() {
  if (const char *d = getenv("VOR_BPF_DIR")) return d;
  char exe[4096];
  // readlink adds no terminator, hence the byte kept free. An executable /b/tests/x gives
  // /b/tests/bpf.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "/usr/lib/vor";
  exe[n] = '\0';
  std::string dir(exe);
  return dir.substr(0, dir.rfind('/')) + "/bpf";
}

bool Channel::wait_for(size_t n) {
  for (int i = 0; i < 10000; i++) {
    if (size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for frames that came during the final sleep.
  return size() >= n;
}

NetDevRecvChannelConfig channel_config(Channel *channel) {
  return NetDevRecvChannelConfig{channel, channel_in, channel_slot};
}

std::vector<uint8_t> make_ipv4_udp(uint32_t src_ip, uint32_t dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                                   uint32_t payload_len) {
  // The vector starts zeroed, which both checksum computations below rely on.
  std::vector<uint8_t> b(20 + 8 + payload_len);
  auto *ip = reinterpret_cast<struct iphdr *>(b.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(b.size()));
  ip->id = htons(static_cast<uint16_t>(seq));
  ip->saddr = src_ip;
  ip->daddr = dst_ip;
  ip->check = static_cast<uint16_t>(~checksum_fold(checksum_add(ip, 20)));
  auto *udp = reinterpret_cast<struct udphdr *>(b.data() + 20);
  udp->source = htons(sport);
  udp->dest = htons(dport);
  udp->len = htons(static_cast<uint16_t>(8 + payload_len));
  uint8_t *pl = b.data() + 28;
  // Bytes wrap at 256: seq 1 gives 33 at i = 2. The first four are then replaced by seq in host
  // byte order, which check_frames reads back.
  for (uint32_t i = 0; i < payload_len; i++) pl[i] = static_cast<uint8_t>(seq * 7 + i * 13);
  if (payload_len >= 4) memcpy(pl, &seq, 4);
  udp->check = csum_udp(b.data());
  return b;
}

std::vector<uint8_t> make_eth_ipv4_udp(const uint8_t dst_mac[6], const uint8_t src_mac[6], uint32_t src_ip,
                                       uint32_t dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                                       uint32_t payload_len) {
  std::vector<uint8_t> ip = make_ipv4_udp(src_ip, dst_ip, sport, dport, seq, payload_len);
  std::vector<uint8_t> f(14 + ip.size());
  memcpy(f.data(), dst_mac, 6);
  memcpy(f.data() + 6, src_mac, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  memcpy(f.data() + 14, ip.data(), ip.size());
  return f;
}

// The frame must fit the room at io_buf, as its full size is copied.
Packet *packet_with_frame(const NetDev *dev, const std::vector<uint8_t> &frame) {
  Packet *p = net_dev_packet_new_io(dev);
  memcpy(p->io_buf, frame.data(), frame.size());
  p->io_buf_len = static_cast<uint32_t>(frame.size());
  return p;
}

}  // namespace netdev_test
