// Runs the built vorbond_check_config on files below a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/process.h"

namespace fs = std::filesystem;

namespace {

// A complete data-plane configuration as the data plane writes its effective copy (two
// links, four lines).
const char* k_valid = R"({
  "dev_id": 4,
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p",
      "subnet": "172.16.0.0/16", "rt_table": "0x10", "fwmark": "0x10", "mtu": 1550, "is_hosted": false,
      "io": {"method": "TUN", "threads_num": 4, "buf_size": 4194304, "enable_recv_l4_checksum": false}}}]},
  "links": [
    {"ifname": "eth0", "layer": "L2", "enable_tunnel": true,
     "io": {"method": "XDP", "threads_num": 2, "buf_size": 4194304, "enable_recv_l4_checksum": false}},
    {"ifname": "eth1", "layer": "IP", "enable_tunnel": true,
     "io": {"method": "PACKET", "threads_num": 1, "buf_size": 8388608, "enable_recv_l4_checksum": true}}],
  "up_flow_controller": {"max_delay_ms": 400},
  "down_flow_controller": {"max_delay_ms": 400},
  "tunnel_mod": {
    "tunnel": {"base_loss_pm": 0, "enable_bandwidth_probe": false, "enable_udp_checksum": false,
               "msg_group_timeout_min_ms": 10, "msg_group_timeout_max_ms": 100},
    "io": {"port": 8888, "enable_client_multi_src_port": false},
    "firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": [1, 2]}}},
    "group": {"alg": "LINK_DIFF", "is_sendable_timeout_ms": 1000, "adjust_by_transit_scale_m": 500},
    "lines_num": LINES},
  "tunnel_peers": [{"dev_id": 1, "sock_addrs": [{"address": "vpn.example", "port": 8888},
                                                 {"address": "10.0.0.1", "port": 8888}]}],
  "endpoint": {"conn": {"frag": {"alg": "DIVIDE_BIG_CONCAT_SMALL", "cache_us": 2000},
                        "sort": {"back_ms": 512, "back_scale_m": 250, "max_loss_delay_ms": 100,
                                 "reduce_ignore_transit_ms": 20}},
               "lines_num": 4},
  "msg_ver": {"tunnel": "V0", "group_send": "V1", "group_recv": "V1"},
  "router": {"enable_down_l4_checksum": false, "enable_conn_multi_thread": false}
})";

std::string config(int lines) {
  const std::string s = k_valid;
  const size_t at = s.find("LINES");
  return s.substr(0, at) + std::to_string(lines) + s.substr(at + 5);
}

struct CheckConfig : ::testing::Test {
  fs::path root;
  std::string bin;

  void SetUp() override {
    char tmpl[] = "/tmp/vor-check-config-XXXXXX";
    root = ::mkdtemp(tmpl);
    const char* b = getenv("VOR_BINARY_DIR");
    bin = std::string(b ? b : ".") + "/dataplane/vorbond_check_config";
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // Runs the checker with the built-in paths below `root`.
  vor::ProcResult run(std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    vor::ProcOptions opt;
    opt.env = {"VORBOND_CHECK_CONFIG_ROOT=" + root.string()};
    return vor::proc_run(args, opt);
  }
  void global_workers(int n) {
    write("etc/vorbond/global.json",
          R"({"role": "CLIENT", "run_env": "COMMON", "thread_pool": {"worker_threads_num": )" + std::to_string(n) + "}}");
  }
};

TEST_F(CheckConfig, ValidFileAtTheDefaultPath) {
  global_workers(4);
  write("run/vorbond/vorbond.json", config(4));
  auto r = run({});
  EXPECT_EQ(r.out, "valid config\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CheckConfig, NoEffectiveCopyYet) {
  global_workers(4);
  auto r = run({});
  EXPECT_EQ(r.out, "parse json failed\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(CheckConfig, UnreadableOrBrokenFile) {
  global_workers(4);
  write("broken.json", "{\"dev_id\": 4,");
  for (const std::string& p : {(root / "broken.json").string(), (root / "missing.json").string(), root.string()}) {
    auto r = run({p});
    EXPECT_EQ(r.out, "parse json failed\n") << p;
    EXPECT_EQ(r.exit_code, 1) << p;
  }
}

TEST_F(CheckConfig, Usage) {
  auto r = run({"a.json", "b.json"});
  EXPECT_EQ(r.out, "usage: " + bin + " [vorbond_json_path]\n");
  EXPECT_EQ(r.exit_code, 1);
}

// The worker count comes from the global configuration: the same file is valid with 4
// workers and invalid with 2.
TEST_F(CheckConfig, LinesAgainstTheGlobalWorkerCount) {
  write("cfg.json", config(4));
  global_workers(2);
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("invalid config, error: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("expected .lines_num"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // The reader's message is cut to 63 characters.
  EXPECT_LE(r.out.size(), std::string("invalid config, error: \n").size() + 63);

  global_workers(4);
  r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.out, "valid config\n");
  EXPECT_EQ(r.exit_code, 0);
}

// Nothing is repaired: a file missing a key is refused.
TEST_F(CheckConfig, NoDefaultsFilledIn) {
  global_workers(4);
  std::string s = config(4);
  s.erase(s.find("\"dev_id\": 4,"), 12);
  write("cfg.json", s);
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("invalid config, error: ", 0), 0u) << r.out;
}

// Without a global configuration the data plane's defaults apply: as many workers as
// processors.
TEST_F(CheckConfig, MissingGlobalUsesDefaults) {
  write("cfg.json", config(1));
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.out, "valid config\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("parse failed, use null JSON object"), std::string::npos);
}

TEST_F(CheckConfig, InvalidGlobalIsReported) {
  write("cfg.json", config(1));
  write("etc/vorbond/global.json", R"({"role": "NEITHER"})");
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("invalid config, error: " + (root / "etc/vorbond/global.json").string(), 0), 0u) << r.out;
}

}  // namespace
