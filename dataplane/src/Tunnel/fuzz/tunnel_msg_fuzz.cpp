// Fuzzes the receiver's side of the tunnel wire protocol: the message check, the fragment
// check on its own, and the conversion of accepted group messages into records; every
// accepted message is written again by the sender's writers (header, GROUP_SEND, GROUP_RECV
// of both versions, FEC header) from what was read, and must come out as received.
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
  // The header, written again from what the check read (and the two fields it does not
  // report): equal but for the ver nibble, which the receiver ignores and the writer zeroes.
  {
    const auto* h = reinterpret_cast<const TunnelMsgHdr*>(p);
    TunnelMsgHdr again;
    tunnel_msg_hdr_fill(&again, info.type, static_cast<uint32_t>(size), info.tunnel_id, info.type_ver,
                        info.peer_dev_id, tunnel_msg_hdr_get_send_tick_100us(h));
    tunnel_msg_hdr_set_tuple_id(&again, tunnel_msg_hdr_get_tuple_id(h));
    if (again.bytes[0] != 0x30 || (h->bytes[0] & 0xF0u) != 0x30) abort();
    if (memcmp(again.bytes + 1, h->bytes + 1, TUNNEL_MSG_HDR_LEN - 1) != 0) abort();
  }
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
      // Version 0 carries no send_encode_num (byte 3 is written zero).
      uint8_t again[GROUP_SEND_MSG_V1_LEN];
      const uint32_t n = ver == GROUP_SEND_MSG_V1 ? GROUP_SEND_MSG_V1_LEN : GROUP_SEND_MSG_V0_LEN;
      group_send_msg_write(again, ver, &s);
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t want = ver == GROUP_SEND_MSG_V0 && i == 3 ? 0 : body[i];
        if (again[i] != want) abort();
      }
      if (!(group_send_info_from_body(again, ver) == s)) abort();
      break;
    }
    case TUNNEL_MSG_TYPE_GROUP_RECV: {
      GroupRecvInfo r = group_recv_info_from_body(body, static_cast<GroupRecvMsgVer>(info.type_ver));
      if (info.type_ver == GROUP_RECV_MSG_V0) {
        // The transit bounds are among the reported transit ticks.
        const auto* b = reinterpret_cast<const GroupRecvMsgV0*>(body);
        bool has_min = group_recv_msg_v0_get_last_transit_tick(b) == r.min_transit_tick;
        bool has_max = group_recv_msg_v0_get_last_transit_tick(b) == r.max_transit_tick;
        std::vector<uint32_t> ticks(r.common_num);
        for (uint32_t i = 0; i < r.common_num; i++) {
          ticks[i] = group_recv_msg_v0_get_transit_tick(b, i);
          has_min = has_min || ticks[i] == r.min_transit_tick;
          has_max = has_max || ticks[i] == r.max_transit_tick;
        }
        if (!has_min || !has_max) abort();
        // Written again from the send fields, the record and the ticks.
        GroupSendInfo s{};
        s.common_num = group_recv_msg_v0_get_send_common_num(b);
        s.common_bytes = group_recv_msg_v0_get_send_common_bytes(b);
        s.common_speed = group_recv_msg_v0_get_send_common_speed(b);
        const uint32_t n = GROUP_RECV_MSG_V0_LEN + 4 * r.common_num;
        std::vector<uint8_t> again(n);
        group_recv_msg_v0_write(reinterpret_cast<GroupRecvMsgV0*>(again.data()), &s, &r,
                                group_recv_msg_v0_get_last_transit_tick(b), ticks.data());
        if (memcmp(again.data(), body, n) != 0) abort();
      } else {
        // Byte 5 is not a field: the writer zeroes it.
        GroupRecvMsgV1 again;
        group_recv_msg_v1_write(&again, &r);
        for (uint32_t i = 0; i < GROUP_RECV_MSG_V1_LEN; i++) {
          if (again.bytes[i] != (i == 5 ? 0 : body[i])) abort();
        }
      }
      if (!(group_recv_info_from_body(body, static_cast<GroupRecvMsgVer>(info.type_ver)) == r)) abort();
      break;
    }
    case TUNNEL_MSG_TYPE_ENCODE: {
      const auto* f = reinterpret_cast<const FECHeader*>(body);
      FECHeader again;
      fec_header_fill(&again, fec_header_get_group_id(f), fec_header_get_send_common_num(f),
                      fec_header_get_send_encode_num(f), fec_header_get_loss_pm(f), fec_header_get_alg(f),
                      fec_header_get_encode_id(f));
      if (memcmp(again.bytes, f->bytes, FEC_HEADER_LEN) != 0) abort();
      break;
    }
    default:
      abort();
  }
  return 0;
}
