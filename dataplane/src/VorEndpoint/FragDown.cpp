#include "VorEndpoint/FragDown.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Packet.h"
#include "common/log.h"

namespace {

const TunnelPayloadFragHdr* frag_hdr(const Packet* packet) {
  return reinterpret_cast<const TunnelPayloadFragHdr*>(packet->frags);
}

seq32_t packet_seq(const Packet* packet) { return common_msg_hdr_get_seq(packet->common_msg_hdr); }

void frag_down_info_reset(FragDownInfo* info) {
  for (Packet*& p : info->packets) {
    if (p != nullptr) {
      packet_delete(p);
      p = nullptr;
    }
  }
  info->is_first_frag = false;
  info->is_last_frag = false;
  info->tot_frag_num = 0;
  info->packets_num = 0;
}

// A finished payload: send tick, end of its flow-controller pause, out.  The router reads
// the IPv4 and transport headers in place, as the structures they are; a payload that its
// message left at an address not a multiple of 4 (the pieces of a concatenation follow each
// other byte by byte) moves down onto one, over the headers in front of it, which are done.
void frag_down_finish(FragDown* self, Packet* packet, tick32_t now) {
  const uintptr_t off = reinterpret_cast<uintptr_t>(packet->raw_payload) % FRAG_DOWN_PAYLOAD_ALIGN;
  if (off != 0) {
    memmove(packet->raw_payload - off, packet->raw_payload, packet->raw_payload_len);
    packet->raw_payload -= off;
  }
  tick32_t t = frag_down_expected_send_tick(packet);
  if (wrap32_distance(now, t) > static_cast<wrap32_distance_t>(FRAG_DOWN_SEND_AHEAD_MAX_100US)) {
    self->stats.send_ahead++;
    LOG_NOTICE("%s send tick too far ahead: packets[%u], expected_send_tick_100us %u, now %u, generate_tick %u, "
               "transit %u",
               self->name, packet->id, t, now, packet->generate_tick, packet->expected_transit_tick_reduce_end);
    t = now + FRAG_DOWN_SEND_AHEAD_MAX_100US;
  }
  packet->expected_send_tick_100us = t;
  packet_flow_controller_ignore_end(packet);
}

void frag_down_deliver(FragDown* self, Packet* packet, struct list_head* send_packets, tick32_t now) {
  frag_down_finish(self, packet, now);
  list_add_tail(&packet->list, send_packets);
}

void frag_down_check_frag_id(FragDown* self, uint16_t id) {
  if (id != static_cast<uint16_t>(self->last_frag_id + 1)) {
    LOG_INFO("%s frag_id out of order: frag_id 0x%04x->0x%04x", self->name, self->last_frag_id, id);
  }
  self->last_frag_id = id;
}

// The piece fits the collection: within three numbers of both ends, a first piece before
// all held ones, a last piece after them.
bool frag_down_info_fits(const FragDownInfo* info, seq32_t seq, bool is_first, bool is_last) {
  if (!wrap32_le(seq, info->min_frag_seq + 3) || !wrap32_ge(seq, info->max_frag_seq - 3)) return false;
  if (is_first && !wrap32_lt(seq, info->min_frag_seq)) return false;
  if (is_last && !wrap32_gt(seq, info->max_frag_seq)) return false;
  return true;
}

void frag_down_info_hold(FragDownInfo* info, Packet* packet, seq32_t seq) {
  info->packets[seq % FRAG_DOWN_INFO_PACKETS_NUM] = packet;
  info->min_frag_seq = seq;
  info->max_frag_seq = seq;
}

// A last piece not in a packet of its own: still inside its message.
struct FragDownPieceAt {
  const Packet* msg;
  seq32_t seq;
  const uint8_t* data;  // behind the piece header
  uint32_t len;
};

// The collection of `id` is complete: joins the pieces behind the first one and delivers the
// payload.  `at`, when given, is the last piece (numbered at->seq, its slot empty).
void frag_down_info_join(FragDown* self, FragDownInfo* info, uint16_t id, const Packet* packet,
                         const FragDownPieceAt* at, struct list_head* send_packets, tick32_t now) {
  Packet* first = info->packets[info->min_frag_seq % FRAG_DOWN_INFO_PACKETS_NUM];
  const Packet* last = at != nullptr ? at->msg : info->packets[info->max_frag_seq % FRAG_DOWN_INFO_PACKETS_NUM];
  uint8_t* content = first->frags + TUNNEL_PAYLOAD_FRAG_HDR_LEN;
  // Where the joined payload must end: the buffer's end, as seen from the payload's place
  // in the message (the same limit after the move below).
  const uint8_t* limit = first->buf + PACKET_BUF_SIZE;
  uint32_t len = first->frags_len - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
  bool ok = packet_seq(first) == info->min_frag_seq && len <= FRAG_REASSEMBLED_PAYLOAD_MAX;
  if (ok) {
    first->generate_tick = last->generate_tick;
    // Aligned for delivery now, while only the first piece is there: its piece header in
    // front is done with, and the later pieces are then copied once, to their final place.
    const uintptr_t off = reinterpret_cast<uintptr_t>(content) % FRAG_DOWN_PAYLOAD_ALIGN;
    if (off != 0) {
      memmove(content - off, content, len);
      content -= off;
      limit -= off;
    }
  }
  for (seq32_t s = info->min_frag_seq + 1; ok && wrap32_le(s, info->max_frag_seq); s++) {
    Packet*& piece = info->packets[s % FRAG_DOWN_INFO_PACKETS_NUM];
    const bool is_at = at != nullptr && s == at->seq;
    const bool is_there = is_at || piece != nullptr;
    const uint32_t n = is_at ? at->len : piece != nullptr ? piece->frags_len - TUNNEL_PAYLOAD_FRAG_HDR_LEN : 0;
    const seq32_t piece_seq = is_at ? at->seq : piece != nullptr ? packet_seq(piece) : s;
    // The joined payload must also fit the first packet's buffer (a message received near the
    // end of its buffer has less than 1550 bytes behind it).
    if (!is_there || piece_seq != s || len + n > FRAG_REASSEMBLED_PAYLOAD_MAX ||
        content + len + n > limit) {
      self->stats.invalid++;
      LOG_NOTICE("%s invalid: packets[%u], frag_id 0x%04x, seq %u, first_frag_seq %u, frag_payload_len %u",
                 self->name, is_at ? at->msg->id : piece != nullptr ? piece->id : packet->id, id, piece_seq,
                 info->min_frag_seq, n);
      ok = false;
      break;
    }
    if (is_at) {
      memcpy(content + len, at->data, n);
    } else {
      memcpy(content + len, piece->frags + TUNNEL_PAYLOAD_FRAG_HDR_LEN, n);
      packet_delete(piece);
      piece = nullptr;
    }
    len += n;
  }
  if (!ok) {
    frag_down_info_reset(info);
    return;
  }
  info->packets[info->min_frag_seq % FRAG_DOWN_INFO_PACKETS_NUM] = nullptr;
  frag_down_info_reset(info);
  first->raw_payload = content;
  first->raw_payload_len = len;
  frag_down_check_frag_id(self, id);
  frag_down_deliver(self, first, send_packets, now);
}

// A last piece inside message m (not its final piece) that completes a collection whose
// other pieces are all held is joined straight from the message: the same steps as holding
// it in a packet of its own and completing, without that packet.  False (nothing done) for
// any other piece.
bool frag_down_complete_from_msg(FragDown* self, const Packet* m, const uint8_t* area, uint32_t piece_len,
                                 struct list_head* send_packets, tick32_t now) {
  const auto* h = reinterpret_cast<const TunnelPayloadFragHdr*>(area);
  if (tunnel_payload_frag_hdr_get_is_first_frag(h) || !tunnel_payload_frag_hdr_get_is_last_frag(h)) return false;
  const uint16_t id = tunnel_payload_frag_hdr_get_id(h);
  FragDownInfo* info = &self->frag_info_tables[id];
  const seq32_t seq = packet_seq(m);
  if (info->packets_num == 0 || !info->is_first_frag || info->packets[seq % FRAG_DOWN_INFO_PACKETS_NUM] != nullptr ||
      !frag_down_info_fits(info, seq, false, true)) {
    return false;
  }
  // Fits puts seq after every held number: it becomes the last, and the count must be met.
  if (info->packets_num + 1 != seq + 1 - info->min_frag_seq) return false;
  info->max_frag_seq = seq;
  info->is_last_frag = true;
  info->tot_frag_num = seq + 1 - info->min_frag_seq;
  info->packets_num++;
  const FragDownPieceAt at{m, seq, area + TUNNEL_PAYLOAD_FRAG_HDR_LEN, piece_len - TUNNEL_PAYLOAD_FRAG_HDR_LEN};
  frag_down_info_join(self, info, id, m, &at, send_packets, now);
  return true;
}

// A piece that is a whole payload: a joined one carries its tick interval against the
// message, any other its fragment id, which is checked in delivery order.
void frag_down_whole_check_id(FragDown* self, const TunnelPayloadFragHdr* h) {
  if (!tunnel_payload_frag_hdr_get_is_tick_interval(h)) frag_down_check_frag_id(self, tunnel_payload_frag_hdr_get_id(h));
}
// The packet becomes the whole payload behind the piece header at area.
void frag_down_whole_take(Packet* packet, const TunnelPayloadFragHdr* h, uint8_t* area, uint32_t payload_len) {
  if (tunnel_payload_frag_hdr_get_is_tick_interval(h)) {
    packet->generate_tick += tunnel_payload_frag_hdr_get_tick_interval(h);
  }
  packet->raw_payload = area + TUNNEL_PAYLOAD_FRAG_HDR_LEN;
  packet->raw_payload_len = payload_len;
}

void frag_down_info_add(FragDown* self, Packet* packet, struct list_head* send_packets, tick32_t now) {
  const TunnelPayloadFragHdr* h = frag_hdr(packet);
  const bool is_first = tunnel_payload_frag_hdr_get_is_first_frag(h);
  const bool is_last = tunnel_payload_frag_hdr_get_is_last_frag(h);
  const uint16_t id = tunnel_payload_frag_hdr_get_id(h);
  const uint32_t piece_len = packet->frags_len - TUNNEL_PAYLOAD_FRAG_HDR_LEN;
  if (is_first && is_last) {
    frag_down_whole_check_id(self, h);
    frag_down_whole_take(packet, h, packet->frags, piece_len);
    frag_down_deliver(self, packet, send_packets, now);
    return;
  }

  FragDownInfo* info = &self->frag_info_tables[id];
  const seq32_t seq = packet_seq(packet);
  Packet** slot = &info->packets[seq % FRAG_DOWN_INFO_PACKETS_NUM];
  if (info->packets_num == 0) {
    frag_down_info_hold(info, packet, seq);
  } else if (*slot != nullptr && packet_seq(*slot) == seq) {
    self->stats.repeat++;
    LOG_NOTICE("%s repeat: packets[%u], old packets[%u], frag_id 0x%04x, seq %u", self->name, packet->id,
               (*slot)->id, id, seq);
    packet_delete(packet);
    return;
  } else if (*slot != nullptr || !frag_down_info_fits(info, seq, is_first, is_last)) {
    self->stats.clean++;
    LOG_INFO("%s clean: frag_id 0x%04x, is_first_frag %u, is_last_frag %u, seq %u [%u, %u]", self->name, id,
             info->is_first_frag, info->is_last_frag, seq, info->min_frag_seq, info->max_frag_seq);
    frag_down_info_reset(info);
    frag_down_info_hold(info, packet, seq);
  } else {
    *slot = packet;
    wrap32_range_add(&info->min_frag_seq, &info->max_frag_seq, seq);
  }
  if (is_first) info->is_first_frag = true;
  if (is_last) info->is_last_frag = true;
  if (info->is_first_frag && info->is_last_frag) {
    info->tot_frag_num = info->max_frag_seq + 1 - info->min_frag_seq;
  }
  info->packets_num++;

  if (!info->is_first_frag || !info->is_last_frag || info->packets_num < info->tot_frag_num) return;
  if (info->packets_num > info->tot_frag_num) {
    self->stats.invalid_num++;
    LOG_NOTICE("%s invalid packets_num: packets[%u], frag_id 0x%04x, packets_num(%u) > tot_frag_num(%u) overflow, "
               "frag_seq in [%u, %u]",
               self->name, packet->id, id, info->packets_num, info->tot_frag_num, info->min_frag_seq,
               info->max_frag_seq);
    frag_down_info_reset(info);
    return;
  }

  frag_down_info_join(self, info, id, packet, nullptr, send_packets, now);
}

bool frag_down_is_aligned(const uint8_t* content) {
  return reinterpret_cast<uintptr_t>(content) % FRAG_DOWN_PAYLOAD_ALIGN == 0;
}

// Splits a fragmented message into its pieces: one piece stays in the message, every other
// goes into a new packet (CommonMsgHdr and the piece copied); a piece that completes a
// payload is joined from the message directly instead.  The piece that stays is the first
// whole payload whose content is aligned already, else the last piece (whose content may
// have to move down for alignment): no copy for the former, and one copy fewer than pieces
// either way.  Payloads leave in the order of their pieces: a whole payload kept in the
// message takes its place in send_packets at once and is finished once the pieces behind it
// are copied out.
void frag_down_in_frags(FragDown* self, Packet* m, struct list_head* send_packets, tick32_t now) {
  uint8_t* area = m->raw_payload;
  const uint32_t area_len = m->raw_payload_len;
  uint32_t keep_off = UINT32_MAX;  // none kept yet
  uint32_t off = 0;
  bool is_whole = false;  // every piece of the area taken
  for (;;) {
    // Messages passed the wire check; an area without a whole piece (or one the check would
    // not have let through) is refused here rather than read past.
    if (area_len - off < TUNNEL_PAYLOAD_FRAG_HDR_LEN) break;
    const auto* h = reinterpret_cast<const TunnelPayloadFragHdr*>(area + off);
    const uint32_t piece = TUNNEL_PAYLOAD_FRAG_HDR_LEN + tunnel_payload_frag_hdr_get_payload_len(h);
    if (piece > area_len - off) break;
    const bool is_final = off + piece == area_len;
    if (is_final && keep_off == UINT32_MAX) {
      m->frags = area + off;
      m->raw_payload_len = piece;
      frag_down_info_add(self, m, send_packets, now);
      return;
    }
    if (keep_off == UINT32_MAX && tunnel_payload_frag_hdr_get_is_first_frag(h) &&
        tunnel_payload_frag_hdr_get_is_last_frag(h) && frag_down_is_aligned(area + off + TUNNEL_PAYLOAD_FRAG_HDR_LEN)) {
      keep_off = off;
      frag_down_whole_check_id(self, h);
      list_add_tail(&m->list, send_packets);
    } else if (!frag_down_complete_from_msg(self, m, area + off, piece, send_packets, now)) {
      Packet* q = packet_copy_not_buf(m);
      if (q == nullptr) {
        self->stats.no_packet++;
        LOG_ERROR("%s no packet for a piece: packets[%u], seq %u", self->name, m->id, packet_seq(m));
      } else {
        memcpy(q->common_msg_hdr, m->common_msg_hdr, COMMON_MSG_HDR_LEN);
        q->frags = reinterpret_cast<uint8_t*>(q->common_msg_hdr) + COMMON_MSG_HDR_LEN;
        memcpy(q->frags, area + off, piece);
        q->raw_payload_len = piece;
        frag_down_info_add(self, q, send_packets, now);
      }
    }
    off += piece;
    if (is_final) {
      is_whole = true;
      break;
    }
  }
  if (!is_whole) {
    self->stats.invalid_msg++;
    LOG_NOTICE("%s invalid frags: packets[%u], seq %u, frags_len %u, offset %u", self->name, m->id, packet_seq(m),
               area_len, off);
  }
  if (keep_off == UINT32_MAX) {
    packet_delete(m);
    return;
  }
  // Everything behind the kept payload is copied out: M may change now.
  uint8_t* kept = area + keep_off;
  const auto* h = reinterpret_cast<const TunnelPayloadFragHdr*>(kept);
  frag_down_whole_take(m, h, kept, tunnel_payload_frag_hdr_get_payload_len(h));
  frag_down_finish(self, m, now);
}

}  // namespace

bool frag_down_config_is_valid(const FragDownConfig* config) {
  return config != nullptr && vor_endpoint_conn_key_is_valid(&config->key);
}

bool frag_down_construct(FragDown* self, const FragDownConfig* config) {
  memset(self, 0, sizeof(*self));
  self->key = config->key;
  char key_str[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  snprintf(self->name, sizeof(self->name), "%s.frag_down",
           vor_endpoint_conn_key_to_str(&config->key, key_str, sizeof(key_str)));
  self->frag_info_tables = static_cast<FragDownInfo*>(calloc(FRAG_DOWN_INFOS_NUM, sizeof(FragDownInfo)));
  return self->frag_info_tables != nullptr;
}

void frag_down_destruct(FragDown* self) {
  if (self->frag_info_tables == nullptr) return;
  for (uint32_t i = 0; i < FRAG_DOWN_INFOS_NUM; i++) {
    if (self->frag_info_tables[i].packets_num != 0) frag_down_info_reset(&self->frag_info_tables[i]);
  }
  free(self->frag_info_tables);
  self->frag_info_tables = nullptr;
}

void frag_down_in(FragDown* self, struct list_head* packets, struct list_head* send_packets,
                  tick32_t now_tick_100us) {
  while (!list_empty(packets)) {
    Packet* m = list_first_entry(packets, Packet, list);
    list_del(&m->list);
    if (!common_msg_hdr_get_is_frag(m->common_msg_hdr)) {
      frag_down_deliver(self, m, send_packets, now_tick_100us);
    } else {
      frag_down_in_frags(self, m, send_packets, now_tick_100us);
    }
  }
}

tick32_t frag_down_expected_send_tick(const Packet* packet) {
  const tick32_t g = packet->generate_tick;
  const tick32_t b = packet->generate_tick_reduce_begin;
  const tick32_t e = packet->generate_tick_reduce_end;
  const tick32_interval_t r = packet->reduce_tick;
  const tick32_t x = packet->expected_transit_tick_reduce_end;
  tick32_interval_t transit = x;
  if (r != 0) {
    if (wrap32_lt(g, b)) {
      transit = x + r;
    } else if (wrap32_le(g, e) && e != b) {
      const uint64_t num = static_cast<uint64_t>(r) * (e - g);
      const uint64_t den = e - b;
      transit = x + static_cast<uint32_t>((num + den - 1) / den);
    }
  }
  return g + transit;
}
