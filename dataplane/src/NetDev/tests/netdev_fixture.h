// Shared pieces of the packet-device tests: the running pool (workers, packet pool, receive
// poller), a receive channel that keeps what it gets, and frame builders.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NetDev/NetDev.h"
#include "common/Packet.h"

namespace netdev_test {

// Runs fn on worker `worker` (or the next of the rotation) and waits.
void on_worker(std::function<void()> fn);
void on_worker_at(uint32_t worker, std::function<void()> fn);

// The directory of the eBPF objects of this build (<build>/dataplane/bpf), exported as
// VOR_BPF_DIR by the environment.
std::string bpf_dir();

// What a receive channel got: the bytes of each frame (io_buf .. io_buf_len), with the
// link id and the receiver it came through.
struct Received {
  std::vector<uint8_t> frame;
  uint32_t link_id;
  uint32_t receiver_id;
  uint32_t eth_len;
  uint32_t ip_len;
};

struct Channel {
  std::mutex mu;
  std::vector<Received> got;
  uint32_t calls = 0;
  Queue8 *queue = nullptr;
  ~Channel() {
    if (queue != nullptr) queue8_delete(queue);
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  }
  // Waits (bounded, 10 s) until at least n frames arrived.
  bool wait_for(size_t n);
};

NetDevRecvChannelConfig channel_config(Channel *channel);

// An IPv4/UDP packet (header checksum and UDP checksum set) from src:sport to dst:dport
// with `payload_len` bytes: the payload begins with `seq` and continues with bytes
// derived from it.
std::vector<uint8_t> make_ipv4_udp(uint32_t src_ip, uint32_t dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                                   uint32_t payload_len);
// The same behind an Ethernet header.
std::vector<uint8_t> make_eth_ipv4_udp(const uint8_t dst_mac[6], const uint8_t src_mac[6], uint32_t src_ip,
                                       uint32_t dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                                       uint32_t payload_len);

// A pool packet (worker only) holding `frame` at the device's io_buf.
Packet *packet_with_frame(const NetDev *dev, const std::vector<uint8_t> &frame);

}  // namespace netdev_test
