// GroupRecvInfo: what the receiver of a group got.  The receive half fills it and writes it
// as the GROUP_RECV body; the group reads a received GROUP_RECV of either version into it.
#pragma once

#include <cstdint>

#include "Tunnel/GroupSendInfo.h"
#include "Tunnel/TunnelMsg.h"

struct GroupRecvInfo {
  wrap16_t group_id;
  uint8_t common_num;
  uint32_t common_bytes;
  uint32_t common_speed;
  tick32_interval_t delay_tick;
  tick32_t last_send_tick;
  tick32_t max_transit_tick;
  tick32_t min_transit_tick;
  uint8_t encode_num;
  uint32_t encode_bytes;
  uint32_t encode_speed;
  uint8_t decode_num;
  uint32_t decode_bytes;
  uint32_t decode_speed;
  uint32_t speed;

  bool operator==(const GroupRecvInfo&) const = default;
};

// Reads a GROUP_RECV body of version ver (checked by tunnel_msg_parse_check_is_valid, which
// also guarantees that a version-0 body holds its recv_common_num transit ticks).  Version 0
// has no encode or decode fields; its transit bounds are the smallest and largest, by
// wrap-around order, of last_transit_tick and the transit ticks.
GroupRecvInfo group_recv_info_from_body(const uint8_t* body, GroupRecvMsgVer ver);

// Writes a version-1 body (48 bytes) from info; delay_tick is cut to 16 bits.
void group_recv_msg_v1_write(GroupRecvMsgV1* b, const GroupRecvInfo* info);

// Writes a version-0 body (32 + 4 x recv->common_num bytes): the send fields from the
// group's GROUP_SEND, the receive fields from recv, and transit_ticks[0 .. common_num).
void group_recv_msg_v0_write(GroupRecvMsgV0* b, const GroupSendInfo* send, const GroupRecvInfo* recv,
                             uint32_t last_transit_tick, const uint32_t* transit_ticks);
