// NAT translation of one routing line: SNAT of downstream flows (payloads from a peer
// device leaving through the LAN device) towards destinations of an enabled SNAT rule, and
// DNAT of upstream flows (packets the LAN device received) to the outer port of a DNAT rule.
//
// A translated flow lives in its two tuple entries (VorTuple.h):
//
// | flow | entry   | key (t_info)            | hashed with   | NAT tuples                                 | diff       |
// |------|---------|-------------------------|---------------|--------------------------------------------|------------|
// | SNAT | forward | the first packet's tuple| sending device| tp_snat_out = after translation            | cs_diff_dn |
// | SNAT | reverse | tp_snat_out inverted    | own device    | tp_snat_orig = forward key, tp_snat_back   | cs_diff_up |
// | DNAT | forward | the first packet's tuple| own device    | tp_dnat_in = after translation             | cs_diff_up |
// | DNAT | reverse | tp_dnat_in inverted     | inner device  | tp_dnat_orig = forward key, tp_dnat_out    | cs_diff_dn |
//
// Checksum differences are built once per flow and direction from the old and new values
// and applied incrementally; UDP's is built whatever the first datagram carried, so a later
// datagram with a checksum is corrected too (a zero UDP checksum stays zero).  ICMP errors
// that quote a translated packet get the quoted header translated as well (path MTU
// discovery and traceroute through NAT).
//
// SNAT ports and ICMP echo identifiers come from the line's pools: recycled values first,
// oldest first, then fresh ones; a value is held by both entries of its flow and returns to
// the pool only when both are gone, so no value in use is handed out again.  When the pool
// is empty, every other flow of the table is cleared and its values reused.
//
// Threads: everything runs on the router's worker, on the line's state.
#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>

#include <cstdint>
#include <vector>

#include "VorNAT/VorNATConfig.h"
#include "VorRouter/VorTrie.h"
#include "VorTuple/VorTuple.h"
#include "common/Packet.h"

// A kernel main-table route as SNAT needs it (network order).
struct VorNatRoute {
  in_addr_t dst;
  uint32_t dst_len;
  in_addr_t prefsrc;
};

// The translation of one fragmented datagram, remembered from its first fragment: only the
// first fragment carries the ports that find the flow, so the later ones take the addresses
// (and the device) that the first one got.  Keyed by the datagram as it arrived: addresses,
// protocol, IP id and direction.
struct NatFragRecord {
  in_addr_t src_ip;
  in_addr_t dst_ip;
  uint16_t ip_id;
  uint8_t protocol;
  uint8_t direct;  // PacketDirect + 1; 0: free slot
  in_addr_t to_src_ip;
  in_addr_t to_dst_ip;
  dev_id_t dev_id;    // where the flow goes (upstream)
  uint32_t tuple_id;  // the flow's id (its connection id)
  tick32_t tick;      // when the first fragment passed
};
// Datagrams remembered at once (a new one takes its slot from an older one).
inline constexpr uint32_t NAT_FRAG_SLOTS = 1024;
// How long later fragments follow their first one: the hosts' reassembly time, 30 s.
inline constexpr uint32_t NAT_FRAG_LIFE_TICKS = 300000;

// One pool of 16-bit values (ports or ICMP identifiers), host order.
struct SnatPool {
  uint16_t start;     // the line's first value
  uint16_t end;       // the line's last value; fresh values stop below it
  uint32_t max;       // the next fresh value
  uint16_t current;   // the value handed out last
  std::vector<uint16_t> recycled;  // ring of freed values, oldest at head
  uint32_t recycled_head;
  uint32_t recycled_num;
  std::vector<uint8_t> refs;  // per value: entries holding it
};

struct mthread_nat_info {
  SnatPool ports;
  SnatPool icmp_ids;
  tsTrie_node* snat_config_root;  // info: SnatRules of the configuration
  tsTrie_node* snat_route_root;   // info: VorNatRoute of `routes`
  std::vector<VorNatRoute> routes;
  const VorNATConfig* config;
  DnatRules dnat_match_in_rules[VOR_NAT_DNAT_PORTS_NUM];  // by outer port (host order)
  uint64_t pool_exhausted_cnt;
  uint64_t no_route_cnt;
  NatFragRecord frags[NAT_FRAG_SLOTS];
  uint64_t frag_translated_cnt;  // later fragments translated after their first one
  std::vector<in_addr_t> dnat_inner_addrs;  // the DNAT rules' inner addresses, sorted, once each
  std::vector<in_addr_t> snat_sources;      // the routes' preferred sources, sorted, once each
};

// Builds a line's NAT state: its shares of the port range and the ICMP identifiers (line i
// of n), the SNAT rule trie and the DNAT table from `config` (kept by pointer).  Null when
// memory runs out.
mthread_nat_info* vor_nat_line_new(const VorNATConfig* config, uint32_t line, uint32_t lines_num);
void vor_nat_line_delete(mthread_nat_info* nat);
// Replaces the kernel routes that choose the SNAT source address (a later route with the
// same prefix replaces an earlier one).
void vor_nat_route_table_set(mthread_nat_info* nat, const VorNatRoute* routes, uint32_t routes_num);

// Decisions.
bool snat_is_need(mthread_nat_info* nat, const tuple_info* tuple);
int vor_line_query_route(mthread_nat_info* nat, in_addr_t dst_ip, in_addr_t* src_ip);
bool dnat_is_enable(const mthread_nat_info* nat);
// The outer port (host order) of the DNAT rule for a new upstream TCP or UDP packet, or 0.
uint16_t is_dnat_first_in(const uint8_t* ip, uint32_t ip_len, const mthread_nat_info* nat);

// Translations (the packet's tuple1 and the entry tuple_update located).
// SNAT of a new downstream flow: 0, or -1 (no kernel route, empty pool or full table) with
// the packet unchanged and the entry still FLOW_UNKOWN.
int do_snat_out(Packet* packet, tsTupleInfoList* entry, mthread_tuple_info* table, mthread_nat_info* nat);
void read_snat_record(Packet* packet, tsTupleInfoList* entry);
// Reply of an SNAT flow (upstream): the flow's device, or 0 when nothing was translated.
dev_id_t do_snat_back(Packet* packet, tsTupleInfoList* entry);
// DNAT of a new upstream flow: 1 when translated, else 0.
int do_dnat_in(Packet* packet, tsTupleInfoList* entry, mthread_tuple_info* table, mthread_nat_info* nat);
// Later upstream packet of a DNAT flow: the inner device, or 0 for other protocols.
dev_id_t read_dnat_record(Packet* packet, tsTupleInfoList* entry);
void do_dnat_out(Packet* packet, tsTupleInfoList* entry);

// An ICMP error (destination unreachable, source quench, redirect, time exceeded, parameter
// problem) that quotes a packet of a translated flow: translates its outer address and the
// quoted header with their checksums, and returns the flow's entry for the error's
// direction; null (packet unchanged) when it quotes no translated flow.  `hash_dev_id` is
// the device the packet's direction hashes with (own id upstream, sender downstream).
tsTupleInfoList* nat_icmp_error_translate(Packet* packet, mthread_tuple_info* table, dev_id_t hash_dev_id);
// Is the packet an ICMP error with room for a quoted IPv4 header?
bool ip_is_icmp_error(const uint8_t* ip, uint32_t ip_len);

// Fragments of translated flows.  A first fragment (more-fragments set, offset 0) whose
// entry is FLOW_SNAT or FLOW_DNAT leaves its translation behind (any other clears a record
// of the same datagram); a later fragment (offset not 0) with a live record gets the same
// addresses and header checksum and returns the record; null otherwise (the packet is left
// alone and takes the tuple path).  `now`: the caller's tick.
static inline bool ip_is_first_fragment(const uint8_t* ip) {
  return (reinterpret_cast<const struct iphdr*>(ip)->frag_off & htons(IP_MF | IP_OFFMASK)) == htons(IP_MF);
}
static inline bool ip_is_later_fragment(const uint8_t* ip) {
  return (reinterpret_cast<const struct iphdr*>(ip)->frag_off & htons(IP_OFFMASK)) != 0;
}
void nat_frag_note(mthread_nat_info* nat, const Packet* packet, const tsTupleInfoList* entry, tick32_t now);
const NatFragRecord* nat_frag_translate(mthread_nat_info* nat, Packet* packet, tick32_t now);
// A later fragment that nat_frag_translate did not know (it came before its first fragment,
// or after the record was gone) carries no ports, so its flow cannot be found: true when its
// datagram may belong to a translated flow, which the caller then drops rather than send on
// untranslated.  Downstream: SNAT applies to its destination, or its source is the inner
// address of a DNAT rule (a reply).  Upstream, with SNAT or DNAT on: its destination is an
// address SNAT takes as source (a reply, or a packet for a DNAT outer port).
bool nat_frag_may_translate(mthread_nat_info* nat, const Packet* packet);

// Recomputes the IPv4 header checksum over ihl * 4 bytes.
void ip_send_check(struct iphdr* ip);

// Pools (host order in, network order out).
uint16_t snat_port_assign(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep);
// 0 when even clearing the table (all but `keep`) freed nothing.
uint16_t snat_icmp_id_assign(mthread_tuple_info* table, mthread_nat_info* nat, tsTupleInfoList* keep);
