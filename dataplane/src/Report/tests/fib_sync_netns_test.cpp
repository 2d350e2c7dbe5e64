// Forwarding-table synchronisation between a server and a client node over their tunnel
// addresses, each in its own network namespace; a veth pair stands for the tunnel interface.
//
//   ns a (server, dev 1)              ns b (client, dev 2; and 100 short-lived clients)
//   va 172.16.0.1/16 <----- veth -----> vb 172.16.0.2/16, 172.16.0.3 ... 172.16.0.102
//
// The short-lived clients send one heartbeat and one LAN report each, so the table grows
// beyond 100 items (several datagrams), then they fall silent and are removed again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Report/FibSync.h"
#include "Report/tests/fib_file_reader.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"

namespace {

SubNet sn(const char* text) {
  SubNet s{};
  EXPECT_EQ(subnet_from_str(&s, text), 0) << text;
  return s;
}

FibSyncConfig Config(bool is_server, const char* ifname, const std::string& path) {
  FibSyncConfig c;
  c.is_server = is_server;
  c.local_dev_id = is_server ? 1 : 2;
  c.remote_dev_id = is_server ? 0 : 1;
  c.tun_ip = inet_addr(is_server ? "172.16.0.1" : "172.16.0.2");
  c.tun_remote_ip = inet_addr("172.16.0.1");
  c.tun_subnet = sn("172.16.0.0/16");
  snprintf(c.tun_ifname, sizeof c.tun_ifname, "%s", ifname);
  c.lans.lans_num = 1;
  c.lans.subnets[0] = sn(is_server ? "192.168.1.0/24" : "192.168.2.0/24");
  c.fib_path = path;
  c.client_talk_first_ms = 0;
  c.client_talk_interval_ms = 50;
  c.client_talk_jitter_ms = 0;
  c.server_timer_ms = 100;
  c.dump_pause_ms = 50;
  // 2 s: the short-lived clients' routes must stay long enough for the big table to be seen
  // on a loaded machine, and still go well within the waits below.
  c.client_timeout_ticks = 20000;
  return c;
}

// One short-lived client: a heartbeat and a LAN report (10.0.<id>.0/24) from its address.
void fake_client(uint16_t id) {
  const std::string addr = "172.16.0." + std::to_string(id);
  const in_addr_t src = inet_addr(addr.c_str());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = src;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr;
  std::vector<uint8_t> hb(22), lan(18);
  memcpy(hb.data(), &src, 4);
  hb[4] = static_cast<uint8_t>(id);
  lan[0] = static_cast<uint8_t>(id);
  memcpy(&lan[2], &src, 4);
  lan[6] = 1;
  const in_addr_t net = htonl(0x0a000000u | static_cast<uint32_t>(id) << 8);
  memcpy(&lan[10], &net, 4);
  lan[14] = 24;
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("172.16.0.1");
  to.sin_port = htons(FIB_SYNC_SERVER_PORT);
  for (auto* body : {&hb, &lan}) {
    const uint8_t type = body == &hb ? MSG_TYPE_HEARTBEAT : MSG_TYPE_LAN_INFO;
    for (const auto& d : fib_sync_frag(type, id, body->data(), static_cast<uint32_t>(body->size()))) {
      ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)d.size());
    }
  }
  close(fd);
}

// Waits (bounded) until the file at `path` lists `n` items.
bool WaitItems(const std::string& path, const std::string& eff, size_t n) {
  for (int i = 0; i < 500; i++) {
    if (vortest::Exists(path)) {
      VorFIBReader probe;
      probe.router = nullptr;
      probe.dev_id = 999;
      probe.path = path;
      probe.effective_path = eff;
      auto* fib = new VorFIB{};
      const bool ok = vor_fib_read_pass(&probe, fib) == VOR_FIB_PASS_OK && fib->items_num == n;
      delete fib;
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(FibSyncNetns, TablesFollowClientsOverTheTunnelAddresses) {
  vortest::TempDir tmp;
  vortest::Netns a("fibsync"), b("fibsync");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  ASSERT_TRUE(a.Sh("ip link add va type veth peer name vb netns " + b.name() +
                   " && ip addr add 172.16.0.1/16 dev va && ip link set va up && ip link set lo up"))
      << a.error();
  ASSERT_TRUE(b.Sh("ip link set vb up && ip link set lo up && ip addr add 172.16.0.2/16 dev vb && "
                   "for i in $(seq 3 102); do ip addr add 172.16.0.$i/16 dev vb || exit 1; done"))
      << b.error();
  const std::string server_file = tmp / "server/fib.json", client_file = tmp / "client/fib.json";
  FibSyncNode* server = nullptr;
  FibSyncNode* client = nullptr;
  {
    vortest::NetnsEnter in(a);
    server = fib_sync_node_new(Config(true, "va", server_file));
    ASSERT_EQ(fib_sync_node_start(server), 0);
  }
  {
    vortest::NetnsEnter in(b);
    client = fib_sync_node_new(Config(false, "vb", client_file));
    ASSERT_EQ(fib_sync_node_start(client), 0);
  }
  const std::vector<std::string> base{"1:0.0.0.0/0", "1:192.168.1.0/24", "2:192.168.2.0/24", "1,2:239.1.1.1/32"};
  ASSERT_TRUE(WaitItems(client_file, tmp / "eff_c.json", 4));
  EXPECT_EQ(fib_file_items(client_file, tmp / "eff_c.json"), base);
  ASSERT_TRUE(WaitItems(server_file, tmp / "eff_s.json", 4));
  EXPECT_EQ(fib_file_items(server_file, tmp / "eff_s.json"), base);

  // 100 more clients: a table of 103 items (two datagrams) reaches the client.
  {
    vortest::NetnsEnter in(b);
    for (uint16_t id = 3; id <= 102; id++) fake_client(id);
  }
  EXPECT_TRUE(WaitItems(client_file, tmp / "eff_c.json", 104));
  std::vector<std::string> big = fib_file_items(client_file, tmp / "eff_c.json");
  ASSERT_EQ(big.size(), 104u);
  EXPECT_EQ(big[3], "3:10.0.3.0/24");
  EXPECT_EQ(big[102], "102:10.0.102.0/24");
  EXPECT_GE(fib_sync_node_counters(client).reassembled.load(), 1u);

  // They fall silent: the server removes their routes, and so does the client.
  EXPECT_TRUE(WaitItems(client_file, tmp / "eff_c.json", 4));
  EXPECT_EQ(fib_file_items(client_file, tmp / "eff_c.json"), base);
  EXPECT_TRUE(WaitItems(server_file, tmp / "eff_s.json", 4));
  EXPECT_EQ(fib_sync_node_counters(server).wrong_interface.load(), 0u);
  fib_sync_node_delete(client);
  fib_sync_node_delete(server);
}

}  // namespace
