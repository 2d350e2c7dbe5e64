// The interface and route watcher: tells the data plane's components what the host's
// network looks like and when it changes, so that no component polls the host itself.
//
// A component subscribes to a topic (an interface, a peer address reached through an
// interface, or a kernel routing table) with the event bits it wants.  The watcher's own
// thread "net_info_update" reads the facts with the `ip` tool, hands the new subscriber the
// current state at once, re-reads every watched topic once a second and hands each
// subscriber the changes it asked for.
//
// Threads: net_info_mod_subscribe and net_info_mod_unsubscribe may be called from any
// thread (they lock a queue and write an eventfd).  Everything else (topics, subscriber
// lists, reading the host, calling handlers and hooks) runs on the watcher thread, so
// handlers must be quick, must copy what they keep (a delivery lives only during the call)
// and must not call back into the watcher synchronously.
//
// The watcher thread and the background pinger are started by the thread that constructs
// the watcher and live in that thread's network namespace.
#pragma once

#include <net/ethernet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "NetInfo/NetDevInfo.h"
#include "NetInfo/SystemRouteTable.h"
#include "common/Queue.h"
#include "common/SeqAllocator.h"
#include "common/Type.h"
#include "common/list.h"
#include "common/net_utils.h"

// --- Topics ---------------------------------------------------------------------------------

enum NetInfoTopicType : int32_t {
  NET_INFO_DEV = 0,
  NET_INFO_PEER = 1,
  NET_INFO_SYSTEM_ROUTE = 2,
};
inline constexpr uint32_t NET_INFO_TOPIC_TYPE_NUM = 3;
extern const Type g_type_NetInfoTopicType;

struct NetInfoTopicDev {
  IfName ifname;
};
struct NetInfoTopicPeer {
  IfName ifname;
  SockAddr addr;
};
struct NetInfoTopicSystemRoute {
  SystemRouteClass table;
};
extern const Type g_type_NetInfoTopicDev;
extern const Type g_type_NetInfoTopicPeer;
extern const Type g_type_NetInfoTopicSystemRoute;

// Two subscriptions share a watched topic when their topics compare equal
// (object_is_equal with g_type_NetInfoTopic).
struct NetInfoTopic {
  NetInfoTopicType type;
  union {
    NetInfoTopicDev dev;
    NetInfoTopicPeer peer;
    NetInfoTopicSystemRoute system_route;
  };
};
extern const Type g_type_NetInfoTopic;

// --- Events and messages ------------------------------------------------------------------

enum NetInfoEventDev : uint32_t {
  NET_INFO_DEV_MAC = 1,
  NET_INFO_DEV_IPS = 2,
};
enum NetInfoEventPeer : uint32_t {
  NET_INFO_PEER_NEXTHTOP_MAC = 1,
  NET_INFO_PEER_IP = 2,
  NET_INFO_PEER_PREF_SRC_IP = 4,
};
enum NetInfoEventSystemRoute : uint32_t {
  NET_INFO_SYSTEM_ROUTE_UPDATE = 1,
};
// Number of event bits per topic kind: 2, 3, 1.
extern const uint32_t g_net_info_events_num[NET_INFO_TOPIC_TYPE_NUM];

struct NetInfoMsgDev {
  NetInfoEventDev event;
  union {
    struct ether_addr mac;  // NET_INFO_DEV_MAC
    NetDevIPs ips;          // NET_INFO_DEV_IPS
  };
};
struct NetInfoMsgPeer {
  NetInfoEventPeer event;
  union {
    struct ether_addr nexthop_mac;  // NET_INFO_PEER_NEXTHTOP_MAC
    in_addr_t ip;                   // NET_INFO_PEER_IP
    in_addr_t pref_src_ip;          // NET_INFO_PEER_PREF_SRC_IP
  };
};
struct NetInfoMsgSystemRoute {
  NetInfoEventSystemRoute event;
  SystemRouteTable route_table;
};
// Validation only: ".event %u invalid" (and ".route_table %s" for a table).
void g_type_NetInfoMsgDev_reflect(ObjectOp op, void* context);
void g_type_NetInfoMsgPeer_reflect(ObjectOp op, void* context);
void g_type_NetInfoMsgSystemRoute_reflect(ObjectOp op, void* context);
extern const Type g_type_NetInfoMsgDev;
extern const Type g_type_NetInfoMsgPeer;
extern const Type g_type_NetInfoMsgSystemRoute;

struct NetInfoMsg {
  NetInfoTopicType type;
  union {
    NetInfoMsgDev dev;
    NetInfoMsgPeer peer;
    NetInfoMsgSystemRoute system_route;
  };
};
extern const Type g_type_NetInfoMsg;
// The message's event bit (0 for an unknown type).
uint32_t net_info_msg_event(const NetInfoMsg* msg);

inline constexpr uint32_t NET_INFO_MSGS_MAX = 16;

// One delivery: the topic and up to 16 messages with the OR of their events.
struct NetInfoMsgs {
  struct list_head list;
  NetInfoTopic topic;
  NetInfoMsg msgs[NET_INFO_MSGS_MAX];
  uint32_t msgs_num;
  uint32_t events;  // 0 to 65535
};
extern const Type g_type_NetInfoMsgs;
// events within the kind's bits, no event twice, every message's event in events, events
// the OR of the messages' events.
bool g_type_NetInfoMsgs_fields_constraint(const void* object, char* error_str, uint32_t n);

// Appends a copy of `msg` and ORs its event into `events`; the caller keeps msgs_num < 16.
void net_info_msgs_add(NetInfoMsgs* msgs, const NetInfoMsg* msg);

// --- Subscriptions ----------------------------------------------------------------------------

// Called on the watcher thread with each delivery for the subscription.
typedef void (*NetInfoMsgsHandleFunc)(void* object, const NetInfoMsgs* msgs);
// Called once on the watcher thread after the subscription is gone.
typedef void (*NetInfoUnsubscribeHookFunc)(void* object);

struct NetInfoSubscriberConfig {
  NetInfoMsgsHandleFunc msgs_handle;
  NetInfoUnsubscribeHookFunc unsubscribe_hook_func;  // may be null
  void* object;
  NetInfoTopic topic;
  uint32_t events;  // the event bits wanted
};

struct NetInfoSubscriber {
  struct list_head list;  // in its topic's subscribers, or in the subscribe queue
  uint32_t id;
  NetInfoMsgsHandleFunc msgs_handle;
  NetInfoUnsubscribeHookFunc unsubscribe_hook_func;
  void* object;
  NetInfoTopic topic;
  uint32_t events;
};

// A new zeroed subscriber holding the record's members (id 0).
NetInfoSubscriber* net_info_subscriber_new(const NetInfoSubscriberConfig* config);

// --- Watched topics ---------------------------------------------------------------------------

struct NetInfo;

// Slots of a watched topic's kind.  `update` and `get_msgs` return a delivery (topic set)
// owned by the caller (delete).
struct NetInfoVTable {
  void (*delete_func)(NetInfo* self);
  NetInfoMsgs* (*update)(NetInfo* self);    // the changes since the last read
  NetInfoMsgs* (*get_msgs)(NetInfo* self);  // the whole current state
};
extern const NetInfoVTable g_net_info_dev_vtable;
extern const NetInfoVTable g_net_info_peer_vtable;
extern const NetInfoVTable g_net_info_system_route_vtable;

struct NetInfoMod;

// Base of a watched topic.
struct NetInfo {
  struct list_head list;  // in the watcher's infos
  NetInfoTopic topic;
  const NetInfoVTable* vtable;
  struct list_head subscribers;  // NetInfoSubscriber
  NetInfoMod* mod;               // the watcher (its pinger)
};

struct NetInfoDev {
  NetInfo info;
  NetDevInfo dev_info;
};

struct NetInfoPeer {
  NetInfo info;
  NetDevInfo dev_info;  // of the topic's interface
  struct ether_addr nexthop_mac;
  in_addr_t ip;  // the peer address resolved to IPv4
  in_addr_t pref_src_ip;
};

struct NetInfoSystemRoute {
  NetInfo info;
  SystemRouteTable route_table;
};

// Builds the base with an empty subscriber list.
void net_info_construct(NetInfo* self, const NetInfoTopic* topic, const NetInfoVTable* vtable);
// The watched topic of the topic's kind, its facts read at once; null for another type.
NetInfo* net_info_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic);
NetInfo* net_info_dev_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic);
NetInfo* net_info_peer_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic);
NetInfo* net_info_system_route_new_from_topic(NetInfoMod* mod, const NetInfoTopic* topic);
void net_info_delete(NetInfo* self);
NetInfoMsgs* net_info_update(NetInfo* self);
NetInfoMsgs* net_info_get_msgs(NetInfo* self);

// --- Background ping --------------------------------------------------------------------------

// Pings a peer once ("<prefix>/bin/ping -c 1 -t 1 -W 1 -I <ifname> <ip>") on a thread of
// its own so that the kernel resolves the next hop's neighbour for a later pass.  Each ping
// runs from an argument vector through the process runner and is reaped there; requests
// equal to one still waiting are dropped, and at most 64 wait.
struct NetInfoPinger {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> pending;  // (ifname, address)
  bool stop = false;
  std::thread thread;
  std::atomic<uint32_t> runs{0};  // pings run to their end (tests)
};
// Any thread; never blocks on the ping itself.
void net_info_pinger_request(NetInfoPinger* pinger, const char* ifname, in_addr_t ip);

// --- The watcher ------------------------------------------------------------------------------

struct NetInfoMod {
  struct list_head infos;  // watched topics in creation order (watcher thread)
  SeqAllocator subscribers_id_allocator;
  Queue subscribe_queue;  // new NetInfoSubscriber
  int subscribe_event_fd;
  Queue unsubscribe_queue;  // unsubscribe requests
  int unsubscribe_event_fd;
  int update_timer_fd;  // boot-time clock
  std::thread thread;
  std::atomic<bool> is_run;
  // Time between update passes while anything is watched: 1000 ms; tests shorten it
  // before net_info_mod_construct.
  uint32_t update_interval_ms = 1000;
  NetInfoPinger pinger;
};

extern NetInfoMod g_net_info_mod;

// Starts `mod`: empty lists, the queues, two eventfds, a timerfd on the boot-time clock,
// the watcher thread "net_info_update" and the pinger.  0, or -1 (nothing left open).
int net_info_mod_construct(NetInfoMod* mod);
// Stops and joins both threads; every subscription still there (active or pending) is
// dropped with its hook called once; closes the descriptors.
void net_info_mod_destruct(NetInfoMod* mod);
int net_info_mod_global_construct();
void net_info_mod_global_destruct();

// Queues a subscription and returns its id (ids start at 0).  Any thread.  The subscription
// takes effect on the watcher thread, which then calls the handler with the current state
// (even when no message is wanted).
uint32_t net_info_mod_subscribe(NetInfoMod* mod, const NetInfoSubscriberConfig* config);
// Queues the removal of a subscription.  Any thread.  The hook runs later on the watcher
// thread; after it the handler is never called again.  An unknown id is ignored.
void net_info_mod_unsubscribe(NetInfoMod* mod, uint32_t subscriber_id);
