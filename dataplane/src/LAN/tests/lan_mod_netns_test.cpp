// The LAN module and the router for real, in network namespaces: a LAN host behind a
// device's LAN module (veth and TAP forms) reaches an "internet" host through the device's
// router and an aggregation server's router with SNAT (ping and a TCP transfer), and a
// DNAT rule of the server forwards an outer port to the LAN host's service.  The two
// routers are joined in-process where the endpoint and the tunnels would carry the packets;
// the server's WAN link carries the traffic-control program.  In the XDP form both LAN
// devices are AF_XDP devices on their veth ends, so the replies the program steers must
// reach a generic XDP program.  A last test holds the transfers' TCP client to its work
// when a signal interrupts its connect.  Needs root.
//
//   ns H               ns C (device 5)                       ns S (server 2)                    ns I
//   hh0 10.1.1.2 --- ch0 10.1.1.1                            w0 198.18.0.1 [tc] ------------- w1 198.18.0.2
//                    lan0 ~ lan1 [LAN device]  <== routers ==> [LAN device] slan1 ~ slan0
//                    (or the TAP ltap)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LAN/BpfProgMod.h"
#include "LAN/LANMod.h"
#include "NetDev/NetDevXDP.h"
#include "NetInfo/NetInfoMod.h"
#include "VorRouter/VorRouter.h"
#include "VorRouter/tests/router_test_pool.h"
#include "common/checksum.h"
#include "common/tests/private_ns.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"

namespace {

const AggRole kClient = static_cast<AggRole>(0);  // the roles by value (see vor_router_test)
const AggRole kServer = static_cast<AggRole>(1);
constexpr dev_id_t kDevice = 5;
constexpr dev_id_t kAggServer = 2;

// The watcher runs the system's tools through a prefix of links, as the install step lays
// them out under /opt/vordeps; here in a temporary directory of the test.
vortest::TempDir g_tools_dir;
std::string exe_dir();
const bool g_tools = [] {
  vor_test_tools_prefix(g_tools_dir / "vordeps");
  // The AF_XDP devices' programs from the build, and a small frame budget.
  setenv("VOR_BPF_DIR", (exe_dir() + "/bpf").c_str(), 1);
  xdp_para_set_from_memory(128);
  return true;
}();

// One worker: every receiver and both routers run there, one at a time.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new router_test::PoolEnv(1, true));
using router_test::on_worker;

std::string exe_dir() {
  char exe[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string d = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  return d.substr(0, d.rfind('/'));
}

// One side: a router and its LAN module.
struct Side {
  VorNATConfig nat{};
  VorRouter router;
  LANMod lan;
  bool lan_built = false;
  Side* peer = nullptr;  // where upstream packets go (the far side's downstream)
  std::unique_ptr<LANModConfigInfo> lan_info = std::make_unique<LANModConfigInfo>();

  // The receive channel of the LAN device: the router's upstream batch, on the worker.
  bool stopping = false;  // set on the worker before teardown: batches are dropped

  static void in(void* object, struct list_head* packets, NetDevRecvChannel*) {
    auto* s = static_cast<Side*>(object);
    if (s->stopping || s->peer->stopping) {
      packet_delete_list(packets);
      return;
    }
    vor_router_apply_queued(&s->router);
    vor_router_handle_up(&s->router, packets, update_get_now_tick());
  }
  static Queue8Slot slot(void*) { return Queue8Slot{}; }
  // Stands in for endpoint and tunnels: the batch goes straight to the far router.
  static void up(void* object, struct list_head* packets, Queue8Slot*) {
    auto* s = static_cast<Side*>(object);
    vor_router_apply_queued(&s->peer->router);
    vor_router_handle_down(&s->peer->router, packets);
  }
};

void fib_add(VorRouter* r, const char* subnet, dev_id_t dev) {
  VorFIBItem item{};
  item.type = VOR_FIB_DEV;
  item.dev_id = dev;
  subnet_from_str(&item.subnet, subnet);
  vor_router_add(r, &item);
}

bool build_side(Side& s, vortest::Netns& ns, dev_id_t id, AggRole role, const char* ifname, const char* peer_ifname,
                NetDevIOMethod method) {
  g_info = {};
  g_info.local_dev_id = id;
  vor_nat_config_default_set(role, inet_addr("10.0.0.0"));
  s.nat = g_vor_nat_config_default;
  VorRouterConfig rc{};
  rc.dev_id = id;
  rc.endpoint = {&s, Side::slot, Side::up};
  rc.lan_mod = lan_mod_down_sink(&s.lan);
  rc.nat_config = &s.nat;
  rc.lines_num = 1;
  rc.tuple_capacity = 4096;
  if (vor_router_construct(&s.router, &rc, update_get_now_tick()) != 0) return false;
  LANConfigInfo& li = s.lan_info->lans[0];
  li.type = LAN_TUN;
  snprintf(li.tun.ifname, sizeof li.tun.ifname, "%s", ifname);
  snprintf(li.tun.peer_ifname, sizeof li.tun.peer_ifname, "%s", peer_ifname);
  li.tun.subnet = {inet_addr("10.0.0.0"), 16};
  snprintf(li.tun.rt_table, sizeof li.tun.rt_table, "100");
  snprintf(li.tun.fwmark, sizeof li.tun.fwmark, "0x64");
  li.tun.mtu = 1500;
  li.tun.io = NetDevIOConfigInfo{method, 1, 4u << 20, false};
  s.lan_info->lans_num = 1;
  vortest::NetnsEnter in(ns);
  LANModConfig lc{s.lan_info.get(), "vt", id, NetDevRecvChannelConfig{&s, Side::in, Side::slot}};
  if (lan_mod_construct(&s.lan, &lc) != 0) return false;
  s.lan_built = true;
  return true;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

struct NetnsLab : ::testing::TestWithParam<NetDevIOMethod> {
  vortest::Netns h{"lanh"}, c{"lanc"}, s{"lans"}, i{"lani"};
  Side dev, agg;
  BpfProgMod tc{};
  bool tc_attached = false;
  std::unique_ptr<NetInfoMod> watcher;  // the server's interface and route watcher
  const char* lan_if = nullptr;

  void SetUp() override {
    for (auto* ns : {&h, &c, &s, &i}) ASSERT_TRUE(ns->ok()) << ns->error();
    const bool tap = GetParam() == NET_DEV_IO_TUN;
    lan_if = tap ? "ltap" : "lan0";
    auto sh = [](vortest::Netns& ns, const std::string& line) { ASSERT_TRUE(ns.Sh(line)) << ns.error(); };
    const std::string off = " tx off tso off gso off gro off";
    sh(h, "ip link add hh0 type veth peer name ch0 netns " + c.name());
    sh(h, "ip addr add 10.1.1.2/24 dev hh0 && ip link set hh0 up && ip route add default via 10.1.1.1 && "
          "ethtool -K hh0" + off);
    sh(c, "ip addr add 10.1.1.1/24 dev ch0 && ip link set ch0 up && sysctl -qw net.ipv4.ip_forward=1 && "
          "ethtool -K ch0" + off);
    // The host preparation makes the pair, or the TAP device, before the LAN module runs.
    if (!tap) sh(c, "ip link add lan0 type veth peer name lan1 && ethtool -K lan0" + off + " && ethtool -K lan1" + off);
    if (tap) sh(c, "ip tuntap add dev ltap mode tap");
    sh(s, "ip link add w0 type veth peer name w1 netns " + i.name());
    sh(s, "ip addr add 198.18.0.1/24 dev w0 && ip link set w0 up && ethtool -K w0" + off);
    sh(i, "ip addr add 198.18.0.2/24 dev w1 && ip link set w1 up && ethtool -K w1" + off);
    sh(s, "ip link add slan0 type veth peer name slan1 && ethtool -K slan0" + off + " && ethtool -K slan1" + off +
              " && sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
              "net.ipv4.conf.all.accept_local=1");
    // The server's translated packets leave the LAN device with the host's own address.
    sh(s, "sysctl -qw net.ipv4.conf.slan0.accept_local=1 net.ipv4.conf.slan0.rp_filter=0 && "
          "ip link set slan0 arp off && ip link set slan0 up && ip link set slan1 up");

    ASSERT_TRUE(build_side(dev, c, kDevice, kClient, lan_if, "lan1", GetParam()));
    const NetDevIOMethod server_method = GetParam() == NET_DEV_IO_XDP ? NET_DEV_IO_XDP : NET_DEV_IO_PACKET;
    ASSERT_TRUE(build_side(agg, s, kAggServer, kServer, "slan0", "slan1", server_method));
    dev.peer = &agg;
    agg.peer = &dev;
    agg.nat.dnat.rules[0] = {htons(8080), {kDevice, inet_addr("10.1.1.2"), htons(80)}};
    agg.nat.dnat.rules_num = 1;
    // The server's line was built from the configuration before the rule: rebuild its NAT.
    vor_nat_line_delete(agg.router.lines[0]->mt_nat_info);
    agg.router.lines[0]->mt_nat_info = vor_nat_line_new(&agg.nat, 0, 1);
    fib_add(&dev.router, "0.0.0.0/0", kAggServer);
    fib_add(&agg.router, "10.1.1.0/24", kDevice);

    if (!tap) sh(c, "ip link set lan0 up && ip link set lan1 up");
    sh(c, std::string("ip link set ") + lan_if + " arp off && ip link set " + lan_if +
              " up && ip route add default dev " + lan_if + " && sysctl -qw net.ipv4.conf.all.rp_filter=0 "
              "net.ipv4.conf.default.rp_filter=0 net.ipv4.conf." + lan_if + ".rp_filter=0");
    if (tap) sh(c, "ethtool -K ltap" + off + " || true");
    {
      vortest::NetnsEnter in(c);
      ASSERT_EQ(lan_mod_run(&dev.lan), 0);
    }
    {
      vortest::NetnsEnter in(s);
      ASSERT_EQ(lan_mod_run(&agg.lan), 0);
      BpfProgModConfig bc{};
      snprintf(bc.links[0], sizeof bc.links[0], "w0");
      bc.links_num = 1;
      // As the device object sets it for a veth LAN: replies enter the data plane's end.
      snprintf(bc.lan_ifname, sizeof bc.lan_ifname, "slan1");
      bc.lan_ingress = true;
      bc.nat_config = &agg.nat;
      bc.object_path = exe_dir() + "/bpf/" + BPF_TC_OBJECT_NAME;
      ASSERT_EQ(bpf_prog_mod_construct(&tc, &bc), 0);
      // The watcher, started inside the server's namespace, reports w0's addresses to the
      // traffic-control module (which attaches) and the main table to the router (SNAT's
      // source addresses).
      watcher = std::make_unique<NetInfoMod>();
      watcher->update_interval_ms = 100;
      ASSERT_EQ(net_info_mod_construct(watcher.get()), 0);
      bpf_prog_mod_run(&tc, watcher.get());
      vor_router_subscribe_routes(&agg.router, watcher.get());
    }
    for (int k = 0; k < 5000; k++) {
      {
        std::lock_guard<std::mutex> lock(tc.mutex);
        tc_attached = tc.bpf_net_infos[0].is_attach;
      }
      if (tc_attached) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(tc_attached);
    // The server's router picks SNAT's source address from the main table the watcher
    // reports; until the first report arrives it drops what it must translate.  The report
    // is independent of the attach above and comes late on a loaded machine: wait for it
    // (the routers here are not running; what is queued for them applies with each batch).
    bool routes_known = false;
    for (int k = 0; k < 10000 && !routes_known; k++) {
      on_worker([&] {
        vor_router_apply_queued(&agg.router);
        routes_known = !agg.router.lines[0]->mt_nat_info->routes.empty();
      });
      if (!routes_known) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(routes_known);
    // A link takes its carrier at once (a TAP's when the LAN module opens it), but the
    // kernel starts its transmit queues later, after the link state change has been
    // processed; until then it drops what is routed through the link.  On a loaded machine
    // that comes late: wait until every link of the path is operationally up.
    ASSERT_TRUE(h.WaitLinksUp({"hh0"})) << h.error();
    ASSERT_TRUE(c.WaitLinksUp(tap ? std::vector<std::string>{"ch0", "ltap"}
                                  : std::vector<std::string>{"ch0", "lan0", "lan1"}))
        << c.error();
    ASSERT_TRUE(s.WaitLinksUp({"w0", "slan0", "slan1"})) << s.error();
    ASSERT_TRUE(i.WaitLinksUp({"w1"})) << i.error();
  }
  void TearDown() override {
    if (watcher) net_info_mod_destruct(watcher.get());
    // Nothing crosses between the sides any more before their devices go.
    on_worker([this] { dev.stopping = agg.stopping = true; });
    if (tc_attached) {
      vortest::NetnsEnter in(s);
      bpf_detach_prog(&tc);
    }
    if (dev.lan_built) lan_mod_destruct(&dev.lan);
    if (agg.lan_built) lan_mod_destruct(&agg.lan);
    vor_router_destruct(&dev.router);
    vor_router_destruct(&agg.router);
  }
};

// The client of a transfer: connects `fd` (a blocking TCP socket) to `to` and sends `bytes`,
// each call bounded by a send time-out of 5 s; returns the bytes sent.  With a send time-out
// the kernel does not restart an interrupted connect or send: they fail with EINTR, also for
// a signal that nobody handles.  Such a signal comes without anyone sending it: a child that
// exits while the thread that started it still blocks every signal (posix_spawn does until
// the child runs, which on a loaded machine takes a while) leaves its SIGCHLD queued for the
// process, and the kernel wakes another thread with it.  The watcher starts its tools every
// 100 ms.  The interrupted connection goes on in the kernel: wait until it is established.
size_t client_send(int fd, const sockaddr_in& to, size_t bytes) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINTR) return 0;
    // Writable once established (poll itself resumes after such a signal).
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return 0;
  }
  std::string chunk(8192, 'x');
  size_t sent = 0;
  while (sent < bytes) {
    ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// What the server side of a transfer saw: the bytes it got and the peer address it accepted
// the connection from (as the accepting socket reports it, so after any translation).
struct TcpTransfer {
  size_t got = 0;
  std::string peer;
};

// Sends `bytes` from a TCP client made in `from` to a server made in `to` at addr:port (the
// server side listens at listen_addr:listen_port).
TcpTransfer tcp_transfer(vortest::Netns& from, vortest::Netns& to, const char* addr, uint16_t port, const char* listen_addr,
                    uint16_t listen_port, size_t bytes) {
  int srv, cli;
  {
    vortest::NetnsEnter in(to);
    srv = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    a.sin_addr.s_addr = inet_addr(listen_addr);
    if (bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(srv, 4) != 0) return {};
  }
  {
    vortest::NetnsEnter in(from);
    cli = socket(AF_INET, SOCK_STREAM, 0);
  }
  TcpTransfer seen;
  std::thread server([&] {
    if (!readable(srv, 5000)) return;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int conn = accept(srv, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (conn < 0) return;
    char peer_str[INET_ADDRSTRLEN] = "";
    if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, peer_str, sizeof peer_str);
    seen.peer = peer_str;
    char buf[16384];
    while (seen.got < bytes && readable(conn, 5000)) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.got += static_cast<size_t>(n);
    }
    close(conn);
  });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(addr);
  client_send(cli, a, bytes);
  server.join();
  close(cli);
  close(srv);
  return seen;
}

}  // namespace

TEST_P(NetnsLab, LanHostReachesTheInternetWithSnatAndDnatReachesTheLanHost) {
  // Ping through both routers; the server translates the echo id and the source.
  auto ping = h.Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "198.18.0.2"});
  EXPECT_TRUE(ping.ok()) << ping.out << ping.err;
  // A TCP transfer from the LAN host; the internet host accepts it from the server's address.
  const TcpTransfer out = tcp_transfer(h, i, "198.18.0.2", 7000, "198.18.0.2", 7000, 300000);
  EXPECT_EQ(out.got, 300000u);
  EXPECT_EQ(out.peer, "198.18.0.1");
  const VorRouterCounters& ac = agg.router.lines[0]->counters;
  EXPECT_EQ(ac.down_invalid, 0u);
  EXPECT_GT(dev.router.lines[0]->counters.up_packets, 200u);  // the LAN host's side
  EXPECT_GT(ac.up_packets, 10u);  // the replies (pings, ACKs) the program steered
  EXPECT_GE(agg.router.lines[0]->mt_nat_info->icmp_ids.max, 2u);  // the ping drew an echo id
  EXPECT_GE(agg.router.lines[0]->mt_tuple_info.used_num, 2u);
  // The server's outer port 8080 reaches the LAN host's service at port 80.
  const TcpTransfer in = tcp_transfer(i, h, "198.18.0.1", 8080, "10.1.1.2", 80, 100000);
  EXPECT_EQ(in.got, 100000u);
  EXPECT_EQ(in.peer, "198.18.0.2");  // forwarded as sent: the LAN host sees the internet host
}

INSTANTIATE_TEST_SUITE_P(LanForms, NetnsLab, ::testing::Values(NET_DEV_IO_PACKET, NET_DEV_IO_TUN, NET_DEV_IO_XDP),
                         [](const auto& info) {
                           return info.param == NET_DEV_IO_TUN ? "Tap" : info.param == NET_DEV_IO_XDP ? "VethXdp" : "Veth";
                         });

namespace {

void on_usr1(int) {}

// The TCP header of an IPv4 packet read from a TUN device (null when it is not TCP).
const uint8_t* tcp_of(const uint8_t* ip, ssize_t n) {
  if (n < 40 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP || n < (ip[0] & 15) * 4 + 20) return nullptr;
  return ip + (ip[0] & 15) * 4;
}

// Reads the TUN device until a TCP segment comes whose flags include `flags` and which
// carries at least `payload` bytes; false when none comes within 5 s.
bool tun_read_tcp(int tun, uint8_t flags, size_t payload, uint8_t* ip, ssize_t* len) {
  for (int k = 0; k < 64 && readable(tun, 5000); k++) {
    *len = read(tun, ip, 2048);
    const uint8_t* t = tcp_of(ip, *len);
    if (t != nullptr && (t[13] & flags) == flags &&
        static_cast<size_t>(*len) >= static_cast<size_t>(t - ip) + (t[12] >> 4) * 4 + payload)
      return true;
  }
  return false;
}

// The answer to the SYN `syn`: SYN|ACK from its destination, sequence number 1000.
std::vector<uint8_t> syn_ack_for(const uint8_t* syn, ssize_t len) {
  const uint8_t* t = tcp_of(syn, len);
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  std::memcpy(&p[12], syn + 16, 4);  // from the SYN's destination
  std::memcpy(&p[16], syn + 12, 4);
  std::memcpy(&p[20], t + 2, 2);  // ports swapped
  std::memcpy(&p[22], t, 2);
  uint32_t seq = htonl(1000), ack = 0;
  std::memcpy(&ack, t + 4, 4);
  ack = htonl(ntohl(ack) + 1);
  std::memcpy(&p[24], &seq, 4);
  std::memcpy(&p[28], &ack, 4);
  p[32] = 5 << 4;
  p[33] = 0x12;  // SYN|ACK
  p[34] = p[35] = 0xff;
  uint16_t ip_sum = checksum(p.data(), 20);
  std::memcpy(&p[10], &ip_sum, 2);
  TCPPseudoHdr ph{};
  std::memcpy(&ph.src_ip, &p[12], 4);
  std::memcpy(&ph.dst_ip, &p[16], 4);
  ph.protocol = IPPROTO_TCP;
  ph.len = htons(20);
  uint16_t tcp_sum =
      static_cast<uint16_t>(~checksum_fold(checksum_add_carry(checksum_add(&ph, sizeof ph), checksum_add(&p[20], 20))));
  std::memcpy(&p[36], &tcp_sum, 2);
  return p;
}

}  // namespace

// A signal that interrupts the client's connect does not end the transfer: the connection
// is established by the kernel and the client sends once it is.  The peer is the test itself
// behind a TUN device, so the SYN waits for its answer until the signal has come.
TEST(LanTcpClient, ConnectInterruptedByASignalStillSends) {
  vortest::Netns ns{"lantcp"};
  ASSERT_TRUE(ns.ok()) << ns.error();
  int tun = -1, cli = -1;
  {
    vortest::NetnsEnter in(ns);
    tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0) << strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "vtc0");
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << strerror(errno);
    cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_TRUE(ns.Sh("ip addr add 10.9.0.1/24 dev vtc0 && ip link set vtc0 up")) << ns.error();
  struct sigaction sa{}, old{};
  sa.sa_handler = on_usr1;  // no SA_RESTART: connect ends with EINTR
  sigaction(SIGUSR1, &sa, &old);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = inet_addr("10.9.0.2");
  size_t sent = 0;
  std::thread client([&] { sent = client_send(cli, to, 1000); });
  uint8_t syn[2048], seg[2048];
  ssize_t syn_len = 0, seg_len = 0;
  // The SYN is out: the client is inside connect, where the signal finds it.
  bool syn_seen = tun_read_tcp(tun, 0x02, 0, syn, &syn_len);
  pthread_kill(client.native_handle(), SIGUSR1);
  if (syn_seen) {
    std::vector<uint8_t> answer = syn_ack_for(syn, syn_len);
    EXPECT_EQ(write(tun, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  client.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(syn_seen);
  EXPECT_EQ(sent, 1000u);
  EXPECT_TRUE(tun_read_tcp(tun, 0x10, 1, seg, &seg_len));  // the data, after the handshake
  close(cli);
  close(tun);
}
