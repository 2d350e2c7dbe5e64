/*
 * Runs test code on a real worker pool and builds the packets it works on. A global environment
 * starts the pool, flow controller and packet pool around the whole run. Payload bytes are
 * computed from an index, so a receiver can check them without the original, and a sent message
 * can be turned into a separately parsed received packet. Packets pass to tests as raw pointers
 * that must be deleted or handed on.
 */
#include "endpoint_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ThreadPool/ThreadPool.h"
#include "common/FlowController2.h"

namespace endpoint_test {

namespace {

class PoolEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ThreadPoolConfig config{kWorkers};
    thread_pool_global_construct(&config);
    flow_controller2_global_construct();
    packet_global_construct();
  }
  void TearDown() override {
    // The thread pool was built first and goes last, so it outlives the flow controller and packet
    // pool.
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }
};

// Registered during static initialisation, ahead of the test run; GoogleTest owns and deletes the
// environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv);

void trampoline(void* object) { (*static_cast<const std::function<void()>*>(object))(); }

}  // namespace

void on_worker(const std::function<void()>& fn) {
  // The callback holds only a pointer to the caller's function, which stays valid because the add
  // call waits for it to finish.
  Callback cb{const_cast<std::function<void()>*>(&fn), trampoline};
  thread_pool_add_sync(&g_thread_pool, cb);
}

void on_worker_at(uint32_t id, const std::function<void()>& fn) {
  Callback cb{const_cast<std::function<void()>*>(&fn), trampoline};
  thread_pool_add_at_sync(&g_thread_pool, id, cb);
}

uint8_t payload_byte(uint32_t index, uint32_t i) {
  uint32_t x = index * 2654435761u ^ (i * 40503u + 0x9E37u);
  x ^= x >> 13;
  // Multiplication binds tighter than the shift, so this keeps the top byte of the wrapped 32-bit
  // product.
  return static_cast<uint8_t>(x * 0x5bd1e995u >> 24);
}

Packet* make_payload(const VorEndpointConnKey& key, uint32_t index, uint32_t len, tick32_t generate_tick,
                     tick32_t recv_tick) {
  Packet* p = packet_new();
  if (p == nullptr) return nullptr;
  p->raw_payload = p->buf + kPayloadOffset;
  p->raw_payload_len = len;
  for (uint32_t i = 0; i < len; i++) p->raw_payload[i] = payload_byte(index, i);
  if (len >= 4) memcpy(p->raw_payload, &index, 4);
  p->conn_key = key;
  p->generate_tick = generate_tick;
  p->recv_tick_100us = recv_tick;
  p->direct = PACKET_UP;
  return p;
}

uint32_t payload_index(const Packet* payload) {
  uint32_t index = 0;
  memcpy(&index, payload->raw_payload, 4);
  return index;
}

bool payload_is_intact(const Packet* payload, uint32_t index, uint32_t len) {
  if (payload->raw_payload_len != len) return false;
  // Bytes 0 to 3 hold the index and are compared below; a 3-byte payload has no index, so its
  // pattern is checked from byte 0.
  for (uint32_t i = len >= 4 ? 4 : 0; i < len; i++) {
    if (payload->raw_payload[i] != payload_byte(index, i)) return false;
  }
  return len < 4 || payload_index(payload) == index;
}

Packet* wire_copy(const Packet* msg, tick32_t recv_tick, std::string* error) {
  uint8_t bytes[TUNNEL_MSG_MAX_LEN + 64];
  if (msg->tunnel_msg_len > TUNNEL_MSG_MAX_LEN + 64) return nullptr;
  auto* h = reinterpret_cast<TunnelMsgHdr*>(bytes);
  tunnel_msg_hdr_fill(h, TUNNEL_MSG_TYPE_COMMON, msg->tunnel_msg_len, 1, 0, msg->conn_key.src, recv_tick);
  memcpy(bytes + TUNNEL_MSG_HDR_LEN, msg->common_msg_hdr, msg->tunnel_msg_len - TUNNEL_MSG_HDR_LEN);
  Packet* p = packet_new();
  if (p == nullptr) return nullptr;
  memcpy(p->tunnel_msg_hdr, bytes, msg->tunnel_msg_len);
  p->tunnel_msg_len = msg->tunnel_msg_len;
  char error_str[TUNNEL_MSG_ERROR_STR_LEN] = {};
  if (!packet_parse_check_is_valid(p, error_str)) {
    // Only a failed parse fills in the reason; the earlier null returns leave it untouched.
    if (error != nullptr) *error = error_str;
    packet_delete(p);
    return nullptr;
  }
  p->recv_tick_100us = recv_tick;
  p->direct = PACKET_DOWN;
  return p;
}

std::vector<Packet*> take_all(struct list_head* list) {
  std::vector<Packet*> out;
  while (!list_empty(list)) {
    Packet* p = list_first_entry(list, Packet, list);
    // Unlinking first leaves the packet's link free for put_all to reuse.
    list_del(&p->list);
    out.push_back(p);
  }
  return out;
}

void put_all(const std::vector<Packet*>& packets, struct list_head* list) {
  for (Packet* p : packets) list_add_tail(&p->list, list);
}

void delete_all(std::vector<Packet*>* packets) {
  for (Packet* p : *packets) packet_delete(p);
  packets->clear();
}

}  // namespace endpoint_test
