/*
 * Builds the veth namespace, starts a device on each end and pushes numbered frames from one to
 * the other. Each frame is a pure function of its flow and number, so the checker rebuilds the
 * expected bytes instead of storing what was sent. Sending goes through a pool worker, while the
 * calling thread watches the receiving Channel and releases the next window only when the previous
 * one has arrived.
 */
#include "netdev_lab.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace netdev_test {

VethLab::VethLab(const std::string &tag) {
  ns_ = std::make_unique<vortest::Netns>(tag);
  if (!ns_->ok()) {
    error_ = ns_->error();
    return;
  }
  // The && chain stops at the first failing command. Offloads are off so that checksums are
  // complete on the wire and frames are not merged; IPv6 is disabled before the links come up,
  // which keeps its neighbour discovery traffic out of the tests.
  ok_ = ns_->Sh(
      "ip link add va type veth peer name vb && "
      "ethtool -K va tso off gso off tx off >/dev/null && ethtool -K vb tso off gso off tx off >/dev/null && "
      "ip addr add 10.9.0.1/24 dev va && ip addr add 10.9.0.2/24 dev vb && "
      "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
      "ip link set va up && ip link set vb up");
  if (!ok_) error_ = ns_->error();
}

Iface VethLab::iface(const std::string &name) {
  Iface i;
  i.name = name;
  // Interface names resolve in the current network namespace, so this must come before the index
  // lookup and the socket.
  vortest::NetnsEnter in(*ns_);
  i.ifindex = static_cast<int>(if_nametoindex(name.c_str()));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
  // If the query fails, the MAC stays all zero; an unknown name likewise gives index 0.
  if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(i.mac, ifr.ifr_hwaddr.sa_data, 6);
  if (fd >= 0) close(fd);
  return i;
}

NetDevConfig lab_config(NetDevIOMethod method, NetDevTopology topology, NetDevLayer layer, const char *ifname,
                        uint32_t threads, Channel *channel, uint32_t link_id) {
  NetDevConfig c{};
  // The memory-mapped method gets 256 * 4096 = 1 MiB here, the others 4 MiB.
  c.io = NetDevIOConfigInfo{method, threads, method == NET_DEV_IO_PACKET_MMAP ? 256u * 4096u : 4u << 20, true};
  c.topology = topology;
  c.layer = layer;
  snprintf(c.ifname, sizeof(c.ifname), "%s", ifname);
  // The headers in front of the UDP payload: 14 + 20 + 8 = 42 bytes with Ethernet, 20 + 8 = 28
  // without. The size below differs by the same 14 bytes.
  c.offset_from_tunnel_msg_to_io_buf = layer == NET_DEV_LAYER_L2 ? -42 : -28;
  c.io_buf_max_size = layer == NET_DEV_LAYER_L2 ? 1514 : 1500;
  c.recv_channel = channel_config(channel);
  c.link_id = link_id;
  return c;
}

// This body runs before the members are destroyed, so the devices are gone before the channels
// they deliver to.
DevicePair::~DevicePair() {
  if (a != nullptr) net_dev_delete(a);
  if (b != nullptr) net_dev_delete(b);
}

bool DevicePair::start(VethLab &lab, NetDevIOMethod method, NetDevTopology topology, NetDevLayer layer,
                       uint32_t threads) {
  vortest::NetnsEnter in(lab.ns());
  if (!in.ok()) return false;
  NetDevConfig config_a = lab_config(method, topology, layer, "va", threads, &ca, 1);
  NetDevConfig config_b = lab_config(method, topology, layer, "vb", threads, &cb, 2);
  a = net_dev_new_from(&config_a);
  b = net_dev_new_from(&config_b);
  // Neither device runs unless both were built; one that was built stays in its field for the
  // destructor to delete.
  if (a == nullptr || b == nullptr) return false;
  net_dev_run(a);
  net_dev_run(b);
  return true;
}

PairLab::PairLab(const std::string &tag, NetDevIOMethod method, NetDevTopology topology, NetDevLayer layer,
                 uint32_t threads)
    : lab(tag) {
  if (!lab.ok()) return;
  ia = lab.iface("va");
  ib = lab.iface("vb");
  // The result is not kept: a failed start leaves a or b null, which ready() reports.
  p.start(lab, method, topology, layer, threads);
}

::testing::AssertionResult PairLab::ready() const {
  if (!lab.ok()) return ::testing::AssertionFailure() << lab.error();
  if (p.a == nullptr || p.b == nullptr) return ::testing::AssertionFailure() << "a device of the pair was refused";
  return ::testing::AssertionSuccess();
}

// Neither address is assigned to va or vb, which hold .1 and .2.
static const uint32_t kSrcIp = inet_addr("10.9.0.98");
static const uint32_t kDstIp = inet_addr("10.9.0.99");

// With 16 source ports and the default payload, seq 17 gets port 20000 + 1 and length 64 + 3 = 67.
// The varying length exercises odd and even checksums. flow.sports must not be zero.
std::vector<uint8_t> flow_frame(const Flow &flow, uint32_t seq) {
  uint16_t sport = static_cast<uint16_t>(20000 + seq % flow.sports);
  uint32_t len = flow.payload + seq % 7;
  if (flow.layer == NET_DEV_LAYER_L2) {
    return make_eth_ipv4_udp(flow.to_if.mac, flow.from_if.mac, kSrcIp, kDstIp, sport, flow.dport, seq, len);
  }
  return make_ipv4_udp(kSrcIp, kDstIp, sport, flow.dport, seq, len);
}

static void send_list(const Flow &flow, const std::vector<std::vector<uint8_t>> &frames, uint32_t first_hash) {
  // Capturing by reference works because on_worker returns only after the lambda has finished.
  on_worker([&] {
    struct list_head l;
    INIT_LIST_HEAD(&l);
    tick32_t now = update_get_now_tick();
    for (size_t i = 0; i < frames.size(); i++) {
      Packet *p = packet_with_frame(flow.from, frames[i]);
      p->expected_send_tick_100us = now;
      // Consecutive hashes give the packets of a list different values.
      p->send_hash = first_hash + static_cast<uint32_t>(i);
      // The next hop names the outgoing interface by index and the peer by MAC, for devices that
      // send through a packet socket.
      struct sockaddr_ll *ll = &p->nexthop_addr_ll;
      ll->sll_family = AF_PACKET;
      ll->sll_protocol = htons(ETH_P_IP);
      ll->sll_ifindex = flow.from_if.ifindex;
      ll->sll_halen = 6;
      memcpy(ll->sll_addr, flow.to_if.mac, 6);
      list_add_tail(&p->list, &l);
    }
    net_dev_send_list(flow.from, &l);
  });
}

// Does not wait for arrival, since these frames may be meant to be dropped.
void send_raw(const Flow &flow, const std::vector<std::vector<uint8_t>> &frames) { send_list(flow, frames, 0); }

// Offsets assume a 20-byte IPv4 header: protocol at byte 9, UDP destination port at 20 + 2 = 22.
// With Ethernet in front, the port is at 36.
static size_t count_port(const Flow &flow, Channel *to) {
  std::lock_guard<std::mutex> l(to->mu);
  size_t n = 0;
  size_t ip_off = flow.layer == NET_DEV_LAYER_L2 ? 14 : 0;
  for (auto &g : to->got) {
    if (g.frame.size() >= ip_off + 28 && g.frame[ip_off + 9] == IPPROTO_UDP &&
        (g.frame[ip_off + 22] << 8 | g.frame[ip_off + 23]) == flow.dport) {
      n++;
    }
  }
  return n;
}

bool send_frames(const Flow &flow, Channel *to, uint32_t first, uint32_t num, uint32_t window) {
  // Frames of this port from earlier calls are counted first, so they cannot pass for new
  // arrivals.
  size_t base = count_port(flow, to);
  for (uint32_t done = 0; done < num;) {
    // The last window may be shorter: 10,000 frames at 200 make 50 full windows, a single frame
    // makes one window of 1. The window must be above zero or the loop never advances.
    uint32_t k = std::min(window, num - done);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < k; i++) frames.push_back(flow_frame(flow, first + done + i));
    send_list(flow, frames, first + done);
    done += k;
    bool arrived = false;
    // Each window gets 5000 polls of 1 ms. Only the count is tested here; contents are left to
    // check_frames.
    for (int t = 0; t < 5000 && !arrived; t++) {
      arrived = count_port(flow, to) >= base + done;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!arrived) return false;
  }
  return true;
}

::testing::AssertionResult check_frames(const Flow &flow, Channel *to, uint32_t first, uint32_t num,
                                        uint32_t link_id) {
  std::lock_guard<std::mutex> l(to->mu);
  std::map<uint32_t, int> seen;
  size_t ip_off = flow.layer == NET_DEV_LAYER_L2 ? 14 : 0;
  for (auto &g : to->got) {
    // Needs 28 header bytes plus the 4 of the number; shorter frames and other ports are skipped.
    if (g.frame.size() < ip_off + 32 || g.frame[ip_off + 9] != IPPROTO_UDP ||
        (g.frame[ip_off + 22] << 8 | g.frame[ip_off + 23]) != flow.dport) {
      continue;
    }
    uint32_t seq;
    memcpy(&seq, g.frame.data() + ip_off + 28, 4);
    // With num 0 the range is empty, so a single frame on this port fails the check; that is how a
    // test shows nothing arrived.
    if (seq < first || seq >= first + num) return ::testing::AssertionFailure() << "unexpected frame " << seq;
    if (g.frame != flow_frame(flow, seq)) return ::testing::AssertionFailure() << "frame " << seq << " differs";
    if (g.link_id != link_id) return ::testing::AssertionFailure() << "frame " << seq << " link_id " << g.link_id;
    if (++seen[seq] > 1) return ::testing::AssertionFailure() << "frame " << seq << " twice";
  }
  // Every number in the map is in range and was seen once, so a matching size means none is
  // missing.
  if (seen.size() != num) return ::testing::AssertionFailure() << seen.size() << " of " << num << " frames";
  return ::testing::AssertionSuccess();
}

}  // namespace netdev_test
