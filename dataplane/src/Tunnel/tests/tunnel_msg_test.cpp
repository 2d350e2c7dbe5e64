/*
 * Builds tunnel messages in memory, runs them through tunnel_msg_parse_check_is_valid, and
 * compares each written layout byte for byte. Small builders make a body, then message() puts the
 * tunnel header in front with a length that matches, so a case breaks just the rule it is about.
 * The table from cases() pairs such messages with the exact error text, or none, and one test
 * walks it. The remaining tests skip the table: they call the writers, setters and readers
 * directly and compare the result with hex text, where multi-byte numbers stand low byte first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Tunnel/GroupRecvInfo.h"
#include "Tunnel/GroupSendInfo.h"
#include "Tunnel/TunnelKey.h"
#include "Tunnel/TunnelMsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns hex text into bytes, two digits per byte in the order written, so "3c00" gives 0x3c, 0x00.
// Spaces only group fields for the reader and may stand only between whole pairs, because two
// characters are taken at once.
Bytes hex(const char* s) {
  Bytes out;
  for (size_t i = 0; s[i] != 0;) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(s + i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A whole tunnel message: header (prevhop 7, tick 0x11223344, tunnel 5) plus body.
Bytes message(TunnelMsgType type, uint32_t type_ver, const Bytes& body) {
  // The size covers header and body, and the same size goes into the header's len field. A COMMON
  // message with 10 payload bytes gets 12 + 16 + 10 = 38. Tests that need a wrong length change it
  // afterwards.
  Bytes m(TUNNEL_MSG_HDR_LEN + body.size());
  tunnel_msg_hdr_fill(reinterpret_cast<TunnelMsgHdr*>(m.data()), type, m.size(), 5, type_ver, 7, 0x11223344);
  std::copy(body.begin(), body.end(), m.begin() + TUNNEL_MSG_HDR_LEN);
  return m;
}

// One fragment inside a COMMON payload: its data length and the two flags the parser checks
// against the piece's position. The flags are free to contradict the position, which is what the
// failing cases use.
struct Piece {
  uint32_t len;
  bool first;
  bool last;
};

// Lays the pieces end to end, each as a 4-byte header plus len filler bytes. Lengths 10, 19 and 10
// therefore cover [0, 14), [14, 37) and [37, 51), the ranges that the expected error texts quote.
Bytes frag_list(const std::vector<Piece>& pieces) {
  Bytes out;
  for (const auto& p : pieces) {
    TunnelPayloadFragHdr h{};
    tunnel_payload_frag_hdr_set_id(&h, 9);
    tunnel_payload_frag_hdr_set_payload_len(&h, static_cast<uint16_t>(p.len));
    tunnel_payload_frag_hdr_set_is_first_frag(&h, p.first);
    tunnel_payload_frag_hdr_set_is_last_frag(&h, p.last);
    out.insert(out.end(), h.bytes, h.bytes + 4);
    out.insert(out.end(), p.len, 0xAB);
  }
  return out;
}

// Body of a COMMON message: 16 header bytes, then the payload. Header fields that are not set here
// stay zero because the vector starts zeroed. The ids are not checked, so callers can pass equal
// or zero devices to provoke an error.
Bytes common_body(uint16_t src, uint16_t dst, uint8_t conn_id, bool is_frag, const Bytes& payload) {
  Bytes b(COMMON_MSG_HDR_LEN + payload.size());
  std::copy(payload.begin(), payload.end(), b.begin() + COMMON_MSG_HDR_LEN);
  auto* c = reinterpret_cast<CommonMsgHdr*>(b.data());
  common_msg_hdr_set_src_dev_id(c, src);
  common_msg_hdr_set_dst_dev_id(c, dst);
  common_msg_hdr_set_conn_id(c, conn_id);
  common_msg_hdr_set_is_frag(c, is_frag);
  return b;
}

// Unfragmented message on the valid connection [1,2,3]; the whole message is payload_len + 28
// bytes long.
Bytes common(uint32_t payload_len) { return message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(1, 2, 3, false, Bytes(payload_len, 0x45))); }

// Same connection as common(), but with is_frag set, so the parser reads the payload as a list of
// pieces and applies the piece rules.
Bytes common_frags(const std::vector<Piece>& pieces) {
  return message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(1, 2, 3, true, frag_list(pieces)));
}

// Overwrites one byte of a finished message and leaves everything else, the len field included, as
// it was. The message is taken by value, so the caller's copy is not touched. Offsets count from
// the tunnel header: 0 holds the header length nibble, 1 the type, 5 the type version, 6 and 7
// prevhop.
Bytes with(Bytes m, size_t off, uint8_t v) {
  m[off] = v;
  return m;
}

// The version selects both the body layout and the type_ver in the header, so the two agree. A V0
// body has no room for the encode numbers; they reach the wire only with V1.
Bytes group_send(GroupSendMsgVer ver, uint8_t common_num, uint32_t common_bytes, uint8_t encode_num,
                 uint32_t encode_bytes) {
  GroupSendInfo info{0x1234, common_num, common_bytes, 1000, encode_num, encode_bytes, 2000, 3000};
  Bytes b(ver == GROUP_SEND_MSG_V1 ? GROUP_SEND_MSG_V1_LEN : GROUP_SEND_MSG_V0_LEN);
  group_send_msg_write(b.data(), ver, &info);
  return message(TUNNEL_MSG_TYPE_GROUP_SEND, ver, b);
}

// The V0 answer repeats the sender's counts next to the receiver's, which lets the parser compare
// them within one message. The body ends in one 4-byte transit tick per received message: with
// recv_num 2 the total is 12 + 32 + 8 = 52 bytes.
Bytes group_recv_v0(uint8_t send_num, uint32_t send_bytes, uint8_t recv_num, uint32_t recv_bytes,
                    uint32_t recv_speed = 100) {
  GroupSendInfo send{0x22, send_num, send_bytes, 50, 0, 0, 0, 0};
  GroupRecvInfo recv{};
  recv.group_id = 0x22;
  recv.common_num = recv_num;
  recv.common_bytes = recv_bytes;
  recv.common_speed = recv_speed;
  // Must hold recv_num entries, since the writer gets only a pointer and copies as many ticks as
  // recv.common_num says.
  std::vector<uint32_t> transit(recv_num, 10);
  Bytes b(GROUP_RECV_MSG_V0_LEN + 4 * recv_num);
  group_recv_msg_v0_write(reinterpret_cast<GroupRecvMsgV0*>(b.data()), &send, &recv, 10, transit.data());
  return message(TUNNEL_MSG_TYPE_GROUP_RECV, GROUP_RECV_MSG_V0, b);
}

// The V1 body has a fixed size, whatever the counts are. Fields not passed in stay zero, and the
// cases that use this builder vary just the number and byte pairs.
Bytes group_recv_v1(uint8_t common_num, uint32_t common_bytes, uint8_t encode_num, uint32_t encode_bytes,
                    uint8_t decode_num, uint32_t decode_bytes) {
  GroupRecvInfo r{};
  r.common_num = common_num;
  r.common_bytes = common_bytes;
  r.encode_num = encode_num;
  r.encode_bytes = encode_bytes;
  r.decode_num = decode_num;
  r.decode_bytes = decode_bytes;
  Bytes b(GROUP_RECV_MSG_V1_LEN);
  group_recv_msg_v1_write(reinterpret_cast<GroupRecvMsgV1*>(b.data()), &r);
  return message(TUNNEL_MSG_TYPE_GROUP_RECV, GROUP_RECV_MSG_V1, b);
}

// Body of an ENCODE message: the 8-byte FEC header and parity_len filler bytes. With both headers
// taking 20 bytes, parity_len 0 gives a message of exactly 20 bytes, which the parser refuses
// because it wants at least one parity byte.
Bytes encode(uint8_t common_num, uint8_t encode_num, uint16_t loss_pm, uint8_t alg, uint8_t encode_id,
             uint32_t parity_len = 100) {
  Bytes b(FEC_HEADER_LEN + parity_len, 0x5A);
  fec_header_fill(reinterpret_cast<FECHeader*>(b.data()), 0x77, common_num, encode_num, loss_pm, alg, encode_id);
  return message(TUNNEL_MSG_TYPE_ENCODE, 0, b);
}

// One row of the table: a message and the verdict expected for it. The name appears in the failure
// output through SCOPED_TRACE.
struct Case {
  const char* name;
  Bytes msg;
  const char* error;  // nullptr: valid
  // Added to the real size to get the length reported as received, so a row can disagree with the
  // header's len without changing the message: 38 bytes with -1 are reported as 37.
  int32_t recv_len_delta = 0;
};

// Many rows come in pairs on both sides of a limit, so a limit that moves by one fails a row. The
// parser reports one error per message, so a row must satisfy the rules checked before its own, or
// it would get another text.
std::vector<Case> cases() {
  const auto m1372 = common(1324);  // 1352 bytes: the largest COMMON
  // Both headers of an ENCODE message take 20 bytes, so this parity length fills the message to
  // exactly TUNNEL_MSG_MAX_LEN, 1372. The next one is a byte longer and must fail. ENCODE is used
  // because COMMON payloads have a lower limit of their own.
  Bytes enc1372 = encode(4, 2, 10, 3, 1, TUNNEL_MSG_MAX_LEN - 20);
  Bytes enc1373 = encode(4, 2, 10, 3, 1, TUNNEL_MSG_MAX_LEN - 19);
  // Byte totals in the GROUP rows are limited to 1400 per counted message: two messages may report
  // 2800 bytes but not 2801. In the fragment rows the first of several pieces needs the last flag,
  // the final one needs the first flag, and a middle one needs both flags and at least 20 data
  // bytes; a lone piece may carry any flags.
  return {
      // Header rules, in the order the check applies them.
      {"too short for a header", Bytes{0x30, 1, 8, 0}, "invalid TunnelMsgHdr::len (8, 4)"},
      {"type 0", with(common(10), 1, 0), "invalid TunnelMsgHdr::type 0"},
      {"type 5", with(common(10), 1, 5), "invalid TunnelMsgHdr::type 5"},
      {"len one above received", common(10), "invalid TunnelMsgHdr::len (38, 37)", -1},
      {"len one below received", common(10), "invalid TunnelMsgHdr::len (38, 39)", +1},
      {"1372 bytes pass the length rule", enc1372, nullptr},
      {"1373 bytes", enc1373, "invalid TunnelMsgHdr::len (1373, 1373)"},
      {"header_len_per_b32 4", with(common(10), 0, 0x40),
       "invalid TunnelMsgHdr::len (38, 38), header_len_per_b32 4"},
      {"header_len_per_b32 2", with(common(10), 0, 0x20),
       "invalid TunnelMsgHdr::len (38, 38), header_len_per_b32 2"},
      {"ver nibble is ignored", with(common(10), 0, 0x3F), nullptr},
      {"prevhop 0 on COMMON", with(with(common(10), 6, 0), 7, 0), "invalid TunnelMsgHdr::prevhop_dev_id 0"},
      {"prevhop 0 on GROUP_SEND", with(with(group_send(GROUP_SEND_MSG_V0, 1, 100, 0, 0), 6, 0), 7, 0),
       "invalid TunnelMsgHdr::prevhop_dev_id 0"},
      // COMMON.
      {"COMMON 1-byte payload", common(1), nullptr},
      {"COMMON 1324-byte payload", m1372, nullptr},
      {"COMMON 1325-byte payload", common(1325), "invalid CommonMsg payload_len 1325"},
      {"COMMON 1344-byte payload (1372 total)", common(1344), "invalid CommonMsg payload_len 1344"},
      {"COMMON empty payload", common(0), "invalid CommonMsg payload_len 0"},
      {"COMMON body cut short", message(TUNNEL_MSG_TYPE_COMMON, 0, Bytes(15, 1)), "invalid TunnelMsgHdr::len 27 < 28"},
      {"COMMON src == dst", message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(4, 4, 9, false, Bytes(5, 0))),
       "invalid CommonMsgHdr conns[4,4,9]"},
      {"COMMON src 0", message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(0, 4, 1, false, Bytes(5, 0))),
       "invalid CommonMsgHdr conns[0,4,1]"},
      {"COMMON dst 0", message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(4, 0, 63, false, Bytes(5, 0))),
       "invalid CommonMsgHdr conns[4,0,63]"},
      // Fragment pieces.
      {"frag one piece, any flags", common_frags({{30, false, false}}), nullptr},
      {"frag one piece of 0 bytes", common_frags({{0, true, true}}), nullptr},
      {"frag three, middle 20", common_frags({{10, false, true}, {20, true, true}, {10, true, false}}), nullptr},
      {"frag three, middle 19", common_frags({{10, false, true}, {19, true, true}, {10, true, false}}),
       "invalid middle frag [14, 37), frags_len 51, is_first_frag 1, is_last_frag 1"},
      {"frag middle without first flag", common_frags({{10, false, true}, {20, false, true}, {10, true, false}}),
       "invalid middle frag [14, 38), frags_len 52, is_first_frag 0, is_last_frag 1"},
      {"frag first without last flag", common_frags({{10, true, false}, {10, true, false}}),
       "invalid first frag [0, 14), frags_len 28, is_first_frag 1, is_last_frag 0"},
      {"frag last without first flag", common_frags({{10, false, true}, {10, false, true}}),
       "invalid last frag [14, 28), frags_len 28, is_first_frag 0, is_last_frag 1"},
      {"frag piece past the end",
       message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(1, 2, 3, true, [] {
                 // The piece header still promises 10 bytes, so the piece ends at 14 while only 13
                 // bytes are there. message() computes len from the shortened body, so the length
                 // rule passes and the piece check is reached.
                 Bytes f = frag_list({{10, true, true}});
                 f.pop_back();
                 return f;
               }())),
       "overflow frag [0, 14), frags_len 13, is_first_frag 1, is_last_frag 1"},
      {"frag 4 bytes left after a piece",
       message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(1, 2, 3, true, [] {
                 // The piece ends at 14 of 18, leaving exactly 4 bytes: enough for another piece
                 // header but with no data after it. The error names the piece before the leftover
                 // bytes, not the leftover itself.
                 Bytes f = frag_list({{10, false, true}});
                 f.insert(f.end(), 4, 0);
                 return f;
               }())),
       "incompleted last frag [0, 14), frags_len 18, is_first_frag 0, is_last_frag 1"},
      {"frag payload shorter than a piece header",
       message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(1, 2, 3, true, Bytes(3, 0))),
       "overflow frag [0, 4), frags_len 3, is_first_frag 0, is_last_frag 0"},
      {"fragmented COMMON without pieces", message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(1, 2, 3, true, {})),
       "invalid CommonMsg payload_len 0"},
      // GROUP_SEND.
      {"GROUP_SEND V0", group_send(GROUP_SEND_MSG_V0, 2, 2800, 0, 0), nullptr},
      {"GROUP_SEND V1", group_send(GROUP_SEND_MSG_V1, 2, 2800, 1, 1400), nullptr},
      {"GROUP_SEND version 2", with(group_send(GROUP_SEND_MSG_V1, 2, 2800, 1, 1400), 5, 2),
       "invalid GroupSendMsgVer 2"},
      {"GROUP_SEND V0 bytes above 1400 per message", group_send(GROUP_SEND_MSG_V0, 2, 2801, 0, 0),
       "invalid GroupSendMsg"},
      {"GROUP_SEND V1 encode bytes above 1400 per message", group_send(GROUP_SEND_MSG_V1, 2, 2800, 1, 1401),
       "invalid GroupSendMsg"},
      {"GROUP_SEND V1 body cut short",
       [] {
         // Cutting one byte makes 35 of the 36 that V1 needs. The len field has to be lowered as
         // well; otherwise the comparison with the received length would fail first and give a
         // different text.
         Bytes m = group_send(GROUP_SEND_MSG_V1, 2, 2800, 1, 1400);
         m.resize(m.size() - 1);
         tunnel_msg_hdr_set_len(reinterpret_cast<TunnelMsgHdr*>(m.data()), m.size());
         return m;
       }(),
       "invalid TunnelMsgHdr::len 35 < 36"},
      // GROUP_RECV.
      {"GROUP_RECV V0", group_recv_v0(3, 3000, 2, 2000), nullptr},
      {"GROUP_RECV V0 more received than sent", group_recv_v0(2, 3000, 3, 2000), "invalid GroupRecvMsg"},
      {"GROUP_RECV V0 more bytes received than sent", group_recv_v0(3, 1000, 2, 2000), "invalid GroupRecvMsg"},
      {"GROUP_RECV V0 send bytes above 1400 per message", group_recv_v0(2, 2801, 2, 2000), "invalid GroupRecvMsg"},
      {"GROUP_RECV V0 recv bytes above 1400 per message", group_recv_v0(3, 4000, 2, 2801), "invalid GroupRecvMsg"},
      {"GROUP_RECV V0 recv speed 2^31", group_recv_v0(3, 3000, 2, 2000, 0x80000000u), "invalid GroupRecvMsg"},
      {"GROUP_RECV V0 transit ticks missing",
       [] {
         // Drops one of the two transit ticks while the body still counts two received messages.
         // The required length is derived from that count, 12 + 32 + 2 * 4 = 52, and 48 bytes are
         // left.
         Bytes m = group_recv_v0(3, 3000, 2, 2000);
         m.resize(m.size() - 4);
         tunnel_msg_hdr_set_len(reinterpret_cast<TunnelMsgHdr*>(m.data()), m.size());
         return m;
       }(),
       "invalid TunnelMsgHdr::len 48 < 52"},
      {"GROUP_RECV V1", group_recv_v1(3, 4200, 2, 2800, 2, 2800), nullptr},
      {"GROUP_RECV V1 common bytes above 1400 per message", group_recv_v1(3, 4201, 2, 2800, 2, 2800),
       "invalid GroupRecvMsg"},
      {"GROUP_RECV V1 encode bytes above 1400 per message", group_recv_v1(3, 4200, 2, 2801, 2, 2800),
       "invalid GroupRecvMsg"},
      {"GROUP_RECV V1 more decoded than encode received", group_recv_v1(3, 4200, 1, 1400, 2, 1400),
       "invalid GroupRecvMsg"},
      {"GROUP_RECV V1 more decoded bytes than encode bytes", group_recv_v1(3, 4200, 2, 1400, 1, 1401),
       "invalid GroupRecvMsg"},
      {"GROUP_RECV version 3", with(group_recv_v1(3, 4200, 2, 2800, 2, 2800), 5, 3), "invalid GroupRecvMsgVer 3"},
      // ENCODE.
      {"ENCODE", encode(4, 2, 10, 3, 1), nullptr},
      {"ENCODE without parity", encode(4, 2, 10, 3, 1, 0), "invalid TunnelMsgHdr::len 20 <= 20"},
      {"ENCODE encode_id == send_encode_num", encode(4, 2, 10, 3, 2), "invalid FECHeader"},
      {"ENCODE loss_pm 0", encode(4, 2, 0, 3, 1), "invalid FECHeader"},
      {"ENCODE loss_pm 999", encode(4, 2, 999, 3, 1), nullptr},
      {"ENCODE loss_pm 1000", encode(4, 2, 1000, 3, 1), "invalid FECHeader"},
      {"ENCODE alg 0", encode(4, 2, 10, 0, 1), "invalid FECHeader"},
      {"ENCODE alg 5", encode(4, 2, 10, 5, 1), "invalid FECHeader"},
      {"ENCODE no commons", encode(0, 2, 10, 3, 1), "invalid FECHeader"},
      {"ENCODE no parities", encode(4, 0, 10, 3, 0), "invalid FECHeader"},
  };
}

// Runs each row in its own trace scope and goes on after a failure, so one run shows every broken
// rule. Texts are compared whole, which makes changing an error message in the parser a change to
// this table too.
TEST(TunnelMsg, EveryRuleAndErrorText) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A known start value, so that a refusal which writes no text shows up as "untouched" in the
    // comparison rather than as random bytes.
    char err[TUNNEL_MSG_ERROR_STR_LEN] = "untouched";
    TunnelMsgParseInfo info;
    // The sum is done in signed numbers so that a delta of -1 subtracts, then goes back to the
    // unsigned type the parser takes.
    const uint32_t recv_len = static_cast<uint32_t>(static_cast<int32_t>(c.msg.size()) + c.recv_len_delta);
    Bytes buf = c.msg;
    // With a positive delta the parser is told of more bytes than the message has, so the copy
    // grows by zero bytes to cover them. It never shrinks: with -1 the last byte stays in memory
    // but is not reported.
    buf.resize(std::max<size_t>(buf.size(), recv_len));
    const bool ok = tunnel_msg_parse_check_is_valid(buf.data(), recv_len, &info, err);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << err;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(err, c.error);
    }
  }
}

// Checks the fields handed on after a successful parse, using a different value for each id so
// that swapped fields would be noticed.
TEST(TunnelMsg, ParseFillsWhatTheReceiverNeeds) {
  Bytes m = message(TUNNEL_MSG_TYPE_COMMON, 0, common_body(300, 400, 63, false, Bytes(20, 1)));
  // The tuple id shares byte 5 with the type version. Setting all four of its bits shows that they
  // do not leak into type_ver, which must still read 0 below.
  tunnel_msg_hdr_set_tuple_id(reinterpret_cast<TunnelMsgHdr*>(m.data()), 15);
  TunnelMsgParseInfo info;
  char err[TUNNEL_MSG_ERROR_STR_LEN];
  ASSERT_TRUE(tunnel_msg_parse_check_is_valid(m.data(), m.size(), &info, err)) << err;
  EXPECT_EQ(info.type, TUNNEL_MSG_TYPE_COMMON);
  EXPECT_EQ(info.tunnel_id, 5u);
  EXPECT_EQ(info.type_ver, 0u);
  EXPECT_EQ(info.peer_dev_id, 7u);
  EXPECT_EQ(info.body_offset, 12u);
  // Counted from the start of the message: 12 header bytes plus the 16 of the COMMON header.
  EXPECT_EQ(info.payload_offset, 28u);
  EXPECT_EQ(info.payload_len, 20u);
  EXPECT_EQ(info.conn_key.src, 300u);
  EXPECT_EQ(info.conn_key.dst, 400u);
  EXPECT_EQ(info.conn_key.conn_id, 63u);

  // Reuses the same info, so the type and version must be overwritten by the second parse and not
  // left over from the COMMON message.
  Bytes g = group_recv_v1(3, 4200, 2, 2800, 2, 2800);
  ASSERT_TRUE(tunnel_msg_parse_check_is_valid(g.data(), g.size(), &info, err)) << err;
  EXPECT_EQ(info.type, TUNNEL_MSG_TYPE_GROUP_RECV);
  EXPECT_EQ(info.type_ver, 1u);
}

// Byte-for-byte layouts of every message part.
TEST(TunnelMsg, HeaderBytes) {
  TunnelMsgHdr h;
  // Filled with a pattern first, so a byte that tunnel_msg_hdr_fill forgets to write shows up as
  // ee in the comparison.
  memset(&h, 0xEE, sizeof(h));
  // Two arguments are too wide on purpose: tunnel 0x1A5 is cut to the byte a5, and type version
  // 0x11 to the nibble 1. The extra bits must not spill into the tuple id, the upper nibble of
  // byte 5.
  tunnel_msg_hdr_fill(&h, TUNNEL_MSG_TYPE_GROUP_RECV, 60, 0x1A5, 0x11, 0xBEEF, 0x01020304);
  EXPECT_EQ(Bytes(h.bytes, h.bytes + 12), hex("30 03 3c00 a5 01 efbe 04030201"));
  tunnel_msg_hdr_set_tuple_id(&h, 0xC);
  EXPECT_EQ(h.bytes[5], 0xC1);
  EXPECT_EQ(tunnel_msg_hdr_get_type_ver(&h), 1u);
  EXPECT_EQ(tunnel_msg_hdr_get_tuple_id(&h), 0xCu);
  EXPECT_EQ(tunnel_msg_hdr_get_len(&h), 60u);
  EXPECT_EQ(tunnel_msg_hdr_get_prevhop_dev_id(&h), 0xBEEFu);
  EXPECT_EQ(tunnel_msg_hdr_get_send_tick_100us(&h), 0x01020304u);
  EXPECT_EQ(tunnel_msg_hdr_header_len(&h), 12u);
}

// Several fields share a byte here, so the test sets and clears them in turn and checks that the
// neighbours keep their bits.
TEST(TunnelMsg, CommonAndFragBytes) {
  CommonMsgHdr c{};
  common_msg_hdr_set_src_dev_id(&c, 0x0102);
  common_msg_hdr_set_dst_dev_id(&c, 0x0304);
  common_msg_hdr_set_group_id(&c, 0xFFFE);
  common_msg_hdr_set_common_id(&c, 254);
  common_msg_hdr_set_conn_id(&c, 0x2A);
  common_msg_hdr_set_is_bypass_fec(&c, 1);
  common_msg_hdr_set_seq(&c, 0xA0B0C0D0);
  common_msg_hdr_set_generate_tick_100us(&c, 7);
  // Byte 7 packs the connection id into the low six bits, with 0x40 for bypass_fec and 0x80 for
  // is_frag: 0x2A | 0x40 = 6a. Adding is_frag gives EA, and clearing bypass_fec then gives AA.
  EXPECT_EQ(Bytes(c.bytes, c.bytes + 16), hex("0201 0403 feff fe 6a d0c0b0a0 07000000"));
  common_msg_hdr_set_is_frag(&c, 1);
  EXPECT_EQ(c.bytes[7], 0xEA);
  common_msg_hdr_set_is_bypass_fec(&c, 0);
  EXPECT_EQ(c.bytes[7], 0xAA);
  EXPECT_EQ(common_msg_hdr_get_conn_id(&c), 0x2Au);
  EXPECT_EQ(common_msg_hdr_get_is_frag(&c), 1u);

  TunnelPayloadFragHdr f{};
  tunnel_payload_frag_hdr_set_tick_interval(&f, 0x1234);
  tunnel_payload_frag_hdr_set_payload_len(&f, 2047);
  tunnel_payload_frag_hdr_set_is_tick_interval(&f, 1);
  tunnel_payload_frag_hdr_set_is_last_frag(&f, 1);
  // The length has 11 bits: the low eight in byte 2 and the top three in the low bits of byte 3.
  // 2047 fills them all, giving ff and 7; the two flags add 0xA0, hence a7.
  EXPECT_EQ(Bytes(f.bytes, f.bytes + 4), hex("3412 ff a7"));
  // A smaller length over the full one must clear the old bits and keep the flags: 0x102 leaves 02
  // and 1, and the first flag adds 0x40, so a7 becomes e1.
  tunnel_payload_frag_hdr_set_payload_len(&f, 0x102);
  tunnel_payload_frag_hdr_set_is_first_frag(&f, 1);
  EXPECT_EQ(Bytes(f.bytes, f.bytes + 4), hex("3412 02 e1"));
  EXPECT_EQ(tunnel_payload_frag_hdr_get_payload_len(&f), 0x102u);
}

// V1 must survive a write and a read unchanged, while V0 keeps only the common part.
TEST(TunnelMsg, GroupSendBytesAndInfo) {
  GroupSendInfo in{0xABCD, 200, 0x11111111, 0x22222222, 9, 0x33333333, 0x44444444, 0x55555555};
  Bytes v1(24);
  group_send_msg_write(v1.data(), GROUP_SEND_MSG_V1, &in);
  EXPECT_EQ(v1, hex("cdab c8 09 11111111 22222222 33333333 44444444 55555555"));
  GroupSendInfo out = group_send_info_from_body(v1.data(), GROUP_SEND_MSG_V1);
  EXPECT_EQ(in, out);
  EXPECT_EQ(group_send_msg_group_id_from_body(v1.data(), GROUP_SEND_MSG_V1), 0xABCDu);
  // An unknown version yields group id 0 instead of reading the body by a guessed layout.
  EXPECT_EQ(group_send_msg_group_id_from_body(v1.data(), 2), 0u);

  Bytes v0(12);
  group_send_msg_write(v0.data(), GROUP_SEND_MSG_V0, &in);
  EXPECT_EQ(v0, hex("cdab c8 00 11111111 22222222"));
  // V0 carries a single speed, so the reader uses it both as common_speed and as the total speed;
  // the 0x55555555 put in is lost. The encode fields read as zero.
  out = group_send_info_from_body(v0.data(), GROUP_SEND_MSG_V0);
  EXPECT_EQ(out.group_id, 0xABCDu);
  EXPECT_EQ(out.common_num, 200u);
  EXPECT_EQ(out.common_bytes, 0x11111111u);
  EXPECT_EQ(out.common_speed, 0x22222222u);
  EXPECT_EQ(out.encode_num, 0u);
  EXPECT_EQ(out.encode_bytes, 0u);
  EXPECT_EQ(out.encode_speed, 0u);
  EXPECT_EQ(out.speed, 0x22222222u);
  // These lengths include the 12-byte tunnel header, unlike the 12 and 24 byte bodies written
  // above.
  EXPECT_EQ(group_send_msg_len(GROUP_SEND_MSG_V0), 24u);
  EXPECT_EQ(group_send_msg_len(GROUP_SEND_MSG_V1), 36u);
  EXPECT_EQ(group_recv_msg_ver_from_send(GROUP_SEND_MSG_V0), GROUP_RECV_MSG_V0);
  EXPECT_EQ(group_recv_msg_ver_from_send(GROUP_SEND_MSG_V1), GROUP_RECV_MSG_V1);
}

TEST(TunnelMsg, GroupRecvV1BytesAndInfo) {
  GroupRecvInfo in{};
  in.group_id = 0x0102;
  in.common_num = 3;
  in.encode_num = 4;
  in.decode_num = 5;
  in.delay_tick = 0x00056789;  // cut to 16 bits on the wire
  in.last_send_tick = 0x0A;
  in.max_transit_tick = 0x0B;
  in.min_transit_tick = 0x0C;
  in.common_bytes = 0x0D;
  in.common_speed = 0x0E;
  in.encode_bytes = 0x0F;
  in.encode_speed = 0x10;
  in.decode_bytes = 0x11;
  in.decode_speed = 0x12;
  in.speed = 0x13;
  // The pattern shows that the writer also clears the unused byte after the three counts, which
  // must come out as 00.
  Bytes b(48, 0xEE);
  group_recv_msg_v1_write(reinterpret_cast<GroupRecvMsgV1*>(b.data()), &in);
  EXPECT_EQ(b, hex("0201 03 04 05 00 8967 0a000000 0b000000 0c000000 0d000000 0e000000 0f000000 10000000 "
                   "11000000 12000000 13000000"));
  GroupRecvInfo out = group_recv_info_from_body(b.data(), GROUP_RECV_MSG_V1);
  // The expected value is cut the same way before comparing, since 0x56789 goes out as 0x6789 and
  // the upper bits cannot come back.
  in.delay_tick = 0x6789;
  EXPECT_EQ(in, out);
  // The count of 200 adds nothing, because V1 has no list of ticks: 12 + 48 = 60.
  EXPECT_EQ(group_recv_msg_len(GROUP_RECV_MSG_V1, 200), 60u);
}

TEST(TunnelMsg, GroupRecvV0BytesAndInfo) {
  GroupSendInfo send{0x0102, 4, 0x100, 0x200, 0, 0, 0, 0};
  GroupRecvInfo recv{};
  recv.group_id = 0x0102;
  recv.common_num = 3;
  recv.common_bytes = 0x80;
  recv.common_speed = 0x300;
  recv.delay_tick = 0x40;
  recv.last_send_tick = 0xFFFFFFF0;
  // Transit ticks around the wrap: by wrap-around order the smallest is 0xFFFFFFFE (-2) and
  // the largest 5.
  const uint32_t transit[3] = {5, 0xFFFFFFFE, 0};
  Bytes b(32 + 12);
  // Sender and receiver values alternate in the result: counts 4 and 3, bytes 0x100 and 0x80,
  // speeds 0x200 and 0x300. The ticks follow the 32 fixed bytes in the order given, unsorted.
  group_recv_msg_v0_write(reinterpret_cast<GroupRecvMsgV0*>(b.data()), &send, &recv, 1, transit);
  EXPECT_EQ(b, hex("0201 04 03 00010000 80000000 00020000 00030000 40000000 f0ffffff 01000000 "
                   "05000000 feffffff 00000000"));
  // The smallest and largest transit ticks are not stored in V0; the reader has to find them in
  // the list. A plain unsigned comparison would give 0 and 0xFFFFFFFE here instead of 0xFFFFFFFE
  // and 5.
  GroupRecvInfo out = group_recv_info_from_body(b.data(), GROUP_RECV_MSG_V0);
  EXPECT_EQ(out.group_id, 0x0102u);
  EXPECT_EQ(out.common_num, 3u);
  EXPECT_EQ(out.common_bytes, 0x80u);
  EXPECT_EQ(out.common_speed, 0x300u);
  EXPECT_EQ(out.speed, 0x300u);
  EXPECT_EQ(out.delay_tick, 0x40u);
  EXPECT_EQ(out.last_send_tick, 0xFFFFFFF0u);
  EXPECT_EQ(out.min_transit_tick, 0xFFFFFFFEu);
  EXPECT_EQ(out.max_transit_tick, 5u);
  // V0 has no place for encode or decode results, so the reader must return them as zero.
  EXPECT_EQ(out.encode_num + out.encode_bytes + out.encode_speed + out.decode_num + out.decode_bytes +
                out.decode_speed,
            0u);
  // The count matters for V0: 12 + 32 + 3 * 4 = 56.
  EXPECT_EQ(group_recv_msg_len(GROUP_RECV_MSG_V0, 3), 56u);
}

TEST(TunnelMsg, FECHeaderBytes) {
  // Not initialised, so all eight bytes compared below have to come from fec_header_fill. Loss 999
  // is 0x3E7 and needs two bytes, e7 03.
  FECHeader f;
  fec_header_fill(&f, 0x0A0B, 12, 3, 999, 4, 2);
  EXPECT_EQ(Bytes(f.bytes, f.bytes + 8), hex("0b0a 0c 03 e703 04 02"));
  EXPECT_EQ(fec_header_get_loss_pm(&f), 999u);
}

// Pins the text forms that error messages such as "conns[4,4,9]" contain, and the hash values.
TEST(TunnelMsg, KeysAsText) {
  VorEndpointConnKey k{65535, 1, 63};
  char s[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  EXPECT_STREQ(vor_endpoint_conn_key_to_str(&k, s, sizeof(s)), "conns[65535,1,63]");
  // The hash equals the sum of the three fields, 65535 + 1 + 63, and is not cut to 16 bits. Keys
  // with equal sums collide, so a lookup must still compare the keys themselves.
  EXPECT_EQ(vor_endpoint_conn_key_hash(&k), 65599u);
  EXPECT_TRUE(vor_endpoint_conn_key_is_valid(&k));
  // 63 is the highest valid connection id, because the COMMON header has six bits for it.
  k.conn_id = 64;
  EXPECT_FALSE(vor_endpoint_conn_key_is_valid(&k));

  TunnelKey t{1, 65535, 255};
  char ts[64];
  EXPECT_STREQ(tunnel_key_to_str(&t, ts, sizeof(ts)), "tunnels[1,65535,255]");
  EXPECT_EQ(tunnel_key_hash(&t), 65791u);
  TunnelPeerKey pk{7, 8};
  EXPECT_STREQ(tunnel_peer_key_to_str(&pk, ts, sizeof(ts)), "peers[7,8]");
  EXPECT_EQ(tunnel_peer_key_hash(&pk), 15u);
}

}  // namespace
