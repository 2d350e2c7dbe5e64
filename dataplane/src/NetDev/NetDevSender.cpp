/*
 * Paces outgoing packets on one worker: they pass from the input queue into the timing wheel, then
 * through the ready and current lists to the success list, and finally back to the pool. The
 * handler runs the in, collect and send steps in that order. A step that fills an empty next stage
 * calls the following step at once; otherwise a timer for that stage is already pending. Packets
 * the device does not accept return to the front of the ready list, so their order is kept.
 */
#include "NetDev/NetDevSender.h"

#include <cmath>
#include <new>

#include "NetDev/NetDev.h"
#include "NetDev/NetDevXDP.h"
#include "ThreadPool/ThreadPool.h"
#include "common/Packet.h"
#include "common/list_utils.h"
#include "common/log.h"
#include "common/time_utils.h"

static void net_dev_sender_handle(void *object);

bool net_dev_sender_config_is_valid(const NetDevSenderConfig *config) {
  return config != nullptr && config->dev != nullptr &&
         thread_pool_is_valid_thread_id(&g_thread_pool, THREAD_TYPE_WORKER, config->worker_thread_id);
}

// Holds between steps only: collecting and sending move packets first and correct the counter
// afterwards. The sign test catches a counter that was lowered below zero.
bool net_dev_sender_is_valid(const NetDevSender *sender) {
  return static_cast<int32_t>(sender->ready_packets_num) >= 0 &&
         sender->ready_packets_num == list_count(&sender->ready_packets);
}

void net_dev_sender_construct(NetDevSender *sender, const NetDevSenderConfig *config) {
  new (sender) NetDevSender();
  sender->dev = config->dev;
  sender->id = config->id;
  sender->fd = -1;
  wrap32_wheel2_construct(&sender->wait_packets);
  INIT_LIST_HEAD(&sender->ready_packets);
  INIT_LIST_HEAD(&sender->current_packets);
  INIT_LIST_HEAD(&sender->success_packets);
  // No transmission is outstanding yet, so the send step need not keep its timer running for
  // completions.
  sender->is_complete = true;
  sender->in_queue = queue8_new_for(1);
  sender->in_queue_slot = queue8_slot_from(sender->in_queue);
  HandleConfig hc{sender, sender->dev->ifname, net_dev_sender_handle, "net_dev_sender_handle",
                  config->worker_thread_id};
  handle_construct(&sender->handle, &hc);
  TimerOneshotConfig tc{&sender->handle, NET_DEV_SENDER_IN};
  timer_oneshot_construct(&sender->in_timer, &tc);
  tc.event = NET_DEV_SENDER_COLLECT;
  timer_oneshot_construct(&sender->collect_timer, &tc);
  tc.event = NET_DEV_SENDER_SEND;
  timer_oneshot_construct(&sender->send_timer, &tc);
}

void net_dev_sender_run(NetDevSender *sender) {
  timer_oneshot_run(&sender->in_timer);
  timer_oneshot_run(&sender->collect_timer);
  timer_oneshot_run(&sender->send_timer);
  handle_run(&sender->handle);
  // Raises the event once at the start, so the queue is drained without waiting for a producer's
  // signal.
  handle_notify(&sender->handle, NET_DEV_SENDER_IN);
}

void net_dev_sender_in(NetDevSender *sender, struct list_head *packets) {
  if (queue8_enqueue_list_is_signal(sender->in_queue, packets, &sender->in_queue_slot)) {
    handle_notify(&sender->handle, NET_DEV_SENDER_IN);
  }
}

// Moves the wheel's nodes (linked through expected_send_tick_node) onto `out` through each
// packet's list link, in order; returns their number.
static uint32_t net_dev_sender_nodes_to_packets(struct list_head *nodes, struct list_head *out) {
  uint32_t num = 0;
  while (struct list_head *l = list_dequeue_impl(nodes)) {
    Wrap32Wheel2Node *node = list_entry(l, Wrap32Wheel2Node, list);
    // Goes back in two steps, from the list link to its wheel node and from there to the packet
    // around it.
    Packet *packet = container_of(node, Packet, expected_send_tick_node);
    list_add_tail(&packet->list, out);
    num++;
  }
  return num;
}

// A packet may sit in the queue, the wheel or one of three lists. All are gathered into one list
// and deleted before the wheel and the queue are destroyed.
void net_dev_sender_destruct(NetDevSender *sender) {
  struct list_head packets;
  INIT_LIST_HEAD(&packets);
  queue8_dequeue_list_try_is_poll(sender->in_queue, &packets);
  struct list_head nodes;
  INIT_LIST_HEAD(&nodes);
  wrap32_wheel2_remove_first_n(&sender->wait_packets, SIZE_MAX, &nodes);
  net_dev_sender_nodes_to_packets(&nodes, &packets);
  list_splice_tail_init(&sender->ready_packets, &packets);
  list_splice_tail_init(&sender->current_packets, &packets);
  list_splice_tail_init(&sender->success_packets, &packets);
  packet_delete_list(&packets);
  wrap32_wheel2_destruct(&sender->wait_packets);
  queue8_delete(sender->in_queue);
  sender->in_queue = nullptr;
}

static void net_dev_sender_take_le(NetDevSender *sender, tick32_t val, struct list_head *out, uint32_t *num) {
  struct list_head nodes;
  INIT_LIST_HEAD(&nodes);
  wrap32_wheel2_remove_le(&sender->wait_packets, val, &nodes);
  *num += net_dev_sender_nodes_to_packets(&nodes, out);
}

void net_dev_sender_handle_in_at(NetDevSender *sender, tick32_t now) {
  // Sampled before packets are added; the end of this step needs to know whether the wheel was
  // idle.
  bool was_empty = wrap32_wheel2_is_empty(&sender->wait_packets);
  struct list_head packets;
  INIT_LIST_HEAD(&packets);
  bool is_poll = queue8_dequeue_list_try_is_poll(sender->in_queue, &packets);
  NetDev *dev = sender->dev;
  while (Packet *packet = list_dequeue(&packets, Packet, list)) {
    tick32_t e = packet->expected_send_tick_100us;
    Wrap32Wheel2 *wheel = &sender->wait_packets;
    // Signed differences keep the comparison right when ticks wrap. With waiting keys from 1000 to
    // 1500, a key of 34000 lies 33000 above the minimum and its packet is dropped. An empty wheel
    // accepts any key.
    if (!wrap32_wheel2_is_empty(wheel) &&
        !(static_cast<int32_t>(e - wheel->val_min) <= static_cast<int32_t>(NET_DEV_SENDER_KEY_SPAN_MAX) &&
          static_cast<int32_t>(wheel->val_max - e) <= static_cast<int32_t>(NET_DEV_SENDER_KEY_SPAN_MAX))) {
      LOG_NOTICE("%s invalid: packets[%u], now_tick %u, expected_send %d, [%d, %d]", dev->ifname, packet->id, now,
                 static_cast<int32_t>(e - now), static_cast<int32_t>(wheel->val_min - now),
                 static_cast<int32_t>(wheel->val_max - now));
      packet_delete(packet);
      continue;
    }
    // Only packets that really have to wait are marked; the collect step removes the mark when
    // their tick comes.
    if (dev->topology == NET_DEV_TUN && packet->tunnel_msg_type == TUNNEL_MSG_TYPE_COMMON &&
        static_cast<int32_t>(e - now) > 0) {
      packet_flow_controller_ignore_begin(packet);
    }
    packet->expected_send_tick_node.val = e;
    wrap32_wheel2_add(wheel, &packet->expected_send_tick_node);
  }
  if (is_poll) timer_oneshot_set(&sender->in_timer, now + 1);
  // An idle wheel has no collect timer pending, so collection starts here. The event is consumed
  // first to avoid a second collection in the same tick. Setting the last tick to now - 1 makes
  // the elapsed time 1; an idle gap of 500 ticks would otherwise release everything due at once.
  if (was_empty && !wrap32_wheel2_is_empty(&sender->wait_packets)) {
    handle_events_is_on_consume(&sender->handle, NET_DEV_SENDER_COLLECT);
    sender->last_collect_tick = now - 1;
    net_dev_sender_collect_at(sender, now);
  }
}

// Example with now = 1000 and e = 1: 200 packets at key 1000 have 100 ticks left and owe 2, 50
// packets at key 950 have 50 left and owe 1, so 3 are taken. As the late keys are gone,
// window_left is at least e, and no bucket owes more than it holds.
uint32_t net_dev_sender_wan_collect_num(Wrap32Wheel2 *wheel, tick32_t now, uint32_t e) {
  double x = 0.0;
  for (Wrap32Wheel2Iter it = wrap32_wheel2_iter_from_val_min(wheel); wrap32_wheel2_iter_get(&it) != nullptr;
       wrap32_wheel2_iter_next(&it)) {
    Wrap32Wheel2Item *item = wrap32_wheel2_iter_get(&it);
    tick32_t k = wrap32_wheel2_item_val(item);
    // Keys come in ascending order, so no later bucket is due either.
    if (static_cast<int32_t>(k - now) > 0) break;
    uint32_t window_left = k + NET_DEV_SENDER_WAN_WINDOW_TICKS - now;
    // 0 only at e = 0 (a second collection in the same tick): nothing is owed then, and the
    // share would be 0 / 0.
    if (window_left == 0) continue;
    x += static_cast<double>(e) * static_cast<double>(item->nodes_num) / static_cast<double>(window_left);
  }
  // The fractions are rounded once, after summing: four buckets owing 0.4 each give 1.6 and so 2
  // packets, where rounding each alone would give none.
  return x >= 1.0 ? static_cast<uint32_t>(lround(x)) : 1u;
}

void net_dev_sender_collect_at(NetDevSender *sender, tick32_t now) {
  uint32_t r0 = sender->ready_packets_num;
  Wrap32Wheel2 *wheel = &sender->wait_packets;
  uint32_t num = 0;
  if (sender->dev->topology == NET_DEV_TUN) {
    // A separate list limits the walk below to the packets taken now, not those already ready.
    struct list_head taken;
    INIT_LIST_HEAD(&taken);
    net_dev_sender_take_le(sender, now, &taken, &num);
    struct list_head *pos;
    list_for_each(pos, &taken) {
      Packet *packet = list_entry(pos, Packet, list);
      if (packet->is_now_ignore_in_flow_controller) packet_flow_controller_ignore_end(packet);
    }
    list_splice_tail_init(&taken, &sender->ready_packets);
  } else if (!wrap32_wheel2_is_empty(wheel)) {
    uint32_t e = now - sender->last_collect_tick;
    // A whole window has passed since the last collection, so everything due goes. This also keeps
    // e below 100 for the share computation.
    if (e >= NET_DEV_SENDER_WAN_WINDOW_TICKS) {
      net_dev_sender_take_le(sender, now, &sender->ready_packets, &num);
    } else {
      // Takes packets whose window would end before another gap of e ticks is over. At now = 1000
      // and e = 10 these are keys up to 909, which have at most 9 ticks left.
      if (static_cast<int32_t>(now + e - wheel->val_min - NET_DEV_SENDER_WAN_WINDOW_TICKS) > 0) {
        net_dev_sender_take_le(sender, now + e - NET_DEV_SENDER_WAN_WINDOW_TICKS - 1, &sender->ready_packets, &num);
      }
      if (!wrap32_wheel2_is_empty(wheel)) {
        uint32_t n = net_dev_sender_wan_collect_num(wheel, now, e);
        struct list_head nodes;
        INIT_LIST_HEAD(&nodes);
        wrap32_wheel2_remove_first_n(wheel, n, &nodes);
        num += net_dev_sender_nodes_to_packets(&nodes, &sender->ready_packets);
      }
    }
  }
  sender->ready_packets_num += num;
  sender->last_collect_tick = now;
  if (!wrap32_wheel2_is_empty(wheel)) {
    tick32_t val_min = wheel->val_min;
    // Due packets held back by the smoothing are looked at again in the next tick; otherwise the
    // timer sleeps until the earliest key.
    timer_oneshot_set(&sender->collect_timer, static_cast<int32_t>(val_min - now) > 0 ? val_min : now + 1);
  }
  // If packets were already ready, the send step left its timer set for them, and the new ones go
  // along with that run.
  if (r0 == 0 && sender->ready_packets_num != 0) {
    handle_events_is_on_consume(&sender->handle, NET_DEV_SENDER_SEND);
    net_dev_sender_send_at(sender, now);
  }
}

void net_dev_sender_send_at(NetDevSender *sender, tick32_t now) {
  NetDev *dev = sender->dev;
  // The method is tested before socket_info is read, because that member shares its storage with
  // the other methods' data.
  if (!sender->is_complete && dev->io.method == NET_DEV_IO_XDP && sender->socket_info != nullptr) {
    complete_tx(sender->socket_info, &sender->is_complete);
  }
  uint32_t sent_total = 0;
  while (!list_empty(&sender->ready_packets)) {
    while (sender->current_packets_num < NET_DEV_SENDER_BATCH_MAX && !list_empty(&sender->ready_packets)) {
      Packet *packet = list_first_entry(&sender->ready_packets, Packet, list);
      dev->vt.fill(sender, packet);
      list_move_tail(&packet->list, &sender->current_packets);
      sender->current_packets_num++;
    }
    uint32_t before = sender->current_packets_num;
    dev->vt.send(sender);
    // Counts what left the current list, including packets the device method dropped after an
    // error.
    sent_total += before - sender->current_packets_num;
    if (sender->current_packets_num != 0) {
      // Splicing at the head keeps the order. If 150 are ready and the second batch sends 40 of
      // 64, the other 24 go back in front of the 22 not yet tried, and 104 are subtracted below.
      // The returned packets are filled again next time.
      list_splice_init(&sender->current_packets, &sender->ready_packets);
      sender->current_packets_num = 0;
      break;
    }
  }
  struct list_head done;
  INIT_LIST_HEAD(&done);
  list_splice_tail_init(&sender->success_packets, &done);
  struct list_head *pos;
  list_for_each(pos, &done) {
    Packet *packet = list_entry(pos, Packet, list);
    // Must happen before the packets return to the pool.
    if (dev->topology == NET_DEV_TUN || packet->tunnel_msg_type == TUNNEL_MSG_TYPE_COMMON) {
      packet_reset_flow_controller(packet);
    }
  }
  packet_delete_list(&done);
  sender->ready_packets_num -= sent_total;
  // The timer also runs with an empty list while completions are outstanding.
  if (!list_empty(&sender->ready_packets) || !sender->is_complete) timer_oneshot_set(&sender->send_timer, now + 1);
}

// One tick value serves all three steps. A step called directly by its predecessor has had its
// event consumed, so it is not repeated here for that event.
static void net_dev_sender_handle(void *object) {
  auto *sender = static_cast<NetDevSender *>(object);
  tick32_t now = update_get_now_tick();
  if (handle_events_is_on_consume(&sender->handle, NET_DEV_SENDER_IN)) net_dev_sender_handle_in_at(sender, now);
  if (handle_events_is_on_consume(&sender->handle, NET_DEV_SENDER_COLLECT)) net_dev_sender_collect_at(sender, now);
  if (handle_events_is_on_consume(&sender->handle, NET_DEV_SENDER_SEND)) net_dev_sender_send_at(sender, now);
}
