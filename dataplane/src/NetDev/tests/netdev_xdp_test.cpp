// The AF_XDP device on a veth pair in a network namespace (needs root): the project's XDP
// program in generic mode with libxdp's own program load inhibited, umems sized for this
// machine's locked-memory limit; frames both ways, the tunnel port range, the fill ring,
// the transmit budget, start failures and the frame budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "NetDev/NetDevXDP.h"
#include "netdev_lab.h"

using namespace netdev_test;

namespace {

constexpr uint32_t kFrames = 10000;

XDPChannel *channel_of(NetDev *d) { return &reinterpret_cast<NetDevXDP *>(d)->xdp_channel; }

uint16_t map_port(NetDev *d) {
  XDPChannel *ch = channel_of(d);
  uint32_t key = 0;
  XDPDevInfo v{};
  bpf_map_lookup_elem(bpf_map__fd(ch->dev_info_map), &key, &v);
  return ntohs(v.tunnel_ports.port);
}

// No fill-ring entry waiting for the kernel is the no-frame address.
bool fill_ring_has_only_frames(NetDev *d) {
  xsk_socket_info *si = &channel_of(d)->socket_infos[0];
  xsk_ring_prod *fq = &si->umem->fq;
  uint32_t cons = __atomic_load_n(fq->consumer, __ATOMIC_ACQUIRE);
  uint32_t prod = __atomic_load_n(fq->producer, __ATOMIC_ACQUIRE);
  for (uint32_t i = cons; i != prod; i++) {
    uint64_t addr = static_cast<uint64_t *>(fq->ring)[i & fq->mask];
    if (addr == XDP_NO_FRAME || addr >= static_cast<uint64_t>(g_xdp_para.num_frames) * XDP_FRAME_SIZE) return false;
  }
  return true;
}

bool has_xdp_program(VethLab &lab, const char *ifname) {
  auto r = lab.ns().Run({"ip", "-o", "link", "show", ifname});
  return r.out.find("xdpgeneric") != std::string::npos || r.out.find("prog/xdp") != std::string::npos;
}

class NetDevXDPIO : public ::testing::Test {
 protected:
  // Two one-queue devices fit the 8 MiB locked-memory limit of the test machines.
  void SetUp() override { xdp_para_set_from_memory(128); }
};

TEST_F(NetDevXDPIO, WanMovesTunnelFramesBothWays) {
  PairLab setup("ndx", NET_DEV_IO_XDP, NET_DEV_WAN, NET_DEV_LAYER_L2, 1);
  ASSERT_TRUE(setup.ready());
  auto &[lab, ia, ib, p] = setup;
  EXPECT_TRUE(has_xdp_program(lab, "va"));
  EXPECT_EQ(channel_of(p.b)->xdp_flags, 3u);
  EXPECT_EQ(channel_of(p.b)->prev_dev_info.is_init, 1);
  EXPECT_EQ(channel_of(p.b)->prev_dev_info.tunnel_ports.mask, 0xFFFF);
  for (NetDev *d : {p.a, p.b}) net_dev_update_tunnel_port(d, PortRange{htons(8992), port_range_mask(12)});
  for (int i = 0; i < 5000 && (map_port(p.a) != 8992 || map_port(p.b) != 8992); i++) usleep(1000);
  ASSERT_EQ(map_port(p.b), 8992);

  Flow ab{p.a, ia, ib, NET_DEV_LAYER_L2};
  Flow ba{p.b, ib, ia, NET_DEV_LAYER_L2};
  ASSERT_TRUE(send_frames(ab, &p.cb, 0, kFrames));
  ASSERT_TRUE(send_frames(ba, &p.ca, 0, kFrames));
  // A frame outside the tunnel ports stays with the kernel.
  Flow other = ab;
  other.dport = 7000;
  send_raw(other, {flow_frame(other, 1)});
  ASSERT_TRUE(send_frames(ab, &p.cb, kFrames, 1));
  EXPECT_TRUE(check_frames(ab, &p.cb, 0, kFrames + 1, 2));
  EXPECT_TRUE(check_frames(ba, &p.ca, 0, kFrames, 1));
  EXPECT_TRUE(check_frames(other, &p.cb, 0, 0, 2));
  // Bad frames of the tunnel port are refused by the receiver's checks.
  auto bad = flow_frame(ab, 900000);
  bad[14 + 10] ^= 0x5A;
  send_raw(ab, {bad});
  ASSERT_TRUE(send_frames(ab, &p.cb, kFrames + 1, 1));
  EXPECT_TRUE(check_frames(ab, &p.cb, 0, kFrames + 2, 2));
  EXPECT_TRUE(fill_ring_has_only_frames(p.a));
  EXPECT_TRUE(fill_ring_has_only_frames(p.b));
}

TEST_F(NetDevXDPIO, LanSideTakesEveryIPv4Frame) {
  PairLab setup("ndxl", NET_DEV_IO_XDP, NET_DEV_TUN, NET_DEV_LAYER_L2, 1);
  ASSERT_TRUE(setup.ready());
  auto &[lab, ia, ib, p] = setup;
  Flow ab{p.a, ia, ib, NET_DEV_LAYER_L2};
  ab.dport = 7000;
  Flow ba{p.b, ib, ia, NET_DEV_LAYER_L2};
  ba.dport = 7000;
  ASSERT_TRUE(send_frames(ab, &p.cb, 0, kFrames));
  ASSERT_TRUE(send_frames(ba, &p.ca, 0, kFrames));
  EXPECT_TRUE(check_frames(ab, &p.cb, 0, kFrames, 2));
  EXPECT_TRUE(check_frames(ba, &p.ca, 0, kFrames, 1));
}

TEST_F(NetDevXDPIO, FailedStartLeavesNoProgramBehind) {
  VethLab lab("ndxf");
  ASSERT_TRUE(lab.ok()) << lab.error();
  vortest::NetnsEnter in(lab.ns());
  XDPChannelConfig cc{};
  snprintf(cc.ifname, sizeof(cc.ifname), "va");
  cc.layer = NET_DEV_LAYER_L2;
  cc.topology = NET_DEV_WAN;
  cc.queues_num = 1;
  ASSERT_TRUE(xdp_channel_config_is_valid(&cc));
  // A good start attaches the program; a later start with a missing object fails and
  // removes the interface's generic program.
  XDPChannel good;
  xdp_channel_construct(&good, &cc);
  char error[256] = "";
  ASSERT_EQ(xdp_channel_run_with_error(&good, error, sizeof(error)), 0) << error;
  EXPECT_TRUE(has_xdp_program(lab, "va"));
  XDPChannel bad;
  xdp_channel_construct(&bad, &cc);
  snprintf(bad.object_path, sizeof(bad.object_path), "%s/missing.o", bpf_dir().c_str());
  EXPECT_EQ(xdp_channel_run_with_error(&bad, error, sizeof(error)), -1);
  EXPECT_NE(std::string(error).find("open bpf object failed"), std::string::npos) << error;
  EXPECT_FALSE(has_xdp_program(lab, "va"));
  xdp_channel_destruct(&bad);
  xdp_channel_stop(&good);
  xdp_channel_destruct(&good);
  cc.queues_num = 0;
  EXPECT_FALSE(xdp_channel_config_is_valid(&cc));
}

TEST(NetDevXDPBudget, FramesFollowTheMemorySize) {
  struct {
    uint64_t mib;
    uint16_t frames;
  } cases[] = {{64, 2048}, {128, 2048}, {129, 4096}, {256, 4096}, {257, 8192}, {512, 8192}};
  for (auto c : cases) {
    xdp_para_set_from_memory(c.mib);
    EXPECT_EQ(g_xdp_para.num_frames, c.frames) << c.mib;
    EXPECT_EQ(g_xdp_para.half_num_frames, c.frames / 2);
    EXPECT_EQ(g_xdp_para.xdp_expected_min_free_tx_frames_num, c.frames / 2 - 256);
  }
}

TEST(NetDevXDPBudget, SendWaitsWhileTooManyFramesAreInFlight) {
  // 257 of 1024 transmit frames in flight: nothing is queued (the rings are not touched).
  static xsk_socket_info si{};
  si.half_num_frames = 1024;
  si.expected_min_free_tx_frames_num = 1024 - 256;
  si.tx_queue_left = 1024 - 257;
  si.outstanding_tx = 0;
  struct list_head none;
  INIT_LIST_HEAD(&none);
  bool is_complete = true;
  EXPECT_EQ(handle_tx_packets(&si, &none, 64, &is_complete), 0);
  EXPECT_TRUE(is_complete);
  EXPECT_EQ(si.tx_queue_left, 1024 - 257);
}

}  // namespace
