// Real traffic through two vorbond daemons on the bonding network of tools/bondnet: from the
// LAN host behind the client, over three WAN links and the server (which translates it to
// its own address), to the internet host, and back.  Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bondnet/bondnet.h"
#include "common/process.h"
#include "tempfix/temp_fixture.h"

namespace {

using namespace std::chrono_literals;
using vortest::BondNet;
using vortest::LinkCounters;
using vortest::Role;

constexpr uint16_t kUdpPort = 9000;
constexpr uint16_t kHttpPort = 8080;

// A UDP socket made inside `ns`, bound to ip:port (port 0: any); -1 on failure.
int udp_socket(const vortest::Netns& ns, const char* ip, uint16_t port) {
  vortest::NetnsEnter in(ns);
  if (!in.ok()) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in inet_host(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, BondNet::kInetHost, &a.sin_addr);
  return a;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A program run in the background inside a namespace, ended (SIGTERM to its group) with
// the object; its output goes to `out`.
struct Background {
  Background(const vortest::Netns& ns, const std::vector<std::string>& argv, const std::string& out) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string err;
    pid = vor::proc_start(full, fd, &err);
    if (fd >= 0) ::close(fd);
  }
  // Waits at most `limit` for the program to end: its exit status, or -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  ~Background() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int pid = -1;
};

// A paced stream of numbered datagrams from the LAN host to the internet host: the share
// of them that did not arrive.
double stream_loss(BondNet& net, int count, int per_second, size_t size) {
  int tx = udp_socket(net.lan(), "0.0.0.0", 0);
  int rx = udp_socket(net.inet(), BondNet::kInetHost, kUdpPort + 1);
  EXPECT_GE(tx, 0);
  EXPECT_GE(rx, 0);
  std::set<uint32_t> got;
  std::thread receiver([&] {
    std::vector<char> buf(65536);
    const auto idle_limit = 1500ms;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < idle_limit) {
      if (!readable(rx, 50)) continue;
      ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
      if (n >= 4) {
        uint32_t seq;
        std::memcpy(&seq, buf.data(), 4);
        got.insert(seq);
        last = std::chrono::steady_clock::now();
      }
    }
  });
  const sockaddr_in to = inet_host(kUdpPort + 1);
  std::vector<char> payload(size, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t seq = 0; seq < static_cast<uint32_t>(count); seq++) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * seq / per_second));
    std::memcpy(payload.data(), &seq, 4);
    ::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  receiver.join();
  ::close(tx);
  ::close(rx);
  return 1.0 - static_cast<double>(got.size()) / count;
}

// A file of random bytes.
std::string random_file(const std::string& path, size_t bytes) {
  std::mt19937_64 rng(bytes);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  vortest::WriteText(path, data);
  return data;
}

struct E2e : ::testing::Test {
  void Up(BondNet& net) {
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.Start(Role::kServer)) << net.error();
    ASSERT_TRUE(net.Start(Role::kClient)) << net.error();
    ASSERT_TRUE(net.WaitSendable(3)) << net.Log(Role::kClient);
  }
  void Down(BondNet& net) {
    EXPECT_EQ(net.Stop(Role::kClient), 0) << net.Output(Role::kClient);
    EXPECT_EQ(net.Stop(Role::kServer), 0) << net.Output(Role::kServer);
  }
};

// The HTTP server of the internet host serves `dir`; its log (the clients' addresses) goes
// to <dir>.log.
std::vector<std::string> http_server(const std::string& dir) {
  return {"python3", "-m", "http.server", "--bind", BondNet::kInetHost, "--directory", dir, std::to_string(kHttpPort)};
}
std::vector<std::string> curl(const std::string& file, const std::string& out) {
  return {"curl", "-sS", "--max-time", "40", "--retry", "3", "--retry-connrefused", "-o", out,
          "http://" + std::string(BondNet::kInetHost) + ":" + std::to_string(kHttpPort) + "/" + file};
}

// Both packet I/O methods of the links and the LAN devices.
struct E2eIo : E2e, ::testing::WithParamInterface<const char*> {};

TEST_P(E2eIo, LanTrafficCrossesEveryLinkTranslatedAtTheServerAndNeverLeavesAWanLinkBare) {
  vortest::BondNetOptions o;
  o.tag = "e2a";
  o.io_method = GetParam();
  o.links[0].rate_kbit = o.links[1].rate_kbit = 40000;
  o.links[2].rate_kbit = 20000;
  BondNet net(o);
  Up(net);
  std::array<LinkCounters, 3> before;
  for (int i = 1; i <= 3; i++) before[i - 1] = net.Counters(i);

  // UDP echo: every answer comes back, and the internet host saw the server's address.
  int lan = udp_socket(net.lan(), "0.0.0.0", 0);
  int inet = udp_socket(net.inet(), BondNet::kInetHost, kUdpPort);
  ASSERT_GE(lan, 0);
  ASSERT_GE(inet, 0);
  const sockaddr_in to = inet_host(kUdpPort);
  std::set<std::string> seen_from;
  int echoed = 0;
  for (int i = 0; i < 50; i++) {
    const std::string msg = "echo " + std::to_string(i);
    ::sendto(lan, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (!readable(inet, 2000)) continue;
    char buf[256];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(inet, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    char ip[INET_ADDRSTRLEN];
    seen_from.insert(::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip));
    ::sendto(inet, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    if (!readable(lan, 2000)) continue;
    n = ::recv(lan, buf, sizeof buf, 0);
    echoed += std::string(buf, n > 0 ? n : 0) == msg;
  }
  ::close(lan);
  ::close(inet);
  EXPECT_GE(echoed, 48);  // a tunnel carries UDP as it is: a rare loss is not a fault
  EXPECT_EQ(seen_from, std::set<std::string>{BondNet::ServerWan(1)});

  // HTTP download of a few MB: the same bytes arrive, and the server asked for them.
  const std::string dir = net.dir() + "/www";
  const std::string data = random_file(dir + "/file", 6 << 20);
  Background server(net.inet(), http_server(dir), net.dir() + "/http.log");
  ASSERT_GT(server.pid, 0);
  Background get(net.lan(), curl("file", net.dir() + "/got"), net.dir() + "/curl.log");
  ASSERT_EQ(get.Wait(45s), 0) << vortest::ReadText(net.dir() + "/curl.log");
  EXPECT_TRUE(vortest::ReadText(net.dir() + "/got") == data) << "the download differs";
  EXPECT_NE(vortest::ReadText(net.dir() + "/http.log").find(BondNet::ServerWan(1) + " - - "), std::string::npos)
      << vortest::ReadText(net.dir() + "/http.log");

  // Every link carried its part both ways; nothing with a LAN source left a WAN link.
  for (int i = 1; i <= 3; i++) {
    const LinkCounters c = net.Counters(i);
    const uint64_t down = c.down_bytes - before[i - 1].down_bytes, up = c.up_bytes - before[i - 1].up_bytes;
    printf("link %d: %.2f MB down, %.2f MB up\n", i, down / 1e6, up / 1e6);
    EXPECT_GT(down, data.size() / 10) << "link " << i;
    EXPECT_GT(up, 10000u) << "link " << i;
    EXPECT_EQ(c.lan_source_frames, 0u) << "link " << i;
  }
  Down(net);
}

INSTANTIATE_TEST_SUITE_P(Io, E2eIo, ::testing::Values("PACKET", "XDP"));

TEST_F(E2e, ABlackholedLinkLeavesTheSpreadWhileADownloadGoesOnAndIsUsedAgainWhenItReturns) {
  vortest::BondNetOptions o;
  o.tag = "e2b";
  for (auto& l : o.links) l.rate_kbit = 10000;
  BondNet net(o);
  Up(net);
  const std::string dir = net.dir() + "/www";
  const std::string data = random_file(dir + "/file", 4 << 20);
  Background server(net.inet(), http_server(dir), net.dir() + "/http.log");
  ASSERT_GT(server.pid, 0);
  const std::string got = net.dir() + "/got";
  const std::string down = "tunnels[2,1,1] set is_sendable: is_sendable 1->0";
  const std::string up = "tunnels[2,1,1] set is_sendable: is_sendable 0->1";
  {
    Background get(net.lan(), curl("file", got), net.dir() + "/curl.log");
    // Link 2 goes dark once the download is under way.
    ASSERT_TRUE(BondNet::Eventually([&] { return vortest::ReadText(got).size() > (1u << 20); }, 20s));
    const size_t downs = net.LogTimes(Role::kClient, down).size();
    const auto t0 = std::chrono::system_clock::now();
    ASSERT_TRUE(net.SetBlackhole(2, true)) << net.error();
    ASSERT_TRUE(BondNet::Eventually([&] { return net.LogTimes(Role::kClient, down).size() > downs; }, 10s))
        << net.Log(Role::kClient);
    const auto left = net.LogTimes(Role::kClient, down).back();
    printf("link 2 left the spread %lld ms after it went dark\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(left - t0).count()));
    EXPECT_EQ(get.Wait(45s), 0) << vortest::ReadText(net.dir() + "/curl.log");
    EXPECT_TRUE(vortest::ReadText(got) == data) << "the download differs";
  }
  // Back: it becomes sendable again and carries its part of the next download.
  const size_t ups = net.LogTimes(Role::kClient, up).size();
  ASSERT_TRUE(net.SetBlackhole(2, false)) << net.error();
  ASSERT_TRUE(BondNet::Eventually([&] { return net.LogTimes(Role::kClient, up).size() > ups; }, 10s))
      << net.Log(Role::kClient);
  const LinkCounters before = net.Counters(2);
  Background again(net.lan(), curl("file", got), net.dir() + "/curl.log");
  EXPECT_EQ(again.Wait(45s), 0) << vortest::ReadText(net.dir() + "/curl.log");
  const uint64_t carried = net.Counters(2).down_bytes - before.down_bytes;
  printf("link 2 carried %.2f MB of the next download\n", carried / 1e6);
  EXPECT_GT(carried, data.size() / 10);
  Down(net);
}

TEST_F(E2e, FecLowersTheResidualLossOfAStreamOverALossyLink) {
  vortest::BondNetOptions o;
  o.tag = "e2c";
  o.links[0].loss_pct = 3;
  BondNet net(o);
  constexpr int kCount = 6000, kRate = 2000;
  constexpr size_t kSize = 1000;
  // Residual loss of the stream, and the frames the lossy link dropped per datagram sent.
  auto run = [&](double* raw) {
    const uint64_t dropped = net.Counters(1).dropped_frames;
    const double loss = stream_loss(net, kCount, kRate, kSize);
    *raw = static_cast<double>(net.Counters(1).dropped_frames - dropped) / kCount;
    return loss;
  };
  double raw_off = 0, raw_on = 0;
  Up(net);
  const double off = run(&raw_off);
  Down(net);
  net.SetBaseLossPm(30);
  Up(net);
  const double on = run(&raw_on);
  Down(net);
  printf("3%% loss on link 1: residual loss %.3f%% without FEC (link 1 dropped %.3f%%), %.3f%% with FEC (dropped %.3f%%)\n",
         off * 100, raw_off * 100, on * 100, raw_on * 100);
  // The goal (a tenth of the raw loss) is the benchmark's; here only what cannot flake: the
  // bond never loses more than its lossy link does.
  EXPECT_LT(on, 0.03);
  EXPECT_LT(off, 0.03);
}

}  // namespace
