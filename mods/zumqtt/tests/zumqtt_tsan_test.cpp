#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "brokerfix/broker_fixture.h"
#include "zumqtt/zumqtt.h"

using namespace std::chrono_literals;

namespace {

// Collects delivered messages; waits with a bound.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  zumqtt::Handler handler() {
    return [this](const std::string& t, const std::string& p) {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(t, p);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, d, [&] { return got.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

zumqtt::Options opts(const vortest::MosquittoBroker& b, const std::string& id) {
  zumqtt::Options o;
  o.port = b.port();
  o.client_id = id;
  o.username = id;
  o.password = "pw";
  o.retry = 100ms;
  o.connect_wait = 5s;
  return o;
}

// Publishes until `inbox` has `n` messages (a subscription made by a connect callback may
// land just after the first publish).
bool publish_until(zumqtt::Client& c, const std::string& topic, const std::string& payload, Inbox& inbox, size_t n) {
  for (int i = 0; i < 100; ++i) {
    (void)c.Publish(topic, payload);
    if (inbox.WaitFor(n, 100ms)) return true;
  }
  return false;
}

// A handler that holds each message until Release, so the delivery queue fills.
struct HeldHandler {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> handled{0};
  zumqtt::Handler handler() {
    return [this](const std::string&, const std::string&) {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return released; });
      ++handled;
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// Publishes to `topic` until `to`'s delivery queue has dropped a message.
void flood_until_dropped(zumqtt::Client& from, zumqtt::Client& to, const std::string& topic) {
  for (int i = 0; i < 200 && to.Dropped() == 0; ++i) {
    (void)from.Publish(topic, std::to_string(i));
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace

TEST(Zumqtt, RoundTripWithWildcardsAndDefaultHandler) {
  vortest::MosquittoBroker b;
  ASSERT_TRUE(b.Start()) << b.error();
  zumqtt::Client sub(opts(b, "vt-sub")), pub(opts(b, "vt-pub"));
  Inbox status, any, other;
  sub.Subscribe("local/+/1a2b/report/#", 0, status.handler());
  sub.Subscribe("local/devid/1a2b/report/aggr/status", 0, any.handler());
  sub.SetDefaultHandler(other.handler());
  ASSERT_FALSE(sub.Start());
  ASSERT_FALSE(pub.Start());
  EXPECT_TRUE(sub.Connected());
  ASSERT_TRUE(publish_until(pub, "local/devid/1a2b/report/aggr/status", "{\"a\":1}", status, 1));
  ASSERT_TRUE(any.WaitFor(1));
  EXPECT_EQ(status.got[0].first, "local/devid/1a2b/report/aggr/status");
  EXPECT_EQ(status.got[0].second, "{\"a\":1}");
  EXPECT_EQ(other.size(), 0u);
  sub.Stop();
  sub.Stop();
}

TEST(Zumqtt, BoundedWaitThenRetriesAndResubscribesOnEveryConnect) {
  int port = vortest::FreeLoopbackPort();
  vortest::MosquittoBroker b;
  zumqtt::Options o;
  o.port = port;
  o.client_id = "vt-retry";
  o.retry = 100ms;
  o.connect_wait = 200ms;
  zumqtt::Client c(o);
  Inbox in;
  c.Subscribe("t/#", 1, in.handler());
  auto start = std::chrono::steady_clock::now();
  zu::Error e = c.Start();  // no broker yet
  EXPECT_TRUE(e.Is(zu::ErrKind::TimedOut)) << e.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(c.Publish("t/x", "lost"));  // refused while disconnected
  ASSERT_TRUE(b.Start(port)) << b.error();
  ASSERT_FALSE(c.Start());  // connects on a retry and waits no more
  zumqtt::Options po = o;
  po.client_id = "vt-retry-pub";
  {
    zumqtt::Client p(po);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(publish_until(p, "t/1", "one", in, 1));
  }
  // Restart the broker: the client reconnects and subscribes again.
  b.Stop();
  for (int i = 0; i < 500 && c.Connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(b.Start(port)) << b.error();
  for (int i = 0; i < 500 && !c.Connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c.Connected());
  EXPECT_GE(c.Connects(), 2u);
  zumqtt::Client p2(po);
  ASSERT_FALSE(p2.Start());
  ASSERT_TRUE(publish_until(p2, "t/2", "two", in, 2));
}

TEST(Zumqtt, SlowHandlerDoesNotStopTheNetworkThread) {
  vortest::MosquittoBroker b;
  ASSERT_TRUE(b.Start()) << b.error();
  auto o = opts(b, "vt-slow");
  o.queue_limit = 4;
  HeldHandler held;  // outlives the clients' delivery threads
  zumqtt::Client slow(o), peer(opts(b, "vt-peer"));
  slow.Subscribe("slow/#", 0, held.handler());
  Inbox echo;
  peer.Subscribe("echo", 0, echo.handler());
  ASSERT_FALSE(slow.Start());
  ASSERT_FALSE(peer.Start());
  // Block the slow client's handler, then flood it past its queue.
  flood_until_dropped(peer, slow, "slow/x");
  EXPECT_GT(slow.Dropped(), 0u);
  // Its network side still works: it publishes and stays connected.
  ASSERT_TRUE(publish_until(slow, "echo", "alive", echo, 1));
  EXPECT_TRUE(slow.Connected());
  held.Release();
  for (int i = 0; i < 500 && held.handled < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(held.handled.load(), 3);  // the one in hand and the queued ones
  slow.Stop();
}

// A reconnect while the delivery queue is full still runs the on-connect hook.
TEST(Zumqtt, ConnectEventsAreNeverDropped) {
  int port = vortest::FreeLoopbackPort();
  vortest::MosquittoBroker b;
  ASSERT_TRUE(b.Start(port)) << b.error();
  auto o = opts(b, "vt-full");
  o.queue_limit = 2;
  HeldHandler held;  // outlives the clients' delivery threads
  std::atomic<int> hooks{0};
  zumqtt::Client full(o), peer(opts(b, "vt-full-peer"));
  full.SetOnConnect([&] { ++hooks; });
  full.Subscribe("full/#", 0, held.handler());
  ASSERT_FALSE(full.Start());
  ASSERT_FALSE(peer.Start());
  for (int i = 0; i < 500 && hooks < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hooks.load(), 1);
  // The handler holds one message, the queue fills and drops.
  flood_until_dropped(peer, full, "full/x");
  ASSERT_GT(full.Dropped(), 0u);
  // Reconnect while the queue is still full.
  b.Stop();
  for (int i = 0; i < 500 && full.Connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b.Start(port)) << b.error();
  for (int i = 0; i < 500 && full.Connects() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(full.Connects(), 2u);
  held.Release();
  for (int i = 0; i < 500 && hooks < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hooks.load(), 2);
  full.Stop();
}

// Handlers that take the whole message see the QoS at which the broker delivered it: the
// publisher's, capped by the subscription's.
TEST(Zumqtt, HandlersSeeTheDeliveredQos) {
  vortest::MosquittoBroker b;
  ASSERT_TRUE(b.Start()) << b.error();
  zumqtt::Client sub(opts(b, "vt-qos-sub")), pub(opts(b, "vt-qos-pub"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zumqtt::Message> got;
  auto collect = [&](const zumqtt::Message& m) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(m);
    cv.notify_all();
  };
  sub.Subscribe("qos/full/#", 2, collect);
  sub.Subscribe("qos/capped/#", 1, collect);
  ASSERT_FALSE(sub.Start());
  ASSERT_FALSE(pub.Start());
  // The subscriptions go out with the connect: wait until a first message comes through.
  bool through = false;
  for (int i = 0; i < 100 && !through; ++i) {
    (void)pub.Publish("qos/full/probe", "p", 0);
    std::unique_lock<std::mutex> g(mu);
    through = cv.wait_for(g, 100ms, [&] { return !got.empty(); });
  }
  ASSERT_TRUE(through);
  {
    std::lock_guard<std::mutex> g(mu);
    got.clear();
  }
  struct Case {
    const char* topic;
    int sent, want;
  } cases[] = {{"qos/full/0", 0, 0}, {"qos/full/1", 1, 1}, {"qos/full/2", 2, 2}, {"qos/capped/2", 2, 1}};
  for (const auto& c : cases) ASSERT_FALSE(pub.Publish(c.topic, c.topic, c.sent));
  std::unique_lock<std::mutex> g(mu);
  ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return got.size() >= std::size(cases); }));
  for (const auto& c : cases) {
    auto it = std::find_if(got.begin(), got.end(), [&](const zumqtt::Message& m) { return m.topic == c.topic; });
    ASSERT_NE(it, got.end()) << c.topic;
    EXPECT_EQ(it->payload, c.topic);
    EXPECT_EQ(it->qos, c.want) << c.topic;
    EXPECT_FALSE(it->retain) << c.topic;
  }
}
