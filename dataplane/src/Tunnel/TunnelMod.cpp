/*
 * Runs the tunnel engine's central handler, whose worker keeps the tables of groups, peers and
 * lines; other threads reach it by queueing a record or packets and raising an event. Packets to
 * send or relay are sorted into groups by destination, and received datagrams are checked, keyed
 * and passed to a receive line. A new tunnel goes to its group, which has it seeded, prepared and
 * run, then comes back to be registered on its lines. Link addresses and the watch list are shared
 * with other threads, each under its own lock.
 */
#include "Tunnel/TunnelMod.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <unistd.h>

#include <cstring>

#include "ThreadPool/ThreadPool.h"
#include "Tunnel/FECDecoder.h"
#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelHandle.h"
#include "Tunnel/TunnelModStatus.h"
#include "common/Object.h"
#include "common/Packet.h"
#include "common/log.h"

namespace {

// Packs the pair into one map key with the device in the upper half: device 1 and peer 2 give
// 0x00010002, so different pairs do not collide.
uint32_t peer_u32(uint16_t dev, uint16_t peer) { return (uint32_t{dev} << 16) | peer; }

// --- Surroundings of every tunnel -------------------------------------------------------

void env_deliver_local(void* object, struct list_head* packets, uint32_t line_id) {
  auto* mod = static_cast<TunnelMod*>(object);
  // The list is this function's to dispose of, so without an endpoint the packets are freed rather
  // than left behind.
  if (mod->config.endpoint_in_down != nullptr) {
    mod->config.endpoint_in_down(mod->config.endpoint, packets, line_id);
  } else {
    packet_delete_list(packets);
  }
}
// Relayed packets go through the forward queue instead of straight to a group, because the group
// table belongs to the module's worker.
void env_deliver_forward(void* object, struct list_head* packets, uint32_t line_id) {
  tunnel_mod_forward(static_cast<TunnelMod*>(object), packets, line_id);
}
// Skips the module's worker: the packet goes into the queue of the tunnel's own group, whose
// handler deletes it.
void env_group_recv_msg(void*, Tunnel* tunnel, Packet* packet) {
  tunnel_group_in_group_recv_msg(static_cast<TunnelGroup*>(tunnel->group), packet);
}

// --- Groups --------------------------------------------------------------------------------

void group_send_in(void*, Tunnel* tunnel, struct list_head* packets) { tunnel_send_in(&tunnel->send, packets); }

// Seeds a new tunnel's addressing from what the module knows of its link: the link's MAC
// and first address, and a client's peer address when it is an IPv4 literal.  The
// interface watcher refines them (next hop, preferred source) through the halves' update
// queues once it runs.
void seed_net_info(TunnelMod* mod, Tunnel* t) {
  TunnelModLinkInfo li;
  {
    // Copies the record under the lock and works on the copy, because handle_update_dev may be
    // changing it on the module's worker.
    std::lock_guard<std::mutex> g(mod->link_lock);
    li = mod->link_infos[t->send.net_info.link_id];
  }
  for (TunnelNetInfo* ni : {&t->send.net_info, &t->recv.net_info}) {
    // Applied directly and not through the update queue, since the halves have no running handle
    // yet. The message stays ours, so it is deleted after use. Each half has its own net info and
    // gets the same values.
    TunnelNetInfoMsg* m = tunnel_net_info_msg_new_from_src_mac(&li.mac);
    tunnel_net_info_handle_msg(ni, m);
    tunnel_net_info_msg_delete(m);
    if (li.ips_num > 0) {
      m = tunnel_net_info_msg_new_from_src_ip(li.ips[0]);
      tunnel_net_info_handle_msg(ni, m);
      tunnel_net_info_msg_delete(m);
    }
    struct in_addr a;
    // inet_pton returns 1 only for a dotted IPv4 literal. For a host name the destination stays
    // unset here and comes from the watcher once the name is resolved.
    if (ni->role == TUNNEL_ROLE_CLIENT && inet_pton(AF_INET, ni->peer_addr.address, &a) == 1) {
      m = tunnel_net_info_msg_new_from_dst_ip(a.s_addr);
      tunnel_net_info_handle_msg(ni, m);
      tunnel_net_info_msg_delete(m);
    }
  }
}

// --- Interface watcher -----------------------------------------------------------------------

void unsubscribe_hook(void* object) { static_cast<TunnelMod*>(object)->live_subscriptions--; }
// The watch must outlive this call, since the module is reached through it; tunnel_mod_destruct
// waits for the count to fall before it deletes the watches.
void watch_unsubscribe_hook(void* object) { static_cast<TunnelWatch*>(object)->mod->live_subscriptions--; }

// The link of a watcher batch, by interface name; a name that is no link is ignored.
void mod_msgs_handle(void* object, const NetInfoMsgs* msgs) {
  // Only queues the changes, so the link records are still written by the module's worker alone.
  auto* mod = static_cast<TunnelMod*>(object);
  for (uint32_t i = 0; i < mod->env.links_num; i++) {
    if (strncmp(mod->env.links[i].ifname, msgs->topic.dev.ifname, sizeof(IfName)) != 0) continue;
    for (uint32_t k = 0; k < msgs->msgs_num && k < NET_INFO_MSGS_MAX; k++) {
      const NetInfoMsgDev& m = msgs->msgs[k].dev;
      // Anything other than a MAC is read as an address list. That holds because tunnel_mod_run
      // subscribes this handler to just those two events.
      if (m.event == NET_INFO_DEV_MAC) {
        tunnel_mod_update_dev_mac(mod, i, &m.mac);
      } else {
        tunnel_mod_update_dev_ips(mod, i, m.ips.ips, m.ips.ips_num);
      }
    }
    return;
  }
}

// Both halves of the tunnel get each change, through their update queues.
void watch_msgs_handle(void* object, const NetInfoMsgs* msgs) {
  auto* w = static_cast<TunnelWatch*>(object);
  for (uint32_t k = 0; k < msgs->msgs_num && k < NET_INFO_MSGS_MAX; k++) {
    const NetInfoMsg& m = msgs->msgs[k];
    for (TunnelNetInfo* ni : {&w->tunnel->send.net_info, &w->tunnel->recv.net_info}) {
      // Built anew for each half, because tunnel_net_info_update takes the message over. An event
      // that matches no case leaves it null and is skipped.
      TunnelNetInfoMsg* out = nullptr;
      if (m.type == NET_INFO_DEV && m.dev.event == NET_INFO_DEV_MAC) {
        out = tunnel_net_info_msg_new_from_src_mac(&m.dev.mac);
      } else if (m.type == NET_INFO_PEER && m.peer.event == NET_INFO_PEER_NEXTHTOP_MAC) {
        out = tunnel_net_info_msg_new_from_nexthop_mac(&m.peer.nexthop_mac);
      } else if (m.type == NET_INFO_PEER && m.peer.event == NET_INFO_PEER_IP) {
        out = tunnel_net_info_msg_new_from_dst_ip(m.peer.ip);
      } else if (m.type == NET_INFO_PEER && m.peer.event == NET_INFO_PEER_PREF_SRC_IP) {
        out = tunnel_net_info_msg_new_from_src_ip(m.peer.pref_src_ip);
      }
      if (out != nullptr) tunnel_net_info_update(ni, out);
    }
  }
}

// Subscribes one topic for the tunnel of w; the id is returned.
uint32_t watch_subscribe(TunnelMod* mod, TunnelWatch* w, const NetInfoTopic& topic, uint32_t events) {
  NetInfoSubscriberConfig c{};
  c.msgs_handle = watch_msgs_handle;
  c.unsubscribe_hook_func = watch_unsubscribe_hook;
  c.object = w;
  c.topic = topic;
  c.events = events;
  // Counted before subscribing, so the unsubscribe hook, which may run on another thread, cannot
  // lower the count before it was raised.
  mod->live_subscriptions++;
  return net_info_mod_subscribe(&g_net_info_mod, &c);
}

void watch_subscribe_dev(TunnelMod* mod, TunnelWatch* w, uint32_t link_id) {
  NetInfoTopic topic{};
  topic.type = NET_INFO_DEV;
  snprintf(topic.dev.ifname, sizeof(IfName), "%s", mod->env.links[link_id].ifname);
  // The id is kept for unsubscribing and the link for comparison, so env_net_info_changed can tell
  // whether the tunnel has moved to another link.
  w->dev_subscriber_id = watch_subscribe(mod, w, topic, NET_INFO_DEV_MAC);
  w->link_id = link_id;
}

// A client's route to its peer over the link: next-hop MAC, resolved address, preferred source.
void watch_subscribe_peer(TunnelMod* mod, TunnelWatch* w, uint32_t link_id, const SockAddr* peer_addr) {
  NetInfoTopic topic{};
  topic.type = NET_INFO_PEER;
  snprintf(topic.peer.ifname, sizeof(IfName), "%s", mod->env.links[link_id].ifname);
  topic.peer.addr = *peer_addr;
  w->peer_subscriber_id =
      watch_subscribe(mod, w, topic, NET_INFO_PEER_NEXTHTOP_MAC | NET_INFO_PEER_IP | NET_INFO_PEER_PREF_SRC_IP);
  // A copy of the address, against which env_net_info_changed later compares the tunnel's current
  // one.
  w->peer_addr = *peer_addr;
  w->is_peer = true;
}

void watch_tunnel(TunnelMod* mod, Tunnel* t) {
  auto* w = new TunnelWatch{mod, t, 0, 0, false, 0, {}};
  const TunnelNetInfo* ni = &t->send.net_info;
  // Held over the subscriptions and the push. tunnel_mod_destruct therefore either finds the
  // finished watch in the list or has already set watches_closed, in which case nothing is
  // subscribed.
  std::lock_guard<std::mutex> g(mod->watch_lock);
  if (mod->watches_closed) {
    delete w;
    return;
  }
  watch_subscribe_dev(mod, w, ni->link_id);
  if (ni->role == TUNNEL_ROLE_CLIENT) watch_subscribe_peer(mod, w, ni->link_id, &ni->peer_addr);
  mod->watches.push_back(w);
}

// The tunnel's role, link or peer address changed (on its send half's worker, which owns the
// record read here): the subscriptions of the old link and address are replaced by those
// of the new ones, whose first messages bring the new link's MAC and route.
void env_net_info_changed(void* object, Tunnel* t) {
  auto* mod = static_cast<TunnelMod*>(object);
  if (!mod->config.watch_net_info) return;
  const TunnelNetInfo* ni = &t->send.net_info;
  std::lock_guard<std::mutex> g(mod->watch_lock);
  if (mod->watches_closed) return;
  TunnelWatch* w = nullptr;
  for (TunnelWatch* x : mod->watches) {
    if (x->tunnel == t) w = x;
  }
  // No watch means the tunnel was not subscribed in the first place, so there is nothing to
  // replace.
  if (w == nullptr) return;
  bool link_changed = w->link_id != ni->link_id;
  bool is_client = ni->role == TUNNEL_ROLE_CLIENT;
  // A peer subscription names both link and address, so a new link replaces it too. A client
  // moving from link 0 to 1 gets both subscriptions renewed; one that only changes its peer's port
  // keeps the device one. When the role turns from client to server, the peer subscription is
  // dropped without a successor.
  bool peer_changed = link_changed || is_client != w->is_peer ||
                      (is_client && (strcmp(w->peer_addr.address, ni->peer_addr.address) != 0 ||
                                     w->peer_addr.port != ni->peer_addr.port));
  if (link_changed) {
    net_info_mod_unsubscribe(&g_net_info_mod, w->dev_subscriber_id);
    watch_subscribe_dev(mod, w, ni->link_id);
  }
  if (peer_changed) {
    if (w->is_peer) net_info_mod_unsubscribe(&g_net_info_mod, w->peer_subscriber_id);
    // Cleared before the role is looked at, because watch_subscribe_peer sets it again only for a
    // client. tunnel_mod_destruct uses it to decide whether there is a peer id to unsubscribe.
    w->is_peer = false;
    if (is_client) watch_subscribe_peer(mod, w, ni->link_id, &ni->peer_addr);
  }
  LOG_NOTICE("%s watch update: %s, link_id %u, role %s", mod->name, t->name, ni->link_id, tunnel_role_name(ni->role));
}

// The order matters: seeding writes the net info directly and so must precede anything that runs
// or updates the halves, and registration comes last so that lines pass datagrams only to a tunnel
// that is already running.
void group_tunnel_added(void* object, Tunnel* tunnel) {
  auto* mod = static_cast<TunnelMod*>(object);
  seed_net_info(mod, tunnel);
  // The lines of the tunnel's index exist: the module made them before asking the group.
  TunnelRecvLine* rl = mod->tunnel_recv_lines[tunnel->recv.line_id];
  TunnelSendLine* sl = mod->tunnel_send_lines[tunnel->send.line_id];
  // The watcher thread delivers a new subscription's first messages at once, and each
  // notifies the halves' handles: they exist (stopped, so the updates only collect) before
  // the subscription, and run once it has read the halves' net info.
  tunnel_prepare(tunnel, sl->handle.worker_thread_id, rl->handle.worker_thread_id);
  if (mod->config.watch_net_info) watch_tunnel(mod, tunnel);
  tunnel_run(tunnel);
  // Goes back through the module's queue, as the module's worker hands out registrations to the
  // lines. Until the receive line has registered the tunnel, datagrams with its key count as
  // having no tunnel and go to the firewall.
  tunnel_mod_register_tunnel(mod, tunnel);
}

// Returns null when the group is refused or cannot be made. The caps on the total and on the rate
// hold back only groups for peers that are not configured; a configured peer always passes them.
TunnelGroup* add_group(TunnelMod* mod, TunnelPeerKey key, bool is_configured) {
  tick32_t now = get_now_tick();
  if (!is_configured) {
    // The signed difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00002700
    // it is 0x2800 = 10240, which is past the 10000 ticks of a window. A count of 0 also opens a
    // new window, so the window starts at its first add and not at an old tick.
    if (static_cast<int32_t>(now - mod->group_window_tick) >= 10000 || mod->group_window_num == 0) {
      mod->group_window_tick = now;
      mod->group_window_num = 0;
    }
    if (mod->groups.size() >= TUNNEL_MOD_GROUPS_MAX || mod->group_window_num >= TUNNEL_MOD_GROUPS_ADD_PER_SEC) {
      char s[64];
      mod->refused_group_num++;
      LOG_NOTICE("%s add group refused: %s, groups_num %zu, added in this second %u", mod->name,
                 tunnel_peer_key_to_str(&key, s, sizeof(s)), mod->groups.size(), mod->group_window_num);
      return nullptr;
    }
    // Counted before the group is made, so a failed creation uses up a place in the window too.
    mod->group_window_num++;
  }
  TunnelGroupConfig c{};
  c.key = key;
  c.info = mod->config.info.group;
  c.env = &mod->env;
  c.enable_status = mod->config.enable_status;
  c.object = mod;
  c.send_in = group_send_in;
  c.tunnel_added = group_tunnel_added;
  TunnelGroup* g = tunnel_group_new(&c);
  if (g == nullptr) return nullptr;
  // Entered in the table before the group runs, so later steps on this worker find it and do not
  // make a second one.
  mod->groups[peer_u32(key.dev_id, key.peer_dev_id)] = g;
  // The endpoint learns the peer before the group makes its first tunnel, so that nothing
  // the peer sends reaches the endpoint unannounced.
  if (mod->config.endpoint_peer_add != nullptr) mod->config.endpoint_peer_add(mod->config.endpoint, key.peer_dev_id);
  if (mod->config.enable_status) tunnel_mod_status_post_add_peer(key, false);
  SchedInfo si{};
  si.type = SCHED_TUNNEL_GROUP;
  si.tunnel_group.dev_id = key.dev_id;
  si.tunnel_group.peer_dev_id = key.peer_dev_id;
  tunnel_group_run(g, sched_worker_thread_id(&si));
  LOG_NOTICE("%s add group: %s", mod->name, g->name);
  return g;
}

// The first half of the key is fixed to this device, so the peer alone selects the group. Null
// means no group exists yet.
TunnelGroup* find_group(TunnelMod* mod, uint16_t peer) {
  auto it = mod->groups.find(peer_u32(mod->dev_id, peer));
  return it == mod->groups.end() ? nullptr : it->second;
}

// --- Lines ---------------------------------------------------------------------------------

uint32_t line_index(const TunnelMod* mod, const TunnelKey& k) {
  return (uint32_t{k.dev_id} + k.peer_dev_id + k.tunnel_id) % mod->lines_num;
}

// Makes the line on first use. The workers already taken by receive lines are passed to the
// scheduler so that the new line gets another one; the configuration check keeps lines_num within
// the number of workers for this reason. The line is entered in the table only once it runs.
TunnelRecvLine* recv_line(TunnelMod* mod, uint32_t i) {
  if (mod->tunnel_recv_lines[i] != nullptr) return mod->tunnel_recv_lines[i];
  SchedInfo si{};
  si.type = SCHED_TUNNEL_RECV_LINE;
  uint32_t worker =
      sched_get_unused_worker_thread_id(&si, mod->tunnel_recv_line_worker_thread_ids, mod->tunnel_recv_lines_num);
  TunnelRecvLine* line = tunnel_recv_line_new(mod, i, worker);
  tunnel_recv_line_run(line);
  mod->tunnel_recv_lines[i] = line;
  mod->tunnel_recv_line_worker_thread_ids[mod->tunnel_recv_lines_num++] = worker;
  LOG_NOTICE("%s add tunnel_recv_line: %s, worker_thread_id %u", mod->name, line->name, worker);
  return line;
}

// Works like recv_line but keeps its own list of taken workers, so nothing here keeps a send line
// off a receive line's worker.
TunnelSendLine* send_line(TunnelMod* mod, uint32_t i) {
  if (mod->tunnel_send_lines[i] != nullptr) return mod->tunnel_send_lines[i];
  SchedInfo si{};
  si.type = SCHED_TUNNEL_SEND_LINE;
  uint32_t worker =
      sched_get_unused_worker_thread_id(&si, mod->tunnel_send_line_worker_thread_ids, mod->tunnel_send_lines_num);
  TunnelSendLine* line = tunnel_send_line_new(i, worker);
  tunnel_send_line_run(line);
  mod->tunnel_send_lines[i] = line;
  mod->tunnel_send_line_worker_thread_ids[mod->tunnel_send_lines_num++] = worker;
  LOG_NOTICE("%s add tunnel_send_line: %s, worker_thread_id %u", mod->name, line->name, worker);
  return line;
}

// --- Handler steps ---------------------------------------------------------------------------

void handle_add(TunnelMod* mod) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(&mod->add_queue, &list);
  while (!list_empty(&list)) {
    auto* arg = list_entry(list.next, TunnelModAddArg, list);
    list_del(&arg->list);
    TunnelPeerKey key{mod->dev_id, arg->info.dev_id};
    char s[64];
    tunnel_peer_key_to_str(&key, s, sizeof(s));
    uint32_t id = peer_u32(key.dev_id, key.peer_dev_id);
    // A second add for the same peer keeps the first configuration; the new one is not merged in.
    if (mod->peers.count(id) != 0) {
      LOG_NOTICE("%s add peer exist ignore: %s", mod->name, s);
    } else if (!tunnel_peer_config_is_valid(&arg->info, mod->dev_id)) {
      LOG_NOTICE("%s add peer failed: %s", mod->name, s);
      delete arg;
      // An invalid peer must skip the rest, or it would still get a group and could become the
      // default next hop.
      continue;
    } else {
      TunnelPeerConfig pc{arg->info, mod, key};
      TunnelPeer* peer = tunnel_peer_new(&pc);
      mod->peers[id] = peer;
      LOG_NOTICE("%s add peer: %s", mod->name, s);
      if (find_group(mod, key.peer_dev_id) == nullptr) add_group(mod, key, true);
      tunnel_peer_run(peer);
    }
    // Also covers a peer that is known but has no group, since add_group can return null and leave
    // the peer without one.
    if (find_group(mod, key.peer_dev_id) == nullptr) add_group(mod, key, true);
    // 0 means that none is set, so the first valid peer wins: after adding peers 7 and 9 the
    // default stays 7.
    if (mod->default_nexthop_dev_id == 0) {
      LOG_NOTICE("%s set default_nexthop_dev_id: default_nexthop_dev_id %u->%u", mod->name, 0u, key.peer_dev_id);
      mod->default_nexthop_dev_id = key.peer_dev_id;
    }
    delete arg;
  }
}

void handle_add_tunnel(TunnelMod* mod) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(&mod->add_tunnel_queue, &list);
  while (!list_empty(&list)) {
    auto* arg = list_entry(list.next, TunnelAddArg, list);
    list_del(&arg->list);
    char s[64];
    tunnel_key_to_str(&arg->key, s, sizeof(s));
    // Everything used as an index later is checked here: the tunnel id for the group's array and
    // the link for the module's link tables. A peer id of 0 or our own would make a group that
    // leads nowhere.
    if (arg->key.dev_id != mod->dev_id || arg->key.peer_dev_id == 0 || arg->key.peer_dev_id == mod->dev_id ||
        arg->key.tunnel_id >= TUNNEL_GROUP_TUNNELS_NUM || arg->link_id >= mod->env.links_num) {
      LOG_NOTICE("%s add tunnel invalid: %s", mod->name, s);
      delete arg;
      continue;
    }
    TunnelGroup* g = find_group(mod, arg->key.peer_dev_id);
    if (g == nullptr) {
      // A tunnel may arrive for a peer that nobody configured. Only then do the limits in
      // add_group apply, and a refusal drops the add.
      bool is_configured = mod->peers.count(peer_u32(mod->dev_id, arg->key.peer_dev_id)) != 0;
      g = add_group(mod, {mod->dev_id, arg->key.peer_dev_id}, is_configured);
    }
    if (g == nullptr) {
      delete arg;
      continue;
    }
    // Both lines must exist before the group gets the record, because group_tunnel_added reads the
    // line tables on the group's worker. After the hand-over the group may delete arg at any
    // moment, so arg is not read again and the log uses the text made earlier.
    uint32_t i = line_index(mod, arg->key);
    recv_line(mod, i);
    send_line(mod, i);
    tunnel_group_add(g, arg);  // the group takes it
    LOG_NOTICE("%s add tunnel: %s", mod->name, s);
  }
}

void handle_register_tunnel(TunnelMod* mod) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(&mod->register_tunnel_queue, &list);
  while (!list_empty(&list)) {
    auto* arg = list_entry(list.next, TunnelRegisterArg, list);
    list_del(&arg->list);
    Tunnel* t = arg->tunnel;
    // Each line gets a record of its own, as the two halves are registered on different handlers.
    // The lines normally exist by now and are only looked up.
    tunnel_recv_line_register(recv_line(mod, t->recv.line_id), t);
    tunnel_send_line_register(send_line(mod, t->send.line_id), t);
    delete arg;
  }
}

void handle_update_dev(TunnelMod* mod) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  queue_dequeue_list(&mod->update_dev_queue, &list);
  while (!list_empty(&list)) {
    auto* arg = list_entry(list.next, TunnelModUpdateDevArg, list);
    list_del(&arg->list);
    if (arg->link_id < mod->env.links_num) {
      // Guards against seed_net_info, which copies the record on a group's worker. An unchanged
      // MAC or address list is neither written nor logged.
      std::lock_guard<std::mutex> guard(mod->link_lock);
      TunnelModLinkInfo* li = &mod->link_infos[arg->link_id];
      if (arg->is_mac) {
        if (memcmp(&li->mac, &arg->mac, 6) != 0) {
          const uint8_t* a = li->mac.ether_addr_octet;
          const uint8_t* b = arg->mac.ether_addr_octet;
          LOG_NOTICE("%s update link_info: link_id %u, ifname %s, mac %02x:%02x:%02x:%02x:%02x:%02x->%02x:%02x:%02x:%02x:%02x:%02x",
                     mod->name, arg->link_id, mod->env.links[arg->link_id].ifname, a[0], a[1], a[2], a[3], a[4], a[5],
                     b[0], b[1], b[2], b[3], b[4], b[5]);
          li->mac = arg->mac;
        }
      } else if (li->ips_num != arg->ips_num || memcmp(li->ips, arg->ips, arg->ips_num * sizeof(in_addr_t)) != 0) {
        LOG_NOTICE("%s update link_info: link_id %u, ifname %s, ips_num %u->%u", mod->name, arg->link_id,
                   mod->env.links[arg->link_id].ifname, li->ips_num, arg->ips_num);
        // Copies the whole array, not just ips_num entries. The record starts out zeroed, so going
        // from 3 addresses to 1 also clears the two old ones.
        memcpy(li->ips, arg->ips, sizeof(li->ips));
        li->ips_num = arg->ips_num;
      }
    }
    delete arg;
  }
}

// Sorts packets into the groups of their destination device (or of the default next hop)
// and hands each group its list.  A relayed packet never goes back to the device it came
// from: that would bounce it between two devices until its flow controller gave up.
void sort_and_send(TunnelMod* mod, struct list_head* packets, bool is_forward) {
  struct list_head groups;  // the groups of this pass, in the order of their first packet
  INIT_LIST_HEAD(&groups);
  while (!list_empty(packets)) {
    Packet* p = list_entry(packets->next, Packet, list);
    list_del(&p->list);
    TunnelGroup* g = find_group(mod, p->conn_key.dst);
    // A direct group for the destination wins; the default next hop is a fallback. A packet for an
    // unknown device 9 goes to peer 7 if 7 is the default.
    if (g == nullptr && mod->default_nexthop_dev_id != 0) g = find_group(mod, mod->default_nexthop_dev_id);
    if (g == nullptr) {
      char s[64];
      snprintf(s, sizeof(s), "conns[%u,%u,%u]", p->conn_key.src, p->conn_key.dst, p->conn_key.conn_id);
      LOG_INFO("%s send drop unknown nexthop_dev_id: %s", mod->name, s);
      mod->drop_unknown_nexthop_num++;
      packet_delete(p);
      continue;
    }
    // The packet's peer_dev_id is the device it came from. If device 7 is the default and sends us
    // a packet for an unknown device 9, the fallback picks 7 again and the packet is dropped here.
    if (is_forward && g->key.peer_dev_id == p->peer_dev_id) {
      LOG_INFO("%s forward drop back to prevhop: packets[%u], prevhop_dev_id %u", mod->name, p->id, p->peer_dev_id);
      mod->drop_back_to_prevhop_num++;
      packet_delete(p);
      continue;
    }
    // Linked at its first packet only, so each group is in the list once. Both branches of the
    // loop below must therefore leave send_packets empty, or the group would be passed over in the
    // next pass.
    if (list_empty(&g->send_packets)) list_add_tail(&g->send_list, &groups);
    list_add_tail(&p->list, &g->send_packets);
  }
  while (!list_empty(&groups)) {
    TunnelGroup* g = list_entry(groups.next, TunnelGroup, send_list);
    list_del(&g->send_list);
    // Asked once per group after sorting, so the whole batch is either sent or dropped. The
    // counter goes up by one per batch, not per packet.
    if (!tunnel_group_is_sendable(g)) {
      LOG_INFO("%s send drop not sendable: %s", mod->name, g->name);
      mod->drop_not_sendable_num++;
      packet_delete_list(&g->send_packets);
      continue;
    }
    // The module's handle is the one producer of the group's send queue.
    tunnel_group_send(g, &g->send_packets, &g->send_queue_slot);
  }
}

// Besides testing the datagram it sets the packet's tunnel message pointer and length, which
// handle_recv reads next; they are set only when the answer is true.
bool is_for_us(TunnelMod* mod, Packet* p) {
  // The link id is checked before it indexes link_infos.
  if (p->link_id >= mod->env.links_num || p->ip == nullptr) return false;
  // No lock: this worker is the only writer of link_infos.
  TunnelModLinkInfo* li = &mod->link_infos[p->link_id];
  if (li->layer == NET_DEV_LAYER_L2) {
    // An Ethernet frame begins with the destination MAC, so the first 6 bytes must be the link's
    // own. The log prints bytes 6 to 11, the source, before the destination; bytes 12 and 13 form
    // the protocol, so 08 00 shows as 0x0800.
    if (p->eth == nullptr || memcmp(p->eth, &li->mac, 6) != 0) {
      const uint8_t* m = li->mac.ether_addr_octet;
      const uint8_t* e = p->eth;
      if (e != nullptr) {
        LOG_INFO("%s drop not self: link_mac %02x:%02x:%02x:%02x:%02x:%02x, mac %02x:%02x:%02x:%02x:%02x:%02x->%02x:%02x:%02x:%02x:%02x:%02x, protocol 0x%04x",
                 mod->name, m[0], m[1], m[2], m[3], m[4], m[5], e[6], e[7], e[8], e[9], e[10], e[11], e[0], e[1], e[2],
                 e[3], e[4], e[5], (e[12] << 8) | e[13]);
      }
      return false;
    }
  }
  // 28 is the shortest IPv4 header, 20 bytes, plus the UDP header of 8. Without this test the
  // fields read below could lie past the end of the packet.
  if (p->ip_len < 28) return false;
  const auto* ip = reinterpret_cast<const struct iphdr*>(p->ip);
  // ihl counts 4-byte words: 5 gives 20 bytes and 6 gives 24, so options move the UDP header. The
  // next test makes sure that the header, UDP and a whole tunnel header fit before they are read.
  uint32_t ihl = ip->ihl * 4u;
  if (ip->version != 4 || ip->protocol != IPPROTO_UDP || ihl < 20 || p->ip_len < ihl + 8 + TUNNEL_MSG_HDR_LEN) return false;
  bool is_addr = false;
  for (uint32_t i = 0; i < li->ips_num; i++) is_addr |= li->ips[i] == ip->daddr;
  // While no address is known for the link, the loop matches nothing and each datagram is refused.
  if (!is_addr) return false;
  const auto* udp = reinterpret_cast<const struct udphdr*>(p->ip + ihl);
  // Under the mask either one port matches or the whole block of 16. The stored port is already
  // masked, so the two sides can be compared directly.
  if ((udp->dest & mod->io.ports.mask) != mod->io.ports.port) return false;
  // The tunnel message is the UDP payload; its length is the IP length less the headers.
  p->tunnel_msg_hdr = reinterpret_cast<TunnelMsgHdr*>(p->ip + ihl + 8);
  // For an ip_len of 128 and a 20-byte header this gives 100.
  p->tunnel_msg_len = p->ip_len - ihl - 8;
  return true;
}

void handle_recv(TunnelMod* mod) {
  struct list_head list;
  INIT_LIST_HEAD(&list);
  bool is_poll = queue8_dequeue_list_try_is_poll(mod->recv_queue, &list);
  while (!list_empty(&list)) {
    Packet* p = list_entry(list.next, Packet, list);
    list_del(&p->list);
    if (!is_for_us(mod, p)) {
      mod->drop_recv_num++;
      packet_delete(p);
      continue;
    }
    // Seen from this device: the sender named in the message is the peer. Both ends thus use the
    // same tunnel id but with the two device ids swapped.
    p->tunnel_key = {mod->dev_id, tunnel_msg_hdr_get_prevhop_dev_id(p->tunnel_msg_hdr),
                     tunnel_msg_hdr_get_tunnel_id(p->tunnel_msg_hdr)};
    const TunnelKey& k = p->tunnel_key;
    if (k.dev_id == 0 || k.peer_dev_id == 0 || k.dev_id == k.peer_dev_id) {
      LOG_INFO("%s recv invalid: packets[%u], dev_id %u, peer_dev_id %u, tunnel_id %u", mod->name, p->id, k.dev_id,
               k.peer_dev_id, k.tunnel_id);
      mod->drop_recv_num++;
      packet_delete(p);
      continue;
    }
    // The line is made even if no tunnel has this key, since it is the line that finds this out
    // and passes the datagram to the firewall.
    TunnelRecvLine* line = recv_line(mod, line_index(mod, k));
    // The line joins the list at its first packet, so it gets one hand-over per pass with all its
    // datagrams.
    if (list_empty(&line->in_packets)) list_add_tail(&line->in_list, &mod->in_tunnel_recv_lines);
    list_add_tail(&p->list, &line->in_packets);
  }
  while (!list_empty(&mod->in_tunnel_recv_lines)) {
    TunnelRecvLine* line = list_entry(mod->in_tunnel_recv_lines.next, TunnelRecvLine, in_list);
    list_del(&line->in_list);
    tunnel_recv_line_in(line);
  }
  if (is_poll) timer_oneshot_set(&mod->recv_timer, get_now_tick() + 1);
}

// Peers are added before tunnels so that a tunnel queued in the same pass finds its configured
// group, and link updates come before receiving so that datagrams are tested against the newest
// addresses. All steps share one worker, which is why the group, peer and line tables have no
// lock.
void mod_handle(void* object) {
  auto* mod = static_cast<TunnelMod*>(object);
  Handle* h = &mod->handle;
  tunnel_now_refresh();
  if (handle_events_is_on_consume(h, TUNNEL_MOD_ADD)) handle_add(mod);
  if (handle_events_is_on_consume(h, TUNNEL_MOD_ADD_TUNNEL)) handle_add_tunnel(mod);
  if (handle_events_is_on_consume(h, TUNNEL_MOD_REGISTER_TUNNEL)) handle_register_tunnel(mod);
  if (handle_events_is_on_consume(h, TUNNEL_MOD_UPDATE_DEV)) handle_update_dev(mod);
  if (handle_events_is_on_consume(h, TUNNEL_MOD_SEND)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    bool is_poll = queue8_dequeue_list_try_is_poll(mod->send_queue, &list);
    sort_and_send(mod, &list, false);
    if (is_poll) timer_oneshot_set(&mod->send_timer, get_now_tick() + 1);
  }
  if (handle_events_is_on_consume(h, TUNNEL_MOD_FORWARD)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    bool is_poll = queue7_dequeue_list_try(&mod->forward_queue, &list, get_now_tick());
    // The flag turns on the check against sending a packet back where it came from, which packets
    // of our own endpoint do not need.
    sort_and_send(mod, &list, true);
    if (is_poll) timer_oneshot_set(&mod->forward_timer, get_now_tick() + 1);
  }
  if (handle_events_is_on_consume(h, TUNNEL_MOD_RECV)) handle_recv(mod);
}

}  // namespace

namespace {

// Each device's channel carries its own slot in the shared receive queue, so several devices can
// feed the one queue.
void recv_channel_in_wrap(void* object, struct list_head* packets, NetDevRecvChannel* channel) {
  tunnel_mod_recv_channel_in(static_cast<TunnelMod*>(object), packets, &channel->slot);
}
Queue8Slot recv_queue_slot_get_wrap(void* object) { return tunnel_mod_recv_queue_slot_get(static_cast<TunnelMod*>(object)); }

}  // namespace

NetDevRecvChannelConfig tunnel_mod_recv_channel_config(TunnelMod* mod) {
  return NetDevRecvChannelConfig{mod, recv_channel_in_wrap, recv_queue_slot_get_wrap};
}

bool tunnel_mod_config_passes(const char* what, const void* object, const Type* type) {
  char err[256];
  if (object_is_valid_with_error(object, type, err, sizeof(err))) return true;
  LOG_NOTICE("tunnel_mod config invalid: %s%s", what, err);
  return false;
}

bool tunnel_mod_config_is_valid(const TunnelModConfig* c) {
  if (c == nullptr || !tunnel_mod_config_passes("info", &c->info, &g_type_TunnelModConfigInfo) ||
      !tunnel_mod_config_passes("msg_ver", &c->msg_ver, &g_type_MsgVerConfigInfo) ||
      !tunnel_io_config_is_valid(&c->info.io)) {
    return false;
  }
  if (c->dev_id == 0 || c->links == nullptr || c->links_num == 0 || c->links_num > TUNNEL_LINKS_MAX) {
    LOG_NOTICE("tunnel_mod config invalid: dev_id %u, links_num %u", c->dev_id, c->links_num);
    return false;
  }
  // Each line gets a worker that no other line of its kind uses, so more lines than workers could
  // not be placed.
  if (c->info.lines_num > g_thread_pool.threads_num[THREAD_TYPE_WORKER]) {
    LOG_NOTICE("tunnel_mod config invalid: lines_num %u, worker threads %u", c->info.lines_num,
               g_thread_pool.threads_num[THREAD_TYPE_WORKER]);
    return false;
  }
  for (uint32_t i = 0; i < c->links_num; i++) {
    // A link needs one of the two: a device from the caller, or I/O settings from which TunnelIO
    // builds one.
    if (c->net_devs[i] == nullptr && c->link_io == nullptr) {
      LOG_NOTICE("tunnel_mod config invalid: link %u has neither a device nor I/O settings", i);
      return false;
    }
  }
  return true;
}

void tunnel_mod_construct(TunnelMod* mod, const TunnelModConfig* c) {
  mod->dev_id = c->dev_id;
  snprintf(mod->name, sizeof(mod->name), "tunnel_mod");
  // A shallow copy: links and the other pointers still refer to the caller's data, which must
  // outlive the module. It has to come before tunnel_io_construct, which reads the links from this
  // copy.
  mod->config = *c;
  mod->watches_closed = false;
  mod->lines_num = c->info.lines_num;
  TunnelEnv* e = &mod->env;
  e->dev_id = c->dev_id;
  e->tunnel = c->info.tunnel;
  e->msg_ver = c->msg_ver;
  e->lines_num = mod->lines_num;
  e->links = c->links;
  e->links_num = c->links_num;
  e->port = c->info.io.port;
  e->enable_client_multi_src_port = c->info.io.enable_client_multi_src_port;
  // The I/O builds the packet devices the caller did not hand in.
  TunnelIOConfig ioc{c->info.io, mod, mod->name};
  // A device built here must not use its receive channel yet, because the receive queue and the
  // handle are made further down.
  tunnel_io_construct(&mod->io, &ioc);
  for (uint32_t i = 0; i < c->links_num; i++) e->net_devs[i] = tunnel_io_net_dev(&mod->io, i);
  e->up_flow_controller = c->up_flow_controller;
  e->down_flow_controller = c->down_flow_controller;
  e->object = mod;
  e->deliver_local = env_deliver_local;
  e->deliver_forward = env_deliver_forward;
  e->group_recv_msg = env_group_recv_msg;
  e->net_info_changed = env_net_info_changed;
  TunnelFirewallConfig fwc{c->info.firewall, mod, mod->name};
  tunnel_firewall_construct(&mod->firewall, &fwc);
  // The trailing parentheses zero the array, and a null entry means that the line has not been
  // made yet.
  mod->tunnel_recv_lines = new TunnelRecvLine*[mod->lines_num]();
  mod->tunnel_recv_line_worker_thread_ids = new uint32_t[mod->lines_num]();
  mod->tunnel_send_lines = new TunnelSendLine*[mod->lines_num]();
  mod->tunnel_send_line_worker_thread_ids = new uint32_t[mod->lines_num]();
  INIT_LIST_HEAD(&mod->in_tunnel_recv_lines);
  for (uint32_t i = 0; i < c->links_num; i++) {
    mod->link_infos[i] = TunnelModLinkInfo{};
    mod->link_infos[i].layer = c->links[i].layer;
    LOG_NOTICE("%s set link_info: link_id %u, ifname %s, layer %s", mod->name, i, c->links[i].ifname,
               c->links[i].layer == NET_DEV_LAYER_L2 ? "L2" : "IP");
  }
  SchedInfo si{};
  si.type = SCHED_TUNNEL_MOD;
  si.tunnel_mod.dev_id = c->dev_id;
  HandleConfig hc{mod, mod->name, mod_handle, "tunnel_mod_handle", sched_worker_thread_id(&si)};
  handle_construct(&mod->handle, &hc);
  mod->send_queue = queue8_new();
  tunnel_timer_construct(&mod->send_timer, &mod->handle, TUNNEL_MOD_SEND, false);
  queue7_construct(&mod->forward_queue, mod->lines_num);
  tunnel_timer_construct(&mod->forward_timer, &mod->handle, TUNNEL_MOD_FORWARD, false);
  mod->recv_queue = queue8_new();
  tunnel_timer_construct(&mod->recv_timer, &mod->handle, TUNNEL_MOD_RECV, false);
  queue_construct(&mod->add_queue);
  queue_construct(&mod->add_tunnel_queue);
  queue_construct(&mod->register_tunnel_queue);
  queue_construct(&mod->update_dev_queue);
}

// Link changes that arrive before the handle runs wait in the update queue. The handle runs before
// the devices start, so it is ready when they take their slots and deliver datagrams.
void tunnel_mod_run(TunnelMod* mod) {
  if (mod->config.watch_net_info) {
    for (uint32_t i = 0; i < mod->env.links_num; i++) {
      NetInfoSubscriberConfig c{};
      c.msgs_handle = mod_msgs_handle;
      c.unsubscribe_hook_func = unsubscribe_hook;
      c.object = mod;
      c.topic.type = NET_INFO_DEV;
      snprintf(c.topic.dev.ifname, sizeof(IfName), "%s", mod->env.links[i].ifname);
      c.events = NET_INFO_DEV_MAC | NET_INFO_DEV_IPS;
      mod->live_subscriptions++;
      mod->dev_subscriber_ids[i] = net_info_mod_subscribe(&g_net_info_mod, &c);
    }
  }
  timer_oneshot_run(&mod->send_timer);
  timer_oneshot_run(&mod->forward_timer);
  timer_oneshot_run(&mod->recv_timer);
  handle_run(&mod->handle);
  tunnel_io_run(&mod->io);
  tunnel_firewall_run(&mod->firewall);
}

// Takes the module apart from its sources inwards, so that each part is freed only after whatever
// could still call it has stopped. The order of the steps is part of the contract.
void tunnel_mod_destruct(TunnelMod* mod) {
  // Watcher subscriptions first, waiting (bounded) for their hooks: after that the watcher
  // calls nothing of this module.
  if (mod->config.watch_net_info) {
    {
      std::lock_guard<std::mutex> g(mod->watch_lock);
      mod->watches_closed = true;  // a tunnel's address change subscribes nothing from here on
      if (g_net_info_mod.is_run.load()) {
        for (uint32_t i = 0; i < mod->env.links_num; i++) {
          net_info_mod_unsubscribe(&g_net_info_mod, mod->dev_subscriber_ids[i]);
        }
        for (TunnelWatch* w : mod->watches) {
          net_info_mod_unsubscribe(&g_net_info_mod, w->dev_subscriber_id);
          if (w->is_peer) net_info_mod_unsubscribe(&g_net_info_mod, w->peer_subscriber_id);
        }
      }
    }
    // Up to 5000 sleeps of 1 ms, about 5 seconds. The lock is released by now, so a tunnel's
    // worker waiting in env_net_info_changed can go on, see watches_closed and return.
    for (int i = 0; i < 5000 && mod->live_subscriptions.load() != 0; i++) usleep(1000);
    for (TunnelWatch* w : mod->watches) delete w;
    mod->watches.clear();
  }
  tunnel_firewall_destruct(&mod->firewall);
  // The module's handler stops before the groups, as it is what creates groups and sends into
  // them. The groups stop next, so no tunnel is added while the loop below walks them.
  tunnel_handle_stop_wait(&mod->handle);
  for (auto& [id, g] : mod->groups) tunnel_group_stop(g);
  // Tunnels stop before their lines: a line runs its receive halves in place.
  for (auto& [id, g] : mod->groups) {
    for (Tunnel* t : g->tunnels) {
      if (t != nullptr && t->send.in_queue != nullptr) tunnel_stop(t);
    }
  }
  // The devices once no tunnel sends any more; what they still deliver waits in the
  // receive queue, freed below.
  tunnel_io_destruct(&mod->io);
  // Lines are made on first use, so some entries may still be null.
  for (uint32_t i = 0; i < mod->lines_num; i++) {
    if (mod->tunnel_recv_lines[i] != nullptr) tunnel_recv_line_delete(mod->tunnel_recv_lines[i]);
    if (mod->tunnel_send_lines[i] != nullptr) tunnel_send_line_delete(mod->tunnel_send_lines[i]);
  }
  // After the lines, whose tables pointed at the halves of the groups' tunnels.
  for (auto& [id, g] : mod->groups) tunnel_group_delete(g);
  for (auto& [id, p] : mod->peers) tunnel_peer_delete(p);
  mod->groups.clear();
  mod->peers.clear();
  delete[] mod->tunnel_recv_lines;
  delete[] mod->tunnel_recv_line_worker_thread_ids;
  delete[] mod->tunnel_send_lines;
  delete[] mod->tunnel_send_line_worker_thread_ids;
  struct list_head rest;
  INIT_LIST_HEAD(&rest);
  // The handler has stopped, so packets still waiting in the three queues are collected in one
  // list and freed before the queues go.
  queue8_dequeue_list_try_is_poll(mod->send_queue, &rest);
  queue8_dequeue_list_try_is_poll(mod->recv_queue, &rest);
  queue7_dequeue_list_try(&mod->forward_queue, &rest, get_now_tick());
  packet_delete_list(&rest);
  for (Queue* q : {&mod->add_queue, &mod->add_tunnel_queue, &mod->register_tunnel_queue, &mod->update_dev_queue}) {
    queue_dequeue_list(q, &rest);
    // Records of several kinds: each begins with its list link and owns nothing else.
    while (!list_empty(&rest)) {
      struct list_head* l = rest.next;
      list_del(l);
      if (q == &mod->add_queue) delete reinterpret_cast<TunnelModAddArg*>(l);
      else if (q == &mod->add_tunnel_queue) delete reinterpret_cast<TunnelAddArg*>(l);
      else if (q == &mod->register_tunnel_queue) delete reinterpret_cast<TunnelRegisterArg*>(l);
      else delete reinterpret_cast<TunnelModUpdateDevArg*>(l);
    }
    queue_destruct(q);
  }
  queue8_delete(mod->send_queue);
  queue8_delete(mod->recv_queue);
  queue7_destruct(&mod->forward_queue);
  handle_destruct(&mod->handle);
}

void tunnel_mod_add(TunnelMod* mod, const TunnelPeerConfigInfo* peer) {
  auto* arg = new TunnelModAddArg{};
  // Copied into the record, so the caller's structure need not outlive the call. The outcome is
  // not reported back; refusals are only logged by handle_add.
  arg->info = *peer;
  if (queue_enqueue_is_signal(&mod->add_queue, &arg->list)) handle_notify(&mod->handle, TUNNEL_MOD_ADD);
}

// Takes over arg: handle_add_tunnel deletes it when it is refused and otherwise passes it on to
// the group.
void tunnel_mod_add_tunnel(TunnelMod* mod, TunnelAddArg* arg) {
  if (queue_enqueue_is_signal(&mod->add_tunnel_queue, &arg->list)) handle_notify(&mod->handle, TUNNEL_MOD_ADD_TUNNEL);
}

void tunnel_mod_register_tunnel(TunnelMod* mod, Tunnel* tunnel) {
  auto* arg = new TunnelRegisterArg{};
  arg->tunnel = tunnel;
  if (queue_enqueue_is_signal(&mod->register_tunnel_queue, &arg->list)) {
    handle_notify(&mod->handle, TUNNEL_MOD_REGISTER_TUNNEL);
  }
}

// Queues the change for the module's worker. The link id is checked there, so a record for an
// unknown link is simply dropped.
void tunnel_mod_update_dev_mac(TunnelMod* mod, uint32_t link_id, const struct ether_addr* mac) {
  auto* arg = new TunnelModUpdateDevArg{};
  arg->is_mac = true;
  arg->link_id = link_id;
  arg->mac = *mac;
  if (queue_enqueue_is_signal(&mod->update_dev_queue, &arg->list)) handle_notify(&mod->handle, TUNNEL_MOD_UPDATE_DEV);
}

void tunnel_mod_update_dev_ips(TunnelMod* mod, uint32_t link_id, const in_addr_t* ips, uint32_t ips_num) {
  auto* arg = new TunnelModUpdateDevArg{};
  arg->link_id = link_id;
  // The record holds 16 addresses: of 20 given, the first 16 are kept. is_mac stays false from the
  // initializer, which marks the record as an address list.
  arg->ips_num = ips_num > 16 ? 16 : ips_num;
  memcpy(arg->ips, ips, arg->ips_num * sizeof(in_addr_t));
  if (queue_enqueue_is_signal(&mod->update_dev_queue, &arg->list)) handle_notify(&mod->handle, TUNNEL_MOD_UPDATE_DEV);
}

Queue8Slot tunnel_mod_send_queue_slot_get(TunnelMod* mod) {
  Queue8Slot s = queue8_slot_from(mod->send_queue);
  // Raised after the slot is taken, so the handler makes a pass over the queue even before the new
  // producer has sent anything.
  handle_notify(&mod->handle, TUNNEL_MOD_SEND);
  return s;
}

void tunnel_mod_send(TunnelMod* mod, struct list_head* packets, Queue8Slot* slot) {
  if (queue8_enqueue_list_is_signal(mod->send_queue, packets, slot)) handle_notify(&mod->handle, TUNNEL_MOD_SEND);
}

// line_id names the producing line in a queue built for lines_num of them, so it must be below
// lines_num.
void tunnel_mod_forward(TunnelMod* mod, struct list_head* packets, uint32_t line_id) {
  if (queue7_enqueue_list_is_signal(&mod->forward_queue, packets, line_id)) {
    handle_notify(&mod->handle, TUNNEL_MOD_FORWARD);
  }
}

Queue8Slot tunnel_mod_recv_queue_slot_get(TunnelMod* mod) {
  Queue8Slot s = queue8_slot_from(mod->recv_queue);
  handle_notify(&mod->handle, TUNNEL_MOD_RECV);
  return s;
}

void tunnel_mod_recv_channel_in(TunnelMod* mod, struct list_head* packets, Queue8Slot* slot) {
  // An empty list causes neither an enqueue nor a wake-up of the handler.
  if (list_empty(packets)) return;
  if (queue8_enqueue_list_is_signal(mod->recv_queue, packets, slot)) handle_notify(&mod->handle, TUNNEL_MOD_RECV);
}


// Sets up decoder state that belongs to no single module, so it must be in place before a tunnel
// decodes and be torn down only after the last one has stopped.
void tunnel_mod_global_construct() { fec_decoder_global_construct(); }
void tunnel_mod_global_destruct() { fec_decoder_global_destruct(); }
