// FECDecoder: the rebuilding side of one receive context of a tunnel.  It keeps a copy of
// each protected COMMON message of the group and each ENCODE message and, as soon as enough
// blocks are present, rebuilds the missing COMMON messages into new packets.
//
// The task comes from the group's first ENCODE message.  Everything a peer sends is checked
// before it reaches the code: the task must be an entry of the encode table (the sender
// uses the same table), later ENCODE messages must agree with it, copies and ids must fit
// it, and a rebuilt message must carry a length between 28 and the block length.
//
// Threads: the owning receive half's worker (a pool worker).
#pragma once

#include <cstdint>

#include "FEC/FEC.h"
#include "Tunnel/GroupRecvInfo.h"
#include "Tunnel/TunnelMsg.h"
#include "common/Pool.h"
#include "common/list.h"

struct Packet;

constexpr uint32_t FEC_DECODER_COMMON_DATA_SIZE = 4096;

struct FECDecoder {
  uint8_t* common_datas[TUNNEL_GROUP_COMMON_ID_NUM];  // pooled copies by common_id
  uint32_t common_data_lens[TUNNEL_GROUP_COMMON_ID_NUM];
  uint32_t common_datas_num;
  Packet* encode_packets[TUNNEL_GROUP_COMMON_ID_NUM];  // by encode_id
  bool is_task;     // the first ENCODE message has fixed the task
  bool is_decoded;  // rebuilt once; no second attempt
  FECTask task;
};

// Why a message was not taken.
enum FECDecoderRefuse : uint32_t {
  FEC_DECODER_TAKEN = 0,
  FEC_DECODER_REFUSE_TASK,       // ENCODE: a task the table does not have, or not the group's
  FEC_DECODER_REFUSE_COMMON_ID,  // COMMON: id at or above the announced count
  FEC_DECODER_REFUSE_LEN,        // COMMON: longer than the parity blocks
  FEC_DECODER_REFUSE_NO_BUF,     // no copy buffer
};

extern Pool3 g_fec_decoder_common_data_pool;
// Builds the pool of copy buffers (after the thread pool) and tears it down.
void fec_decoder_global_construct();
void fec_decoder_global_destruct();
void* fec_decoder_common_data_alloc();
void fec_decoder_common_data_release(void* data);

void fec_decoder_construct(FECDecoder* decoder);
// Copies a protected COMMON message (its tunnel message, tunnel_msg_len bytes) of this
// group.  Called once per common_id.  The caller keeps the packet.
FECDecoderRefuse fec_decoder_in_common(FECDecoder* decoder, const Packet* packet, uint32_t common_id);
// Takes an ENCODE packet of this group (the decoder owns it on FEC_DECODER_TAKEN, the
// caller keeps it otherwise).  *is_new is set when no ENCODE of that id was held, i.e. when
// the caller should count it; a repeated id replaces the held one uncounted.
FECDecoderRefuse fec_decoder_in_encode(FECDecoder* decoder, Packet* packet, bool* is_new);
// Rebuilds the missing COMMON messages when enough blocks are present: recv_encode_num is
// the group's count of ENCODE messages.  Rebuilt packets (recv_tick_100us = the calling
// thread's tick, tunnel_msg_len and ip_len from their header) are appended to `rebuilt`.
// Returns the number rebuilt.
uint32_t fec_decoder_try_decode(FECDecoder* decoder, uint32_t recv_encode_num, const char* name, wrap16_t group_id,
                                struct list_head* rebuilt);
// Ends the group: every copy and ENCODE packet returned.
void fec_decoder_reset(FECDecoder* decoder);
static inline void fec_decoder_destruct(FECDecoder* decoder) { fec_decoder_reset(decoder); }
// Self-check: the decoder holds nothing.
bool fec_decoder_is_valid_reset_just_now(const FECDecoder* decoder);
