// The FEC encoder and decoder of a tunnel on a running worker pool: group settings by loss
// class, parity lengths, byte-exact rebuilding, and the checks on what a peer sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "Tunnel/FECDecoder.h"
#include "Tunnel/FECEncoder.h"
#include "common/FlowController2.h"
#include "common/Packet.h"
#include "common/time_utils.h"

namespace {

void run_trampoline(void* object) { (*static_cast<std::function<void()>*>(object))(); }
// The callback points at fn, which lives in this frame, so the call has to wait until the worker
// has run it. An ASSERT inside fn returns from fn alone, not from the test.
void on_worker(std::function<void()> fn) {
  Callback cb{&fn, run_trampoline};
  thread_pool_add_sync(&g_thread_pool, cb);
}

class PoolEnv : public ::testing::Environment {
 public:
  // The pool is constructed first and destructed last, so the other modules exist only while it
  // does.
  void SetUp() override {
    ThreadPoolConfig config{2};
    thread_pool_global_construct(&config);
    flow_controller2_global_construct();
    packet_global_construct();
    fec_decoder_global_construct();
  }
  void TearDown() override {
    fec_decoder_global_destruct();
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv);

// Shared by the COMMON headers and the encoder's argument, so messages and parity belong to the
// same tunnel.
const TunnelKey kKey{1, 2, 3};

// A COMMON packet of `len` bytes with seeded contents behind a valid header.
Packet* new_common(uint32_t len, uint32_t common_id, uint32_t seed) {
  Packet* p = packet_new();
  p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
  p->tunnel_msg_type_ver = 0;
  p->tunnel_msg_len = len;
  p->tunnel_id = kKey.tunnel_id;
  // The header is filled from the packet fields set above, so they must come first. The random
  // bytes then start behind it and leave it intact.
  packet_fill_tunnel_msg_hdr(p, kKey.dev_id);
  auto* bytes = reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr);
  std::mt19937 rng(seed);
  for (uint32_t i = TUNNEL_MSG_HDR_LEN; i < len; i++) bytes[i] = static_cast<uint8_t>(rng());
  p->common_msg_hdr = reinterpret_cast<CommonMsgHdr*>(bytes + TUNNEL_MSG_HDR_LEN);
  // Written after the random fill, which would otherwise overwrite the id.
  common_msg_hdr_set_common_id(p->common_msg_hdr, common_id);
  return p;
}

// Runs a group of COMMON messages of the given lengths through an encoder at loss_pm.
struct Group {
  // Both vectors hold owning pointers without a destructor to release them; a group must be passed
  // to free_group exactly once.
  std::vector<Packet*> commons;
  std::vector<Packet*> parity;
  GroupSendInfo info{};
};

// Feeds the messages under ids 0 to n-1, then has the encoder append its parity to a list and
// record the totals in g.info. The messages remain the group's and must stay alive until the
// encoding is done.
Group encode_group(const std::vector<uint32_t>& lens, uint32_t loss_pm) {
  Group g;
  FECEncoder enc;
  fec_encoder_construct(&enc, loss_pm);
  g.info.group_id = 0x1234;
  for (uint32_t i = 0; i < lens.size(); i++) {
    Packet* p = new_common(lens[i], i, 100 + i);
    fec_encoder_in_common(&enc, p, i);
    // Counted by the caller, not the encoder, and must match the number of messages fed in before
    // encode_send is given the info.
    g.info.common_num++;
    g.commons.push_back(p);
  }
  struct list_head out;
  INIT_LIST_HEAD(&out);
  FECEncoderSendArg arg{"t", kKey, 5, &g.info};
  fec_encoder_encode_send(&enc, &arg, loss_pm, &out);
  while (!list_empty(&out)) {
    Packet* p = list_entry(out.next, Packet, list);
    list_del(&p->list);
    g.parity.push_back(p);
  }
  fec_encoder_destruct(&enc);
  return g;
}

void free_group(Group& g) {
  for (Packet* p : g.commons) packet_delete(p);
  for (Packet* p : g.parity) packet_delete(p);
}

TEST(TunnelFec, ClassesAtTheEdgesTurnEncodingOff) {
  on_worker([] {
    // 0 and 301 per mille lie just outside the range that gets parity. With encoding off, a group
    // may hold up to 255 messages.
    for (uint32_t pm : {0u, 301u, 1000u}) {
      FECEncoder enc;
      fec_encoder_construct(&enc, pm);
      EXPECT_FALSE(enc.enable_encode) << pm;
      EXPECT_EQ(enc.max_common_num, 255u);
      fec_encoder_destruct(&enc);
    }
    FECEncoder enc;
    fec_encoder_construct(&enc, 40);
    EXPECT_TRUE(enc.enable_encode);
    EXPECT_EQ(enc.max_common_num, fec_get_max_common_num_by_loss_pm(FEC_LOSS_PM_40));
    fec_encoder_destruct(&enc);
  });
}

TEST(TunnelFec, ParityAsLongAsTheLongestMessage) {
  on_worker([] {
    // The longest message has 300 bytes, so each parity is 320: a 300-byte block plus 20 bytes of
    // its own. The 100 and 200 byte messages do not shorten it.
    Group g = encode_group({100, 300, 200}, 40);
    ASSERT_FALSE(g.parity.empty());
    EXPECT_EQ(g.info.encode_num, g.parity.size());
    for (uint32_t j = 0; j < g.parity.size(); j++) {
      Packet* p = g.parity[j];
      EXPECT_EQ(p->tunnel_msg_len, 320u);
      EXPECT_EQ(tunnel_msg_hdr_get_len(p->tunnel_msg_hdr), 320u);
      EXPECT_EQ(tunnel_msg_hdr_get_type(p->tunnel_msg_hdr), TUNNEL_MSG_TYPE_ENCODE);
      EXPECT_EQ(tunnel_msg_hdr_get_tuple_id(p->tunnel_msg_hdr), 5u);
      EXPECT_EQ(fec_header_get_encode_id(p->fec_header), j);
      EXPECT_EQ(fec_header_get_group_id(p->fec_header), 0x1234u);
      EXPECT_EQ(fec_header_get_send_common_num(p->fec_header), 3u);
      char err[TUNNEL_MSG_ERROR_STR_LEN];
      EXPECT_TRUE(packet_parse_check_is_valid(p, err)) << err;
    }
    // The byte count charges 28 bytes on top of each parity's message length, so 348 per parity.
    EXPECT_EQ(g.info.encode_bytes, g.parity.size() * (320u + 28u));
    free_group(g);
  });
}

TEST(TunnelFec, EmptyGroupSendsNoParity) {
  on_worker([] {
    // No message means no block length to encode. Nothing is allocated for the group, so it needs
    // no free_group.
    Group g = encode_group({}, 40);
    EXPECT_TRUE(g.parity.empty());
    EXPECT_EQ(g.info.encode_num, 0u);
  });
}

// Decodes group g with the COMMON messages in `lost` missing; returns the rebuilt packets
// by common_id (null where none).
std::vector<Packet*> decode(Group& g, const std::vector<uint32_t>& lost, uint32_t parities, FECDecoder* dec,
                            bool* is_decoded) {
  // The decoder is constructed here but left loaded, so that the caller can inspect it; the caller
  // must reset it before freeing the group.
  fec_decoder_construct(dec);
  std::vector<Packet*> rebuilt(g.commons.size(), nullptr);
  struct list_head out;
  INIT_LIST_HEAD(&out);
  uint32_t encode_num = 0;
  for (uint32_t i = 0; i < g.commons.size(); i++) {
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    EXPECT_EQ(fec_decoder_in_common(dec, g.commons[i], i), FEC_DECODER_TAKEN);
    // Tried after every arrival, as a receiver would. With encode_num still 0 there is no parity
    // yet to rebuild from.
    fec_decoder_try_decode(dec, encode_num, "t", g.info.group_id, &out);
  }
  for (uint32_t j = 0; j < parities && j < g.parity.size(); j++) {
    bool is_new = false;
    // An accepted parity passes to the decoder, so it gets a shallow copy and the group keeps its
    // own for free_group. COMMON packets are handed over directly and still freed by the group.
    EXPECT_EQ(fec_decoder_in_encode(dec, packet_shallow_copy(g.parity[j]), &is_new), FEC_DECODER_TAKEN);
    // A parity the decoder already holds does not raise the count, since it adds no information
    // for the decode.
    encode_num += is_new;
    fec_decoder_try_decode(dec, encode_num, "t", g.info.group_id, &out);
  }
  *is_decoded = dec->is_decoded;
  while (!list_empty(&out)) {
    Packet* p = list_entry(out.next, Packet, list);
    list_del(&p->list);
    uint32_t id = common_msg_hdr_get_common_id(
        reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN));
    EXPECT_EQ(rebuilt[id], nullptr);
    rebuilt[id] = p;
  }
  return rebuilt;
}

TEST(TunnelFec, RebuildsLostMessagesByteExact) {
  on_worker([] {
    std::vector<uint32_t> lens;
    // Gives lengths from 60 to 1219 bytes; the two lost messages have 243 and 1097, so both must
    // be cut back from the longer block to their own length.
    for (uint32_t i = 0; i < 20; i++) lens.push_back(60 + 61 * i % 1300);
    Group g = encode_group(lens, 100);
    // Two lost messages need at least two parities, and the decode below gets exactly that
    // minimum.
    ASSERT_GE(g.parity.size(), 2u);
    FECDecoder dec;
    bool is_decoded = false;
    auto rebuilt = decode(g, {3, 17}, 2, &dec, &is_decoded);
    EXPECT_TRUE(is_decoded);
    for (uint32_t i = 0; i < lens.size(); i++) {
      if (i != 3 && i != 17) {
        EXPECT_EQ(rebuilt[i], nullptr);
        continue;
      }
      ASSERT_NE(rebuilt[i], nullptr);
      EXPECT_EQ(rebuilt[i]->tunnel_msg_len, lens[i]);
      // The comparison starts at the tunnel header, so the header must be rebuilt exactly as well
      // as the body.
      EXPECT_EQ(memcmp(rebuilt[i]->tunnel_msg_hdr, g.commons[i]->tunnel_msg_hdr, lens[i]), 0);
      packet_delete(rebuilt[i]);
    }
    fec_decoder_reset(&dec);
    EXPECT_TRUE(fec_decoder_is_valid_reset_just_now(&dec));
    free_group(g);
  });
}

TEST(TunnelFec, AllPresentNeverDecodes) {
  on_worker([] {
    Group g = encode_group({100, 200, 300, 400}, 100);
    FECDecoder dec;
    // Starts as true, so the check below proves that decode reported false.
    bool is_decoded = true;
    auto rebuilt = decode(g, {}, 8, &dec, &is_decoded);
    EXPECT_FALSE(is_decoded);
    for (Packet* p : rebuilt) EXPECT_EQ(p, nullptr);
    fec_decoder_reset(&dec);
    free_group(g);
  });
}

// Later ENCODE messages must agree with the task the first one fixed.
TEST(TunnelFec, DisagreeingEncodeIsRefused) {
  on_worker([] {
    // Group a fixes a task of three messages in 300-byte blocks; b and c each differ from it in
    // one respect only.
    Group a = encode_group({100, 200, 300}, 100);
    Group b = encode_group({100, 200, 300, 120}, 100);  // another common_num
    Group c = encode_group({100, 200, 500}, 100);       // another block length
    FECDecoder dec;
    fec_decoder_construct(&dec);
    bool is_new = false;
    ASSERT_EQ(fec_decoder_in_encode(&dec, packet_shallow_copy(a.parity[0]), &is_new), FEC_DECODER_TAKEN);
    EXPECT_TRUE(is_new);
    for (Packet* other : {b.parity[0], c.parity[0]}) {
      Packet* p = packet_shallow_copy(other);
      EXPECT_EQ(fec_decoder_in_encode(&dec, p, &is_new), FEC_DECODER_REFUSE_TASK);
      // A refused packet stays with the caller, unlike an accepted one.
      packet_delete(p);
    }
    // A task that is not in the encode table never reaches the code.
    Packet* forged = packet_copy(a.parity[0]);
    fec_header_set_send_encode_num(forged->fec_header, 200);
    // Clears the task fixed by group a, so the refusal that follows is due to the count of 200
    // itself and not to disagreement with a.
    fec_decoder_reset(&dec);
    EXPECT_EQ(fec_decoder_in_encode(&dec, forged, &is_new), FEC_DECODER_REFUSE_TASK);
    packet_delete(forged);
    fec_decoder_reset(&dec);
    free_group(a);
    free_group(b);
    free_group(c);
  });
}

TEST(TunnelFec, CommonIdsAtOrAboveTheCountAreRefused) {
  on_worker([] {
    Group g = encode_group({100, 200, 300}, 100);
    FECDecoder dec;
    fec_decoder_construct(&dec);
    bool is_new = false;
    // The parity goes in first because it fixes the limits tested below: ids 0 to 2 and blocks of
    // 300 bytes.
    ASSERT_EQ(fec_decoder_in_encode(&dec, packet_shallow_copy(g.parity[0]), &is_new), FEC_DECODER_TAKEN);
    Packet* extra = new_common(100, 3, 7);
    EXPECT_EQ(fec_decoder_in_common(&dec, extra, 3), FEC_DECODER_REFUSE_COMMON_ID);
    EXPECT_EQ(fec_decoder_in_common(&dec, extra, 254), FEC_DECODER_REFUSE_COMMON_ID);
    Packet* longer = new_common(400, 1, 8);  // longer than the 300-byte blocks
    // Id 1 is within the count, so the length alone causes this refusal.
    EXPECT_EQ(fec_decoder_in_common(&dec, longer, 1), FEC_DECODER_REFUSE_LEN);
    EXPECT_EQ(dec.common_datas_num, 0u);
    packet_delete(extra);
    packet_delete(longer);
    fec_decoder_reset(&dec);
    free_group(g);
  });
}

// A copy that arrived before the ENCODE and does not fit its task stops the decode, and a
// decode that did not happen leaves the group open for another try.
TEST(TunnelFec, CopyThatDoesNotFitLeavesTheGroupUndecoded) {
  on_worker([] {
    Group g = encode_group({100, 200, 300}, 100);
    FECDecoder dec;
    fec_decoder_construct(&dec);
    Packet* longer = new_common(400, 0, 9);
    // Accepted because no ENCODE has arrived yet, so there is no block length to hold it against.
    ASSERT_EQ(fec_decoder_in_common(&dec, longer, 0), FEC_DECODER_TAKEN);
    ASSERT_EQ(fec_decoder_in_common(&dec, g.commons[1], 1), FEC_DECODER_TAKEN);
    bool is_new = false;
    ASSERT_EQ(fec_decoder_in_encode(&dec, packet_shallow_copy(g.parity[0]), &is_new), FEC_DECODER_TAKEN);
    struct list_head out;
    INIT_LIST_HEAD(&out);
    // Only message 2 is missing and one parity is present, which would suffice by count; the
    // 400-byte copy is what prevents the decode.
    EXPECT_EQ(fec_decoder_try_decode(&dec, 1, "t", 0x1234, &out), 0u);
    EXPECT_FALSE(dec.is_decoded);
    EXPECT_TRUE(list_empty(&out));
    packet_delete(longer);
    fec_decoder_reset(&dec);
    free_group(g);
  });
}

// A rebuilt message whose header claims a length beyond the block is not delivered.
TEST(TunnelFec, RebuiltLengthMustFitTheBlock) {
  on_worker([] {
    Group g = encode_group({100, 200, 300}, 100);
    // The sender's message 0 carries a header length the block cannot hold.
    free_group(g);
    // Drops the pointers just freed, which the final free_group would otherwise delete a second
    // time.
    g = Group{};
    FECEncoder enc;
    fec_encoder_construct(&enc, 100);
    g.info.group_id = 7;
    for (uint32_t i = 0; i < 3; i++) {
      Packet* p = new_common(100 + 100 * i, i, i);
      // Changed before the encoder sees the packet, so the parity carries the false length. The
      // packet's own tunnel_msg_len stays 100, and the blocks are still sized by the 300-byte
      // message.
      if (i == 0) tunnel_msg_hdr_set_len(p->tunnel_msg_hdr, 1000);
      fec_encoder_in_common(&enc, p, i);
      g.info.common_num++;
      g.commons.push_back(p);
    }
    struct list_head out;
    INIT_LIST_HEAD(&out);
    FECEncoderSendArg arg{"t", kKey, 0, &g.info};
    ASSERT_GT(fec_encoder_encode_send(&enc, &arg, 100, &out), 0u);
    while (!list_empty(&out)) {
      Packet* p = list_entry(out.next, Packet, list);
      list_del(&p->list);
      g.parity.push_back(p);
    }
    FECDecoder dec;
    bool is_decoded = false;
    // One loss and one parity are enough to solve for message 0, so its absence comes from the
    // claimed 1000 bytes exceeding the 300-byte block.
    auto rebuilt = decode(g, {0}, 1, &dec, &is_decoded);
    EXPECT_EQ(rebuilt[0], nullptr);
    fec_decoder_reset(&dec);
    fec_encoder_destruct(&enc);
    free_group(g);
  });
}

}  // namespace
