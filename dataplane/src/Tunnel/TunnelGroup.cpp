/*
 * Spreads the packets for one peer over the tunnels that lead to it and keeps the byte weights
 * that set each tunnel's share. A tunnel joins sendable_tunnel_nodes once a GROUP_RECV report
 * matches one of its GROUP_SEND messages, and leaves when nothing was received from it for the
 * timeout. An accepted report refreshes the tunnel's RTT and rates, then runs the bandwidth probe
 * if enabled, then the weights. tunnel_group_spread works through pointers into the node array, so
 * a change of the nodes must bump ag_tunnel_nodes_flag to have them rebuilt.
 */
#include "Tunnel/TunnelGroup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelModStatus.h"
#include "common/Packet.h"
#include "common/log.h"
#include "common/net_utils.h"

namespace {

// Scales are budgets in these bytes, so a message counts with its IP and UDP overhead.
uint32_t msg_size(const Packet* p) { return p->tunnel_msg_len + TUNNEL_MSG_IP_UDP_OVERHEAD; }

Packet* gs_of(struct list_head* l) { return container_of(l, Packet, group_send_msg_list); }
wrap16_t gs_id(struct list_head* l) { return packet_group_send_msg_group_id(gs_of(l)); }
tick32_t gs_tick(struct list_head* l) { return tunnel_msg_hdr_get_send_tick_100us(gs_of(l)->tunnel_msg_hdr); }

void gs_drop_first(Tunnel* t) {
  struct list_head* l = t->group_send_msgs.next;
  list_del(l);
  packet_delete(gs_of(l));
}

void take_group_send_msgs(Tunnel* t) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  tunnel_send_take_group_send_msgs(&t->send, &list);
  // Appending keeps the list in sending order: the oldest group is at next, the newest at prev.
  // The report matching and the overdue test depend on it.
  list_splice_tail_init(&list, &t->group_send_msgs);
}

void set_group_sendable(TunnelGroup* g) {
  bool v = g->sendable_tunnel_nodes_num > 0;
  // The exchange returns the former value, so the log and the status post happen only on a real
  // change.
  bool old = g->is_sendable.exchange(v, std::memory_order_acq_rel);
  if (old != v) {
    LOG_NOTICE("%s set is_sendable: is_sendable %u->%u", g->name, old, v);
    if (g->config.enable_status) tunnel_mod_status_post_update_peer_is_sendable(g->key, v);
  }
}

// If every node stands at scale 0, spreading would have nobody to choose, so all go back to the
// default. One node above 0 is enough to leave the scales alone.
void ensure_some_scale(TunnelGroup* g) {
  for (uint32_t i = 0; i < g->sendable_tunnel_nodes_num; i++) {
    if (g->sendable_tunnel_nodes[i].scale != 0) return;
  }
  for (uint32_t i = 0; i < g->sendable_tunnel_nodes_num; i++) g->sendable_tunnel_nodes[i].scale = TUNNEL_GROUP_SCALE_DEFAULT;
}

void remove_node(TunnelGroup* g, uint32_t i) {
  // Packets still on the node are freed, because the shift below overwrites it.
  TunnelNode* n = &g->sendable_tunnel_nodes[i];
  packet_delete_list(&n->packets);
  for (uint32_t k = i + 1; k < g->sendable_tunnel_nodes_num; k++) {
    TunnelNode* to = &g->sendable_tunnel_nodes[k - 1];
    *to = g->sendable_tunnel_nodes[k];
    // A copied list head would still point at the slot it came from, so it is made empty again at
    // its new address.
    INIT_LIST_HEAD(&to->packets);  // nodes hold packets only within one spreading pass
  }
  g->sendable_tunnel_nodes_num--;
  ensure_some_scale(g);
  // The shift moved nodes to other slots, so the pointers in ag_tunnel_nodes are stale until the
  // next spread rebuilds them.
  g->ag_tunnel_nodes_flag++;
}

bool add_allowed(TunnelGroup* g, tick32_t now) {
  if (g->tunnels_num >= TUNNEL_GROUP_TUNNELS_MAX) return false;
  // A window of 10000 ticks (1 s) that opens with its first request. A slot is spent before the
  // tunnel is built, so a failed tunnel_new counts too.
  if (static_cast<int32_t>(now - g->add_window_tick) >= 10000 || g->add_window_num == 0) {
    g->add_window_tick = now;
    g->add_window_num = 0;
  }
  if (g->add_window_num >= TUNNEL_GROUP_ADD_PER_SEC) return false;
  g->add_window_num++;
  return true;
}

double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

uint32_t clamp_speed(uint64_t v) {
  return static_cast<uint32_t>(v < TUNNEL_SPEED_LIMIT_MIN ? TUNNEL_SPEED_LIMIT_MIN
                                                          : (v > TUNNEL_SPEED_LIMIT_MAX ? TUNNEL_SPEED_LIMIT_MAX : v));
}

const char* probe_mode_name(TunnelBandwidthProbeMode m) { return m == TUNNEL_BANDWIDTH_PROBE_STRICT ? "STRICT" : "RELAX"; }

// The speed limit that lets expected_speed through at the loss estimate's parity.
void probe_set_limit(Tunnel* t, uint32_t loss_pm) {
  // The limit covers data and parity together: 950000 bytes/s at 50 per mille loss need 950000 *
  // 1000 / 950 = 1000000. Capping the loss at 999 keeps the divisor at 1 or more.
  uint64_t limit = uint64_t{t->expected_speed} * 1000 / (1000 - std::min<uint32_t>(loss_pm, 999));
  tunnel_send_speed_limit_set(t, clamp_speed(limit));
}

// Whether the bytes in flight at expected_speed over one RTT stay below one expected group
// at 50 per mille loss: RTT (us) x expected_speed (bytes/s) < 1.4e9 x that group's COMMON
// count, i.e. fewer than 1400 bytes in flight per message of the group.  Only such a busy
// link enters strict probing without loss.  64-bit products.
bool bdp_within_probe_group(uint32_t rtt_us, uint32_t expected_speed) {
  // Computed once, as it depends on constants alone. Example: an RTT of 20000 us at 1000000
  // bytes/s gives 2e10, which is below 1.4e9 x group from a group of 15 messages on.
  static const uint64_t group = fec_get_expected_common_num_inf_by_loss_pm(u32_to_fec_loss_pm(50));
  return uint64_t{rtt_us} * expected_speed < 1400000000ull * group;
}

// Bandwidth probe.  The order of its tests, as this code takes them:
// 1. A short group (received + rebuilt below sent): in RELAX, probing starts: the loss
//    estimate rises (50 per mille less 5% of itself, capped at TUNNEL_PROBE_LOSS_PM_MAX, the
//    top class that still encodes), the mode becomes STRICT with expected_speed = the rate
//    the peer received and try_relax_speed a quarter above it.  In STRICT, expected_speed
//    drops by the missing bytes per RTT (RTT taken within 100 ms .. 1 s), by at most half,
//    and the speed limit follows it.
// 2. A complete group in STRICT: a received rate above expected_speed raises it; reaching
//    try_relax_speed returns to RELAX (no limit, loss at its base).
// 3. Probe parity that went unused for 10000 ticks (1 s) of complete groups ends probe
//    encoding: the loss estimate returns to its base.
// 4. A busy tunnel (busy >= 0.8, sending at least expected_speed, and RTT x expected_speed
//    within the bytes of one expected group at 50 per mille, see bdp_within_probe_group) or
//    one whose cache would take 1000 ticks or more to drain enters STRICT without loss.
void probe(TunnelGroup* g, Tunnel* t, const GroupSendInfo& send, const GroupRecvInfo& info, const Packet* gs,
           tick32_t now) {
  (void)g;
  // The loss values come from the GROUP_SEND packet, so they are those the group was sent with and
  // not the tunnel's present ones.
  uint32_t loss = gs->loss_pm;
  uint32_t base = gs->base_loss_pm;
  uint32_t got = uint32_t{info.common_num} + info.decode_num;
  uint32_t received_rate = t->delay_recv_decode_common_speed;
  if (got < send.common_num) {
    if (t->probe_mode == TUNNEL_BANDWIDTH_PROBE_RELAX) {
      // Adds 5% loss on top of the present estimate as an independent loss: 0 becomes 50, and 100
      // becomes 100 + 50 - 5 = 145, before the cap.
      uint32_t raised = std::min<uint32_t>(loss + 50 - loss * 50 / 1000, TUNNEL_PROBE_LOSS_PM_MAX);
      LOG_NOTICE("%s probe set is_probe_encode: mode %s, is_probe_encode %u->%u, loss_pm %u", t->name,
                 probe_mode_name(t->probe_mode), t->is_probe_encode, 1u, raised);
      t->is_probe_encode = true;
      t->is_try_not_probe_encode = false;
      tunnel_send_loss_pm_set(t, raised);
      t->expected_speed = clamp_speed(received_rate);
      t->try_relax_speed = clamp_speed(uint64_t{t->expected_speed} + t->expected_speed / 4);
      t->probe_mode = TUNNEL_BANDWIDTH_PROBE_STRICT;
      probe_set_limit(t, raised);
      char a[BYTES_PER_SEC_STR_SIZE], b[BYTES_PER_SEC_STR_SIZE];
      LOG_NOTICE("%s probe set mode: mode %s->%s, expected_speed %s, send_speed_limit %s, loss_pm %u", t->name, "RELAX",
                 "STRICT", bytes_per_sec_to_str(t->expected_speed, a), bytes_per_sec_to_str(t->send_speed_limit, b),
                 raised);
      return;
    }
    // The comparison guards the unsigned subtraction: if the counted bytes reach the sent bytes,
    // nothing is missing.
    uint64_t missing = send.common_bytes > info.common_bytes + uint64_t{info.decode_bytes}
                           ? send.common_bytes - info.common_bytes - uint64_t{info.decode_bytes}
                           : 0;
    uint64_t rtt_us = std::clamp<uint64_t>(t->rtt_us, 100000, 1000000);
    // Example: 14000 missing bytes at an RTT of 200 ms make 70000 bytes/s. With expected_speed at
    // 100000 the cut is held to half, 50000; the result then still passes clamp_speed.
    uint64_t cut = std::min<uint64_t>(missing * 1000000 / rtt_us, t->expected_speed / 2);
    uint32_t old = t->expected_speed;
    t->expected_speed = clamp_speed(uint64_t{t->expected_speed} - cut);
    uint32_t now_loss = tunnel_send_loss_pm(t);
    probe_set_limit(t, now_loss);
    char a[BYTES_PER_SEC_STR_SIZE], b[BYTES_PER_SEC_STR_SIZE], c[BYTES_PER_SEC_STR_SIZE];
    LOG_NOTICE("%s probe decrease expected_speed: mode %s, expected_speed %s->%s, send_speed_limit %s, loss_pm %u",
               t->name, probe_mode_name(t->probe_mode), bytes_per_sec_to_str(old, a),
               bytes_per_sec_to_str(t->expected_speed, b), bytes_per_sec_to_str(t->send_speed_limit, c), now_loss);
    return;
  }
  // From here on the group is complete, since the short case has returned. A received rate at or
  // below expected_speed changes nothing, so the estimate grows only by what the peer really got.
  if (t->probe_mode == TUNNEL_BANDWIDTH_PROBE_STRICT && received_rate > t->expected_speed) {
    uint32_t old = t->expected_speed;
    t->expected_speed = clamp_speed(received_rate);
    char a[BYTES_PER_SEC_STR_SIZE], b[BYTES_PER_SEC_STR_SIZE], c[BYTES_PER_SEC_STR_SIZE];
    // try_relax_speed was fixed when STRICT began, at a quarter above the first estimate: from
    // 400000 bytes/s the mode ends at 500000. The later raises do not move this goal.
    if (t->expected_speed >= t->try_relax_speed) {
      LOG_NOTICE("%s probe set mode: mode %s->%s, is_probe_encode %u->%u, try_relax_speed %s, expected_speed %s->%s, "
                 "loss_pm %u",
                 t->name, "STRICT", "RELAX", t->is_probe_encode, 0u, bytes_per_sec_to_str(t->try_relax_speed, a),
                 bytes_per_sec_to_str(old, b), bytes_per_sec_to_str(t->expected_speed, c), base);
      t->probe_mode = TUNNEL_BANDWIDTH_PROBE_RELAX;
      t->is_probe_encode = false;
      t->is_try_not_probe_encode = false;
      tunnel_send_speed_limit_set(t, TUNNEL_SPEED_LIMIT_MAX);
      tunnel_send_loss_pm_set(t, base);
      return;
    }
    probe_set_limit(t, tunnel_send_loss_pm(t));
    LOG_NOTICE("%s probe increase expected_speed: mode %s, expected_speed %s->%s, send_speed_limit %s, loss_pm %u",
               t->name, "STRICT", bytes_per_sec_to_str(old, a), bytes_per_sec_to_str(t->expected_speed, b),
               bytes_per_sec_to_str(t->send_speed_limit, c), tunnel_send_loss_pm(t));
  }
  if (t->is_probe_encode) {
    // Parity the probe added beyond the base, against what was rebuilt with parity.
    uint32_t added = fec_get_encode_num_by_loss_pm_common_num(u32_to_fec_loss_pm(loss), send.common_num);
    uint32_t at_base = fec_get_encode_num_by_loss_pm_common_num(u32_to_fec_loss_pm(base), send.common_num);
    // Rebuilt messages alone are not enough: if the base loss would have given as much parity, the
    // probe's extra share was not what helped.
    bool useful = info.decode_num > 0 && added > at_base;
    // The first complete group starts the 10000 tick wait, and each useful one starts it again.
    // When the wait ends, only the parity goes back to base; the mode stays as it is.
    if (useful || !t->is_try_not_probe_encode) {
      t->is_try_not_probe_encode = true;
      t->begin_try_not_probe_encode_tick = now;
    } else if (static_cast<int32_t>(now - t->begin_try_not_probe_encode_tick) >= 10000) {
      char a[BYTES_PER_SEC_STR_SIZE], b[BYTES_PER_SEC_STR_SIZE];
      LOG_NOTICE("%s probe set is_probe_encode: mode %s, is_probe_encode %u->%u, expected_speed %s, send_speed_limit %s, "
                 "loss_pm %u",
                 t->name, probe_mode_name(t->probe_mode), 1u, 0u, bytes_per_sec_to_str(t->expected_speed, a),
                 bytes_per_sec_to_str(t->send_speed_limit, b), base);
      t->is_probe_encode = false;
      t->is_try_not_probe_encode = false;
      tunnel_send_loss_pm_set(t, base);
    }
  }
  // Also reached by a group that arrived complete, so congestion is noticed before anything is
  // lost. The loss estimate is left alone here; only the speed is limited.
  if (t->probe_mode == TUNNEL_BANDWIDTH_PROBE_RELAX) {
    uint64_t sending = t->delay_send_speed;
    bool busy =
        t->busy >= 0.8 && sending >= t->expected_speed && bdp_within_probe_group(t->rtt_us, t->expected_speed);
    // 1000 ticks are 100 ms of waiting data.
    bool cache_long = t->send.cache_tick.load(std::memory_order_acquire) >= 1000;
    if (busy || cache_long) {
      t->probe_mode = TUNNEL_BANDWIDTH_PROBE_STRICT;
      t->expected_speed = clamp_speed(received_rate);
      t->try_relax_speed = clamp_speed(uint64_t{t->expected_speed} + t->expected_speed / 4);
      probe_set_limit(t, tunnel_send_loss_pm(t));
      char a[BYTES_PER_SEC_STR_SIZE], b[BYTES_PER_SEC_STR_SIZE];
      LOG_NOTICE("%s probe set mode: mode %s->%s, expected_speed %s, send_speed_limit %s, loss_pm %u", t->name, "RELAX",
                 "STRICT", bytes_per_sec_to_str(t->expected_speed, a), bytes_per_sec_to_str(t->send_speed_limit, b),
                 tunnel_send_loss_pm(t));
    }
  }
}

// Near 0 while the peer receives as fast as we send, and near 1 when the rates differ: 1.0 gives
// 0, 0.9 about 0.36, 0.5 almost 1. The squared logarithm treats x and 1/x alike. The rate must be
// above 0, which callers ensure by clamping to 0.25 .. 4.
double busy_of(double rate) { return 1.0 - std::exp(-40.0 * std::log(rate) * std::log(rate)); }

// A link whose next report is overdue has delivered nothing the group knows of since its
// last one.  Once the report is late by more than one RTT (less is taken as jitter), the
// weights see the link's rates over its last RTT with the late time beyond that first RTT
// as silence: the receive rate and the receive/send ratio fall by
// max(0, 1 - (late - rtt) / rtt), to nothing after two RTTs, and the busy factor follows the
// ratio (clamped to 1/4 like a report's).  A silent link thus turns busy and empty within
// two RTTs, and its weight falls with it, while an answering link keeps its report's
// figures.
void overdue_rates(TunnelNode* node, const Tunnel* t, uint32_t fix_us) {
  node->recv_speed_with_fix = t->delay_recv_decode_common_speed;
  node->recv_send_speed_rate_with_fix = t->delay_recv_send_speed_rate;
  node->busy_with_fix = t->busy;
  // The floor of 100 us (one tick) keeps the division below from dividing by 0.
  uint32_t rtt_us = std::max<uint32_t>(t->rtt_us, 100);
  if (fix_us <= rtt_us) return;
  // Example: RTT 20000 us and fix 30000 us give 1 - 10000 / 20000 = 0.5, so the receive rate is
  // halved and a ratio of 1.0 becomes 0.5.
  double keep = std::max(0.0, 1.0 - static_cast<double>(fix_us - rtt_us) / rtt_us);
  node->recv_speed_with_fix = static_cast<uint32_t>(node->recv_speed_with_fix * keep);
  node->recv_send_speed_rate_with_fix = clamp(t->delay_recv_send_speed_rate * keep, 0.25, 4.0);
  // The larger value wins, so lateness can make a link look busier but never less busy than its
  // last report did.
  node->busy_with_fix = std::max(t->busy, busy_of(node->recv_send_speed_rate_with_fix));
}

}  // namespace

// send_in is required because tunnel_group_spread calls it without a null test; tunnel_added may
// be null.
bool tunnel_group_config_is_valid(const TunnelGroupConfig* c) {
  return c != nullptr && c->env != nullptr && c->key.dev_id != 0 && c->key.peer_dev_id != 0 &&
         c->key.dev_id != c->key.peer_dev_id && c->send_in != nullptr;
}

TunnelGroup* tunnel_group_new(const TunnelGroupConfig* c) {
  if (!tunnel_group_config_is_valid(c)) return nullptr;
  auto* g = new (std::nothrow) TunnelGroup{};
  if (g == nullptr) return nullptr;
  tunnel_peer_key_to_str(&c->key, g->name, sizeof(g->name));
  g->key = c->key;
  g->config = *c;
  INIT_LIST_HEAD(&g->tunnels_list);
  INIT_LIST_HEAD(&g->send_list);
  INIT_LIST_HEAD(&g->send_packets);
  for (TunnelNode& n : g->sendable_tunnel_nodes) INIT_LIST_HEAD(&n.packets);
  g->is_sendable_timeout_tick = static_cast<int32_t>(c->info.is_sendable_timeout_ms * 10);
  g->adjust_by_transit_scale = c->info.adjust_by_transit_scale_m / 1000.0;
  g->alg = c->info.alg;
  g->ag_tunnel_nodes_flag = 0;
  // Differs from ag_tunnel_nodes_flag on purpose, so that the first spread builds its list of
  // tunnels.
  g->current_ag_tunnel_nodes_flag = UINT32_MAX;
  return g;
}

// The group's handle stops first, so nothing works on the nodes and tunnels while they are freed.
void tunnel_group_delete(TunnelGroup* g) {
  if (g == nullptr) return;
  tunnel_group_stop(g);
  for (uint32_t i = 0; i < g->sendable_tunnel_nodes_num; i++) packet_delete_list(&g->sendable_tunnel_nodes[i].packets);
  for (Tunnel*& t : g->tunnels) {
    if (t != nullptr) tunnel_delete(t);
    t = nullptr;
  }
  // After the tunnels: what their receive halves handed in until they stopped is freed.
  tunnel_group_runtime_destruct(g);
  delete g;
}

// Returns null for a tunnel that is not sendable. The pointer holds only until a node is removed,
// since removal shifts the array.
TunnelNode* tunnel_group_node_of(TunnelGroup* g, const Tunnel* t) {
  for (uint32_t i = 0; i < g->sendable_tunnel_nodes_num; i++) {
    if (g->sendable_tunnel_nodes[i].tunnel == t) return &g->sendable_tunnel_nodes[i];
  }
  return nullptr;
}

void tunnel_group_add_impl(TunnelGroup* g, const TunnelAddArg* arg) {
  char key_str[64], addr[128];
  tunnel_key_to_str(&arg->key, key_str, sizeof(key_str));
  if (arg->key.tunnel_id >= TUNNEL_GROUP_TUNNELS_NUM) return;
  Tunnel* t = g->tunnels[arg->key.tunnel_id];
  // A request for an existing tunnel only passes on the role and address. It spends no slot of the
  // add limit, and the link_id in arg is not applied.
  if (t != nullptr) {
    tunnel_role_set(t, arg->role, &arg->peer_addr);
    if (arg->role == TUNNEL_ROLE_CLIENT) {
      LOG_NOTICE("%s add exist: %s, role %s, peer_addr %s", g->name, key_str, tunnel_role_name(arg->role),
                 sock_addr_to_str(&arg->peer_addr, addr, sizeof(addr)));
    } else {
      LOG_NOTICE("%s add exist: %s, role %s", g->name, key_str, tunnel_role_name(arg->role));
    }
    return;
  }
  tick32_t now = tunnel_now_refresh();
  if (!add_allowed(g, now)) {
    g->refused_add_num++;
    LOG_NOTICE("%s add refused: %s, tunnels_num %u, added in this second %u", g->name, key_str, g->tunnels_num,
               g->add_window_num);
    return;
  }
  TunnelConfig c{};
  c.key = arg->key;
  c.link_id = arg->link_id;
  c.role = arg->role;
  c.group = g;
  c.peer_addr = arg->peer_addr;
  c.env = g->config.env;
  t = tunnel_new(&c);
  if (t == nullptr) {
    LOG_NOTICE("%s add failed: %s", g->name, key_str);
    return;
  }
  if (g->config.enable_status) {
    tunnel_mod_status_post_add_tunnel(t->key, g->config.env->links[arg->link_id].ifname, false);
  }
  // The tunnel is entered in the table, the list and the count before tunnel_added runs, so the
  // callback finds a complete group. It carries no traffic yet: only a matching report makes it
  // sendable.
  g->tunnels[arg->key.tunnel_id] = t;
  list_add_tail(&t->list, &g->tunnels_list);
  g->tunnels_num++;
  LOG_NOTICE("%s add: %s, role %s", g->name, key_str, tunnel_role_name(arg->role));
  if (g->config.tunnel_added != nullptr) g->config.tunnel_added(g->config.object, t);
}

// Removes tunnels that have been silent for the timeout, trims old GROUP_SEND messages of tunnels
// that are not sendable, and leaves the tick of the next check in update_is_sendable_timer_tick.
void tunnel_group_update_is_sendable(TunnelGroup* g) {
  tick32_t now = tunnel_now_refresh();
  int32_t timeout = g->is_sendable_timeout_tick;
  tick32_t next = now + timeout;
  for (uint32_t i = 0; i < g->sendable_tunnel_nodes_num;) {
    Tunnel* t = g->sendable_tunnel_nodes[i].tunnel;
    tick32_t last = t->recv.last_recv_tick.load(std::memory_order_acquire);
    int32_t a = static_cast<int32_t>(now - last);
    // The receive worker writes last_recv_tick and may be slightly ahead of this thread's tick, so
    // a small negative age counts as alive too.
    if (-timeout < a && a < timeout) {
      // The next check is due at the earliest expiry. With now 100000, a timeout of 5000 and last
      // 98000 it falls on 103000 and not on 105000.
      if (wrap32_lt(last + timeout, next)) next = last + timeout;
      i++;
      continue;
    }
    t->is_sendable = false;
    if (g->config.enable_status) tunnel_mod_status_post_update_tunnel_is_sendable(t->key, false);
    t->send.rtt_tick.store(TUNNEL_RTT_TICK_DEFAULT, std::memory_order_seq_cst);
    LOG_NOTICE("%s set is_sendable: is_sendable %u->%u", t->name, 1u, 0u);
    // i is not advanced after this, because the following node has moved into slot i.
    remove_node(g, i);
    LOG_NOTICE("%s remove tunnel is_sendable: sendable_tunnels_num %u", g->name, g->sendable_tunnel_nodes_num);
    set_group_sendable(g);
  }
  struct list_head* pos;
  list_for_each(pos, &g->tunnels_list) {
    Tunnel* t = container_of(pos, Tunnel, list);
    // A sendable tunnel's list is shortened by its reports. Without accepted reports nothing else
    // would shorten it, so entries are dropped by age here.
    if (t->is_sendable) continue;
    take_group_send_msgs(t);
    while (!list_empty(&t->group_send_msgs) &&
           static_cast<int32_t>(now - gs_tick(t->group_send_msgs.next)) > TUNNEL_GROUP_SEND_MSG_KEEP_TICK) {
      gs_drop_first(t);
    }
  }
  g->is_update_is_sendable_timer = g->tunnels_num > 0;
  g->update_is_sendable_timer_tick = next;
}

// Matches a report to the GROUP_SEND it answers, checks it against what was sent and then updates
// the tunnel's measurements. A rejected report leaves the measurements as they were. No path frees
// p, which stays with the caller.
void tunnel_group_in_group_recv_msg_impl(TunnelGroup* g, Tunnel* t, Packet* p) {
  GroupRecvInfo info = group_recv_info_from_msg(p);
  tick32_t rt = p->recv_tick_100us;
  int32_t rtt0 = static_cast<int32_t>(rt - info.last_send_tick);
  // The peer's holding time is part of the time from our send to this receipt, so it cannot be
  // longer. A report that seems to arrive before the send fails here as well.
  if (static_cast<int32_t>(info.delay_tick) > rtt0) {
    LOG_NOTICE("%s invalid: packets[%u], group_id 0x%04x, rtt_tick %d, delay_tick %u", t->name, p->id, info.group_id,
               rtt0, info.delay_tick);
    return;
  }
  // The matching GROUP_SEND.
  if (list_empty(&t->group_send_msgs) || wrap16_lt(gs_id(t->group_send_msgs.prev), info.group_id)) {
    take_group_send_msgs(t);
  }
  if (list_empty(&t->group_send_msgs)) {
    LOG_NOTICE("%s invalid not GroupSendMsg: packets[%u]", t->name, p->id);
    return;
  }
  wrap16_t oldest = gs_id(t->group_send_msgs.next);
  wrap16_t newest = gs_id(t->group_send_msgs.prev);
  // Bounds the skipping below, which has no end test of its own and counts on finding the reported
  // id in the list. A late report for a group already passed over is refused here.
  if (wrap16_lt(info.group_id, oldest) || wrap16_gt(info.group_id, newest)) {
    LOG_NOTICE("%s invalid out of range: packets[%u], group_id 0x%04x, [0x%04x, 0x%04x]", t->name, p->id, info.group_id,
               oldest, newest);
    return;
  }
  // The answered group stays at the front until a later one is answered. With 7, 8, 9 in the list,
  // a report for 8 drops 7 and leaves 8 in front; a report for 9 drops 7 and 8 and is logged as
  // out of order. A repeated report for the front group drops nothing.
  if (info.group_id == wrap16_next(oldest)) {
    gs_drop_first(t);
  } else if (info.group_id != oldest) {
    while (gs_id(t->group_send_msgs.next) != info.group_id) gs_drop_first(t);
    LOG_NOTICE("%s out of order: packets[%u], group_id 0x%04x, [0x%04x, 0x%04x]", t->name, p->id, info.group_id, oldest,
               newest);
  }
  Packet* gs = gs_of(t->group_send_msgs.next);
  GroupSendInfo send = group_send_info_from_msg(gs);
  uint32_t got_num = uint32_t{info.common_num} + info.decode_num;
  uint64_t got_bytes = uint64_t{info.common_bytes} + info.decode_bytes;
  // A report may not claim more than was sent, and messages and bytes must fall short together.
  // With 10 messages of 12000 bytes sent, 8 received plus 2 rebuilt but only 11000 bytes is
  // refused: the count is complete and the bytes are not.
  bool fits = send.common_bytes >= info.common_bytes && send.common_num >= info.common_num &&
              info.encode_num <= send.encode_num && send.encode_bytes >= info.encode_bytes &&
              send.encode_num >= info.decode_num && send.encode_bytes >= info.decode_bytes &&
              (got_num < send.common_num) == (got_bytes < send.common_bytes);
  if (!fits) {
    LOG_NOTICE("%s invalid dismatch GroupSendMsg: packets[%u], group_id 0x%04x, common_num %u/%u, common_bytes %u/%u, "
               "encode_num %u/%u, encode_bytes %u/%u",
               t->name, p->id, info.group_id, info.common_num, send.common_num, info.common_bytes, send.common_bytes,
               info.encode_num, send.encode_num, info.encode_bytes, send.encode_bytes);
    return;
  }
  tick32_t now = tunnel_now_refresh();
  t->last_group_recv_msg_recv_tick = rt;
  // A matching report shows that the path works both ways. The new node starts at scale 0, so next
  // to tunnels that already have a scale it gets no traffic until the weights let it in; if all
  // are at 0, ensure_some_scale gives it the default.
  if (!t->is_sendable) {
    t->is_sendable = true;
    if (g->config.enable_status) tunnel_mod_status_post_update_tunnel_is_sendable(t->key, true);
    LOG_NOTICE("%s set is_sendable: is_sendable %u->%u", t->name, 0u, 1u);
    TunnelNode* n = &g->sendable_tunnel_nodes[g->sendable_tunnel_nodes_num++];
    *n = TunnelNode{};
    n->tunnel = t;
    n->last_update_scale_tick_100us = now;
    INIT_LIST_HEAD(&n->packets);
    ensure_some_scale(g);
    g->ag_tunnel_nodes_flag++;
    LOG_NOTICE("%s add tunnel is_sendable: sendable_tunnels_num %u", g->name, g->sendable_tunnel_nodes_num);
    set_group_sendable(g);
  }
  // Example: sent at tick 1000, report received at 1350, held by the peer for 50: the RTT is 300
  // ticks, or 30000 us. A result of 0 is raised to one tick, so later divisions by the RTT work.
  int32_t rtt = static_cast<int32_t>(rt - (info.last_send_tick + info.delay_tick));
  if (rtt < 1) rtt = 1;
  t->rtt_us = static_cast<uint32_t>(rtt) * 100u;
  t->min_transit_us = info.min_transit_tick * 100u;
  t->max_transit_us = info.max_transit_tick * 100u;
  t->delay_recv_speed = info.speed;
  t->delay_recv_decode_common_speed = info.decode_speed + info.common_speed;
  t->delay_send_common_speed = send.common_speed;
  t->delay_send_speed = send.speed;
  double x = 1.0;
  // At very low rates the ratio says little, so below 8193 bytes/s in sum it stays 1.0 and the
  // link counts as not busy. The second test avoids a division by 0.
  if (uint64_t{t->delay_recv_speed} + t->delay_send_speed >= 8193 && t->delay_send_speed != 0) {
    x = clamp(static_cast<double>(t->delay_recv_speed) / t->delay_send_speed, 0.25, 4.0);
  }
  t->delay_recv_send_speed_rate = x;
  t->busy = busy_of(x);
  t->send.rtt_tick.store(rtt, std::memory_order_seq_cst);
  if (g->config.enable_status) {
    tunnel_mod_status_post_update_tunnel_quantity(t->key, t->rtt_us, t->delay_send_speed, t->delay_recv_speed);
  }
  // Runs after the rates, the RTT and busy have been stored, because probe reads them from the
  // tunnel.
  if (t->enable_bandwidth_probe) probe(g, t, send, info, gs, now);
  if (g->sendable_tunnel_nodes_num == 1) {
    TunnelNode* n = &g->sendable_tunnel_nodes[0];
    n->last_update_scale_tick_100us = now;
    // A lone tunnel gets the default scale, as there is nothing to weigh it against. The flag is
    // bumped because its scale may have been 0, which had kept it out of the rotation.
    if (n->scale != TUNNEL_GROUP_SCALE_DEFAULT) {
      n->scale = TUNNEL_GROUP_SCALE_DEFAULT;
      g->ag_tunnel_nodes_flag++;
    }
  } else if (g->sendable_tunnel_nodes_num == 0) {
    g->ag_tunnel_nodes_flag++;
  } else {
    tunnel_group_update_weights(g, now);
  }
}

// Works in three steps: collect each node's transit, rates and busy factor with the overdue time
// added; scale the weights by how each link compares with the others; bring the sum back to
// TUNNEL_GROUP_SCALE_DEFAULT. With fewer than two nodes it does nothing.
void tunnel_group_update_weights(TunnelGroup* g, tick32_t now) {
  uint32_t n = g->sendable_tunnel_nodes_num;
  if (n < 2) return;
  uint32_t min_mt = UINT32_MAX, max_mt = 0, min_rtt = UINT32_MAX, max_rtt = 0;
  uint64_t total_scale = 0, total_speed = 0;
  double b_s = 0, b_r = 0, k_total = 0;
  for (uint32_t i = 0; i < n; i++) {
    TunnelNode* node = &g->sendable_tunnel_nodes[i];
    Tunnel* t = node->tunnel;
    // The GROUP_SEND messages sent since the last report count too: a link that has gone
    // silent shows as a growing wait behind its last answered group.
    take_group_send_msgs(t);
    uint32_t fix = 0;
    // The front entry is the last answered group and the one behind it the first unanswered. Its
    // report is expected one sending gap after the last report: groups sent 200 ticks apart and
    // 500 ticks of waiting give 300 ticks, so fix is 30000 us.
    if (!list_empty(&t->group_send_msgs) && t->group_send_msgs.next->next != &t->group_send_msgs) {
      int32_t w = static_cast<int32_t>(now - t->last_group_recv_msg_recv_tick);
      int32_t gap = static_cast<int32_t>(gs_tick(t->group_send_msgs.next->next) - gs_tick(t->group_send_msgs.next));
      if (w > gap) fix = static_cast<uint32_t>(w - gap) * 100u;
    }
    node->max_transit_us_with_fix = t->max_transit_us + fix;
    node->rtt_us_with_fix = t->rtt_us + fix;
    overdue_rates(node, t, fix);
    node->send_common_speed = t->send.common_speed.load(std::memory_order_acquire);
    // adj is the share of the link's measured RTT elapsed since the node's last update: the
    // overdue wait counts against the link's transit and rates, not as a longer RTT that
    // would slow the link's own weight changes while it is silent.
    double period = t->rtt_us > 9999 ? t->rtt_us / 100.0 : 100.0;
    // Limits how far one call may move a weight, so frequent reports do not add up to a faster
    // change. With an RTT of 50000 us (500 ticks) and 250 ticks since the last update, adj is 0.5.
    node->adj = std::min(1.0, static_cast<int32_t>(now - node->last_update_scale_tick_100us) / period);
    if (node->adj < 0) node->adj = 0;
    min_mt = std::min<uint32_t>(min_mt, node->max_transit_us_with_fix);
    max_mt = std::max<uint32_t>(max_mt, node->max_transit_us_with_fix);
    min_rtt = std::min<uint32_t>(min_rtt, node->rtt_us_with_fix);
    max_rtt = std::max<uint32_t>(max_rtt, node->rtt_us_with_fix);
    total_scale += node->scale;
    total_speed += node->send_common_speed;
    // Sums weighted by busy: links that are not busy hardly count, so the later comparison is made
    // among the busy ones.
    b_s += node->send_common_speed * node->busy_with_fix;
    b_r += node->recv_speed_with_fix * node->busy_with_fix;
    k_total += node->scale * node->busy_with_fix;
  }
  uint32_t range = max_mt - min_mt;
  // A difference above 10 s is taken as a bad measurement, and the weights are left untouched.
  if (range > 10000000u || max_rtt - min_rtt > 10000000u) {
    LOG_NOTICE("%s link_diff_us invalid: transit_us [%u, %u] diff %u, rtt_us [%u, %u] diff %u", g->name, min_mt, max_mt,
               range, min_rtt, max_rtt, max_rtt - min_rtt);
    return;
  }
  // With equal transits there is no faster or slower link, so the scales stay. The code after this
  // point can rely on the fastest and the slowest being different links.
  if (range == 0) return;
  if (min_rtt == 0) min_rtt = 1;
  // Nothing is being sent, so rates cannot be compared and the RTT alone decides. The target is
  // the default scale halved once per multiple of the smallest RTT: the fastest link aims at 1/2,
  // one with twice its RTT at 1/4. With adj at 1 a scale covers half the distance to its target.
  if (total_speed == 0) {
    for (uint32_t i = 0; i < n; i++) {
      TunnelNode* node = &g->sendable_tunnel_nodes[i];
      node->diff = 1;
      if (node->scale == 0) continue;
      double h = TUNNEL_GROUP_SCALE_DEFAULT * std::pow(0.5, static_cast<double>(node->rtt_us_with_fix) / min_rtt);
      node->scale = static_cast<uint32_t>(std::lround(h + (node->scale - h) * std::pow(0.5, node->adj)));
    }
  } else if (g->alg == TUNNEL_GROUP_TRANSIT_RANGE) {
    return;  // scales kept (see the header)
  } else {
    double S = static_cast<double>(total_scale);
    double T = static_cast<double>(total_speed);
    double Bs = std::floor(b_s), Br = std::floor(b_r), K = std::floor(k_total);
    // Q is the scale the busy links would deserve by the speed they deliver, K the scale they hold
    // now. T is at least Bs, so Q does not exceed S.
    double Q = T == 0 ? K : std::min(Br, Bs) * S / T;
    double R_div = (S - Q) * K;
    // Compares the busy links' deserved odds against the rest with their present odds. With S
    // 1000, K 500 and Q 250 this is 250 * 500 / (750 * 500) = 1/3, so busy links lose weight.
    double R = R_div == 0 ? 1.0 : clamp(Q * (S - K) / R_div, 0.25, 4.0);
    double weighted = 0;
    for (uint32_t i = 0; i < n; i++) {
      TunnelNode* node = &g->sendable_tunnel_nodes[i];
      // The fastest link gets exponent 0 and factor 1. A link 20000 us slower, with min_rtt 30000,
      // range 20000, factor 1.0 and ratio 1, gets -0.4, about 0.76. A ratio below 1 makes the
      // penalty larger.
      double exponent = -static_cast<double>(node->max_transit_us_with_fix - min_mt) * g->adjust_by_transit_scale /
                        (static_cast<double>(min_rtt) + range) / node->recv_send_speed_rate_with_fix;
      node->diff_transit = std::pow(2.0, exponent);
      double r_div = static_cast<double>(node->scale) * Br;
      // The link's part of the delivered speed over its part of the scale: above 1 it delivers
      // more than its weight asks for. Raised to busy below, this has no effect on an idle link,
      // as power 0 gives 1.
      double r = r_div == 0 ? 1.0 : clamp(node->recv_speed_with_fix * K / r_div, 0.25, 4.0);
      node->diff_busy = std::pow(r * R, node->busy_with_fix);
      node->diff = node->diff_transit * node->diff_busy;
      weighted += node->scale * node->diff;
    }
    // Dividing by the scale-weighted mean turns the factors into gains and losses around 1, so
    // weight moves between links instead of growing as a whole.
    double mean = S == 0 ? 0 : weighted / S;
    for (uint32_t i = 0; i < n; i++) {
      TunnelNode* node = &g->sendable_tunnel_nodes[i];
      if (mean > 0) node->diff /= mean;
      if (node->diff == 1.0 || node->scale == 0) continue;
      // Rounding could hide a small change, so a factor other than 1 moves the scale by at least
      // one: 10 with diff 1.02 and adj 0.5 rounds to 10 and becomes 11. The floor of 1 leaves
      // removal from the rotation to the step below.
      double v = std::round(node->scale * std::pow(node->diff, node->adj));
      int64_t s = static_cast<int64_t>(v);
      if (node->diff > 1.0 && s <= node->scale) s = node->scale + 1;
      if (node->diff < 1.0 && s >= node->scale) s = static_cast<int64_t>(node->scale) - 1;
      if (s < 1) s = 1;
      node->scale = static_cast<uint32_t>(std::min<int64_t>(s, UINT32_MAX / 2));
    }
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) total += g->sendable_tunnel_nodes[i].scale;
  if (total == 0) return;
  for (uint32_t i = 0; i < n; i++) {
    TunnelNode* node = &g->sendable_tunnel_nodes[i];
    uint32_t was = node->scale;
    uint32_t s = static_cast<uint32_t>(uint64_t{node->scale} * TUNNEL_GROUP_SCALE_DEFAULT / total);
    // A small share is settled by transit. The fastest link is lifted so that it keeps being
    // measured with traffic: range 10000 and min_rtt 20000 give 46 + 23 = 69. The slowest is set
    // to 0 and leaves the rotation; a link in between keeps its share.
    if (s < 23) {
      if (node->max_transit_us_with_fix == min_mt) {
        s = 46 + static_cast<uint32_t>(46ull * range / min_rtt);
        if (was == 0) {
          LOG_NOTICE("%s ag add: %s", g->name, node->tunnel->name);
          // Spreading filters out scale 0 only when it rebuilds its list, so a link that enters or
          // leaves the rotation here must bump the flag.
          g->ag_tunnel_nodes_flag++;
        }
      } else if (node->max_transit_us_with_fix == max_mt) {
        if (was != 0) {
          LOG_NOTICE("%s ag remove: %s", g->name, node->tunnel->name);
          g->ag_tunnel_nodes_flag++;
        }
        s = 0;
      }
    }
    node->scale = s;
    node->last_update_scale_tick_100us = now;
  }
}

// Weighted round robin by bytes. Each tunnel in turn takes packets until its scale is used up, and
// the position and the part used are kept between calls, so short batches share out like one long
// one.
void tunnel_group_spread(TunnelGroup* g, struct list_head* packets) {
  if (list_empty(packets)) return;
  if (g->sendable_tunnel_nodes_num == 0) {
    // Counts one per dropped batch, however many packets it holds.
    g->dropped_num++;
    LOG_NOTICE("%s drop not sendable tunnel", g->name);
    packet_delete_list(packets);
    return;
  }
  if (g->current_ag_tunnel_nodes_flag != g->ag_tunnel_nodes_flag) {
    g->ag_tunnel_nodes_num = 0;
    for (uint32_t i = 0; i < g->sendable_tunnel_nodes_num; i++) {
      TunnelNode* node = &g->sendable_tunnel_nodes[i];
      if (node->scale == 0) continue;
      LOG_NOTICE("%s ag choose: %s", g->name, node->tunnel->name);
      g->ag_tunnel_nodes[g->ag_tunnel_nodes_num++] = node;
    }
    // The index may lie beyond the new, shorter list, so the turn starts again at the first
    // tunnel.
    g->ag_tunnel_node_id = 0;
    g->current_ag_tunnel_nodes_flag = g->ag_tunnel_nodes_flag;
    LOG_NOTICE("%s ag update: tunnels_num %u/%u", g->name, g->ag_tunnel_nodes_num, g->sendable_tunnel_nodes_num);
  }
  if (g->ag_tunnel_nodes_num == 0) {
    g->dropped_num++;
    LOG_NOTICE("%s ag not tunnel: tunnels_num %u/%u", g->name, g->ag_tunnel_nodes_num, g->sendable_tunnel_nodes_num);
    packet_delete_list(packets);
    return;
  }
  while (!list_empty(packets)) {
    TunnelNode* node = g->ag_tunnel_nodes[g->ag_tunnel_node_id];
    // Packets are not split, so a turn may overshoot and the excess is charged to the next one.
    // With scale 3000 and messages of 1400 the first turn takes 3 (4200) and carries 1200; the
    // next has 1800 left, takes 2 (2800) and carries 1000.
    if (node->scale > node->used_scale) {
      uint32_t budget = node->scale - node->used_scale;
      uint32_t added = 0;
      while (!list_empty(packets) && added < budget) {
        Packet* p = list_entry(packets->next, Packet, list);
        list_move_tail(&p->list, &node->packets);
        added += msg_size(p);
      }
      // The turn is not over, so the index stays and the next batch goes on with this tunnel.
      if (added < budget) {  // the input ran out inside this turn
        node->used_scale += added;
        break;
      }
      node->used_scale = node->used_scale + added - node->scale;
    } else {
      // The carried excess covers a whole turn or more, which can happen at a small scale. The
      // tunnel sits this turn out and starts the next with nothing carried.
      node->used_scale = 0;
    }
    g->ag_tunnel_node_id = (g->ag_tunnel_node_id + 1) % g->ag_tunnel_nodes_num;
  }
  for (uint32_t i = 0; i < g->ag_tunnel_nodes_num; i++) {
    TunnelNode* node = g->ag_tunnel_nodes[i];
    // Handed over after the whole batch is spread, so each tunnel gets its packets as one list, in
    // their original order.
    if (!list_empty(&node->packets)) g->config.send_in(g->config.object, node->tunnel, &node->packets);
  }
}
