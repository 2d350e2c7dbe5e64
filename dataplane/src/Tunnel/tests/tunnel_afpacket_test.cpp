// A client tunnel's frames, written by the tunnel's addressing and sent raw by AF_PACKET on
// a veth in one namespace, are accepted by a plain UDP socket of the peer namespace, with
// the UDP checksum on and off (the kernel drops a datagram whose checksum is wrong).
//
//   [ns a] va 10.77.0.1 (AF_PACKET sender) ---- vb 10.77.0.2:8888 (UDP socket) [ns b]
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Tunnel/Tunnel.h"
#include "Tunnel/tests/tunnel_test_util.h"
#include "netns/netns.h"

namespace {

using namespace tunnel_test;

// Registered during static initialization, so the environment is set up before the first test;
// gtest takes ownership of the pointer.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(false));

// The object behind the tunnel's device callback. Its dev member is later given a pointer back to
// the struct, so a RawDev must stay in place while a tunnel can send through it.
struct RawDev {
  int fd = -1;
  uint32_t sent = 0;
  TunnelNetDev dev{};
};

// Consumes the list: each packet is unlinked and deleted whether or not its frame went out, so the
// list is empty on return. The link-level destination is the one carried in the packet, not one
// chosen here.
void raw_send_list(void* object, struct list_head* packets) {
  auto* d = static_cast<RawDev*>(object);
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    // Only a frame written in full is counted, so a failed or short write shows up in the final
    // count of sent frames.
    if (sendto(d->fd, p->io_buf, p->io_buf_len, 0, reinterpret_cast<const sockaddr*>(&p->nexthop_addr_ll),
               sizeof(p->nexthop_addr_ll)) == static_cast<ssize_t>(p->io_buf_len)) {
      d->sent++;
    }
    packet_delete(p);
  }
}

// The interface name is looked up in the network namespace of the socket fd, and any socket type
// will do; the test passes a UDP socket for vb and a packet socket for va.
bool mac_of(int fd, const char* ifname, struct ether_addr* mac) {
  struct ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return false;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

TEST(TunnelAfPacket, PlainUdpSocketAcceptsTheFrames) {
  vortest::Netns a("tun"), b("tun");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(a.Sh("ip link add va type veth peer name vb netns " + b.name())) << a.error();
  ASSERT_TRUE(a.Sh("ip addr add 10.77.0.1/24 dev va && ip link set va up && ethtool -K va tso off gso off tx off >/dev/null"))
      << a.error();
  // With receive checksum offload on, veth may mark a frame as already verified. Turning it off
  // leaves the check to the UDP stack, without which a wrong checksum could pass unnoticed.
  ASSERT_TRUE(b.Sh("ip addr add 10.77.0.2/24 dev vb && ip link set vb up && ethtool -K vb rx off >/dev/null")) << b.error();

  int udp = -1;
  struct ether_addr vb_mac{};
  {
    // A socket keeps the namespace it was created in, so this one can still be polled after the
    // scope ends and the thread has left b.
    vortest::NetnsEnter in(b);
    ASSERT_TRUE(in.ok());
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8888);
    addr.sin_addr.s_addr = inet_addr("10.77.0.2");
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(mac_of(udp, "vb", &vb_mac));
  }
  RawDev raw;
  struct ether_addr va_mac{};
  int ifindex = 0;
  {
    vortest::NetnsEnter in(a);
    ASSERT_TRUE(in.ok());
    raw.fd = socket(AF_PACKET, SOCK_RAW, 0);  // sends only: protocol 0 receives nothing
    ASSERT_GE(raw.fd, 0);
    ASSERT_TRUE(mac_of(raw.fd, "va", &va_mac));
    ifindex = static_cast<int>(if_nametoindex("va"));
    ASSERT_GT(ifindex, 0);
  }
  raw.dev = TunnelNetDev{&raw, raw_send_list, 1};
  const TunnelNetInfoLink links[1] = {{"va", ifindex, NET_DEV_LAYER_L2}};

  // Each pass reads its nine datagrams before the next begins, so the two checksum modes do not
  // mix in the socket queue.
  for (bool checksum : {true, false}) {
    on_worker([&] {
      TunnelEnv env{};
      env.dev_id = 1;
      env.tunnel = TunnelConfigInfo{0, false, checksum, 10, 100};
      env.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
      env.lines_num = 1;
      env.links = links;
      env.links_num = 1;
      env.port = htons(8888);
      env.net_devs[0] = &raw.dev;
      TunnelConfig c{};
      c.key = {1, 2, 0};
      c.role = TUNNEL_ROLE_CLIENT;
      c.group = &env;
      c.env = &env;
      snprintf(c.peer_addr.address, sizeof(c.peer_addr.address), "10.77.0.2");
      c.peer_addr.port = htons(8888);
      set_now(500);
      Tunnel* t = tunnel_new(&c);
      // A failed ASSERT leaves only this lambda; the test then goes on to the receive loop, which
      // times out with got at 0.
      ASSERT_NE(t, nullptr);
      // The addressing is handed over directly as both MACs and both IPs. The messages stay the
      // test's own and are deleted once handled.
      TunnelNetInfoMsg* msgs[] = {tunnel_net_info_msg_new_from_src_mac(&va_mac), tunnel_net_info_msg_new_from_nexthop_mac(&vb_mac),
                                  tunnel_net_info_msg_new_from_src_ip(inet_addr("10.77.0.1")),
                                  tunnel_net_info_msg_new_from_dst_ip(inet_addr("10.77.0.2"))};
      for (TunnelNetInfoMsg* m : msgs) {
        tunnel_net_info_handle_msg(&t->send.net_info, m);
        tunnel_net_info_msg_delete(m);
      }
      struct list_head batch;
      INIT_LIST_HEAD(&batch);
      for (uint32_t i = 0; i < 8; i++) {
        Packet* p = packet_new();
        // The part after the two headers grows from 100 to 359 bytes. The odd step alternates even
        // and odd lengths, so the checksum also has to cover a trailing single byte.
        p->tunnel_msg_len = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + 100 + 37 * i;
        auto* h = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
        // The fill covers the common header too, so the device ids must be written after it.
        memset(h, static_cast<int>(i + 1), p->tunnel_msg_len - TUNNEL_MSG_HDR_LEN);
        common_msg_hdr_set_src_dev_id(h, 1);
        common_msg_hdr_set_dst_dev_id(h, 2);
        list_add_tail(&p->list, &batch);
      }
      tunnel_send_handle_events(&t->send, TUNNEL_SEND_IN, &batch);
      tunnel_delete(t);
    });
    // Eight COMMON messages and the GROUP_SEND that closed their group.
    uint32_t got = 0;
    uint8_t buf[2048];
    for (int i = 0; i < 9; i++) {
      struct pollfd pfd{udp, POLLIN, 0};
      // A lost or dropped datagram ends the loop after two seconds and leaves got short, instead
      // of blocking the test in recv.
      if (poll(&pfd, 1, 2000) != 1) break;
      ssize_t n = recv(udp, buf, sizeof(buf), 0);
      ASSERT_GT(n, 12);
      auto* hdr = reinterpret_cast<TunnelMsgHdr*>(buf);
      EXPECT_EQ(buf[0], 0x30);
      EXPECT_EQ(tunnel_msg_hdr_get_len(hdr), static_cast<uint32_t>(n)) << "checksum " << checksum;
      EXPECT_EQ(tunnel_msg_hdr_get_prevhop_dev_id(hdr), 1u);
      got++;
    }
    EXPECT_EQ(got, 9u) << "checksum " << checksum;
  }
  // Two passes of nine frames. The receive loop stops at nine, so a surplus frame would be noticed
  // here.
  EXPECT_EQ(raw.sent, 18u);
  close(udp);
  close(raw.fd);
}

}  // namespace
