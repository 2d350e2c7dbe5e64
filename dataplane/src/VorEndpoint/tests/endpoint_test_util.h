// Shared helpers of the endpoint tests: a running worker pool with the packet pool, test
// payloads whose bytes are a function of their index, and the receiver's view of a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VorEndpoint/VorEndpointConnKey.h"
#include "common/Packet.h"
#include "common/list.h"

namespace endpoint_test {

// Workers of the test pool.
constexpr uint32_t kWorkers = 8;
// Where a test payload starts in its packet: room in front for every header.
constexpr size_t kPayloadOffset = 128;

// Runs fn on a pool worker and waits for it.
void on_worker(const std::function<void()>& fn);
// Runs fn on worker `id` and waits for it.
void on_worker_at(uint32_t id, const std::function<void()>& fn);

// Byte i of payload `index`.
uint8_t payload_byte(uint32_t index, uint32_t i);
// A payload packet as the router hands it to the endpoint: `len` bytes of payload `index`
// at kPayloadOffset, with the key and ticks set.  Pool worker only.
Packet* make_payload(const VorEndpointConnKey& key, uint32_t index, uint32_t len, tick32_t generate_tick,
                     tick32_t recv_tick);
// Payload index written into the first 4 bytes of every payload of len >= 4.
uint32_t payload_index(const Packet* payload);
// True when the payload's bytes are those of its index.
bool payload_is_intact(const Packet* payload, uint32_t index, uint32_t len);

// A fresh packet holding the wire bytes of COMMON message `msg` (tunnel header written here)
// as a receiver gets it, checked and parsed, with recv_tick set; null when the check fails
// (the reason in *error when given).  Pool worker only.
Packet* wire_copy(const Packet* msg, tick32_t recv_tick, std::string* error = nullptr);

// Moves a list's packets into a vector, in order.
std::vector<Packet*> take_all(struct list_head* list);
// Appends the packets to the list, in order.
void put_all(const std::vector<Packet*>& packets, struct list_head* list);
void delete_all(std::vector<Packet*>* packets);

}  // namespace endpoint_test
