// Connection tuples: the router's memory of every flow that passes it.  One entry per flow
// direction, keyed by the packet's connection tuple (addresses, ports or ICMP id, protocol)
// and by the device on the far side, holding the flow's decision (flow_record) and its NAT
// rewrites.  Entries sit in 16 x 500 hash buckets (singly linked chains) and on one
// lifetime list in creation order; an ageing scan once a second takes whole seconds off
// every lifetime and removes the entries that reach 0.
//
// The entries come from a pool that the table allocates once (no allocation on the packet
// path): a full table refuses new flows and leaves the existing ones alone.
//
// Threads: a table and its entries belong to the router's worker; only the id allocator
// and the process-wide created/deleted counters are atomics.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Packet.h"
#include "common/id.h"
#include "common/wrap.h"

enum flow_type : uint8_t {
  FLOW_UNKOWN = 0,  // new, not decided yet
  FLOW_SNAT = 1,
  FLOW_DNAT = 2,
  FLOW_KEEP = 3,
  FLOW_DROP = 4,
};

// The tuples of an SNAT flow (meaning in VorNAT.h).
struct snat_handle {
  tuple_info tp_snat_orig;
  tuple_info tp_snat_out;
  tuple_info tp_snat_back;
};
// The tuples of a DNAT flow (meaning in VorNAT.h).
struct dnat_handle {
  tuple_info tp_dnat_orig;
  tuple_info tp_dnat_in;
  tuple_info tp_dnat_out;
};

// A flow's decision.  A multicast flow keeps no device list of its own: its packets take
// the list of the multicast route that holds their destination now, so entries stay small
// (the tuple table's look-ups run over hot entries).
struct flow_record {
  flow_type f_type;
  bool is_multicast;
  dev_id_t dev_id;  // the device the flow goes to or comes from
  union {           // by f_type
    snat_handle snat_table;
    dnat_handle dnat_table;
  };
};

// Which NAT pool an entry holds a value of (returned when the entry goes).
enum TupleNatPool : uint8_t {
  TUPLE_NAT_POOL_NONE = 0,
  TUPLE_NAT_POOL_PORT = 1,     // an SNAT port
  TUPLE_NAT_POOL_ICMP_ID = 2,  // an SNAT ICMP echo identifier
};

// One entry.  What a look-up and the established flow's rewrite read lies in the entry's
// first two cache lines (TUPLE_ENTRY_HOT_BYTES); the lifetime list and the bookkeeping of
// creation and removal follow.
struct alignas(64) tsTupleInfoList {
  uint32_t tuple_hash;  // the hash under which the entry is filed
  uint32_t tuple_id;    // the flow's id; the reverse entry carries the same
  tsTupleInfoList* tp_next;  // bucket chain
  uint16_t life_time;        // remaining seconds
  uint16_t repeat_cnt;       // the bucket head's repeat_cnt + 1 when pushed onto a non-empty bucket
  uint32_t cs_diff_dn;  // cached checksum differences of the downstream and upstream rewrites
  uint32_t cs_diff_up;
  flow_record f_record;
  tuple_info t_info;  // the key
  // Cold: ageing and bookkeeping.
  tsTupleInfoList* lt_next;  // lifetime list, creation order
  tsTupleInfoList* lt_prev;
  tick32_t create_tick;
  uint8_t tcp_state;
  uint8_t udp_state;
  TupleNatPool nat_pool;  // pool value this entry holds, handed back on removal
  uint16_t nat_value;     // host order
};
inline constexpr size_t TUPLE_ENTRY_HOT_BYTES = 128;
static_assert(offsetof(tsTupleInfoList, t_info) + sizeof(tuple_info) <= TUPLE_ENTRY_HOT_BYTES);
typedef tsTupleInfoList sTupleInfoList;

struct tsTimeStamp {
  wrap32_t pre_tick;
  wrap32_t now_tick;
  wrap32_interval_t pending_tick;  // scan time accumulated, not yet applied
};

inline constexpr uint32_t TUPLE_ARRAY_ROWS = 16;
inline constexpr uint32_t TUPLE_ARRAY_COLS = 4093;
// Entries of a table unless tuple_table_construct is given another capacity.
inline constexpr uint32_t TUPLE_TABLE_CAPACITY_DEFAULT = 65536;
// Lifetime of a FLOW_DROP decision: it is never refreshed, so the route is looked up again
// once it runs out.
inline constexpr uint16_t TUPLE_DROP_LIFE_TIME = 10;

struct mthread_nat_info;

// One table (one per routing line).
struct mthread_tuple_info {
  tsTupleInfoList* tuple_array[TUPLE_ARRAY_ROWS][TUPLE_ARRAY_COLS];
  tsTupleInfoList* head_tuple_node;  // sentinel of the lifetime list
  tsTupleInfoList* cur_tuple_node;   // last entry (the sentinel while empty)
  tsTimeStamp sTimeStamp;
  tsTupleInfoList* entries;  // the pool: capacity entries, allocated once
  uint32_t capacity;
  tsTupleInfoList* free_list;  // linked through tp_next
  uint32_t free_num;
  uint32_t used_num;
  uint64_t refused_cnt;  // new flows refused because the table was full
};

struct globalTupleInfo {
  std::atomic<uint32_t> tuple_add_cnt;
  std::atomic<uint32_t> tuple_del_cnt;
};
extern globalTupleInfo global_tuple_info;

// Ids: the first handed out after this is 1; the deleted count is cleared.
void tuple_id_construct();
uint32_t tuple_id_alloc_next();

// Table life cycle.  tuple_table_construct allocates the pool (capacity entries, at least 2)
// and runs the three init steps below with `now`; 0 or -1 (no memory).
int tuple_table_construct(mthread_tuple_info* table, uint32_t capacity, tick32_t now);
void tuple_table_destruct(mthread_tuple_info* table);
void init_tuple_array(mthread_tuple_info* table);
void init_time_stamp(mthread_tuple_info* table, tick32_t now);
void init_lifetime_list(mthread_tuple_info* table);
tsTupleInfoList* get_life_time_root(mthread_tuple_info* table);
tsTupleInfoList* get_life_time_current(mthread_tuple_info* table);
void set_life_time_current(mthread_tuple_info* table, tsTupleInfoList* entry);

// One-at-a-time hash over 32-bit words (defined here: the packet paths inline it).
inline uint32_t tuple_oaat_step(uint32_t h, uint32_t w) {
  h += w;
  h += h << 10;
  h ^= h >> 6;
  return h;
}
inline uint32_t tuple_oaat_final(uint32_t h) {
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}
inline uint32_t j_hash_2(uint32_t a, uint32_t b) { return tuple_oaat_final(tuple_oaat_step(tuple_oaat_step(0, a), b)); }
inline uint32_t j_hash_3(uint32_t a, uint32_t b, uint32_t c) { return tuple_oaat_final(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(0, a), b), c)); }
inline uint32_t j_hash_4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return tuple_oaat_final(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(0, a), b), c), d));
}
inline uint32_t j_hash_5(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return tuple_oaat_final(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(0, a), b), c), d), e));
}
inline uint32_t j_hash_6(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  return tuple_oaat_final(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(tuple_oaat_step(0, a), b), c), d), e), f));
}

// The tuple of a bare IPv4 header of `len` bytes, with `dir` for TCP, UDP and ICMP.  Layer-4
// fields are read only when the packet holds them and is not a later fragment, so that no
// payload byte is ever taken for a port.
inline tuple_info tuple_from_ip(const uint8_t* ip, uint32_t len, PacketDirect dir) {
  tuple_info t{};
  if (len < sizeof(struct iphdr)) return t;
  const auto* h = reinterpret_cast<const struct iphdr*>(ip);
  t.protocol = h->protocol;
  t.src_ip = h->saddr;
  t.dst_ip = h->daddr;
  uint32_t hl = h->ihl * 4u;
  bool later_fragment = (ntohs(h->frag_off) & IP_OFFMASK) != 0;
  const uint8_t* l4 = ip + hl;
  switch (h->protocol) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
      t.dir = dir;
      if (!later_fragment && hl + 4 <= len) {
        std::memcpy(&t.src_port, l4, 2);
        std::memcpy(&t.dst_port, l4 + 2, 2);
      }
      break;
    case IPPROTO_ICMP:
      t.dir = dir;
      if (!later_fragment && hl + 6 <= len) {
        t.icmp_type = l4[0];
        t.icmp_code = l4[1];
        std::memcpy(&t.imcp_id, l4 + 4, 2);
      }
      break;
    default:
      break;
  }
  return t;
}
// The packet's tuple from its IPv4 header at ip_payload (ip_payload_len bytes; the header
// must have been checked).
inline tuple_info get_tuple_from_skb(const Packet* packet) {
  return tuple_from_ip(packet->ip_payload, packet->ip_payload_len, packet->direct);
}
inline tuple_info tuple_invert(const tuple_info* tuple) {
  tuple_info r{};
  r.src_ip = tuple->dst_ip;
  r.dst_ip = tuple->src_ip;
  r.protocol = tuple->protocol;
  if (tuple->protocol == IPPROTO_TCP || tuple->protocol == IPPROTO_UDP) {
    r.src_port = tuple->dst_port;
    r.dst_port = tuple->src_port;
  } else if (tuple->protocol == IPPROTO_ICMP) {
    r.icmp_type = tuple->icmp_type;
    r.icmp_code = tuple->icmp_code;
    r.imcp_id = tuple->imcp_id;
  }
  return r;
}
// Protocol and addresses; both ports for TCP and UDP; ICMP code and id (not the type).
inline bool tuple_info_is_equal(const tuple_info* a, const tuple_info* b) {
  if (a->protocol != b->protocol || a->src_ip != b->src_ip || a->dst_ip != b->dst_ip) return false;
  if (a->protocol == IPPROTO_TCP || a->protocol == IPPROTO_UDP) return a->src_port == b->src_port && a->dst_port == b->dst_port;
  if (a->protocol == IPPROTO_ICMP) return a->icmp_code == b->icmp_code && a->imcp_id == b->imcp_id;
  return true;
}
inline uint32_t get_tuple_hash(const tuple_info* t, dev_id_t rm_dev_id) {
  if (t->protocol == IPPROTO_TCP || t->protocol == IPPROTO_UDP)
    return j_hash_6(t->src_ip, t->dst_ip, t->src_port, t->dst_port, t->protocol, rm_dev_id);
  if (t->protocol == IPPROTO_ICMP) return j_hash_6(t->src_ip, t->dst_ip, t->icmp_code, t->imcp_id, 1, rm_dev_id);
  return j_hash_4(t->src_ip, t->dst_ip, t->protocol, rm_dev_id);
}

// Row (hash >> 28) in the upper 16 bits, column (hash % 500) in the lower 16.
static inline uint32_t get_array_num_by_tuple_hash(uint32_t hash) { return ((hash >> 28) << 16) | (hash % TUPLE_ARRAY_COLS); }


// The keepalive (seconds) that a packet of this tuple gives its entry; TCP reads the flags
// byte of the header at l4 when it is within the packet.
uint16_t tuple_keepalive(const Packet* packet);

// Looks the packet up in the bucket of tuple_hash1 and refreshes a match (FLOW_DROP
// entries are never refreshed).  Sets tuple_array_h/l (the bucket), tuple_array_d (steps;
// 0 without a match) and tuple_id.
bool tuple_check_and_update(Packet* packet, mthread_tuple_info* table, uint16_t keepalive);
// A new FLOW_UNKOWN entry for the packet at the head of its bucket.  Refused (false, the
// packet's tuple_id 0) when fewer than two entries are free: every flow must be able to add
// its reverse entry.
bool tuple_array_fill(Packet* packet, mthread_tuple_info* table, uint8_t link_state, uint16_t life_time);
// Batch helpers: prefetch the bucket slot of a hash, then (a pass later) the entry at its
// head, so that a batch's look-ups overlap their memory latencies.
static inline void tuple_prefetch_bucket(const mthread_tuple_info* table, uint32_t hash) {
  uint32_t pos = get_array_num_by_tuple_hash(hash);
  __builtin_prefetch(&table->tuple_array[pos >> 16][pos & 0xFFFF]);
}
static inline void tuple_prefetch_head(const mthread_tuple_info* table, uint32_t hash) {
  uint32_t pos = get_array_num_by_tuple_hash(hash);
  if (const tsTupleInfoList* e = table->tuple_array[pos >> 16][pos & 0xFFFF]) {
    for (size_t off = 0; off < TUPLE_ENTRY_HOT_BYTES; off += 64) __builtin_prefetch(reinterpret_cast<const char*>(e) + off);
  }
}
// Finds or creates the packet's entry.  False only when the table is full.
bool tuple_update(Packet* packet, mthread_tuple_info* table);
// The entry tuple_update located for the packet, or null.
tsTupleInfoList* tuple_entry_of_packet(mthread_tuple_info* table, const Packet* packet);

// A zeroed entry filed under `hash` with key `key`, at the head of its bucket and the end
// of the lifetime list; an entry with the same key in that bucket goes first, as if it had
// expired.  Null when the pool is empty.
tsTupleInfoList* tuple_entry_insert(mthread_tuple_info* table, mthread_nat_info* nat, uint32_t hash,
                                    const tuple_info* key, uint32_t tuple_id, uint16_t life_time);
// Finds the entry filed under `hash` whose t_info equals `tuple`, or null.
tsTupleInfoList* tuple_entry_find(mthread_tuple_info* table, uint32_t hash, const tuple_info* tuple);
// Unlinks the entry from its chain and the lifetime list, hands its pool value back to
// `nat` (may be null) and frees it.
void tuple_entry_remove(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* entry);
// Removes the first entry filed under `hash` whose t_info equals `tuple`; nothing if none.
void tuple_array_delete(uint32_t tuple_hash, mthread_tuple_info* table, mthread_nat_info* nat, const tuple_info* tuple);

// Ageing: adds `interval` ticks; while more than one second is pending, every lifetime loses
// the whole seconds pending and those seconds are taken off (the rest stays pending).
void scan_tuple_in_tick(wrap32_interval_t interval, mthread_tuple_info* table, mthread_nat_info* nat);
// Ageing driven by a tick value: the interval since the last call (wrap-safe).
void tuple_table_tick(mthread_tuple_info* table, tick32_t now, mthread_nat_info* nat);
// Removes every entry except `keep` (may be null), handing pool values back.
void clean_all_tuple_entry(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep = nullptr);

// Does the table hold any entry?
static inline bool tuple_table_is_any_tuple(const mthread_tuple_info* table) { return table->used_num != 0; }
bool tuple_is_any_tuple();
void global_tuple_info_reset();

// Called when an entry holding a NAT pool value goes (defined by the NAT module).
void snat_entry_recycle(mthread_nat_info* nat, const tsTupleInfoList* entry);
