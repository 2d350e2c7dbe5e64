/*
 * Watches interfaces, peers and system routing tables on one background thread and tells
 * subscribers what changed. Subscribing and unsubscribing just queue a request; the watcher thread
 * takes the queues, and while it runs it alone changes the topics and their subscriber lists.
 * Subscribers of an equal topic share one cached state, read when the topic is created and again
 * at each update pass. A new subscriber first gets that state, then the differences from it. A
 * second thread sends pings so that missing neighbour entries get resolved without holding up the
 * watcher. Destruction joins both threads before it frees what is left.
 */
#include "NetInfo/NetInfoMod.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/Object.h"
#include "common/list_utils.h"
#include "common/log.h"
#include "common/process.h"
#include "common/system_cmd.h"
#include "common/time_utils.h"

NetInfoMod g_net_info_mod;

// Number of event bits per topic type, indexed by the type: DEV has MAC and addresses, PEER has
// next-hop MAC, IP and preferred source, SYSTEM_ROUTE has the update alone. The batch check takes
// its limit from here, so a new event bit must be counted too.
const uint32_t g_net_info_events_num[NET_INFO_TOPIC_TYPE_NUM] = {2, 3, 1};

namespace {

std::string ip_text(in_addr_t ip) {
  char s[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, s, sizeof s);
  return s;
}

std::string mac_text(const struct ether_addr* mac) {
  char s[MAC_STR_SIZE];
  return mac_to_str(mac, s, sizeof s);
}

std::string ips_text(const NetDevIPs* ips) {
  // Enough for a full list: 16 addresses of 15 characters, 15 commas, two brackets and the NUL
  // take 258 of the 259 bytes.
  char s[NET_DEV_IPS_MAX * 16 + 3];
  return net_dev_ips_to_str(ips, s, sizeof s);
}

std::string peer_text(const NetInfoTopicPeer* peer) {
  char s[SOCK_ADDR_ADDRESS_SIZE + 8];
  return sock_addr_to_str(&peer->addr, s, sizeof s);
}

}  // namespace

// --- Descriptors ------------------------------------------------------------------------------

namespace {
const TypeEnumVal k_topic_type_vals[] = {{NET_INFO_DEV, "DEV"}, {NET_INFO_PEER, "PEER"}, {NET_INFO_SYSTEM_ROUTE, "SYSTEM_ROUTE"}};
const TypeField k_topic_dev_fields[] = {TYPE_FIELD_ITEM_DEF(NetInfoTopicDev, ifname, &g_type_IfName)};
const TypeField k_topic_peer_fields[] = {
    TYPE_FIELD_ITEM_DEF(NetInfoTopicPeer, ifname, &g_type_IfName),
    TYPE_FIELD_ITEM_DEF(NetInfoTopicPeer, addr, &g_type_SockAddr),
};
const TypeField k_topic_system_route_fields[] = {
    TYPE_FIELD_ITEM_DEF(NetInfoTopicSystemRoute, table, &g_type_SystemRouteClass)};
}  // namespace

const Type g_type_NetInfoTopicType = TYPE_ENUMERATION_DEF("NET_INFO_", k_topic_type_vals);
const Type g_type_NetInfoTopicDev = TYPE_COMPOSITE_DEF(NetInfoTopicDev, k_topic_dev_fields, type_fields_not_constraint);
const Type g_type_NetInfoTopicPeer = TYPE_COMPOSITE_DEF(NetInfoTopicPeer, k_topic_peer_fields, type_fields_not_constraint);
const Type g_type_NetInfoTopicSystemRoute =
    TYPE_COMPOSITE_DEF(NetInfoTopicSystemRoute, k_topic_system_route_fields, type_fields_not_constraint);

namespace {
const TypeField k_topic_payloads[] = {
    TYPE_FIELD_ITEM_DEF(NetInfoTopic, dev, &g_type_NetInfoTopicDev),
    TYPE_FIELD_ITEM_DEF(NetInfoTopic, peer, &g_type_NetInfoTopicPeer),
    TYPE_FIELD_ITEM_DEF(NetInfoTopic, system_route, &g_type_NetInfoTopicSystemRoute),
};
const TypeField k_topic_fields[] = {TYPE_FIELD_TAG_UNION_DEF(NetInfoTopic, type, &g_type_NetInfoTopicType, k_topic_payloads)};

// Validation of one message kind: its event must be one of `valid` bits (a single bit).
void msg_event_is_valid(IsValidWithErrorContext* c, uint32_t event, uint32_t valid) {
  // Clearing the lowest set bit leaves zero for a single bit: 4 & 3 is 0 and passes, 6 & 5 is 4
  // and fails. The last term refuses a bit outside `valid`.
  c->s = event != 0 && (event & (event - 1)) == 0 && (event & ~valid) == 0;
  if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, ".event %u invalid", event);
}
}  // namespace

// Answers the validity operation alone and leaves the context untouched for the others, as do the
// two functions after it.
void g_type_NetInfoMsgDev_reflect(ObjectOp op, void* context) {
  if (op != OBJECT_OP_IS_VALID) return;
  auto* c = static_cast<IsValidWithErrorContext*>(context);
  msg_event_is_valid(c, static_cast<const NetInfoMsgDev*>(c->object)->event, NET_INFO_DEV_MAC | NET_INFO_DEV_IPS);
}

void g_type_NetInfoMsgPeer_reflect(ObjectOp op, void* context) {
  if (op != OBJECT_OP_IS_VALID) return;
  auto* c = static_cast<IsValidWithErrorContext*>(context);
  msg_event_is_valid(c, static_cast<const NetInfoMsgPeer*>(c->object)->event,
                     NET_INFO_PEER_NEXTHTOP_MAC | NET_INFO_PEER_IP | NET_INFO_PEER_PREF_SRC_IP);
}

void g_type_NetInfoMsgSystemRoute_reflect(ObjectOp op, void* context) {
  if (op != OBJECT_OP_IS_VALID) return;
  auto* c = static_cast<IsValidWithErrorContext*>(context);
  const auto* m = static_cast<const NetInfoMsgSystemRoute*>(c->object);
  msg_event_is_valid(c, m->event, NET_INFO_SYSTEM_ROUTE_UPDATE);
  // A wrong event is reported by itself; going on would replace its verdict with that of the
  // table.
  if (!c->s) return;
  char msg[2 * OBJECT_MSG_SIZE];
  c->s = object_is_valid_with_error(&m->route_table, &g_type_SystemRouteTable, msg, sizeof msg);
  if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, ".route_table %s", msg);
}

const Type g_type_NetInfoMsgDev = TYPE_UNKNOWN_DEF(sizeof(NetInfoMsgDev), g_type_NetInfoMsgDev_reflect);
const Type g_type_NetInfoMsgPeer = TYPE_UNKNOWN_DEF(sizeof(NetInfoMsgPeer), g_type_NetInfoMsgPeer_reflect);
const Type g_type_NetInfoMsgSystemRoute =
    TYPE_UNKNOWN_DEF(sizeof(NetInfoMsgSystemRoute), g_type_NetInfoMsgSystemRoute_reflect);

namespace {
const TypeField k_msg_payloads[] = {
    TYPE_FIELD_ITEM_DEF(NetInfoMsg, dev, &g_type_NetInfoMsgDev),
    TYPE_FIELD_ITEM_DEF(NetInfoMsg, peer, &g_type_NetInfoMsgPeer),
    TYPE_FIELD_ITEM_DEF(NetInfoMsg, system_route, &g_type_NetInfoMsgSystemRoute),
};
const TypeField k_msg_fields[] = {TYPE_FIELD_TAG_UNION_DEF(NetInfoMsg, type, &g_type_NetInfoTopicType, k_msg_payloads)};
const Type k_events_type = TYPE_U32_DEF(0, 65535);
const TypeField k_msgs_fields[] = {
    TYPE_FIELD_ITEM_DEF(NetInfoMsgs, topic, &g_type_NetInfoTopic),
    TYPE_FIELD_ARRAY_DEF(NetInfoMsgs, msgs, &g_type_NetInfoMsg),
    TYPE_FIELD_ITEM_DEF(NetInfoMsgs, events, &k_events_type),
};
}  // namespace

const Type g_type_NetInfoTopic = TYPE_COMPOSITE_DEF(NetInfoTopic, k_topic_fields, type_fields_not_constraint);
const Type g_type_NetInfoMsg = TYPE_COMPOSITE_DEF(NetInfoMsg, k_msg_fields, type_fields_not_constraint);
const Type g_type_NetInfoMsgs = TYPE_COMPOSITE_DEF(NetInfoMsgs, k_msgs_fields, g_type_NetInfoMsgs_fields_constraint);

// The event sits in a different union member for each kind, so `type` decides which one is read.
// An unknown type gives 0, which matches no event mask.
uint32_t net_info_msg_event(const NetInfoMsg* msg) {
  switch (msg->type) {
    case NET_INFO_DEV:
      return msg->dev.event;
    case NET_INFO_PEER:
      return msg->peer.event;
    case NET_INFO_SYSTEM_ROUTE:
      return msg->system_route.event;
  }
  return 0;
}

// Checks that `events` is exactly the union of the events in the messages, with no event twice. In
// a PEER batch, messages with events 1 and 2 go with a mask of 3; a mask of 1 would miss the
// second message, and 7 would carry a bit that no message explains.
bool g_type_NetInfoMsgs_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* m = static_cast<const NetInfoMsgs*>(object);
  uint32_t type = static_cast<uint32_t>(m->topic.type);
  uint32_t events_num = type < NET_INFO_TOPIC_TYPE_NUM ? g_net_info_events_num[type] : 0;
  // A bit past the topic's events survives the shift: for DEV, 4 >> 2 is 1 and is refused, 3 >> 2
  // is 0 and passes. An unknown type allows no bits at all.
  if (m->events >> events_num) {
    const char* name = type < NET_INFO_TOPIC_TYPE_NUM ? enum_val_to_str(m->topic.type, &g_type_NetInfoTopicType) : "?";
    snprintf(error_str, n, ".events %u overflow, .type %s, events_num %u", m->events, name, events_num);
    return false;
  }
  // Clamped so that a bad count cannot carry the loops past the array.
  uint32_t num = m->msgs_num < NET_INFO_MSGS_MAX ? m->msgs_num : NET_INFO_MSGS_MAX;
  uint32_t all = 0;
  for (uint32_t i = 0; i < num; ++i) {
    uint32_t e = net_info_msg_event(&m->msgs[i]);
    for (uint32_t j = 0; j < i; ++j) {
      uint32_t f = net_info_msg_event(&m->msgs[j]);
      if (e == f) {
        snprintf(error_str, n, "expected .msgs[%u].event 0x%08x != .msgs[%u].event 0x%08x", j, f, i, e);
        return false;
      }
    }
    if ((e & m->events) != e) {
      snprintf(error_str, n, ".events 0x%08x missing .msgs[%u].event 0x%08x", m->events, i, e);
      return false;
    }
    all |= e;
  }
  if (all != m->events) {
    snprintf(error_str, n, ".events 0x%08x != events 0x%08x from .msgs", m->events, all);
    return false;
  }
  return true;
}

// Copies the message in and folds its event into the batch mask, which keeps the two in the
// agreement the constraint above asks for. It does not look for duplicates, so a caller must add
// each event once.
void net_info_msgs_add(NetInfoMsgs* msgs, const NetInfoMsg* msg) {
  if (msgs->msgs_num >= NET_INFO_MSGS_MAX) return;  // callers never get here
  msgs->msgs[msgs->msgs_num++] = *msg;
  if (static_cast<uint32_t>(msg->type) < NET_INFO_TOPIC_TYPE_NUM) msgs->events |= net_info_msg_event(msg);
}

NetInfoSubscriber* net_info_subscriber_new(const NetInfoSubscriberConfig* config) {
  auto* s = new NetInfoSubscriber();
  s->msgs_handle = config->msgs_handle;
  s->unsubscribe_hook_func = config->unsubscribe_hook_func;
  s->object = config->object;
  s->topic = config->topic;
  s->events = config->events;
  return s;
}

// --- Watched topics ---------------------------------------------------------------------------

namespace {

NetInfoMsgs* msgs_new(const NetInfoTopic* topic) {
  auto* m = new NetInfoMsgs();
  m->topic = *topic;
  return m;
}

void add_dev_mac(NetInfoMsgs* m, const struct ether_addr* mac) {
  NetInfoMsg msg{};
  msg.type = NET_INFO_DEV;
  msg.dev.event = NET_INFO_DEV_MAC;
  msg.dev.mac = *mac;
  net_info_msgs_add(m, &msg);
}

void add_dev_ips(NetInfoMsgs* m, const NetDevIPs* ips) {
  NetInfoMsg msg{};
  msg.type = NET_INFO_DEV;
  msg.dev.event = NET_INFO_DEV_IPS;
  msg.dev.ips = *ips;
  net_info_msgs_add(m, &msg);
}

// `mac` is read for the MAC event alone and `ip` for the other two, so callers pass nullptr or 0
// for the one that does not apply.
void add_peer(NetInfoMsgs* m, NetInfoEventPeer event, const struct ether_addr* mac, in_addr_t ip) {
  NetInfoMsg msg{};
  msg.type = NET_INFO_PEER;
  msg.peer.event = event;
  if (event == NET_INFO_PEER_NEXTHTOP_MAC)
    msg.peer.nexthop_mac = *mac;
  else if (event == NET_INFO_PEER_IP)
    msg.peer.ip = ip;
  else
    msg.peer.pref_src_ip = ip;
  net_info_msgs_add(m, &msg);
}

void add_route_table(NetInfoMsgs* m, const SystemRouteTable* table) {
  auto msg = std::make_unique<NetInfoMsg>();  // a table is large: not on the stack
  msg->type = NET_INFO_SYSTEM_ROUTE;
  msg->system_route.event = NET_INFO_SYSTEM_ROUTE_UPDATE;
  system_route_table_copy(&msg->system_route.route_table, table);
  net_info_msgs_add(m, msg.get());
}

// DEV -------------------------------------------------------------------------------------

// A failed read counts as an interface with no addresses and an all-zero MAC; so does an
// interface without an Ethernet address (the reader leaves `mac` alone for those).
void dev_read(NetDevInfo* info, const char* ifname) {
  std::memset(info, 0, sizeof *info);
  // The reader can fail with part of the record written, so it is cleared again and half an answer
  // is not reported.
  if (net_dev_info_from(info, ifname) != 0) std::memset(info, 0, sizeof *info);
}

// The casts between NetInfo and the topic's own struct rely on `info` being its first member; the
// same holds for the PEER and SYSTEM_ROUTE functions.
void net_info_dev_delete(NetInfo* self) { delete reinterpret_cast<NetInfoDev*>(self); }

// Builds the full state from the cache, without running a command.
NetInfoMsgs* net_info_dev_get_msgs(NetInfo* self) {
  auto* d = reinterpret_cast<NetInfoDev*>(self);
  NetInfoMsgs* m = msgs_new(&self->topic);
  add_dev_mac(m, &d->dev_info.mac);
  add_dev_ips(m, &d->dev_info.ips);
  return m;
}

// Reads the interface afresh, reports a value that differs from the cache and stores it, so the
// next pass compares with what was last reported. Of the facts read, just the MAC and the
// addresses take part. An interface that disappears shows up as an all-zero MAC and an empty
// address list.
NetInfoMsgs* net_info_dev_update(NetInfo* self) {
  auto* d = reinterpret_cast<NetInfoDev*>(self);
  NetInfoMsgs* m = msgs_new(&self->topic);
  NetDevInfo now;
  dev_read(&now, self->topic.dev.ifname);
  if (std::memcmp(&now.mac, &d->dev_info.mac, sizeof now.mac) != 0) {
    LOG_NOTICE("dev update: ifname %s, mac %s->%s", self->topic.dev.ifname, mac_text(&d->dev_info.mac).c_str(),
               mac_text(&now.mac).c_str());
    d->dev_info.mac = now.mac;
    add_dev_mac(m, &now.mac);
  }
  if (!net_dev_ips_is_equal(&now.ips, &d->dev_info.ips)) {
    LOG_NOTICE("dev update: ifname %s, ips %s->%s", self->topic.dev.ifname, ips_text(&d->dev_info.ips).c_str(),
               ips_text(&now.ips).c_str());
    d->dev_info.ips = now.ips;
    add_dev_ips(m, &now.ips);
  }
  return m;
}

// PEER ------------------------------------------------------------------------------------

struct PeerFacts {
  struct ether_addr mac;
  in_addr_t ip;
  in_addr_t pref_src_ip;
};

// Resolves the peer through its interface; what cannot be learnt stays zero.
PeerFacts peer_resolve(NetInfoPeer* p) {
  // Starts from zero and fills in step by step, so each return hands back what is known so far. A
  // peer without a route still reports its IP, while an interface that is down reports nothing.
  PeerFacts f{};
  const NetInfoTopicPeer* t = &p->info.topic.peer;
  if (net_dev_info_from(&p->dev_info, t->ifname) != 0 || !p->dev_info.is_running) return f;
  struct sockaddr_in sin;
  if (sock_addr_to_inet(&t->addr, &sin) != 0) return f;
  f.ip = sin.sin_addr.s_addr;
  in_addr_t nexthop;
  if (route_get_nexthop_ip_by_oif_and_dst(&nexthop, &f.pref_src_ip, t->ifname, f.ip) != 0) {
    f.pref_src_ip = 0;
    return f;
  }
  // Such an interface has no link-layer neighbour to look up, so the MAC stays zero and no ping is
  // asked for.
  if (p->dev_info.layer == NET_DEV_LAYER_IP) return f;
  if (ifname_ip_to_mac(t->ifname, nexthop, &f.mac) != 0) {
    // No neighbour entry yet: make the kernel resolve it for a later pass.
    std::memset(&f.mac, 0, sizeof f.mac);
    // The ping goes to the peer itself, not to the next hop: sending it through the interface
    // makes the kernel resolve whichever neighbour the route uses.
    net_info_pinger_request(&p->info.mod->pinger, t->ifname, f.ip);
  }
  return f;
}

void net_info_peer_delete(NetInfo* self) { delete reinterpret_cast<NetInfoPeer*>(self); }

NetInfoMsgs* net_info_peer_get_msgs(NetInfo* self) {
  auto* p = reinterpret_cast<NetInfoPeer*>(self);
  NetInfoMsgs* m = msgs_new(&self->topic);
  add_peer(m, NET_INFO_PEER_NEXTHTOP_MAC, &p->nexthop_mac, 0);
  add_peer(m, NET_INFO_PEER_IP, nullptr, p->ip);
  add_peer(m, NET_INFO_PEER_PREF_SRC_IP, nullptr, p->pref_src_ip);
  return m;
}

NetInfoMsgs* net_info_peer_update(NetInfo* self) {
  auto* p = reinterpret_cast<NetInfoPeer*>(self);
  NetInfoMsgs* m = msgs_new(&self->topic);
  // Runs up to three `ip` commands one after another on the watcher thread, so a slow one delays
  // the other topics too.
  PeerFacts f = peer_resolve(p);
  const char* ifname = self->topic.peer.ifname;
  std::string addr = peer_text(&self->topic.peer);
  if (std::memcmp(&f.mac, &p->nexthop_mac, sizeof f.mac) != 0) {
    LOG_NOTICE("peer update: ifname %s, addr %s, mac %s->%s", ifname, addr.c_str(), mac_text(&p->nexthop_mac).c_str(),
               mac_text(&f.mac).c_str());
    p->nexthop_mac = f.mac;
    add_peer(m, NET_INFO_PEER_NEXTHTOP_MAC, &f.mac, 0);
  }
  if (f.ip != p->ip) {
    LOG_NOTICE("peer update: ifname %s, addr %s, ip %s->%s", ifname, addr.c_str(), ip_text(p->ip).c_str(),
               ip_text(f.ip).c_str());
    p->ip = f.ip;
    add_peer(m, NET_INFO_PEER_IP, nullptr, f.ip);
  }
  if (f.pref_src_ip != p->pref_src_ip) {
    LOG_NOTICE("peer update: ifname %s, addr %s, pref_src_ip %s->%s", ifname, addr.c_str(),
               ip_text(p->pref_src_ip).c_str(), ip_text(f.pref_src_ip).c_str());
    p->pref_src_ip = f.pref_src_ip;
    add_peer(m, NET_INFO_PEER_PREF_SRC_IP, nullptr, f.pref_src_ip);
  }
  return m;
}

// SYSTEM_ROUTE ----------------------------------------------------------------------------

void net_info_system_route_delete(NetInfo* self) { delete reinterpret_cast<NetInfoSystemRoute*>(self); }

NetInfoMsgs* net_info_system_route_get_msgs(NetInfo* self) {
  auto* r = reinterpret_cast<NetInfoSystemRoute*>(self);
  NetInfoMsgs* m = msgs_new(&self->topic);
  add_route_table(m, &r->route_table);
  return m;
}

NetInfoMsgs* net_info_system_route_update(NetInfo* self) {
  auto* r = reinterpret_cast<NetInfoSystemRoute*>(self);
  NetInfoMsgs* m = msgs_new(&self->topic);
  auto now = std::make_unique<SystemRouteTable>();
  system_route_table_read(now.get(), self->topic.system_route.table);
  // A difference sends the whole table again, not just the routes that changed.
  if (!object_is_equal(now.get(), &r->route_table, &g_type_SystemRouteTable)) {
    LOG_NOTICE("system_route update: table %u", self->topic.system_route.table);
    system_route_table_copy(&r->route_table, now.get());
    add_route_table(m, &r->route_table);
  }
  return m;
}

}  // namespace

const NetInfoVTable g_net_info_dev_vtable = {net_info_dev_delete, net_info_dev_update, net_info_dev_get_msgs};
const NetInfoVTable g_net_info_peer_vtable = {net_info_peer_delete, net_info_peer_update, net_info_peer_get_msgs};
const NetInfoVTable g_net_info_system_route_vtable = {net_info_system_route_delete, net_info_system_route_update,
                                                      net_info_system_route_get_msgs};

// Leaves `mod` null and the object outside any list; the creators below set `mod`, and the
// subscribe handler links the object in.
void net_info_construct(NetInfo* self, const NetInfoTopic* topic, const NetInfoVTable* vtable) {
  self->list.next = self->list.prev = nullptr;
  self->topic = *topic;
  self->vtable = vtable;
  INIT_LIST_HEAD(&self->subscribers);
  self->mod = nullptr;
}

// Fills the cache before it returns, since the first subscriber is served from it without an
// update in between.
NetInfo* net_info_dev_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic) {
  auto* d = new NetInfoDev();
  net_info_construct(&d->info, topic, &g_net_info_dev_vtable);
  d->info.mod = mod;
  dev_read(&d->dev_info, topic->dev.ifname);
  LOG_NOTICE("dev set: ifname %s, mac %s, ips %s", topic->dev.ifname, mac_text(&d->dev_info.mac).c_str(),
             ips_text(&d->dev_info.ips).c_str());
  return &d->info;
}

NetInfo* net_info_peer_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic) {
  auto* p = new NetInfoPeer();
  net_info_construct(&p->info, topic, &g_net_info_peer_vtable);
  // Has to be set before peer_resolve, which reaches the pinger through it when the neighbour
  // entry is missing.
  p->info.mod = mod;
  PeerFacts f = peer_resolve(p);
  p->nexthop_mac = f.mac;
  p->ip = f.ip;
  p->pref_src_ip = f.pref_src_ip;
  LOG_NOTICE("peer set: ifname %s, addr %s, nexthop_mac %s, ip %s, pref_src_ip %s", topic->peer.ifname,
             peer_text(&topic->peer).c_str(), mac_text(&f.mac).c_str(), ip_text(f.ip).c_str(),
             ip_text(f.pref_src_ip).c_str());
  return &p->info;
}

NetInfo* net_info_system_route_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic) {
  auto* r = new NetInfoSystemRoute();
  net_info_construct(&r->info, topic, &g_net_info_system_route_vtable);
  r->info.mod = mod;
  system_route_table_read(&r->route_table, topic->system_route.table);
  LOG_NOTICE("system_route set: table %u", topic->system_route.table);
  return &r->info;
}

// Gives null for a type it does not know, and the subscribe handler then drops the subscriber.
NetInfo* net_info_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic) {
  switch (topic->type) {
    case NET_INFO_DEV:
      return net_info_dev_new_from_topic(mod, topic);
    case NET_INFO_PEER:
      return net_info_peer_new_from_topic(mod, topic);
    case NET_INFO_SYSTEM_ROUTE:
      return net_info_system_route_new_from_topic(mod, topic);
  }
  return nullptr;
}

void net_info_delete(NetInfo* self) { self->vtable->delete_func(self); }
// The caller owns the returned batch. When nothing changed it is an empty batch, not null.
NetInfoMsgs* net_info_update(NetInfo* self) { return self->vtable->update(self); }
NetInfoMsgs* net_info_get_msgs(NetInfo* self) { return self->vtable->get_msgs(self); }

// --- Background ping --------------------------------------------------------------------------

namespace {

constexpr size_t kPingPendingMax = 64;

// Takes the oldest request, runs one ping with the lock released, then removes the request. While
// this thread runs no other one removes entries, and new ones go to the back, so the front is
// still the same request once the lock is held again.
void pinger_proc(NetInfoPinger* p) {
  ::prctl(PR_SET_NAME, "net_info_ping", 0, 0, 0);
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    p->cv.wait(lock, [p] { return p->stop || !p->pending.empty(); });
    if (p->stop) return;
    auto req = p->pending.front();  // stays queued while it runs, so it is not asked twice
    lock.unlock();
    vor::ProcOptions opt;
    // Bounds a ping that hangs, and with it the time pinger_stop can spend in the join.
    opt.timeout = std::chrono::seconds(5);
    // One echo request with a time to live of 1 and a one-second wait. Whether it is answered does
    // not matter, as sending it already triggers the neighbour lookup; the result is just logged.
    vor::ProcResult r =
        vor::proc_run({vordeps_bin("ping"), "-c", "1", "-t", "1", "-W", "1", "-I", req.first, req.second}, opt);
    LOG_INFO("peer ping: ifname %s, ip %s: %s", req.first.c_str(), req.second.c_str(), r.describe().c_str());
    lock.lock();
    p->pending.pop_front();
    p->runs.fetch_add(1);
  }
}

// Resets the flag and the queue before the thread exists, so this needs no lock and a stopped
// pinger can be started again.
void pinger_start(NetInfoPinger* p) {
  p->stop = false;
  p->pending.clear();
  p->thread = std::thread(pinger_proc, p);
}

void pinger_stop(NetInfoPinger* p) {
  {
    // Set under the lock, otherwise the worker could test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> lock(p->mu);
    p->stop = true;
  }
  p->cv.notify_all();
  if (p->thread.joinable()) p->thread.join();
  p->pending.clear();
}

}  // namespace

// Does not wait for the ping. The pair is dropped when the pinger is stopping, the queue is full,
// or the same pair is already queued or running. A dropped request is made up for later, as
// peer_resolve asks again on each pass that finds the neighbour entry missing.
void net_info_pinger_request(NetInfoPinger* pinger, const char* ifname, in_addr_t ip) {
  std::pair<std::string, std::string> req(ifname, ip_text(ip));
  {
    std::lock_guard<std::mutex> lock(pinger->mu);
    if (pinger->stop || pinger->pending.size() >= kPingPendingMax) return;
    for (const auto& r : pinger->pending)
      if (r == req) return;
    pinger->pending.push_back(std::move(req));
  }
  pinger->cv.notify_one();
}

// --- The watcher ------------------------------------------------------------------------------

namespace {

struct NetInfoUnsubscribeReq {
  struct list_head list;
  uint32_t id;
};

void event_fd_signal(int fd) {
  uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != sizeof one) LOG_ERROR("eventfd write failed: fd %d, errno %d", fd, errno);
}

// The subscriber has left its list by now, so the hook is the last call made with its object.
void subscriber_drop(NetInfoSubscriber* s) {
  if (s->unsubscribe_hook_func) s->unsubscribe_hook_func(s->object);
  delete s;
}

// Hands `sub` the messages of `msgs` whose events it wants (`wanted`), in order.
void deliver(NetInfoSubscriber* sub, const NetInfoMsgs* msgs, uint32_t wanted) {
  // A batch of its own, so `events` covers just the messages kept. It is freed when the handler
  // returns, so a handler must copy what it wants to keep.
  auto d = std::unique_ptr<NetInfoMsgs>(msgs_new(&msgs->topic));
  for (uint32_t i = 0; i < msgs->msgs_num; ++i)
    if (net_info_msg_event(&msgs->msgs[i]) & wanted) net_info_msgs_add(d.get(), &msgs->msgs[i]);
  sub->msgs_handle(sub->object, d.get());
}

// Joins each subscriber to a topic that compares equal, or creates the topic, then hands over the
// current state. The handler runs here, on the watcher thread, and is called even if the
// subscriber's events select no message.
void net_info_mod_handle_subscribe(NetInfoMod* mod, struct list_head* subs) {
  while (NetInfoSubscriber* sub = list_dequeue(subs, NetInfoSubscriber, list)) {
    NetInfo* info = nullptr;
    struct list_head* pos;
    list_for_each(pos, &mod->infos) {
      NetInfo* i = list_entry(pos, NetInfo, list);
      if (object_is_equal(&i->topic, &sub->topic, &g_type_NetInfoTopic)) {
        info = i;
        break;
      }
    }
    if (!info) {
      info = net_info_new_from_topic(mod, &sub->topic);
      if (!info) {
        LOG_NOTICE("subscribe: id %u, topic type %d unknown", sub->id, static_cast<int>(sub->topic.type));
        subscriber_drop(sub);
        continue;
      }
      list_add_tail(&info->list, &mod->infos);
    }
    list_add_tail(&sub->list, &info->subscribers);
    // Comes from the cache, so a later subscriber starts from what the earlier ones were last
    // told, and the next change fits them all.
    std::unique_ptr<NetInfoMsgs> state(net_info_get_msgs(info));
    deliver(sub, state.get(), sub->events);
  }
}

// An id that is not found is ignored. A topic goes with its last subscriber, so the next pass no
// longer reads it.
void net_info_mod_handle_unsubscribe(NetInfoMod* mod, struct list_head* reqs) {
  while (NetInfoUnsubscribeReq* req = list_dequeue(reqs, NetInfoUnsubscribeReq, list)) {
    struct list_head *ipos, *in;
    list_for_each_safe(ipos, in, &mod->infos) {
      NetInfo* info = list_entry(ipos, NetInfo, list);
      NetInfoSubscriber* found = nullptr;
      struct list_head* spos;
      list_for_each(spos, &info->subscribers) {
        NetInfoSubscriber* s = list_entry(spos, NetInfoSubscriber, list);
        if (s->id == req->id) {
          found = s;
          break;
        }
      }
      if (!found) continue;
      list_del(&found->list);
      subscriber_drop(found);
      if (list_empty(&info->subscribers)) {
        list_del(&info->list);
        net_info_delete(info);
      }
      break;
    }
    delete req;
  }
}

// Reads each topic once per pass, however many subscribers it has. A handler may unsubscribe from
// inside its call: that just queues a request, so the lists being walked do not change under the
// loop.
void net_info_mod_handle_update(NetInfoMod* mod) {
  struct list_head* ipos;
  list_for_each(ipos, &mod->infos) {
    NetInfo* info = list_entry(ipos, NetInfo, list);
    std::unique_ptr<NetInfoMsgs> changes(net_info_update(info));
    if (changes->msgs_num == 0) continue;
    struct list_head* spos;
    list_for_each(spos, &info->subscribers) {
      NetInfoSubscriber* s = list_entry(spos, NetInfoSubscriber, list);
      uint32_t wanted = s->events & changes->events;
      if (wanted) deliver(s, changes.get(), wanted);
    }
  }
}

// Arms the update timer once, `interval_ms` after the clock value read this pass.
void update_timer_arm(NetInfoMod* mod) {
  // With an interval of 1500 ms and a clock at 10.7 s the sum is 11 s and 1200000000 ns, which
  // carries to 12 s and 200000000 ns. Without the carry timerfd_settime would refuse the value.
  struct timespec at = get_now_ts();
  at.tv_sec += mod->update_interval_ms / 1000;
  at.tv_nsec += static_cast<long>(mod->update_interval_ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  struct itimerspec its;
  // Leaves `it_interval` zero, so the timer fires once and each update pass has to arm it again.
  std::memset(&its, 0, sizeof its);
  its.it_value = at;
  if (::timerfd_settime(mod->update_timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) != 0)
    LOG_ERROR("timerfd_settime failed: errno %d:%s", errno, std::strerror(errno));
}

// Handles every queued subscription; sets `do_update` when they made the first topics.
void take_subscriptions(NetInfoMod* mod, bool* do_update) {
  struct list_head subs;
  INIT_LIST_HEAD(&subs);
  queue_dequeue_list(&mod->subscribe_queue, &subs);
  if (list_empty(&subs)) return;
  // The timer is not armed again once the topics are gone, so the first new topic has to start an
  // update pass, which arms it.
  bool was_empty = list_empty(&mod->infos);
  net_info_mod_handle_subscribe(mod, &subs);
  if (was_empty && !list_empty(&mod->infos)) *do_update = true;
}

// Body of the watcher thread. One pass reads the ready descriptors, takes subscriptions, then
// unsubscriptions, then updates. Topics and subscribers are touched without a lock because they
// belong to this thread until it is joined.
void net_info_mod_proc(NetInfoMod* mod) {
  ::prctl(PR_SET_NAME, "net_info_update", 0, 0, 0);
  // The positions matter, since `ready` follows them: 0 for subscriptions, 1 for unsubscriptions,
  // 2 for the timer.
  struct pollfd fds[3] = {
      {mod->subscribe_event_fd, POLLIN, 0},
      {mod->unsubscribe_event_fd, POLLIN, 0},
      {mod->update_timer_fd, POLLIN, 0},
  };
  while (mod->is_run.load()) {
    int ret = ::poll(fds, 3, 1000);
    if (ret == 0) {
      LOG_INFO("recv poll nothing");
      continue;
    }
    if (ret < 0) {
      LOG_ERROR("recv poll failed: ret %d, errno %u:%s", ret, errno, std::strerror(errno));
      continue;
    }
    bool ready[3];
    for (uint32_t i = 0; i < 3; ++i) {
      ready[i] = fds[i].revents & POLLIN;
      if (!ready[i]) continue;
      uint64_t count;
      // Reading resets the eventfd or timer count; left unread, the descriptor would make poll
      // return again at once.
      ssize_t r = ::read(fds[i].fd, &count, sizeof count);
      if (r != sizeof count) {
        LOG_NOTICE("read failed: fd %d, id %u, ret %d, errno %u:%s\n", fds[i].fd, i, static_cast<int>(r), errno,
                   std::strerror(errno));
        ready[i] = false;
      }
    }
    update_now_tick();
    bool do_update = ready[2];
    if (ready[0]) take_subscriptions(mod, &do_update);
    if (ready[1]) {
      struct list_head reqs;
      INIT_LIST_HEAD(&reqs);
      queue_dequeue_list(&mod->unsubscribe_queue, &reqs);
      // A request taken now may be for a subscription queued after the subscriptions were
      // taken above; it was queued before its request, so taking them again now finds it
      // (otherwise the request would be dropped and the handler called after its owner
      // let go of it).
      take_subscriptions(mod, &do_update);
      net_info_mod_handle_unsubscribe(mod, &reqs);
    }
    // Comes after the unsubscriptions, so a topic just dropped costs no read and a subscriber just
    // dropped gets no call.
    if (do_update) {
      net_info_mod_handle_update(mod);
      if (!list_empty(&mod->infos)) update_timer_arm(mod);
    }
  }
}

// Marks the descriptor with -1, so a second call does nothing and a failed construction can pass
// all three, whichever were opened.
void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

int net_info_mod_construct(NetInfoMod* mod) {
  INIT_LIST_HEAD(&mod->infos);
  seq_allocator_construct(&mod->subscribers_id_allocator);
  queue_construct(&mod->subscribe_queue);
  queue_construct(&mod->unsubscribe_queue);
  mod->subscribe_event_fd = ::eventfd(0, EFD_CLOEXEC);
  mod->unsubscribe_event_fd = ::eventfd(0, EFD_CLOEXEC);
  mod->update_timer_fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  if (mod->subscribe_event_fd < 0 || mod->unsubscribe_event_fd < 0 || mod->update_timer_fd < 0) {
    LOG_ERROR("net_info_mod: eventfd/timerfd failed: errno %d:%s", errno, std::strerror(errno));
    close_fd(&mod->subscribe_event_fd);
    close_fd(&mod->unsubscribe_event_fd);
    close_fd(&mod->update_timer_fd);
    return -1;
  }
  // Started before the watcher, which may ask for a ping as soon as it handles a PEER
  // subscription.
  pinger_start(&mod->pinger);
  // Set before the thread starts, otherwise its loop could see false and end at once.
  mod->is_run.store(true);
  mod->thread = std::thread(net_info_mod_proc, mod);
  return 0;
}

void net_info_mod_destruct(NetInfoMod* mod) {
  // Holds when construction failed or never ran, and again after a first call, so a repeat does
  // nothing.
  if (!mod->thread.joinable()) return;
  mod->is_run.store(false);
  event_fd_signal(mod->subscribe_event_fd);  // wake the thread now rather than at its poll time-out
  mod->thread.join();
  // Follows the watcher's join because the watcher makes the requests, so it adds none while the
  // queue is being cleared.
  pinger_stop(&mod->pinger);

  // What is left goes the way an unsubscription goes: each hook once.
  while (NetInfo* info = list_dequeue(&mod->infos, NetInfo, list)) {
    while (NetInfoSubscriber* s = list_dequeue(&info->subscribers, NetInfoSubscriber, list)) subscriber_drop(s);
    net_info_delete(info);
  }
  struct list_head left;
  INIT_LIST_HEAD(&left);
  // These were queued but not taken, so their handlers were not called; they still get their hook.
  queue_dequeue_list(&mod->subscribe_queue, &left);
  while (NetInfoSubscriber* s = list_dequeue(&left, NetInfoSubscriber, list)) subscriber_drop(s);
  // The subscribers these could name were dropped above, so the requests are freed without a
  // search.
  queue_dequeue_list(&mod->unsubscribe_queue, &left);
  while (NetInfoUnsubscribeReq* r = list_dequeue(&left, NetInfoUnsubscribeReq, list)) delete r;
  queue_destruct(&mod->subscribe_queue);
  queue_destruct(&mod->unsubscribe_queue);
  close_fd(&mod->subscribe_event_fd);
  close_fd(&mod->unsubscribe_event_fd);
  close_fd(&mod->update_timer_fd);
}

int net_info_mod_global_construct() { return net_info_mod_construct(&g_net_info_mod); }
void net_info_mod_global_destruct() { net_info_mod_destruct(&g_net_info_mod); }

// Returns without waiting for the watcher, so the first handler call can come before the caller
// has the id.
uint32_t net_info_mod_subscribe(NetInfoMod* mod, const NetInfoSubscriberConfig* config) {
  NetInfoSubscriber* s = net_info_subscriber_new(config);
  s->id = seq_allocator_alloc(&mod->subscribers_id_allocator);
  uint32_t id = s->id;  // `s` belongs to the watcher once queued
  if (queue_enqueue_is_signal(&mod->subscribe_queue, &s->list)) event_fd_signal(mod->subscribe_event_fd);
  return id;
}

// Returns at once. The handler may still be called until the watcher has processed the request, so
// the subscriber's object must stay valid until its hook runs.
void net_info_mod_unsubscribe(NetInfoMod* mod, uint32_t subscriber_id) {
  auto* r = new NetInfoUnsubscribeReq();
  r->id = subscriber_id;
  if (queue_enqueue_is_signal(&mod->unsubscribe_queue, &r->list)) event_fd_signal(mod->unsubscribe_event_fd);
}
