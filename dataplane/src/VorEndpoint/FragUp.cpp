#include "VorEndpoint/FragUp.h"

#include <cstdio>
#include <cstring>

#include "common/Object.h"
#include "common/Packet.h"
#include "common/list_utils.h"
#include "common/log.h"

namespace {

// Writes a 4-byte piece header at p.
void frag_hdr_write(uint8_t* p, uint16_t id_or_tick_interval, uint32_t payload_len, bool is_tick_interval,
                    bool is_first_frag, bool is_last_frag) {
  auto* h = reinterpret_cast<TunnelPayloadFragHdr*>(p);
  memset(h, 0, sizeof(*h));
  tunnel_payload_frag_hdr_set_id(h, id_or_tick_interval);
  tunnel_payload_frag_hdr_set_payload_len(h, static_cast<uint16_t>(payload_len));
  tunnel_payload_frag_hdr_set_is_tick_interval(h, is_tick_interval);
  tunnel_payload_frag_hdr_set_is_first_frag(h, is_first_frag);
  tunnel_payload_frag_hdr_set_is_last_frag(h, is_last_frag);
}

// Makes packet a COMMON message whose content (a whole payload, or a piece area when
// is_frag) starts at content: CommonMsgHdr and the tunnel header's room in front of it.
void frag_up_fill(FragUp* self, Packet* packet, uint8_t* content, uint32_t content_len, bool is_frag) {
  auto* hdr = reinterpret_cast<CommonMsgHdr*>(content - COMMON_MSG_HDR_LEN);
  memset(hdr, 0, sizeof(*hdr));
  common_msg_hdr_set_src_dev_id(hdr, packet->conn_key.src);
  common_msg_hdr_set_dst_dev_id(hdr, packet->conn_key.dst);
  common_msg_hdr_set_conn_id(hdr, packet->conn_key.conn_id & 63u);
  common_msg_hdr_set_is_frag(hdr, is_frag);
  common_msg_hdr_set_seq(hdr, self->common_seq++);
  common_msg_hdr_set_generate_tick_100us(hdr, packet->generate_tick);
  packet->tunnel_msg_hdr = reinterpret_cast<TunnelMsgHdr*>(content - FRAG_TUNNEL_MSG_OVERHEAD);
  packet->common_msg_hdr = hdr;
  packet->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
  packet->tunnel_msg_type_ver = 0;
  packet->raw_payload = content;
  packet->raw_payload_len = content_len;
  packet->tunnel_msg_len = content_len + FRAG_TUNNEL_MSG_OVERHEAD;
  if (log_level_enabled(LOG_LEVEL_DEBUG)) {
    char key_str[VOR_ENDPOINT_CONN_KEY_STR_LEN];
    LOG_DEBUG("%s fill: packets[%u], %s", self->name, packet->id,
              vor_endpoint_conn_key_to_str(&packet->conn_key, key_str, sizeof(key_str)));
  }
}

// A concatenation message grows to 1324 bytes from its piece area: only a packet with that
// much buffer behind the area may hold one (a payload near the end of its buffer would
// otherwise have the joined payloads written past it).
bool frag_up_can_open(const Packet* p, const uint8_t* area) {
  return area + FRAG_MSG_CONTENT_MAX <= p->buf + PACKET_BUF_SIZE;
}

void frag_up_flush_open(FragUp* self, struct list_head* out_packets) {
  Packet* open = self->last_frag_packet;
  self->last_frag_packet = nullptr;
  frag_up_fill(self, open, open->frags, open->raw_payload_len, true);
  list_add_tail(&open->list, out_packets);
}

// The part of payload P behind its first piece: `data` (rest_len bytes) cut into pieces of
// at most 1320 bytes under fragment id `id`, each in a new packet copied from P at P's own
// payload offset.  Every piece but the final one leaves at once; the final one leaves too
// when its area exceeds the flush threshold, else it opens the next concatenation message.
// With p_is_spent (everything of P in front of `data` has been copied out, at least 21
// bytes of it), the final piece stays where it is and P itself carries it: its piece header
// and CommonMsgHdr overwrite bytes already sent.  Only while the message, whatever is joined
// to it, still leaves room behind its end for a whole reassembled payload: a receiver that
// gets the packet itself (a local one, a test) reassembles a divided payload behind its first
// piece, and the copy would have left that room.  The messages are the same either way.
// True when P was used so.
bool frag_up_emit_rest(FragUp* self, Packet* p, size_t payload_off, const uint8_t* data, uint32_t rest_len,
                       uint16_t id, bool p_is_spent, struct list_head* out_packets) {
  while (rest_len > 0) {
    const uint32_t len = rest_len < FRAG_PIECE_PAYLOAD_MAX ? rest_len : FRAG_PIECE_PAYLOAD_MAX;
    const bool is_last = len == rest_len;
    const bool opens = is_last && len + TUNNEL_PAYLOAD_FRAG_HDR_LEN <= FRAG_OPEN_MSG_FLUSH_THRESHOLD;
    Packet* q = nullptr;
    uint8_t* area = nullptr;
    if (is_last && p_is_spent) {
      uint8_t* in_place = p->buf + (data - p->buf) - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
      if (in_place + FRAG_MSG_CONTENT_MAX + FRAG_REASSEMBLED_PAYLOAD_MAX <= p->buf + PACKET_BUF_SIZE) {
        q = p;
        area = in_place;
        frag_hdr_write(area, id, len, false, false, true);
      }
    }
    if (q == nullptr) {
      q = packet_copy_not_buf(p);
      if (q == nullptr) {
        // The receiver never completes this payload; the sequence stays consistent.
        LOG_ERROR("%s no packet for a piece: packets[%u], frag_id 0x%04x, %u bytes lost", self->name, p->id, id,
                  rest_len);
        return false;
      }
      area = q->buf + payload_off - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
      frag_hdr_write(area, id, len, false, false, is_last);
      memcpy(area + TUNNEL_PAYLOAD_FRAG_HDR_LEN, data, len);
    }
    data += len;
    rest_len -= len;
    if (opens && frag_up_can_open(q, area)) {
      q->frags = area;
      q->raw_payload_len = len + TUNNEL_PAYLOAD_FRAG_HDR_LEN;
      self->last_frag_packet = q;
      return q == p;
    }
    frag_up_fill(self, q, area, len + TUNNEL_PAYLOAD_FRAG_HDR_LEN, true);
    list_add_tail(&q->list, out_packets);
    if (q == p) return true;
  }
  return false;
}

void frag_up_divide_big_one(FragUp* self, Packet* p, struct list_head* out_packets) {
  const uint32_t l = p->raw_payload_len;
  if (l <= FRAG_MSG_CONTENT_MAX) {
    frag_up_fill(self, p, p->raw_payload, l, false);
    list_add_tail(&p->list, out_packets);
    return;
  }
  const uint32_t n = (l + FRAG_PIECE_PAYLOAD_MAX - 1) / FRAG_PIECE_PAYLOAD_MAX;
  const uint32_t s = (l + n - 1) / n;
  const uint16_t id = self->frag_id++;
  const size_t off = static_cast<size_t>(p->raw_payload - p->buf);
  uint8_t* area = p->raw_payload - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
  frag_hdr_write(area, id, s, false, true, false);
  frag_up_fill(self, p, area, s + TUNNEL_PAYLOAD_FRAG_HDR_LEN, true);
  list_add_tail(&p->list, out_packets);
  for (uint32_t done = s; done < l; done += s) {
    const uint32_t len = l - done < s ? l - done : s;
    Packet* q = packet_copy_not_buf(p);
    if (q == nullptr) {
      LOG_ERROR("%s no packet for a piece: packets[%u], frag_id 0x%04x, %u bytes lost", self->name, p->id, id,
                l - done);
      return;
    }
    uint8_t* q_area = q->buf + off - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
    frag_hdr_write(q_area, id, len, false, false, done + len == l);
    memcpy(q_area + TUNNEL_PAYLOAD_FRAG_HDR_LEN, p->buf + off + done, len);
    frag_up_fill(self, q, q_area, len + TUNNEL_PAYLOAD_FRAG_HDR_LEN, true);
    list_add_tail(&q->list, out_packets);
  }
}

// Tick interval of a joined payload against the opener: 0 when earlier, and at most what
// 16 bits hold (a cache longer than 6.5 s would otherwise wrap it to a random value).
uint16_t frag_up_tick_interval(tick32_t opener, tick32_t payload) {
  const wrap32_distance_t d = wrap32_distance(opener, payload);
  if (d <= 0) return 0;
  return d > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(d);
}

void frag_up_divide_big_concat_small_impl(FragUp* self, struct list_head* out_packets) {
  while (!list_empty(&self->packets)) {
    Packet* p = list_first_entry(&self->packets, Packet, list);
    list_del(&p->list);
    const uint32_t l = p->raw_payload_len;
    Packet* open = self->last_frag_packet;
    const size_t off = static_cast<size_t>(p->raw_payload - p->buf);
    if (open != nullptr) {
      const uint32_t f = open->raw_payload_len;
      uint8_t* at = open->frags + f;
      if (f + TUNNEL_PAYLOAD_FRAG_HDR_LEN + l <= FRAG_MSG_CONTENT_MAX) {
        // 1. Joined whole into the open message.
        frag_hdr_write(at, frag_up_tick_interval(open->generate_tick, p->generate_tick), l, true, true, true);
        memcpy(at + TUNNEL_PAYLOAD_FRAG_HDR_LEN, p->raw_payload, l);
        open->raw_payload_len = f + TUNNEL_PAYLOAD_FRAG_HDR_LEN + l;
        packet_delete(p);
        if (open->raw_payload_len > FRAG_OPEN_MSG_FLUSH_THRESHOLD) frag_up_flush_open(self, out_packets);
        continue;
      }
      // 2. Divided: its head fills the open message to 1324 bytes.
      const uint32_t head = FRAG_PIECE_PAYLOAD_MAX - f;
      const uint16_t id = self->frag_id++;
      frag_hdr_write(at, id, head, false, true, false);
      memcpy(at + TUNNEL_PAYLOAD_FRAG_HDR_LEN, p->raw_payload, head);
      open->raw_payload_len = FRAG_MSG_CONTENT_MAX;
      frag_up_flush_open(self, out_packets);
      if (!frag_up_emit_rest(self, p, off, p->raw_payload + head, l - head, id, true, out_packets)) packet_delete(p);
      continue;
    }
    if (l > FRAG_MSG_CONTENT_MAX) {
      // 3. Divided: the first 1320 bytes stay in P.
      const uint16_t id = self->frag_id++;
      uint8_t* area = p->raw_payload - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
      const uint8_t* rest = p->raw_payload + FRAG_PIECE_PAYLOAD_MAX;
      frag_hdr_write(area, id, FRAG_PIECE_PAYLOAD_MAX, false, true, false);
      frag_up_fill(self, p, area, FRAG_MSG_CONTENT_MAX, true);
      list_add_tail(&p->list, out_packets);
      frag_up_emit_rest(self, p, off, rest, l - FRAG_PIECE_PAYLOAD_MAX, id, false, out_packets);
      continue;
    }
    if (!list_empty(&self->packets) && l <= FRAG_OPEN_MSG_FLUSH_THRESHOLD &&
        frag_up_can_open(p, p->raw_payload - TUNNEL_PAYLOAD_FRAG_HDR_LEN)) {
      // 4. Opens a concatenation message.
      uint8_t* area = p->raw_payload - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
      frag_hdr_write(area, self->frag_id++, l, false, true, true);
      p->frags = area;
      p->raw_payload_len = l + TUNNEL_PAYLOAD_FRAG_HDR_LEN;
      self->last_frag_packet = p;
      continue;
    }
    // 5. One whole message.
    frag_up_fill(self, p, p->raw_payload, l, false);
    list_add_tail(&p->list, out_packets);
  }
}

void frag_up_run(FragUp* self, struct list_head* out_packets) {
  if (self->alg == FRAG_DIVIDE_BIG) {
    while (!list_empty(&self->packets)) {
      Packet* p = list_first_entry(&self->packets, Packet, list);
      list_del(&p->list);
      frag_up_divide_big_one(self, p, out_packets);
    }
  } else {
    frag_up_divide_big_concat_small_impl(self, out_packets);
  }
}

}  // namespace

bool frag_up_config_is_valid(const FragUpConfig* config) {
  return config != nullptr && object_is_valid(&config->info, &g_type_FragConfigInfo) &&
         config->name_prefix != nullptr && strlen(config->name_prefix) < FRAG_NAME_LEN;
}

void frag_up_construct(FragUp* self, const FragUpConfig* config) {
  memset(self, 0, sizeof(*self));
  snprintf(self->name, sizeof(self->name), "%s.frag.up", config->name_prefix);
  self->alg = config->info.alg;
  self->cache_100us = frag_cache_us_to_100us(config->info.cache_us);
  INIT_LIST_HEAD(&self->packets);
  self->last_frag_packet = nullptr;
}

void frag_up_destruct(FragUp* self) {
  packet_delete_list(&self->packets);
  if (self->last_frag_packet != nullptr) {
    packet_delete(self->last_frag_packet);
    self->last_frag_packet = nullptr;
  }
}

void frag_up_out_try_cache(FragUp* self, struct list_head* out_packets, tick32_t now_tick_100us, bool* is_cache) {
  frag_up_run(self, out_packets);
  *is_cache = false;
  Packet* open = self->last_frag_packet;
  if (open == nullptr) return;
  if (wrap32_distance(open->recv_tick_100us, now_tick_100us) >= static_cast<wrap32_distance_t>(self->cache_100us)) {
    frag_up_flush_open(self, out_packets);
  } else {
    *is_cache = true;
  }
}

void frag_up_out(FragUp* self, struct list_head* out_packets) {
  frag_up_run(self, out_packets);
  if (self->last_frag_packet != nullptr) frag_up_flush_open(self, out_packets);
}
