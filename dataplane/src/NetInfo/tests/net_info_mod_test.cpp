// The interface and route watcher against the real host state of a veth pair
// (net_info_fixture.h): current state at subscription, then each change made in the test
// namespace.  The watcher re-reads every 100 ms here (1 s in the daemon); every wait is
// bounded and ends as soon as the expected delivery arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/timerfd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetInfo/NetInfoMod.h"
#include "NetInfo/tests/net_info_fixture.h"
#include "common/Object.h"

namespace {

using nitest::Sh;

in_addr_t ip(const char* s) {
  in_addr_t a = 0;
  inet_pton(AF_INET, s, &a);
  return a;
}

// Polls `pred` until it holds (at most 30 s).
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::string mac_str(const struct ether_addr& m) {
  char s[MAC_STR_SIZE];
  return mac_to_str(&m, s, sizeof s);
}

// Keeps a copy of every delivery of one subscription, checked against the descriptor.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<NetInfoMsgs>> got;
  std::vector<std::string> invalid;
  int hooks = 0;

  static void Handle(void* object, const NetInfoMsgs* msgs) {
    auto* r = static_cast<Recorder*>(object);
    auto copy = std::make_unique<NetInfoMsgs>(*msgs);
    char err[256];
    std::lock_guard<std::mutex> lock(r->mu);
    if (!object_is_valid_with_error(msgs, &g_type_NetInfoMsgs, err, sizeof err)) r->invalid.push_back(err);
    r->got.push_back(std::move(copy));
    r->cv.notify_all();
  }
  static void Hook(void* object) {
    auto* r = static_cast<Recorder*>(object);
    std::lock_guard<std::mutex> lock(r->mu);
    r->hooks++;
    r->cv.notify_all();
  }
  // Waits (at most 30 s: a pass runs several commands, slow on a loaded machine) until
  // `pred` holds over the deliveries so far.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
  // The message of the last delivery that carries `event` (caller holds no lock).
  const NetInfoMsg* LastLocked(uint32_t event) {
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      for (uint32_t i = 0; i < (*it)->msgs_num; ++i)
        if (net_info_msg_event(&(*it)->msgs[i]) == event) return &(*it)->msgs[i];
    return nullptr;
  }
};

NetInfoTopic dev_topic(const char* ifname) {
  NetInfoTopic t{};
  t.type = NET_INFO_DEV;
  std::strcpy(t.dev.ifname, ifname);
  return t;
}

NetInfoTopic peer_topic(const char* ifname, const char* addr) {
  NetInfoTopic t{};
  t.type = NET_INFO_PEER;
  std::strcpy(t.peer.ifname, ifname);
  std::strcpy(t.peer.addr.address, addr);
  t.peer.addr.port = htons(8888);
  return t;
}

NetInfoTopic route_topic(SystemRouteClass table) {
  NetInfoTopic t{};
  t.type = NET_INFO_SYSTEM_ROUTE;
  t.system_route.table = table;
  return t;
}

class NetInfoModLab : public nitest::PeerLab {
 protected:
  void SetUp() override {
    PeerLab::SetUp();
    if (HasFatalFailure()) return;
    mod_ = std::make_unique<NetInfoMod>();
    mod_->update_interval_ms = 100;
    ASSERT_EQ(net_info_mod_construct(mod_.get()), 0);
  }
  void TearDown() override {
    if (mod_) net_info_mod_destruct(mod_.get());
    mod_.reset();
    PeerLab::TearDown();
  }
  uint32_t Subscribe(Recorder* r, const NetInfoTopic& topic, uint32_t events) {
    NetInfoSubscriberConfig c{Recorder::Handle, Recorder::Hook, r, topic, events};
    return net_info_mod_subscribe(mod_.get(), &c);
  }
  bool TimerArmed() {
    struct itimerspec its;
    EXPECT_EQ(timerfd_gettime(mod_->update_timer_fd, &its), 0);
    return its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0;
  }
  std::string PeerMac() {
    std::string s = peer_->Run({"cat", "/sys/class/net/ni1/address"}).out;
    return s.substr(0, s.find('\n'));
  }
  // A recorder that outlives the watcher (its hook runs when the watcher stops).
  Recorder& Rec() { return recorders_.emplace_back(); }
  std::deque<Recorder> recorders_;
  std::unique_ptr<NetInfoMod> mod_;
};

TEST_F(NetInfoModLab, DevStateThenMacAndAddressChanges) {
  Recorder& all = Rec();
  Recorder& ips_only = Rec();
  EXPECT_EQ(Subscribe(&all, dev_topic("ni0"), NET_INFO_DEV_MAC | NET_INFO_DEV_IPS), 0u);
  EXPECT_EQ(Subscribe(&ips_only, dev_topic("ni0"), NET_INFO_DEV_IPS), 1u);
  ASSERT_TRUE(all.WaitFor([&] { return all.got.size() == 1; }));
  ASSERT_TRUE(ips_only.WaitFor([&] { return ips_only.got.size() == 1; }));
  EXPECT_EQ(list_count(&mod_->infos), 1u);  // one watched topic for both

  struct ether_addr mac;
  ASSERT_EQ(netdevice_ifname_to_mac("ni0", &mac), 0);
  {
    const NetInfoMsgs& m = *all.got[0];
    EXPECT_EQ(m.topic.type, NET_INFO_DEV);
    EXPECT_STREQ(m.topic.dev.ifname, "ni0");
    ASSERT_EQ(m.msgs_num, 2u);
    EXPECT_EQ(m.events, 3u);
    EXPECT_EQ(m.msgs[0].dev.event, NET_INFO_DEV_MAC);
    EXPECT_EQ(mac_str(m.msgs[0].dev.mac), mac_str(mac));
    EXPECT_EQ(m.msgs[1].dev.event, NET_INFO_DEV_IPS);
    ASSERT_EQ(m.msgs[1].dev.ips.ips_num, 1u);
    EXPECT_EQ(m.msgs[1].dev.ips.ips[0], ip("10.77.0.1"));
    const NetInfoMsgs& n = *ips_only.got[0];
    ASSERT_EQ(n.msgs_num, 1u);
    EXPECT_EQ(n.events, static_cast<uint32_t>(NET_INFO_DEV_IPS));
  }

  // A new MAC reaches only the subscriber that asked for it.
  Sh("ip link set ni0 address 02:00:00:00:aa:01");
  ASSERT_TRUE(all.WaitFor([&] {
    const NetInfoMsg* m = all.LastLocked(NET_INFO_DEV_MAC);
    return all.got.size() == 2 && mac_str(m->dev.mac) == "02:00:00:00:aa:01";
  }));
  EXPECT_EQ(all.got[1]->msgs_num, 1u);

  // An added address, then a removed one: each is one IPS delivery to both.
  Sh("ip addr add 10.77.1.1/24 dev ni0");
  for (Recorder* r : {&all, &ips_only}) {
    ASSERT_TRUE(r->WaitFor([&] {
      const NetInfoMsg* m = r->LastLocked(NET_INFO_DEV_IPS);
      return m->dev.ips.ips_num == 2 && m->dev.ips.ips[1] == ip("10.77.1.1") && m->dev.ips.netmask_lens[1] == 24;
    }));
  }
  Sh("ip addr del 10.77.0.1/24 dev ni0");
  for (Recorder* r : {&all, &ips_only}) {
    ASSERT_TRUE(r->WaitFor([&] {
      const NetInfoMsg* m = r->LastLocked(NET_INFO_DEV_IPS);
      return m->dev.ips.ips_num == 1 && m->dev.ips.ips[0] == ip("10.77.1.1");
    }));
  }
  EXPECT_EQ(ips_only.Count(), 3u);  // the state, two address changes, no MAC change
  EXPECT_EQ(all.Count(), 4u);

  // The interface disappears: both facts read as zero.
  Sh("ip link del ni0");
  ASSERT_TRUE(all.WaitFor([&] {
    return all.got.size() == 5 && all.got[4]->events == 3u && mac_is_zero(&all.got[4]->msgs[0].dev.mac) &&
           all.got[4]->msgs[1].dev.ips.ips_num == 0;
  }));
  EXPECT_TRUE(all.invalid.empty()) << all.invalid[0];
  EXPECT_TRUE(ips_only.invalid.empty());
}

TEST_F(NetInfoModLab, TunDeviceHasNoMacAndReportsOnlyAddressChanges) {
  Sh("ip tuntap add dev nitun1 mode tun && ip link set nitun1 up");
  Recorder& r = Rec();
  Subscribe(&r, dev_topic("nitun1"), NET_INFO_DEV_MAC | NET_INFO_DEV_IPS);
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 1; }));
  EXPECT_TRUE(mac_is_zero(&r.got[0]->msgs[0].dev.mac));
  Sh("ip addr add 10.55.0.1/24 dev nitun1");
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 2; }));
  EXPECT_EQ(r.got[1]->events, static_cast<uint32_t>(NET_INFO_DEV_IPS));  // the MAC stays zero
  Sh("ip link del nitun1");
}

TEST_F(NetInfoModLab, PeerNextHopResolvedByBackgroundPingAndLinkDownUp) {
  Recorder& direct = Rec();
  Recorder& routed = Rec();
  Sh("ip route add 10.88.0.0/24 via 10.77.0.2 dev ni0");
  // The tool prefix's ping records its arguments, then waits while the hold file exists and
  // runs the real one: the test sees the request while the next hop is still unresolved, and
  // the next hop can only be learnt once the test lets the ping go.  (A held ping outlasts
  // the pinger's 5 s limit and is asked again; the bound of 30 s only ends a forgotten one.
  // Put in place once per process, so that repeated runs do not wrap the wrapper.)
  Sh("p=/tmp/vordeps/bin/ping; rm -f /tmp/ni-ping.log && touch /tmp/ni-ping.hold && "
     "if [ -L $p ]; then real=$(readlink -f $p) && rm $p && "
     "printf '#!/bin/sh\\necho \"$*\" >> /tmp/ni-ping.log\\ni=0\\nwhile [ -e /tmp/ni-ping.hold ] && [ $i -lt 600 ]; "
     "do sleep 0.05; i=$((i+1)); done\\nexec %s \"$@\"\\n' \"$real\" > $p && chmod 755 $p; fi");
  struct Release {
    ~Release() { std::remove("/tmp/ni-ping.hold"); }
  } release;
  auto ping_calls = [] { return vor::proc_run({"cat", "/tmp/ni-ping.log"}).out; };
  Subscribe(&direct, peer_topic("ni0", "10.77.0.2"), 7);
  Subscribe(&routed, peer_topic("ni0", "10.88.0.1"), NET_INFO_PEER_NEXTHTOP_MAC | NET_INFO_PEER_IP);
  ASSERT_TRUE(direct.WaitFor([&] { return direct.got.size() >= 1; }));
  {
    const NetInfoMsgs& m = *direct.got[0];
    ASSERT_EQ(m.msgs_num, 3u);
    EXPECT_EQ(m.events, 7u);
    EXPECT_EQ(m.msgs[0].peer.event, NET_INFO_PEER_NEXTHTOP_MAC);
    EXPECT_TRUE(mac_is_zero(&m.msgs[0].peer.nexthop_mac));  // nothing learnt yet
    EXPECT_EQ(m.msgs[1].peer.ip, ip("10.77.0.2"));
    EXPECT_EQ(m.msgs[2].peer.pref_src_ip, ip("10.77.0.1"));
  }
  // The unresolved next hop is pinged in the background; while that ping is held, nothing
  // has made the kernel learn it.
  ASSERT_TRUE(Eventually([&] { return ping_calls().find("-I ni0 10.77.0.2\n") != std::string::npos; })) << ping_calls();
  EXPECT_EQ(vor::proc_run({"ip", "neigh", "show", "10.77.0.2", "dev", "ni0"}).out.find("lladdr"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(direct.mu);
    EXPECT_TRUE(mac_is_zero(&direct.LastLocked(NET_INFO_PEER_NEXTHTOP_MAC)->peer.nexthop_mac));
  }
  // Let it go: the kernel learns the next hop; a later pass reports it.
  std::remove("/tmp/ni-ping.hold");
  std::string peer_mac = PeerMac();
  for (Recorder* r : {&direct, &routed}) {
    ASSERT_TRUE(r->WaitFor([&] {
      const NetInfoMsg* m = r->LastLocked(NET_INFO_PEER_NEXTHTOP_MAC);
      return m && mac_str(m->peer.nexthop_mac) == peer_mac;
    }));
  }
  // The pinger counts a ping when it has ended, which may be after the pass that saw the
  // next hop it resolved.
  EXPECT_TRUE(Eventually([&] { return mod_->pinger.runs.load() >= 1; }));
  // One argument each, no shell: interface and resolved address as the last two.  (The
  // routed peer shares the next hop, which the first ping already resolved.)
  std::string calls = ping_calls();
  EXPECT_NE(calls.find("-c 1 -t 1 -W 1 -I ni0 10.77.0.2\n"), std::string::npos) << calls;
  {
    std::lock_guard<std::mutex> lock(routed.mu);
    EXPECT_EQ(routed.LastLocked(NET_INFO_PEER_IP)->peer.ip, ip("10.88.0.1"));
    EXPECT_EQ(routed.LastLocked(NET_INFO_PEER_PREF_SRC_IP), nullptr);  // not asked for
  }

  // Link down: the interface is not running, every fact reads as zero.
  Sh("ip link set ni0 down");
  ASSERT_TRUE(direct.WaitFor([&] {
    const NetInfoMsg* mac = direct.LastLocked(NET_INFO_PEER_NEXTHTOP_MAC);
    const NetInfoMsg* addr = direct.LastLocked(NET_INFO_PEER_IP);
    const NetInfoMsg* src = direct.LastLocked(NET_INFO_PEER_PREF_SRC_IP);
    return mac_is_zero(&mac->peer.nexthop_mac) && addr->peer.ip == 0 && src->peer.pref_src_ip == 0;
  }));
  // Link up again: all three come back (the neighbour is learnt afresh).
  Sh("ip link set ni0 up");
  ASSERT_TRUE(direct.WaitFor([&] {
    const NetInfoMsg* mac = direct.LastLocked(NET_INFO_PEER_NEXTHTOP_MAC);
    const NetInfoMsg* addr = direct.LastLocked(NET_INFO_PEER_IP);
    const NetInfoMsg* src = direct.LastLocked(NET_INFO_PEER_PREF_SRC_IP);
    return mac_str(mac->peer.nexthop_mac) == peer_mac && addr->peer.ip == ip("10.77.0.2") &&
           src->peer.pref_src_ip == ip("10.77.0.1");
  }));
  EXPECT_TRUE(direct.invalid.empty());
  EXPECT_TRUE(routed.invalid.empty());
}

bool has_route(const SystemRouteTable& t, const char* dst, const char* gateway) {
  SubNet want = subnet_from_str2(dst);
  for (uint32_t i = 0; i < t.routes_num; ++i) {
    const SystemRoute& r = t.routes[i];
    if (r.dst.ip == want.ip && r.dst.netmask_len == want.netmask_len &&
        (!gateway || (r.scope == SYSTEM_ROUTE_SCOPE_UNIVERSE && r.gateway == ip(gateway))))
      return true;
  }
  return false;
}

TEST_F(NetInfoModLab, MainTableChangesArriveAsWholeTables) {
  Recorder& router = Rec();
  Subscribe(&router, route_topic(SYSTEM_ROUTE_CLASS_MAIN), NET_INFO_SYSTEM_ROUTE_UPDATE);
  ASSERT_TRUE(router.WaitFor([&] { return router.got.size() == 1; }));
  {
    const SystemRouteTable& t = router.got[0]->msgs[0].system_route.route_table;
    EXPECT_EQ(t.table, 254u);
    EXPECT_TRUE(has_route(t, "10.77.0.0/24", nullptr));
    EXPECT_FALSE(has_route(t, "10.99.0.0/24", nullptr));
  }
  auto last_table = [&]() -> const SystemRouteTable& {
    return router.LastLocked(NET_INFO_SYSTEM_ROUTE_UPDATE)->system_route.route_table;
  };
  // Added, changed, removed: each one whole new table; a blackhole beside them changes nothing
  // that the table holds but does not hide the other routes.
  Sh("ip route add blackhole 10.98.0.0/24 && ip route add 10.99.0.0/24 via 10.77.0.2 dev ni0");
  ASSERT_TRUE(router.WaitFor([&] { return has_route(last_table(), "10.99.0.0/24", "10.77.0.2"); }));
  {
    std::lock_guard<std::mutex> lock(router.mu);
    EXPECT_TRUE(has_route(last_table(), "10.77.0.0/24", nullptr));
    EXPECT_FALSE(has_route(last_table(), "10.98.0.0/24", nullptr));
  }
  Sh("ip route replace 10.99.0.0/24 via 10.77.0.3 dev ni0");
  ASSERT_TRUE(router.WaitFor([&] { return has_route(last_table(), "10.99.0.0/24", "10.77.0.3"); }));
  Sh("ip route del 10.99.0.0/24");
  ASSERT_TRUE(router.WaitFor([&] { return !has_route(last_table(), "10.99.0.0/24", nullptr); }));
  EXPECT_EQ(router.Count(), 4u);
  EXPECT_TRUE(router.invalid.empty()) << router.invalid[0];
}

TEST_F(NetInfoModLab, UnsubscribeRemovesTopicAndStopsTheTimer) {
  Recorder& a = Rec();
  Recorder& b = Rec();
  uint32_t ida = Subscribe(&a, dev_topic("ni0"), 3);
  uint32_t idb = Subscribe(&b, dev_topic("ni0"), 3);
  ASSERT_TRUE(b.WaitFor([&] { return b.got.size() == 1; }));
  ASSERT_TRUE(a.WaitFor([&] { return a.got.size() == 1; }));

  net_info_mod_unsubscribe(mod_.get(), 999);  // unknown: ignored
  net_info_mod_unsubscribe(mod_.get(), ida);
  ASSERT_TRUE(a.WaitFor([&] { return a.hooks == 1; }));
  // b still hears changes; a never again.
  Sh("ip addr add 10.77.2.1/24 dev ni0");
  ASSERT_TRUE(b.WaitFor([&] { return b.got.size() == 2; }));
  EXPECT_EQ(a.Count(), 1u);

  // The last subscriber gone: the topic is deleted and the timer, after one more pass,
  // stays unarmed.
  net_info_mod_unsubscribe(mod_.get(), idb);
  ASSERT_TRUE(b.WaitFor([&] { return b.hooks == 1; }));
  // The timer gives no event of its own when it is left unarmed: look at it, at most 10 s.
  bool unarmed = false;
  for (int i = 0; i < 1000 && !(unarmed = !TimerArmed()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(unarmed);
  EXPECT_EQ(list_count(&mod_->infos), 0u);

  // A new subscription reads the interface afresh and restarts the passes at once.
  Recorder& c = Rec();
  EXPECT_EQ(Subscribe(&c, dev_topic("ni0"), NET_INFO_DEV_IPS), 2u);
  ASSERT_TRUE(c.WaitFor([&] { return c.got.size() == 1; }));
  EXPECT_EQ(c.got[0]->msgs[0].dev.ips.ips_num, 2u);
  Sh("ip addr del 10.77.2.1/24 dev ni0");
  ASSERT_TRUE(c.WaitFor([&] { return c.got.size() == 2 && c.got[1]->msgs[0].dev.ips.ips_num == 1; }));
  EXPECT_EQ(a.hooks, 1);
  EXPECT_EQ(b.hooks, 1);

  // Stopping the watcher drops what is left, each hook once.
  net_info_mod_destruct(mod_.get());
  mod_.reset();
  EXPECT_EQ(c.hooks, 1);
}

TEST(NetInfoMsgs, DeliveryChecks) {
  auto m = std::make_unique<NetInfoMsgs>();
  m->topic = peer_topic("ni0", "10.77.0.2");
  NetInfoMsg msg{};
  msg.type = NET_INFO_PEER;
  msg.peer.event = NET_INFO_PEER_IP;
  net_info_msgs_add(m.get(), &msg);
  msg.peer.event = NET_INFO_PEER_PREF_SRC_IP;
  net_info_msgs_add(m.get(), &msg);
  EXPECT_EQ(m->events, 6u);
  char err[256];
  EXPECT_TRUE(object_is_valid_with_error(m.get(), &g_type_NetInfoMsgs, err, sizeof err)) << err;

  struct Case {
    std::function<void(NetInfoMsgs*)> edit;
    const char* err;
  } cases[] = {
      {[](NetInfoMsgs* x) { x->events = 14; }, ". .events 14 overflow, .type PEER, events_num 3"},
      {[](NetInfoMsgs* x) { x->msgs[1].peer.event = NET_INFO_PEER_IP; },
       ". expected .msgs[0].event 0x00000002 != .msgs[1].event 0x00000002"},
      {[](NetInfoMsgs* x) { x->events = 2; }, ". .events 0x00000002 missing .msgs[1].event 0x00000004"},
      {[](NetInfoMsgs* x) { x->events = 7; }, ". .events 0x00000007 != events 0x00000006 from .msgs"},
      {[](NetInfoMsgs* x) { x->msgs[0].peer.event = static_cast<NetInfoEventPeer>(3); }, ".msgs[0].peer.event 3 invalid"},
      {[](NetInfoMsgs* x) { x->msgs_num = 0; }, ". .events 0x00000006 != events 0x00000000 from .msgs"},
  };
  for (const auto& c : cases) {
    auto x = std::make_unique<NetInfoMsgs>(*m);
    c.edit(x.get());
    err[0] = '\0';
    EXPECT_FALSE(object_is_valid_with_error(x.get(), &g_type_NetInfoMsgs, err, sizeof err)) << c.err;
    EXPECT_STREQ(err, c.err);
  }

  // Topics are equal by kind and payload.
  NetInfoTopic x = peer_topic("ni0", "10.77.0.2"), y = x;
  EXPECT_TRUE(object_is_equal(&x, &y, &g_type_NetInfoTopic));
  y.peer.addr.port = htons(8889);
  EXPECT_FALSE(object_is_equal(&x, &y, &g_type_NetInfoTopic));
  NetInfoTopic d = dev_topic("ni0");
  EXPECT_FALSE(object_is_equal(&x, &d, &g_type_NetInfoTopic));
}

}  // namespace
