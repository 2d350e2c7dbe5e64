/*
 * Converts between GroupRecvInfo and the two wire layouts of a GROUP_RECV body. Version 1 maps
 * field by field in both directions; version 0 carries single transit ticks instead of bounds, so
 * reading it computes the bounds and writing it takes the ticks from the caller. None of the
 * functions checks a buffer's size: the body must be large enough beforehand.
 */
#include "Tunnel/GroupRecvInfo.h"

#include "common/wrap.h"

// Starting from zeros matters for version 0, which leaves the encode and decode fields untouched.
// A ver other than version 1 is read as version 0.
GroupRecvInfo group_recv_info_from_body(const uint8_t* body, GroupRecvMsgVer ver) {
  GroupRecvInfo info{};
  if (ver == GROUP_RECV_MSG_V1) {
    const auto* b = reinterpret_cast<const GroupRecvMsgV1*>(body);
    info.group_id = group_recv_msg_v1_get_group_id(b);
    info.common_num = group_recv_msg_v1_get_recv_common_num(b);
    info.common_bytes = group_recv_msg_v1_get_recv_common_bytes(b);
    info.common_speed = group_recv_msg_v1_get_recv_common_speed(b);
    info.delay_tick = group_recv_msg_v1_get_delay_tick(b);
    info.last_send_tick = group_recv_msg_v1_get_last_send_tick(b);
    info.max_transit_tick = group_recv_msg_v1_get_max_transit_tick(b);
    info.min_transit_tick = group_recv_msg_v1_get_min_transit_tick(b);
    info.encode_num = group_recv_msg_v1_get_recv_encode_num(b);
    info.encode_bytes = group_recv_msg_v1_get_recv_encode_bytes(b);
    info.encode_speed = group_recv_msg_v1_get_recv_encode_speed(b);
    info.decode_num = group_recv_msg_v1_get_decode_num(b);
    info.decode_bytes = group_recv_msg_v1_get_decode_bytes(b);
    info.decode_speed = group_recv_msg_v1_get_decode_speed(b);
    info.speed = group_recv_msg_v1_get_recv_speed(b);
    return info;
  }
  const auto* b = reinterpret_cast<const GroupRecvMsgV0*>(body);
  info.group_id = group_recv_msg_v0_get_group_id(b);
  info.common_num = group_recv_msg_v0_get_recv_common_num(b);
  info.common_bytes = group_recv_msg_v0_get_recv_common_bytes(b);
  info.common_speed = group_recv_msg_v0_get_recv_common_speed(b);
  // Version 0 has no total of its own, so the COMMON speed stands in.
  info.speed = info.common_speed;
  info.delay_tick = group_recv_msg_v0_get_delay_tick(b);
  info.last_send_tick = group_recv_msg_v0_get_last_send_tick(b);
  // Seeding with the last transit tick gives both bounds a real value even when common_num is 0.
  // By wrap-around order 0xFFFFFFF0 is the low bound and 0x00000010 the high one, 32 ticks apart;
  // a plain comparison would swap them.
  uint32_t lo = group_recv_msg_v0_get_last_transit_tick(b);
  uint32_t hi = lo;
  for (uint32_t i = 0; i < info.common_num; i++) {
    const uint32_t t = group_recv_msg_v0_get_transit_tick(b, i);
    wrap32_min_assign(&lo, t);
    wrap32_max_assign(&hi, t);
  }
  info.min_transit_tick = lo;
  info.max_transit_tick = hi;
  return info;
}

void group_recv_msg_v1_write(GroupRecvMsgV1* b, const GroupRecvInfo* info) {
  group_recv_msg_v1_set_group_id(b, info->group_id);
  group_recv_msg_v1_set_recv_common_num(b, info->common_num);
  group_recv_msg_v1_set_recv_encode_num(b, info->encode_num);
  group_recv_msg_v1_set_decode_num(b, info->decode_num);
  // The fields written by the setters take 2 + 3 + 2 + 10 x 4 = 47 of the 48 bytes; this is the
  // remaining one, cleared so that no old buffer content stays in it.
  b->bytes[5] = 0;
  // A delay of 70000 ticks would be written as 4464.
  group_recv_msg_v1_set_delay_tick(b, static_cast<uint16_t>(info->delay_tick));
  group_recv_msg_v1_set_last_send_tick(b, info->last_send_tick);
  group_recv_msg_v1_set_max_transit_tick(b, info->max_transit_tick);
  group_recv_msg_v1_set_min_transit_tick(b, info->min_transit_tick);
  group_recv_msg_v1_set_recv_common_bytes(b, info->common_bytes);
  group_recv_msg_v1_set_recv_common_speed(b, info->common_speed);
  group_recv_msg_v1_set_recv_encode_bytes(b, info->encode_bytes);
  group_recv_msg_v1_set_recv_encode_speed(b, info->encode_speed);
  group_recv_msg_v1_set_decode_bytes(b, info->decode_bytes);
  group_recv_msg_v1_set_decode_speed(b, info->decode_speed);
  group_recv_msg_v1_set_recv_speed(b, info->speed);
}

void group_recv_msg_v0_write(GroupRecvMsgV0* b, const GroupSendInfo* send, const GroupRecvInfo* recv,
                             uint32_t last_transit_tick, const uint32_t* transit_ticks) {
  group_recv_msg_v0_set_group_id(b, recv->group_id);
  group_recv_msg_v0_set_send_common_num(b, send->common_num);
  group_recv_msg_v0_set_recv_common_num(b, recv->common_num);
  group_recv_msg_v0_set_send_common_bytes(b, send->common_bytes);
  group_recv_msg_v0_set_recv_common_bytes(b, recv->common_bytes);
  group_recv_msg_v0_set_send_common_speed(b, send->common_speed);
  group_recv_msg_v0_set_recv_common_speed(b, recv->common_speed);
  group_recv_msg_v0_set_delay_tick(b, recv->delay_tick);
  group_recv_msg_v0_set_last_send_tick(b, recv->last_send_tick);
  group_recv_msg_v0_set_last_transit_tick(b, last_transit_tick);
  // Three messages make a body of 32 + 3 x 4 = 44 bytes. The bounds in recv are not written, since
  // the reader works them out again from these ticks.
  for (uint32_t i = 0; i < recv->common_num; i++) {
    group_recv_msg_v0_set_transit_tick(b, i, transit_ticks[i]);
  }
}
