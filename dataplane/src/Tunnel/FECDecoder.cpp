/*
 * Collects the blocks of one group and fills its gaps: fec_decoder_in_common copies COMMON
 * messages into pooled buffers, fec_decoder_in_encode takes over parity packets and fixes the
 * group's FECTask, and fec_decoder_try_decode turns enough of them into new packets. The task's
 * matrices point straight into those buffers and packets, so both must be cleared together. COMMON
 * messages may come before the task is known, so they are checked on entry and again before
 * decoding. fec_decoder_reset has to run before the next group.
 */
#include "Tunnel/FECDecoder.h"

#include <cstdlib>
#include <cstring>

#include "common/Packet.h"
#include "common/log.h"
#include "Tunnel/TunnelClock.h"

Pool3 g_fec_decoder_common_data_pool;

// aligned_alloc wants a size that is a multiple of the alignment, which 4096 is of 64; the result
// goes back through free.
void* fec_decoder_common_data_alloc() { return aligned_alloc(64, FEC_DECODER_COMMON_DATA_SIZE); }
void fec_decoder_common_data_release(void* data) { free(data); }

void fec_decoder_global_construct() {
  Pool3Config config{};
  config.vtable = {fec_decoder_common_data_alloc, fec_decoder_common_data_release};
  config.offset_of_list = 0;  // a free buffer holds its list link at its start
  pool3_construct(&g_fec_decoder_common_data_pool, &config);
}

void fec_decoder_global_destruct() { pool3_destruct(&g_fec_decoder_common_data_pool); }

void fec_decoder_construct(FECDecoder* decoder) {
  memset(decoder, 0, sizeof(*decoder));
  decoder->task.type = FEC_TASK_DECODE;
}

namespace {

// The task of a received FEC header: the sender picks alg and encode_num from the same
// table, so anything else is refused before it reaches the code.
bool task_from_header(const Packet* packet, FECTask* task) {
  const FECHeader* h = packet->fec_header;
  task->alg = static_cast<FECAlg>(fec_header_get_alg(h));
  task->loss_pm = u32_to_fec_loss_pm(fec_header_get_loss_pm(h));
  task->common_num = fec_header_get_send_common_num(h);
  task->encode_num = fec_header_get_send_encode_num(h);
  // The sender makes each parity block as long as the group's longest COMMON message and puts both
  // headers before it, so with a longest message of 500 bytes this gives 500 again.
  task->len = packet->tunnel_msg_len - TUNNEL_MSG_HDR_LEN - FEC_HEADER_LEN;
  if (task->common_num == 0 || task->encode_num == 0 || task->loss_pm == FEC_LOSS_PM_MIN ||
      task->loss_pm == FEC_LOSS_PM_MAX || task->len > COMMON_MSG_MAX_LEN) {
    return false;
  }
  const FECEncodeInfo& info = g_fec_encode_info_table[task->common_num][task->loss_pm];
  return info.alg == task->alg && info.encode_num == task->encode_num;
}

// Messages copied before the first ENCODE were held to the general limits alone. A copy longer
// than the task's block would make the size of the zero fill in fec_decoder_try_decode wrap below
// zero, and an id past common_num has no place in the task.
bool copies_fit(const FECDecoder* decoder) {
  for (uint32_t i = 0; i < TUNNEL_GROUP_COMMON_ID_NUM; i++) {
    if (decoder->common_datas[i] == nullptr) continue;
    if (i >= decoder->task.common_num || decoder->common_data_lens[i] > decoder->task.len) return false;
  }
  return true;
}

}  // namespace

FECDecoderRefuse fec_decoder_in_common(FECDecoder* decoder, const Packet* packet, uint32_t common_id) {
  // Until an ENCODE message fixes the task, only the general maximum applies; after that, a
  // common_num of 10 admits ids 0 to 9.
  if (common_id >= TUNNEL_GROUP_COMMON_NUM_MAX || (decoder->is_task && common_id >= decoder->task.common_num)) {
    return FEC_DECODER_REFUSE_COMMON_ID;
  }
  if (packet->tunnel_msg_len > COMMON_MSG_MAX_LEN || (decoder->is_task && packet->tunnel_msg_len > decoder->task.len)) {
    return FEC_DECODER_REFUSE_LEN;
  }
  if (decoder->common_datas[common_id] != nullptr) return FEC_DECODER_TAKEN;  // the caller's job; harmless
  auto* data = static_cast<uint8_t*>(pool3_alloc(&g_fec_decoder_common_data_pool));
  if (data == nullptr) return FEC_DECODER_REFUSE_NO_BUF;
  memcpy(data, packet->tunnel_msg_hdr, packet->tunnel_msg_len);
  decoder->common_datas[common_id] = data;
  decoder->common_data_lens[common_id] = packet->tunnel_msg_len;
  decoder->task.common_matrix[common_id] = data;
  decoder->common_datas_num++;
  return FEC_DECODER_TAKEN;
}

FECDecoderRefuse fec_decoder_in_encode(FECDecoder* decoder, Packet* packet, bool* is_new) {
  *is_new = false;
  FECTask t{};
  if (!task_from_header(packet, &t)) return FEC_DECODER_REFUSE_TASK;
  // Copied field by field because task.common_matrix may already hold messages that came before
  // the first ENCODE; assigning t whole would wipe them and the task type.
  if (!decoder->is_task) {
    decoder->task.alg = t.alg;
    decoder->task.loss_pm = t.loss_pm;
    decoder->task.common_num = t.common_num;
    decoder->task.encode_num = t.encode_num;
    decoder->task.len = t.len;
    decoder->is_task = true;
  } else if (t.alg != decoder->task.alg || t.loss_pm != decoder->task.loss_pm ||
             t.common_num != decoder->task.common_num || t.encode_num != decoder->task.encode_num ||
             t.len != decoder->task.len) {
    // Every parity block of a group comes from one task; one that disagrees is not of it.
    return FEC_DECODER_REFUSE_TASK;
  }
  uint32_t e = fec_header_get_encode_id(packet->fec_header);
  if (e >= decoder->task.encode_num) return FEC_DECODER_REFUSE_TASK;
  // The matrix entry below must move with the packet, or it would still point into the deleted
  // one.
  if (decoder->encode_packets[e] != nullptr) {
    packet_delete(decoder->encode_packets[e]);
  } else {
    *is_new = true;
  }
  decoder->encode_packets[e] = packet;
  decoder->task.encode_matrix[e] = reinterpret_cast<uint8_t*>(packet->fec_header) + FEC_HEADER_LEN;
  return FEC_DECODER_TAKEN;
}

uint32_t fec_decoder_try_decode(FECDecoder* decoder, uint32_t recv_encode_num, const char* name, wrap16_t group_id,
                                struct list_head* rebuilt) {
  FECTask* task = &decoder->task;
  if (decoder->is_decoded || !decoder->is_task) return 0;
  uint32_t present = 0;
  // Counts the slots below common_num; common_datas_num may also include higher ids taken early.
  for (uint32_t i = 0; i < task->common_num; i++) present += decoder->common_datas[i] != nullptr;
  // Each parity block can stand in for one missing message: of 10 with 8 present, 2 parity blocks
  // are enough and 1 is not. With nothing missing there is nothing to do.
  if (present >= task->common_num || recv_encode_num + present < task->common_num) return 0;
  if (!copies_fit(decoder)) {
    LOG_NOTICE("%s decode refused: group_id 0x%04x, copies do not fit common_num %u, len %u", name, group_id,
               task->common_num, task->len);
    return 0;
  }
  Packet* out[TUNNEL_GROUP_COMMON_ID_NUM] = {};
  bool ok = true;
  for (uint32_t i = 0; i < task->common_num; i++) {
    task->decode_matrix[i] = nullptr;
    if (decoder->common_datas[i] != nullptr) {
      // The sender encoded each message zero-filled to the block length, so a 300-byte copy in a
      // 500-byte block gets 200 zeros here.
      memset(decoder->common_datas[i] + decoder->common_data_lens[i], 0, task->len - decoder->common_data_lens[i]);
      continue;
    }
    out[i] = packet_new();
    if (out[i] == nullptr) {
      ok = false;  // no packet: this group is not rebuilt now
      break;
    }
    // The blocks are whole tunnel messages, header included, so the rebuilt one is placed at the
    // packet's header and its length can be read from there afterwards.
    task->decode_matrix[i] = reinterpret_cast<uint8_t*>(out[i]->tunnel_msg_hdr);
  }
  for (uint32_t j = 0; j < task->encode_num; j++) {
    if (decoder->encode_packets[j] == nullptr) task->encode_matrix[j] = nullptr;
  }
  // Zeroed first so that a skipped decode leaves the loop and the is_decoded test below with no
  // success.
  task->success_decode_num = 0;
  if (ok && fec_task_is_valid(task)) fec_decode(task);
  tunnel_now_refresh();
  uint32_t n = 0;
  for (uint32_t k = 0; k < task->success_decode_num; k++) {
    uint32_t id = task->success_decode_ids[k];
    Packet* p = out[id];
    if (p == nullptr) continue;
    // Ownership leaves out[], so the cleanup loop spares this packet and a repeated id finds null.
    out[id] = nullptr;
    uint32_t len = tunnel_msg_hdr_get_len(p->tunnel_msg_hdr);
    // A rebuilt message must be one of the blocks: at least a COMMON header, at most the
    // block length.
    if (len < TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN || len > task->len) {
      LOG_NOTICE("%s decode invalid: group_id 0x%04x, common_id %u, len %u, block len %u", name, group_id, id, len,
                 task->len);
      packet_delete(p);
      continue;
    }
    p->tunnel_msg_len = len;
    p->ip_len = len + TUNNEL_MSG_IP_UDP_OVERHEAD;
    p->recv_tick_100us = get_now_tick();
    list_add_tail(&p->list, rebuilt);
    n++;
  }
  for (Packet* p : out) {
    if (p != nullptr) packet_delete(p);
  }
  // The encode_num logged is the number received, not the task's; a loss of 50 per mille prints as
  // 0.050.
  LOG_INFO("%s decode: group_id 0x%04x, alg %u, loss_p %.3f, common_num %u, encode_num %u, loss_common_num %u, "
           "success_decode_num %u",
           name, group_id, task->alg, fec_loss_pm_to_u32(task->loss_pm) / 1000.0, task->common_num, recv_encode_num,
           task->common_num - present, task->success_decode_num);
  // Only a successful decode ends the attempts: a failure may still succeed with a later
  // block.
  if (task->success_decode_num > 0) decoder->is_decoded = true;
  return n;
}

void fec_decoder_reset(FECDecoder* decoder) {
  for (uint32_t i = 0; i < TUNNEL_GROUP_COMMON_ID_NUM; i++) {
    if (decoder->common_datas[i] != nullptr) {
      pool3_release(&g_fec_decoder_common_data_pool, decoder->common_datas[i]);
      decoder->common_datas[i] = nullptr;
    }
    decoder->common_data_lens[i] = 0;
    if (decoder->encode_packets[i] != nullptr) {
      packet_delete(decoder->encode_packets[i]);
      decoder->encode_packets[i] = nullptr;
    }
  }
  decoder->common_datas_num = 0;
  decoder->is_decoded = false;
  decoder->is_task = false;
  // The type is set once in fec_decoder_construct and has to survive the memset, which also clears
  // matrix pointers into buffers just released.
  FECTaskType type = decoder->task.type;
  memset(&decoder->task, 0, sizeof(decoder->task));
  decoder->task.type = type;
}

bool fec_decoder_is_valid_reset_just_now(const FECDecoder* decoder) {
  if (decoder->is_decoded || decoder->is_task || decoder->common_datas_num != 0) return false;
  for (uint32_t i = 0; i < TUNNEL_GROUP_COMMON_ID_NUM; i++) {
    if (decoder->common_datas[i] || decoder->common_data_lens[i] || decoder->task.common_matrix[i] ||
        decoder->encode_packets[i] || decoder->task.encode_matrix[i]) {
      return false;
    }
  }
  return decoder->task.type == FEC_TASK_DECODE;
}
