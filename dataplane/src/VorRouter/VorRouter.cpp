#include "VorRouter/VorRouter.h"

#include <arpa/inet.h>
#include <netinet/ip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "NetInfo/NetInfoMod.h"
#include "common/Object.h"
#include "common/log.h"
#include "common/net_utils.h"
#include "common/time_utils.h"

// Frees the trie and the routes it holds.
static void ip_route_tree_delete_with_routes(tsTrie_node* root);

namespace {

void line_destruct(vor_router_line* line) {
  tuple_table_destruct(&line->mt_tuple_info);
  vor_nat_line_delete(line->mt_nat_info);
  ip_route_tree_delete_with_routes(line->nodes);
}

// Builds a self-contained route, with text and mask derived once. The memset gives fields that the
// type does not use a defined value, and the count is clamped so that the copy stays within
// dev_ids.
VorRoute route_from_item(const VorFIBItem* item) {
  VorRoute r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.type = item->type;
  r.subnet = item->subnet;
  if (item->type == VOR_FIB_DEV) {
    r.dev_id = item->dev_id;
  } else {
    r.dev_ids_num = std::min(item->dev_ids_num, VOR_FIB_DEV_IDS_MAX);
    std::memcpy(r.dev_ids, item->dev_ids, r.dev_ids_num * sizeof(dev_id_t));
  }
  subnet_to_str(&r.subnet, r.subnet_str, sizeof r.subnet_str);
  r.netmask = netmask_from_len(r.subnet.netmask_len);
  return r;
}

int snprintf_vor_line_route(char* str, size_t n, const VorRoute* r) {
  const char* type = enum_val_to_str(r->type, &g_type_VorFIBItemType);
  if (r->type == VOR_FIB_DEV) return snprintf(str, n, "type %s, subnet %s, dev_id %u", type, r->subnet_str, r->dev_id);
  if (r->type == VOR_FIB_TUN || r->type == VOR_FIB_MULTICAST) return snprintf(str, n, "type %s, subnet %s", type, r->subnet_str);
  return -1;
}

// Compares type and devices only; the caller must have matched the subnet.
bool route_is_same(const VorRoute* a, const VorRoute* b) {
  if (a->type != b->type) return false;
  if (a->type == VOR_FIB_DEV) return a->dev_id == b->dev_id;
  return a->dev_ids_num == b->dev_ids_num && std::memcmp(a->dev_ids, b->dev_ids, a->dev_ids_num * sizeof(dev_id_t)) == 0;
}

void line_add_route(vor_router_line* line, const VorRoute& queued) {
  char text[256];
  snprintf_vor_line_route(text, sizeof text, &queued);
  // A TUN route carries no device list: only DEV and MULTICAST name a first device.
  dev_id_t first = queued.type == VOR_FIB_DEV ? queued.dev_id
                   : queued.type == VOR_FIB_MULTICAST && queued.dev_ids_num > 0 ? queued.dev_ids[0]
                                                                                 : 0;
  // A route to this device itself would address tunnel packets to their own sender. 0 stands for
  // no first device and passes.
  if (first != 0 && first == line->dev_id) {
    LOG_NOTICE("%s add invalid: %s", line->name, text);
    line->counters.routes_refused++;
    return;
  }
  // The trie holds its own copy by pointer. The insert returns the route it displaced, which has
  // to be freed here once its text is logged.
  auto* route = new VorRoute(queued);
  auto* old = static_cast<VorRoute*>(ip_route_tree_insert(line->nodes, route->subnet.ip, route->subnet.netmask_len, route));
  if (old != nullptr) {
    // One route per prefix: the later one replaces the earlier.
    char old_text[256];
    snprintf_vor_line_route(old_text, sizeof old_text, old);
    LOG_NOTICE("%s replace route: %s -> %s", line->name, old_text, text);
    line->counters.routes_replaced++;
    delete old;
  }
}

void line_delete_route(vor_router_line* line, const VorRoute& queued) {
  tsTrie_node* root = line->nodes;
  auto* cur = static_cast<VorRoute*>(ip_route_tree_query(root, queued.subnet.ip));
  if (cur == nullptr || cur->subnet.ip != queued.subnet.ip || cur->subnet.netmask_len != queued.subnet.netmask_len ||
      !route_is_same(cur, &queued))
    return;
  ip_route_tree_remove(root, queued.subnet.ip, queued.subnet.netmask_len);
  char text[256];
  snprintf_vor_line_route(text, sizeof text, cur);
  LOG_NOTICE("%s delete route: %s", line->name, text);
  delete cur;
}

// Lets the answer direction follow the same decision: an entry for the inverted tuple with the
// same tuple_id, life time and device. hash_dev must be the device that the answers are hashed
// with, and e's dev_id must be set before the call because it is copied. If no entry can be made,
// the forward flow still works and the first answer is decided on its own.
void reverse_keep_entry(vor_router_line* line, const Packet* packet, tsTupleInfoList* e, dev_id_t hash_dev) {
  uint32_t h = get_tuple_hash(&packet->tuple2, hash_dev);
  tsTupleInfoList* r = tuple_entry_insert(&line->mt_tuple_info, line->mt_nat_info, h, &packet->tuple2, e->tuple_id,
                                          e->life_time);
  if (r == nullptr) return;
  r->f_record.f_type = FLOW_KEEP;
  r->f_record.dev_id = e->f_record.dev_id;
}

// The IPv4 header checks of an upstream packet; fixes ip_payload_len to the header's total
// length (frames may carry padding behind it).
bool up_packet_is_valid(Packet* p) {
  // The length test comes first, as the header is read right after it. A frame of 46 bytes holding
  // a 40-byte packet passes with ip_payload_len 40; a header that claims more bytes than arrived
  // fails.
  if (p->ip_payload_len < sizeof(struct iphdr)) return false;
  const auto* h = reinterpret_cast<const struct iphdr*>(p->ip_payload);
  uint32_t tot = ntohs(h->tot_len);
  if (h->version != 4 || tot == 0 || h->ihl < 5 || h->ihl * 4u > tot || tot > p->ip_payload_len) return false;
  p->ip_payload_len = tot;
  return true;
}

}  // namespace

static void ip_route_tree_delete_with_routes(tsTrie_node* root) {
  if (root == nullptr) return;
  ip_route_tree_delete_with_routes(root->child[0]);
  ip_route_tree_delete_with_routes(root->child[1]);
  if (root->is_leaf) delete static_cast<VorRoute*>(root->info);
  delete root;
}

// Covers pointers that are used later without a test. up_flow_controller and named_devs.set may be
// null and are tested where they are used.
bool vor_router_config_is_valid(const VorRouterConfig* config) {
  return config != nullptr && config->dev_id != 0 && config->endpoint.in_up != nullptr &&
         config->endpoint.queue_slot_get != nullptr &&
         config->lan_mod.send_list != nullptr && config->nat_config != nullptr && config->lines_num >= 1;
}

int vor_router_construct(VorRouter* self, const VorRouterConfig* config, tick32_t now) {
  self->is_constructed = false;
  if (!vor_router_config_is_valid(config)) return -1;
  self->config = *config;
  speed_counter_construct(&self->up_pps_counter);
  rc_construct(&self->rc);
  rc_add_ref(&self->rc);
  self->watcher = nullptr;
  self->dev_subscriber_id = 0;
  // Set before the lines are built: vor_router_destruct does nothing without it, and the failure
  // paths below rely on it to free what exists so far.
  self->is_constructed = true;
  self->enable_down_l4_checksum = config->info.enable_down_l4_checksum;
  self->lines_num = config->lines_num;
  self->up_queue_slot = config->endpoint.queue_slot_get(config->endpoint.object);
  self->up_queue = self->down_queue = nullptr;
  self->is_running = false;
  tuple_id_construct();
  for (uint32_t i = 0; i < self->lines_num; i++) {
    auto* line = new vor_router_line();
    line->work_line_num = static_cast<uint16_t>(i);
    line->lines_tot_num = static_cast<uint16_t>(self->lines_num);
    snprintf(line->name, sizeof line->name, "router");
    line->dev_id = config->dev_id;
    line->enable_conn_multi_thread = config->info.enable_conn_multi_thread;
    line->mt_nat_info = vor_nat_line_new(config->nat_config, i, self->lines_num);
    line->nodes = new_tree_node();
    // Listed before the checks, so that vor_router_destruct frees a half-built line too.
    self->lines.push_back(line);
    if (line->mt_nat_info == nullptr || line->nodes == nullptr) {
      vor_router_destruct(self);
      return -1;
    }
    // Only line 0 carries traffic: only its tuple table is set up.
    if (i == 0 &&
        tuple_table_construct(&line->mt_tuple_info, config->tuple_capacity ? config->tuple_capacity : TUPLE_TABLE_CAPACITY_DEFAULT,
                              now) != 0) {
      vor_router_destruct(self);
      return -1;
    }
  }
  return 0;
}

void vor_router_destruct(VorRouter* self) {
  if (!self->is_constructed) return;
  self->is_constructed = false;
  // The watcher calls the router until its hook has run: end the subscription and wait.
  if (self->watcher != nullptr && self->rc.weak_ref_count.load() != 0)
    net_info_mod_unsubscribe(self->watcher, self->dev_subscriber_id);
  sem_wait_wrap(&self->rc.weak_ref_count_sem, 1);
  sem_post_wrap(&self->rc.weak_ref_count_sem, 1);
  self->watcher = nullptr;
  rc_remove_ref(&self->rc);
  rc_destruct(&self->rc);
  for (vor_router_line* line : self->lines) {
    line_destruct(line);
    delete line;
  }
  self->lines.clear();
}

namespace {
// Queues under the lock; the handle is notified on the empty-to-non-empty step only.
template <typename Q, typename V>
void queue_and_notify(VorRouter* self, Q& queue, V&& value, uint32_t event) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(self->queue_mutex);
    // Sampled under the same lock as the push. vor_router_apply_queued empties the whole queue at
    // once, so later pushes are covered by the first one's notification, and a push after the swap
    // finds an empty queue and notifies again.
    was_empty = queue.empty();
    queue.push_back(std::forward<V>(value));
  }
  if (was_empty && self->is_running) handle_notify(&self->handle, event);
}
}  // namespace

void vor_router_add(VorRouter* self, const VorFIBItem* item) {
  queue_and_notify(self, self->add_queue, VorRouterQueued{false, route_from_item(item)}, VOR_ROUTER_ADD);
}

// Shares add_queue with the additions, so a delete and an add for one prefix take effect in the
// order they were queued.
void vor_router_delete(VorRouter* self, const VorFIBItem* item) {
  queue_and_notify(self, self->add_queue, VorRouterQueued{true, route_from_item(item)}, VOR_ROUTER_ADD);
}

void vor_router_route_table_set(VorRouter* self, std::vector<VorNatRoute> routes) {
  queue_and_notify(self, self->route_queue, std::move(routes), VOR_ROUTER_ROUTE);
}

// Must not run at the same time as packet handling, which reads the same trie without a lock. The
// queues are swapped out under the mutex and worked on after its release, so callers that add
// routes are not held up by trie work.
void vor_router_apply_queued(VorRouter* self) {
  std::vector<VorRouterQueued> adds;
  std::vector<std::vector<VorNatRoute>> tables;
  {
    std::lock_guard<std::mutex> lock(self->queue_mutex);
    adds.swap(self->add_queue);
    tables.swap(self->route_queue);
  }
  vor_router_line* line = self->lines[0];
  for (const VorRouterQueued& q : adds) {
    if (q.is_delete) {
      line_delete_route(line, q.route);
    } else {
      line_add_route(line, q.route);
    }
  }
  // One report for the whole batch, built anew from the trie. The words live only until set
  // returns.
  if (!adds.empty() && self->config.named_devs.set != nullptr) {
    std::vector<uint64_t> words(VOR_ROUTER_DEV_ID_WORDS);
    vor_router_named_devs(self, words.data());
    self->config.named_devs.set(self->config.named_devs.object, words.data());
  }
  // Only the newest kernel table counts.
  if (!tables.empty()) {
    const auto& t = tables.back();
    vor_nat_route_table_set(line->mt_nat_info, t.data(), static_cast<uint32_t>(t.size()));
  }
}

namespace {

void named_devs_of_tree(const tsTrie_node* node, uint64_t* words) {
  if (node == nullptr) return;
  // The children are visited before this node is tested, because a node that carries a short
  // prefix can have longer ones below it.
  named_devs_of_tree(node->child[0], words);
  named_devs_of_tree(node->child[1], words);
  if (!node->is_leaf || node->info == nullptr) return;
  const auto* r = static_cast<const VorRoute*>(node->info);
  // One bit for each device id: 70 sets bit 6 of word 1.
  const auto name = [words](uint32_t d) { words[d / 64] |= uint64_t{1} << (d % 64); };
  if (r->type == VOR_FIB_DEV) {
    name(r->dev_id);
  } else if (r->type == VOR_FIB_MULTICAST) {
    for (uint32_t i = 0; i < r->dev_ids_num && i < VOR_FIB_DEV_IDS_MAX; i++) name(r->dev_ids[i]);
  } else if (r->type == VOR_FIB_TUN) {
    // The destination device is the low 16 bits of the address's host part.
    const uint32_t host_bits = 32 - std::min<uint32_t>(r->subnet.netmask_len, 32);
    // A /16 or shorter can reach any 16-bit id, so all bits are set. A /24 has 8 host bits and
    // names 1 to 255; a /32 has none and names nothing.
    if (host_bits >= 16) {
      for (uint32_t i = 0; i < VOR_ROUTER_DEV_ID_WORDS; i++) words[i] = ~uint64_t{0};
    } else {
      for (uint32_t d = 1; d < (uint32_t{1} << host_bits); d++) name(d);
    }
  }
}

}  // namespace

void vor_router_named_devs(const VorRouter* self, uint64_t* words) {
  std::fill(words, words + VOR_ROUTER_DEV_ID_WORDS, uint64_t{0});
  named_devs_of_tree(self->lines[0]->nodes, words);
  words[0] &= ~uint64_t{1};  // 0 is no device
  const uint32_t own = self->config.dev_id;
  words[own / 64] &= ~(uint64_t{1} << (own % 64));
}

const VorRoute* vor_router_route_query(const VorRouter* self, in_addr_t dst) {
  return static_cast<const VorRoute*>(ip_route_tree_query(self->lines[0]->nodes, dst));
}

dev_id_t vor_route_dev_id(const VorRoute* route, in_addr_t dst) {
  if ((dst & route->netmask) != route->subnet.ip) return 0;
  if (route->type == VOR_FIB_TUN) return static_cast<dev_id_t>(ntohl(dst ^ route->subnet.ip) & 0xFFFF);
  if (route->type == VOR_FIB_DEV) return route->dev_id;
  return 0;
}

// Needs a packet for which tuple_update has succeeded; without an entry the result is null. A
// decided flow just follows its record. An undecided one tries DNAT before the routes, so a packet
// to a forwarded port is not judged by its outer address.
const flow_record* handle_flow_up(vor_router_line* line, Packet* packet) {
  tsTupleInfoList* e = tuple_entry_of_packet(&line->mt_tuple_info, packet);
  if (e == nullptr) return nullptr;
  flow_record& f = e->f_record;
  switch (f.f_type) {
    case FLOW_SNAT:
      do_snat_back(packet, e);
      break;
    case FLOW_DNAT:
      read_dnat_record(packet, e);
      break;
    case FLOW_KEEP:
    case FLOW_DROP:
      break;
    case FLOW_UNKOWN: {
      if (dnat_is_enable(line->mt_nat_info) && do_dnat_in(packet, e, &line->mt_tuple_info, line->mt_nat_info)) break;
      const auto* route = static_cast<const VorRoute*>(ip_route_tree_query(line->nodes, packet->tuple1.dst_ip));
      if (route == nullptr) {
        f.f_type = FLOW_DROP;
        // Shortened, never lengthened. Once the entry has gone, the next packet of the flow is
        // decided afresh and can use a route added meanwhile.
        e->life_time = std::min<uint16_t>(e->life_time, TUPLE_DROP_LIFE_TIME);
        break;
      }
      f.f_type = FLOW_KEEP;
      if (route->type == VOR_FIB_MULTICAST) {
        f.is_multicast = true;  // the devices come from the route, packet by packet
        break;
      }
      f.is_multicast = false;
      // Stored before the reverse entry copies it. Down packets are hashed with the device they
      // come from, so the reverse entry is hashed with f.dev_id. A later route change does not
      // alter this record.
      f.dev_id = vor_route_dev_id(route, packet->tuple1.dst_ip);
      reverse_keep_entry(line, packet, e, f.dev_id);
      break;
    }
  }
  // Comes after the switch because the note rests on the entry's decision; later fragments carry
  // no ports and find their translation through it.
  if (ip_is_first_fragment(packet->ip_payload)) nat_frag_note(line->mt_nat_info, packet, e, packet->generate_tick);
  return &f;
}

void handle_flow_down(vor_router_line* line, Packet* packet) {
  tsTupleInfoList* e = tuple_entry_of_packet(&line->mt_tuple_info, packet);
  if (e == nullptr) return;
  switch (e->f_record.f_type) {
    case FLOW_SNAT:
      read_snat_record(packet, e);
      break;
    case FLOW_DNAT:
      do_dnat_out(packet, e);
      break;
    case FLOW_KEEP:
    case FLOW_DROP:
      break;
    case FLOW_UNKOWN:
      if (snat_is_need(line->mt_nat_info, &packet->tuple1)) {
        (void)do_snat_out(packet, e, &line->mt_tuple_info, line->mt_nat_info);
        break;
      }
      // No route is looked up: the sending device becomes the flow's dev_id, and through the
      // reverse entry the answers go back to it even where no route names it. That entry is hashed
      // with conn_key.dst, since up packets are hashed with this device's id.
      e->f_record.f_type = FLOW_KEEP;
      e->f_record.dev_id = packet->conn_key.src;
      reverse_keep_entry(line, packet, e, packet->conn_key.dst);
      break;
  }
  if (ip_is_first_fragment(packet->ip_payload)) nat_frag_note(line->mt_nat_info, packet, e, get_now_tick());
}

namespace {

// A dropped packet counted in `count` and logged at the first of every power of two.
void note_drop(const vor_router_line* line, const Packet* packet, uint64_t& count, const char* why) {
  // n & (n - 1) is zero for 1, 2, 4, 8 and so on; for 6 it is 6 & 5 = 4, so nothing is logged.
  // Many drops cost few log lines while the count stays exact.
  uint64_t n = ++count;
  if ((n & (n - 1)) != 0) return;
  char text[256];
  LOG_NOTICE("%s: %s, dropped (%llu so far): %s", line->name, why, static_cast<unsigned long long>(n),
             ip_hdr_to_str(reinterpret_cast<const struct iphdr*>(packet->ip_payload), packet->ip_payload_len, text, sizeof text));
}

// A later fragment that no first fragment has gone before and whose datagram may be
// translated: dropped (its ports are in the first fragment only, so the translation is not
// known).
bool frag_unknown_dropped(vor_router_line* line, const Packet* packet, uint64_t& count) {
  if (!nat_frag_may_translate(line->mt_nat_info, packet)) return false;
  note_drop(line, packet, count, "fragment before its first, translation unknown");
  return true;
}

}  // namespace

// True means send the packet on, false means that the caller must drop it. tuple1 and its hash
// must be filled in, as vor_router_handle_down does. ICMP errors come first because they belong to
// the flow they quote, and later fragments next because they carry no ports; tuple_update would
// treat both as flows of their own.
bool vor_router_line_down_packet(vor_router_line* line, Packet* packet) {
  if (nat_icmp_error_translate(packet, &line->mt_tuple_info, packet->conn_key.src) != nullptr) return true;
  if (ip_is_later_fragment(packet->ip_payload)) {
    if (nat_frag_translate(line->mt_nat_info, packet, get_now_tick()) != nullptr) return true;
    if (frag_unknown_dropped(line, packet, line->counters.down_frag_unknown)) return false;
  }
  if (tuple_update(packet, &line->mt_tuple_info)) {
    handle_flow_down(line, packet);
    return true;
  }
  // A new flow that the full table refused: without an entry there is no translation, so
  // one that SNAT would translate must not leave with its inner source address.
  if (!snat_is_need(line->mt_nat_info, &packet->tuple1)) return true;
  note_drop(line, packet, line->counters.down_table_full, "new flow needs translation, tuple table full");
  return false;
}

// Makes two passes over packets and leaves that list empty: each packet ends up in send or in
// drop.
void vor_router_handle_up(VorRouter* self, struct list_head* packets, tick32_t now) {
  vor_router_line* line = self->lines[0];
  mthread_tuple_info* table = &line->mt_tuple_info;
  struct list_head send = LIST_HEAD_INIT(send);
  struct list_head drop = LIST_HEAD_INIT(drop);
  struct list_head *pos, *n;
  char text[256];
  // The clock is read once within a batch, at its clock_at-th packet; the rate counter
  // gets the packets counted at each tick in one addition.
  const uint32_t clock_at = speed_counter_ps_update_now_num(&self->up_pps_counter);
  uint32_t count = 0, counted = 0;
  // First the whole batch's tuples and hashes, with the table's memory fetched ahead: a
  // packet's bucket at once, the entry at its head kAhead packets later (when the bucket
  // has arrived); then the decisions, packet by packet.
  constexpr uint32_t kAhead = 8;
  uint32_t ahead[kAhead];
  uint32_t hashed = 0;
  list_for_each_safe(pos, n, packets) {
    Packet* p = list_entry(pos, Packet, list);
    // The packets so far are booked at the old tick. With clock_at 10 and a batch of 32, the first
    // 9 count at the tick passed in and the other 23 at the new one; a clock_at of 0 or beyond the
    // batch leaves the clock unread.
    if (++count == clock_at) {
      if (counted != 0) speed_counter_add(&self->up_pps_counter, counted * 1024, now);
      counted = 0;
      now = update_get_now_tick();
    }
    counted++;
    line->counters.up_packets++;
    p->ip_payload = p->ip;
    p->ip_payload_len = p->ip_len;
    p->generate_tick = now;
    p->direct = PACKET_UP;
    if (!up_packet_is_valid(p)) {
      line->counters.up_invalid++;
      list_del(pos);
      list_add_tail(pos, &drop);
      continue;
    }
    p->tuple1 = get_tuple_from_skb(p);
    p->tuple2 = tuple_invert(&p->tuple1);
    p->tuple_hash1 = get_tuple_hash(&p->tuple1, line->dev_id);
    p->tuple_hash2 = 0;  // nothing reads the inverted tuple's hash: not computed per packet
    tuple_prefetch_bucket(table, p->tuple_hash1);
    // ahead is a ring of the last 8 hashes. The 9th valid packet finds the first one's hash in
    // slot 0, prefetches its head entry and then overwrites the slot; the test of hashed keeps
    // unset slots from being read.
    uint32_t& slot = ahead[hashed++ % kAhead];
    if (hashed > kAhead) tuple_prefetch_head(table, slot);
    slot = p->tuple_hash1;
  }
  if (counted != 0) speed_counter_add(&self->up_pps_counter, counted * 1024, now);
  // The last hashes have not had their head entry fetched yet: with 20 hashed these are indexes 12
  // to 19, with 5 they are 0 to 4.
  for (uint32_t i = hashed > kAhead ? hashed - kAhead : 0; i < hashed; i++) tuple_prefetch_head(table, ahead[i % kAhead]);
  list_for_each_safe(pos, n, packets) {
    Packet* p = list_entry(pos, Packet, list);
    list_del(pos);
    p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
    p->conn_key.src = line->dev_id;
    // Comes before any table work, so a packet dropped for backlog makes no flow entry.
    if (self->config.up_flow_controller != nullptr && flow_controller2_is_backlog(self->config.up_flow_controller)) {
      LOG_INFO("%s drop backlog: packets[%u]", line->name, p->id);
      line->counters.up_backlog++;
      list_add_tail(pos, &drop);
      continue;
    }
    if (ip_is_icmp_error(p->ip_payload, p->ip_payload_len)) {
      if (tsTupleInfoList* e = nat_icmp_error_translate(p, table, line->dev_id)) {
        line->counters.up_icmp_error_nat++;
        p->conn_key.dst = e->f_record.dev_id;
        p->conn_key.conn_id = 0;
        list_add_tail(pos, &send);
        continue;
      }
    }
    // Later fragments of a translated datagram follow its first fragment.
    if (ip_is_later_fragment(p->ip_payload)) {
      if (const NatFragRecord* fr = nat_frag_translate(line->mt_nat_info, p, now)) {
        p->conn_key.dst = fr->dev_id;
        // Uses the tuple_id noted for the first fragment, so that the datagram stays on one
        // connection.
        p->conn_key.conn_id = static_cast<uint8_t>(line->enable_conn_multi_thread ? (fr->tuple_id & 7) : 0);
        list_add_tail(pos, &send);
        continue;
      }
      if (frag_unknown_dropped(line, p, line->counters.up_frag_unknown)) {
        list_add_tail(pos, &drop);
        continue;
      }
    }
    if (!tuple_update(p, table)) {
      line->counters.up_table_full++;
      list_add_tail(pos, &drop);
      continue;
    }
    const flow_record* rec = handle_flow_up(line, p);
    // The low three bits spread flows over connections 0 to 7 while each flow stays on one:
    // tuple_id 21 gives 5.
    auto conn_id = static_cast<uint8_t>(line->enable_conn_multi_thread ? (p->tuple_id & 7) : 0);
    if (rec->is_multicast) {
      // The record holds no devices for multicast, so the route is read again and a changed list
      // also works for flows already known. If the route is gone or has another type, num is 0 and
      // nothing is sent.
      const auto* route = static_cast<const VorRoute*>(ip_route_tree_query(line->nodes, p->tuple1.dst_ip));
      uint32_t num = route != nullptr && route->type == VOR_FIB_MULTICAST ? route->dev_ids_num : 0;
      for (uint32_t i = 0; i < num; i++) {
        Packet* c = packet_copy(p);
        if (c == nullptr) continue;
        c->conn_key = {line->dev_id, route->dev_ids[i], conn_id};
        list_add_tail(&c->list, &send);
      }
      // Each device needs a packet with its own conn_key, so only the copies are sent and the
      // original is freed with the dropped packets.
      list_add_tail(pos, &drop);
      continue;
    }
    if (rec->f_type == FLOW_DROP) {
      LOG_NOTICE("Unexpected!!! packets[%u], %s", p->id,
                 ip_hdr_to_str(reinterpret_cast<const struct iphdr*>(p->ip_payload), p->ip_payload_len, text, sizeof text));
      line->counters.up_flow_drop++;
      list_add_tail(pos, &drop);
      continue;
    }
    p->conn_key.dst = rec->dev_id;
    p->conn_key.conn_id = conn_id;
    list_add_tail(pos, &send);
  }
  // The endpoint gets the batch also when it is empty.
  self->config.endpoint.in_up(self->config.endpoint.object, &send, &self->up_queue_slot);
  packet_delete_list(&drop);
  if (!line->is_any_tuple && tuple_table_is_any_tuple(&line->mt_tuple_info)) {
    // The table has just got its first entries. The scan interval starts now; counted from the
    // older tick, the first scan would age them by time before they existed.
    line->is_any_tuple = true;
    line->last_scan_tuple_tick = now;
  }
}

// Expects ip_payload, its length and conn_key to be set by the caller. Invalid packets are taken
// out; the rest stay in packets for the LAN module, with tuple and hash ready.
void vor_router_handle_down(VorRouter* self, struct list_head* packets) {
  vor_router_line* line = self->lines[0];
  struct list_head *pos, *n;
  struct list_head drop = LIST_HEAD_INIT(drop);
  char error[256], text[256];
  list_for_each_safe(pos, n, packets) {
    Packet* p = list_entry(pos, Packet, list);
    const auto* h = reinterpret_cast<const struct iphdr*>(p->ip_payload);
    if (!ip_l4_hdr_is_valid(h, p->ip_payload_len, self->enable_down_l4_checksum, error, sizeof error)) {
      LOG_NOTICE("invalid: packets[%u], %s, %s", p->id, error, ip_hdr_to_str(h, p->ip_payload_len, text, sizeof text));
      line->counters.down_invalid++;
      list_del(pos);
      list_add_tail(pos, &drop);
      continue;
    }
    p->direct = PACKET_DOWN;
    p->tuple1 = get_tuple_from_skb(p);
    p->tuple2 = tuple_invert(&p->tuple1);
    p->tuple_hash1 = get_tuple_hash(&p->tuple1, p->conn_key.src);
    p->tuple_hash2 = 0;  // nothing reads the inverted tuple's hash
  }
  packet_delete_list(&drop);
  self->config.lan_mod.send_list(self->config.lan_mod.object, line, packets);
  if (!line->is_any_tuple && tuple_table_is_any_tuple(&line->mt_tuple_info)) {
    line->is_any_tuple = true;
    line->last_scan_tuple_tick = update_get_now_tick();
  }
}

// Ages by the time since the previous scan and not per call, so a late scan is made up for. The
// result says whether entries are left to scan.
bool vor_router_handle_scan(VorRouter* self, tick32_t now) {
  vor_router_line* line = self->lines[0];
  scan_tuple_in_tick(wrap32_interval(line->last_scan_tuple_tick, now), &line->mt_tuple_info, line->mt_nat_info);
  line->last_scan_tuple_tick = now;
  line->is_any_tuple = tuple_table_is_any_tuple(&line->mt_tuple_info);
  return line->is_any_tuple;
}
