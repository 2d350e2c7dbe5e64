/*
 * Translates IPv4 packets in place for source and destination NAT, working on one mthread_nat_info
 * and its tuple table, with no locking here. A flow's first packet goes through do_snat_out or
 * do_dnat_in, which store the target tuple and checksum difference in the flow's entry and file a
 * second entry for the replies. Later packets and replies are rewritten from those entries without
 * consulting rules, routes or pools again. Ports and echo identifiers come from counted pools and
 * return when the entries holding them are recycled. Later fragments and ICMP errors, which no
 * plain tuple lookup covers, are translated from what the flows left behind.
 */
#include "VorNAT/VorNAT.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/checksum.h"
#include "common/log.h"
#include "common/net_utils.h"

namespace {

// One count for each uint16_t value, so refs can be indexed by any port or identifier without a
// range check.
inline constexpr uint32_t kPoolValues = 65536;

// Where the layer-4 header starts when the packet holds `need` bytes of it and is not a
// later fragment; null otherwise.
uint8_t* l4_of(uint8_t* ip, uint32_t ip_len, uint32_t need) {
  // The length test comes before ihl is read, so a truncated packet is not read past its end.
  if (ip_len < sizeof(struct iphdr)) return nullptr;
  auto* h = reinterpret_cast<struct iphdr*>(ip);
  uint32_t hl = h->ihl * 4u;
  // IP_OFFMASK drops the flag bits, so a first fragment (offset 0, more to come) still counts as
  // having a layer-4 header.
  if ((ntohs(h->frag_off) & IP_OFFMASK) != 0 || hl + need > ip_len) return nullptr;
  return ip + hl;
}

// Bytes that nat_apply touches in each protocol: the TCP checksum lies at offset 16 and is two
// bytes long, hence 18; UDP and ICMP echo end within their 8-byte headers.
inline uint32_t l4_need(uint16_t protocol) {
  switch (protocol) {
    case IPPROTO_TCP:
      return 18;  // through the checksum
    case IPPROTO_UDP:
    case IPPROTO_ICMP:
      return 8;
    default:
      return 0;
  }
}

// Clearing bit 3 makes 8 (echo request) and 0 (echo reply) both give 0; type 3, for example, stays
// 3 and is no echo.
inline bool icmp_is_echo(uint8_t type) { return (type & 0xF7) == 0; }

// Sorting is what holds() relies on: its binary search gives wrong answers on an unsorted list.
// Any consistent order will do, so addresses are compared as raw network-order integers.
void sort_unique(std::vector<in_addr_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool holds(const std::vector<in_addr_t>& sorted, in_addr_t a) { return std::binary_search(sorted.begin(), sorted.end(), a); }

// Goes through memcpy because packet bytes need not be aligned; the value stays in network byte
// order.
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Which pool a new flow of this packet draws from.
TupleNatPool pool_kind(uint8_t* ip, uint32_t len, const tuple_info& t) {
  // TUPLE_NAT_POOL_NONE does not refuse the flow: do_snat_out then changes the source address
  // alone and takes no value from a pool.
  if (t.protocol != IPPROTO_TCP && t.protocol != IPPROTO_UDP && t.protocol != IPPROTO_ICMP) return TUPLE_NAT_POOL_NONE;
  uint8_t* l4 = l4_of(ip, len, l4_need(t.protocol));
  if (l4 == nullptr) return TUPLE_NAT_POOL_NONE;
  if (t.protocol == IPPROTO_ICMP) return icmp_is_echo(l4[0]) ? TUPLE_NAT_POOL_ICMP_ID : TUPLE_NAT_POOL_NONE;
  return TUPLE_NAT_POOL_PORT;
}

// The checksum difference of rewriting `from` into `to`: TCP and UDP cover the addresses
// (pseudo header) and ports, ICMP echo only its identifier.
uint32_t nat_diff(const tuple_info& from, const tuple_info& to) {
  // The result depends on the two tuples alone, not on the payload, so it is computed once for a
  // flow and reused for every packet in that direction. Other protocols get 0.
  uint32_t d = 0;
  if (from.protocol == IPPROTO_TCP || from.protocol == IPPROTO_UDP) {
    checksum_diff_add_u32(&d, from.src_ip, to.src_ip);
    checksum_diff_add_u32(&d, from.dst_ip, to.dst_ip);
    checksum_diff_add_u16(&d, from.src_port, to.src_port);
    checksum_diff_add_u16(&d, from.dst_port, to.dst_port);
  } else if (from.protocol == IPPROTO_ICMP) {
    checksum_diff_add_u16(&d, from.imcp_id, to.imcp_id);
  }
  return d;
}

// Writes the addresses, ports or echo identifier of `to` into the packet, updates the
// layer-4 checksum with `diff` and recomputes the header checksum.
void nat_apply(uint8_t* ip, uint32_t len, const tuple_info& to, uint32_t diff) {
  auto* h = reinterpret_cast<struct iphdr*>(ip);
  h->saddr = to.src_ip;
  h->daddr = to.dst_ip;
  // A later or truncated fragment gives null here: its addresses and header checksum still change,
  // but its payload bytes are left as they are.
  uint8_t* l4 = l4_of(ip, len, l4_need(h->protocol));
  if (l4 != nullptr) {
    if (h->protocol == IPPROTO_TCP || h->protocol == IPPROTO_UDP) {
      store16(l4, to.src_port);
      store16(l4 + 2, to.dst_port);
      auto* sum = reinterpret_cast<uint16_t*>(l4 + (h->protocol == IPPROTO_TCP ? 16 : 6));
      if (h->protocol == IPPROTO_TCP) {
        checksum_update(sum, diff);
      } else {
        // UDP over IPv4 reserves checksum 0 for "not computed", hence an update function separate
        // from TCP's.
        udp_checksum_update(sum, diff);
      }
    } else if (h->protocol == IPPROTO_ICMP && icmp_is_echo(l4[0])) {
      // In an echo message the identifier is at offset 4 and the checksum at offset 2. ICMP has no
      // pseudo header, so diff covers the identifier only.
      store16(l4 + 4, to.imcp_id);
      checksum_update(reinterpret_cast<uint16_t*>(l4 + 2), diff);
    }
  }
  ip_send_check(h);
}

inline void nat_apply(Packet* packet, const tuple_info& to, uint32_t diff) {
  nat_apply(packet->ip_payload, packet->ip_payload_len, to, diff);
}

// --- Pools ----------------------------------------------------------------------------------

void pool_init(SnatPool& p, uint16_t start, uint16_t end) {
  p.start = start;
  p.end = end;
  p.max = start;
  p.current = start;
  // The ring has a slot for each value of the range, for example 4 for 10 to 13, and never fewer
  // than one, because its size is used as a modulus.
  p.recycled.assign(end >= start ? end - start + 1u : 1u, 0);
  p.recycled_head = 0;
  p.recycled_num = 0;
  p.refs.assign(kPoolValues, 0);
}

bool pool_take(SnatPool& p, uint16_t* v, const char* recycled_fmt, const char* fresh_fmt) {
  // Returned values go first, oldest first, so a value just given back rests as long as possible
  // before another flow gets it.
  if (p.recycled_num != 0) {
    *v = p.recycled[p.recycled_head];
    p.recycled_head = (p.recycled_head + 1) % p.recycled.size();
    p.recycled_num--;
    p.current = *v;
    LOG_INFO(recycled_fmt, *v);
    return true;
  }
  // max is the next value not yet handed out and stops before end: a range of 10 to 13 yields 10,
  // 11 and 12 here.
  while (p.max < p.end) {
    auto c = static_cast<uint16_t>(p.max++);
    if (p.refs[c] != 0) continue;  // still held by a flow from before a clearing
    p.current = c;
    *v = c;
    LOG_INFO(fresh_fmt, c);
    return true;
  }
  return false;
}

void pool_release(SnatPool& p, uint16_t v) {
  // A flow's forward and reverse entries each hold the value, so the first release only lowers the
  // count from 2 to 1 and the second frees it. A value nobody holds is ignored.
  if (p.refs[v] == 0 || --p.refs[v] != 0) return;
  if (v < p.start || v > p.end || p.recycled_num == p.recycled.size()) return;
  // The tail is derived from head and count: with 4 slots, head 3 and 2 values queued, the next
  // goes into slot (3 + 2) % 4 = 1.
  p.recycled[(p.recycled_head + p.recycled_num) % p.recycled.size()] = v;
  p.recycled_num++;
}

uint16_t pool_assign(SnatPool& p, mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep,
                     const char* overflow, const char* recycled_fmt, const char* fresh_fmt) {
  uint16_t v;
  // The pool works in host byte order, the packet and the tuples in network order; the conversion
  // happens here. A result of 0 tells the caller that there is no value.
  if (pool_take(p, &v, recycled_fmt, fresh_fmt)) return htons(v);
  LOG_NOTICE("%s", overflow);
  nat->pool_exhausted_cnt++;
  // An empty pool costs the table its other flows, and the draw is then retried once. The caller
  // passes its own entry as keep because it goes on writing to that entry afterwards.
  clean_all_tuple_entry(table, nat, keep);
  if (pool_take(p, &v, recycled_fmt, fresh_fmt)) return htons(v);
  return 0;
}

// Records in the entry what it holds, so that snat_entry_recycle can give it back. Takes the value
// in host byte order, since it indexes refs.
void entry_hold(mthread_nat_info* nat, tsTupleInfoList* e, TupleNatPool kind, uint16_t value_host) {
  if (kind == TUPLE_NAT_POOL_NONE) return;
  e->nat_pool = kind;
  e->nat_value = value_host;
  SnatPool& p = kind == TUPLE_NAT_POOL_PORT ? nat->ports : nat->icmp_ids;
  p.refs[value_host]++;
}

// The reverse entry of a translated flow, for its replies: keyed by the translated tuple
// inverted and hashed with `hash_dev`, with the forward entry's id, lifetime, type and
// device; `diff` gets the replies' checksum difference (back to the forward key inverted).
// Null when the table is full.
tsTupleInfoList* reverse_entry(mthread_tuple_info* table, mthread_nat_info* nat, const tsTupleInfoList* fwd,
                               const tuple_info& translated, dev_id_t hash_dev, uint32_t* diff) {
  // Say A:1000 to B:80 leaves as S:40000 to B:80. Replies arrive as B:80 to S:40000, which is r,
  // and must become B:80 to A:1000, which is back.
  tuple_info r = tuple_invert(&translated);
  tsTupleInfoList* rev =
      tuple_entry_insert(table, nat, get_tuple_hash(&r, hash_dev), &r, fwd->tuple_id, fwd->life_time);
  if (rev == nullptr) return nullptr;
  rev->f_record.f_type = fwd->f_record.f_type;
  rev->f_record.dev_id = fwd->f_record.dev_id;
  tuple_info back = tuple_invert(&fwd->t_info);
  *diff = nat_diff(r, back);
  return rev;
}

}  // namespace

void ip_send_check(struct iphdr* ip) {
  // The checksum field is among the summed bytes, so it must be zero while the sum is taken.
  ip->check = 0;
  // The header is whole 32-bit words: their sum, folded with end-around carry, is the
  // ones'-complement sum of its 16-bit words.
  const auto* b = reinterpret_cast<const uint8_t*>(ip);
  uint64_t sum = 0;
  for (uint32_t i = 0, n = ip->ihl * 4u; i < n; i += 4) {
    uint32_t w;
    std::memcpy(&w, b + i, 4);
    sum += w;
  }
  // The first fold can itself carry out of 32 bits, so a second is needed: 0x1FFFFFFFF becomes
  // 0x100000000 and then 1. With at most 15 words summed, two folds are enough.
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  ip->check = static_cast<uint16_t>(~checksum_fold(static_cast<uint32_t>(sum)));
}

uint16_t snat_port_assign(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep) {
  return pool_assign(nat->ports, table, nat, keep, "clean all tuple, tcp/udp overflow!!!", "assign port2: %u",
                     "assign port1: %u");
}

uint16_t snat_icmp_id_assign(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep) {
  // Identifiers have a pool of their own because they are a separate number space: identifier 2000
  // and port 2000 can be in use together.
  return pool_assign(nat->icmp_ids, table, nat, keep, "clean all tuple, icmp overflow!!!", "assign id2: %u",
                     "assign id1: %u");
}

// Must run once for each entry that entry_hold marked. The mark is not cleared here, so a second
// call would drop the hold of the flow's other entry.
void snat_entry_recycle(mthread_nat_info* nat, const tsTupleInfoList* entry) {
  if (entry->nat_pool == TUPLE_NAT_POOL_PORT) {
    LOG_INFO("port recycle %u", entry->nat_value);
    pool_release(nat->ports, entry->nat_value);
  } else if (entry->nat_pool == TUPLE_NAT_POOL_ICMP_ID) {
    LOG_INFO("recycle id: %u", entry->nat_value);
    pool_release(nat->icmp_ids, entry->nat_value);
  }
}

mthread_nat_info* vor_nat_line_new(const VorNATConfig* config, uint32_t line, uint32_t lines_num) {
  auto* nat = new (std::nothrow) mthread_nat_info();
  if (nat == nullptr) return nullptr;
  if (lines_num == 0) lines_num = 1;
  // The config is borrowed, not copied: this pointer and the SNAT rule tree below both refer into
  // it, so it must outlive nat.
  nat->config = config;
  uint32_t s = ntohs(config->snat.port_range.start_port);
  uint32_t e = ntohs(config->snat.port_range.end_port);
  uint32_t per = (e - s) / lines_num;
  if (per == 0) per = 1;
  uint32_t ps = s + line * per;
  pool_init(nat->ports, static_cast<uint16_t>(ps), static_cast<uint16_t>(ps + per - 1));
  uint32_t iper = 65534 / lines_num;
  uint32_t is = line * iper + 1;
  pool_init(nat->icmp_ids, static_cast<uint16_t>(is), static_cast<uint16_t>(is + iper - 1));
  nat->snat_config_root = new_tree_node();
  nat->snat_route_root = new_tree_node();
  if (nat->snat_config_root == nullptr || nat->snat_route_root == nullptr) {
    vor_nat_line_delete(nat);
    return nullptr;
  }
  if (config->snat.enable) {
    for (uint32_t i = 0; i < config->snat.rules_num; i++) {
      const SnatRules& r = config->snat.rules[i];
      ip_route_tree_insert(nat->snat_config_root, r.subnet_ip, r.netmask_len, const_cast<SnatRules*>(&r));
    }
  }
  if (config->dnat.enable) {
    for (uint32_t i = 0; i < config->dnat.rules_num; i++) {
      const DnatRules& r = config->dnat.rules[i];
      uint32_t o = ntohs(r.outer_port);
      if (o >= VOR_NAT_DNAT_PORTS_NUM) continue;
      // Indexed by the outer port in host byte order, so a lookup is one array access. When two
      // rules share a port, the later one replaces the earlier.
      nat->dnat_match_in_rules[o] = r;
      nat->dnat_inner_addrs.push_back(r.inner_sock_addr.address);
      LOG_INFO("dnat index %u", j_hash_3(r.inner_sock_addr.dev_id, r.inner_sock_addr.address, r.inner_sock_addr.port) % 65535);
    }
    sort_unique(nat->dnat_inner_addrs);
  }
  return nat;
}

void vor_nat_line_delete(mthread_nat_info* nat) {
  if (nat == nullptr) return;
  ip_route_tree_delete(nat->snat_config_root);
  ip_route_tree_delete(nat->snat_route_root);
  delete nat;
}

void vor_nat_route_table_set(mthread_nat_info* nat, const VorNatRoute* routes, uint32_t routes_num) {
  // The tree goes before the routes do, because its leaves point into nat->routes, which assign()
  // overwrites and may move.
  ip_route_tree_delete(nat->snat_route_root);
  nat->snat_route_root = new_tree_node();
  nat->routes.assign(routes, routes + routes_num);
  nat->snat_sources.clear();
  for (const VorNatRoute& r : nat->routes) nat->snat_sources.push_back(r.prefsrc);
  sort_unique(nat->snat_sources);
  // Without a tree, vor_line_query_route reports "no route" for each destination, so new SNAT
  // flows fail until a later call succeeds.
  if (nat->snat_route_root == nullptr) return;
  // Inserted only once the vector is complete: the tree keeps the address of each element, so
  // nat->routes must not grow afterwards.
  for (VorNatRoute& r : nat->routes) ip_route_tree_insert(nat->snat_route_root, r.dst, r.dst_len, &r);
}

bool snat_is_need(mthread_nat_info* nat, const tuple_info* tuple) {
  LOG_DEBUG("dst_ip %x", tuple->dst_ip);
  if (!nat->config->snat.enable) return false;
  // The destination address alone decides, and a matching rule that is disabled counts as no rule.
  // nat_frag_may_translate depends on this, as it fills in no other field.
  const auto* rule = static_cast<const SnatRules*>(ip_route_tree_query(nat->snat_config_root, tuple->dst_ip));
  return rule != nullptr && rule->enable;
}

int vor_line_query_route(mthread_nat_info* nat, in_addr_t dst_ip, in_addr_t* src_ip) {
  const auto* r = nat->snat_route_root ? static_cast<const VorNatRoute*>(ip_route_tree_query(nat->snat_route_root, dst_ip))
                                       : nullptr;
  // The caller must check the result before using *src_ip, which is set to 0 on failure.
  if (r == nullptr) {
    *src_ip = 0;
    nat->no_route_cnt++;
    LOG_NOTICE("vor line query route fail!!!");
    return -1;
  }
  *src_ip = r->prefsrc;
  return 0;
}

bool dnat_is_enable(const mthread_nat_info* nat) { return nat->config->dnat.enable; }

uint16_t is_dnat_first_in(const uint8_t* ip, uint32_t ip_len, const mthread_nat_info* nat) {
  const auto* h = reinterpret_cast<const struct iphdr*>(ip);
  if (h->protocol != IPPROTO_TCP && h->protocol != IPPROTO_UDP) return 0;
  const uint8_t* l4 = l4_of(const_cast<uint8_t*>(ip), ip_len, 4);
  if (l4 == nullptr) return 0;
  uint32_t d = ntohs(load16(l4 + 2));
  // Ports from the SNAT range's start upward belong to the pools, so replies to translated flows
  // are not mistaken for DNAT traffic. With a start of 20000, a packet to 8080 is looked up and
  // one to 20000 is not.
  if (d >= ntohs(nat->config->snat.port_range.start_port) || d >= VOR_NAT_DNAT_PORTS_NUM) return 0;
  // For a configured port this equals d, so do_dnat_in can use it as the index again; 0 means no
  // rule.
  return ntohs(nat->dnat_match_in_rules[d].outer_port);
}

int do_snat_out(Packet* packet, tsTupleInfoList* entry, mthread_tuple_info* table, mthread_nat_info* nat) {
  // Checked before a route or pool value is taken. Each -1 return in this function comes before
  // the packet or the entry's record is written.
  if (table->free_num < 1) return -1;  // no room for the reverse entry
  in_addr_t s;
  if (vor_line_query_route(nat, packet->tuple1.dst_ip, &s) < 0) return -1;
  tuple_info out = packet->tuple1;
  out.src_ip = s;
  TupleNatPool kind = pool_kind(packet->ip_payload, packet->ip_payload_len, out);
  uint16_t v = 0;
  if (kind == TUPLE_NAT_POOL_PORT) {
    v = snat_port_assign(table, nat, entry);
    if (v == 0) return -1;
    out.src_port = v;
  } else if (kind == TUPLE_NAT_POOL_ICMP_ID) {
    v = snat_icmp_id_assign(table, nat, entry);
    if (v == 0) return -1;
    LOG_INFO("icmp_id: %u->%u", ntohs(out.imcp_id), ntohs(v));
    out.imcp_id = v;
  }
  flow_record& f = entry->f_record;
  f.f_type = FLOW_SNAT;
  f.is_multicast = false;
  f.snat_table.tp_snat_out = out;
  // Remembers the sending device; reverse_entry copies it, and do_snat_back returns it as the
  // destination of the replies.
  f.dev_id = packet->conn_key.src;
  entry->cs_diff_dn = nat_diff(packet->tuple1, out);
  nat_apply(packet, out, entry->cs_diff_dn);
  // The value is in network order after the draw and must be turned back to index the pool's
  // counts.
  entry_hold(nat, entry, kind, ntohs(v));

  uint32_t rev_diff;
  if (tsTupleInfoList* rev = reverse_entry(table, nat, entry, out, packet->conn_key.dst, &rev_diff)) {
    // A nonzero protocol in tp_snat_back marks this as the reply side; nat_icmp_error_translate
    // uses it to tell the two entries of a flow apart.
    rev->f_record.snat_table.tp_snat_back = rev->t_info;
    rev->f_record.snat_table.tp_snat_orig = entry->t_info;
    rev->cs_diff_up = rev_diff;
    entry_hold(nat, rev, kind, ntohs(v));
  }
  return 0;
}

void read_snat_record(Packet* packet, tsTupleInfoList* entry) {
  nat_apply(packet, entry->f_record.snat_table.tp_snat_out, entry->cs_diff_dn);
}

dev_id_t do_snat_back(Packet* packet, tsTupleInfoList* entry) {
  // Expects the reverse entry: the reply to S:40000 gets the original sender's address and port
  // back, using the difference stored as cs_diff_up when the flow was set up.
  tuple_info to = tuple_invert(&entry->f_record.snat_table.tp_snat_orig);
  nat_apply(packet, to, entry->cs_diff_up);
  return entry->f_record.dev_id;
}

int do_dnat_in(Packet* packet, tsTupleInfoList* entry, mthread_tuple_info* table, mthread_nat_info* nat) {
  uint16_t o = is_dnat_first_in(packet->ip_payload, packet->ip_payload_len, nat);
  // With no matching rule or no room for the reverse entry, 0 is returned and both packet and
  // entry stay unchanged.
  if (o == 0 || table->free_num < 1) return 0;
  const DnatRules& rule = nat->dnat_match_in_rules[o];
  tuple_info in = packet->tuple1;
  in.dst_ip = rule.inner_sock_addr.address;
  // Only the destination changes. The client's address and port stay as they are, so no pool value
  // is needed.
  in.dst_port = rule.inner_sock_addr.port;
  flow_record& f = entry->f_record;
  f.f_type = FLOW_DNAT;
  f.is_multicast = false;
  f.dnat_table.tp_dnat_in = in;
  f.dev_id = rule.inner_sock_addr.dev_id;
  entry->cs_diff_up = nat_diff(packet->tuple1, in);
  nat_apply(packet, in, entry->cs_diff_up);

  uint32_t rev_diff;
  // Hashed with the inner device, because that is where the replies come from.
  if (tsTupleInfoList* rev = reverse_entry(table, nat, entry, in, f.dev_id, &rev_diff)) {
    rev->f_record.dnat_table.tp_dnat_out = rev->t_info;
    rev->f_record.dnat_table.tp_dnat_orig = entry->t_info;
    rev->cs_diff_dn = rev_diff;
  }
  return 1;
}

dev_id_t read_dnat_record(Packet* packet, tsTupleInfoList* entry) {
  uint16_t p = packet->tuple1.protocol;
  // DNAT rules match TCP and UDP only; for anything else 0 is returned in place of a device and
  // the packet is untouched.
  if (p != IPPROTO_TCP && p != IPPROTO_UDP) return 0;
  nat_apply(packet, entry->f_record.dnat_table.tp_dnat_in, entry->cs_diff_up);
  return entry->f_record.dev_id;
}

void do_dnat_out(Packet* packet, tsTupleInfoList* entry) {
  uint16_t p = packet->tuple1.protocol;
  if (p != IPPROTO_TCP && p != IPPROTO_UDP) return;
  // Restores the address the client spoke to: if C:5000 to S:8080 was sent on to I:80, the reply
  // I:80 to C:5000 leaves as S:8080 to C:5000.
  tuple_info to = tuple_invert(&entry->f_record.dnat_table.tp_dnat_orig);
  nat_apply(packet, to, entry->cs_diff_dn);
}

// --- Fragments ---------------------------------------------------------------------------------

namespace {

NatFragRecord* frag_slot(mthread_nat_info* nat, const struct iphdr* h, uint8_t direct) {
  // Shifting the 16-bit id by 8 leaves room for the protocol, so the two never overlap. Each slot
  // holds one record and a colliding datagram overwrites it, which is why frag_is_of compares
  // every key field.
  uint32_t k = j_hash_4(h->saddr, h->daddr, (uint32_t{h->id} << 8) | h->protocol, direct);
  return &nat->frags[k % NAT_FRAG_SLOTS];
}

bool frag_is_of(const NatFragRecord* r, const struct iphdr* h, uint8_t direct) {
  return r->direct == direct && r->src_ip == h->saddr && r->dst_ip == h->daddr && r->ip_id == h->id &&
         r->protocol == h->protocol;
}

}  // namespace

void nat_frag_note(mthread_nat_info* nat, const Packet* packet, const tsTupleInfoList* entry, tick32_t now) {
  // Must be called after the rewrite: the header then holds the new addresses, which are stored
  // for the later fragments, while packet->tuple1 still holds the old ones.
  if (!ip_is_first_fragment(packet->ip_payload)) return;
  const auto* h = reinterpret_cast<const struct iphdr*>(packet->ip_payload);
  // The datagram as it arrived: its tuple was read before the rewrite.
  struct iphdr orig = *h;
  orig.saddr = packet->tuple1.src_ip;
  orig.daddr = packet->tuple1.dst_ip;
  // The added 1 keeps 0 free to mean an empty slot.
  auto direct = static_cast<uint8_t>(packet->direct + 1);
  NatFragRecord* r = frag_slot(nat, &orig, direct);
  flow_type t = entry != nullptr ? entry->f_record.f_type : FLOW_UNKOWN;
  if (t != FLOW_SNAT && t != FLOW_DNAT) {
    // The sender may reuse an IP id; dropping the old record keeps the fragments of this
    // untranslated datagram from being rewritten with an earlier one's addresses.
    if (frag_is_of(r, &orig, direct)) r->direct = 0;
    return;
  }
  *r = NatFragRecord{orig.saddr, orig.daddr, orig.id, orig.protocol, direct, h->saddr, h->daddr,
                     entry->f_record.dev_id, entry->tuple_id, now};
}

const NatFragRecord* nat_frag_translate(mthread_nat_info* nat, Packet* packet, tick32_t now) {
  if (!ip_is_later_fragment(packet->ip_payload)) return nullptr;
  auto* h = reinterpret_cast<struct iphdr*>(packet->ip_payload);
  auto direct = static_cast<uint8_t>(packet->direct + 1);
  NatFragRecord* r = frag_slot(nat, h, direct);
  if (!frag_is_of(r, h, direct)) return nullptr;
  // An IP id comes round again, so an old match may belong to another datagram; a record exactly
  // NAT_FRAG_LIFE_TICKS old is still used.
  if (wrap32_interval(r->tick, now) > NAT_FRAG_LIFE_TICKS) {
    r->direct = 0;
    return nullptr;
  }
  // Addresses are all there is to change: the ports and the layer-4 checksum, which covers the
  // whole datagram, travel in the first fragment.
  h->saddr = r->to_src_ip;
  h->daddr = r->to_dst_ip;
  ip_send_check(h);
  nat->frag_translated_cnt++;
  // Points into the table, so it is valid only until another datagram takes the slot.
  return r;
}

bool nat_frag_may_translate(mthread_nat_info* nat, const Packet* packet) {
  const auto* h = reinterpret_cast<const struct iphdr*>(packet->ip_payload);
  const VorNATConfig* c = nat->config;
  // Judges a fragment by its addresses alone, as it carries no ports. Downward, that is a
  // destination under an SNAT rule or a DNAT inner server as source; upward, a destination that is
  // one of the SNAT source addresses.
  if (packet->direct == PACKET_DOWN) {
    tuple_info t{};
    t.dst_ip = h->daddr;
    return snat_is_need(nat, &t) || (c->dnat.enable && holds(nat->dnat_inner_addrs, h->saddr));
  }
  return (c->snat.enable || c->dnat.enable) && holds(nat->snat_sources, h->daddr);
}

// --- ICMP errors ------------------------------------------------------------------------------

bool ip_is_icmp_error(const uint8_t* ip, uint32_t ip_len) {
  // Asks for the 8-byte ICMP header plus a minimal quoted IP header, so the caller can subtract
  // these lengths and read the quoted header without further checks.
  const uint8_t* l4 = l4_of(const_cast<uint8_t*>(ip), ip_len, 8 + sizeof(struct iphdr));
  if (l4 == nullptr || reinterpret_cast<const struct iphdr*>(ip)->protocol != IPPROTO_ICMP) return false;
  switch (l4[0]) {
    case ICMP_DEST_UNREACH:
    case ICMP_SOURCE_QUENCH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAMETERPROB:
      return true;
    default:
      return false;
  }
}

tsTupleInfoList* nat_icmp_error_translate(Packet* packet, mthread_tuple_info* table, dev_id_t hash_dev_id) {
  uint8_t* ip = packet->ip_payload;
  uint32_t len = packet->ip_payload_len;
  if (!ip_is_icmp_error(ip, len)) return nullptr;
  auto* outer = reinterpret_cast<struct iphdr*>(ip);
  uint8_t* icmp = ip + outer->ihl * 4u;
  uint32_t icmp_len = len - outer->ihl * 4u;
  uint8_t* inner = icmp + 8;
  uint32_t inner_len = icmp_len - 8;
  auto* ih = reinterpret_cast<struct iphdr*>(inner);
  uint32_t ihl = ih->ihl * 4u;
  // The quoted header has a length of its own, which may include options and must fit in what was
  // quoted.
  if (ih->version != 4 || ihl < sizeof(struct iphdr) || ihl > inner_len) return nullptr;
  // The quoted packet went the other way: its flow's entry for this direction is filed
  // under its inverted tuple.
  tuple_info quoted = tuple_from_ip(inner, inner_len, packet->direct == PACKET_UP ? PACKET_DOWN : PACKET_UP);
  // For a flow A:1000 to B:80 sent as S:40000 to B:80, the error quotes S:40000 to B:80. The key
  // is then B:80 to S:40000, the reverse entry; to becomes B:80 to A:1000, and the quote is turned
  // back into A:1000 to B:80.
  tuple_info key = tuple_invert(&quoted);
  tsTupleInfoList* e = tuple_entry_find(table, get_tuple_hash(&key, hash_dev_id), &key);
  if (e == nullptr) return nullptr;
  const flow_record& f = e->f_record;
  tuple_info to;
  if (f.f_type == FLOW_SNAT) {
    // A reverse entry leads back to the original tuple, inverted; a forward entry leads to its
    // translated tuple.
    to = f.snat_table.tp_snat_back.protocol != 0 ? tuple_invert(&f.snat_table.tp_snat_orig) : f.snat_table.tp_snat_out;
  } else if (f.f_type == FLOW_DNAT) {
    to = f.dnat_table.tp_dnat_out.protocol != 0 ? tuple_invert(&f.dnat_table.tp_dnat_orig) : f.dnat_table.tp_dnat_in;
  } else {
    return nullptr;
  }
  // What the flow's packets in this direction become; the quoted packet is its mirror.
  tuple_info qto = tuple_invert(&to);
  uint32_t diff = nat_diff(quoted, qto);
  // Only the side this flow translates is replaced. In the example the destination S becomes A,
  // while the source stays that of the router that sent the error.
  if (to.dst_ip != key.dst_ip) outer->daddr = to.dst_ip;
  if (to.src_ip != key.src_ip) outer->saddr = to.src_ip;
  ih->saddr = qto.src_ip;
  ih->daddr = qto.dst_ip;
  if ((ntohs(ih->frag_off) & IP_OFFMASK) == 0) {
    uint8_t* q4 = inner + ihl;
    uint32_t q4_len = inner_len - ihl;
    // Errors often quote just 8 bytes of the layer-4 header: enough for the ports, but not for the
    // TCP checksum at offset 16, so each is tested separately.
    if ((ih->protocol == IPPROTO_TCP || ih->protocol == IPPROTO_UDP) && q4_len >= 4) {
      store16(q4, qto.src_port);
      store16(q4 + 2, qto.dst_port);
      if (ih->protocol == IPPROTO_TCP && q4_len >= 18) checksum_update(reinterpret_cast<uint16_t*>(q4 + 16), diff);
      if (ih->protocol == IPPROTO_UDP && q4_len >= 8) udp_checksum_update(reinterpret_cast<uint16_t*>(q4 + 6), diff);
    } else if (ih->protocol == IPPROTO_ICMP && q4_len >= 8 && icmp_is_echo(q4[0])) {
      store16(q4 + 4, qto.imcp_id);
      checksum_update(reinterpret_cast<uint16_t*>(q4 + 2), diff);
    }
  }
  ip_send_check(ih);
  // The error's own checksum covers everything it quotes: computed anew.
  store16(icmp + 2, 0);
  // Must follow every change to the quoted packet, including its header checksum, since all those
  // bytes are summed.
  store16(icmp + 2, checksum(icmp, icmp_len));
  ip_send_check(outer);
  return e;
}
