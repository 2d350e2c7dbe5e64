/*
 * Converts a GroupSendInfo to and from the two wire layouts of a GROUP_SEND body. Version 1
 * carries the parity figures and the total speed as well, while version 0 keeps just the group id
 * and the COMMON figures, so the rest does not survive a trip through it. Neither function checks
 * the body's size.
 */
#include "Tunnel/GroupSendInfo.h"

#include <cstring>

GroupSendInfo group_send_info_from_body(const uint8_t* body, GroupSendMsgVer ver) {
  // The zeros remain in the parity fields when the body is version 0.
  GroupSendInfo info{};
  if (ver == GROUP_SEND_MSG_V1) {
    const auto* b = reinterpret_cast<const GroupSendMsgV1*>(body);
    info.group_id = group_send_msg_v1_get_group_id(b);
    info.common_num = group_send_msg_v1_get_send_common_num(b);
    info.common_bytes = group_send_msg_v1_get_send_common_bytes(b);
    info.common_speed = group_send_msg_v1_get_send_common_speed(b);
    info.encode_num = group_send_msg_v1_get_send_encode_num(b);
    info.encode_bytes = group_send_msg_v1_get_send_encode_bytes(b);
    info.encode_speed = group_send_msg_v1_get_send_encode_speed(b);
    info.speed = group_send_msg_v1_get_send_speed(b);
  } else {
    const auto* b = reinterpret_cast<const GroupSendMsgV0*>(body);
    info.group_id = group_send_msg_v0_get_group_id(b);
    info.common_num = group_send_msg_v0_get_send_common_num(b);
    info.common_bytes = group_send_msg_v0_get_send_common_bytes(b);
    info.common_speed = group_send_msg_v0_get_send_common_speed(b);
    // A group with a COMMON speed of 100 and a total of 130 comes back from version 0 with a total
    // of 100.
    info.speed = info.common_speed;
  }
  return info;
}

// Any ver but version 1 is written as version 0, matching the choice in group_send_info_from_body.
void group_send_msg_write(uint8_t* body, GroupSendMsgVer ver, const GroupSendInfo* info) {
  if (ver == GROUP_SEND_MSG_V1) {
    auto* b = reinterpret_cast<GroupSendMsgV1*>(body);
    group_send_msg_v1_set_group_id(b, info->group_id);
    group_send_msg_v1_set_send_common_num(b, info->common_num);
    group_send_msg_v1_set_send_encode_num(b, info->encode_num);
    group_send_msg_v1_set_send_common_bytes(b, info->common_bytes);
    group_send_msg_v1_set_send_common_speed(b, info->common_speed);
    group_send_msg_v1_set_send_encode_bytes(b, info->encode_bytes);
    group_send_msg_v1_set_send_encode_speed(b, info->encode_speed);
    group_send_msg_v1_set_send_speed(b, info->speed);
  } else {
    auto* b = reinterpret_cast<GroupSendMsgV0*>(body);
    group_send_msg_v0_set_group_id(b, info->group_id);
    group_send_msg_v0_set_send_common_num(b, info->common_num);
    // Written as 0 even if info counts parity packets, so the field holds no old content;
    // group_send_info_from_body does not read it.
    group_send_msg_v0_set_send_encode_num(b, 0);
    group_send_msg_v0_set_send_common_bytes(b, info->common_bytes);
    group_send_msg_v0_set_send_common_speed(b, info->common_speed);
  }
}
