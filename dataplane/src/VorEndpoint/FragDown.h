// FragDown: the reassembly of one downstream connection.  Receives the connection's COMMON
// messages in sequence order (from its SortMod), splits joined messages back into
// payloads, reassembles divided ones, gives every payload back the generate tick it had at
// the sender and computes the tick at which it is to leave the receiving edge
// (expected_send_tick_100us).
//
// A pure state machine over ticks.  Runs on the worker of the connection's down line only;
// no locks.
#pragma once

#include <cstdint>

#include "VorEndpoint/VorEndpointConnKey.h"
#include "VorEndpoint/FragUp.h"
#include "common/list.h"
#include "common/wrap.h"

struct Packet;

// Pieces of one payload are held in slot (seq mod 4).  A payload spans at most three
// messages, but three slots would make 2^32 - 1 and 0 share a slot (2^32 is no multiple
// of 3) and lose every payload divided across the sequence wrap.
constexpr uint32_t FRAG_DOWN_INFO_PACKETS_NUM = 4;
constexpr uint32_t FRAG_DOWN_INFOS_NUM = 65536;  // indexed by the 16-bit fragment id
// A payload whose send tick lies further ahead than this is pulled back to now + this:
// the paced sender would otherwise hold it for as long as a wrong stamp says.
constexpr tick32_interval_t FRAG_DOWN_SEND_AHEAD_MAX_100US = 10000;  // 1 s
// Delivered payloads start at a multiple of this (an IPv4 header's alignment).
constexpr uintptr_t FRAG_DOWN_PAYLOAD_ALIGN = 4;

struct FragDownConfig {
  VorEndpointConnKey key;
};

// One payload being reassembled.  (No list link: nothing links these entries, and leaving it
// out saves a quarter of the 65536-entry table.)
struct FragDownInfo {
  bool is_first_frag;
  bool is_last_frag;
  seq32_t min_frag_seq;
  seq32_t max_frag_seq;
  uint32_t tot_frag_num;  // known once both end pieces are in
  uint32_t packets_num;
  Packet* packets[FRAG_DOWN_INFO_PACKETS_NUM];
};

// Drops counted per reason (read by tests and status; written by the owning worker).
struct FragDownStats {
  uint64_t repeat;          // a piece held twice
  uint64_t clean;           // an inconsistent or superseded collection given up
  uint64_t invalid_num;     // more pieces than the end pieces imply
  uint64_t invalid;         // a missing or foreign piece, or more than 1550 bytes
  uint64_t invalid_msg;     // a fragmented message without a (well-formed) piece
  uint64_t send_ahead;      // send ticks pulled back to now + 1 s
  uint64_t no_packet;       // pieces lost because the pool yielded no packet
};

struct FragDown {
  char name[FRAG_NAME_LEN];  // "<key>.frag_down"
  VorEndpointConnKey key;
  FragDownInfo* frag_info_tables;  // FRAG_DOWN_INFOS_NUM entries, zeroed
  uint16_t last_frag_id;
  FragDownStats stats;
};

bool frag_down_config_is_valid(const FragDownConfig* config);
// False when the table could not be allocated (the record is then empty and must not be
// used, but may be destructed).
bool frag_down_construct(FragDown* self, const FragDownConfig* config);
// Deletes every held piece and frees the table.
void frag_down_destruct(FragDown* self);

// Consumes the released messages of `packets` in order and appends finished payloads to
// send_packets, each with raw_payload / raw_payload_len, generate_tick and
// expected_send_tick_100us set and its flow-controller pause ended.  now_tick_100us bounds
// the send ticks.  Down line worker only.
void frag_down_in(FragDown* self, struct list_head* packets, struct list_head* send_packets,
                  tick32_t now_tick_100us);

// The tick at which a payload leaves the receiving edge: its generate tick plus the
// expected transit stamped by the reorder module.
tick32_t frag_down_expected_send_tick(const Packet* packet);
