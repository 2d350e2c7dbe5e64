// FragUp and FragDown over explicit ticks: the framing rules, the round trip with both
// algorithms, losses, and the mended faults (empty fragmented message, 16-bit tick interval,
// long caches, send ticks far ahead).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "VorEndpoint/FragDown.h"
#include "VorEndpoint/FragUp.h"
#include "endpoint_test_util.h"

using namespace endpoint_test;

namespace {

const VorEndpointConnKey kKey{1, 2, 5};

struct Up {
  FragUp up;
  explicit Up(FragAlg alg, uint32_t cache_us = 2000) {
    FragUpConfig config{{alg, cache_us}, "conns[1,2,5].up"};
    EXPECT_TRUE(frag_up_config_is_valid(&config));
    frag_up_construct(&up, &config);
  }
  ~Up() { frag_up_destruct(&up); }
  void add(Packet* p) { list_add_tail(&p->list, &up.packets); }
  std::vector<Packet*> drive(tick32_t now, bool* is_cache = nullptr) {
    struct list_head out;
    INIT_LIST_HEAD(&out);
    bool cache = false;
    frag_up_out_try_cache(&up, &out, now, &cache);
    if (is_cache != nullptr) *is_cache = cache;
    return take_all(&out);
  }
};

struct Down {
  FragDown down;
  Down() {
    FragDownConfig config{kKey};
    EXPECT_TRUE(frag_down_config_is_valid(&config));
    EXPECT_TRUE(frag_down_construct(&down, &config));
  }
  ~Down() { frag_down_destruct(&down); }
  // The messages in order, as the reorder module would release them (stamps with no
  // expected transit: the send tick is the generate tick).
  std::vector<Packet*> in(const std::vector<Packet*>& msgs, tick32_t now = 0) {
    struct list_head in, out;
    INIT_LIST_HEAD(&in);
    INIT_LIST_HEAD(&out);
    for (Packet* m : msgs) {
      m->generate_tick = common_msg_hdr_get_generate_tick_100us(m->common_msg_hdr);
      m->reduce_tick = 0;
      m->expected_transit_tick_reduce_end = 0;
    }
    put_all(msgs, &in);
    frag_down_in(&down, &in, &out, now);
    return take_all(&out);
  }
};

// The receiver's copies of the sender's messages; each must pass the wire check.
std::vector<Packet*> to_wire(const std::vector<Packet*>& msgs, tick32_t recv_tick) {
  std::vector<Packet*> out;
  for (Packet* m : msgs) {
    std::string error;
    Packet* w = wire_copy(m, recv_tick, &error);
    EXPECT_NE(w, nullptr) << error;
    if (w != nullptr) out.push_back(w);
  }
  return out;
}

const TunnelPayloadFragHdr* piece_at(const Packet* msg, uint32_t off) {
  return reinterpret_cast<const TunnelPayloadFragHdr*>(msg->raw_payload + off);
}

// Piece lengths of a message; empty for a whole payload.
std::vector<uint32_t> pieces(const Packet* msg) {
  std::vector<uint32_t> out;
  if (!common_msg_hdr_get_is_frag(msg->common_msg_hdr)) return out;
  for (uint32_t off = 0; off < msg->raw_payload_len;) {
    const uint32_t n = tunnel_payload_frag_hdr_get_payload_len(piece_at(msg, off));
    out.push_back(n);
    off += 4 + n;
  }
  return out;
}

// Which payloads (by order of their first byte on the wire) each message carries a part of.
std::vector<std::set<uint32_t>> payloads_per_message(const std::vector<Packet*>& msgs) {
  std::vector<std::set<uint32_t>> out;
  int64_t current = -1;
  for (const Packet* m : msgs) {
    std::set<uint32_t> s;
    if (!common_msg_hdr_get_is_frag(m->common_msg_hdr)) {
      s.insert(static_cast<uint32_t>(++current));
    } else {
      for (uint32_t off = 0; off < m->raw_payload_len;) {
        const auto* h = piece_at(m, off);
        if (tunnel_payload_frag_hdr_get_is_first_frag(h)) ++current;
        s.insert(static_cast<uint32_t>(current));
        off += 4 + tunnel_payload_frag_hdr_get_payload_len(h);
      }
    }
    out.push_back(s);
  }
  return out;
}

struct Sent {
  uint32_t len;
  tick32_t generate_tick;
};

// Feeds `num` payloads of random sizes in random batches through FragUp, one drive per tick.
std::vector<Packet*> frame_random(FragAlg alg, uint32_t num, uint32_t seed, std::vector<Sent>* sent,
                                  tick32_t start = 1000, seq32_t first_seq = 0) {
  Up up(alg);
  up.up.common_seq = first_seq;
  std::mt19937 rng(seed);
  std::vector<Packet*> msgs;
  tick32_t now = start;
  uint32_t index = 0;
  while (index < num) {
    const uint32_t batch = std::uniform_int_distribution<uint32_t>(0, 6)(rng);
    for (uint32_t i = 0; i < batch && index < num; i++, index++) {
      const uint32_t len = std::uniform_int_distribution<uint32_t>(20, 1550)(rng);
      sent->push_back({len, now});
      up.add(make_payload(kKey, index, len, now, now));
    }
    for (Packet* m : up.drive(now)) msgs.push_back(m);
    now += std::uniform_int_distribution<uint32_t>(1, 5)(rng);
  }
  for (int i = 0; i < 30; i++, now++) {
    for (Packet* m : up.drive(now)) msgs.push_back(m);
  }
  EXPECT_EQ(up.up.last_frag_packet, nullptr);
  return msgs;
}

class FragRoundTrip : public ::testing::TestWithParam<FragAlg> {};

TEST_P(FragRoundTrip, EveryPayloadArrivesWholeAndInOrder) {
  on_worker([] {
    std::vector<Sent> sent;
    const seq32_t first_seq = 0xFFFFFF00u;  // the sequence numbers wrap on the way
    std::vector<Packet*> msgs = frame_random(GetParam(), 3000, 7, &sent, 0xFFFFF000u, first_seq);
    for (size_t i = 0; i < msgs.size(); i++) {
      ASSERT_EQ(common_msg_hdr_get_seq(msgs[i]->common_msg_hdr), static_cast<seq32_t>(first_seq + i));
      ASSERT_LE(msgs[i]->raw_payload_len, FRAG_MSG_CONTENT_MAX);
      ASSERT_TRUE(packet_common_msg_is_valid(msgs[i]));
    }
    std::vector<Packet*> wire = to_wire(msgs, 5);
    delete_all(&msgs);
    Down down;
    std::vector<Packet*> payloads = down.in(wire);
    ASSERT_EQ(payloads.size(), sent.size());
    for (uint32_t i = 0; i < payloads.size(); i++) {
      ASSERT_TRUE(payload_is_intact(payloads[i], i, sent[i].len)) << "payload " << i;
      // The router reads the headers in place: every payload starts aligned for them.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(payloads[i]->raw_payload) % FRAG_DOWN_PAYLOAD_ALIGN, 0u) << "payload " << i;
      EXPECT_EQ(payloads[i]->generate_tick, sent[i].generate_tick) << "payload " << i;
      EXPECT_EQ(payloads[i]->expected_send_tick_100us, sent[i].generate_tick);
    }
    EXPECT_EQ(down.down.stats.repeat + down.down.stats.clean + down.down.stats.invalid, 0u);
    delete_all(&payloads);
  });
}

TEST_P(FragRoundTrip, ALostMessageLosesExactlyThePayloadsItCarries) {
  on_worker([] {
    std::vector<Sent> sent;
    std::vector<Packet*> msgs = frame_random(GetParam(), 400, 11, &sent);
    const auto carried = payloads_per_message(msgs);
    std::mt19937 rng(3);
    for (int round = 0; round < 25; round++) {
      const size_t lost = std::uniform_int_distribution<size_t>(0, msgs.size() - 1)(rng);
      std::vector<Packet*> kept;
      for (size_t i = 0; i < msgs.size(); i++) {
        if (i != lost) kept.push_back(msgs[i]);
      }
      std::vector<Packet*> wire = to_wire(kept, 5);
      Down down;
      std::vector<Packet*> payloads = down.in(wire);
      std::vector<uint32_t> got, want;
      for (Packet* p : payloads) {
        got.push_back(payload_index(p));
        EXPECT_TRUE(payload_is_intact(p, payload_index(p), sent[payload_index(p)].len));
      }
      for (uint32_t i = 0; i < sent.size(); i++) {
        if (!carried[lost].count(i)) want.push_back(i);
      }
      EXPECT_EQ(got, want) << "lost message " << lost;
      delete_all(&payloads);
    }
    delete_all(&msgs);
  });
}

INSTANTIATE_TEST_SUITE_P(Algs, FragRoundTrip, ::testing::Values(FRAG_DIVIDE_BIG_CONCAT_SMALL, FRAG_DIVIDE_BIG));

TEST(FragUp, FramingEdgeCases) {
  on_worker([] {
    {  // A 1324-byte payload travels whole; 1325 bytes are divided 663 + 662 by DIVIDE_BIG.
      Up up(FRAG_DIVIDE_BIG);
      up.add(make_payload(kKey, 0, 1324, 10, 10));
      up.add(make_payload(kKey, 1, 1325, 10, 10));
      auto out = up.drive(10);
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(pieces(out[0]), std::vector<uint32_t>{});
      EXPECT_EQ(out[0]->tunnel_msg_len, 1324u + 28);
      EXPECT_EQ(pieces(out[1]), std::vector<uint32_t>{663});
      EXPECT_EQ(pieces(out[2]), std::vector<uint32_t>{662});
      delete_all(&out);
    }
    {  // With CONCAT_SMALL 1325 bytes go as 1320 and 5, the 5-byte piece opening a message.
      Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL);
      up.add(make_payload(kKey, 1, 1325, 10, 10));
      bool is_cache = false;
      auto out = up.drive(10, &is_cache);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(pieces(out[0]), std::vector<uint32_t>{1320});
      EXPECT_TRUE(is_cache);
      auto later = up.drive(30, &is_cache);
      ASSERT_EQ(later.size(), 1u);
      EXPECT_EQ(pieces(later[0]), std::vector<uint32_t>{5});
      EXPECT_FALSE(is_cache);
      delete_all(&out);
      delete_all(&later);
    }
    {  // Two 600-byte payloads join (604, 1208) and leave when the cache time passes; a third
       // one does not fit and puts 112 bytes into the open message.
      Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL);
      up.add(make_payload(kKey, 0, 600, 10, 10));
      up.add(make_payload(kKey, 1, 600, 10, 10));
      bool is_cache = false;
      EXPECT_TRUE(up.drive(10, &is_cache).empty());
      EXPECT_TRUE(is_cache);
      EXPECT_EQ(up.up.last_frag_packet->raw_payload_len, 1208u);
      EXPECT_TRUE(up.drive(29, &is_cache).empty());  // 19 ticks old, cache 20
      up.add(make_payload(kKey, 2, 600, 29, 29));
      auto out = up.drive(29, &is_cache);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(pieces(out[0]), (std::vector<uint32_t>{600, 600, 112}));
      EXPECT_TRUE(is_cache);  // the 488-byte rest opened a new message
      EXPECT_EQ(up.up.last_frag_packet->raw_payload_len, 488u + 4);
      auto last = up.drive(49, &is_cache);
      ASSERT_EQ(last.size(), 1u);
      EXPECT_EQ(pieces(last[0]), std::vector<uint32_t>{488});
      delete_all(&out);
      delete_all(&last);
    }
    {  // A single small payload with nothing else waiting goes whole at once.
      Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL);
      up.add(make_payload(kKey, 0, 100, 10, 10));
      bool is_cache = true;
      auto out = up.drive(10, &is_cache);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_FALSE(common_msg_hdr_get_is_frag(out[0]->common_msg_hdr));
      EXPECT_FALSE(is_cache);
      delete_all(&out);
    }
    {  // cache_us 0 sends the open message in the drive that opened it.
      Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL, 0);
      up.add(make_payload(kKey, 0, 100, 10, 10));
      up.add(make_payload(kKey, 1, 100, 10, 10));
      auto out = up.drive(10);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(pieces(out[0]), (std::vector<uint32_t>{100, 100}));
      delete_all(&out);
    }
    {  // The header fields of a message.
      Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL);
      up.up.common_seq = 77;
      up.add(make_payload({258, 7, 63}, 0, 100, 1234, 10));
      auto out = up.drive(10);
      ASSERT_EQ(out.size(), 1u);
      const CommonMsgHdr* h = out[0]->common_msg_hdr;
      EXPECT_EQ(common_msg_hdr_get_src_dev_id(h), 258);
      EXPECT_EQ(common_msg_hdr_get_dst_dev_id(h), 7);
      EXPECT_EQ(common_msg_hdr_get_conn_id(h), 63);
      EXPECT_EQ(common_msg_hdr_get_seq(h), 77u);
      EXPECT_EQ(common_msg_hdr_get_generate_tick_100us(h), 1234u);
      EXPECT_EQ(common_msg_hdr_get_group_id(h), 0);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(out[0]->tunnel_msg_hdr) + 12, reinterpret_cast<const uint8_t*>(h));
      EXPECT_EQ(up.up.common_seq, 78u);
      delete_all(&out);
    }
  });
}

// A payload near the end of its buffer never opens a concatenation message (the joined
// payloads would be written past the buffer): it travels whole.
TEST(FragUp, PayloadNearTheBufferEndOpensNoMessage) {
  on_worker([] {
    Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL);
    Packet* near_end = make_payload(kKey, 0, 100, 10, 10);
    near_end->raw_payload = near_end->buf + PACKET_BUF_SIZE - 200;
    up.add(near_end);
    up.add(make_payload(kKey, 1, 100, 10, 10));
    up.add(make_payload(kKey, 2, 100, 10, 10));
    auto out = up.drive(10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(common_msg_hdr_get_is_frag(out[0]->common_msg_hdr));
    EXPECT_EQ(up.up.last_frag_packet->raw_payload_len, 2u * 104);
    delete_all(&out);
  });
}

TEST(FragUp, CacheTicksRoundUpWithoutOverflow) {
  const struct {
    uint32_t cache_us, ticks;
  } cases[] = {{0, 0}, {1, 1}, {100, 1}, {150, 2}, {2000, 20}, {4294967295u, 42949673u}};
  for (const auto& c : cases) {
    FragUp up;
    FragUpConfig config{{FRAG_DIVIDE_BIG_CONCAT_SMALL, c.cache_us}, "p"};
    frag_up_construct(&up, &config);
    EXPECT_EQ(up.cache_100us, c.ticks) << c.cache_us;
  }
}

// A joined payload's tick interval against the opener: 0 when earlier, clamped to 16 bits
// instead of wrapping when a long cache lets it grow past 6.5 s.
TEST(FragUp, TickIntervalIsClampedTo16Bits) {
  on_worker([] {
    const struct {
      int32_t delta;
      uint32_t interval;
    } cases[] = {{-5, 0}, {0, 0}, {300, 300}, {65535, 65535}, {70000, 65535}};
    for (const auto& c : cases) {
      Up up(FRAG_DIVIDE_BIG_CONCAT_SMALL, 4000000000u);
      const tick32_t g = 0xFFFFFF00u;
      up.add(make_payload(kKey, 0, 100, g, 10));
      up.add(make_payload(kKey, 1, 100, g + c.delta, 10));
      up.add(make_payload(kKey, 2, 1200, g, 10));  // does not fit: closes the message
      auto out = up.drive(10);
      ASSERT_GE(out.size(), 1u);
      const auto* second = piece_at(out[0], 4 + 100);
      EXPECT_TRUE(tunnel_payload_frag_hdr_get_is_tick_interval(second));
      EXPECT_EQ(tunnel_payload_frag_hdr_get_tick_interval(second), c.interval) << c.delta;
      std::vector<Packet*> wire = to_wire({out[0]}, 5);
      Down down;
      auto payloads = down.in(wire, g + 65535);
      ASSERT_EQ(payloads.size(), 2u);
      EXPECT_EQ(payloads[1]->generate_tick, g + c.interval);
      delete_all(&payloads);
      delete_all(&out);
    }
  });
}

// A COMMON message with is_frag and a payload of n bytes at the receiver, built by hand
// (the wire check refuses some of these; the reassembly must too).
Packet* raw_frag_msg(const std::vector<uint8_t>& area, seq32_t seq) {
  Packet* p = packet_new();
  auto* hdr = reinterpret_cast<CommonMsgHdr*>(p->buf + 100);
  memset(hdr, 0, sizeof(*hdr));
  common_msg_hdr_set_src_dev_id(hdr, kKey.src);
  common_msg_hdr_set_dst_dev_id(hdr, kKey.dst);
  common_msg_hdr_set_conn_id(hdr, kKey.conn_id);
  common_msg_hdr_set_is_frag(hdr, 1);
  common_msg_hdr_set_seq(hdr, seq);
  p->common_msg_hdr = hdr;
  p->raw_payload = p->buf + 116;
  p->raw_payload_len = static_cast<uint32_t>(area.size());
  if (!area.empty()) memcpy(p->raw_payload, area.data(), area.size());
  p->conn_key = kKey;
  p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
  return p;
}

std::vector<uint8_t> piece(uint16_t id, uint32_t len, bool first, bool last, uint8_t fill, bool tick = false) {
  TunnelPayloadFragHdr h{};
  tunnel_payload_frag_hdr_set_id(&h, id);
  tunnel_payload_frag_hdr_set_payload_len(&h, static_cast<uint16_t>(len));
  tunnel_payload_frag_hdr_set_is_first_frag(&h, first);
  tunnel_payload_frag_hdr_set_is_last_frag(&h, last);
  tunnel_payload_frag_hdr_set_is_tick_interval(&h, tick);
  std::vector<uint8_t> out(4 + len, fill);
  for (size_t i = 0; i < sizeof(h.bytes); i++) out[i] = h.bytes[i];
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FragDown, ReassemblyLimitsRepeatsAndCleans) {
  on_worker([] {
    {  // Pieces of 1320, 200 and 31 bytes (1551) are discarded; 1320, 200, 30 (1550) delivered.
      Down down;
      auto out = down.in({raw_frag_msg(piece(9, 1320, true, false, 1), 10),
                          raw_frag_msg(piece(9, 200, false, false, 2), 11),
                          raw_frag_msg(piece(9, 31, false, true, 3), 12)});
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(down.down.stats.invalid, 1u);
      out = down.in({raw_frag_msg(piece(10, 1320, true, false, 1), 13),
                     raw_frag_msg(piece(10, 200, false, false, 2), 14),
                     raw_frag_msg(piece(10, 30, false, true, 3), 15)});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]->raw_payload_len, 1550u);
      EXPECT_EQ(out[0]->raw_payload[0], 1);
      EXPECT_EQ(out[0]->raw_payload[1320], 2);
      EXPECT_EQ(out[0]->raw_payload[1549], 3);
      EXPECT_EQ(down.down.last_frag_id, 10);
      delete_all(&out);
    }
    {  // A repeated piece is dropped; a first piece after the collection's start cleans it.
      Down down;
      auto out = down.in({raw_frag_msg(piece(4, 100, true, false, 1), 20),
                          raw_frag_msg(piece(4, 100, true, false, 1), 20)});
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(down.down.stats.repeat, 1u);
      out = down.in({raw_frag_msg(piece(4, 50, true, false, 7), 22), raw_frag_msg(piece(4, 60, false, true, 8), 23)});
      EXPECT_EQ(down.down.stats.clean, 1u);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]->raw_payload_len, 110u);
      EXPECT_EQ(out[0]->raw_payload[0], 7);
      delete_all(&out);
    }
    {  // A joined message of three whole payloads: the opener keeps the message's tick and
       // moves last_frag_id, the others get the tick plus their interval.
      Down down;
      Packet* m = raw_frag_msg(cat({piece(3, 40, true, true, 1), piece(25, 30, true, true, 2, true),
                                    piece(70, 20, true, true, 3, true)}),
                               5);
      common_msg_hdr_set_generate_tick_100us(m->common_msg_hdr, 1000);
      auto out = down.in({m});
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(out[0]->generate_tick, 1000u);
      EXPECT_EQ(out[1]->generate_tick, 1025u);
      EXPECT_EQ(out[2]->generate_tick, 1070u);
      EXPECT_EQ((std::vector<uint32_t>{out[0]->raw_payload_len, out[1]->raw_payload_len, out[2]->raw_payload_len}),
                (std::vector<uint32_t>{40, 30, 20}));
      EXPECT_EQ(out[2]->raw_payload[0], 3);
      EXPECT_EQ(down.down.last_frag_id, 3);
      delete_all(&out);
    }
  });
}

// Payloads leave in the order of their pieces, aligned, with their ticks, whichever piece
// stays in its message: here the aligned first payload of a joined message stays (the last
// one would have to move) and the others are copied out; a divided payload whose first
// piece sits unaligned in its message is moved once, before the rest is joined behind it.
TEST(FragDown, JoinedMessageKeepsAnAlignedPayloadInPlace) {
  on_worker([] {
    Down down;
    Packet* m1 = raw_frag_msg(piece(4, 101, true, false, 2), 40);
    memmove(m1->raw_payload + 1, m1->raw_payload, m1->raw_payload_len);  // content one byte off
    m1->raw_payload += 1;
    common_msg_hdr_set_generate_tick_100us(m1->common_msg_hdr, 990);
    Packet* m2 = raw_frag_msg(cat({piece(5, 40, true, true, 1), piece(4, 50, false, true, 3),
                                   piece(7, 31, true, true, 5, true)}),
                              41);
    common_msg_hdr_set_generate_tick_100us(m2->common_msg_hdr, 1000);
    auto out = down.in({m1, m2});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], m2);  // the first payload was not copied
    EXPECT_EQ(out[1], m1);  // the reassembly stays in the first piece's packet
    const std::vector<uint32_t> lens{40, 151, 31};
    const std::vector<tick32_t> ticks{1000, 1000, 1007};
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i]->raw_payload_len, lens[i]) << i;
      EXPECT_EQ(out[i]->generate_tick, ticks[i]) << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(out[i]->raw_payload) % FRAG_DOWN_PAYLOAD_ALIGN, 0u) << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(out[0]->raw_payload, out[0]->raw_payload + 40), std::vector<uint8_t>(40, 1));
    std::vector<uint8_t> joined(151, 3);
    std::fill_n(joined.begin(), 101, 2);
    EXPECT_EQ(std::vector<uint8_t>(out[1]->raw_payload, out[1]->raw_payload + 151), joined);
    EXPECT_EQ(std::vector<uint8_t>(out[2]->raw_payload, out[2]->raw_payload + 31), std::vector<uint8_t>(31, 5));
    EXPECT_EQ(down.down.last_frag_id, 4);
    EXPECT_EQ(down.down.stats.invalid + down.down.stats.invalid_msg + down.down.stats.clean, 0u);
    delete_all(&out);
  });
}

// A reassembly that would not fit behind the first piece in its packet is discarded rather
// than written past the buffer.
TEST(FragDown, ReassemblyStaysInsideTheFirstBuffer) {
  on_worker([] {
    Down down;
    Packet* first = raw_frag_msg(piece(6, 1000, true, false, 1), 30);
    // Move the message so that its piece ends 40 bytes before the buffer's end.
    uint8_t* at = first->buf + PACKET_BUF_SIZE - 1004 - 40;
    memmove(at, first->raw_payload, 1004);
    memmove(at - 16, first->common_msg_hdr, 16);
    first->common_msg_hdr = reinterpret_cast<CommonMsgHdr*>(at - 16);
    first->raw_payload = at;
    auto out = down.in({first, raw_frag_msg(piece(6, 300, false, true, 2), 31)});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(down.down.stats.invalid, 1u);
  });
}

// A fragmented message without a single piece (or with a piece that runs past its end) is
// refused instead of being taken for a payload.
TEST(FragDown, FragmentedMessageWithoutAPieceIsRefused) {
  on_worker([] {
    Down down;
    std::vector<uint8_t> overflow = piece(1, 50, true, true, 1);
    overflow.resize(30);
    auto out = down.in({raw_frag_msg({}, 1), raw_frag_msg({1, 2}, 2), raw_frag_msg(overflow, 3)});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(down.down.stats.invalid_msg, 3u);
    // A good message afterwards still goes through.
    out = down.in({raw_frag_msg(piece(2, 50, true, true, 1), 4)});
    EXPECT_EQ(out.size(), 1u);
    delete_all(&out);
  });
}

// Arbitrary piece lists (any flags, few fragment ids, lengths that may run past the area,
// nearby and repeated numbers): nothing is read or written outside a buffer, every payload
// delivered stays within 1550 bytes, and held pieces are freed with the module.
TEST(FragDown, ArbitraryPiecesStayInBounds) {
  on_worker([] {
    std::mt19937 rng(21);
    for (int round = 0; round < 20; round++) {
      Down down;
      for (int i = 0; i < 2000; i++) {
        std::vector<uint8_t> area;
        const int pieces_num = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int k = 0; k < pieces_num; k++) {
          const uint32_t len = std::uniform_int_distribution<uint32_t>(0, 700)(rng);
          const uint32_t r = rng();
          auto pc = piece(static_cast<uint16_t>(r % 5), len, r & 0x100, r & 0x200, static_cast<uint8_t>(k), r & 0x400);
          if ((r & 0xF000) == 0) pc.resize(pc.size() / 2);  // runs past the area
          area.insert(area.end(), pc.begin(), pc.end());
        }
        if (area.size() > FRAG_MSG_CONTENT_MAX) area.resize(FRAG_MSG_CONTENT_MAX);
        auto out = down.in({raw_frag_msg(area, 1000 + i / 2 + std::uniform_int_distribution<int>(0, 3)(rng))});
        for (Packet* p : out) EXPECT_LE(p->raw_payload_len, FRAG_REASSEMBLED_PAYLOAD_MAX);
        delete_all(&out);
      }
    }
  });
}

TEST(FragDown, ExpectedSendTick) {
  // g, b, e, r, x -> send tick
  const struct {
    tick32_t g, b, e;
    uint32_t r;
    tick32_t x, want;
  } cases[] = {
      {1000, 900, 1028, 0, 50, 1050},   // no reduction
      {800, 900, 1028, 10, 50, 860},    // before the reduction: x + r
      {900, 900, 1028, 10, 50, 960},    // at its start: x + r
      {964, 900, 1028, 10, 50, 1019},   // half way: x + ceil(r / 2)
      {1028, 900, 1028, 10, 50, 1078},  // at its end: x
      {2000, 900, 1028, 10, 50, 2050},  // after it: x
      {0xFFFFFFF0u, 0xFFFFFF80u, 0, 128, 5, 0xFFFFFFF0u + 5 + 16},  // across the wrap
  };
  for (const auto& c : cases) {
    Packet p{};
    p.generate_tick = c.g;
    p.generate_tick_reduce_begin = c.b;
    p.generate_tick_reduce_end = c.e;
    p.reduce_tick = c.r;
    p.expected_transit_tick_reduce_end = c.x;
    EXPECT_EQ(frag_down_expected_send_tick(&p), c.want) << c.g;
  }
}

// A send tick more than 1 s ahead of now is pulled back to now + 1 s (and counted); 1 s
// ahead is kept.
TEST(FragDown, SendTickFarAheadIsClamped) {
  on_worker([] {
    Down down;
    const tick32_t now = 0xFFFFF000u;
    std::vector<Packet*> msgs;
    for (uint32_t x : {10000u, 10001u, 600000u}) {
      Packet* m = raw_frag_msg(piece(static_cast<uint16_t>(x), 40, true, true, 1), x);
      common_msg_hdr_set_generate_tick_100us(m->common_msg_hdr, now);
      msgs.push_back(m);
    }
    struct list_head in, out;
    INIT_LIST_HEAD(&in);
    INIT_LIST_HEAD(&out);
    for (size_t i = 0; i < msgs.size(); i++) {
      msgs[i]->generate_tick = now;
      msgs[i]->reduce_tick = 0;
      msgs[i]->expected_transit_tick_reduce_end = i == 0 ? 10000 : i == 1 ? 10001 : 600000;
    }
    put_all(msgs, &in);
    frag_down_in(&down.down, &in, &out, now);
    auto payloads = take_all(&out);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0]->expected_send_tick_100us, now + 10000);
    EXPECT_EQ(payloads[1]->expected_send_tick_100us, now + 10000);
    EXPECT_EQ(payloads[2]->expected_send_tick_100us, now + 10000);
    EXPECT_EQ(down.down.stats.send_ahead, 2u);
    delete_all(&payloads);
  });
}

}  // namespace
