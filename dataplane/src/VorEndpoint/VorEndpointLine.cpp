// The endpoint's up and down lines and their connections.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ThreadPool/ThreadPool.h"
#include "VorEndpoint/VorEndpoint.h"
#include "VorEndpoint/VorEndpointInternal.h"
#include "common/Object.h"
#include "common/Packet.h"
#include "common/log.h"
#include "common/time_utils.h"

namespace {

using namespace vor_endpoint_detail;


// Runs the work of a line in both directions: its handler drains the inbox, sorts the packets onto
// connections found or made by key, and drives the connections with output pending. Upstream,
// FragUp turns payloads into messages for the tunnel module; downstream, SortMod turns messages
// into payloads for the router. Membership of a pending list decides whether a connection is
// driven again on the next tick. A line is built by its new function and then started by its run
// function, which fetches the output slot the handler needs. Down lines share the endpoint's
// atomic connection count; the rest of a line's connection state belongs to its own worker.
bool worker_is_valid(uint32_t id) {
  return thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_WORKER, id);
}

// ---- up line ------------------------------------------------------------------------------

void line_up_drive(VorEndpointLineUp* line, tick32_t now) {
  struct list_head out;
  INIT_LIST_HEAD(&out);
  struct list_head* pos;
  struct list_head* n;
  // The safe loop form is needed because the body may unlink the current connection. Output of the
  // listed connections gathers in one list, so the tunnel module gets a single call per drive.
  list_for_each_safe(pos, n, &line->frag_up_out_conn_ups) {
    VorEndpointConnUp* conn = list_entry(pos, VorEndpointConnUp, frag_up_out_list);
    bool is_cache = false;
    frag_up_out_try_cache(&conn->frag_up, &out, now, &is_cache);
    // A connection whose FragUp still caches something stays listed and is tried again next tick.
    // The others leave, and the handler's membership test relies on list_del leaving null links
    // behind.
    if (!is_cache) list_del(&conn->frag_up_out_list);
  }
  list_for_each(pos, &out) {
    packet_set_flow_controller(list_entry(pos, Packet, list), line->up_flow_controller);
  }
  // Ownership of the messages passes to the tunnel module.
  if (!list_empty(&out)) line->tunnel_mod.in(line->tunnel_mod.object, &out, &line->send_queue_slot);
  // This timer is what drives the remaining connections again; without it cached payloads would
  // wait until the list had emptied, since new input alone does not drive a list that was already
  // occupied.
  if (!list_empty(&line->frag_up_out_conn_ups)) timer_oneshot_set(&line->frag_up_out_timer, now + 1);
}

// Finds the connection of the packet's key or makes it on first use. A null return makes sort_onto
// delete the packet, so running out of memory costs that packet and the next one tries again.
VorEndpointConnUp* line_up_conn(VorEndpointLineUp* line, Packet* p) {
  auto* conn = static_cast<VorEndpointConnUp*>(hash_table_get(&line->conn_ups, &p->conn_key));
  if (conn != nullptr) return conn;
  VorEndpointConnUpConfig config = line->conn_up_config_template;
  config.key = p->conn_key;
  conn = vor_endpoint_conn_up_new(&config);
  if (conn == nullptr) {
    LOG_ERROR("%s no memory for a connection: packets[%u]", line->name, p->id);
    return nullptr;
  }
  hash_table_add(&line->conn_ups, conn);
  LOG_NOTICE("%s add conn_up: %s", line->name, conn->name);
  return conn;
}

void vor_endpoint_line_up_handle(void* object) {
  auto* line = static_cast<VorEndpointLineUp*>(object);
  const tick32_t now = update_get_now_tick();
  // Read before new input is added, because an occupied list already has its timer pending from
  // the last drive. Example: a payload at tick 100 finds the list empty and is driven at once; if
  // it is cached, the timer is set for 101, and payloads that come in between wait for that event.
  const bool was_empty = list_empty(&line->frag_up_out_conn_ups);
  if (handle_events_is_on_consume(&line->handle, VOR_ENDPOINT_LINE_UP_IN)) {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    const bool is_poll = queue8_dequeue_list_try_is_poll(line->in_queue, &packets);
    sort_onto<VorEndpointConnUp>(&packets, &line->in_conn_ups, [line](Packet* p) { return line_up_conn(line, p); });
    while (!list_empty(&line->in_conn_ups)) {
      VorEndpointConnUp* conn = list_first_entry(&line->in_conn_ups, VorEndpointConnUp, in_list);
      list_del(&conn->in_list);
      // The splice must leave in_packets empty: sort_onto lists a connection only when it finds
      // that list empty, so leftovers would keep the connection from being served in later runs.
      list_splice_tail_init(&conn->in_packets, &conn->frag_up.packets);
      // A null next link means the connection is not pending. Without the test, a connection still
      // caching from an earlier tick would be linked twice and corrupt the list.
      if (conn->frag_up_out_list.next == nullptr) list_add_tail(&conn->frag_up_out_list, &line->frag_up_out_conn_ups);
    }
    // When the dequeue asks for polling, the timer raises the IN event again one tick later, so
    // the inbox is read without a producer's notification.
    if (is_poll) timer_oneshot_set(&line->in_timer, now + 1);
  }
  const bool out = handle_events_is_on_consume(&line->handle, VOR_ENDPOINT_LINE_UP_FRAG_UP_OUT);
  if (out || (was_empty && !list_empty(&line->frag_up_out_conn_ups))) line_up_drive(line, now);
}

// ---- down line ----------------------------------------------------------------------------

VorEndpointConnDown* line_down_conn(VorEndpointLineDown* line, Packet* p, tick32_t now) {
  // An existing connection is returned before the source check, so removing a peer stops new
  // connections but leaves this one working until it goes idle.
  auto* conn = static_cast<VorEndpointConnDown*>(hash_table_get(&line->conn_downs, &p->conn_key));
  if (conn != nullptr) return conn;
  VorEndpoint* ep = line->endpoint;
  char key_str[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  if (!vor_endpoint_src_dev_is_known(ep, p->conn_key.src)) {
    line->stats.drop_unknown_peer.fetch_add(1, std::memory_order_relaxed);
    LOG_INFO("%s drop unknown peer: packets[%u], %s", line->name, p->id,
             vor_endpoint_conn_key_to_str(&p->conn_key, key_str, sizeof(key_str)));
    return nullptr;
  }
  // Takes a place in the budget first and looks at the old count afterwards, since lines on other
  // workers do the same at once. With a maximum of 256 and 255 in use, two racing lines read 255
  // and 256: the first goes on, the second gives its place back. Checking before adding could let
  // both through. Relaxed order is enough because the counter guards no other data.
  if (ep->conn_downs_num.fetch_add(1, std::memory_order_relaxed) >= ep->conn_downs_max) {
    ep->conn_downs_num.fetch_sub(1, std::memory_order_relaxed);
    line->stats.drop_conn_full.fetch_add(1, std::memory_order_relaxed);
    LOG_NOTICE("%s drop, connections full (%u): packets[%u], %s", line->name, ep->conn_downs_max, p->id,
               vor_endpoint_conn_key_to_str(&p->conn_key, key_str, sizeof(key_str)));
    return nullptr;
  }
  VorEndpointConnDownConfig config = line->conn_down_config_template;
  config.key = p->conn_key;
  conn = vor_endpoint_conn_down_new(&config);
  if (conn == nullptr) {
    // The place was taken above, so a failed allocation must return it or the budget would shrink
    // for good.
    ep->conn_downs_num.fetch_sub(1, std::memory_order_relaxed);
    LOG_ERROR("%s no memory for a connection: packets[%u]", line->name, p->id);
    return nullptr;
  }
  conn->last_in_tick = now;
  hash_table_add(&line->conn_downs, conn);
  list_add_tail(&conn->all_list, &line->conn_down_all);
  line->conn_downs_num++;
  // One idle timer serves the whole line. The first connection starts it, and the flag keeps later
  // ones from pushing the check further into the future.
  if (!line->is_idle_timer_set) {
    line->is_idle_timer_set = true;
    timer_oneshot_set(&line->idle_timer, now + VOR_ENDPOINT_CONN_DOWN_IDLE_CHECK_100US);
  }
  LOG_NOTICE("%s add conn_down: %s", line->name, conn->name);
  return conn;
}

void line_down_drive(VorEndpointLineDown* line, tick32_t now) {
  struct list_head out;
  INIT_LIST_HEAD(&out);
  struct list_head* pos;
  struct list_head* n;
  list_for_each_safe(pos, n, &line->sort_out_conn_downs) {
    VorEndpointConnDown* conn = list_entry(pos, VorEndpointConnDown, sort_out_list);
    sort_mod_out(&conn->sort_mod, &out, now);
    // Stays listed while SortMod wants to be polled, for example with messages held behind a gap,
    // because time passing can release them without new input. Being listed also protects the
    // connection from idle removal.
    if (!sort_mod_is_poll_out(&conn->sort_mod)) list_del(&conn->sort_out_list);
  }
  // Ownership of the payloads passes to the router.
  if (!list_empty(&out)) line->router.in(line->router.object, &out, &line->down_queue_slot);
  if (!list_empty(&line->sort_out_conn_downs)) timer_oneshot_set(&line->sort_out_timer, now + 1);
}

void vor_endpoint_line_down_handle(void* object) {
  auto* line = static_cast<VorEndpointLineDown*>(object);
  const tick32_t now = update_get_now_tick();
  const bool was_empty = list_empty(&line->sort_out_conn_downs);
  if (handle_events_is_on_consume(&line->handle, VOR_ENDPOINT_LINE_DOWN_IN)) {
    struct list_head packets;
    INIT_LIST_HEAD(&packets);
    const bool is_poll = queue8_dequeue_list_try_is_poll(line->in_queue, &packets);
    sort_onto<VorEndpointConnDown>(&packets, &line->in_conn_downs,
                                   [line, now](Packet* p) { return line_down_conn(line, p, now); });
    while (!list_empty(&line->in_conn_downs)) {
      VorEndpointConnDown* conn = list_first_entry(&line->in_conn_downs, VorEndpointConnDown, in_list);
      list_del(&conn->in_list);
      // Refreshed before the idle check at the end of the handler, so a connection that received
      // messages in this run counts as quiet for zero ticks.
      conn->last_in_tick = now;
      sort_mod_in(&conn->sort_mod, &conn->in_packets, now);
      if (conn->sort_out_list.next == nullptr) list_add_tail(&conn->sort_out_list, &line->sort_out_conn_downs);
    }
    if (is_poll) timer_oneshot_set(&line->in_timer, now + 1);
  }
  const bool out = handle_events_is_on_consume(&line->handle, VOR_ENDPOINT_LINE_DOWN_SORT_OUT);
  // Same rule as upstream: drive on the timer's event, or at once when the pending list has just
  // become occupied and therefore has no timer running.
  if (out || (was_empty && !list_empty(&line->sort_out_conn_downs))) line_down_drive(line, now);
  // Comes after the drive, so a connection that released its last messages in this run is already
  // off the pending list and can be judged by its quiet time alone.
  if (handle_events_is_on_consume(&line->handle, VOR_ENDPOINT_LINE_DOWN_IDLE)) {
    vor_endpoint_line_down_remove_idle(line, now);
    // With no connections left the timer is not set again, and the cleared flag lets
    // line_down_conn start it for the next connection.
    line->is_idle_timer_set = !list_empty(&line->conn_down_all);
    if (line->is_idle_timer_set) timer_oneshot_set(&line->idle_timer, now + VOR_ENDPOINT_CONN_DOWN_IDLE_CHECK_100US);
  }
}

}  // namespace

// A line's template does not pass this check by itself: its key is all zero until line_up_conn
// copies in the packet's key. The new functions do not run these checks, so their callers must
// supply valid configs.
bool vor_endpoint_conn_up_config_is_valid(const VorEndpointConnUpConfig* config) {
  return config != nullptr && object_is_valid(&config->frag, &g_type_FragConfigInfo) &&
         vor_endpoint_conn_key_is_valid(&config->key);
}

bool vor_endpoint_conn_down_config_is_valid(const VorEndpointConnDownConfig* config) {
  return config != nullptr && object_is_valid(&config->sort, &g_type_SortModConfigInfo) &&
         vor_endpoint_conn_key_is_valid(&config->key);
}

bool vor_endpoint_line_up_config_is_valid(const VorEndpointLineUpConfig* config) {
  return config != nullptr && object_is_valid(&config->frag, &g_type_FragConfigInfo) &&
         worker_is_valid(config->worker_thread_id) && vor_endpoint_sink_is_set(&config->tunnel_mod) &&
         config->up_flow_controller != nullptr;
}

bool vor_endpoint_line_down_config_is_valid(const VorEndpointLineDownConfig* config) {
  return config != nullptr && object_is_valid(&config->sort, &g_type_SortModConfigInfo) &&
         worker_is_valid(config->worker_thread_id) && vor_endpoint_sink_is_set(&config->router) &&
         config->endpoint != nullptr;
}

VorEndpointConnUp* vor_endpoint_conn_up_new(const VorEndpointConnUpConfig* config) {
  // Zeroed memory matters here: the null frag_up_out_list links mean "not pending". Initialising
  // that node as an empty list head would make the handler think it was already listed.
  auto* conn = static_cast<VorEndpointConnUp*>(calloc(1, sizeof(VorEndpointConnUp)));
  if (conn == nullptr) return nullptr;
  conn->key = config->key;
  char key_str[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  snprintf(conn->name, sizeof(conn->name), "%s.up", vor_endpoint_conn_key_to_str(&conn->key, key_str, sizeof(key_str)));
  INIT_LIST_HEAD(&conn->in_packets);
  FragUpConfig frag{config->frag, conn->name};
  frag_up_construct(&conn->frag_up, &frag);
  return conn;
}

VorEndpointConnDown* vor_endpoint_conn_down_new(const VorEndpointConnDownConfig* config) {
  auto* conn = static_cast<VorEndpointConnDown*>(calloc(1, sizeof(VorEndpointConnDown)));
  if (conn == nullptr) return nullptr;
  conn->key = config->key;
  char key_str[VOR_ENDPOINT_CONN_KEY_STR_LEN];
  // The longest valid name, "conns[65535,65535,63].down", has 26 characters, so neither the key
  // buffer nor the name field cuts it.
  snprintf(conn->name, sizeof(conn->name), "%s.down",
           vor_endpoint_conn_key_to_str(&conn->key, key_str, sizeof(key_str)));
  INIT_LIST_HEAD(&conn->in_packets);
  SortModConfig sort{config->sort, config->key};
  if (!sort_mod_construct(&conn->sort_mod, &sort)) {
    // Destruct runs even though construct failed, so it has to accept a partly built SortMod.
    sort_mod_destruct(&conn->sort_mod);
    free(conn);
    return nullptr;
  }
  return conn;
}

VorEndpointLineUp* vor_endpoint_line_up_new(const VorEndpointLineUpConfig* config) {
  auto* line = static_cast<VorEndpointLineUp*>(calloc(1, sizeof(VorEndpointLineUp)));
  if (line == nullptr) return nullptr;
  line->tunnel_mod = config->tunnel_mod;
  line->up_flow_controller = config->up_flow_controller;
  line->line_id = config->line_id;
  snprintf(line->name, sizeof(line->name), "endpoint.line_ups[%u]", config->line_id);
  // The table works on links and keys embedded in the connection records, found through these two
  // offsets, so a record must leave the table before it is freed.
  HashTableConfig table{static_cast<ptrdiff_t>(offsetof(VorEndpointConnUp, node)),
                        static_cast<ptrdiff_t>(offsetof(VorEndpointConnUp, key)), conn_key_hash, conn_key_is_equal};
  hash_table_construct(&line->conn_ups, &table);
  line->conn_up_config_template.frag = config->frag;
  INIT_LIST_HEAD(&line->in_packets);
  INIT_LIST_HEAD(&line->in_conn_ups);
  INIT_LIST_HEAD(&line->frag_up_out_conn_ups);
  // One producer slot is enough, as the endpoint's handle is the one that fills this inbox.
  line->in_queue = queue8_new_for(1);
  if (line->in_queue == nullptr) {
    free(line);
    return nullptr;
  }
  line->in_queue_slot = queue8_slot_from(line->in_queue);
  build_handle(&line->handle, line, line->name, vor_endpoint_line_up_handle, "vor_endpoint_line_up_handle",
               config->worker_thread_id);
  build_timer(&line->in_timer, &line->handle, VOR_ENDPOINT_LINE_UP_IN);
  build_timer(&line->frag_up_out_timer, &line->handle, VOR_ENDPOINT_LINE_UP_FRAG_UP_OUT);
  return line;
}

VorEndpointLineDown* vor_endpoint_line_down_new(const VorEndpointLineDownConfig* config) {
  // Built with new rather than calloc because the statistics are atomics with initialisers; the
  // empty parentheses also zero the remaining members. It must therefore be released with delete.
  auto* line = new (std::nothrow) VorEndpointLineDown();
  if (line == nullptr) return nullptr;
  line->router = config->router;
  line->endpoint = config->endpoint;
  line->line_id = config->line_id;
  snprintf(line->name, sizeof(line->name), "endpoint.line_downs[%u]", config->line_id);
  HashTableConfig table{static_cast<ptrdiff_t>(offsetof(VorEndpointConnDown, node)),
                        static_cast<ptrdiff_t>(offsetof(VorEndpointConnDown, key)), conn_key_hash, conn_key_is_equal};
  hash_table_construct(&line->conn_downs, &table);
  line->conn_down_config_template.sort = config->sort;
  INIT_LIST_HEAD(&line->in_list);
  INIT_LIST_HEAD(&line->in_packets);
  INIT_LIST_HEAD(&line->in_conn_downs);
  INIT_LIST_HEAD(&line->sort_out_conn_downs);
  INIT_LIST_HEAD(&line->conn_down_all);
  line->in_queue = queue8_new_for(1);
  if (line->in_queue == nullptr) {
    delete line;
    return nullptr;
  }
  line->in_queue_slot = queue8_slot_from(line->in_queue);
  build_handle(&line->handle, line, line->name, vor_endpoint_line_down_handle, "vor_endpoint_line_down_handle",
               config->worker_thread_id);
  build_timer(&line->in_timer, &line->handle, VOR_ENDPOINT_LINE_DOWN_IN);
  build_timer(&line->sort_out_timer, &line->handle, VOR_ENDPOINT_LINE_DOWN_SORT_OUT);
  build_timer(&line->idle_timer, &line->handle, VOR_ENDPOINT_LINE_DOWN_IDLE);
  return line;
}

void vor_endpoint_line_up_run(VorEndpointLineUp* line) {
  // Fetched before the handle starts, because the first drive with output already passes this slot
  // to the tunnel module.
  line->send_queue_slot = line->tunnel_mod.queue_slot_get(line->tunnel_mod.object);
  timer_oneshot_run(&line->in_timer);
  timer_oneshot_run(&line->frag_up_out_timer);
  handle_run(&line->handle);
  handle_notify(&line->handle, VOR_ENDPOINT_LINE_UP_IN);
}

void vor_endpoint_line_down_run(VorEndpointLineDown* line) {
  line->down_queue_slot = line->router.queue_slot_get(line->router.object);
  timer_oneshot_run(&line->in_timer);
  timer_oneshot_run(&line->sort_out_timer);
  timer_oneshot_run(&line->idle_timer);
  handle_run(&line->handle);
  // This first event makes the handler read its inbox once without waiting for a producer to
  // signal.
  handle_notify(&line->handle, VOR_ENDPOINT_LINE_DOWN_IN);
}

void vor_endpoint_line_up_in(VorEndpointLineUp* line) {
  // The handler is notified only when the queue asks for it; otherwise the line's polling timer
  // picks the packets up.
  if (queue8_enqueue_list_is_signal(line->in_queue, &line->in_packets, &line->in_queue_slot)) {
    handle_notify(&line->handle, VOR_ENDPOINT_LINE_UP_IN);
  }
}

void vor_endpoint_line_down_in(VorEndpointLineDown* line) {
  if (queue8_enqueue_list_is_signal(line->in_queue, &line->in_packets, &line->in_queue_slot)) {
    handle_notify(&line->handle, VOR_ENDPOINT_LINE_DOWN_IN);
  }
}

uint32_t vor_endpoint_line_down_remove_idle(VorEndpointLineDown* line, tick32_t now) {
  const tick32_interval_t idle = line->endpoint->conn_down_idle_100us;
  uint32_t removed = 0;
  struct list_head* pos;
  struct list_head* n;
  list_for_each_safe(pos, n, &line->conn_down_all) {
    VorEndpointConnDown* conn = list_entry(pos, VorEndpointConnDown, all_list);
    // Unsigned subtraction keeps this right when the tick counter wraps: from 0xFFFFFF00 to 599744
    // gives 600000, which is 60 s. The given tick must not lie before last_in_tick, or the
    // difference becomes huge and the connection looks idle.
    const tick32_interval_t quiet = now - conn->last_in_tick;
    if (quiet < idle || conn->sort_out_list.next != nullptr || !list_empty(&conn->in_packets)) continue;
    LOG_NOTICE("%s remove conn_down: %s, idle %u ms", line->name, conn->name, quiet / 10);
    // Unlinks the record from the list and the table while its memory is still valid; the safe
    // loop has already saved the next position.
    list_del(&conn->all_list);
    hash_table_remove(&line->conn_downs, conn);
    sort_mod_destruct(&conn->sort_mod);
    free(conn);
    line->conn_downs_num--;
    // Gives back the place taken in line_down_conn, which a down line on another worker may then
    // use.
    line->endpoint->conn_downs_num.fetch_sub(1, std::memory_order_relaxed);
    line->stats.conn_removed_idle.fetch_add(1, std::memory_order_relaxed);
    removed++;
  }
  return removed;
}
