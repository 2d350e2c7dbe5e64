// FECEncoder: the parity side of a tunnel's send half.  While a group is open it keeps a
// reference to each COMMON packet of the group; when the send half closes the group it
// computes the parity blocks over the whole COMMON tunnel messages (zero-filled to the
// longest) and returns them as ready ENCODE packets, then picks the setting of the next
// group from the loss estimate in force.
//
// Threads: the owning send half's worker (a pool worker: packets come from the pool).
#pragma once

#include <cstdint>

#include "FEC/FEC.h"
#include "Tunnel/GroupSendInfo.h"
#include "Tunnel/TunnelKey.h"
#include "common/list.h"

struct Packet;

struct FECEncoder {
  bool enable_encode;        // the open group is being encoded
  uint32_t max_common_num;   // the group closes when it holds this many COMMON messages
  Packet* common_packets[TUNNEL_GROUP_COMMON_ID_NUM];  // one reference each, by common_id
  FECTask task;
};

// Who the parity packets are from.
struct FECEncoderSendArg {
  const char* name;           // the send half's name, for logs
  TunnelKey key;              // tunnel id and peer of the parity packets
  uint32_t tuple_id;          // port tuple of the group
  GroupSendInfo* send_info;   // the open group: group_id, common_num; encode_num and
                              // encode_bytes are counted here
};

// Zeroed, set up for the first group from send_loss_pm.
void fec_encoder_construct(FECEncoder* encoder, uint32_t send_loss_pm);
// Keeps a reference to a COMMON packet of the open group (its common_id) when the group is
// encoded; does nothing otherwise.
void fec_encoder_in_common(FECEncoder* encoder, Packet* packet, uint32_t common_id);
// Closes the group: when it was encoded and holds COMMON messages, appends its ENCODE
// packets (headers written, the tick of the calling thread) to `out` and counts them in
// arg->send_info.  Then sets up the next group from send_loss_pm.  Returns the number of
// parity packets.  When the pool cannot supply every parity packet the group goes without
// parity: the receiver simply cannot rebuild its losses.
uint32_t fec_encoder_encode_send(FECEncoder* encoder, const FECEncoderSendArg* arg, uint32_t send_loss_pm,
                                 struct list_head* out);
// Drops the references of the open group.
void fec_encoder_destruct(FECEncoder* encoder);
