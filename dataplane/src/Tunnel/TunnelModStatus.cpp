/*
 * Keeps one board of peers and their tunnels for the whole process, changed by messages and read
 * by query visitors on the shared message bus. A post function fills a pooled message, checks it
 * and hands it to the bus; msg_update then changes the board and queues the visitors whose filters
 * match. The two status2 queries copy a record out, so their callers hold no pointer into the
 * board. Apart from construct and destruct, the board is reached only from bus callbacks, and
 * nothing here locks it. Construct must run before the first post, and a peer must be posted
 * before its tunnels.
 */
#include "Tunnel/TunnelModStatus.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"

TunnelModStatus g_tunnel_mod_status;
// Messages are taken in tunnel_mod_status_msg_new and given back by post when the check fails, by
// msg_update when a newer message replaces them, or by the global destruct.
Pool2 g_tunnel_mod_status_msg_pool;

namespace {

// The device sits in the high half: device 1 with peer 2 gives 0x00010002. The pair is ordered, so
// device 2 with peer 1 is a different record.
uint32_t peer_id(TunnelPeerKey k) { return (uint32_t{k.dev_id} << 16) | k.peer_dev_id; }
// Device in the top 16 bits, peer in the next 16, tunnel in the low 32: device 1, peer 2, tunnel 3
// give 0x0001000200000003. The ids are widened before the shift, since shifting an int by 32 or 48
// is undefined.
uint64_t tunnel_id64(TunnelKey k) { return (uint64_t{k.dev_id} << 48) | (uint64_t{k.peer_dev_id} << 32) | k.tunnel_id; }
TunnelPeerKey peer_of(TunnelKey k) { return TunnelPeerKey{k.dev_id, k.peer_dev_id}; }

// Zero is no device id, and a device cannot be its own peer.
bool peer_key_ok(TunnelPeerKey k) { return k.dev_id != 0 && k.peer_dev_id != 0 && k.dev_id != k.peer_dev_id; }

TunnelPeerStatus* find_peer(TunnelPeerKey k) {
  auto it = g_tunnel_mod_status.peers.find(peer_id(k));
  return it == g_tunnel_mod_status.peers.end() ? nullptr : it->second;
}
TunnelStatus* find_tunnel(TunnelKey k) {
  auto it = g_tunnel_mod_status.tunnels.find(tunnel_id64(k));
  return it == g_tunnel_mod_status.tunnels.end() ? nullptr : it->second;
}

void* msg_alloc() { return calloc(1, sizeof(TunnelModStatusMsg)); }
void msg_release(void* m) { free(m); }

// The key of a message and whether it is a tunnel message.
void msg_key(const TunnelModStatusMsg* m, TunnelKey* key, bool* is_tunnel) {
  const TunnelModStatusMsgBody& b = m->body;
  *is_tunnel = (m->event & TUNNEL_MOD_STATUS_TUNNEL_EVENTS) != 0;
  switch (m->event) {
    // Peer messages carry no tunnel, so the id is set to 0. Tunnel 0 also passes msg_is_valid, so
    // callers must look at is_tunnel before they trust the id.
    case TUNNEL_MOD_STATUS_ADD_PEER: *key = {b.add_peer.key.dev_id, b.add_peer.key.peer_dev_id, 0}; break;
    case TUNNEL_MOD_STATUS_REMOVE_PEER: *key = {b.remove_peer.key.dev_id, b.remove_peer.key.peer_dev_id, 0}; break;
    case TUNNEL_MOD_STATUS_UPDATE_PEER_IS_SENDABLE:
      *key = {b.update_peer_is_sendable.key.dev_id, b.update_peer_is_sendable.key.peer_dev_id, 0};
      break;
    case TUNNEL_MOD_STATUS_ADD_TUNNEL: *key = b.add_tunnel.key; break;
    case TUNNEL_MOD_STATUS_REMOVE_TUNNEL: *key = b.remove_tunnel.key; break;
    case TUNNEL_MOD_STATUS_UPDATE_TUNNEL_IS_SENDABLE: *key = b.update_tunnel_is_sendable.key; break;
    // Meant for the quantity event alone. It relies on msg_is_valid having refused unknown events
    // first, as any other value would be read as a quantity body.
    default: *key = b.update_tunnel_quantity.key; break;
  }
}

bool visitor_is_valid(VorMsgBusVisitor* bv) {
  // This cast, repeated in the other visitor callbacks, works only while visitor is the first
  // member of TunnelModStatusVisitor. Messages go through container_of instead and do not depend
  // on the member's place.
  auto* v = reinterpret_cast<TunnelModStatusVisitor*>(bv);
  // Null links mean the visitor is on no list. Linking it a second time would corrupt the board's
  // visitor list.
  if (v->list.next != nullptr || v->list.prev != nullptr) return false;
  // Seven events, one bit each, make 127 the full mask. Zero would ask for nothing.
  if (v->events < 1 || v->events > 127) return false;
  if (v->is_dev_id && v->dev_id == 0) return false;
  if (v->is_peer_dev_id && (v->peer_dev_id == 0 || (v->is_dev_id && v->peer_dev_id == v->dev_id))) return false;
  // A tunnel filter cannot be joined with peer events, because their messages have no tunnel id to
  // compare.
  if (v->is_tunnel_id && ((v->events & TUNNEL_MOD_STATUS_PEER_EVENTS) != 0 || v->tunnel_id >= 256)) return false;
  return true;
}

bool msg_is_valid(VorMsg* vm) {
  auto* m = container_of(vm, TunnelModStatusMsg, msg);
  // Comes before msg_key because the event decides which part of the body is read.
  if (!tunnel_mod_status_event_is_valid(m->event)) return false;
  TunnelKey key;
  bool is_tunnel;
  msg_key(m, &key, &is_tunnel);
  if (!peer_key_ok(peer_of(key))) return false;
  if (is_tunnel && key.tunnel_id >= 256) return false;
  if (m->event == TUNNEL_MOD_STATUS_ADD_TUNNEL) {
    char err[64];
    if (!ifname_is_valid_with_error(m->body.add_tunnel.ifname, err, sizeof(err))) return false;
  }
  return true;
}

// Decides whether a well-formed message fits the present board. A repeated add, a tunnel without
// its peer and the removal of a peer that still has tunnels change no record and count in
// refused_num; updates and removals of unknown keys change nothing and are not counted.
void apply(TunnelModStatusMsg* m) {
  TunnelModStatus* board = &g_tunnel_mod_status;
  const TunnelModStatusMsgBody& b = m->body;
  char key_str[64];
  switch (m->event) {
    case TUNNEL_MOD_STATUS_ADD_PEER: {
      tunnel_peer_key_to_str(&b.add_peer.key, key_str, sizeof(key_str));
      // The producers add each peer once; a repeat would leave a second record that no
      // lookup reaches, so it is refused.
      if (find_peer(b.add_peer.key) != nullptr) {
        board->refused_num++;
        LOG_NOTICE("add peer exist ignore: %s", key_str);
        return;
      }
      auto* p = new TunnelPeerStatus{};
      p->key = b.add_peer.key;
      p->is_sendable = b.add_peer.is_sendable;
      INIT_LIST_HEAD(&p->tunnels);
      // The map serves lookups and is what destruct frees through; the list keeps the peers in the
      // order they were added. Both must hold the same records.
      board->peers[peer_id(p->key)] = p;
      list_add_tail(&p->list, &board->peers_list);
      board->peers_num++;
      LOG_NOTICE("add peer: %s, is_sendable %u, peers_num %u", key_str, p->is_sendable, board->peers_num);
      return;
    }
    case TUNNEL_MOD_STATUS_REMOVE_PEER: {
      TunnelPeerStatus* p = find_peer(b.remove_peer.key);
      if (p == nullptr) return;
      tunnel_peer_key_to_str(&p->key, key_str, sizeof(key_str));
      if (p->tunnels_num != 0) {  // its tunnels go first; a peer with tunnels stays
        board->refused_num++;
        LOG_NOTICE("remove peer refused: %s, tunnels_num %u", key_str, p->tunnels_num);
        return;
      }
      board->peers.erase(peer_id(p->key));
      list_del(&p->list);
      board->peers_num--;
      LOG_NOTICE("remove peer: %s, peers_num %u", key_str, board->peers_num);
      delete p;
      return;
    }
    case TUNNEL_MOD_STATUS_UPDATE_PEER_IS_SENDABLE: {
      TunnelPeerStatus* p = find_peer(b.update_peer_is_sendable.key);
      if (p == nullptr) return;
      tunnel_peer_key_to_str(&p->key, key_str, sizeof(key_str));
      LOG_NOTICE("update peer: %s, is_sendable %u->%u", key_str, p->is_sendable, b.update_peer_is_sendable.is_sendable);
      p->is_sendable = b.update_peer_is_sendable.is_sendable;
      return;
    }
    case TUNNEL_MOD_STATUS_ADD_TUNNEL: {
      tunnel_key_to_str(&b.add_tunnel.key, key_str, sizeof(key_str));
      TunnelPeerStatus* p = find_peer(peer_of(b.add_tunnel.key));
      if (p == nullptr || find_tunnel(b.add_tunnel.key) != nullptr) {
        board->refused_num++;
        LOG_NOTICE("add tunnel %s ignore: %s", p == nullptr ? "without peer" : "exist", key_str);
        return;
      }
      auto* t = new TunnelStatus{};
      t->key = b.add_tunnel.key;
      memcpy(t->ifname, b.add_tunnel.ifname, sizeof(IfName));
      t->ifname[sizeof(IfName) - 1] = 0;
      t->is_sendable = b.add_tunnel.is_sendable;
      board->tunnels[tunnel_id64(t->key)] = t;
      list_add_tail(&t->list, &p->tunnels);
      // Must stay equal to the length of p->tunnels: peer_status2_visit sizes its copy from this
      // count but fills it by walking the list.
      p->tunnels_num++;
      LOG_NOTICE("add tunnel: %s, ifname %s, is_sendable %u, tunnels_num %u", key_str, t->ifname, t->is_sendable,
                 p->tunnels_num);
      return;
    }
    case TUNNEL_MOD_STATUS_REMOVE_TUNNEL: {
      TunnelStatus* t = find_tunnel(b.remove_tunnel.key);
      if (t == nullptr) return;
      TunnelPeerStatus* p = find_peer(peer_of(t->key));
      board->tunnels.erase(tunnel_id64(t->key));
      list_del(&t->list);
      if (p != nullptr) p->tunnels_num--;
      tunnel_key_to_str(&t->key, key_str, sizeof(key_str));
      LOG_NOTICE("remove tunnel: %s, tunnels_num %u", key_str, p != nullptr ? p->tunnels_num : 0);
      delete t;
      return;
    }
    case TUNNEL_MOD_STATUS_UPDATE_TUNNEL_IS_SENDABLE: {
      TunnelStatus* t = find_tunnel(b.update_tunnel_is_sendable.key);
      // An unchanged state returns before the log, so repeated posts add no log lines.
      if (t == nullptr || t->is_sendable == b.update_tunnel_is_sendable.is_sendable) return;
      tunnel_key_to_str(&t->key, key_str, sizeof(key_str));
      LOG_NOTICE("update tunnel: %s, ifname %s, is_sendable %u->%u", key_str, t->ifname, t->is_sendable,
                 b.update_tunnel_is_sendable.is_sendable);
      t->is_sendable = b.update_tunnel_is_sendable.is_sendable;
      // Measurements of a tunnel that can no longer send are stale, so an rtt of 20000 us reads 0
      // until the next quantity message.
      if (!t->is_sendable) {
        t->rtt_us = 0;
        t->send_speed_bytes_per_sec = 0;
        t->recv_speed_bytes_per_sec = 0;
      }
      return;
    }
    case TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY: {
      TunnelStatus* t = find_tunnel(b.update_tunnel_quantity.key);
      if (t == nullptr) {
        tunnel_key_to_str(&b.update_tunnel_quantity.key, key_str, sizeof(key_str));
        LOG_NOTICE("update tunnel quantity failed: %s", key_str);
        return;
      }
      t->rtt_us = b.update_tunnel_quantity.rtt_us;
      t->send_speed_bytes_per_sec = b.update_tunnel_quantity.send_speed_bytes_per_sec;
      t->recv_speed_bytes_per_sec = b.update_tunnel_quantity.recv_speed_bytes_per_sec;
      return;
    }
  }
}

// Adds and removals are widened to the whole peer or tunnel group, so a visitor that asked for one
// event of the group also hears of records coming and going. Updates need their own bit. After
// that, each id filter that is set must equal the message's key.
bool visitor_matches(const TunnelModStatusVisitor* v, const TunnelModStatusMsg* m) {
  uint32_t want;
  switch (m->event) {
    case TUNNEL_MOD_STATUS_ADD_PEER:
    case TUNNEL_MOD_STATUS_REMOVE_PEER: want = TUNNEL_MOD_STATUS_PEER_EVENTS; break;
    case TUNNEL_MOD_STATUS_ADD_TUNNEL:
    case TUNNEL_MOD_STATUS_REMOVE_TUNNEL: want = TUNNEL_MOD_STATUS_TUNNEL_EVENTS; break;
    default: want = m->event; break;
  }
  if ((v->events & want) == 0) return false;
  TunnelKey key;
  bool is_tunnel;
  msg_key(m, &key, &is_tunnel);
  if (v->is_dev_id && v->dev_id != key.dev_id) return false;
  if (v->is_peer_dev_id && v->peer_dev_id != key.peer_dev_id) return false;
  if (v->is_tunnel_id && v->tunnel_id != (is_tunnel ? key.tunnel_id : 0)) return false;
  return true;
}

void msg_update(VorMsg* vm, struct list_head* visit_list) {
  auto* m = container_of(vm, TunnelModStatusMsg, msg);
  // Applied before visitors are queued, so that they read the new state. Matching uses the
  // message's key, not the record, so visitors of a just removed peer are still queued;
  // visitor_get_data then gives them null.
  apply(m);
  struct list_head* pos;
  list_for_each(pos, &g_tunnel_mod_status.visitors) {
    auto* v = container_of(pos, TunnelModStatusVisitor, list);
    if (visitor_matches(v, m)) list_add_tail(&v->visitor.visit_list, visit_list);
  }
  // The board holds the latest message until the next one arrives, so the one just applied stays
  // allocated while the queued visitors run.
  if (g_tunnel_mod_status.last_msg != nullptr) pool2_release(&g_tunnel_mod_status_msg_pool, g_tunnel_mod_status.last_msg);
  g_tunnel_mod_status.last_msg = m;
}

// The filters decide the type behind the returned pointer: the board unless both device ids are
// set, else a tunnel record with a tunnel id, else a peer record. The visit function must cast to
// the matching type and expect null when the tunnel or peer is unknown.
void* visitor_get_data(VorMsgBusVisitor* bv) {
  auto* v = reinterpret_cast<TunnelModStatusVisitor*>(bv);
  if (!v->is_dev_id || !v->is_peer_dev_id) return &g_tunnel_mod_status;
  if (v->is_tunnel_id) return find_tunnel(TunnelKey{v->dev_id, v->peer_dev_id, v->tunnel_id});
  return find_peer(TunnelPeerKey{v->dev_id, v->peer_dev_id});
}

void visitor_add(VorMsgBusVisitor* bv) {
  auto* v = reinterpret_cast<TunnelModStatusVisitor*>(bv);
  list_add_tail(&v->list, &g_tunnel_mod_status.visitors);
}

// Unlinks only: the bus still reads the visitor after this call, so its owner frees it
// once the bus is done with it.
void visitor_remove(VorMsgBusVisitor* bv) {
  auto* v = reinterpret_cast<TunnelModStatusVisitor*>(bv);
  // Null links make a second removal harmless, and resetting them lets the visitor pass
  // visitor_is_valid again.
  if (v->list.next != nullptr) {
    list_del(&v->list);
    v->list.next = v->list.prev = nullptr;
  }
}

VorMsg* post_new(TunnelModStatusEvent event, const TunnelModStatusMsgBody& body) {
  TunnelModStatusMsgConfig c{};
  c.event = event;
  c.body = body;
  return tunnel_mod_status_msg_new(&c);
}

// A message that cannot be allocated is dropped silently. A refused one goes back to the pool here
// because the bus never received it; a posted one belongs to the bus and must not be touched
// afterwards.
void post(TunnelModStatusEvent event, const TunnelModStatusMsgBody& body) {
  VorMsg* m = post_new(event, body);
  if (m == nullptr) return;
  if (!vor_msg_is_valid(m)) {  // the bus applies what it gets: check before posting
    LOG_NOTICE("tunnel status msg invalid: event %u", event);
    pool2_release(&g_tunnel_mod_status_msg_pool, container_of(m, TunnelModStatusMsg, msg));
    return;
  }
  vor_msg_bus_update(&g_vor_msg_bus, m);
}

// Runs one query visitor synchronously.
void query(TunnelModStatusVisitorConfig* c) {
  // The visit must be finished when the sync call returns: the visitor is deleted right after it,
  // and its object points at a local variable of the caller.
  TunnelModStatusVisitor* v = tunnel_mod_status_visitor_new(c);
  vor_msg_bus_visitor_query_sync(&g_vor_msg_bus, &v->visitor);
  tunnel_mod_status_visitor_delete(v);
}

// Carries the caller's object and typed callback through the single void pointer a visitor has.
struct BoardVisit {
  void* object;
  void (*visit)(void* object, TunnelModStatus* board);
};
void board_visit_helper(void* object, void* data) {
  auto* ctx = static_cast<BoardVisit*>(object);
  ctx->visit(ctx->object, static_cast<TunnelModStatus*>(data));
}

void peer_status2_visit(void* object, void* data) {
  auto* out = static_cast<TunnelPeerStatus2**>(object);
  auto* p = static_cast<TunnelPeerStatus*>(data);
  if (p == nullptr) return;
  // One block holds the header and its entries, so two tunnels need the header plus two entries.
  // On a missing peer or failed allocation *out is left alone, and the caller gets the null it
  // started with.
  auto* copy = static_cast<TunnelPeerStatus2*>(
      calloc(1, sizeof(TunnelPeerStatus2) + p->tunnels_num * sizeof(TunnelPeerStatus2Tunnel)));
  if (copy == nullptr) return;
  copy->is_sendable = p->is_sendable;
  copy->tunnels_num = p->tunnels_num;
  uint32_t i = 0;
  struct list_head* pos;
  list_for_each(pos, &p->tunnels) {
    auto* t = container_of(pos, TunnelStatus, list);
    TunnelPeerStatus2Tunnel& e = copy->tunnels[i++];
    e.tunnel_id = t->key.tunnel_id;
    memcpy(e.ifname, t->ifname, sizeof(IfName));
    e.is_sendable = t->is_sendable;
    e.rtt_us = t->rtt_us;
    e.send_speed_bytes_per_sec = t->send_speed_bytes_per_sec;
    e.recv_speed_bytes_per_sec = t->recv_speed_bytes_per_sec;
  }
  *out = copy;
}

void status2_visit(void* object, void* data) {
  auto* out = static_cast<TunnelStatus2**>(object);
  auto* t = static_cast<TunnelStatus*>(data);
  if (t == nullptr) return;
  // Made with new, so it is released with delete, whereas the peer copy comes from calloc and
  // needs free.
  auto* copy = new (std::nothrow) TunnelStatus2{};
  if (copy == nullptr) return;
  memcpy(copy->ifname, t->ifname, sizeof(IfName));
  copy->is_sendable = t->is_sendable;
  copy->rtt_us = t->rtt_us;
  copy->send_speed_bytes_per_sec = t->send_speed_bytes_per_sec;
  copy->recv_speed_bytes_per_sec = t->recv_speed_bytes_per_sec;
  *out = copy;
}

}  // namespace

// Filled by position, so the order must follow the members of VorMsgSlot.
const VorMsgSlot g_vor_msg_slot_tunnel_mod_status = {visitor_is_valid, msg_is_valid,  msg_update,
                                                     visitor_get_data, visitor_add,   visitor_remove};

bool tunnel_mod_status_event_is_valid(uint32_t event) {
  // Clearing the lowest set bit must leave zero, so exactly one event is accepted: 8 & 7 is 0 and
  // passes, 6 & 5 is 4 and fails. The quantity event is the highest.
  return event != 0 && (event & (event - 1)) == 0 && event <= TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY;
}

void tunnel_mod_status_global_construct() {
  TunnelModStatus* board = &g_tunnel_mod_status;
  INIT_LIST_HEAD(&board->visitors);
  INIT_LIST_HEAD(&board->peers_list);
  board->last_msg = nullptr;
  board->peers_num = 0;
  board->refused_num = 0;
  Pool2Config config{};
  config.vtable = {msg_alloc, msg_release};
  config.offset_of_node = offsetof(TunnelModStatusMsg, node);
  pool2_construct(&g_tunnel_mod_status_msg_pool, &config);
  pool2_run(&g_tunnel_mod_status_msg_pool);
}

void tunnel_mod_status_global_destruct() {
  TunnelModStatus* board = &g_tunnel_mod_status;
  // Must come before pool2_destruct, since the message goes back to that pool.
  if (board->last_msg != nullptr) pool2_release(&g_tunnel_mod_status_msg_pool, board->last_msg);
  board->last_msg = nullptr;
  // Records are deleted without being unlinked, so the lists point at freed memory until they are
  // reset below. Visitors are only forgotten, as their owners free them.
  for (auto& [id, t] : board->tunnels) delete t;
  for (auto& [id, p] : board->peers) delete p;
  board->tunnels.clear();
  board->peers.clear();
  INIT_LIST_HEAD(&board->peers_list);
  INIT_LIST_HEAD(&board->visitors);
  board->peers_num = 0;
  pool2_destruct(&g_tunnel_mod_status_msg_pool);
}

VorMsg* tunnel_mod_status_msg_new(const TunnelModStatusMsgConfig* config) {
  auto* m = static_cast<TunnelModStatusMsg*>(pool2_alloc(&g_tunnel_mod_status_msg_pool));
  if (m == nullptr) return nullptr;
  // Header, event and body are all assigned, because calloc clears a message only when it is first
  // made, not when the pool hands it out again.
  m->msg = vor_msg_from(&g_vor_msg_slot_tunnel_mod_status, &config->msg);
  m->event = config->event;
  m->body = config->body;
  return &m->msg;
}

TunnelModStatusVisitor* tunnel_mod_status_visitor_new(const TunnelModStatusVisitorConfig* config) {
  auto* v = new TunnelModStatusVisitor{};
  v->visitor = vor_msg_bus_visitor_from(&g_vor_msg_slot_tunnel_mod_status, &config->visitor);
  v->list.next = v->list.prev = nullptr;
  v->events = config->events;
  v->is_dev_id = config->is_dev_id;
  v->dev_id = config->dev_id;
  v->is_peer_dev_id = config->is_peer_dev_id;
  v->peer_dev_id = config->peer_dev_id;
  // Without tunnel events the tunnel filter is dropped instead of making the visitor invalid. When
  // tunnel and peer events are mixed the filter is kept, and visitor_is_valid refuses it.
  if ((config->events & TUNNEL_MOD_STATUS_TUNNEL_EVENTS) != 0) {
    v->is_tunnel_id = config->is_tunnel_id;
    v->tunnel_id = config->tunnel_id;
  }
  return v;
}

void tunnel_mod_status_visitor_delete(TunnelModStatusVisitor* visitor) { delete visitor; }

void tunnel_mod_status_visit(void* object, void (*visit)(void* object, TunnelModStatus* board)) {
  BoardVisit ctx{object, visit};
  TunnelModStatusVisitorConfig c{};
  c.visitor = {VOR_MSG_BUS_VISITOR_QUERY, &ctx, board_visit_helper, nullptr, nullptr};
  // With no device filter visitor_get_data returns the board whatever the events are; the mask is
  // set because visitor_is_valid refuses zero.
  c.events = TUNNEL_MOD_STATUS_PEER_EVENTS;
  query(&c);
}

// Returns null for an unknown peer or when memory runs out; otherwise the caller owns the copy and
// frees it with tunnel_peer_status2_delete.
TunnelPeerStatus2* tunnel_peer_status2_new_from_query(TunnelPeerKey key) {
  TunnelPeerStatus2* out = nullptr;
  TunnelModStatusVisitorConfig c{};
  c.visitor = {VOR_MSG_BUS_VISITOR_QUERY, &out, peer_status2_visit, nullptr, nullptr};
  c.events = TUNNEL_MOD_STATUS_UPDATE_PEER_IS_SENDABLE;
  c.is_dev_id = true;
  c.dev_id = key.dev_id;
  c.is_peer_dev_id = true;
  c.peer_dev_id = key.peer_dev_id;
  query(&c);
  return out;
}

void tunnel_peer_status2_delete(TunnelPeerStatus2* status) { free(status); }

TunnelStatus2* tunnel_status2_new_from_query(TunnelKey key) {
  TunnelStatus2* out = nullptr;
  TunnelModStatusVisitorConfig c{};
  c.visitor = {VOR_MSG_BUS_VISITOR_QUERY, &out, status2_visit, nullptr, nullptr};
  // Must be tunnel events: with peer events alone tunnel_mod_status_visitor_new would drop the
  // tunnel id, and status2_visit would be handed a peer record to read as a tunnel.
  c.events = TUNNEL_MOD_STATUS_UPDATE_TUNNEL_IS_SENDABLE | TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY;
  c.is_dev_id = true;
  c.dev_id = key.dev_id;
  c.is_peer_dev_id = true;
  c.peer_dev_id = key.peer_dev_id;
  c.is_tunnel_id = true;
  c.tunnel_id = key.tunnel_id;
  query(&c);
  return out;
}

void tunnel_status2_delete(TunnelStatus2* status) { delete status; }

void tunnel_mod_status_post_add_peer(TunnelPeerKey key, bool is_sendable) {
  TunnelModStatusMsgBody b{};
  b.add_peer.key = key;
  b.add_peer.is_sendable = is_sendable;
  post(TUNNEL_MOD_STATUS_ADD_PEER, b);
}

void tunnel_mod_status_post_update_peer_is_sendable(TunnelPeerKey key, bool is_sendable) {
  TunnelModStatusMsgBody b{};
  b.update_peer_is_sendable.key = key;
  b.update_peer_is_sendable.is_sendable = is_sendable;
  post(TUNNEL_MOD_STATUS_UPDATE_PEER_IS_SENDABLE, b);
}

// The peer must already be on the board, or apply refuses the tunnel and later updates for it find
// no record.
void tunnel_mod_status_post_add_tunnel(TunnelKey key, const char* ifname, bool is_sendable) {
  TunnelModStatusMsgBody b{};
  b.add_tunnel.key = key;
  // A longer name is cut to fit with its terminator, and msg_is_valid then checks the shortened
  // form.
  snprintf(b.add_tunnel.ifname, sizeof(IfName), "%s", ifname);
  b.add_tunnel.is_sendable = is_sendable;
  post(TUNNEL_MOD_STATUS_ADD_TUNNEL, b);
}

void tunnel_mod_status_post_update_tunnel_is_sendable(TunnelKey key, bool is_sendable) {
  TunnelModStatusMsgBody b{};
  b.update_tunnel_is_sendable.key = key;
  b.update_tunnel_is_sendable.is_sendable = is_sendable;
  post(TUNNEL_MOD_STATUS_UPDATE_TUNNEL_IS_SENDABLE, b);
}

// Replaces all three values at once, so a caller with only one new figure must pass the other two
// again. For an unknown tunnel apply logs the key and drops the figures.
void tunnel_mod_status_post_update_tunnel_quantity(TunnelKey key, uint32_t rtt_us, uint32_t send_speed,
                                                   uint32_t recv_speed) {
  TunnelModStatusMsgBody b{};
  b.update_tunnel_quantity.key = key;
  b.update_tunnel_quantity.rtt_us = rtt_us;
  b.update_tunnel_quantity.send_speed_bytes_per_sec = send_speed;
  b.update_tunnel_quantity.recv_speed_bytes_per_sec = recv_speed;
  post(TUNNEL_MOD_STATUS_UPDATE_TUNNEL_QUANTITY, b);
}
