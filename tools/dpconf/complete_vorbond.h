// A complete data-plane configuration (/etc/vorbond.json) with one tunnel peer (dev_id 1)
// and one WAN link, which the data plane's checker (vorbond_check_config, with a thread
// pool of 4 workers in /etc/vorbond/global.json) accepts as it stands.  For tests that
// need a whole valid file.
#pragma once

namespace vortest {

inline constexpr char kCompleteVorbond[] = R"({
  "tunnel_peers": [{"dev_id": 1, "pid": "0001", "name": "agg", "sock_addrs": [{"address": "vpn.example", "port": 8888}]}],
  "dev_id": 4,
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p",
      "subnet": "172.16.0.0/16", "rt_table": "0x10", "fwmark": "0x10", "mtu": 1550, "is_hosted": false,
      "io": {"method": "TUN", "threads_num": 4, "buf_size": 4194304, "enable_recv_l4_checksum": false}}}]},
  "links": [
    {"ifname": "eth0", "layer": "L2", "enable_tunnel": true,
     "io": {"method": "XDP", "threads_num": 2, "buf_size": 4194304, "enable_recv_l4_checksum": false}}],
  "up_flow_controller": {"max_delay_ms": 400},
  "down_flow_controller": {"max_delay_ms": 400},
  "tunnel_mod": {
    "tunnel": {"base_loss_pm": 0, "enable_bandwidth_probe": false, "enable_udp_checksum": false,
               "msg_group_timeout_min_ms": 10, "msg_group_timeout_max_ms": 100},
    "io": {"port": 8888, "enable_client_multi_src_port": false},
    "firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": [1, 2]}}},
    "group": {"alg": "LINK_DIFF", "is_sendable_timeout_ms": 1000, "adjust_by_transit_scale_m": 500},
    "lines_num": 4},
  "endpoint": {"conn": {"frag": {"alg": "DIVIDE_BIG_CONCAT_SMALL", "cache_us": 2000},
                        "sort": {"back_ms": 512, "back_scale_m": 250, "max_loss_delay_ms": 100,
                                 "reduce_ignore_transit_ms": 20}},
               "lines_num": 4},
  "msg_ver": {"tunnel": "V0", "group_send": "V1", "group_recv": "V1"},
  "router": {"enable_down_l4_checksum": false, "enable_conn_multi_thread": false}
})";

}  // namespace vortest
