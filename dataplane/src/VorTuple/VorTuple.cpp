/*
 * Keeps flow entries in a preallocated pool, each live one linked both into a hash bucket chain
 * for packet lookup and into a lifetime list for ageing. A packet is first looked up by hash and
 * tuple; a hit refreshes its entry, a miss can file a new one, and the packet carries the entry's
 * position and id for later steps. Ticks subtract elapsed seconds from each lifetime and return
 * expired entries to the pool. Nothing here locks a table, so one thread at a time may use it;
 * only the id allocator and the add and delete counters are atomic and shared between tables.
 */
#include "VorTuple/VorTuple.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/time_utils.h"

globalTupleInfo global_tuple_info;

namespace {

// Starts at 1 because tuple_entry_of_packet treats id 0 as "no entry".
std::atomic<uint32_t> g_tuple_id_alloc{1};


const char* ip_text(uint32_t ip, char* buf) {
  struct in_addr a;
  a.s_addr = ip;
  return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

// Live entries across all tables. The two relaxed loads are not one snapshot, so the figure can be
// slightly off while other threads add or remove.
uint32_t tuple_tot() {
  return global_tuple_info.tuple_add_cnt.load(std::memory_order_relaxed) -
         global_tuple_info.tuple_del_cnt.load(std::memory_order_relaxed);
}

void trace_entry(const char* sign, const tsTupleInfoList* e, uint32_t extra_val, const char* extra_name) {
  if (!log_level_enabled(LOG_LEVEL_INFO)) return;
  char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
  const tuple_info& t = e->t_info;
  ip_text(t.src_ip, s);
  ip_text(t.dst_ip, d);
  if (t.protocol == IPPROTO_TCP || t.protocol == IPPROTO_UDP) {
    LOG_INFO("Trace_Tuple %s id:%u, h:%x, p:%u, ip:%s->%s, port:%u->%u, %s:%u, tot:%u", sign, e->tuple_id, e->tuple_hash,
             t.protocol, s, d, ntohs(t.src_port), ntohs(t.dst_port), extra_name, extra_val, tuple_tot());
  } else if (t.protocol == IPPROTO_ICMP) {
    LOG_INFO("Trace_Tuple %s id:%u, h:%x, p:%u, ip:%s->%s, code:%x, icmp_id:%x, %s:%u, tot:%u", sign, e->tuple_id,
             e->tuple_hash, t.protocol, s, d, t.icmp_code, ntohs(t.imcp_id), extra_name, extra_val, tuple_tot());
  } else {
    LOG_INFO("Trace_Tuple %s id:%u, h:%x, p:%u, ip:%s->%s, %s:%u, tot:%u", sign, e->tuple_id, e->tuple_hash, t.protocol, s,
             d, extra_name, extra_val, tuple_tot());
  }
}

// The upper 16 bits of the position pick the row, the lower 16 the column: 0x00020005 is
// tuple_array[2][5]. Returns a reference so that callers can replace the chain's head.
inline tsTupleInfoList*& bucket_of(mthread_tuple_info* table, uint32_t hash) {
  uint32_t pos = get_array_num_by_tuple_hash(hash);
  return table->tuple_array[pos >> 16][pos & 0xFFFF];
}

// Free entries are linked through tp_next, the same field that links bucket chains, so it must be
// read before the memset wipes it. The entry comes back zeroed and in neither list.
tsTupleInfoList* entry_alloc(mthread_tuple_info* table) {
  tsTupleInfoList* e = table->free_list;
  if (e == nullptr) return nullptr;
  table->free_list = e->tp_next;
  table->free_num--;
  table->used_num++;
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  return e;
}

// The entry must already be out of its bucket chain and the lifetime list: overwriting tp_next
// while it is still chained would lead lookups into the free list.
void entry_free(mthread_tuple_info* table, tsTupleInfoList* e) {
  e->tp_next = table->free_list;
  table->free_list = e;
  table->free_num++;
  table->used_num--;
}

// The sentinel guarantees that cur_tuple_node points at a node even when no flow is live, so no
// empty-list case is needed.
void lifetime_append(mthread_tuple_info* table, tsTupleInfoList* e) {
  tsTupleInfoList* last = table->cur_tuple_node;
  e->lt_prev = last;
  e->lt_next = nullptr;
  last->lt_next = e;
  table->cur_tuple_node = e;
}

// Works for live entries only, never for the sentinel, which has no lt_prev. Removing the tail
// moves cur_tuple_node back, possibly onto the sentinel.
void lifetime_unlink(mthread_tuple_info* table, tsTupleInfoList* e) {
  e->lt_prev->lt_next = e->lt_next;
  if (e->lt_next != nullptr) {
    e->lt_next->lt_prev = e->lt_prev;
  } else {
    table->cur_tuple_node = e->lt_prev;
  }
  e->lt_prev = e->lt_next = nullptr;
}

// Newest goes first. repeat_cnt is the old head's count plus one, so three pushes into an empty
// bucket give 0, 1 and 2; later removals don't renumber the rest.
void chain_push(mthread_tuple_info* table, tsTupleInfoList* e) {
  tsTupleInfoList*& head = bucket_of(table, e->tuple_hash);
  if (head != nullptr) e->repeat_cnt = static_cast<uint16_t>(head->repeat_cnt + 1);
  e->tp_next = head;
  head = e;
}

// Finds the bucket from tuple_hash, which therefore must not change while the entry is chained.
// Walking a pointer to the link treats head and inner entries alike.
void chain_unlink(mthread_tuple_info* table, tsTupleInfoList* e) {
  tsTupleInfoList** pp = &bucket_of(table, e->tuple_hash);
  while (*pp != nullptr && *pp != e) pp = &(*pp)->tp_next;
  if (*pp == e) *pp = e->tp_next;
  e->tp_next = nullptr;
}

// Does the entry's key (by flow type and packet direction) equal the packet's tuple?
bool entry_matches(const tsTupleInfoList* e, const tuple_info* t, PacketDirect direct) {
  switch (e->f_record.f_type) {
    case FLOW_UNKOWN:
      return false;
    case FLOW_SNAT:
      // Translated flows look different on each side, so the direction selects which stored tuple
      // the packet is compared with.
      return tuple_info_is_equal(direct == PACKET_UP ? &e->f_record.snat_table.tp_snat_back : &e->t_info, t);
    case FLOW_DNAT:
      if (direct == PACKET_UP) {
        LOG_INFO("%x->%x, %u->%u", e->t_info.src_ip, e->t_info.dst_ip, e->t_info.src_port, e->t_info.dst_port);
        return tuple_info_is_equal(&e->t_info, t);
      }
      return tuple_info_is_equal(&e->f_record.dnat_table.tp_dnat_out, t);
    case FLOW_KEEP:
    case FLOW_DROP:
      return tuple_info_is_equal(&e->t_info, t);
  }
  return false;
}

}  // namespace


void tuple_id_construct() {
  g_tuple_id_alloc.store(1);
  global_tuple_info.tuple_del_cnt.store(0);
}

uint32_t tuple_id_alloc_next() { return g_tuple_id_alloc.fetch_add(1, std::memory_order_relaxed); }

void global_tuple_info_reset() {
  global_tuple_info.tuple_add_cnt.store(0);
  global_tuple_info.tuple_del_cnt.store(0);
}

// Counts over all tables, not one.
bool tuple_is_any_tuple() { return tuple_tot() != 0; }

// Returns -1 if the pool can't be allocated. Capacity is raised to at least 2, as tuple_array_fill
// refuses to take the last free entry.
int tuple_table_construct(mthread_tuple_info* table, uint32_t capacity, tick32_t now) {
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  if (capacity < 2) capacity = 2;
  // One more for the sentinel.
  const size_t bytes = (capacity + 1) * sizeof(tsTupleInfoList);
  auto* entries = static_cast<tsTupleInfoList*>(std::aligned_alloc(alignof(tsTupleInfoList), bytes));
  if (entries == nullptr) return -1;
  std::memset(static_cast<void*>(entries), 0, bytes);
  table->entries = entries;
  table->capacity = capacity;
  // Filled from the back so that entries[1] is handed out first; entries[0] stays out of the free
  // list as the lifetime sentinel.
  for (uint32_t i = capacity; i >= 1; i--) {
    entries[i].tp_next = table->free_list;
    table->free_list = &entries[i];
  }
  table->free_num = capacity;
  init_tuple_array(table);
  init_time_stamp(table, now);
  init_lifetime_list(table);
  return 0;
}

// Bucket heads and lifetime pointers keep their old values, so the table must be constructed again
// before further use. Live entries are not counted as deleted.
void tuple_table_destruct(mthread_tuple_info* table) {
  std::free(table->entries);
  table->entries = nullptr;
  table->free_list = nullptr;
  table->capacity = table->free_num = table->used_num = 0;
}

void init_tuple_array(mthread_tuple_info* table) { std::memset(table->tuple_array, 0, sizeof table->tuple_array); }

void init_time_stamp(mthread_tuple_info* table, tick32_t now) {
  table->sTimeStamp.pre_tick = now;
  table->sTimeStamp.now_tick = now;
  table->sTimeStamp.pending_tick = 0;
}

// The sentinel is never aged or removed, because scans start at its lt_next.
void init_lifetime_list(mthread_tuple_info* table) {
  tsTupleInfoList* head = &table->entries[0];
  std::memset(static_cast<void*>(head), 0, sizeof *head);
  head->life_time = 0xFFFF;
  table->head_tuple_node = head;
  table->cur_tuple_node = head;
}

tsTupleInfoList* get_life_time_root(mthread_tuple_info* table) { return table->head_tuple_node; }
tsTupleInfoList* get_life_time_current(mthread_tuple_info* table) { return table->cur_tuple_node; }
void set_life_time_current(mthread_tuple_info* table, tsTupleInfoList* entry) { table->cur_tuple_node = entry; }

// Lifetime in seconds, chosen from the protocol and, for TCP, from the flags of this very packet,
// so a closing packet shortens a long-lived flow.
uint16_t tuple_keepalive(const Packet* packet) {
  const tuple_info& t = packet->tuple1;
  if (t.protocol == IPPROTO_ICMP) return 60;
  if (t.protocol != IPPROTO_TCP) return 120;
  const auto* h = reinterpret_cast<const struct iphdr*>(packet->ip_payload);
  uint32_t hl = h->ihl * 4u;
  // The flags are byte 13 of the TCP header, so a 20-byte IP header needs at least 34 bytes. Later
  // fragments carry no TCP header, and their bytes must not be read as flags.
  if (hl + 14 > packet->ip_payload_len || (ntohs(h->frag_off) & IP_OFFMASK) != 0) return 120;
  // Keeps FIN, SYN, RST and ACK and ignores PSH: 0x18 becomes 0x10 and gets 3600, while FIN with
  // ACK, 0x11, gets 15.
  uint8_t flags = packet->ip_payload[hl + 13] & 0x17;
  if (flags == 0x02 || flags == 0x10 || flags == 0x12) return 3600;
  return 15;
}

// Stores the bucket position in the packet even on a miss; tuple_array_fill relies on that and
// sets only the depth and id. On a miss tuple_id is left as it was.
bool tuple_check_and_update(Packet* packet, mthread_tuple_info* table, uint16_t keepalive) {
  uint32_t pos = get_array_num_by_tuple_hash(packet->tuple_hash1);
  packet->tuple_array_h = static_cast<uint16_t>(pos >> 16);
  packet->tuple_array_l = static_cast<uint16_t>(pos & 0xFFFF);
  uint16_t d = 0;
  for (tsTupleInfoList* e = table->tuple_array[pos >> 16][pos & 0xFFFF]; e != nullptr; e = e->tp_next, d++) {
    // Entries are filed under the hash of the key they match by: a different hash is a
    // different flow, without looking at the tuples.
    if (e->tuple_hash != packet->tuple_hash1 || !entry_matches(e, &packet->tuple1, packet->direct)) continue;
    // A drop decision runs out on its own lifetime, whatever the flow sends meanwhile.
    if (e->f_record.f_type != FLOW_DROP) e->life_time = keepalive;
    packet->tuple_array_d = d;
    packet->tuple_id = e->tuple_id;
    return true;
  }
  packet->tuple_array_d = 0;
  return false;
}

// Call after a missed tuple_check_and_update on the same packet. The last free entry is held back,
// though tuple_entry_insert may still use it: with a capacity of 64, this call refuses once 63 are
// in use.
bool tuple_array_fill(Packet* packet, mthread_tuple_info* table, uint8_t link_state, uint16_t life_time) {
  if (table->free_num < 2) {
    table->refused_cnt++;
    // Id 0 makes tuple_entry_of_packet return null for this packet.
    packet->tuple_id = 0;
    return false;
  }
  tsTupleInfoList* e = entry_alloc(table);
  e->tuple_id = tuple_id_alloc_next();
  e->tuple_hash = packet->tuple_hash1;
  e->life_time = life_time;
  e->t_info = packet->tuple1;
  e->create_tick = update_get_now_tick();
  if (e->t_info.protocol == IPPROTO_TCP) e->tcp_state = link_state;
  if (e->t_info.protocol == IPPROTO_UDP) e->udp_state = link_state;
  chain_push(table, e);
  if (e->repeat_cnt != 0) LOG_INFO("repeat_cnt %u, dir:%u", e->repeat_cnt, packet->direct);
  lifetime_append(table, e);
  global_tuple_info.tuple_add_cnt.fetch_add(1, std::memory_order_relaxed);
  packet->tuple_id = e->tuple_id;
  // chain_push put the entry at the head, hence depth 0.
  packet->tuple_array_d = 0;
  trace_entry("+++", e, e->repeat_cnt, "repeat");
  return true;
}

bool tuple_update(Packet* packet, mthread_tuple_info* table) {
  uint16_t keepalive = tuple_keepalive(packet);
  if (tuple_check_and_update(packet, table, keepalive)) return true;
  return tuple_array_fill(packet, table, 0, keepalive);
}

// The stored depth goes stale when the chain changes, so the id is checked as well. If another
// entry was pushed in front meanwhile, the walk stops one short, the ids differ and the result is
// null.
tsTupleInfoList* tuple_entry_of_packet(mthread_tuple_info* table, const Packet* packet) {
  if (packet->tuple_array_h >= TUPLE_ARRAY_ROWS || packet->tuple_array_l >= TUPLE_ARRAY_COLS) return nullptr;
  tsTupleInfoList* e = table->tuple_array[packet->tuple_array_h][packet->tuple_array_l];
  for (uint16_t d = 0; e != nullptr && d < packet->tuple_array_d; d++) e = e->tp_next;
  if (e == nullptr || e->tuple_id != packet->tuple_id || packet->tuple_id == 0) return nullptr;
  return e;
}

// Compares t_info only, whatever the flow type or direction, unlike the packet lookup.
tsTupleInfoList* tuple_entry_find(mthread_tuple_info* table, uint32_t hash, const tuple_info* tuple) {
  for (tsTupleInfoList* e = bucket_of(table, hash); e != nullptr; e = e->tp_next) {
    if (e->tuple_hash == hash && tuple_info_is_equal(&e->t_info, tuple)) return e;
  }
  return nullptr;
}

// Unlinking comes before entry_free, which reuses tp_next, and the NAT side is recycled while the
// entry's fields still hold. With a null nat that recycling is skipped. The pointer must not be
// used afterwards.
void tuple_entry_remove(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* e) {
  lifetime_unlink(table, e);
  chain_unlink(table, e);
  if (nat != nullptr && e->nat_pool != TUPLE_NAT_POOL_NONE) snat_entry_recycle(nat, e);
  global_tuple_info.tuple_del_cnt.fetch_add(1, std::memory_order_relaxed);
  trace_entry("---", e, wrap32_interval(e->create_tick, update_get_now_tick()) / 10000, "life");
  entry_free(table, e);
}

void tuple_array_delete(uint32_t tuple_hash, mthread_tuple_info* table, mthread_nat_info* nat, const tuple_info* tuple) {
  tsTupleInfoList* e = tuple_entry_find(table, tuple_hash, tuple);
  if (e != nullptr) tuple_entry_remove(table, nat, e);
}

tsTupleInfoList* tuple_entry_insert(mthread_tuple_info* table, mthread_nat_info* nat, uint32_t hash,
                                    const tuple_info* key, uint32_t tuple_id, uint16_t life_time) {
  // Removing an entry with the same key first prevents duplicates and also frees a slot, so a
  // replacement succeeds even in a full table.
  if (tsTupleInfoList* stale = tuple_entry_find(table, hash, key)) tuple_entry_remove(table, nat, stale);
  tsTupleInfoList* e = entry_alloc(table);
  if (e == nullptr) {
    table->refused_cnt++;
    return nullptr;
  }
  e->tuple_id = tuple_id;
  e->tuple_hash = hash;
  e->t_info = *key;
  e->life_time = life_time;
  e->create_tick = update_get_now_tick();
  chain_push(table, e);
  lifetime_append(table, e);
  global_tuple_info.tuple_add_cnt.fetch_add(1, std::memory_order_relaxed);
  return e;
}

void scan_tuple_in_tick(wrap32_interval_t interval, mthread_tuple_info* table, mthread_nat_info* nat) {
  tsTimeStamp& ts = table->sTimeStamp;
  ts.pending_tick += interval;
  // Time accumulates until it exceeds one second of 10000 ticks. With 25000 pending, s is 2 and
  // 5000 carry over to the next call.
  if (ts.pending_tick <= 10000) return;
  uint32_t s = ts.pending_tick / 10000;
  tsTupleInfoList* e = table->head_tuple_node->lt_next;
  while (e != nullptr) {
    // Read before the removal, which clears e->lt_next.
    tsTupleInfoList* next = e->lt_next;
    // An entry with exactly s seconds left expires now; testing first also keeps the 16-bit
    // subtraction from wrapping.
    if (e->life_time > s) {
      e->life_time = static_cast<uint16_t>(e->life_time - s);
    } else {
      e->life_time = 0;
      tuple_entry_remove(table, nat, e);
    }
    e = next;
  }
  // Only the seconds applied leave the account, so lifetimes run at the clock's pace.
  ts.pending_tick -= s * 10000;
}

// Ages by the time since the previous tick, or since construction on the first call, so now must
// come from the same clock as the value given there.
void tuple_table_tick(mthread_tuple_info* table, tick32_t now, mthread_nat_info* nat) {
  wrap32_interval_t interval = wrap32_interval(table->sTimeStamp.now_tick, now);
  table->sTimeStamp.pre_tick = table->sTimeStamp.now_tick;
  table->sTimeStamp.now_tick = now;
  scan_tuple_in_tick(interval, table, nat);
}

// Removes every live entry except keep, which stays linked with its lifetime unchanged.
void clean_all_tuple_entry(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep) {
  tsTupleInfoList* e = table->head_tuple_node->lt_next;
  while (e != nullptr) {
    tsTupleInfoList* next = e->lt_next;
    if (e != keep) tuple_entry_remove(table, nat, e);
    e = next;
  }
  if (keep == nullptr) global_tuple_info_reset();
}
