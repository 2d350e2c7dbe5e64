// The local UDP configuration API over a real socket on loopback, inside a private network
// and mount namespace with a tmpfs over /etc: every request form byte for byte, the
// rewritten /etc/vorbond.json read back (and checked by vorbond_check_config), the sender
// check, the rate limit and the shutdown request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <string>
#include <vector>

#include "API/M42/M42Api.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorMsgBus/VorMsgBus.h"
#include "common/json.h"
#include "common/process.h"
#include "common/tests/private_ns.h"

namespace {

// The fixture document: a complete configuration (what the data plane's repair writes) with
// links giEth1 (tunnel on) and giEth2 (tunnel off) and one peer with two addresses.
const char* kDoc = R"({"dev_id": 7, "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "is_hosted": false,
 "peer_ifname": "tun0p", "subnet": "172.16.0.0/16", "rt_table": "0x10", "fwmark": "0x10", "mtu": 1550,
 "io": {"method": "XDP", "threads_num": 1, "buf_size": 16777216, "enable_recv_l4_checksum": false}}}]},
 "links": [{"ifname": "giEth1", "layer": "L2", "enable_tunnel": true, "io": {"method": "XDP", "threads_num": 2,
 "buf_size": 16777216, "enable_recv_l4_checksum": false}}, {"ifname": "giEth2", "layer": "L2", "enable_tunnel": false,
 "io": {"method": "XDP", "threads_num": 2, "buf_size": 16777216, "enable_recv_l4_checksum": false}}],
 "tunnel_peers": [{"dev_id": 9, "sock_addrs": [{"address": "10.0.0.1", "port": 8888}, {"address": "10.0.0.3", "port": 8889}]}],
 "up_flow_controller": {"max_delay_ms": 400}, "down_flow_controller": {"max_delay_ms": 400},
 "tunnel_mod": {"tunnel": {"base_loss_pm": 0, "enable_bandwidth_probe": false, "enable_udp_checksum": false,
 "msg_group_timeout_min_ms": 10, "msg_group_timeout_max_ms": 100}, "io": {"port": 8888, "enable_client_multi_src_port": false},
 "firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": []}}}, "group": {"alg": "LINK_DIFF",
 "is_sendable_timeout_ms": 1000, "adjust_by_transit_scale_m": 500}, "lines_num": 4},
 "endpoint": {"conn": {"frag": {"alg": "DIVIDE_BIG_CONCAT_SMALL", "cache_us": 2000}, "sort": {"back_ms": 512,
 "back_scale_m": 250, "max_loss_delay_ms": 100, "reduce_ignore_transit_ms": 20}}, "lines_num": 4},
 "msg_ver": {"tunnel": "V0", "group_send": "V1", "group_recv": "V1"},
 "router": {"enable_down_l4_checksum": false, "enable_conn_multi_thread": false}})";

// The checker runs from a copy inside the sandbox: its tmpfs over /tmp hides a build tree there.
std::string g_checker = "/tmp/vorbond_check_config";

// A static initializer, so the sandbox is in place before any test or gtest environment runs. The
// order matters: the checker is read into memory before the private namespace hides its build
// directory, and written out again afterwards. Each checked failure exits with status 2, so the
// tests don't run against the real /etc.
const bool kSandbox = [] {
  const char* b = getenv("VOR_BINARY_DIR");
  std::ifstream in(std::string(b ? b : ".") + "/dataplane/vorbond_check_config", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vor_test_private_ns();
  {
    std::ofstream out(g_checker, std::ios::binary);
    out << program;
  }
  if (program.empty() || ::chmod(g_checker.c_str(), 0755) != 0) std::exit(2);
  if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) std::exit(2);
  vor_test_tools_prefix();
  // The repair reads a new link's layer from its interface.
  if (vor::proc_run({"ip", "link", "add", "cell2", "type", "veth", "peer", "name", "cell2p"}).exit_code != 0) std::exit(2);
  return true;
}();

// Brings up what the status query and the configuration reader need, once for the whole run. The
// thread pool comes first and is destroyed last.
class BusEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ThreadPoolConfig config{2};
    thread_pool_global_construct(&config);
    vor_msg_bus_global_construct();
    tunnel_mod_status_global_construct();
    vor_bond_config_worker_threads_num_set(4);
  }
  void TearDown() override {
    vor_msg_bus_global_destruct();
    tunnel_mod_status_global_destruct();
    thread_pool_global_destruct();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnv);

// Atomic because the listener thread increments it while the test thread reads it.
std::atomic<int> g_shutdowns{0};
void count_shutdown(void*) { g_shutdowns++; }
// The listener answers first and requests the shutdown after: wait (bounded) for the count.
int shutdowns_reaching(int want) {
  // Up to 5000 sleeps of 1 ms, so a missing shutdown fails the caller's comparison after about
  // five seconds instead of hanging.
  for (int i = 0; i < 5000 && g_shutdowns.load() < want; i++) usleep(1000);
  return g_shutdowns.load();
}

using Bytes = std::vector<uint8_t>;

// Each test gets freshly written files, a running listener on loopback and a client socket. The
// listener is the real one, so the requests travel through the kernel.
struct M42Api : ::testing::Test {
  int fd = -1;
  uint16_t port = 0;

  void SetUp() override {
    WriteFile("/etc/vorbond.json", JSONText(kDoc));
    WriteFile("/etc/vorbond/global.json", R"({"role": "CLIENT", "run_env": "COMMON", "thread_pool": {"worker_threads_num": 4}})");
    // An interval of 0 switches the rate limit off, which lets a test send several configurations
    // in a row.
    Start(0);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bounds each receive to five seconds, after which Recv returns an empty vector and the
    // comparison fails.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    g_shutdowns = 0;
  }
  void TearDown() override {
    // Joins the listener, so no shutdown callback can still arrive when the next test resets the
    // counter.
    m42_api_stop();
    close(fd);
  }
  void Start(uint32_t min_interval_ms) {
    // Needed because m42_api_start ignores a new configuration while a listener runs; without it
    // the rate limit test would keep the fixture's interval of 0.
    m42_api_stop();
    M42ApiConfig c;
    c.bind_ip = htonl(INADDR_LOOPBACK);
    // This interface doesn't exist yet. The sender test creates it later, and the API looks the
    // name up when a datagram comes from the subnet.
    snprintf(c.tun_ifname, sizeof c.tun_ifname, "tunx");
    c.tun_subnet_ip = inet_addr("172.16.0.0");
    c.tun_netmask_len = 16;
    c.local_dev_id = 7;
    c.remote_dev_id = 9;
    c.config_min_interval_ms = min_interval_ms;
    // Replaces the default SIGTERM, which would otherwise go to the test process itself.
    c.shutdown_request = count_shutdown;
    ASSERT_EQ(m42_api_start(&c), 0);
  }
  // Parses and prints the text again, so the file starts out in the printer's own formatting and
  // can later be compared as text.
  static std::string JSONText(const char* text) {
    JSONPtr j(json_parse(text));
    std::vector<char> buf(1 << 16);
    EXPECT_EQ(json_print(j.get(), buf.data(), buf.size()), 0);
    return buf.data();
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    // The result is ignored, since the directory already exists after the first call.
    mkdir("/etc/vorbond", 0755);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  static std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    // A file that can't be opened reads as empty, which a comparison with the expected text then
    // reports.
    if (f == nullptr) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
    return out;
  }
  void Send(const Bytes& b) {
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(M42_API_PORT);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)b.size());
  }
  Bytes Recv() {
    uint8_t buf[512];
    ssize_t r;
    // The child processes that the configuration's repair runs end with SIGCHLD.
    do r = recv(fd, buf, sizeof buf, 0);
    while (r < 0 && errno == EINTR);
    // A timeout or error becomes an empty vector, which no expected reply equals.
    return r < 0 ? Bytes{} : Bytes(buf, buf + r);
  }
  // The reply to `b`.
  Bytes Ask(const Bytes& b) {
    Send(b);
    return Recv();
  }
  // True when `b` gets no reply: a device-id query sent after it is answered first (the
  // listener works in order).
  bool NoReply(const Bytes& b) {
    Send(b);
    // This second request doubles as a marker: had the first one been answered, its reply would be
    // received here instead of the device id, and the comparison would fail.
    Send({0x00, 0x04, 0x03, 0x01});
    return Recv() == Bytes{0x00, 0x06, 0x04, 0x01, 0x00, 0x07};
  }
  static JSONPtr Doc() { return JSONPtr(json_parse_from_file("/etc/vorbond.json")); }
  bool CheckerAccepts() {
    // Runs the checker as a separate process on the stored file, so acceptance doesn't depend on
    // the state of the test process.
    vor::ProcResult r = vor::proc_run({g_checker, "/etc/vorbond.json"});
    EXPECT_EQ(r.out, "valid config\n");
    return r.exit_code == 0;
  }
};

TEST_F(M42Api, ServerParaConfigRewritesEveryAddressAndRequestsShutdown) {
  EXPECT_EQ(Ask({0x00, 0x0C, 0x01, 0x01, 0x00, 0x02, 0xC0, 0xA8, 0x01, 0x01, 0x22, 0xB8}),
            (Bytes{0x00, 0x05, 0x02, 0x01, 0x00}));
  EXPECT_EQ(shutdowns_reaching(1), 1);
  // The expected file is built by making the same edits on the fixture document. Comparing the
  // full text also shows that nothing else changed and that no repaired values were written.
  JSONPtr want(json_parse(kDoc));
  JSON* peer = json_array_get(json_object_get(want.get(), "tunnel_peers"), 0);
  json_number_set(json_object_get(peer, "dev_id"), 2);
  for (uint32_t i = 0; i < 2; i++) {
    JSON* a = json_array_get(json_object_get(peer, "sock_addrs"), i);
    json_string_set(json_object_get(a, "address"), "192.168.1.1");
    json_number_set(json_object_get(a, "port"), 8888);
  }
  std::vector<char> text(1 << 16);
  ASSERT_EQ(json_print(want.get(), text.data(), text.size()), 0);
  EXPECT_EQ(ReadFile("/etc/vorbond.json"), text.data());
  EXPECT_TRUE(CheckerAccepts());
}

TEST_F(M42Api, InterfaceConfigTogglesKnownLinksAndAddsNewOnes) {
  // para 0 on giEth2 (off) turns it on.
  EXPECT_EQ(Ask({0x00, 0x07, 0x01, 0x00, 0x00, 0x02, 0x01}), (Bytes{0x00, 0x05, 0x02, 0x00, 0x00}));
  // giEth2 is the second link and was off in the fixture.
  JSONPtr d = Doc();
  EXPECT_TRUE(json_bool_get(json_object_get(json_array_get(json_object_get(d.get(), "links"), 1), "enable_tunnel")));
  EXPECT_TRUE(CheckerAccepts());
  // para 1 on giEth1 turns it off; on cell2 (not a link yet) adds it enabled, with the
  // default peer address.
  EXPECT_EQ(Ask({0x00, 0x09, 0x01, 0x00, 0x01, 0x01, 0x01, 0x03, 0x02}), (Bytes{0x00, 0x05, 0x02, 0x00, 0x00}));
  d = Doc();
  JSON* links = json_object_get(d.get(), "links");
  ASSERT_EQ(json_array_length(links), 3u);
  EXPECT_FALSE(json_bool_get(json_object_get(json_array_get(links, 0), "enable_tunnel")));
  // Exactly two keys: the layer and io settings that the repair supplies on the copy must not
  // appear in the saved link.
  JSONPtr added(json_parse(R"({"ifname": "cell2", "enable_tunnel": true})"));
  EXPECT_TRUE(json_is_equal(json_array_get(links, 2), added.get()));
  JSON* addrs = json_object_get(json_array_get(json_object_get(d.get(), "tunnel_peers"), 0), "sock_addrs");
  // The port is M42_DEFAULT_PEER_PORT, and the address is the default of M42ApiConfig, which the
  // fixture leaves alone. It lands at index 2, after the two existing entries.
  JSONPtr addr(json_parse(R"({"address": "10.0.0.1", "port": 8821})"));
  EXPECT_TRUE(json_is_equal(json_array_get(addrs, 2), addr.get()));
  // Two accepted requests, so two shutdown requests; the callback only counts, and the listener
  // keeps running in between.
  EXPECT_EQ(shutdowns_reaching(2), 2);
}

// The three requests fail at different points: the first in the validation of the edited copy, the
// second at the count check, the third at the search for the link, after the device id was already
// changed in memory. None may reach the file.
TEST_F(M42Api, FailedConfigurationsLeaveTheFileAlone) {
  const std::string before = ReadFile("/etc/vorbond.json");
  const Bytes fail{0x00, 0x05, 0x02, 0x00, 0x01};
  // The same new interface twice: duplicate link names.
  EXPECT_EQ(Ask({0x00, 0x09, 0x01, 0x00, 0x00, 0x03, 0x01, 0x03, 0x01}), fail);
  // More address entries than links.
  EXPECT_EQ(Ask({0x00, 0x1E, 0x01, 0x02, 0x00, 0x03, 0x01, 0x01, 1, 2, 3, 4, 0, 80, 0x02, 0x01, 1, 2, 3, 4, 0, 80,
                 0x02, 0x02, 1, 2, 3, 4, 0, 80}),
            (Bytes{0x00, 0x05, 0x02, 0x02, 0x01}));
  // An interface that is not a link.
  EXPECT_EQ(Ask({0x00, 0x0E, 0x01, 0x02, 0x00, 0x03, 0x03, 0x01, 1, 2, 3, 4, 0, 80}), (Bytes{0x00, 0x05, 0x02, 0x02, 0x01}));
  // Compared as text, so even a rewrite with different formatting would show.
  EXPECT_EQ(ReadFile("/etc/vorbond.json"), before);
  EXPECT_EQ(g_shutdowns.load(), 0);
}

TEST_F(M42Api, ServerMultiParaConfigSetsTheEntryAtItsIndex) {
  EXPECT_EQ(Ask({0x00, 0x0E, 0x01, 0x02, 0x00, 0x03, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x1F, 0x90}),
            (Bytes{0x00, 0x05, 0x02, 0x02, 0x00}));
  JSONPtr d = Doc();
  JSON* peer = json_array_get(json_object_get(d.get(), "tunnel_peers"), 0);
  EXPECT_EQ(json_number_get(json_object_get(peer, "dev_id")), 3);
  // The record names the second link but changes the first address, because the position in the
  // message decides. The second address keeps its values.
  JSONPtr want(json_parse(R"([{"address": "10.0.0.5", "port": 8080}, {"address": "10.0.0.3", "port": 8889}])"));
  EXPECT_TRUE(json_is_equal(json_object_get(peer, "sock_addrs"), want.get()));
  EXPECT_TRUE(CheckerAccepts());
}

TEST_F(M42Api, Queries) {
  // Device id 7 is the fixture's local_dev_id, taken from the start configuration and not from the
  // file.
  EXPECT_EQ(Ask({0x00, 0x04, 0x03, 0x01}), (Bytes{0x00, 0x06, 0x04, 0x01, 0x00, 0x07}));
  // Addresses last octet first.
  EXPECT_EQ(Ask({0x00, 0x04, 0x03, 0x02}),
            (Bytes{0x00, 0x12, 0x04, 0x02, 0x00, 0x09, 1, 0, 0, 10, 0x22, 0xB8, 3, 0, 0, 10, 0x22, 0xB9}));
  // No status for the peer yet: no reply.
  EXPECT_TRUE(NoReply({0x00, 0x04, 0x03, 0x00}));
  // The key is local device 7 and peer 9, the same pair the listener asks for; until it exists,
  // the query above gets no answer.
  tunnel_mod_status_post_add_peer({7, 9}, true);
  tunnel_mod_status_post_add_tunnel({7, 9, 1}, "giEth1", true);
  tunnel_mod_status_post_add_tunnel({7, 9, 2}, "cell2", false);
  tunnel_mod_status_post_add_tunnel({7, 9, 3}, "giEth3", true);
  tunnel_mod_status_visit(nullptr, [](void*, TunnelModStatus*) {});
  // giEth1 (code 11) is left out.
  EXPECT_EQ(Ask({0x00, 0x04, 0x03, 0x00}), (Bytes{0x00, 0x0B, 0x04, 0x00, 0x01, 3, 2, 0, 2, 2, 1}));
}

TEST_F(M42Api, InvalidRequestsGetNoReply) {
  // The first eight fail validation. The last two are well formed but unknown, so they pass it and
  // are dropped by the dispatch; seen from the client, both kinds are silence.
  const std::vector<Bytes> cases = {
      {0x00, 0x05, 0x03},                                  // shorter than the header
      {0x00, 0x05, 0x03, 0x01, 0x00},                      // DEVICE_ID_QUERY of 5 bytes
      {0x00, 0x05, 0x03, 0x00, 0x00},                      // CLIENT_STATUS_QUERY of 5 bytes
      {0x00, 0x06, 0x01, 0x00, 0x00, 0x01},                // INTERFACE_CONFIG of even length
      {0x00, 0x07, 0x01, 0x00, 0x02, 0x01, 0x01},          // para 2
      {0x00, 0x07, 0x01, 0x00, 0x00, 0x05, 0x01},          // group digit 5
      {0x00, 0x0B, 0x01, 0x01, 0, 2, 1, 1, 1, 1, 0},       // SERVER_PARA_CONFIG of 11 bytes
      {0x00, 0x20, 0x03, 0x01},                            // msg_len beyond the datagram
      {0x00, 0x04, 0x01, 0x07},                            // unknown configuration type
      {0x00, 0x04, 0x09, 0x00},                            // unknown operation
  };
  // The size is printed on failure to help find the case.
  for (const Bytes& b : cases) EXPECT_TRUE(NoReply(b)) << b.size();
  EXPECT_EQ(g_shutdowns.load(), 0);
}

TEST_F(M42Api, ConfigurationsAreRateLimited) {
  // One hour, far longer than the test takes. Restarting also clears the time of the last request,
  // so the next one is let through.
  Start(3600 * 1000);
  EXPECT_EQ(Ask({0x00, 0x07, 0x01, 0x00, 0x00, 0x02, 0x01}), (Bytes{0x00, 0x05, 0x02, 0x00, 0x00}));
  const std::string after = ReadFile("/etc/vorbond.json");
  // Would switch giEth2 off again. It gets an explicit failure reply rather than silence, and the
  // file must keep the state of the first request.
  EXPECT_EQ(Ask({0x00, 0x07, 0x01, 0x00, 0x01, 0x02, 0x01}), (Bytes{0x00, 0x05, 0x02, 0x00, 0x01}));
  EXPECT_EQ(ReadFile("/etc/vorbond.json"), after);
  EXPECT_EQ(shutdowns_reaching(1), 1);
  // At least one, not exactly one, because the counters are global and are not reset between
  // tests.
  EXPECT_GE(g_m42_api_counters.config_rate_limited.load(), 1u);
}

TEST_F(M42Api, OnlyLoopbackAndTheTunnelSubnetOnTheTunnelInterface) {
  // A veth device stands in for the tun device, since only its name and index matter to the check.
  ASSERT_EQ(vor::proc_run({"ip", "link", "add", "tunx", "type", "veth", "peer", "name", "tuny"}).exit_code, 0);
  const int tun = static_cast<int>(if_nametoindex("tunx"));
  ASSERT_GT(tun, 0);
  // A device id query, which needs neither the file nor a peer status, so the result depends on
  // the sender check alone.
  const uint8_t q[] = {0x00, 0x04, 0x03, 0x01};
  struct Case {
    const char* src;
    int ifindex;
    // 0 when the datagram is handled, -1 when the sender is refused.
    int want;
  } cases[] = {
      {"127.0.0.1", 1, 0},        {"127.9.9.9", 1, 0},      {"172.16.0.9", tun, 0},
      {"172.16.0.9", 1, -1},      {"10.1.2.3", tun, -1},    {"192.168.1.5", 1, -1},
  };
  for (const Case& c : cases) {
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(c.src);
    from.sin_port = htons(5000);
    // Called directly with made-up senders and interface indexes, which couldn't be produced by
    // sending over loopback. The cases cover the whole 127 range, the right subnet on the right
    // and on the wrong interface, and a foreign address on the tunnel interface.
    EXPECT_EQ(m42_api_handle_datagram(fd, q, sizeof q, &from, c.ifindex), c.want) << c.src << " " << c.ifindex;
  }
  vor::proc_run({"ip", "link", "del", "tunx"});
}

}  // namespace
