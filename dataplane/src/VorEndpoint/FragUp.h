// FragUp: turns one upstream connection's LAN payloads into COMMON messages.
//
// A payload that does not fit one message (1324 bytes of content) is divided into pieces
// that travel in consecutive messages under one 16-bit fragment id.  With
// FRAG_DIVIDE_BIG_CONCAT_SMALL, small payloads are also joined into one message (the open
// concatenation message), held at most cache_100us ticks from the arrival of the payload
// that opened it.  Every message gets the connection's next common sequence number.
//
// A pure state machine over ticks: the caller passes the current tick.  Runs on the worker
// of the connection's up line only (packets are allocated and freed there); no locks.
#pragma once

#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/list.h"
#include "common/wrap.h"

struct Packet;

// Content sizes of one message (bytes after its CommonMsgHdr).
constexpr uint32_t FRAG_MSG_CONTENT_MAX = 1324;           // a whole payload of this size travels whole
constexpr uint32_t FRAG_PIECE_PAYLOAD_MAX = 1320;         // content minus one piece header
constexpr uint32_t FRAG_OPEN_MSG_FLUSH_THRESHOLD = 1299;  // an open message with a larger area leaves
constexpr uint32_t FRAG_TUNNEL_MSG_OVERHEAD = 28;         // tunnel header 12 + CommonMsgHdr 16
constexpr uint32_t FRAG_REASSEMBLED_PAYLOAD_MAX = 1550;   // larger reassemblies are discarded
// Room a payload needs in front of raw_payload: tunnel header, CommonMsgHdr, one piece header.
constexpr uint32_t FRAG_UP_HEADROOM = 12 + 16 + 4;

constexpr size_t FRAG_NAME_LEN = 64;

struct FragUpConfig {
  FragConfigInfo info;
  const char* name_prefix;  // the connection's name; shorter than 64 characters
};

struct FragUp {
  char name[FRAG_NAME_LEN];  // "<prefix>.frag.up"
  FragAlg alg;
  uint32_t cache_100us;         // cache_us / 100, rounded up
  struct list_head packets;     // payloads waiting to be framed, in arrival order (the up line fills it)
  Packet* last_frag_packet;     // the open concatenation message, or null
  seq32_t common_seq;           // seq of the next message
  uint16_t frag_id;             // id of the next divided or concatenation-opening payload
};

// True when the record exists, info satisfies its descriptor and the prefix is given and
// shorter than 64 characters.
bool frag_up_config_is_valid(const FragUpConfig* config);
void frag_up_construct(FragUp* self, const FragUpConfig* config);
// Deletes the waiting payloads and the open message.
void frag_up_destruct(FragUp* self);

// Frames every waiting payload into messages appended to out_packets.  With
// FRAG_DIVIDE_BIG_CONCAT_SMALL an open message is sent once it is cache_100us old (measured
// from the opener's recv_tick_100us); *is_cache tells whether one is still open, in which
// case the caller drives the connection again next tick.  Up line worker only.
void frag_up_out_try_cache(FragUp* self, struct list_head* out_packets, tick32_t now_tick_100us, bool* is_cache);
// The same without a cache: an open message is always sent at the end.
void frag_up_out(FragUp* self, struct list_head* out_packets);

// cache_us in ticks, rounded up, computed without overflow for every 32-bit value.
static inline uint32_t frag_cache_us_to_100us(uint32_t cache_us) {
  return static_cast<uint32_t>((static_cast<uint64_t>(cache_us) + 99) / 100);
}
