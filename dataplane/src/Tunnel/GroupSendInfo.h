// GroupSendInfo: the counters of one group as sent.  The send half fills it while a group
// is open and writes it as the GROUP_SEND body; the receive half reads a received
// GROUP_SEND of either version into it.
#pragma once

#include <cstdint>

#include "Tunnel/TunnelMsg.h"
#include "common/wrap.h"

struct GroupSendInfo {
  wrap16_t group_id;
  uint8_t common_num;
  uint32_t common_bytes;
  uint32_t common_speed;
  uint8_t encode_num;
  uint32_t encode_bytes;
  uint32_t encode_speed;
  uint32_t speed;

  bool operator==(const GroupSendInfo&) const = default;
};

// Reads a GROUP_SEND body of version ver (checked by tunnel_msg_parse_check_is_valid).
// Version 0 has no encode fields (they read 0) and its speed is the COMMON rate.
GroupSendInfo group_send_info_from_body(const uint8_t* body, GroupSendMsgVer ver);

// Writes info as a GROUP_SEND body of version ver (12 or 24 bytes); version 0 carries a zero
// send_encode_num and no encode fields.
void group_send_msg_write(uint8_t* body, GroupSendMsgVer ver, const GroupSendInfo* info);

// group_id of a GROUP_SEND body of version 0 or 1; 0 for any other version.
static inline uint16_t group_send_msg_group_id_from_body(const uint8_t* body, uint32_t ver) {
  if (ver == GROUP_SEND_MSG_V0 || ver == GROUP_SEND_MSG_V1) {
    return le16_get(body);  // the first field of both versions
  }
  return 0;
}
