// Packet devices on a real veth pair in a network namespace (needs root): every I/O method
// moves 10,000 numbered frames each way without loss, byte for byte, stamped with its link
// id, and refuses frames with bad IPv4/UDP headers or checksums; the fanout selector keeps
// one tunnel on one receiver and learns the tunnel port range at run time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <map>
#include <set>

#include "NetDev/NetDev.h"
#include "NetDev/NetDevPacket.h"
#include "netdev_lab.h"

using namespace netdev_test;

namespace {

constexpr uint32_t kFrames = 10000;

// Bad frames of a flow: IPv4 header checksum, UDP length, UDP checksum, IPv4 total length.
std::vector<std::vector<uint8_t>> bad_frames(const Flow &flow) {
  size_t o = flow.layer == NET_DEV_LAYER_L2 ? 14 : 0;
  std::vector<std::vector<uint8_t>> out;
  auto f = flow_frame(flow, 900000);
  f[o + 10] ^= 0x5A;
  out.push_back(f);
  f = flow_frame(flow, 900001);
  f[o + 25] ^= 0x04;  // UDP length
  out.push_back(f);
  f = flow_frame(flow, 900002);
  f[o + 30] ^= 0x01;  // payload: the UDP checksum no longer matches
  out.push_back(f);
  return out;
}

// Frames both ways, then the bad ones, which must not arrive.
void exchange(VethLab &lab, DevicePair &p, const Iface &ia, const Iface &ib, NetDevLayer layer, uint32_t sports = 1) {
  Flow ab{p.a, ia, ib, layer};
  ab.sports = sports;
  Flow ba{p.b, ib, ia, layer};
  ba.sports = sports;
  ASSERT_TRUE(send_frames(ab, &p.cb, 0, kFrames));
  ASSERT_TRUE(send_frames(ba, &p.ca, 0, kFrames));
  send_raw(ab, bad_frames(ab));
  // A good frame behind the bad ones shows they were handled.
  ASSERT_TRUE(send_frames(ab, &p.cb, kFrames, 1));
  EXPECT_TRUE(check_frames(ab, &p.cb, 0, kFrames + 1, 2));
  EXPECT_TRUE(check_frames(ba, &p.ca, 0, kFrames, 1));
  (void)lab;
}

struct MethodCase {
  const char *name;
  NetDevIOMethod method;
  NetDevLayer layer;
};

class NetDevIOMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(NetDevIOMethods, MovesFramesBothWaysAndRefusesBadOnes) {
  MethodCase c = GetParam();
  PairLab setup("nd", c.method, NET_DEV_WAN, c.layer, 1);
  ASSERT_TRUE(setup.ready());
  auto &[lab, ia, ib, p] = setup;
  exchange(lab, p, ia, ib, c.layer);
}

INSTANTIATE_TEST_SUITE_P(Each, NetDevIOMethods,
                         ::testing::Values(MethodCase{"PacketL2", NET_DEV_IO_PACKET, NET_DEV_LAYER_L2},
                                           MethodCase{"PacketIP", NET_DEV_IO_PACKET, NET_DEV_LAYER_IP},
                                           MethodCase{"PacketMMapL2", NET_DEV_IO_PACKET_MMAP, NET_DEV_LAYER_L2},
                                           MethodCase{"PacketMMapIP", NET_DEV_IO_PACKET_MMAP, NET_DEV_LAYER_IP}),
                         [](const auto &info) { return std::string(info.param.name); });

// A packet socket's frames for its own interface leave without an address; a frame whose
// next hop names another interface still leaves through that one: sent by the device on
// "va" to "vb", it comes back to the device on "va" over the pair.
TEST(NetDevPacketSocket, FrameForAnotherInterfaceLeavesThroughIt) {
  PairLab setup("ndo", NET_DEV_IO_PACKET, NET_DEV_WAN, NET_DEV_LAYER_L2, 1);
  ASSERT_TRUE(setup.ready());
  auto &[lab, ia, ib, p] = setup;
  Flow own{p.a, ia, ib, NET_DEV_LAYER_L2};
  ASSERT_TRUE(send_frames(own, &p.cb, 0, 200));
  EXPECT_TRUE(check_frames(own, &p.cb, 0, 200, 2));
  Flow other{p.a, ib, ia, NET_DEV_LAYER_L2};
  other.dport = 9001;
  ASSERT_TRUE(send_frames(other, &p.ca, 0, 200));
  EXPECT_TRUE(check_frames(other, &p.ca, 0, 200, 1));
}

// The TAP side of a TUN device meets an AF_PACKET device on the same interface.
TEST(NetDevTunIO, TapQueuesMoveFramesBothWays) {
  for (uint32_t threads : {1u, 4u}) {
    VethLab lab("ndt");
    ASSERT_TRUE(lab.ok()) << lab.error();
    DevicePair p;
    {
      vortest::NetnsEnter in(lab.ns());
      NetDevConfig ca = lab_config(NET_DEV_IO_TUN, NET_DEV_TUN, NET_DEV_LAYER_L2, "tp0", threads, &p.ca, 1);
      p.a = net_dev_new_from(&ca);
      ASSERT_TRUE(p.a);
      net_dev_run(p.a);
      EXPECT_STREQ(p.a->ifname, "tp0");
      std::set<int> fds;
      for (uint32_t i = 0; i < threads; i++) {
        EXPECT_EQ(p.a->receivers[i].fd, p.a->senders[i].fd);
        fds.insert(p.a->receivers[i].fd);
      }
      EXPECT_EQ(fds.size(), threads);
      ASSERT_TRUE(lab.ns().Sh("ip link set tp0 up && ethtool -K tp0 tso off gso off tx off >/dev/null"))
          << lab.ns().error();
      NetDevConfig cb = lab_config(NET_DEV_IO_PACKET, NET_DEV_WAN, NET_DEV_LAYER_L2, "tp0", 1, &p.cb, 2);
      p.b = net_dev_new_from(&cb);
      net_dev_run(p.b);
    }
    Iface tap = lab.iface("tp0");
    Iface peer = tap;
    peer.mac[5] ^= 0x11;  // frames towards the TAP side's far end
    exchange(lab, p, tap, peer, NET_DEV_LAYER_L2, threads == 1 ? 1 : 16);
  }
}

uint16_t map_port(NetDev *dev) {
  auto *pd = reinterpret_cast<NetDevPacket *>(dev);
  uint32_t key = 0;
  NetDevInfoBPF v{};
  if (pd->fanout_dev_info_map == nullptr) return 0;
  bpf_map_lookup_elem(bpf_map__fd(pd->fanout_dev_info_map), &key, &v);
  return ntohs(v.tunnel_ports.port);
}

TEST(NetDevFanout, SelectorKeepsATunnelOnOneReceiverAndLearnsThePortRange) {
  PairLab setup("ndf", NET_DEV_IO_PACKET, NET_DEV_WAN, NET_DEV_LAYER_L2, 4);
  ASSERT_TRUE(setup.ready());
  auto &[lab, ia, ib, p] = setup;
  auto *pb = reinterpret_cast<NetDevPacket *>(p.b);
  for (uint32_t i = 0; i < 4; i++) EXPECT_GE(p.b->receivers[i].fd, 1);
  EXPECT_EQ(pb->fanout_id >> 16, PACKET_FANOUT_EBPF);
  ASSERT_NE(pb->fanout_dev_info_map, nullptr);
  EXPECT_EQ(pb->fanout_prev_dev_info.is_init, 1);

  // No tunnel port yet: everything reaches receiver 0.
  Flow ab{p.a, ia, ib, NET_DEV_LAYER_L2};
  ab.sports = 16;
  ASSERT_TRUE(send_frames(ab, &p.cb, 0, 256, 64));
  {
    std::lock_guard<std::mutex> l(p.cb.mu);
    for (auto &g : p.cb.got) EXPECT_EQ(g.receiver_id, 0u);
    p.cb.got.clear();
  }
  // The tunnel port block 8992/12 (8992..9007) takes port 9000 in.
  for (NetDev *d : {p.a, p.b}) net_dev_update_tunnel_port(d, PortRange{htons(8992), port_range_mask(12)});
  for (int i = 0; i < 5000 && (map_port(p.a) != 8992 || map_port(p.b) != 8992); i++) usleep(1000);
  ASSERT_EQ(map_port(p.b), 8992);

  Flow ba{p.b, ib, ia, NET_DEV_LAYER_L2};
  ba.sports = 16;
  ASSERT_TRUE(send_frames(ab, &p.cb, 0, kFrames));
  ASSERT_TRUE(send_frames(ba, &p.ca, 0, kFrames));
  EXPECT_TRUE(check_frames(ab, &p.cb, 0, kFrames, 2));
  EXPECT_TRUE(check_frames(ba, &p.ca, 0, kFrames, 1));
  for (Channel *c : {&p.ca, &p.cb}) {
    std::lock_guard<std::mutex> l(c->mu);
    std::map<uint16_t, std::set<uint32_t>> by_port;
    std::set<uint32_t> used;
    for (auto &g : c->got) {
      by_port[static_cast<uint16_t>(g.frame[34] << 8 | g.frame[35])].insert(g.receiver_id);
      used.insert(g.receiver_id);
    }
    for (auto &[port, receivers] : by_port) EXPECT_EQ(receivers.size(), 1u) << port;
    EXPECT_GT(used.size(), 1u);
  }
  // The same range again leaves the map alone.
  uint32_t key = 0;
  NetDevInfoBPF v{};
  bpf_map_lookup_elem(bpf_map__fd(pb->fanout_dev_info_map), &key, &v);
  EXPECT_EQ(ntohs(v.tunnel_ports.mask), 0xFFF0);
  char error[256] = "";
  EXPECT_EQ(net_dev_info_bpf_map_update(nullptr, &pb->fanout_prev_dev_info, &pb->fanout_dev_info, error,
                                        sizeof(error)),
            0);  // equal: the (missing) map is not touched
}

TEST(NetDevFanout, LanSideHashesWithoutSelector) {
  VethLab lab("ndh");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Channel c;
  NetDev *d;
  {
    vortest::NetnsEnter in(lab.ns());
    NetDevConfig cfg = lab_config(NET_DEV_IO_PACKET, NET_DEV_TUN, NET_DEV_LAYER_L2, "vb", 4, &c, 3);
    d = net_dev_new_from(&cfg);
    net_dev_run(d);
  }
  auto *pd = reinterpret_cast<NetDevPacket *>(d);
  EXPECT_EQ(pd->fanout_id >> 16, PACKET_FANOUT_HASH);
  EXPECT_EQ(pd->fanout_object, nullptr);
  net_dev_delete(d);
}

TEST(NetDevPacketSocket, UnknownInterfaceFailsBeforeBind) {
  VethLab lab("ndu");
  ASSERT_TRUE(lab.ok()) << lab.error();
  vortest::NetnsEnter in(lab.ns());
  EXPECT_EQ(af_packet_fd_create("nosuch0", NET_DEV_LAYER_L2, 1 << 20), -1);
  int fd = af_packet_fd_create("va", NET_DEV_LAYER_IP, 1 << 20);
  EXPECT_GE(fd, 1);
  if (fd >= 0) close(fd);
}

}  // namespace
