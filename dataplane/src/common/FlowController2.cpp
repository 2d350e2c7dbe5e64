/*
 * Counts packets in flight per worker and turns the rate at which they leave into an admission
 * window. Marks and unmarks gather in an open message of the calling worker's slot, and the slot's
 * send timer passes that message to the controller through recv_queue. controller_recv merges the
 * messages, updates the rate and computes the window; controller_send later copies the result to
 * the slots' mailboxes, and flow_controller2_is_backlog decides from the slot's copy. The pool of
 * leave-tick blocks has to be running before the first unmark.
 */
#include "common/FlowController2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ThreadPool/ThreadPool.h"
#include "common/Packet.h"
#include "common/sem.h"
#include "common/time_utils.h"

Pool2 g_flow_controller2_packet_infos_pool;

namespace {

// Has to stay a power of two, because slot_msg rounds ticks with a mask built from it.
constexpr uint32_t kSlotSendTicks = 64;   // a slot hands its counts over at most this often
constexpr uint32_t kBroadcastTicks = 64;  // the window reaches the slots this long after counts
constexpr uint32_t kHistoryTicks = 100;   // one rate sample per 10 ms
constexpr uint32_t kIdleTicks = 1023;     // no packet left for longer: the window is not trusted

uint32_t next_random() {
  // Per-thread xorshift: the early-drop draw needs no quality beyond uniformity.
  thread_local uint32_t state = 0;
  // Zero marks an unseeded thread: the shifts below map zero to itself, so it can't serve as a
  // state. A non-zero state never becomes zero, so seeding happens once per thread.
  if (state == 0) {
    state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state)) ^ 0x9E3779B9u ^ update_get_now_tick();
    if (state == 0) state = 1;
  }
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// The calling worker's slot.  Counting anywhere else would write another worker's slot (or
// past the array): a hard stop rather than a corrupted count.
FlowController2Slot* my_slot(FlowController2* fc) {
  const uint32_t id = get_pool_thread_id();
  if (!is_pool_thread() || id >= fc->slots_num) {
    fprintf(stderr, "flow_controller2: counted outside a worker (pool thread %d, id %u)\n", is_pool_thread(), id);
    abort();
  }
  return &fc->slots[id];
}

// The slot's open message, created on the first count after a hand-over; null when memory
// ran out (the count is then skipped, which only makes the window more conservative).
FlowController2Msg* slot_msg(FlowController2Slot* slot) {
  if (slot->msg != nullptr) {
    return slot->msg;
  }
  auto* msg = new (std::nothrow) FlowController2Msg;
  if (msg == nullptr) {
    return nullptr;
  }
  msg->list.next = nullptr;
  msg->list.prev = nullptr;
  // Rounds up to the next multiple of 64, at least one tick ahead: tick 130 gives 192, and so does
  // tick 128. The timer is set once per message, and later counts leave with it.
  msg->send_tick = (get_now_tick() & ~(kSlotSendTicks - 1)) + kSlotSendTicks;
  msg->diff_packets_num = 0;
  INIT_LIST_HEAD(&msg->packet_infos);
  slot->msg = msg;
  timer_oneshot_set(&slot->send_timer, msg->send_tick);
  return msg;
}

// Changes only the open message. The slot's own packets_num stays as last broadcast until the
// controller has merged the count and sent it back.
void slot_count(FlowController2* fc, int32_t diff) {
  FlowController2Msg* msg = slot_msg(my_slot(fc));
  if (msg != nullptr) {
    msg->diff_packets_num += diff;
  }
}

// Runs on the worker that also counts on this slot, so msg can be detached here without a lock.
void slot_handle(void* object) {
  auto* slot = static_cast<FlowController2Slot*>(object);
  if (handle_events_is_on_consume(&slot->handle, FLOW_CONTROLLER2_SLOT_RECV)) {
    auto* info = static_cast<FlowController2SlotInfo*>(queue10_dequeue(&slot->recv_queue));
    if (info != nullptr) {
      slot->packets_num = info->packets_num;
      slot->window_size = info->window_size;
      slot->last_unmark_tick = info->last_unmark_tick;
      delete info;
    }
  }
  if (handle_events_is_on_consume(&slot->handle, FLOW_CONTROLLER2_SLOT_SEND)) {
    FlowController2Msg* msg = slot->msg;
    if (msg != nullptr) {
      // Detached before the enqueue: afterwards the controller owns and deletes the message, and
      // the next count must open a new one with its own timer.
      slot->msg = nullptr;
      FlowController2* fc = slot->flow_controller;
      if (queue8_enqueue_is_signal(fc->recv_queue, &msg->list, &slot->flow_controller_recv_queue_slot)) {
        handle_notify(&fc->handle, FLOW_CONTROLLER2_RECV);
      }
    }
  }
}

void slot_info_delete(void* item) { delete static_cast<FlowController2SlotInfo*>(item); }

// Merges the slots' messages into the controller's count and rate.
void controller_recv(FlowController2* fc) {
  struct list_head msgs;
  INIT_LIST_HEAD(&msgs);
  const bool is_poll = queue8_dequeue_list_try_is_poll(fc->recv_queue, &msgs);
  // Kept from before the merge, so that the broadcast timer below is set only when the flag goes
  // from false to true.
  const bool was_wait_send = fc->is_wait_send;
  if (!list_empty(&msgs)) {
    fc->is_wait_send = true;
    int32_t packets_num = fc->packets_num.load(std::memory_order_relaxed);
    while (!list_empty(&msgs)) {
      FlowController2Msg* msg = list_first_entry(&msgs, FlowController2Msg, list);
      list_del(&msg->list);
      packets_num += msg->diff_packets_num;
      while (!list_empty(&msg->packet_infos)) {
        auto* infos = list_first_entry(&msg->packet_infos, FlowController2PacketInfos, list);
        list_del(&infos->list);
        for (uint32_t i = 0; i < infos->infos_num; i++) {
          const tick32_t t = infos->infos[i].unmark_tick;
          // Messages from different workers come in no tick order, so only a later tick may move
          // this forward.
          wrap32_max_assign(&fc->last_unmark_tick, t);
          // Each leave weighs 1024, and the division by 1024 below brings the speed back to
          // packets.
          speed_counter_add(&fc->packets_per_sec_counter, 1024, t);
        }
        // The list links share their storage with the pool's node, so the block must be off the
        // list before it is released.
        pool2_release(&g_flow_controller2_packet_infos_pool, infos);
      }
      delete msg;
    }
    fc->packets_num.store(packets_num, std::memory_order_relaxed);
  }

  // Done even when no message came, so that a falling rate still reaches the history and the
  // window.
  const tick32_t now = update_get_now_tick();
  const uint32_t rate = speed_counter_speed(&fc->packets_per_sec_counter, now) / 1024;
  flow_controller2_detail::move_max_update(fc, rate, now);
  fc->window_size = flow_controller2_detail::window_size(fc->move_max_packets_per_sec, fc->max_delay_100us);

  // Producers do not signal while the queue is polled, so the controller has to wake itself on the
  // next tick.
  if (is_poll) {
    timer_oneshot_set(&fc->recv_timer, now + 1);
  }
  // Only the first counts after a broadcast set the timer. Setting it for each batch would push
  // the broadcast back for as long as traffic flows.
  if (!was_wait_send && fc->is_wait_send) {
    timer_oneshot_set(&fc->send_timer, now + kBroadcastTicks);
  }
}

// Broadcasts the window to every slot's mailbox.
void controller_send(FlowController2* fc) {
  for (uint32_t i = 0; i < fc->slots_num; i++) {
    FlowController2Slot* slot = &fc->slots[i];
    auto* info = new (std::nothrow) FlowController2SlotInfo;
    if (info == nullptr) {
      continue;  // the slot keeps its older window until the next broadcast
    }
    info->packets_num = fc->packets_num.load(std::memory_order_relaxed);
    info->window_size = fc->window_size;
    info->last_unmark_tick = fc->last_unmark_tick;
    if (queue10_enqueue_is_signal(&slot->recv_queue, info)) {
      handle_notify(&slot->handle, FLOW_CONTROLLER2_SLOT_RECV);
    }
  }
  // Lets the next counts set the timer again; without new counts there is no further broadcast.
  fc->is_wait_send = false;
}

void controller_handle(void* object) {
  auto* fc = static_cast<FlowController2*>(object);
  // Receiving comes first, so that when both events are pending the broadcast carries the counts
  // just merged.
  if (handle_events_is_on_consume(&fc->handle, FLOW_CONTROLLER2_RECV)) {
    controller_recv(fc);
  }
  if (handle_events_is_on_consume(&fc->handle, FLOW_CONTROLLER2_SEND)) {
    controller_send(fc);
  }
}

constexpr PoolVTable kPacketInfosPoolVTable = {flow_controller2_packet_infos_alloc,
                                               flow_controller2_packet_infos_release};

}  // namespace

namespace flow_controller2_detail {

uint32_t window_size(uint32_t move_max_packets_per_sec, uint64_t max_delay_100us) {
  // Both factors may be large (max_delay_ms is any 32-bit value): the product is taken in
  // 64 bits, saturating, and the window is kept within the signed count it is compared with.
  const uint64_t rate = move_max_packets_per_sec;
  // The overflow test divides instead of multiplying, so it cannot overflow itself, and the zero
  // check keeps that division defined.
  const uint64_t product =
      max_delay_100us != 0 && rate > UINT64_MAX / max_delay_100us ? UINT64_MAX : rate * max_delay_100us;
  // The delay is in units of 100 us, hence the 10000 per second. A rate of 20000 with 50 ms (500
  // units) gives 10000000 / 10000 = 1000 packets; a rate of 1000 would give 50 and is raised to
  // 128.
  if (product < static_cast<uint64_t>(FLOW_CONTROLLER2_WINDOW_MIN) * 10000u) {
    return FLOW_CONTROLLER2_WINDOW_MIN;
  }
  const uint64_t w = product / 10000u;
  return w > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(w);
}

void move_max_update(FlowController2* fc, uint32_t rate, tick32_t now) {
  // controller_recv may run on every tick while polling; this keeps the samples at least 100 ticks
  // apart.
  if (wrap32_interval(fc->last_handle_move_max_packets_per_sec_tick, now) <= kHistoryTicks - 1) {
    return;
  }
  const uint32_t id = fc->move_max_packets_per_sec_id;
  // The entry at id is the oldest sample, which the new rate replaces.
  const uint32_t old = fc->packets_per_sec_history_10ms[id];
  fc->packets_per_sec_history_10ms[id] = rate;
  // The ring is scanned only when the sample that drops out equalled the maximum and the new one
  // is lower. If 900 is replaced by 400 and the largest remaining sample is 700, the maximum
  // becomes 700.
  if (rate >= fc->move_max_packets_per_sec) {
    fc->move_max_packets_per_sec = rate;
  } else if (old == fc->move_max_packets_per_sec) {
    uint32_t max = 0;
    for (uint32_t v : fc->packets_per_sec_history_10ms) max = v > max ? v : max;
    fc->move_max_packets_per_sec = max;
  }
  fc->last_handle_move_max_packets_per_sec_tick = now;
  fc->move_max_packets_per_sec_id = (id + 1) % FLOW_CONTROLLER2_HISTORY_NUM;
}

bool is_backlog(int32_t n, uint32_t w, tick32_interval_t since_unmark, uint32_t r) {
  // After more than 1023 ticks (102.3 ms) without a leave, the window says nothing about the
  // present rate, so the minimum applies: 127 packets still admit another, 128 do not.
  if (since_unmark > kIdleTicks) {
    return n >= static_cast<int32_t>(FLOW_CONTROLLER2_WINDOW_MIN);
  }
  // The sign is tested before the cast, which would turn a negative count into a huge one. The
  // merged count can dip below zero when a packet's unmark is handed over by one worker before its
  // mark by another.
  if (n <= 0 || static_cast<uint32_t>(n) <= w) {
    return false;
  }
  // With w = 1000 and n = 1250, e is 250 and 1000 * r <= 512000 holds for r up to 512, so about
  // half of the draws drop the packet. From n = 1500 on, every draw does.
  const uint64_t e = static_cast<uint32_t>(n) - w;
  if (w <= 2 * e) {
    return true;
  }
  // Drop probability grows linearly from 0 at n = w to 1 at n = 1.5 w.
  return static_cast<uint64_t>(w) * r <= e * 2048;
}

}  // namespace flow_controller2_detail

void* flow_controller2_packet_infos_alloc() {
  void* block = malloc(sizeof(FlowController2PacketInfos));
  if (block == nullptr) {
    return nullptr;
  }
  memset(block, 0, sizeof(FlowController2PacketInfos));
  return new (block) FlowController2PacketInfos;
}

// Pairs with the malloc in flow_controller2_packet_infos_alloc, so it must remain free and not
// delete.
void flow_controller2_packet_infos_release(void* object) { free(object); }

void flow_controller2_global_construct() {
  Pool2Config config{};
  config.vtable = kPacketInfosPoolVTable;
  config.offset_of_node = offsetof(FlowController2PacketInfos, pool2_node);
  pool2_construct(&g_flow_controller2_packet_infos_pool, &config);
  pool2_run(&g_flow_controller2_packet_infos_pool);
}

size_t flow_controller2_global_destruct() { return pool2_destruct(&g_flow_controller2_packet_infos_pool); }

bool flow_controller2_config_is_valid(const FlowController2Config* config) {
  return config != nullptr;  // every max_delay_ms is valid
}

void flow_controller2_construct(FlowController2* fc, const FlowController2Config* config) {
  const tick32_t now = update_get_now_tick();
  fc->max_delay_100us = static_cast<uint64_t>(config->info.max_delay_ms) * 10u;
  fc->is_wait_send = false;
  fc->packets_num.store(0, std::memory_order_relaxed);
  // With no rate measured yet, the controller and its slots start from the minimum window.
  fc->window_size = FLOW_CONTROLLER2_WINDOW_MIN;
  fc->last_unmark_tick = now;
  speed_counter_construct(&fc->packets_per_sec_counter);
  memset(fc->packets_per_sec_history_10ms, 0, sizeof(fc->packets_per_sec_history_10ms));
  fc->move_max_packets_per_sec = 0;
  fc->move_max_packets_per_sec_id = 0;
  fc->last_handle_move_max_packets_per_sec_tick = now;

  // The slots are indexed by worker id, so the thread pool must know its number of workers by now.
  fc->slots_num = g_thread_pool.threads_num[THREAD_TYPE_WORKER];
  fc->slots = new FlowController2Slot[fc->slots_num];
  for (uint32_t i = 0; i < fc->slots_num; i++) {
    FlowController2Slot* slot = &fc->slots[i];
    slot->flow_controller = fc;
    slot->id = i;
    slot->packets_num = 0;
    slot->window_size = fc->window_size;
    slot->last_unmark_tick = fc->last_unmark_tick;
    slot->msg = nullptr;
    Queue10Config mailbox{slot_info_delete};
    queue10_construct(&slot->recv_queue, &mailbox);
    // The last field ties the handle to worker i, the same worker that counts on slot i.
    HandleConfig hc{slot, "flow_controller2_slot", slot_handle, "flow_controller2_slot_handle", i};
    handle_construct(&slot->handle, &hc);
    TimerOneshotConfig tc{&slot->handle, FLOW_CONTROLLER2_SLOT_SEND};
    timer_oneshot_construct(&slot->send_timer, &tc);
  }
  fc->recv_queue = queue8_new();
  SchedInfo sched{};
  sched.type = SCHED_UNSPEC;
  HandleConfig hc{fc, "flow_controller2", controller_handle, "flow_controller2_handle",
                  sched_worker_thread_id(&sched)};
  handle_construct(&fc->handle, &hc);
  TimerOneshotConfig recv_tc{&fc->handle, FLOW_CONTROLLER2_RECV};
  timer_oneshot_construct(&fc->recv_timer, &recv_tc);
  TimerOneshotConfig send_tc{&fc->handle, FLOW_CONTROLLER2_SEND};
  timer_oneshot_construct(&fc->send_timer, &send_tc);

  // Nothing is started until all slots, the queue and the controller's handle are built, because a
  // running slot may enqueue to the controller and notify it.
  for (uint32_t i = 0; i < fc->slots_num; i++) {
    FlowController2Slot* slot = &fc->slots[i];
    timer_oneshot_run(&slot->send_timer);
    slot->flow_controller_recv_queue_slot = queue8_slot_from(fc->recv_queue);
    handle_run(&slot->handle);
  }
  timer_oneshot_run(&fc->recv_timer);
  timer_oneshot_run(&fc->send_timer);
  handle_run(&fc->handle);
  // Makes controller_recv run once before any message arrives; its poll result then decides
  // whether recv_timer keeps it going.
  handle_notify(&fc->handle, FLOW_CONTROLLER2_RECV);
}

void flow_controller2_destruct(FlowController2* fc) {
  sem_t sem;
  sem_init(&sem, 0, 0);
  for (uint32_t i = 0; i < fc->slots_num; i++) handle_stop(&fc->slots[i].handle, sem_post_as_callback(&sem));
  handle_stop(&fc->handle, sem_post_as_callback(&sem));
  // One post comes from each slot's handle and one from the controller's.
  sem_wait_wrap(&sem, fc->slots_num + 1);
  sem_destroy(&sem);
  // Every handle has stopped: nothing enqueues any more, and what is queued is ours.
  struct list_head msgs;
  INIT_LIST_HEAD(&msgs);
  queue8_dequeue_list_try_is_poll(fc->recv_queue, &msgs);
  for (uint32_t i = 0; i < fc->slots_num; i++) {
    FlowController2Slot* slot = &fc->slots[i];
    // Open messages join the queued ones, so that the loop below frees both kinds. Their counts
    // are dropped, not merged.
    if (slot->msg != nullptr) {
      list_add_tail(&slot->msg->list, &msgs);
      slot->msg = nullptr;
    }
    // One take is enough, as the mailbox holds at most one item.
    if (void* info = queue10_dequeue(&slot->recv_queue)) {
      slot_info_delete(info);
    }
  }
  while (!list_empty(&msgs)) {
    FlowController2Msg* msg = list_first_entry(&msgs, FlowController2Msg, list);
    list_del(&msg->list);
    while (!list_empty(&msg->packet_infos)) {
      auto* infos = list_first_entry(&msg->packet_infos, FlowController2PacketInfos, list);
      list_del(&infos->list);
      pool2_release(&g_flow_controller2_packet_infos_pool, infos);
    }
    delete msg;
  }
  queue8_delete(fc->recv_queue);
  fc->recv_queue = nullptr;
  for (uint32_t i = 0; i < fc->slots_num; i++) handle_destruct(&fc->slots[i].handle);
  handle_destruct(&fc->handle);
  delete[] fc->slots;
  fc->slots = nullptr;
  fc->slots_num = 0;
}

void flow_controller2_mark(FlowController2* fc) { slot_count(fc, +1); }

// Works on the message directly instead of through slot_count, because the leave tick belongs in
// the same message as the count.
void flow_controller2_unmark(FlowController2* fc) {
  FlowController2Msg* msg = slot_msg(my_slot(fc));
  if (msg == nullptr) {
    return;
  }
  msg->diff_packets_num -= 1;
  FlowController2PacketInfos* infos = nullptr;
  // Blocks are filled in order, so only the last one can have room.
  if (!list_empty(&msg->packet_infos)) {
    infos = list_entry(msg->packet_infos.prev, FlowController2PacketInfos, list);
  }
  if (infos == nullptr || infos->infos_num == FLOW_CONTROLLER2_PACKET_INFOS_MAX) {
    infos = static_cast<FlowController2PacketInfos*>(pool2_alloc(&g_flow_controller2_packet_infos_pool));
    if (infos == nullptr) {
      return;  // counted out without a leave tick: the rate reads slightly low
    }
    // The pool hands out used blocks again, so the old number of entries must be cleared.
    infos->infos_num = 0;
    list_add_tail(&infos->list, &msg->packet_infos);
  }
  infos->infos[infos->infos_num++].unmark_tick = get_now_tick();
}

// No leave tick is recorded, so holding a packet does not raise the measured rate. Each begin
// needs its end, or the count stays one too low.
void flow_controller2_ignore_begin(FlowController2* fc, Packet* packet) {
  packet->is_now_ignore_in_flow_controller = true;
  slot_count(fc, -1);
}

void flow_controller2_ignore_end(FlowController2* fc, Packet* packet) {
  packet->is_now_ignore_in_flow_controller = false;
  slot_count(fc, +1);
}

// Judges by the last broadcast, without the counts still open in this slot, so a burst shows up
// only after a hand-over and a broadcast.
bool flow_controller2_is_backlog(FlowController2* fc) {
  FlowController2Slot* slot = my_slot(fc);
  const tick32_interval_t since = wrap32_interval(slot->last_unmark_tick, get_now_tick());
  return flow_controller2_detail::is_backlog(slot->packets_num, slot->window_size, since, next_random() % 1024);
}
