// Tunnel addressing: client and server tuples, completeness, the role rule, and the outer
// headers as the kernel's own checks read them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstring>

#include "Tunnel/TunnelNetInfo.h"
#include "Tunnel/tests/tunnel_test_util.h"
#include "common/checksum.h"

namespace {

using tunnel_test::on_worker;

// Registered during static initialization, hence before main runs the tests; gtest owns the object
// and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new tunnel_test::PoolEnv(false));

// A link id is an index into this array. The entries differ in both interface index and layer, so
// moving from link 0 to link 1 shows up as 7 to 9 and L2 to IP.
const TunnelNetInfoLink kLinks[2] = {{"wan0", 7, NET_DEV_LAYER_L2}, {"wan1", 9, NET_DEV_LAYER_IP}};
// Shared by the whole process and never reset by notify, so a test that counts must zero it first.
int g_notified = 0;
void notify(void*) { g_notified++; }

TunnelNetInfoConfig config(TunnelRole role, bool multi, uint32_t link_id = 0) {
  TunnelNetInfoConfig c{};
  c.name = "tunnels[1,2,0].send";
  // No Tunnel lives at address 1; the pointer is merely non-null, and code reached from these
  // tests must not follow it.
  c.tunnel = reinterpret_cast<Tunnel*>(1);
  c.role = role;
  c.link_id = link_id;
  c.links = kLinks;
  c.links_num = 2;
  c.port = htons(8888);
  c.enable_client_multi_src_port = multi;
  snprintf(c.peer_addr.address, sizeof(c.peer_addr.address), "10.0.0.2");
  c.peer_addr.port = htons(8888);
  c.notify = notify;
  return c;
}

TEST(TunnelNetInfo, ClientPortsAndCompleteness) {
  for (bool multi : {true, false}) {
    TunnelNetInfo info;
    TunnelNetInfoConfig c = config(TUNNEL_ROLE_CLIENT, multi);
    ASSERT_TRUE(tunnel_net_info_config_is_valid(&c));
    tunnel_net_info_construct(&info, &c);
    for (uint32_t i = 0; i < 16; i++) {
      // With multiple source ports, tuple i sends from 8880 + i, so 8880 to 8895; otherwise all 16
      // share the configured port. The destination port is 8888 either way.
      EXPECT_EQ(ntohs(info.tuples[i].src_port), multi ? 8880 + i : 8888u);
      EXPECT_EQ(ntohs(info.tuples[i].dst_port), 8888u);
      EXPECT_FALSE(info.tuples[i].is_l34_addr_not_zero);  // no resolved address yet
      EXPECT_EQ(info.tuples[i].nexthop_addr_ll.sll_ifindex, 7);
    }
    // The peer address in the configuration leaves the tuples incomplete; this message fills the
    // destination of all 16. Handling a message does not consume it, so the caller deletes it.
    TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_dst_ip(inet_addr("10.0.0.2"));
    tunnel_net_info_handle_msg(&info, m);
    tunnel_net_info_msg_delete(m);
    for (uint32_t i = 0; i < 16; i++) EXPECT_TRUE(info.tuples[i].is_l34_addr_not_zero);
    EXPECT_FALSE(tunnel_net_info_can_send(&info, 0));  // no source address yet
    tunnel_net_info_destruct(&info);
  }
}

TEST(TunnelNetInfo, ServerTupleCompleteOnlyWhereLearnt) {
  TunnelNetInfo info;
  TunnelNetInfoConfig c = config(TUNNEL_ROLE_SERVER, false);
  tunnel_net_info_construct(&info, &c);
  g_notified = 0;
  // Queued messages are handed over, unlike those given to tunnel_net_info_handle_msg, so the test
  // does not delete them. A server tuple needs both address and port: only tuple 3 gets them,
  // while the source address is for all.
  tunnel_net_info_update(&info, tunnel_net_info_msg_new_from_dst_ip2(3, inet_addr("10.0.0.1")));
  tunnel_net_info_update(&info, tunnel_net_info_msg_new_from_dst_port2(3, htons(8883)));
  tunnel_net_info_update(&info, tunnel_net_info_msg_new_from_src_ip(inet_addr("10.0.0.2")));
  EXPECT_EQ(g_notified, 1);  // raised when the queue was empty only
  // The tuples change only here, when the queue is drained. The result is false because none of
  // the three messages changes the link.
  EXPECT_FALSE(tunnel_net_info_handle_queued(&info));
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(info.tuples[i].is_l34_addr_not_zero, i == 3) << i;
  EXPECT_TRUE(tunnel_net_info_can_send(&info, 3));
  EXPECT_FALSE(tunnel_net_info_can_send(&info, 4));
  // A link change is reported and moves the interface of every tuple.
  TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_link_id(1);
  EXPECT_TRUE(tunnel_net_info_handle_msg(&info, m));
  EXPECT_EQ(info.layer, NET_DEV_LAYER_IP);
  EXPECT_EQ(info.tuples[5].nexthop_addr_ll.sll_ifindex, 9);
  // Ids 0 and 1 exist, so 2 is the first one past the array. The refusal must leave link 1 in
  // force.
  m->link_id = 2;  // no such link: refused
  EXPECT_FALSE(tunnel_net_info_handle_msg(&info, m));
  EXPECT_EQ(info.link_id, 1u);
  tunnel_net_info_msg_delete(m);
  tunnel_net_info_destruct(&info);
}

TEST(TunnelNetInfo, RolesMoveOnlyFromServerToClient) {
  TunnelNetInfo info;
  TunnelNetInfoConfig c = config(TUNNEL_ROLE_CLIENT, true);
  tunnel_net_info_construct(&info, &c);
  TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_role(TUNNEL_ROLE_SERVER, nullptr);
  tunnel_net_info_handle_msg(&info, m);
  EXPECT_EQ(info.role, TUNNEL_ROLE_CLIENT);
  tunnel_net_info_msg_delete(m);
  tunnel_net_info_destruct(&info);

  c = config(TUNNEL_ROLE_SERVER, true);
  tunnel_net_info_construct(&info, &c);
  SockAddr peer{};
  snprintf(peer.address, sizeof(peer.address), "10.0.0.9");
  peer.port = htons(9999);
  // The role message carries the peer too: its port 9999 replaces the configured 8888, and as a
  // client with multiple source ports tuple 2 now sends from 8880 + 2.
  m = tunnel_net_info_msg_new_from_role(TUNNEL_ROLE_CLIENT, &peer);
  tunnel_net_info_handle_msg(&info, m);
  EXPECT_EQ(info.role, TUNNEL_ROLE_CLIENT);
  EXPECT_EQ(ntohs(info.tuples[2].src_port), 8882u);
  EXPECT_EQ(ntohs(info.tuples[2].dst_port), 9999u);
  tunnel_net_info_msg_delete(m);
  tunnel_net_info_destruct(&info);
}

// The frame of a 100-byte tunnel message: 142 bytes on L2, 128 on an IP link; the IPv4
// header checksum and, when enabled, the UDP checksum verify.  A COMMON message's content
// follows its piece headers, so the message may start at an odd byte: the headers are
// written there all the same (the sanitizer build checks the accesses).
TEST(TunnelNetInfo, OuterHeaders) {
  on_worker([] {
    for (uint32_t link : {0u, 1u}) {
      for (bool udp_checksum : {false, true}) {
        for (uint32_t shift : {0u, 1u}) {
          TunnelNetInfo info;
          TunnelNetInfoConfig c = config(TUNNEL_ROLE_CLIENT, false, link);
          c.enable_udp_checksum = udp_checksum;
          tunnel_net_info_construct(&info, &c);
          // The two addresses differ in the last byte, so the comparison below fails if source and
          // destination are swapped.
          struct ether_addr src = {{2, 0, 0, 0, 0, 1}}, nh = {{2, 0, 0, 0, 0, 2}};
          TunnelNetInfoMsg* msgs[] = {tunnel_net_info_msg_new_from_src_mac(&src),
                                      tunnel_net_info_msg_new_from_nexthop_mac(&nh),
                                      tunnel_net_info_msg_new_from_src_ip(inet_addr("10.0.0.1")),
                                      tunnel_net_info_msg_new_from_dst_ip(inet_addr("10.0.0.2"))};
          for (TunnelNetInfoMsg* m : msgs) {
            tunnel_net_info_handle_msg(&info, m);
            tunnel_net_info_msg_delete(m);
          }
          Packet* p = packet_new();
          p->tunnel_msg_hdr = reinterpret_cast<TunnelMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + shift);
          p->tunnel_msg_len = 100;
          memset(p->tunnel_msg_hdr, 0x5a, 100);
          // Must follow the memset, which would overwrite the id.
          tunnel_msg_hdr_set_tuple_id(p->tunnel_msg_hdr, 0);
          tunnel_net_info_fill_packet_io_buf(&info, p);
          // 100 bytes of message + 8 UDP + 20 IPv4 = 128, and 14 of Ethernet make 142. Both
          // lengths are set on either link; only io_buf_len depends on the layer.
          EXPECT_EQ(p->eth_len, 142u);
          EXPECT_EQ(p->ip_len, 128u);
          EXPECT_EQ(p->io_buf_len, link == 0 ? 142u : 128u);
          EXPECT_EQ(p->link_id, link);
          EXPECT_EQ(memcmp(p->eth, &nh, 6), 0);
          struct iphdr ip;
          // Copied out because the header may lie at an odd address, where reading it through a
          // struct pointer would be misaligned.
          memcpy(&ip, p->ip, sizeof ip);
          EXPECT_EQ(ntohs(ip.tot_len), 128u);
          EXPECT_EQ(checksum(p->ip, 20), 0u);  // a correct header sums to 0xFFFF
          struct udphdr udp;
          memcpy(&udp, p->ip + 20, sizeof udp);
          EXPECT_EQ(ntohs(udp.len), 108u);
          if (udp_checksum) {
            // In UDP over IPv4 a zero field means that no checksum was computed, so an enabled one
            // must never be zero.
            EXPECT_NE(udp.check, 0u);
            PseudoHdr pseudo = pseudo_hdr_from(&ip);
            EXPECT_TRUE(udp_hdr_checksum_is_valid(reinterpret_cast<const struct udphdr*>(p->ip + 20), &pseudo, 108));
          } else {
            EXPECT_EQ(udp.check, 0u);
          }
          packet_delete(p);
          tunnel_net_info_destruct(&info);
        }
      }
    }
  });
}

}  // namespace
