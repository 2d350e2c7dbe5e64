/*
 * Spreads the packets of many connections over up lines and down lines that each run on a worker
 * thread. Callers enqueue packet lists from outside; a single handle drains both queues, picks a
 * line from the hash of each packet's connection key, and passes the sorted packets on. Lines are
 * created at the first packet that needs them. Construct must succeed before run, and run starts
 * the timers that the drain passes re-arm. Beside this path, two atomic bitmaps of device ids
 * answer whether a source device is known.
 */
#include "VorEndpoint/VorEndpoint.h"
#include "VorEndpoint/VorEndpointInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ThreadPool/ThreadPool.h"
#include "common/Object.h"
#include "common/Packet.h"
#include "common/log.h"
#include "common/time_utils.h"

namespace {

using namespace vor_endpoint_detail;


VorEndpointLineUp* line_up_get_or_new(VorEndpoint* ep, uint32_t i) {
  if (ep->line_ups[i] != nullptr) return ep->line_ups[i];
  VorEndpointLineUpConfig config = ep->line_up_config_template;
  config.line_id = i;
  SchedInfo info{};
  info.type = SCHED_ENDPOINT_LINE_UP;
  config.worker_thread_id = sched_get_unused_worker_thread_id(&info, ep->line_up_worker_thread_ids, ep->line_ups_num);
  VorEndpointLineUp* line = vor_endpoint_line_up_new(&config);
  if (line == nullptr) {
    LOG_ERROR("%s no memory for line_ups[%u]", ep->name, i);
    return nullptr;
  }
  // The line runs before it is stored, so a line found in the table has already been started.
  vor_endpoint_line_up_run(line);
  ep->line_ups[i] = line;
  ep->line_up_worker_thread_ids[ep->line_ups_num++] = config.worker_thread_id;
  LOG_NOTICE("%s add line_up: %s, worker_thread_id %u", ep->name, line->name, config.worker_thread_id);
  return line;
}

// Down-direction twin of line_up_get_or_new, with its own table, worker id list and count, so the
// two directions choose their workers independently.
VorEndpointLineDown* line_down_get_or_new(VorEndpoint* ep, uint32_t i) {
  if (ep->line_downs[i] != nullptr) return ep->line_downs[i];
  VorEndpointLineDownConfig config = ep->line_down_config_template;
  config.line_id = i;
  SchedInfo info{};
  info.type = SCHED_ENDPOINT_LINE_DOWN;
  config.worker_thread_id =
      sched_get_unused_worker_thread_id(&info, ep->line_down_worker_thread_ids, ep->line_downs_num);
  VorEndpointLineDown* line = vor_endpoint_line_down_new(&config);
  if (line == nullptr) {
    LOG_ERROR("%s no memory for line_downs[%u]", ep->name, i);
    return nullptr;
  }
  vor_endpoint_line_down_run(line);
  ep->line_downs[i] = line;
  ep->line_down_worker_thread_ids[ep->line_downs_num++] = config.worker_thread_id;
  LOG_NOTICE("%s add line_down: %s, worker_thread_id %u", ep->name, line->name, config.worker_thread_id);
  return line;
}

void handle_up(VorEndpoint* ep, tick32_t now) {
  struct list_head packets;
  INIT_LIST_HEAD(&packets);
  const bool is_poll = queue8_dequeue_list_try_is_poll(ep->up_queue, &packets);
  sort_onto<VorEndpointLineUp>(&packets, &ep->in_line_ups, [ep](Packet* p) {
    return line_up_get_or_new(ep, vor_endpoint_conn_key_hash(&p->conn_key) % ep->lines_num);
  });
  while (!list_empty(&ep->in_line_ups)) {
    VorEndpointLineUp* line = list_first_entry(&ep->in_line_ups, VorEndpointLineUp, in_list);
    // Unlinked before the line is handed its packets, which also makes the loop advance to the
    // next line.
    list_del(&line->in_list);
    vor_endpoint_line_up_in(line);
  }
  // The timer raises VOR_ENDPOINT_UP again on the next tick, so polling goes on without a new
  // notify from a producer.
  if (is_poll) timer_oneshot_set(&ep->up_timer, now + 1);
}

void handle_down(VorEndpoint* ep, tick32_t now) {
  struct list_head packets;
  INIT_LIST_HEAD(&packets);
  const bool is_poll = queue8_dequeue_list_try_is_poll(ep->down_queue, &packets);
  sort_onto<VorEndpointLineDown>(&packets, &ep->in_line_downs, [ep](Packet* p) {
    return line_down_get_or_new(ep, vor_endpoint_conn_key_hash(&p->conn_key) % ep->lines_num);
  });
  while (!list_empty(&ep->in_line_downs)) {
    VorEndpointLineDown* line = list_first_entry(&ep->in_line_downs, VorEndpointLineDown, in_list);
    list_del(&line->in_list);
    vor_endpoint_line_down_in(line);
  }
  if (is_poll) timer_oneshot_set(&ep->down_timer, now + 1);
}

// Both directions run in this one handler, so the line tables, the worker id lists and the in_line
// lists need no lock. One run can serve both events, with the same tick.
void vor_endpoint_handle(void* object) {
  auto* ep = static_cast<VorEndpoint*>(object);
  const tick32_t now = update_get_now_tick();
  if (handle_events_is_on_consume(&ep->handle, VOR_ENDPOINT_UP)) handle_up(ep, now);
  if (handle_events_is_on_consume(&ep->handle, VOR_ENDPOINT_DOWN)) handle_down(ep, now);
}

}  // namespace

VorEndpoint* vor_endpoint_alloc() { return static_cast<VorEndpoint*>(calloc(1, sizeof(VorEndpoint))); }

// At least one line is required because packets are placed by modulo lines_num. The upper bound is
// the worker count: with 4 workers, 1 to 4 lines are accepted.
bool vor_endpoint_config_is_valid(const VorEndpointConfig* config) {
  return config != nullptr && object_is_valid(&config->info.conn, &g_type_VorEndpointConnConfigInfo) &&
         config->info.lines_num >= 1 && config->info.lines_num <= g_thread_pool.threads_num[THREAD_TYPE_WORKER] &&
         vor_endpoint_sink_is_set(&config->router) &&
         vor_endpoint_sink_is_set(&config->tunnel_mod) && config->up_flow_controller != nullptr;
}

// On false, whatever was allocated stays in ep, while the lists, handle and timers are not yet
// built, so ep must not be run.
bool vor_endpoint_construct(VorEndpoint* ep, const VorEndpointConfig* config) {
  memset(static_cast<void*>(ep), 0, sizeof(*ep));
  snprintf(ep->name, sizeof(ep->name), "endpoint");
  ep->lines_num = config->info.lines_num;
  HashTableConfig table{0, 0, conn_key_hash, conn_key_is_equal};
  hash_table_construct(&ep->conn_line_infos, &table);
  // Zeroed entries matter: a null pointer means the line has not been created yet.
  ep->line_ups = static_cast<VorEndpointLineUp**>(calloc(ep->lines_num, sizeof(*ep->line_ups)));
  ep->line_up_worker_thread_ids = static_cast<uint32_t*>(calloc(ep->lines_num, sizeof(uint32_t)));
  ep->line_downs = static_cast<VorEndpointLineDown**>(calloc(ep->lines_num, sizeof(*ep->line_downs)));
  ep->line_down_worker_thread_ids = static_cast<uint32_t*>(calloc(ep->lines_num, sizeof(uint32_t)));
  ep->up_queue = queue8_new();
  ep->down_queue = queue8_new();
  if (ep->line_ups == nullptr || ep->line_up_worker_thread_ids == nullptr || ep->line_downs == nullptr ||
      ep->line_down_worker_thread_ids == nullptr || ep->up_queue == nullptr || ep->down_queue == nullptr) {
    LOG_ERROR("%s no memory for %u lines", ep->name, ep->lines_num);
    return false;
  }
  // The templates hold what all lines of a direction share; line_id and worker_thread_id are
  // filled in when a line is created.
  ep->line_up_config_template.frag = config->info.conn.frag;
  ep->line_up_config_template.tunnel_mod = config->tunnel_mod;
  ep->line_up_config_template.up_flow_controller = config->up_flow_controller;
  ep->line_down_config_template.sort = config->info.conn.sort;
  ep->line_down_config_template.router = config->router;
  ep->line_down_config_template.endpoint = ep;
  // Zero in the config selects the default, for this limit and for the idle time below.
  ep->conn_downs_max = config->conn_downs_max != 0 ? config->conn_downs_max : VOR_ENDPOINT_CONN_DOWNS_MAX_DEFAULT;
  ep->conn_down_idle_100us =
      config->conn_down_idle_100us != 0 ? config->conn_down_idle_100us : VOR_ENDPOINT_CONN_DOWN_IDLE_100US_DEFAULT;
  INIT_LIST_HEAD(&ep->in_line_ups);
  INIT_LIST_HEAD(&ep->in_line_downs);
  SchedInfo info{};
  info.type = SCHED_ENDPOINT;
  build_handle(&ep->handle, ep, ep->name, vor_endpoint_handle, "vor_endpoint_handle", sched_worker_thread_id(&info));
  build_timer(&ep->up_timer, &ep->handle, VOR_ENDPOINT_UP);
  build_timer(&ep->down_timer, &ep->handle, VOR_ENDPOINT_DOWN);
  return true;
}

// Timers start before the handle, since the handler may arm them in its first pass. Lines are
// started separately, on creation.
void vor_endpoint_run(VorEndpoint* ep) {
  timer_oneshot_run(&ep->up_timer);
  timer_oneshot_run(&ep->down_timer);
  handle_run(&ep->handle);
}

// Notifies although no packet was enqueued, so a drain pass follows the taking of a slot.
Queue8Slot vor_endpoint_up_queue_slot_get(VorEndpoint* ep) {
  Queue8Slot slot = queue8_slot_from(ep->up_queue);
  handle_notify(&ep->handle, VOR_ENDPOINT_UP);
  return slot;
}

void vor_endpoint_in_up(VorEndpoint* ep, struct list_head* packets, Queue8Slot* slot) {
  // The handle is woken only when the enqueue asks for it, so not every call costs a notify.
  if (queue8_enqueue_list_is_signal(ep->up_queue, packets, slot)) handle_notify(&ep->handle, VOR_ENDPOINT_UP);
}

Queue8Slot vor_endpoint_down_queue_slot_get(VorEndpoint* ep) {
  Queue8Slot slot = queue8_slot_from(ep->down_queue);
  handle_notify(&ep->handle, VOR_ENDPOINT_DOWN);
  return slot;
}

void vor_endpoint_in_down(VorEndpoint* ep, struct list_head* packets, Queue8Slot* slot) {
  if (queue8_enqueue_list_is_signal(ep->down_queue, packets, slot)) handle_notify(&ep->handle, VOR_ENDPOINT_DOWN);
}

// Device 130 is bit 2 of word 2. The atomic OR keeps concurrent changes to other devices in the
// same word; relaxed order means the bit publishes no other data.
void vor_endpoint_peer_add(VorEndpoint* ep, uint16_t dev_id) {
  ep->known_peers[dev_id / 64].fetch_or(uint64_t{1} << (dev_id % 64), std::memory_order_relaxed);
}

void vor_endpoint_peer_remove(VorEndpoint* ep, uint16_t dev_id) {
  ep->known_peers[dev_id / 64].fetch_and(~(uint64_t{1} << (dev_id % 64)), std::memory_order_relaxed);
}

bool vor_endpoint_peer_is_known(const VorEndpoint* ep, uint16_t dev_id) {
  return (ep->known_peers[dev_id / 64].load(std::memory_order_relaxed) >> (dev_id % 64)) & 1;
}

// Replaces the whole set, clearing devices absent from words, which must hold
// VOR_ENDPOINT_DEV_ID_WORDS entries. Each word is swapped atomically but the set is not: a
// concurrent reader can meet new and old words together.
void vor_endpoint_route_devs_set(VorEndpoint* ep, const uint64_t* words) {
  for (uint32_t i = 0; i < VOR_ENDPOINT_DEV_ID_WORDS; i++) ep->route_devs[i].store(words[i], std::memory_order_relaxed);
}

// Either bitmap suffices, so a device taken out by vor_endpoint_peer_remove remains known while
// its route bit is set.
bool vor_endpoint_src_dev_is_known(const VorEndpoint* ep, uint16_t dev_id) {
  return vor_endpoint_peer_is_known(ep, dev_id) ||
         ((ep->route_devs[dev_id / 64].load(std::memory_order_relaxed) >> (dev_id % 64)) & 1);
}
