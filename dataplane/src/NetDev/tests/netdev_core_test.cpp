// The packet device core and the paced sender over a stand-in I/O method: port ranges,
// configuration checks, the spread over senders, pacing and batching at given ticks, the
// receivers' switch between event and poll mode, framing and header checks, updates.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <vector>

#include "NetDev/NetDev.h"
#include "NetDev/NetDevSender.h"
#include "ThreadPool/ThreadPool.h"
#include "common/FlowController2.h"
#include "common/list_utils.h"
#include "common/time_utils.h"
#include "netdev_fixture.h"

using namespace netdev_test;

namespace {

// ---- A stand-in I/O method -------------------------------------------------------------

struct Fake {
  uint32_t accept_per_call = 64;      // packets that one send call takes
  std::vector<uint32_t> sent_seq;     // expected_send_tick of each sent packet, in order
  std::vector<uint32_t> send_calls;   // batch size of each call
  std::deque<std::vector<std::vector<uint8_t>>> recv_script;  // one batch per recv call
  uint32_t recv_calls = 0;
  std::vector<PortRange> updates;
};
// Shared by the callbacks and the test bodies. The FakeDev constructor resets it, so a script or
// limit set before a device is built is lost.
Fake g_fake;

// Plays one scripted batch per call and returns its frame count. An empty script gives 0, which
// the receiver takes as a device run dry; that read still counts in recv_calls.
uint32_t fake_recv(NetDevReceiver *r, struct list_head *packets) {
  g_fake.recv_calls++;
  if (g_fake.recv_script.empty()) return 0;
  auto batch = g_fake.recv_script.front();
  g_fake.recv_script.pop_front();
  for (auto &f : batch) list_add_tail(&packet_with_frame(r->dev, f)->list, packets);
  return static_cast<uint32_t>(batch.size());
}
// Takes packets from the front of current_packets up to accept_per_call and moves them to
// success_packets. What stays behind in current_packets is the unsent rest that the sender has to
// keep in order. send_calls records the size offered, not the size taken: 64 offered with 40
// accepted is logged as 64.
void fake_send(NetDevSender *s) {
  g_fake.send_calls.push_back(s->current_packets_num);
  uint32_t k = std::min(g_fake.accept_per_call, s->current_packets_num);
  for (uint32_t i = 0; i < k; i++) {
    Packet *p = list_first_entry(&s->current_packets, Packet, list);
    // The logged value is send_hash, which give() fills with the packet's index, so sent_seq reads
    // directly as the order of sending.
    g_fake.sent_seq.push_back(p->send_hash);
    list_move_tail(&p->list, &s->success_packets);
  }
  // The counter has to match the list length after the moves, since the sender learns from both
  // how much was left over.
  s->current_packets_num -= k;
}
void fake_fill(NetDevSender *, Packet *) {}
void fake_run(NetDev *) {}
// Records the port range in the order of application and returns 0 for success, leaving the error
// text buffer untouched.
int fake_update(NetDev *, const NetDevUpdateMsg *msg, char *, uint32_t) {
  g_fake.updates.push_back(msg->tunnel_ports);
  return 0;
}
const NetDevVTable kFakeVt = {fake_recv, fake_send, fake_fill, fake_run, fake_update, nullptr};

// One channel collects the frames of every receiver in this program. FakeDev does not reset it, so
// a test that delivers frames empties `got` before it ends.
Channel g_channel;

NetDevConfig fake_config(NetDevTopology topology, NetDevLayer layer, uint32_t threads) {
  NetDevConfig c{};
  c.io = NetDevIOConfigInfo{NET_DEV_IO_TUN, threads, 1 << 20, true};
  c.topology = topology;
  c.layer = layer;
  snprintf(c.ifname, sizeof(c.ifname), "fake0");
  // The two offsets differ by 14, the length of the Ethernet header that only L2 frames carry. The
  // L2 value also sets the upper size bound in the Bounds test.
  c.offset_from_tunnel_msg_to_io_buf = layer == NET_DEV_LAYER_L2 ? -42 : -28;
  c.io_buf_max_size = 1514;
  c.recv_channel = channel_config(&g_channel);
  c.link_id = 7;
  return c;
}

// A device on the stand-in method that is not running: the test drives its senders and
// receivers on their workers with its own ticks.
struct FakeDev {
  NetDev *dev;
  explicit FakeDev(NetDevTopology topology, uint32_t threads = 1, NetDevLayer layer = NET_DEV_LAYER_L2) {
    // Comes before the construction, so the device starts with an empty script and log. A second
    // FakeDev in the same test wipes the records of the first.
    g_fake = Fake{};
    NetDevConfig c = fake_config(topology, layer, threads);
    dev = net_dev_record_new<NetDev>();
    net_dev_construct(dev, &c, &kFakeVt);
    // The device itself is not started, so its timers are started here by hand; the sender and
    // receiver steps that tests call arm them for later ticks.
    for (uint32_t i = 0; i < dev->senders_num; i++) {
      timer_oneshot_run(&dev->senders[i].in_timer);
      timer_oneshot_run(&dev->senders[i].collect_timer);
      timer_oneshot_run(&dev->senders[i].send_timer);
    }
    timer_oneshot_run(&dev->send_timer);
    for (uint32_t i = 0; i < dev->receivers_num; i++) {
      NetDevReceiver *r = &dev->receivers[i];
      // Every receiver delivers into the same g_channel, so with several receivers the channel
      // alone does not tell which one a frame came through.
      r->recv_channel = NetDevRecvChannel{&g_channel, g_channel_in(), Queue8Slot{}};
      timer_oneshot_run(&r->in_timer);
    }
  }
  ~FakeDev() {
    // A test that has to delete the device early sets dev to null afterwards, which keeps it from
    // being deleted twice.
    if (dev != nullptr) net_dev_delete(dev);
  }
  static NetDevRecvChannelInFunc g_channel_in() { return channel_config(&g_channel).in; }
  NetDevSender *sender(uint32_t i = 0) { return &dev->senders[i]; }
  // Runs fn on the worker that owns sender i. Callers capture locals by reference and read the
  // results straight afterwards, so they count on fn having finished when this returns.
  void on_sender(std::function<void()> fn, uint32_t i = 0) { on_worker_at(sender(i)->handle.worker_thread_id, fn); }
};

// Packets with expected send ticks `ticks`; send_hash holds their index for order checks.
void give(NetDevSender *s, const std::vector<tick32_t> &ticks, uint32_t first_index = 0) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  for (size_t i = 0; i < ticks.size(); i++) {
    Packet *p = packet_new();
    p->expected_send_tick_100us = ticks[i];
    // first_index keeps a later batch apart from an earlier one: with 100, the packets are logged
    // as 100, 101 and so on.
    p->send_hash = first_index + static_cast<uint32_t>(i);
    list_add_tail(&p->list, &list);
  }
  // Only queues the packets. Nothing reaches the wheel or the I/O method until the test calls
  // net_dev_sender_handle_in_at with a tick of its choice.
  net_dev_sender_in(s, &list);
}

size_t wheel_count(Wrap32Wheel2 *w) {
  size_t n = 0;
  for (auto it = wrap32_wheel2_iter_from_val_min(w); wrap32_wheel2_iter_get(&it); wrap32_wheel2_iter_next(&it)) {
    // An entry of the walk can stand for several packets with the same tick, so the total adds up
    // nodes_num instead of counting the steps.
    n += wrap32_wheel2_iter_get(&it)->nodes_num;
  }
  return n;
}

// ---- Port ranges -------------------------------------------------------------------------

TEST(NetDevPortRange, Arithmetic) {
  // A mask of 12 bits leaves 4 free, which makes 16 ports: 8880 to 8895. 8896 is the first port of
  // the next block and must not match.
  PortRange r{htons(8880), port_range_mask(12)};
  char s[32];
  EXPECT_STREQ(port_range_to_str(r, s, sizeof(s)), "8880/12");
  EXPECT_EQ(port_range_first_u16(r), 8880);
  EXPECT_EQ(port_range_last_u16(r), 8895);
  struct {
    uint32_t bits;
    uint16_t host_mask;
  } cases[] = {{0, 0}, {12, 0xFFF0}, {15, 0xFFFE}, {16, 0xFFFF}, {40, 0xFFFF}};
  // Bit counts above 16 are clamped, so 40 gives the same full mask as 16, and 0 gives a mask that
  // matches every port.
  for (auto c : cases) EXPECT_EQ(ntohs(port_range_mask(c.bits)), c.host_mask) << c.bits;
  PortRange single{htons(8888), port_range_mask(16)};
  EXPECT_STREQ(port_range_to_str(single, s, sizeof(s)), "8888/16");
  EXPECT_TRUE(port_range_contains(r, htons(8895)));
  EXPECT_FALSE(port_range_contains(r, htons(8896)));
}

// ---- Configuration -----------------------------------------------------------------------

TEST(NetDevConfigCheck, Bounds) {
  NetDevConfig ok = fake_config(NET_DEV_WAN, NET_DEV_LAYER_L2, 1);
  EXPECT_TRUE(net_dev_config_is_valid(&ok));
  struct {
    const char *what;
    std::function<void(NetDevConfig &)> change;
  } cases[] = {
      {"offset below -64", [](NetDevConfig &c) { c.offset_from_tunnel_msg_to_io_buf = -65; }},
      {"size 0", [](NetDevConfig &c) { c.io_buf_max_size = 0; }},
      {"size negative", [](NetDevConfig &c) { c.io_buf_max_size = 0x80000000u; }},
      {"beyond the buffer", [](NetDevConfig &c) { c.io_buf_max_size = 3768 - 64 + 42 + 1; }},
      {"threads 0", [](NetDevConfig &c) { c.io.threads_num = 0; }},
      {"layer", [](NetDevConfig &c) { c.layer = static_cast<NetDevLayer>(2); }},
      {"topology", [](NetDevConfig &c) { c.topology = static_cast<NetDevTopology>(2); }},
      {"ifname unterminated", [](NetDevConfig &c) { memset(c.ifname, 'a', sizeof(c.ifname)); }},
      {"no in", [](NetDevConfig &c) { c.recv_channel.in = nullptr; }},
      {"no slot", [](NetDevConfig &c) { c.recv_channel.queue_slot_get = nullptr; }},
  };
  // Each case changes one field of a configuration known to be valid, so a rejection can only come
  // from that field.
  for (auto &c : cases) {
    NetDevConfig bad = ok;
    c.change(bad);
    EXPECT_FALSE(net_dev_config_is_valid(&bad)) << c.what;
  }
  NetDevConfig edge = ok;
  // With the offset of -42 the largest accepted size is 3768 - 64 + 42 = 3746; the table above has
  // 3747 as the first one refused.
  edge.io_buf_max_size = 3768 - 64 + 42;
  EXPECT_TRUE(net_dev_config_is_valid(&edge));
  NetDevConfig bad = ok;
  bad.io_buf_max_size = 0;
  // Creation runs the same check and answers a bad configuration with null instead of a half-built
  // device.
  EXPECT_EQ(net_dev_new_from(&bad), nullptr);
}

// ---- Spread over senders -----------------------------------------------------------------

std::vector<uint32_t> take_in_queue(NetDevSender *s) {
  struct list_head l;
  INIT_LIST_HEAD(&l);
  // The test acts as the consumer in place of the sender, so the packets it takes out are its own
  // to delete.
  queue8_dequeue_list_try_is_poll(s->in_queue, &l);
  std::vector<uint32_t> hashes;
  while (Packet *p = list_dequeue(&l, Packet, list)) {
    hashes.push_back(p->send_hash);
    packet_delete(p);
  }
  return hashes;
}

// Hands packets with the send hashes 0, 5, 2, 1 to the device's distribution.
void spread_0_5_2_1(NetDev *dev) {
  struct list_head l;
  INIT_LIST_HEAD(&l);
  for (uint32_t h : {0u, 5u, 2u, 1u}) {
    Packet *p = packet_new();
    p->send_hash = h;
    list_add_tail(&p->list, &l);
  }
  net_dev_handle_send(dev, &l);
}

// The expected sender is the hash modulo the number of senders: of four, 5 and 1 both go to sender
// 1, and 5 stays ahead of 1 because arrival order is kept within a sender. With one sender the
// whole list keeps its order.
TEST(NetDevCore, SpreadsBySendHash) {
  FakeDev one(NET_DEV_WAN, 1);
  on_worker([&] {
    spread_0_5_2_1(one.dev);
    EXPECT_EQ(take_in_queue(one.sender()), (std::vector<uint32_t>{0, 5, 2, 1}));
  });
  FakeDev four(NET_DEV_WAN, 4);
  on_worker([&] {
    spread_0_5_2_1(four.dev);
    EXPECT_EQ(take_in_queue(four.sender(0)), (std::vector<uint32_t>{0}));
    EXPECT_EQ(take_in_queue(four.sender(1)), (std::vector<uint32_t>{5, 1}));
    EXPECT_EQ(take_in_queue(four.sender(2)), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(take_in_queue(four.sender(3)).empty());
  });
}

// ---- Paced sender ------------------------------------------------------------------------

TEST(NetDevSenderPacing, IdleWanSendsAtOnceLanWaitsForTick) {
  for (NetDevTopology topology : {NET_DEV_WAN, NET_DEV_TUN}) {
    FakeDev d(topology);
    // now + 500 wraps around to 244, so a plain comparison would take the packet for long overdue
    // and send it early on the LAN side.
    tick32_t now = 0xFFFFFF00u;  // the expected tick lies past the 32-bit wrap
    d.on_sender([&] {
      give(d.sender(), {now + 500});
      net_dev_sender_handle_in_at(d.sender(), now);
    });
    if (topology == NET_DEV_WAN) {
      // Sent 500 ticks ahead of its expected tick: an idle WAN sender has nothing to pace against.
      EXPECT_EQ(g_fake.sent_seq.size(), 1u);
      continue;
    }
    EXPECT_TRUE(g_fake.sent_seq.empty());
    d.on_sender([&] { net_dev_sender_collect_at(d.sender(), now + 499); });
    EXPECT_TRUE(g_fake.sent_seq.empty());
    d.on_sender([&] { net_dev_sender_collect_at(d.sender(), now + 500); });
    EXPECT_EQ(g_fake.sent_seq.size(), 1u);
    EXPECT_TRUE(net_dev_sender_is_valid(d.sender()));
  }
}

// The wheel spans a limited range of ticks counted from its smallest key. Against now + 10, a key
// 32767 ticks later still fits, while one 40000 later is dropped, not sent early or late.
TEST(NetDevSenderPacing, KeysOutsideTheWindowAreDropped) {
  FakeDev d(NET_DEV_TUN);
  tick32_t now = 5000;
  d.on_sender([&] {
    give(d.sender(), {now + 10, now + 10 + 40000, now + 10 + 32767});
    net_dev_sender_handle_in_at(d.sender(), now);
    EXPECT_EQ(wheel_count(&d.sender()->wait_packets), 2u);
    // Emptied, the wheel takes the far key.
    net_dev_sender_collect_at(d.sender(), now + 10 + 32767);
    EXPECT_EQ(g_fake.sent_seq, (std::vector<uint32_t>{0, 2}));
    give(d.sender(), {now + 10 + 40000}, 3);
    // The same distant tick that was refused before is accepted now, because no smaller key is
    // left in the wheel to measure it against.
    net_dev_sender_handle_in_at(d.sender(), now + 10 + 32767);
    EXPECT_EQ(wheel_count(&d.sender()->wait_packets), 1u);
  });
}

// A packet on the WAN side may leave within 100 ticks after its expected tick. Each collection
// sends those whose window would close before the next one, plus a share of the rest in proportion
// to the time passed, which smooths out bursts.
TEST(NetDevSenderPacing, WanSharesDuePacketsOverTheWindow) {
  FakeDev d(NET_DEV_WAN);
  tick32_t now = 200000;
  d.on_sender([&] {
    NetDevSender *s = d.sender();
    // 5 packets due 95 ticks ago (past the window before the next collection) and 30 due 50
    // ticks ago; the last collection was 10 ticks ago.
    std::vector<tick32_t> ticks(5, now - 95);
    ticks.insert(ticks.end(), 30, now - 50);
    give(s, {now + 5000});  // the idle sender sends this one at once
    net_dev_sender_handle_in_at(s, now - 20);
    g_fake.sent_seq.clear();
    give(s, ticks, 100);
    net_dev_sender_handle_in_at(s, now - 10);
    // Into the emptied wheel: one collection at once takes at least one packet.
    EXPECT_EQ(g_fake.sent_seq, (std::vector<uint32_t>{100}));
    g_fake.sent_seq.clear();
    EXPECT_EQ(s->last_collect_tick, now - 10);
    // Ten ticks have passed since the last collection. Packets due at now - 95 have 5 ticks left,
    // less than another such interval, so all of them go. Those due at now - 50 have 50 ticks left
    // and go by share.
    net_dev_sender_collect_at(s, now);
    // The four late ones left, then 10 x 30 / 50 = 6 of the others.
    ASSERT_EQ(g_fake.sent_seq.size(), 10u);
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(g_fake.sent_seq[i], 101 + i);
    // Of the 34 packets that were waiting, 4 late ones and 6 shared ones have left.
    EXPECT_EQ(wheel_count(&s->wait_packets), 24u);
  });
}

TEST(NetDevSenderPacing, CollectShareNeverDividesZeroByZero) {
  FakeDev d(NET_DEV_WAN);
  tick32_t now = 300000;
  d.on_sender([&] {
    Wrap32Wheel2 *w = &d.sender()->wait_packets;
    Packet *p = packet_new();
    // Due exactly 100 ticks ago, the packet has no ticks of its window left. With 0 ticks elapsed
    // a plain share would be 0 x 1 / 0.
    p->expected_send_tick_node.val = now - 100;
    wrap32_wheel2_add(w, &p->expected_send_tick_node);
    // A second collection in the same tick: nothing is owed, one packet still leaves.
    EXPECT_EQ(net_dev_sender_wan_collect_num(w, now, 0), 1u);
    // Taken out so that the overdue packet does not add to the count of the second case.
    wrap32_wheel2_remove(w, &p->expected_send_tick_node);
    // 20 packets with 40 ticks of their window left, 8 ticks since the last collection.
    std::vector<Packet *> ps;
    for (int i = 0; i < 20; i++) {
      ps.push_back(packet_new());
      ps.back()->expected_send_tick_node.val = now - 60;
      wrap32_wheel2_add(w, &ps.back()->expected_send_tick_node);
    }
    // 8 elapsed ticks x 20 packets / 40 ticks left = 4.
    EXPECT_EQ(net_dev_sender_wan_collect_num(w, now, 8), 4u);
    for (Packet *q : ps) {
      // These packets were put into the wheel directly, so the test must unlink each node before
      // deleting its packet; otherwise the wheel would keep pointers to freed memory.
      wrap32_wheel2_remove(w, &q->expected_send_tick_node);
      packet_delete(q);
    }
    packet_delete(p);
  });
}

TEST(NetDevSenderPacing, PartialSendKeepsOrderAndRetriesNextTick) {
  FakeDev d(NET_DEV_TUN);
  tick32_t now = 400000;
  // Has to follow the construction of d, which resets the limit to 64.
  g_fake.accept_per_call = 40;
  d.on_sender([&] {
    NetDevSender *s = d.sender();
    give(s, std::vector<tick32_t>(74, now));
    net_dev_sender_handle_in_at(s, now - 1);
    net_dev_sender_collect_at(s, now);
    // One call of 64 takes 40: the other 24 wait in front of the 10 later ones.
    EXPECT_EQ(g_fake.send_calls, (std::vector<uint32_t>{64}));
    // 74 packets less the 40 accepted: 24 refused ones and 10 that were never offered. The refused
    // ones must return to the front, or packets 64 to 73 would overtake them.
    EXPECT_EQ(s->ready_packets_num, 34u);
    EXPECT_TRUE(net_dev_sender_is_valid(s));
    EXPECT_EQ(list_first_entry(&s->ready_packets, Packet, list)->send_hash, 40u);
    EXPECT_TRUE(s->send_timer.task.is_in_thread_tick_wheel);
    EXPECT_EQ(s->send_timer.task.node.val, now + 1);
    g_fake.accept_per_call = 64;
    // Does by hand what the timer armed for now + 1 would do. The remaining 34 fit into one call.
    net_dev_sender_send_at(s, now + 1);
    ASSERT_EQ(g_fake.sent_seq.size(), 74u);
    for (uint32_t i = 0; i < 74; i++) EXPECT_EQ(g_fake.sent_seq[i], i);
    EXPECT_EQ(s->ready_packets_num, 0u);
  });
}

// ---- Receivers ---------------------------------------------------------------------------

std::vector<uint8_t> good_ip_frame(uint32_t seq) {
  // The frame begins with the IPv4 header, as the IP layer expects; seq makes the frames differ.
  return make_ipv4_udp(inet_addr("10.1.0.1"), inet_addr("10.1.0.2"), 4000, 8888, seq, 32);
}

TEST(NetDevReceiverSwitch, PollsAfterCloseBatchesAndReturnsToEvents) {
  FakeDev d(NET_DEV_WAN, 1, NET_DEV_LAYER_IP);
  NetDevReceiver *r = &d.dev->receivers[0];
  // Lies far ahead of the current tick, so timers armed around t0 do not come due by themselves
  // while the test steps through the ticks.
  tick32_t t0 = update_get_now_tick() + 100000;
  on_worker_at(r->handle.worker_thread_id, [&] {
    g_fake.recv_script = {{good_ip_frame(1)}};
    net_dev_receiver_handle_at(r, t0);
    EXPECT_FALSE(event_signal_poll_switcher_is_poll(&r->in_switcher));
    g_fake.recv_script = {{good_ip_frame(2)}};
    // The second batch comes only 5 ticks after the first, which is close enough to switch to
    // polling; a single batch was not.
    net_dev_receiver_handle_at(r, t0 + 5);
    EXPECT_TRUE(event_signal_poll_switcher_is_poll(&r->in_switcher));
    EXPECT_EQ(r->in_timer.task.node.val, t0 + 6);
    // Quiet: polls every tick, leaves in the run 11 ticks after the last batch.
    for (tick32_t t = t0 + 6; t < t0 + 16; t++) {
      net_dev_receiver_handle_at(r, t);
      EXPECT_TRUE(event_signal_poll_switcher_is_poll(&r->in_switcher)) << t - t0;
    }
    uint32_t calls = g_fake.recv_calls;
    net_dev_receiver_handle_at(r, t0 + 16);
    EXPECT_FALSE(event_signal_poll_switcher_is_poll(&r->in_switcher));
    // The read after the switch picks up a frame that arrived between the last empty read and the
    // return to events, which might otherwise wait unnoticed.
    EXPECT_EQ(g_fake.recv_calls, calls + 2);  // the drain and the read after switching
  });
  EXPECT_EQ(g_channel.size(), 2u);
  std::lock_guard<std::mutex> l(g_channel.mu);
  for (auto &g : g_channel.got) EXPECT_EQ(g.link_id, 7u);
  g_channel.got.clear();
}

// A device that never runs dry (more offered than the data plane carries) must not keep the
// receiver's worker: one run reads a bounded number of batches and comes back next tick,
// so the other handles of that worker (the packet pool's return of freed packets among
// them) still run.  Nothing is lost: the rest is read by the following runs.
TEST(NetDevReceiverSwitch, FloodIsReadInBoundedRunsOneTickApart) {
  FakeDev d(NET_DEV_WAN, 1, NET_DEV_LAYER_IP);
  NetDevReceiver *r = &d.dev->receivers[0];
  const uint32_t max = NET_DEV_RECEIVER_RUN_BATCHES_MAX;
  // Two full runs and a short third one. The third makes 4 reads, so the count expected below
  // needs a limit of at least 4.
  const uint32_t batches = 2 * max + 3;
  tick32_t t0 = update_get_now_tick() + 100000;
  on_worker_at(r->handle.worker_thread_id, [&] {
    g_fake.recv_script.clear();
    for (uint32_t i = 0; i < batches; i++) g_fake.recv_script.push_back({good_ip_frame(2 * i), good_ip_frame(2 * i + 1)});
    uint32_t calls = g_fake.recv_calls;
    net_dev_receiver_handle_at(r, t0);
    // A run that hits the limit stops without an empty read, so it cannot know whether the device
    // is dry and has to come back.
    EXPECT_EQ(g_fake.recv_calls - calls, max);
    EXPECT_EQ(g_fake.recv_script.size(), batches - max);
    EXPECT_TRUE(event_signal_poll_switcher_is_poll(&r->in_switcher));
    EXPECT_EQ(r->in_timer.task.node.val, t0 + 1);
    net_dev_receiver_handle_at(r, t0 + 1);
    EXPECT_EQ(g_fake.recv_script.size(), batches - 2 * max);
    EXPECT_EQ(r->in_timer.task.node.val, t0 + 2);
    calls = g_fake.recv_calls;
    net_dev_receiver_handle_at(r, t0 + 2);
    EXPECT_EQ(g_fake.recv_calls - calls, 4u);  // the last three batches and the empty read
    EXPECT_TRUE(g_fake.recv_script.empty());
  });
  // Two frames per batch, all delivered: the limit delays frames but drops none.
  ASSERT_EQ(g_channel.size(), 2u * batches);
  std::lock_guard<std::mutex> l(g_channel.mu);
  g_channel.got.clear();
}

TEST(NetDevReceiverFraming, L2FramesAreCutToTheIPv4PacketAndChecked) {
  FakeDev d(NET_DEV_WAN, 1, NET_DEV_LAYER_L2);
  NetDevReceiver *r = &d.dev->receivers[0];
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  // 46-byte IPv4 packet in a 60-byte frame (padding).
  std::vector<uint8_t> padded = make_eth_ipv4_udp(mac, mac, inet_addr("10.1.0.1"), inet_addr("10.1.0.2"), 1, 2, 9, 18);
  // 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 18 of payload.
  ASSERT_EQ(padded.size(), 60u);
  std::vector<uint8_t> trailing = padded;
  // Ten bytes beyond the IPv4 packet, which the receiver has to cut off using the IPv4 total
  // length.
  trailing.resize(70, 0xEE);
  std::vector<uint8_t> short_frame = padded;
  // Leaves 36 bytes after the Ethernet header while the IPv4 header announces 46, so the frame is
  // dropped as truncated.
  short_frame.resize(50);
  std::vector<uint8_t> not_ipv4 = padded;
  // Byte 13 is the low byte of the EtherType: 0x0800 becomes 0x0806, which is ARP.
  not_ipv4[13] = 0x06;
  std::vector<uint8_t> bad_csum = padded;
  // Offset 10 in the IPv4 header is the first byte of its checksum.
  bad_csum[14 + 10] ^= 0xFF;
  std::vector<uint8_t> bad_udp_csum = padded;
  // 28 bytes into the IPv4 packet the UDP payload begins. One flipped bit there leaves the IPv4
  // header checksum right and breaks only the UDP one.
  bad_udp_csum[14 + 28] ^= 0x01;
  // Too short for an Ethernet and an IPv4 header together, which need 34 bytes.
  std::vector<uint8_t> tiny(20, 0);
  on_worker_at(r->handle.worker_thread_id, [&] {
    struct list_head l;
    INIT_LIST_HEAD(&l);
    for (auto *f : {&padded, &trailing, &short_frame, &not_ipv4, &bad_csum, &bad_udp_csum, &tiny}) {
      list_add_tail(&packet_with_frame(d.dev, *f)->list, &l);
    }
    net_dev_receiver_handle_in(r, &l);
  });
  std::lock_guard<std::mutex> lock(g_channel.mu);
  ASSERT_EQ(g_channel.got.size(), 2u);  // padded and trailing; the UDP checksum is checked
  for (auto &g : g_channel.got) {
    // The same lengths for both frames show that the 70-byte one was cut to 14 + 46.
    EXPECT_EQ(g.eth_len, 60u);
    EXPECT_EQ(g.ip_len, 46u);
    EXPECT_EQ(g.link_id, 7u);
  }
  g_channel.got.clear();
}

// ---- Updates ----------------------------------------------------------------------------

TEST(NetDevCore, UpdatesQueuedBeforeTheHandleRunAreAppliedInOrder) {
  FakeDev d(NET_DEV_WAN, 2);
  net_dev_update_tunnel_port(d.dev, PortRange{htons(8888), port_range_mask(16)});
  net_dev_update_tunnel_port(d.dev, PortRange{htons(8880), port_range_mask(12)});
  // Both wait behind one notification.
  EXPECT_EQ(d.dev->handle.i.load() & HANDLE_EVENTS_MASK, static_cast<uint32_t>(NET_DEV_UPDATE));
  // Only now can the worker process the pending event; one run has to apply both queued messages,
  // as there is no second notification.
  handle_run(&d.dev->handle);
  std::vector<PortRange> got;
  for (int i = 0; i < 5000 && got.size() < 2; i++) {
    // The log is copied on the worker that runs the device's handle, not read from the test thread
    // while updates may still be written. The number of rounds is bounded, so a lost update fails
    // the test instead of hanging it.
    on_worker_at(d.dev->handle.worker_thread_id, [&] { got = g_fake.updates; });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ntohs(got[0].port), 8888);
  EXPECT_EQ(ntohs(got[1].port), 8880);
  EXPECT_EQ(ntohs(got[1].mask), 0xFFF0);
}

// ---- Registration with the poll thread ----------------------------------------------------

TEST(NetDevReceiverRegistration, OnlyWorkingDescriptorsReachThePoller) {
  FakeDev d(NET_DEV_WAN, 2);
  d.dev->receivers[0].fd = -1;
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 1);
  d.dev->receivers[1].fd = efd;
  for (uint32_t i = 0; i < 2; i++) {
    // net_dev_receiver_run links the timer itself.
    list_del(&d.dev->receivers[i].in_timer.list);
    net_dev_receiver_run(&d.dev->receivers[i]);
  }
  EXPECT_FALSE(d.dev->receivers[0].is_poll_registered);
  EXPECT_TRUE(d.dev->receivers[1].is_poll_registered);
  PollFD invalid{-1, &d.dev->receivers[0], net_dev_receiver_recv_event_handle};
  // The poller itself also refuses a descriptor of -1, apart from the check in the receiver.
  EXPECT_EQ(poll_thread_add(&g_net_dev_recv_poll_thread, &invalid), -1);
  // The device goes first, while the registered descriptor is still open; closing it earlier could
  // leave the poller with a stale or reused number.
  net_dev_delete(d.dev);
  d.dev = nullptr;
  close(efd);
}

// ---- Flow-controller marks ------------------------------------------------------------------

TEST(NetDevSenderPacing, SentPacketsReleaseTheirFlowControllerMarks) {
  // One controller serves both rounds, so it has to outlive both devices and all packets marked
  // with it.
  FlowController2 fc;
  FlowController2Config fcc{{400}};
  on_worker([&] { flow_controller2_construct(&fc, &fcc); });
  for (NetDevTopology topology : {NET_DEV_WAN, NET_DEV_TUN}) {
    FakeDev d(topology);
    tick32_t now = 600000;
    Packet *common = nullptr, *feedback = nullptr;
    d.on_sender([&] {
      struct list_head l;
      INIT_LIST_HEAD(&l);
      for (TunnelMsgType type : {TUNNEL_MSG_TYPE_COMMON, static_cast<TunnelMsgType>(TUNNEL_MSG_TYPE_COMMON + 1)}) {
        Packet *p = packet_new();
        p->tunnel_msg_type = type;
        p->expected_send_tick_100us = now;
        // The mark ties the packet to the controller until the sender releases it; the reference
        // kept from packet_shallow_copy lets the test look at the mark after the sender is done
        // with the packet.
        packet_set_flow_controller(p, &fc);
        (type == TUNNEL_MSG_TYPE_COMMON ? common : feedback) = packet_shallow_copy(p);
        list_add_tail(&p->list, &l);
      }
      net_dev_sender_in(d.sender(), &l);
      net_dev_sender_handle_in_at(d.sender(), now);
      net_dev_sender_collect_at(d.sender(), now);
      EXPECT_EQ(g_fake.sent_seq.size(), 2u);
      // WAN: only the COMMON packet's mark goes; LAN side: every packet's.
      EXPECT_EQ(common->flow_controller, nullptr);
      // On the WAN side the mark of the other message type stays in place after sending and is
      // still there when the test deletes its reference.
      EXPECT_EQ(feedback->flow_controller, topology == NET_DEV_WAN ? &fc : nullptr);
      packet_delete(common);
      packet_delete(feedback);
    });
  }
  // By now the loop has destroyed each device at the end of its round and deleted the kept
  // references.
  flow_controller2_destruct(&fc);
}

}  // namespace
