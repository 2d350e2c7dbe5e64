// VorMsgBus: the data plane's in-process publish-and-subscribe bus. A message kind is a
// VorMsgSlot: six operations that keep the kind's current state and pick the visitors an
// update concerns; the bus knows nothing of any kind's content. Producers post VorMsg
// updates; consumers add visitors that subscribe (visited with the current state at once
// and after every update that concerns them) or query once. All bus work runs on the
// bus's own handle, so the slots' state needs no lock.
#pragma once

#include <semaphore.h>

#include <cstdint>

#include "ThreadPool/Handle.h"
#include "common/Callback.h"
#include "common/HashTable.h"
#include "common/Queue.h"
#include "common/Queue8.h"
#include "common/SeqAllocator.h"
#include "common/list.h"

struct VorMsg;
struct VorMsgBusVisitor;

struct VorMsgSlot {
  bool (*visitor_is_valid)(VorMsgBusVisitor *visitor);
  bool (*msg_is_valid)(VorMsg *msg);
  // Applies msg to the kind's state and appends the visitors to visit to visit_list
  // (through their visit_list links).
  void (*update)(VorMsg *msg, struct list_head *visit_list);
  void *(*visitor_get_data)(VorMsgBusVisitor *visitor);
  void (*visitor_add)(VorMsgBusVisitor *visitor);
  void (*visitor_remove)(VorMsgBusVisitor *visitor);
};

// A message kind embeds VorMsg as its first member.
struct VorMsg {
  struct list_head list;
  Callback remove_hook;  // run once the bus has applied the message
  const VorMsgSlot *slot;
};

struct VorMsgConfig {
  Callback remove_hook;
};

enum VorMsgBusVisitorMode : uint32_t {
  VOR_MSG_BUS_VISITOR_SUBSCRIBE = 0,
  VOR_MSG_BUS_VISITOR_QUERY = 1,
};

typedef void (*VorMsgBusVisitFunc)(void *object, void *data);

struct VorMsgBusVisitorConfig {
  VorMsgBusVisitorMode mode;
  void *object;
  VorMsgBusVisitFunc visit;
  CallbackFunc add_hook;     // on the adding thread, before the visitor is queued
  CallbackFunc remove_hook;  // on the bus's worker, when the bus is done with the visitor
};

struct VorMsgBusVisitor {
  HashTableNode node;            // in the bus's visitor table
  struct list_head visit_list;   // links in the bus's lists; all null while idle
  struct list_head add_list;
  struct list_head remove_list;
  VorMsgBusVisitorMode mode;
  uint32_t id;
  void *object;
  VorMsgBusVisitFunc visit;
  CallbackFunc add_hook;
  CallbackFunc remove_hook;
  const VorMsgSlot *slot;
  sem_t *sync_done;  // posted when the bus is done with a synchronous query
};

enum VorMsgBusEvent : uint32_t {
  VOR_MSG_BUS_UPDATE = 1,
  VOR_MSG_BUS_VISITOR_ADD = 2,
  VOR_MSG_BUS_VISITOR_REMOVE = 4,
};

struct VorMsgBus {
  HashTable visitors;  // by id
  Queue9 update_queue;
  TimerOneshot update_timer;
  Queue visitor_add_queue;
  Queue visitor_remove_queue;
  Handle handle;
};

// The state of one blocking query.
struct QuerySyncContext {
  void *object;
  VorMsgBusVisitFunc visit;
  CallbackFunc add_hook;
  CallbackFunc remove_hook;
  sem_t sem;
};

extern VorMsgBus g_vor_msg_bus;
extern SeqAllocator g_vor_bus_visitor_id_allocator;

// Builds and starts g_vor_msg_bus (after the thread pool).
void vor_msg_bus_global_construct();
// Stops the bus's handle and frees its parts (tests; the daemon never stops its bus).
void vor_msg_bus_global_destruct();

VorMsg vor_msg_from(const VorMsgSlot *slot, const VorMsgConfig *config);
bool vor_msg_is_valid(VorMsg *msg);
// Posts msg. Any thread. The bus owns msg until its remove_hook runs.
void vor_msg_bus_update(VorMsgBus *bus, VorMsg *msg);
// Posts msg and waits until the bus has applied it (not for the visits). Not on the bus's
// own worker.
void vor_msg_bus_update_sync(VorMsgBus *bus, VorMsg *msg);

VorMsgBusVisitor vor_msg_bus_visitor_from(const VorMsgSlot *slot, const VorMsgBusVisitorConfig *config);
bool vor_msg_bus_visitor_config_is_valid(const VorMsgBusVisitorConfig *config);
bool vor_msg_bus_visitor_is_valid(VorMsgBusVisitor *visitor);
bool vor_msg_bus_visitor_mode_is_need_remove(VorMsgBusVisitorMode mode);
// Any thread.
void vor_msg_bus_visitor_add(VorMsgBus *bus, VorMsgBusVisitor *visitor);
void vor_msg_bus_visitor_remove(VorMsgBus *bus, VorMsgBusVisitor *visitor);
// Adds a query visitor and waits until it has been visited and the bus is done with it.
// The visitor's visit and hooks see the caller's object. Not on the bus's own worker.
void vor_msg_bus_visitor_query_sync(VorMsgBus *bus, VorMsgBusVisitor *visitor);
