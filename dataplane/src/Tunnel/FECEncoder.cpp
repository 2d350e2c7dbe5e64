/*
 * Gathers the COMMON packets of the open group and turns them into parity packets when the group
 * closes. fec_encoder_in_common keeps a reference and records the longest length;
 * fec_encoder_encode_send encodes, hands the ENCODE packets to the caller's list, drops the
 * references and calls set_next for the following group. The loss setting is therefore fixed
 * before a group's first packet and holds until it closes.
 */
#include "Tunnel/FECEncoder.h"

#include <cstring>

#include "common/Packet.h"
#include "common/log.h"
#include "Tunnel/TunnelClock.h"

namespace {

void drop_commons(FECEncoder* encoder) {
  for (Packet*& p : encoder->common_packets) {
    if (p != nullptr) {
      packet_delete(p);
      p = nullptr;
    }
  }
}

void set_next(FECEncoder* encoder, uint32_t send_loss_pm) {
  FECLossPM c = u32_to_fec_loss_pm(send_loss_pm);
  // Zeroing the task drops matrix pointers into the old group's packets and restarts len, which
  // fec_encoder_in_common only raises.
  memset(&encoder->task, 0, sizeof(encoder->task));
  encoder->task.type = FEC_TASK_ENCODE;
  // These two values mean no parity; the group still gets a size limit.
  if (c != FEC_LOSS_PM_MIN && c != FEC_LOSS_PM_MAX) {
    encoder->enable_encode = true;
    encoder->max_common_num = fec_get_max_common_num_by_loss_pm(c);
    if (encoder->max_common_num > TUNNEL_GROUP_COMMON_NUM_MAX) encoder->max_common_num = TUNNEL_GROUP_COMMON_NUM_MAX;
    encoder->task.loss_pm = c;
  } else {
    encoder->enable_encode = false;
    encoder->max_common_num = TUNNEL_GROUP_COMMON_NUM_MAX;
  }
}

}  // namespace

void fec_encoder_construct(FECEncoder* encoder, uint32_t send_loss_pm) {
  memset(encoder, 0, sizeof(*encoder));
  set_next(encoder, send_loss_pm);
}

void fec_encoder_in_common(FECEncoder* encoder, Packet* packet, uint32_t common_id) {
  if (!encoder->enable_encode || common_id >= TUNNEL_GROUP_COMMON_ID_NUM) return;
  if (encoder->common_packets[common_id] != nullptr) packet_delete(encoder->common_packets[common_id]);
  encoder->common_packets[common_id] = packet_shallow_copy(packet);
  encoder->task.common_matrix[common_id] = reinterpret_cast<const uint8_t*>(packet->tunnel_msg_hdr);
  // Lengths of 300, 500 and 200 leave 500, the size of every parity block.
  if (packet->tunnel_msg_len > encoder->task.len) encoder->task.len = packet->tunnel_msg_len;
}

uint32_t fec_encoder_encode_send(FECEncoder* encoder, const FECEncoderSendArg* arg, uint32_t send_loss_pm,
                                 struct list_head* out) {
  FECTask* task = &encoder->task;
  GroupSendInfo* info = arg->send_info;
  uint32_t sent = 0;
  if (encoder->enable_encode && info->common_num > 0) {
    task->type = FEC_TASK_ENCODE;
    task->common_num = info->common_num;
    // alg and encode_num are still zero from set_next; this call settles them for the group's
    // actual common_num.
    fec_task_encode_fill(task);
    Packet* parity[TUNNEL_GROUP_COMMON_ID_NUM] = {};
    bool ok = task->encode_num > 0 && task->alg != FEC_ALG_UNKNOWN;
    for (uint32_t j = 0; ok && j < task->encode_num; j++) {
      // Every parity packet is obtained before any encoding, so a failure cannot leave a group
      // with part of its parity.
      parity[j] = packet_new();
      if (parity[j] == nullptr) {
        ok = false;
        break;
      }
      // The block is written behind room for both headers, which are filled in after encoding.
      task->encode_matrix[j] = reinterpret_cast<uint8_t*>(parity[j]->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN + FEC_HEADER_LEN;
    }
    for (uint32_t i = 0; ok && i < task->common_num; i++) {
      Packet* c = encoder->common_packets[i];
      if (c == nullptr) {
        ok = false;  // not reachable: every COMMON of an encoded group is kept
        break;
      }
      // The zero fill lies behind the message, outside what the device sends.
      memset(reinterpret_cast<uint8_t*>(c->tunnel_msg_hdr) + c->tunnel_msg_len, 0, task->len - c->tunnel_msg_len);
    }
    if (ok && fec_task_is_valid(task)) {
      fec_encode(task);
      tunnel_now_refresh();
      for (uint32_t j = 0; j < task->encode_num; j++) {
        Packet* p = parity[j];
        // The caller's list takes over the packet, so the cleanup loop must not see it.
        parity[j] = nullptr;
        p->tunnel_msg_type = TUNNEL_MSG_TYPE_ENCODE;
        p->tunnel_msg_type_ver = 0;
        p->tunnel_msg_len = task->len + TUNNEL_MSG_HDR_LEN + FEC_HEADER_LEN;
        p->ip_len = p->tunnel_msg_len + TUNNEL_MSG_IP_UDP_OVERHEAD;
        p->tunnel_id = arg->key.tunnel_id;
        p->peer_dev_id = arg->key.peer_dev_id;
        p->fec_header = reinterpret_cast<FECHeader*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
        // The count so far doubles as encode_id: starting from 0, three packets get 0, 1 and 2,
        // and the receiver refuses an id of encode_num or more. It must rise only after the header
        // is written.
        fec_header_fill(p->fec_header, info->group_id, static_cast<uint8_t>(task->common_num),
                        static_cast<uint8_t>(task->encode_num), static_cast<uint16_t>(fec_loss_pm_to_u32(task->loss_pm)),
                        static_cast<uint8_t>(task->alg), info->encode_num);
        packet_fill_tunnel_msg_hdr(p, arg->key.dev_id);
        tunnel_msg_hdr_set_tuple_id(p->tunnel_msg_hdr, arg->tuple_id);
        info->encode_num++;
        info->encode_bytes += p->ip_len;
        list_add_tail(&p->list, out);
        sent++;
      }
      LOG_INFO("%s encode_send: alg %u, loss_p %.3f, common_num %u, encode_num %u", arg->name, task->alg,
               fec_loss_pm_to_u32(task->loss_pm) / 1000.0, task->common_num, task->encode_num);
    }
    for (Packet* p : parity) {
      if (p != nullptr) packet_delete(p);
    }
  }
  // Runs for unencoded groups too, and after fec_encode, whose input lies in these packets.
  drop_commons(encoder);
  set_next(encoder, send_loss_pm);
  return sent;
}

void fec_encoder_destruct(FECEncoder* encoder) { drop_commons(encoder); }
