// Fuzzes the receiver's side of the tunnel wire protocol: the message check, the fragment
// check on its own, and the conversion of accepted group messages into records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Tunnel/GroupRecvInfo.h"
#include "Tunnel/GroupSendInfo.h"
#include "Tunnel/TunnelMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) {
    return 0;
  }
  // The first byte steers the fix-ups that let mutations reach the bodies often: bit 0 makes
  // the header's len match the datagram, bit 1 writes byte 0 as 0x30, bit 2 picks a valid
  // type from bits 4-5.  Without them the raw header checks are fuzzed.
  const uint8_t mode = data[0];
  data++;
  size--;
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<uint8_t> msg(data, data + size);
  if (size >= TUNNEL_MSG_HDR_LEN) {
    auto* h = reinterpret_cast<TunnelMsgHdr*>(msg.data());
    if (mode & 1) tunnel_msg_hdr_set_len(h, static_cast<uint16_t>(size));
    if (mode & 2) h->bytes[0] = 0x30;
    if (mode & 4) tunnel_msg_hdr_set_type(h, static_cast<uint8_t>(1 + ((mode >> 4) & 3)));
  }
  const uint8_t* p = msg.empty() ? nullptr : msg.data();
  uint8_t dummy = 0;
  if (p == nullptr) p = &dummy;

  TunnelFragBadPiece bad;
  const char* text = nullptr;
  if (tunnel_frags_is_valid(p, static_cast<uint32_t>(size), &bad, &text)) {
    if (size == 0) abort();
  } else if (text == nullptr || bad.begin > bad.end) {
    abort();
  }

  char err[TUNNEL_MSG_ERROR_STR_LEN];
  TunnelMsgParseInfo info;
  if (!tunnel_msg_parse_check_is_valid(p, static_cast<uint32_t>(size), &info, err)) {
    if (strnlen(err, sizeof(err)) == sizeof(err)) abort();
    return 0;
  }
  if (size > TUNNEL_MSG_MAX_LEN || info.peer_dev_id == 0 || info.body_offset != TUNNEL_MSG_HDR_LEN) abort();
  const uint8_t* body = p + info.body_offset;
  switch (info.type) {
    case TUNNEL_MSG_TYPE_COMMON:
      if (info.payload_offset + info.payload_len != size || info.payload_len < 1 ||
          info.payload_len > COMMON_MSG_PAYLOAD_MAX_LEN || !vor_endpoint_conn_key_is_valid(&info.conn_key)) {
        abort();
      }
      break;
    case TUNNEL_MSG_TYPE_GROUP_SEND: {
      const auto ver = static_cast<GroupSendMsgVer>(info.type_ver);
      GroupSendInfo s = group_send_info_from_body(body, ver);
      if (s.group_id != group_send_msg_group_id_from_body(body, ver)) abort();
      if (ver == GROUP_SEND_MSG_V1) {
        uint8_t again[GROUP_SEND_MSG_V1_LEN];
        group_send_msg_write(again, ver, &s);
        if (memcmp(again, body, sizeof(again)) != 0) abort();
      }
      break;
    }
    case TUNNEL_MSG_TYPE_GROUP_RECV: {
      GroupRecvInfo r = group_recv_info_from_body(body, static_cast<GroupRecvMsgVer>(info.type_ver));
      if (info.type_ver == GROUP_RECV_MSG_V0) {
        // The transit bounds are among the reported transit ticks.
        const auto* b = reinterpret_cast<const GroupRecvMsgV0*>(body);
        bool has_min = group_recv_msg_v0_get_last_transit_tick(b) == r.min_transit_tick;
        bool has_max = group_recv_msg_v0_get_last_transit_tick(b) == r.max_transit_tick;
        for (uint32_t i = 0; i < r.common_num; i++) {
          has_min = has_min || group_recv_msg_v0_get_transit_tick(b, i) == r.min_transit_tick;
          has_max = has_max || group_recv_msg_v0_get_transit_tick(b, i) == r.max_transit_tick;
        }
        if (!has_min || !has_max) abort();
      }
      break;
    }
    case TUNNEL_MSG_TYPE_ENCODE:
      break;
    default:
      abort();
  }
  return 0;
}
