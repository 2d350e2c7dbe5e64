// The receive half with hand-made messages and explicit ticks: group contexts, answers,
// late and repeated messages, version switch; and the group's matching of reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Tunnel/TunnelGroup.h"
#include "Tunnel/tests/tunnel_test_util.h"

namespace {

using namespace tunnel_test;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PoolEnv(false));

const TunnelNetInfoLink kLinks[1] = {{"wan0", 3, NET_DEV_LAYER_IP}};

struct Capture {
  std::vector<GroupRecvInfo> reports;
  std::vector<uint32_t> local_seqs;
  std::vector<uint32_t> backlog_drop_seqs;  // delivered as drop notices
};
Capture* g_cap = nullptr;

void capture_send(void*, struct list_head* packets) {
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    char err[TUNNEL_MSG_ERROR_STR_LEN];
    Packet* q = packet_copy(p);
    q->tunnel_msg_len = tunnel_msg_hdr_get_len(q->tunnel_msg_hdr);
    if (packet_parse_check_is_valid(q, err) && q->tunnel_msg_type == TUNNEL_MSG_TYPE_GROUP_RECV) {
      g_cap->reports.push_back(group_recv_info_from_msg(q));
    }
    packet_delete(q);
    packet_delete(p);
  }
}
void capture_local(void*, struct list_head* packets, uint32_t) {
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    g_cap->local_seqs.push_back(common_msg_hdr_get_seq(p->common_msg_hdr));
    if (p->is_backlog_drop) g_cap->backlog_drop_seqs.push_back(common_msg_hdr_get_seq(p->common_msg_hdr));
    packet_delete(p);
  }
}

struct Rx {
  TunnelEnv env{};
  TunnelNetDev dev{nullptr, capture_send, 1};
  Capture cap;
  Tunnel* t = nullptr;
  explicit Rx(GroupSendMsgVer ver = GROUP_SEND_MSG_V1) {
    g_cap = &cap;
    env.dev_id = 2;
    env.tunnel = TunnelConfigInfo{0, false, false, 10, 100};
    env.msg_ver = MsgVerConfigInfo{TUNNEL_MSG_V0, ver, group_recv_msg_ver_from_send(ver)};
    env.lines_num = 1;
    env.links = kLinks;
    env.links_num = 1;
    env.port = htons(8888);
    env.net_devs[0] = &dev;
    env.deliver_local = capture_local;
    TunnelConfig c{};
    c.key = {2, 1, 0};
    c.role = TUNNEL_ROLE_CLIENT;
    c.group = &env;
    c.env = &env;
    snprintf(c.peer_addr.address, sizeof(c.peer_addr.address), "10.0.0.1");
    c.peer_addr.port = htons(8888);
    set_now(1000);
    t = tunnel_new(&c);
    TunnelNetInfoMsg* msgs[] = {tunnel_net_info_msg_new_from_src_ip(inet_addr("10.0.0.2")),
                                tunnel_net_info_msg_new_from_dst_ip(inet_addr("10.0.0.1"))};
    for (TunnelNetInfoMsg* m : msgs) {
      tunnel_net_info_handle_msg(&t->recv.net_info, m);
      tunnel_net_info_msg_delete(m);
    }
  }
  ~Rx() { tunnel_delete(t); }

  // A message from device 1 sent at tick `sent`, received now.
  Packet* common(wrap16_t group, uint32_t id, uint32_t seq, tick32_t sent) {
    Packet* p = packet_new();
    p->tunnel_msg_type = TUNNEL_MSG_TYPE_COMMON;
    p->tunnel_msg_len = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + 50;
    p->tunnel_id = 0;
    memset(p->tunnel_msg_hdr, 0, p->tunnel_msg_len);
    tunnel_msg_hdr_fill(p->tunnel_msg_hdr, TUNNEL_MSG_TYPE_COMMON, p->tunnel_msg_len, 0, 0, 1, sent);
    auto* c = reinterpret_cast<CommonMsgHdr*>(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN);
    common_msg_hdr_set_src_dev_id(c, 1);
    common_msg_hdr_set_dst_dev_id(c, 2);
    common_msg_hdr_set_group_id(c, group);
    common_msg_hdr_set_common_id(c, id);
    common_msg_hdr_set_is_bypass_fec(c, 1);
    common_msg_hdr_set_seq(c, seq);
    return p;
  }
  Packet* group_send(wrap16_t group, uint32_t common_num, uint32_t common_bytes, tick32_t sent,
                     GroupSendMsgVer ver = GROUP_SEND_MSG_V1) {
    Packet* p = packet_new();
    p->tunnel_msg_len = group_send_msg_len(ver);
    memset(p->tunnel_msg_hdr, 0, p->tunnel_msg_len);
    tunnel_msg_hdr_fill(p->tunnel_msg_hdr, TUNNEL_MSG_TYPE_GROUP_SEND, p->tunnel_msg_len, 0, ver, 1, sent);
    GroupSendInfo info{};
    info.group_id = group;
    info.common_num = static_cast<uint8_t>(common_num);
    info.common_bytes = common_bytes;
    group_send_msg_write(reinterpret_cast<uint8_t*>(p->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN, ver, &info);
    return p;
  }
  void in(std::vector<Packet*> packets, tick32_t now) {
    set_now(now);
    for (Packet* p : packets) {
      p->recv_tick_100us = now;
      p->ip_len = p->tunnel_msg_len + 28;
      list_add_tail(&p->list, &t->recv.in_packets);
    }
    tunnel_recv_handle_events(&t->recv, TUNNEL_RECV_IN);
  }
};

const uint32_t kCommonBytes = TUNNEL_MSG_HDR_LEN + COMMON_MSG_HDR_LEN + 50 + 28;

TEST(TunnelRecv, ContextsAnswersAndLateMessages) {
  on_worker([] {
    Rx rx;
    // Group 0x0005 on a fresh tunnel opens context 5 without answering 0xFFF5.
    rx.in({rx.common(5, 0, 100, 900), rx.common(5, 1, 101, 900)}, 1000);
    EXPECT_TRUE(rx.cap.reports.empty());
    EXPECT_EQ(rx.cap.local_seqs.size(), 2u);
    // Its GROUP_SEND completes it: answered once, with the counts.
    rx.in({rx.group_send(5, 2, 2 * kCommonBytes, 901)}, 1001);
    ASSERT_EQ(rx.cap.reports.size(), 1u);
    EXPECT_EQ(rx.cap.reports[0].group_id, 5u);
    EXPECT_EQ(rx.cap.reports[0].common_num, 2u);
    EXPECT_EQ(rx.cap.reports[0].delay_tick, 1);
    // A late message of the answered group is dropped.
    rx.in({rx.common(5, 1, 101, 900)}, 1002);
    EXPECT_EQ(rx.cap.local_seqs.size(), 2u);
    // An empty group is answered at once with zero counts.
    rx.in({rx.group_send(6, 0, 0, 950)}, 1003);
    ASSERT_EQ(rx.cap.reports.size(), 2u);
    EXPECT_EQ(rx.cap.reports[1].common_num, 0u);
    // A repeated COMMON id is delivered once.
    rx.in({rx.common(7, 0, 200, 960), rx.common(7, 0, 200, 960)}, 1004);
    EXPECT_EQ(rx.cap.local_seqs.size(), 3u);
    // A COMMON id at or above the announced count is refused.
    rx.in({rx.group_send(8, 1, 2 * kCommonBytes, 970), rx.common(8, 1, 300, 970)}, 1005);
    EXPECT_EQ(rx.t->recv.invalid_num, 1u);
  });
}

// A COMMON message refused for backlog goes on to the endpoint as a drop notice (its
// number was given at the sender, so the reorder module must not wait for it); it is not
// accounted to its group, which therefore counts it missing.
TEST(TunnelRecv, BacklogDropGoesOnAsANotice) {
  FlowController2 fc;
  FlowController2Config fc_config{{400}};
  on_worker([&] { flow_controller2_construct(&fc, &fc_config); });
  on_worker([&] {
    FlowController2Slot* slot = &fc.slots[tls_pool_thread_id];
    Rx rx;
    rx.env.down_flow_controller = &fc;
    slot->packets_num = 1000;  // far past the window of 128: always a backlog
    slot->window_size = 128;
    rx.in({rx.common(5, 0, 100, 900)}, 1000);
    EXPECT_EQ(rx.cap.local_seqs, std::vector<uint32_t>{100});
    EXPECT_EQ(rx.cap.backlog_drop_seqs, std::vector<uint32_t>{100});
    EXPECT_EQ(rx.t->recv.backlog_num, 1u);
    slot->packets_num = 0;
    rx.in({rx.common(5, 1, 101, 900), rx.group_send(5, 2, 2 * kCommonBytes, 901)}, 1001);
    EXPECT_EQ(rx.cap.local_seqs, (std::vector<uint32_t>{100, 101}));
    EXPECT_EQ(rx.cap.backlog_drop_seqs.size(), 1u);
    EXPECT_TRUE(rx.cap.reports.empty());  // one of two announced is missing
    EXPECT_EQ(rx.t->recv.recv_contexts[5].recv_info.common_num, 1u);
  });
  flow_controller2_destruct(&fc);
}

// Opening group g answers an older group with its GROUP_SEND after 100 silent ticks, not 99.
TEST(TunnelRecv, OpeningAGroupAnswersSilentOlderOnes) {
  on_worker([] {
    for (uint32_t silence : {99u, 100u}) {
      Rx rx;
      rx.in({rx.common(10, 0, 1, 0), rx.group_send(10, 2, 2 * kCommonBytes, 0)}, 2000);  // one of two missing
      EXPECT_TRUE(rx.cap.reports.empty());
      rx.in({rx.common(13, 0, 2, 0)}, 2000 + silence);
      EXPECT_EQ(rx.cap.reports.size(), silence == 100 ? 1u : 0u) << silence;
    }
  });
}

TEST(TunnelRecv, VersionOneGroupSendSwitchesBothVersions) {
  on_worker([] {
    Rx rx(GROUP_SEND_MSG_V0);
    EXPECT_EQ(rx.t->group_recv_msg_ver.load(), GROUP_RECV_MSG_V0);
    rx.in({rx.group_send(3, 0, 0, 5, GROUP_SEND_MSG_V1)}, 10);
    EXPECT_EQ(rx.t->group_send_msg_ver.load(), GROUP_SEND_MSG_V1);
    EXPECT_EQ(rx.t->group_recv_msg_ver.load(), GROUP_RECV_MSG_V1);
    ASSERT_EQ(rx.cap.reports.size(), 1u);
  });
}

// The group's matching of a report against the kept GROUP_SEND messages.
TEST(TunnelRecv, GroupMatchesReportsInOrder) {
  on_worker([] {
    TunnelEnv env = sink_env(1, kLinks);
    TunnelGroupConfig c{{1, 2}, {TUNNEL_GROUP_LINK_DIFF, 1000, 1000}, &env, false, nullptr,
                        [](void*, Tunnel*, struct list_head* l) { packet_delete_list(l); }, nullptr};
    TunnelGroup* g = tunnel_group_new(&c);
    TunnelAddArg a{};
    a.key = {1, 2, 0};
    a.role = TUNNEL_ROLE_SERVER;
    set_now(1000);
    tunnel_group_add_impl(g, &a);
    Tunnel* t = g->tunnels[0];
    // Four idle groups closed by the timeout, one maximum group time (1000 ticks) apart.
    std::vector<wrap16_t> ids;
    std::vector<tick32_t> ticks;
    for (int i = 0; i < 4; i++) {
      set_now(1000 + 1000 + 1000 * i);
      tunnel_send_handle_events(&t->send, TUNNEL_SEND_GROUP_TIMEOUT, nullptr);
    }
    struct list_head kept;
    INIT_LIST_HEAD(&kept);
    tunnel_send_take_group_send_msgs(&t->send, &kept);
    struct list_head* pos;
    list_for_each(pos, &kept) {
      Packet* gs = container_of(pos, Packet, group_send_msg_list);
      ids.push_back(packet_group_send_msg_group_id(gs));
      ticks.push_back(tunnel_msg_hdr_get_send_tick_100us(gs->tunnel_msg_hdr));
    }
    list_splice_tail_init(&kept, &t->group_send_msgs);
    ASSERT_EQ(ids.size(), 4u);
    auto report = [&](uint32_t k, uint32_t delay, tick32_t at) {
      Packet* r = packet_new();
      r->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_RECV;
      r->tunnel_msg_type_ver = GROUP_RECV_MSG_V1;
      r->tunnel_msg_len = group_recv_msg_len(GROUP_RECV_MSG_V1, 0);
      memset(r->tunnel_msg_hdr, 0, r->tunnel_msg_len);
      packet_fill_tunnel_msg_hdr(r, 2);
      GroupRecvInfo info{};
      info.group_id = ids[k];
      info.last_send_tick = ticks[k];
      info.delay_tick = delay;
      group_recv_msg_v1_write(
          reinterpret_cast<GroupRecvMsgV1*>(reinterpret_cast<uint8_t*>(r->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN), &info);
      char err[TUNNEL_MSG_ERROR_STR_LEN];
      EXPECT_TRUE(packet_parse_check_is_valid(r, err)) << err;
      r->recv_tick_100us = at;
      set_now(at);
      tunnel_group_in_group_recv_msg_impl(g, t, r);
      packet_delete(r);
    };
    auto oldest = [&] { return packet_group_send_msg_group_id(container_of(t->group_send_msgs.next, Packet, group_send_msg_list)); };
    // A report whose delay exceeds its RTT is ignored.
    report(0, 50, ticks[0] + 40);
    EXPECT_FALSE(t->is_sendable);
    // The oldest kept one matches and stays until the next report.
    report(0, 5, ticks[0] + 40);
    EXPECT_TRUE(t->is_sendable);
    EXPECT_EQ(t->rtt_us, 3500u);
    EXPECT_EQ(oldest(), ids[0]);
    // The next group drops the oldest.
    report(1, 5, ticks[1] + 40);
    EXPECT_EQ(oldest(), ids[1]);
    // Two ahead drops both older ones ("out of order").
    report(3, 5, ticks[3] + 40);
    EXPECT_EQ(oldest(), ids[3]);
    // An id older than every kept one is out of range and changes nothing.
    uint32_t rtt = t->rtt_us;
    report(1, 0, ticks[3] + 100);
    EXPECT_EQ(t->rtt_us, rtt);
    tunnel_group_delete(g);
  });
}

}  // namespace

namespace {

// A group with one tunnel whose groups are closed by hand and answered by made-up reports.
struct ProbeFix {
  TunnelEnv env = sink_env(1, kLinks);
  TunnelGroup* g = nullptr;
  Tunnel* t = nullptr;
  tick32_t now = 1000;
  ProbeFix() {
    env.tunnel.enable_bandwidth_probe = true;
    TunnelGroupConfig c{{1, 2}, {TUNNEL_GROUP_LINK_DIFF, 1000, 500}, &env, false, nullptr,
                        [](void*, Tunnel*, struct list_head* l) { packet_delete_list(l); }, nullptr};
    g = tunnel_group_new(&c);
    TunnelAddArg a{};
    a.key = {1, 2, 0};
    a.role = TUNNEL_ROLE_SERVER;
    set_now(now);
    tunnel_group_add_impl(g, &a);
    t = g->tunnels[0];
  }
  ~ProbeFix() { tunnel_group_delete(g); }
  // Sends a group of n COMMON messages of 1000 bytes; returns its GROUP_SEND's id and tick.
  uint32_t last_send_speed = 0;
  std::pair<wrap16_t, tick32_t> group(uint32_t n) {
    now += 1001;  // past the maximum group time: the timeout closes the group if its size does not
    set_now(now);
    struct list_head batch;
    INIT_LIST_HEAD(&batch);
    for (uint32_t i = 0; i < n; i++) {
      Packet* p = packet_new();
      p->tunnel_msg_len = 1000;
      list_add_tail(&p->list, &batch);
    }
    tunnel_send_handle_events(&t->send, TUNNEL_SEND_IN | TUNNEL_SEND_GROUP_TIMEOUT, &batch);
    struct list_head kept;
    INIT_LIST_HEAD(&kept);
    tunnel_send_take_group_send_msgs(&t->send, &kept);
    EXPECT_FALSE(list_empty(&kept));
    Packet* gs = container_of(kept.prev, Packet, group_send_msg_list);
    std::pair<wrap16_t, tick32_t> r{packet_group_send_msg_group_id(gs),
                                    tunnel_msg_hdr_get_send_tick_100us(gs->tunnel_msg_hdr)};
    last_send_speed = group_send_info_from_msg(gs).speed;
    list_splice_tail_init(&kept, &t->group_send_msgs);
    return r;
  }
  // Its report: `got` of the messages arrived, the COMMON messages at `rate`, everything at
  // `recv_speed` (0: the rate it was sent, so the tunnel does not look busy), `rtt` ticks of
  // RTT.
  void report(std::pair<wrap16_t, tick32_t> gs, uint32_t got, uint32_t rate, uint32_t recv_speed = 0,
              uint32_t rtt = 40) {
    Packet* r = packet_new();
    r->tunnel_msg_type = TUNNEL_MSG_TYPE_GROUP_RECV;
    r->tunnel_msg_type_ver = GROUP_RECV_MSG_V1;
    r->tunnel_msg_len = group_recv_msg_len(GROUP_RECV_MSG_V1, 0);
    memset(r->tunnel_msg_hdr, 0, r->tunnel_msg_len);
    packet_fill_tunnel_msg_hdr(r, 2);
    GroupRecvInfo info{};
    info.group_id = gs.first;
    info.last_send_tick = gs.second;
    info.common_num = static_cast<uint8_t>(got);
    info.common_bytes = got * 1028;
    info.common_speed = rate;
    info.speed = recv_speed != 0 ? recv_speed : last_send_speed;
    group_recv_msg_v1_write(
        reinterpret_cast<GroupRecvMsgV1*>(reinterpret_cast<uint8_t*>(r->tunnel_msg_hdr) + TUNNEL_MSG_HDR_LEN), &info);
    char err[TUNNEL_MSG_ERROR_STR_LEN];
    EXPECT_TRUE(packet_parse_check_is_valid(r, err)) << err;
    r->recv_tick_100us = gs.second + rtt;
    now = gs.second + rtt;
    set_now(now);
    tunnel_group_in_group_recv_msg_impl(g, t, r);
    packet_delete(r);
  }
};

TEST(TunnelProbe, ShortGroupsLimitTheSpeedAndRelaxWhenMoreGetsThrough) {
  on_worker([] {
    ProbeFix f;
    f.report(f.group(10), 10, 1000000);  // complete: sendable, no probing
    EXPECT_EQ(f.t->probe_mode, TUNNEL_BANDWIDTH_PROBE_RELAX);
    EXPECT_EQ(f.t->send_speed_limit, TUNNEL_SPEED_LIMIT_MAX);
    // A short group starts probing: parity on (50 per mille), the limit at what got through.
    f.report(f.group(10), 8, 1000000);
    EXPECT_EQ(f.t->probe_mode, TUNNEL_BANDWIDTH_PROBE_STRICT);
    EXPECT_EQ(tunnel_send_loss_pm(f.t), 50u);
    EXPECT_EQ(f.t->expected_speed, 1000000u);
    EXPECT_EQ(f.t->send_speed_limit, 1000000u * 1000 / 950);
    // Short again: down by the missing bytes per RTT (RTT taken as at least 100 ms).
    f.report(f.group(10), 8, 900000);
    EXPECT_EQ(f.t->expected_speed, 1000000u - 2 * 1028 * 10);
    // Many short groups: at most half per report, never below the smallest limit.
    uint32_t before = f.t->expected_speed;
    f.report(f.group(200), 1, 900000);
    EXPECT_GE(f.t->expected_speed, before / 2);
    for (int i = 0; i < 40; i++) f.report(f.group(200), 1, 900000);
    EXPECT_EQ(f.t->expected_speed, TUNNEL_SPEED_LIMIT_MIN);
    EXPECT_GE(f.t->send_speed_limit, TUNNEL_SPEED_LIMIT_MIN);
    // A complete group received well above the expected speed: back to RELAX.
    f.report(f.group(10), 10, 5000000);
    EXPECT_EQ(f.t->probe_mode, TUNNEL_BANDWIDTH_PROBE_RELAX);
    EXPECT_EQ(f.t->send_speed_limit, TUNNEL_SPEED_LIMIT_MAX);
    EXPECT_EQ(tunnel_send_loss_pm(f.t), 0u);
  });
}

TEST(TunnelProbe, LossEstimateStaysBelowTheClassThatTurnsParityOff) {
  on_worker([] {
    ProbeFix f;
    f.report(f.group(10), 10, 1000000);
    tunnel_send_loss_pm_set(f.t, 290);  // the next group is sent at 290 per mille
    f.report(f.group(10), 8, 1000000);
    EXPECT_EQ(tunnel_send_loss_pm(f.t), TUNNEL_PROBE_LOSS_PM_MAX);  // not 326: that class has no parity
    EXPECT_NE(u32_to_fec_loss_pm(tunnel_send_loss_pm(f.t)), FEC_LOSS_PM_MAX);
  });
}

// A busy tunnel (received at half the rate it sends, at least expected_speed) enters STRICT
// without loss only while RTT x expected_speed stays below 1.4e9 x the COMMON count of one
// expected group at 50 per mille (fewer than 1400 bytes in flight per message of it).
TEST(TunnelProbe, BusyTunnelEntersStrictOnlyWithinOneGroupInFlight) {
  on_worker([] {
    const uint64_t limit = 1400000000ull * fec_get_expected_common_num_inf_by_loss_pm(u32_to_fec_loss_pm(50));
    struct Case {
      const char* name;
      double in_flight;  // RTT x expected_speed against the limit
      bool strict;
    };
    for (const Case& c : {Case{"a quarter of the limit", 0.25, true}, Case{"just below", 0.9, true},
                          Case{"just above", 1.1, false}, Case{"four times", 4.0, false}}) {
      SCOPED_TRACE(c.name);
      ProbeFix f;
      f.report(f.group(10), 10, 1000000);  // sendable, not busy
      ASSERT_EQ(f.t->probe_mode, TUNNEL_BANDWIDTH_PROBE_RELAX);
      auto gs = f.group(10);
      uint32_t send = f.last_send_speed;
      ASSERT_GE(send, 16384u);
      // expected_speed at the send rate; the RTT that puts RTT x expected_speed at the case.
      f.t->expected_speed = send;
      auto rtt_ticks = static_cast<uint32_t>(c.in_flight * static_cast<double>(limit) / send / 100.0);
      ASSERT_GT(rtt_ticks, 0u);
      f.report(gs, 10, 1000000, send / 2, rtt_ticks);
      EXPECT_GE(f.t->busy, 0.8);
      EXPECT_EQ(f.t->probe_mode, c.strict ? TUNNEL_BANDWIDTH_PROBE_STRICT : TUNNEL_BANDWIDTH_PROBE_RELAX)
          << "rtt_us " << f.t->rtt_us << ", expected_speed " << send;
    }
  });
}

}  // namespace
