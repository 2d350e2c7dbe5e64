// The descriptor operations keep all their state in the caller's frame: several threads
// read, validate, compare, dump and write configurations at once while another changes the
// worker count that the line counts are checked against.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Object.h"
#include "common/json.h"

namespace {

const char* k_doc = R"({"dev_id": 4,
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p", "subnet": "172.16.0.0/16",
      "rt_table": "0x10", "fwmark": "0x10", "mtu": 1550, "is_hosted": false,
      "io": {"method": "TUN", "threads_num": 4, "buf_size": 4194304, "enable_recv_l4_checksum": false}}}]},
  "links": [{"ifname": "eth0", "layer": "L2", "enable_tunnel": true,
             "io": {"method": "XDP", "threads_num": 2, "buf_size": 4194304, "enable_recv_l4_checksum": false}}],
  "up_flow_controller": {"max_delay_ms": 400}, "down_flow_controller": {"max_delay_ms": 400},
  "tunnel_mod": {"tunnel": {"base_loss_pm": 0, "enable_bandwidth_probe": false, "enable_udp_checksum": false,
                            "msg_group_timeout_min_ms": 10, "msg_group_timeout_max_ms": 100},
                 "io": {"port": 8888, "enable_client_multi_src_port": false},
                 "firewall": {"access_control": {"IN": {"apply_op": "DENY", "deny_dev_ids": [3]}}},
                 "group": {"alg": "TRANSIT_RANGE", "is_sendable_timeout_ms": 10, "adjust_by_transit_scale_m": 1},
                 "lines_num": 1},
  "tunnel_peers": [],
  "endpoint": {"conn": {"frag": {"alg": "DIVIDE_BIG", "cache_us": 0},
                        "sort": {"back_ms": 1, "back_scale_m": 1, "max_loss_delay_ms": 1, "reduce_ignore_transit_ms": 1}},
               "lines_num": 1},
  "msg_ver": {"tunnel": "V0", "group_send": "V0", "group_recv": "V0"},
  "router": {"enable_down_l4_checksum": true, "enable_conn_multi_thread": true}})";

// The document asks for 2 lines: valid while 4 workers are set, refused (naming the count
// it saw) while 1 is.
std::string doc_with_two_lines() {
  std::string d = k_doc;
  for (size_t at = 0; (at = d.find("\"lines_num\": 1", at)) != std::string::npos; at += 14) d[at + 13] = '2';
  return d;
}

TEST(ConfigReentrant, ParallelOperations) {
  const std::string doc = doc_with_two_lines();
  vor_bond_config_worker_threads_num_set(4);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, accepted{0}, refused{0};
  // The setter flips the count between 1 and 4: every reader must see one of the two
  // values as set, and both must reach the readers.
  std::thread setter([&] {
    for (uint32_t i = 0; !stop.load(); ++i) vor_bond_config_worker_threads_num_set(i % 2 ? 1 : 4);
  });
  auto read_doc = [&](VorBondConfigInfo* info, const JSON* j) {
    char err[256] = "";
    if (object_from_json_with_error(info, &g_type_VorBondConfigInfo, j, err, sizeof err) == 0) return true;
    if (!std::strstr(err, "expected .lines_num 2 <= worker_theads_num 1")) {
      ADD_FAILURE() << err;
      ++failures;
    }
    return false;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      auto a = std::make_unique<VorBondConfigInfo>();
      auto b = std::make_unique<VorBondConfigInfo>();
      std::vector<char> dump(1 << 15);
      // Until both outcomes were seen (bounded: a reader that never sees a new count fails).
      for (int i = 0; i < 20000 && (i < 100 || accepted.load() == 0 || refused.load() == 0); ++i) {
        JSONPtr j(json_parse(doc.c_str()));
        if (!read_doc(a.get(), j.get())) {
          ++refused;
          continue;
        }
        ++accepted;
        JSONPtr back(object_to_json(a.get(), &g_type_VorBondConfigInfo));
        if (!read_doc(b.get(), back.get())) continue;
        char err[256];
        if (!object_is_equal_with_error(a.get(), b.get(), &g_type_VorBondConfigInfo, err, sizeof err)) ++failures;
        object_is_valid(a.get(), &g_type_VorBondConfigInfo);  // either count may be in force by now
        if (snprintf_object(dump.data(), dump.size(), a.get(), &g_type_VorBondConfigInfo) <= 0) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  setter.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
