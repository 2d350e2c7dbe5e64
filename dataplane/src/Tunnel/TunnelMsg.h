// Tunnel wire protocol: the bytes of every tunnel message, their writers and the receiver's
// validity check.
//
// One tunnel message travels per UDP datagram.  Every message starts with the 12-byte
// TunnelMsgHdr; the body follows: COMMON (CommonMsgHdr + payload), GROUP_SEND, GROUP_RECV
// or ENCODE (FECHeader + parity block).  All multi-byte fields are little-endian; bit fields
// are numbered from the least significant bit of their byte.
//
// The wire records below are plain byte arrays (alignment 1, exact size) with one getter and
// one setter per field, so the layout never depends on struct packing, bit-field order or
// the host's byte order.  They are laid over packet buffers; callers check the length of
// what they lay them over (tunnel_msg_parse_check_is_valid does it for received messages).
#pragma once

#include <cstddef>
#include <cstdint>

#include "VorEndpoint/VorEndpointConnKey.h"
#include "common/le_bytes.h"

enum TunnelMsgType : uint32_t {
  TUNNEL_MSG_TYPE_UNKNOWN = 0,
  TUNNEL_MSG_TYPE_COMMON = 1,
  TUNNEL_MSG_TYPE_GROUP_SEND = 2,
  TUNNEL_MSG_TYPE_GROUP_RECV = 3,
  TUNNEL_MSG_TYPE_ENCODE = 4,
  TUNNEL_MSG_TYPE_NUM = 5,
};

enum TunnelMsgVer : uint32_t { TUNNEL_MSG_V0 = 0, TUNNEL_MSG_VER_NUM = 1 };

enum GroupSendMsgVer : uint32_t {
  GROUP_SEND_MSG_V0 = 0,
  GROUP_SEND_MSG_V1 = 1,
  GROUP_SEND_MSG_VER_NUM = 2,
};

enum GroupRecvMsgVer : uint32_t {
  GROUP_RECV_MSG_V0 = 0,
  GROUP_RECV_MSG_V1 = 1,
  GROUP_RECV_MSG_VER_NUM = 2,
};

// Sizes and limits of the wire format.
constexpr uint32_t TUNNEL_MSG_HDR_LEN = 12;
constexpr uint32_t TUNNEL_MSG_HDR_LEN_PER_B32 = 3;
// Every message fits an IPv4 packet of 1400 bytes (IPv4 20 + UDP 8 in front).
constexpr uint32_t TUNNEL_MSG_MAX_LEN = 1372;
constexpr uint32_t TUNNEL_MSG_IP_UDP_OVERHEAD = 28;
constexpr uint32_t COMMON_MSG_HDR_LEN = 16;
constexpr uint32_t COMMON_MSG_PAYLOAD_MIN_LEN = 1;
constexpr uint32_t COMMON_MSG_PAYLOAD_MAX_LEN = 1324;
constexpr uint32_t COMMON_MSG_MAX_LEN = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + COMMON_MSG_PAYLOAD_MAX_LEN;
constexpr uint32_t TUNNEL_PAYLOAD_FRAG_HDR_LEN = 4;
constexpr uint32_t TUNNEL_PAYLOAD_FRAG_MIDDLE_MIN_LEN = 20;
constexpr uint32_t TUNNEL_PAYLOAD_FRAG_PAYLOAD_LEN_MAX = 2047;  // 11 bits
constexpr uint32_t GROUP_SEND_MSG_V0_LEN = 12;
constexpr uint32_t GROUP_SEND_MSG_V1_LEN = 24;
constexpr uint32_t GROUP_RECV_MSG_V0_LEN = 32;  // followed by 4 bytes per received COMMON
constexpr uint32_t GROUP_RECV_MSG_V1_LEN = 48;
constexpr uint32_t FEC_HEADER_LEN = 8;
// Upper bound of the IPv4 bytes one message of a group may count for (group byte checks).
constexpr uint32_t TUNNEL_GROUP_MSG_BYTES_MAX = 1400;
// common_id is one byte: per-group tables indexed by it need 256 entries, even though a
// group closes after 255 messages.
constexpr uint32_t TUNNEL_GROUP_COMMON_ID_NUM = 256;
constexpr uint32_t TUNNEL_GROUP_COMMON_NUM_MAX = 255;
// FEC code ids carried in FECHeader::alg (copy, XOR, Vandermonde, Cauchy).
constexpr uint32_t TUNNEL_FEC_ALG_MIN = 1;
constexpr uint32_t TUNNEL_FEC_ALG_MAX = 4;
constexpr uint32_t TUNNEL_FEC_LOSS_PM_MIN = 1;
constexpr uint32_t TUNNEL_FEC_LOSS_PM_MAX = 999;
// Size of the error text buffer of the checks.
constexpr size_t TUNNEL_MSG_ERROR_STR_LEN = 256;

// Wire records.  Each is exactly its wire size and has alignment 1.
struct TunnelMsgHdr { uint8_t bytes[TUNNEL_MSG_HDR_LEN]; };
struct CommonMsgHdr { uint8_t bytes[COMMON_MSG_HDR_LEN]; };
struct TunnelPayloadFragHdr { uint8_t bytes[TUNNEL_PAYLOAD_FRAG_HDR_LEN]; };
struct GroupSendMsgV0 { uint8_t bytes[GROUP_SEND_MSG_V0_LEN]; };
struct GroupSendMsgV1 { uint8_t bytes[GROUP_SEND_MSG_V1_LEN]; };
struct GroupRecvMsgV0 { uint8_t bytes[GROUP_RECV_MSG_V0_LEN]; };
struct GroupRecvMsgV1 { uint8_t bytes[GROUP_RECV_MSG_V1_LEN]; };
struct FECHeader { uint8_t bytes[FEC_HEADER_LEN]; };

// Field accessors: <prefix>_get_<field> (const T*) and <prefix>_set_<field> (T*, value).
#define VOR_WIRE_U8(T, prefix, field, off)                                                     \
  static inline uint8_t prefix##_get_##field(const T* h) { return h->bytes[off]; }            \
  static inline void prefix##_set_##field(T* h, uint8_t v) { h->bytes[off] = v; }
#define VOR_WIRE_U16(T, prefix, field, off)                                                    \
  static inline uint16_t prefix##_get_##field(const T* h) { return le16_get(h->bytes + (off)); } \
  static inline void prefix##_set_##field(T* h, uint16_t v) { le16_put(h->bytes + (off), v); }
#define VOR_WIRE_U32(T, prefix, field, off)                                                    \
  static inline uint32_t prefix##_get_##field(const T* h) { return le32_get(h->bytes + (off)); } \
  static inline void prefix##_set_##field(T* h, uint32_t v) { le32_put(h->bytes + (off), v); }
#define VOR_WIRE_BITS(T, prefix, field, off, shift, width)                                     \
  static inline uint8_t prefix##_get_##field(const T* h) {                                    \
    return bits8_get(h->bytes[off], shift, width);                                            \
  }                                                                                            \
  static inline void prefix##_set_##field(T* h, unsigned v) {                                  \
    bits8_put(h->bytes + (off), shift, width, v);                                              \
  }

// TunnelMsgHdr (12 bytes).
VOR_WIRE_BITS(TunnelMsgHdr, tunnel_msg_hdr, ver, 0, 0, 4)
VOR_WIRE_BITS(TunnelMsgHdr, tunnel_msg_hdr, header_len_per_b32, 0, 4, 4)
VOR_WIRE_U8(TunnelMsgHdr, tunnel_msg_hdr, type, 1)
VOR_WIRE_U16(TunnelMsgHdr, tunnel_msg_hdr, len, 2)
VOR_WIRE_U8(TunnelMsgHdr, tunnel_msg_hdr, tunnel_id, 4)
VOR_WIRE_BITS(TunnelMsgHdr, tunnel_msg_hdr, type_ver, 5, 0, 4)
VOR_WIRE_BITS(TunnelMsgHdr, tunnel_msg_hdr, tuple_id, 5, 4, 4)
VOR_WIRE_U16(TunnelMsgHdr, tunnel_msg_hdr, prevhop_dev_id, 6)
VOR_WIRE_U32(TunnelMsgHdr, tunnel_msg_hdr, send_tick_100us, 8)

// CommonMsgHdr (16 bytes), followed by the payload.
VOR_WIRE_U16(CommonMsgHdr, common_msg_hdr, src_dev_id, 0)
VOR_WIRE_U16(CommonMsgHdr, common_msg_hdr, dst_dev_id, 2)
VOR_WIRE_U16(CommonMsgHdr, common_msg_hdr, group_id, 4)
VOR_WIRE_U8(CommonMsgHdr, common_msg_hdr, common_id, 6)
VOR_WIRE_BITS(CommonMsgHdr, common_msg_hdr, conn_id, 7, 0, 6)
VOR_WIRE_BITS(CommonMsgHdr, common_msg_hdr, is_bypass_fec, 7, 6, 1)
VOR_WIRE_BITS(CommonMsgHdr, common_msg_hdr, is_frag, 7, 7, 1)
VOR_WIRE_U32(CommonMsgHdr, common_msg_hdr, seq, 8)
VOR_WIRE_U32(CommonMsgHdr, common_msg_hdr, generate_tick_100us, 12)

// TunnelPayloadFragHdr (4 bytes), followed by payload_len bytes of piece data.  The first
// two bytes are the piece id, or the tick interval when is_tick_interval is set.
VOR_WIRE_U16(TunnelPayloadFragHdr, tunnel_payload_frag_hdr, id, 0)
VOR_WIRE_U16(TunnelPayloadFragHdr, tunnel_payload_frag_hdr, tick_interval, 0)
VOR_WIRE_BITS(TunnelPayloadFragHdr, tunnel_payload_frag_hdr, is_tick_interval, 3, 5, 1)
VOR_WIRE_BITS(TunnelPayloadFragHdr, tunnel_payload_frag_hdr, is_first_frag, 3, 6, 1)
VOR_WIRE_BITS(TunnelPayloadFragHdr, tunnel_payload_frag_hdr, is_last_frag, 3, 7, 1)
// payload_len: 11 bits, byte 2 and bits 0-2 of byte 3; bits 3-4 of byte 3 are written zero.
static inline uint16_t tunnel_payload_frag_hdr_get_payload_len(const TunnelPayloadFragHdr* h) {
  return static_cast<uint16_t>(h->bytes[2] | ((h->bytes[3] & 0x07u) << 8));
}
static inline void tunnel_payload_frag_hdr_set_payload_len(TunnelPayloadFragHdr* h, uint16_t v) {
  h->bytes[2] = static_cast<uint8_t>(v);
  h->bytes[3] = static_cast<uint8_t>((h->bytes[3] & 0xE0u) | ((v >> 8) & 0x07u));
}

// GROUP_SEND body, version 0 (12 bytes) and version 1 (24 bytes).
VOR_WIRE_U16(GroupSendMsgV0, group_send_msg_v0, group_id, 0)
VOR_WIRE_U8(GroupSendMsgV0, group_send_msg_v0, send_common_num, 2)
VOR_WIRE_U8(GroupSendMsgV0, group_send_msg_v0, send_encode_num, 3)
VOR_WIRE_U32(GroupSendMsgV0, group_send_msg_v0, send_common_bytes, 4)
VOR_WIRE_U32(GroupSendMsgV0, group_send_msg_v0, send_common_speed, 8)
VOR_WIRE_U16(GroupSendMsgV1, group_send_msg_v1, group_id, 0)
VOR_WIRE_U8(GroupSendMsgV1, group_send_msg_v1, send_common_num, 2)
VOR_WIRE_U8(GroupSendMsgV1, group_send_msg_v1, send_encode_num, 3)
VOR_WIRE_U32(GroupSendMsgV1, group_send_msg_v1, send_common_bytes, 4)
VOR_WIRE_U32(GroupSendMsgV1, group_send_msg_v1, send_common_speed, 8)
VOR_WIRE_U32(GroupSendMsgV1, group_send_msg_v1, send_encode_bytes, 12)
VOR_WIRE_U32(GroupSendMsgV1, group_send_msg_v1, send_encode_speed, 16)
VOR_WIRE_U32(GroupSendMsgV1, group_send_msg_v1, send_speed, 20)

// GROUP_RECV body, version 0 (32 bytes, then recv_common_num transit ticks of 4 bytes).
VOR_WIRE_U16(GroupRecvMsgV0, group_recv_msg_v0, group_id, 0)
VOR_WIRE_U8(GroupRecvMsgV0, group_recv_msg_v0, send_common_num, 2)
VOR_WIRE_U8(GroupRecvMsgV0, group_recv_msg_v0, recv_common_num, 3)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, send_common_bytes, 4)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, recv_common_bytes, 8)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, send_common_speed, 12)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, recv_common_speed, 16)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, delay_tick, 20)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, last_send_tick, 24)
VOR_WIRE_U32(GroupRecvMsgV0, group_recv_msg_v0, last_transit_tick, 28)
// Entry i of the transit ticks behind the fixed part; the caller has checked that the
// message holds recv_common_num entries.
static inline uint32_t group_recv_msg_v0_get_transit_tick(const GroupRecvMsgV0* h, uint32_t i) {
  return le32_get(reinterpret_cast<const uint8_t*>(h) + GROUP_RECV_MSG_V0_LEN + 4 * i);
}
static inline void group_recv_msg_v0_set_transit_tick(GroupRecvMsgV0* h, uint32_t i, uint32_t v) {
  le32_put(reinterpret_cast<uint8_t*>(h) + GROUP_RECV_MSG_V0_LEN + 4 * i, v);
}

// GROUP_RECV body, version 1 (48 bytes).
VOR_WIRE_U16(GroupRecvMsgV1, group_recv_msg_v1, group_id, 0)
VOR_WIRE_U8(GroupRecvMsgV1, group_recv_msg_v1, recv_common_num, 2)
VOR_WIRE_U8(GroupRecvMsgV1, group_recv_msg_v1, recv_encode_num, 3)
VOR_WIRE_U8(GroupRecvMsgV1, group_recv_msg_v1, decode_num, 4)
VOR_WIRE_U16(GroupRecvMsgV1, group_recv_msg_v1, delay_tick, 6)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, last_send_tick, 8)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, max_transit_tick, 12)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, min_transit_tick, 16)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, recv_common_bytes, 20)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, recv_common_speed, 24)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, recv_encode_bytes, 28)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, recv_encode_speed, 32)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, decode_bytes, 36)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, decode_speed, 40)
VOR_WIRE_U32(GroupRecvMsgV1, group_recv_msg_v1, recv_speed, 44)

// ENCODE body: FECHeader (8 bytes), then the parity block.
VOR_WIRE_U16(FECHeader, fec_header, group_id, 0)
VOR_WIRE_U8(FECHeader, fec_header, send_common_num, 2)
VOR_WIRE_U8(FECHeader, fec_header, send_encode_num, 3)
VOR_WIRE_U16(FECHeader, fec_header, loss_pm, 4)
VOR_WIRE_U8(FECHeader, fec_header, alg, 6)
VOR_WIRE_U8(FECHeader, fec_header, encode_id, 7)

#undef VOR_WIRE_U8
#undef VOR_WIRE_U16
#undef VOR_WIRE_U32
#undef VOR_WIRE_BITS

static_assert(sizeof(TunnelMsgHdr) == 12 && alignof(TunnelMsgHdr) == 1);
static_assert(sizeof(CommonMsgHdr) == 16 && sizeof(TunnelPayloadFragHdr) == 4);
static_assert(sizeof(GroupSendMsgV0) == 12 && sizeof(GroupSendMsgV1) == 24);
static_assert(sizeof(GroupRecvMsgV0) == 32 && sizeof(GroupRecvMsgV1) == 48);
static_assert(sizeof(FECHeader) == 8);

// Writes the whole 12-byte header: ver 0, header_len_per_b32 3 (so byte 0 is 0x30), the
// type, length, tunnel id, the low four bits of type_ver, tuple id 0, the previous hop and
// the send tick.  A sender on a port tuple sets the tuple id afterwards.
void tunnel_msg_hdr_fill(TunnelMsgHdr* h, TunnelMsgType type, uint32_t len, uint32_t tunnel_id,
                         uint32_t type_ver, uint16_t prevhop_dev_id, uint32_t send_tick_100us);

// Header length in bytes as the header states it.
static inline uint32_t tunnel_msg_hdr_header_len(const TunnelMsgHdr* h) {
  return 4u * tunnel_msg_hdr_get_header_len_per_b32(h);
}

// Message lengths (the header's len) of the fixed-size messages.
static inline uint32_t group_send_msg_len(GroupSendMsgVer ver) {
  return TUNNEL_MSG_HDR_LEN + (ver == GROUP_SEND_MSG_V1 ? GROUP_SEND_MSG_V1_LEN : GROUP_SEND_MSG_V0_LEN);
}
static inline uint32_t group_recv_msg_len(GroupRecvMsgVer ver, uint32_t recv_common_num) {
  return TUNNEL_MSG_HDR_LEN +
         (ver == GROUP_RECV_MSG_V1 ? GROUP_RECV_MSG_V1_LEN : GROUP_RECV_MSG_V0_LEN + 4 * recv_common_num);
}

// The GROUP_RECV version that answers a GROUP_SEND version.
static inline GroupRecvMsgVer group_recv_msg_ver_from_send(GroupSendMsgVer ver) {
  return ver == GROUP_SEND_MSG_V1 ? GROUP_RECV_MSG_V1 : GROUP_RECV_MSG_V0;
}

// What the check of a received message learns about it.  Offsets count from the start of
// the tunnel message.
struct TunnelMsgParseInfo {
  TunnelMsgType type;
  uint32_t tunnel_id;
  uint32_t type_ver;
  uint16_t peer_dev_id;
  uint32_t body_offset;
  // COMMON only.
  uint32_t payload_offset;
  uint32_t payload_len;
  VorEndpointConnKey conn_key;
};

// Checks a received tunnel message of recv_len bytes (the UDP payload) and fills *info.
// On failure returns false with the reason in error_str (TUNNEL_MSG_ERROR_STR_LEN bytes).
// Never reads outside [msg, msg + recv_len).
bool tunnel_msg_parse_check_is_valid(const uint8_t* msg, uint32_t recv_len, TunnelMsgParseInfo* info,
                                     char* error_str);

// The piece of a fragment list that failed the check: [begin, end) within the payload,
// its header included, and its two flags.
struct TunnelFragBadPiece {
  uint32_t begin;
  uint32_t end;
  uint32_t is_first_frag;
  uint32_t is_last_frag;
};

// Checks the piece list of a fragmented COMMON payload.  On failure returns false with the
// offending piece and a fixed text ("empty", "overflow", "incompleted last", "invalid first",
// "invalid middle", "invalid last").
bool tunnel_frags_is_valid(const uint8_t* frags, uint32_t frags_len, TunnelFragBadPiece* bad,
                           const char** error);

// Writes the ENCODE body's FECHeader.
void fec_header_fill(FECHeader* h, uint16_t group_id, uint8_t send_common_num, uint8_t send_encode_num,
                     uint16_t loss_pm, uint8_t alg, uint8_t encode_id);
