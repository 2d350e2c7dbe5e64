/*
 * Writes the fixed headers of tunnel messages and checks received ones before anything acts on
 * their fields. On the way in, tunnel_msg_parse_check_is_valid validates the common header,
 * records what it learns in a TunnelMsgParseInfo, and hands the body to one checker per message
 * type. Those checkers read the buffer in place and trust a field only after the length covering
 * it has been checked, so the order of the tests matters. A rejected message yields false plus a
 * formatted reason. No state is kept between calls.
 */
#include "Tunnel/TunnelMsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The casts and the mask drop high bits silently, so the caller must pass values that fit: len in
// 16 bits, tunnel_id in 8, type_ver in 4. A tunnel_id of 256 would go out as 0, and a type_ver of
// 17 as 1.
void tunnel_msg_hdr_fill(TunnelMsgHdr* h, TunnelMsgType type, uint32_t len, uint32_t tunnel_id,
                         uint32_t type_ver, uint16_t prevhop_dev_id, uint32_t send_tick_100us) {
  // Clearing first gives a known value to whatever bits the setters below leave alone, instead of
  // stale buffer content.
  memset(h->bytes, 0, sizeof(h->bytes));
  tunnel_msg_hdr_set_ver(h, TUNNEL_MSG_V0);
  tunnel_msg_hdr_set_header_len_per_b32(h, TUNNEL_MSG_HDR_LEN_PER_B32);
  tunnel_msg_hdr_set_type(h, static_cast<uint8_t>(type));
  tunnel_msg_hdr_set_len(h, static_cast<uint16_t>(len));
  tunnel_msg_hdr_set_tunnel_id(h, static_cast<uint8_t>(tunnel_id));
  tunnel_msg_hdr_set_type_ver(h, type_ver & 0x0Fu);
  tunnel_msg_hdr_set_tuple_id(h, 0);
  tunnel_msg_hdr_set_prevhop_dev_id(h, prevhop_dev_id);
  tunnel_msg_hdr_set_send_tick_100us(h, send_tick_100us);
}

// Nothing is checked here, but check_encode on the receiving side rejects zero counts, loss_pm or
// alg out of range, and an encode_id that is not below send_encode_num.
void fec_header_fill(FECHeader* h, uint16_t group_id, uint8_t send_common_num, uint8_t send_encode_num,
                     uint16_t loss_pm, uint8_t alg, uint8_t encode_id) {
  fec_header_set_group_id(h, group_id);
  fec_header_set_send_common_num(h, send_common_num);
  fec_header_set_send_encode_num(h, send_encode_num);
  fec_header_set_loss_pm(h, loss_pm);
  fec_header_set_alg(h, alg);
  fec_header_set_encode_id(h, encode_id);
}

// Walks the pieces, each a header plus its payload, by position. The first of several must end a
// payload, middle ones must hold a whole payload of a minimum size, and the last must begin one.
// On failure *error names the rule broken; on success it is left untouched, while *bad describes
// the last piece read.
bool tunnel_frags_is_valid(const uint8_t* frags, uint32_t frags_len, TunnelFragBadPiece* bad,
                           const char** error) {
  *bad = TunnelFragBadPiece{0, 0, 0, 0};
  // A fragmented payload without a single piece carries nothing to deliver.
  if (frags_len == 0) {
    *error = "empty";
    return false;
  }
  uint32_t off = 0;
  for (uint32_t n = 0;; n++) {
    // Comparing the remainder avoids wrapping, since off never exceeds frags_len. Only the first
    // piece can fail here, because the loop goes on only when more than a header remains. The
    // flags are reported as 0 as no header could be read.
    if (frags_len - off < TUNNEL_PAYLOAD_FRAG_HDR_LEN) {
      *bad = TunnelFragBadPiece{off, off + TUNNEL_PAYLOAD_FRAG_HDR_LEN, 0, 0};
      *error = "overflow";
      return false;
    }
    const auto* h = reinterpret_cast<const TunnelPayloadFragHdr*>(frags + off);
    const uint32_t end = off + TUNNEL_PAYLOAD_FRAG_HDR_LEN + tunnel_payload_frag_hdr_get_payload_len(h);
    *bad = TunnelFragBadPiece{off, end, tunnel_payload_frag_hdr_get_is_first_frag(h),
                              tunnel_payload_frag_hdr_get_is_last_frag(h)};
    if (end > frags_len) {
      *error = "overflow";
      return false;
    }
    // Decides the piece's role. With frags_len 100 and pieces ending at 30, 70 and 100, remain is
    // 70, 30 and 0: first, middle, last.
    const uint32_t remain = frags_len - end;
    if (remain == 0) {
      // One piece alone may carry any flags; the last of several must begin a payload.
      if (n > 0 && !bad->is_first_frag) {
        *error = "invalid last";
        return false;
      }
      return true;
    }
    // What is left could hold at best a bare header, so no further piece with data can follow.
    if (remain <= TUNNEL_PAYLOAD_FRAG_HDR_LEN) {
      *error = "incompleted last";
      return false;
    }
    if (n == 0) {
      if (!bad->is_last_frag) {
        *error = "invalid first";
        return false;
      }
    } else if (!bad->is_first_frag || !bad->is_last_frag ||
               end - off - TUNNEL_PAYLOAD_FRAG_HDR_LEN < TUNNEL_PAYLOAD_FRAG_MIDDLE_MIN_LEN) {
      *error = "invalid middle";
      return false;
    }
    off = end;
  }
}

namespace {

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this position on a definition.
bool fail(char* error_str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Returns false in every case so that a checker can format its reason and reject in one statement.
// error_str must have room for TUNNEL_MSG_ERROR_STR_LEN bytes; longer text is cut but still
// terminated.
bool fail(char* error_str, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error_str, TUNNEL_MSG_ERROR_STR_LEN, fmt, ap);
  va_end(ap);
  return false;
}

// The fixed part of a body must lie within the message.
bool body_fits(uint32_t len, uint32_t body_offset, uint32_t body_len, char* error_str) {
  if (len < body_offset + body_len) {
    return fail(error_str, "invalid TunnelMsgHdr::len %u < %u", len, body_offset + body_len);
  }
  return true;
}

// The only checker that fills payload_offset, payload_len and conn_key. They are stored before
// being validated, so after a failure they may hold rejected values.
bool check_common(const uint8_t* msg, uint32_t len, TunnelMsgParseInfo* info, char* error_str) {
  if (!body_fits(len, info->body_offset, COMMON_MSG_HDR_LEN, error_str)) {
    return false;
  }
  const auto* c = reinterpret_cast<const CommonMsgHdr*>(msg + info->body_offset);
  info->payload_offset = info->body_offset + COMMON_MSG_HDR_LEN;
  // Cannot wrap, because body_fits has shown that len reaches at least payload_offset.
  info->payload_len = len - info->payload_offset;
  info->conn_key = VorEndpointConnKey{common_msg_hdr_get_src_dev_id(c), common_msg_hdr_get_dst_dev_id(c),
                                      common_msg_hdr_get_conn_id(c)};
  if (!vor_endpoint_conn_key_is_valid(&info->conn_key)) {
    char key[VOR_ENDPOINT_CONN_KEY_STR_LEN];
    return fail(error_str, "invalid CommonMsgHdr %s",
                vor_endpoint_conn_key_to_str(&info->conn_key, key, sizeof(key)));
  }
  // Senders produce payloads of 1 to 1324 bytes; anything else is not a payload.
  if (info->payload_len < COMMON_MSG_PAYLOAD_MIN_LEN || info->payload_len > COMMON_MSG_PAYLOAD_MAX_LEN) {
    return fail(error_str, "invalid CommonMsg payload_len %u", info->payload_len);
  }
  if (common_msg_hdr_get_is_frag(c)) {
    TunnelFragBadPiece bad;
    const char* text = nullptr;
    if (!tunnel_frags_is_valid(msg + info->payload_offset, info->payload_len, &bad, &text)) {
      return fail(error_str, "%s frag [%u, %u), frags_len %u, is_first_frag %u, is_last_frag %u", text,
                  bad.begin, bad.end, info->payload_len, bad.is_first_frag, bad.is_last_frag);
    }
  }
  return true;
}

bool check_group_recv(const uint8_t* msg, uint32_t len, TunnelMsgParseInfo* info, char* error_str) {
  // The 64-bit type makes the count-times-size products below 64-bit too, so a large count cannot
  // wrap to a small limit. A count of 0 allows only 0 bytes.
  const uint64_t max_bytes = TUNNEL_GROUP_MSG_BYTES_MAX;
  if (info->type_ver == GROUP_RECV_MSG_V1) {
    if (!body_fits(len, info->body_offset, GROUP_RECV_MSG_V1_LEN, error_str)) {
      return false;
    }
    const auto* b = reinterpret_cast<const GroupRecvMsgV1*>(msg + info->body_offset);
    // Besides the size limits, what was decoded may not exceed the encoded messages received, in
    // number or in bytes.
    if (group_recv_msg_v1_get_recv_common_bytes(b) <= group_recv_msg_v1_get_recv_common_num(b) * max_bytes &&
        group_recv_msg_v1_get_recv_encode_bytes(b) <= group_recv_msg_v1_get_recv_encode_num(b) * max_bytes &&
        group_recv_msg_v1_get_recv_encode_num(b) >= group_recv_msg_v1_get_decode_num(b) &&
        group_recv_msg_v1_get_recv_encode_bytes(b) >= group_recv_msg_v1_get_decode_bytes(b)) {
      return true;
    }
    return fail(error_str, "invalid GroupRecvMsg");
  }
  if (info->type_ver == GROUP_RECV_MSG_V0) {
    if (!body_fits(len, info->body_offset, GROUP_RECV_MSG_V0_LEN, error_str)) {
      return false;
    }
    const auto* b = reinterpret_cast<const GroupRecvMsgV0*>(msg + info->body_offset);
    // A second length check is needed because the body ends with 4 bytes per received common
    // message, and that count can be read only once the fixed part is known to fit. A count of 10
    // asks for 40 more bytes.
    if (!body_fits(len, info->body_offset, GROUP_RECV_MSG_V0_LEN + 4 * group_recv_msg_v0_get_recv_common_num(b),
                   error_str)) {
      return false;
    }
    // The receiver cannot report more than was sent: 10 sent and 12 received is rejected, and the
    // byte totals follow the same rule.
    if (group_recv_msg_v0_get_recv_common_speed(b) < (1u << 31) &&
        group_recv_msg_v0_get_send_common_bytes(b) <= group_recv_msg_v0_get_send_common_num(b) * max_bytes &&
        group_recv_msg_v0_get_send_common_num(b) >= group_recv_msg_v0_get_recv_common_num(b) &&
        group_recv_msg_v0_get_send_common_bytes(b) >= group_recv_msg_v0_get_recv_common_bytes(b) &&
        group_recv_msg_v0_get_recv_common_bytes(b) <= group_recv_msg_v0_get_recv_common_num(b) * max_bytes) {
      return true;
    }
    return fail(error_str, "invalid GroupRecvMsg");
  }
  return fail(error_str, "invalid GroupRecvMsgVer %u", info->type_ver);
}

bool check_encode(const uint8_t* msg, uint32_t len, TunnelMsgParseInfo* info, char* error_str) {
  // Stricter than body_fits: at least one byte must follow the FEC header, so a length equal to
  // the header's end is refused.
  if (len <= info->body_offset + FEC_HEADER_LEN) {
    return fail(error_str, "invalid TunnelMsgHdr::len %u <= %u", len, info->body_offset + FEC_HEADER_LEN);
  }
  const auto* f = reinterpret_cast<const FECHeader*>(msg + info->body_offset);
  const uint32_t loss_pm = fec_header_get_loss_pm(f);
  const uint32_t alg = fec_header_get_alg(f);
  // encode_id counts from 0, so with send_encode_num 3 the accepted values are 0, 1 and 2.
  if (fec_header_get_send_common_num(f) != 0 && fec_header_get_send_encode_num(f) != 0 &&
      loss_pm >= TUNNEL_FEC_LOSS_PM_MIN && loss_pm <= TUNNEL_FEC_LOSS_PM_MAX && alg >= TUNNEL_FEC_ALG_MIN &&
      alg <= TUNNEL_FEC_ALG_MAX && fec_header_get_encode_id(f) < fec_header_get_send_encode_num(f)) {
    return true;
  }
  return fail(error_str, "invalid FECHeader");
}

bool check_group_send(const uint8_t* msg, uint32_t len, TunnelMsgParseInfo* info, char* error_str) {
  const uint64_t max_bytes = TUNNEL_GROUP_MSG_BYTES_MAX;
  if (info->type_ver == GROUP_SEND_MSG_V0) {
    if (!body_fits(len, info->body_offset, GROUP_SEND_MSG_V0_LEN, error_str)) {
      return false;
    }
    const auto* b = reinterpret_cast<const GroupSendMsgV0*>(msg + info->body_offset);
    if (group_send_msg_v0_get_send_common_bytes(b) <= group_send_msg_v0_get_send_common_num(b) * max_bytes) {
      return true;
    }
    return fail(error_str, "invalid GroupSendMsg");
  }
  if (info->type_ver == GROUP_SEND_MSG_V1) {
    if (!body_fits(len, info->body_offset, GROUP_SEND_MSG_V1_LEN, error_str)) {
      return false;
    }
    const auto* b = reinterpret_cast<const GroupSendMsgV1*>(msg + info->body_offset);
    // V1 adds encoded totals to the common ones of V0, and each pair is bounded separately.
    if (group_send_msg_v1_get_send_common_bytes(b) <= group_send_msg_v1_get_send_common_num(b) * max_bytes &&
        group_send_msg_v1_get_send_encode_bytes(b) <= group_send_msg_v1_get_send_encode_num(b) * max_bytes) {
      return true;
    }
    return fail(error_str, "invalid GroupSendMsg");
  }
  return fail(error_str, "invalid GroupSendMsgVer %u", info->type_ver);
}

}  // namespace

// info is reset first and then filled as checks pass, so after a failure it holds only what was
// read up to that point. error_str is written only on failure.
bool tunnel_msg_parse_check_is_valid(const uint8_t* msg, uint32_t recv_len, TunnelMsgParseInfo* info,
                                     char* error_str) {
  *info = TunnelMsgParseInfo{};
  if (recv_len < TUNNEL_MSG_HDR_LEN) {
    // Too short to hold a header: report the length field when it was received.
    const uint32_t hdr_len = recv_len >= 4 ? le16_get(msg + 2) : 0;
    return fail(error_str, "invalid TunnelMsgHdr::len (%u, %u)", hdr_len, recv_len);
  }
  const auto* h = reinterpret_cast<const TunnelMsgHdr*>(msg);
  // 1. Type.  The header's ver nibble is ignored.
  const uint32_t type = tunnel_msg_hdr_get_type(h);
  // The range test comes before the cast, so the enum never receives a number outside the known
  // types.
  if (type < TUNNEL_MSG_TYPE_COMMON || type > TUNNEL_MSG_TYPE_ENCODE) {
    return fail(error_str, "invalid TunnelMsgHdr::type %u", type);
  }
  info->type = static_cast<TunnelMsgType>(type);
  info->tunnel_id = tunnel_msg_hdr_get_tunnel_id(h);
  info->type_ver = tunnel_msg_hdr_get_type_ver(h);
  // 2. Lengths.  Only the 3-word header exists: a larger header_len_per_b32 would move the
  // body past bytes that no check covers, a smaller one would overlap the header.
  const uint32_t len = tunnel_msg_hdr_get_len(h);
  if (tunnel_msg_hdr_get_header_len_per_b32(h) != TUNNEL_MSG_HDR_LEN_PER_B32) {
    return fail(error_str, "invalid TunnelMsgHdr::len (%u, %u), header_len_per_b32 %u", len, recv_len,
                tunnel_msg_hdr_get_header_len_per_b32(h));
  }
  // The message must fill the received bytes exactly. From here on len stands for the real buffer
  // size, which is why the body checkers are given len and not recv_len.
  if (len != recv_len || len > TUNNEL_MSG_MAX_LEN) {
    return fail(error_str, "invalid TunnelMsgHdr::len (%u, %u)", len, recv_len);
  }
  // 3. Previous hop.
  info->peer_dev_id = tunnel_msg_hdr_get_prevhop_dev_id(h);
  if (info->peer_dev_id == 0) {
    return fail(error_str, "invalid TunnelMsgHdr::prevhop_dev_id %u", info->peer_dev_id);
  }
  // Must be set before the switch, as each body checker locates its structure through it.
  info->body_offset = TUNNEL_MSG_HDR_LEN;
  // 4.-7. Body by type.
  switch (info->type) {
    case TUNNEL_MSG_TYPE_COMMON:
      return check_common(msg, len, info, error_str);
    case TUNNEL_MSG_TYPE_GROUP_RECV:
      return check_group_recv(msg, len, info, error_str);
    case TUNNEL_MSG_TYPE_ENCODE:
      return check_encode(msg, len, info, error_str);
    case TUNNEL_MSG_TYPE_GROUP_SEND:
      return check_group_send(msg, len, info, error_str);
    default:
      return fail(error_str, "invalid TunnelMsgHdr::type %u", type);
  }
}
