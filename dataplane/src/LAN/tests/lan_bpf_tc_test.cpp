// The traffic-control program at a WAN link's ingress, for real in network namespaces:
// replies of translated flows (SNAT range, DNAT outer ports) go to the LAN interface (out of
// lan0, or into the data plane's end lan1 where its generic XDP program sees them), and a
// packet that a host socket owns stays with the host, also inside the SNAT range (host UDP
// and TCP clients whose ephemeral ports lie there).  Needs root.
//
//   ns rt (the translating host)                      ns inet
//   +-----------------------------------+            +----------------------+
//   | wan0 198.18.0.1/24  [tc ingress] -+-- veth ----+- wan1 198.18.0.2/24  |
//   | lan0 (LAN ifname) -- veth -- lan1 |            +----------------------+
//   |        (capture here = data plane)|
//   +-----------------------------------+
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/if_link.h>

#include "LAN/BpfProgMod.h"
#include "netns/netns.h"

namespace {

std::string bpf_object_path() {
  char exe[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/bpf/" + BPF_TC_OBJECT_NAME;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int udp_bound(const char* addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_to(int fd, const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(addr);
  ASSERT_EQ(sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 4);
}

// A packet socket that sees every frame arriving at `ifname` (in the caller's namespace).
int capture_on(const char* ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An XDP program that sends every frame back out of the interface it arrived on, attached
// in generic mode like the data plane's AF_XDP device: a frame that came back proves that
// the interface's XDP program saw it.  The program's file descriptor (closed by the caller).
int attach_generic_xdp_bounce(const char* ifname) {
  const bpf_insn insns[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, XDP_TX},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  int fd = bpf_prog_load(BPF_PROG_TYPE_XDP, "bounce", "GPL", insns, 2, nullptr);
  if (fd < 0) return -1;
  if (bpf_xdp_attach(static_cast<int>(if_nametoindex(ifname)), fd, XDP_FLAGS_SKB_MODE, nullptr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Did a UDP datagram to `port` reach the capture within `ms` (frames to other ports, and
// frames the interface sent, are read and skipped)?
bool captured_udp(int cap, uint16_t port, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    while (readable(cap, 0)) {
      uint8_t frame[2048];
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(cap, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      if (n < static_cast<ssize_t>(14 + 20 + 8)) continue;
      // Bytes, not header records: the IPv4 header is not aligned behind the frame header.
      const uint8_t* ip = frame + 14;
      if (frame[12] != 0x08 || frame[13] != 0x00 || ip[9] != IPPROTO_UDP) continue;
      const uint8_t* udp = ip + (ip[0] & 0x0F) * 4;
      if ((udp[2] << 8 | udp[3]) == port) return true;
    }
    readable(cap, 20);
  }
  return false;
}

struct TcLab : ::testing::Test {
  vortest::Netns rt{"tcrt"}, inet{"tcin"};
  VorNATConfig nat{};
  BpfProgMod mod{};
  bool attached = false;

  void SetUp() override {
    ASSERT_TRUE(rt.ok()) << rt.error();
    ASSERT_TRUE(inet.ok()) << inet.error();
    ASSERT_TRUE(rt.Sh("ip link add wan0 type veth peer name wan1 netns " + inet.name()));
    ASSERT_TRUE(rt.Sh("ip addr add 198.18.0.1/24 dev wan0 && ip link set wan0 up")) << rt.error();
    ASSERT_TRUE(inet.Sh("ip addr add 198.18.0.2/24 dev wan1 && ip link set wan1 up")) << inet.error();
    ASSERT_TRUE(rt.Sh("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && ip link set lan1 up"))
        << rt.error();
    // The host's ephemeral ports lie inside the SNAT range.
    ASSERT_TRUE(rt.Sh("sysctl -qw net.ipv4.ip_local_port_range='13000 13010'")) << rt.error();
    nat.snat.port_range = {htons(12000), htons(50000)};
    nat.dnat.rules[0] = {htons(8080), {7, inet_addr("192.168.1.10"), htons(80)}};
    nat.dnat.rules_num = 1;
  }
  void TearDown() override {
    if (attached) {
      vortest::NetnsEnter in(rt);
      bpf_detach_prog(&mod);
    }
  }
  void Attach(const char* lan_ifname, bool ingress = false) {
    vortest::NetnsEnter in(rt);
    BpfProgModConfig c{};
    snprintf(c.links[0], sizeof c.links[0], "wan0");
    c.links_num = 1;
    snprintf(c.lan_ifname, sizeof c.lan_ifname, "%s", lan_ifname);
    c.lan_ingress = ingress;
    c.nat_config = &nat;
    c.object_path = bpf_object_path();
    ASSERT_EQ(bpf_prog_mod_construct(&mod, &c), 0);
    BpfProgModIPs ips{};
    ips.ips[0] = inet_addr("198.18.0.1");
    ips.netmask_lens[0] = 24;
    ips.ips_num = 1;
    ASSERT_EQ(bpf_prog_mod_update_ips(&mod, 0, &ips), 0);
    attached = true;
    // A repeated report refreshes the value; the program stays.
    ASSERT_EQ(bpf_prog_mod_update_ips(&mod, 0, &ips), 0);
  }
};

}  // namespace

TEST(BpfProgModValue, BitmapRangeAndIndex) {
  VorNATConfig nat{};
  nat.snat.port_range = {htons(12000), htons(50000)};
  nat.dnat.rules[0] = {htons(8080), {7, inet_addr("192.168.1.10"), htons(80)}};
  nat.dnat.rules[1] = {htons(20000), {7, inet_addr("192.168.1.10"), htons(81)}};
  nat.dnat.rules_num = 2;
  BpfProgMod mod{};
  BpfProgModConfig c{};
  snprintf(c.links[0], sizeof c.links[0], "wan0");
  c.links_num = 1;
  snprintf(c.lan_ifname, sizeof c.lan_ifname, "no-such-lan");
  c.nat_config = &nat;
  ASSERT_EQ(bpf_prog_mod_construct(&mod, &c), 0);
  bpf_net_info v = bpf_prog_mod_net_info(&mod, 0);
  EXPECT_EQ(v.dport_array[1010], 1);  // 8080 = 1010 * 8
  int bits = 0;
  for (uint8_t b : v.dport_array) bits += __builtin_popcount(b);
  EXPECT_EQ(bits, 1);  // 20000 lies beyond the bitmap
  EXPECT_EQ(v.snat_port_range_min, 12000u);
  EXPECT_EQ(v.snat_port_range_max, 50000u);
  EXPECT_EQ(v.tun_index, 0u);  // no such interface: nothing is redirected
  snprintf(mod.config.lan_ifname, sizeof mod.config.lan_ifname, "lo");
  EXPECT_EQ(bpf_prog_mod_net_info(&mod, 0).tun_index, if_nametoindex("lo"));
}

TEST_F(TcLab, TranslatedRepliesToTheLanHostSocketsKeepTheirs) {
  Attach("lan0");
  Fd cap, host_udp, host_tcp, in_udp, in_srv;
  {
    vortest::NetnsEnter in(rt);
    cap.fd = capture_on("lan1");
    ASSERT_GE(cap.fd, 0);
    host_udp.fd = udp_bound("198.18.0.1", 13001);
    ASSERT_GE(host_udp.fd, 0);
    host_tcp.fd = socket(AF_INET, SOCK_STREAM, 0);
  }
  {
    vortest::NetnsEnter in(inet);
    in_udp.fd = udp_bound("198.18.0.2", 9000);
    ASSERT_GE(in_udp.fd, 0);
    in_srv.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    a.sin_addr.s_addr = inet_addr("198.18.0.2");
    ASSERT_EQ(bind(in_srv.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(in_srv.fd, 4), 0);
  }
  // A reply to a translated flow: no host socket at that port, so it goes to the LAN side.
  send_to(in_udp.fd, "198.18.0.1", 13000);
  EXPECT_TRUE(captured_udp(cap.fd, 13000, 2000));
  // A DNAT outer port goes there too.
  send_to(in_udp.fd, "198.18.0.1", 8080);
  EXPECT_TRUE(captured_udp(cap.fd, 8080, 2000));
  // The host's own UDP socket inside the SNAT range keeps its datagram.
  send_to(in_udp.fd, "198.18.0.1", 13001);
  ASSERT_TRUE(readable(host_udp.fd, 2000));
  char buf[16];
  EXPECT_EQ(recv(host_udp.fd, buf, sizeof buf, 0), 4);
  EXPECT_FALSE(captured_udp(cap.fd, 13001, 100));
  // Ports outside the range and the bitmap stay with the host.
  send_to(in_udp.fd, "198.18.0.1", 5000);
  EXPECT_FALSE(captured_udp(cap.fd, 5000, 200));
  // A host TCP client whose ephemeral port lies in the SNAT range connects and talks.
  sockaddr_in srv{};
  srv.sin_family = AF_INET;
  srv.sin_port = htons(7000);
  srv.sin_addr.s_addr = inet_addr("198.18.0.2");
  timeval tv{3, 0};
  setsockopt(host_tcp.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(host_tcp.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(connect(host_tcp.fd, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0) << strerror(errno);
  sockaddr_in local{};
  socklen_t ll = sizeof local;
  getsockname(host_tcp.fd, reinterpret_cast<sockaddr*>(&local), &ll);
  EXPECT_GE(ntohs(local.sin_port), 13000);
  EXPECT_LE(ntohs(local.sin_port), 13010);
  Fd conn(accept(in_srv.fd, nullptr, nullptr));
  ASSERT_GE(conn.fd, 0);
  ASSERT_EQ(send(conn.fd, "hello", 5, 0), 5);
  EXPECT_EQ(recv(host_tcp.fd, buf, sizeof buf, 0), 5);
}

// A data plane that receives on its end of a veth pair with an AF_XDP device (generic XDP):
// replies enter that end by its ingress, and its XDP program sees them.  (Sent out of the
// other end, they would arrive marked as redirected, which generic XDP skips.)
TEST_F(TcLab, RepliesIntoTheDataPlanesEndReachItsGenericXdpProgram) {
  Attach("lan1", true);
  EXPECT_EQ(bpf_prog_mod_net_info(&mod, 0).tun_ingress, 1);
  Fd back, bounce, in_udp;
  {
    vortest::NetnsEnter in(rt);
    bounce.fd = attach_generic_xdp_bounce("lan1");
    ASSERT_GE(bounce.fd, 0) << strerror(errno);
    back.fd = capture_on("lan0");
    ASSERT_GE(back.fd, 0);
  }
  {
    vortest::NetnsEnter in(inet);
    in_udp.fd = udp_bound("198.18.0.2", 9000);
    ASSERT_GE(in_udp.fd, 0);
  }
  send_to(in_udp.fd, "198.18.0.1", 13000);
  EXPECT_TRUE(captured_udp(back.fd, 13000, 2000));
  // Ports that stay with the host never reach the LAN side.
  send_to(in_udp.fd, "198.18.0.1", 5000);
  EXPECT_FALSE(captured_udp(back.fd, 5000, 200));
}

TEST_F(TcLab, NoLanInterfaceRedirectsNothingAndDetachRemovesTheFilter) {
  Attach("nolan");
  Fd cap, in_udp;
  {
    vortest::NetnsEnter in(rt);
    cap.fd = capture_on("lan1");
    ASSERT_GE(cap.fd, 0);
  }
  {
    vortest::NetnsEnter in(inet);
    in_udp.fd = udp_bound("198.18.0.2", 9000);
  }
  send_to(in_udp.fd, "198.18.0.1", 13000);
  EXPECT_FALSE(captured_udp(cap.fd, 13000, 300));
  auto shown = rt.Run({"tc", "filter", "show", "dev", "wan0", "ingress"});
  EXPECT_NE(shown.out.find("bpf_wan_to_tun"), std::string::npos) << shown.out;
  {
    vortest::NetnsEnter in(rt);
    bpf_detach_prog(&mod);
    attached = false;
  }
  shown = rt.Run({"tc", "filter", "show", "dev", "wan0", "ingress"});
  EXPECT_EQ(shown.out.find("bpf_wan_to_tun"), std::string::npos) << shown.out;
}
