#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "netns/netns.h"
#include "zulog/zulog.h"
#include "zunetspeed/zunetspeed.h"

using namespace std::chrono_literals;
using zunetspeed::Counters;
using zunetspeed::NetSpeed;

namespace {

// Replays passes of counters, then repeats the last one.
struct Replay {
  std::mutex mu;
  std::vector<std::vector<Counters>> passes;
  size_t next = 0;
  int failures_first = 0;
  zu::Error operator()(std::vector<Counters>& out) {
    std::lock_guard<std::mutex> g(mu);
    if (failures_first > 0) {
      --failures_first;
      return zu::Error::New("open /proc/thread-self/net/dev: no such file or directory");
    }
    out = passes[std::min(next, passes.size() - 1)];
    ++next;
    return {};
  }
};

}  // namespace

TEST(Zunetspeed, RatesFirstPassAndCounterDrops) {
  auto replay = std::make_shared<Replay>();
  replay->failures_first = 1;
  replay->passes = {
      {{"a", 1000, 5000}, {"b", 0, 0}},
      {{"a", 10, 6000}, {"b", 100, 0}},     // a's tx went backwards
      {{"a", 1010, 6000}, {"b", 100, 0}},
  };
  zu::Chan<NetSpeed> q(16);
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  zunetspeed::Options o;
  o.interval = 20ms;
  o.read = [replay](std::vector<Counters>& c) { return (*replay)(c); };
  std::thread t([&, c = ctx] { zunetspeed::RunWithAll(c, q, o); });
  std::vector<NetSpeed> got;
  while (got.size() < 4) {
    auto s = q.PopFor(10s);
    ASSERT_TRUE(s);
    got.push_back(*s);
  }
  cancel();
  t.join();
  EXPECT_TRUE(q.Closed());
  // Pass 2: a upload 0 (drop), download grew; b upload grew.  Pass 3: a upload normal.
  EXPECT_EQ(got[0].Ifname, "a");
  EXPECT_EQ(got[0].Upload, 0);
  EXPECT_GT(got[0].Download, 0);
  EXPECT_EQ(got[1].Ifname, "b");
  EXPECT_GT(got[1].Upload, 0);
  EXPECT_EQ(got[1].Download, 0);
  EXPECT_EQ(got[2].Ifname, "a");
  EXPECT_GT(got[2].Upload, 0);
  EXPECT_LT(got[2].Upload, 1000 / 0.015);  // 1000 bytes over at least one interval
  EXPECT_EQ(got[2].Download, 0);
  EXPECT_GT(got[0].Timestamp, 1600000000);
  EXPECT_EQ(zu::JsonWrite(zu::ojson(NetSpeed{"wwan0", 5, 1.5, 0})), R"({"ifname":"wwan0","timestamp":5,"upload":1.5,"download":0})");
}

TEST(Zunetspeed, FullQueueLosesSamplesAndEndClosesIt) {
  auto replay = std::make_shared<Replay>();
  replay->passes = {{{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}}};
  zu::Chan<NetSpeed> q(2);
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  zunetspeed::Options o;
  o.interval = 10ms;
  o.read = [replay](std::vector<Counters>& c) { return (*replay)(c); };
  std::vector<std::string> log;
  zulog::Logger().SetSink([&](std::string_view l) { log.emplace_back(l); });
  std::thread t([&, c = ctx] { zunetspeed::RunWithAll(c, q, o); });
  for (int i = 0; i < 500 && replay->next < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q.Size(), 2u);  // never more than its room, and the sampler did not block
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  zulog::Logger().SetOutputFd(2);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("all netspeed monitor exiting"), std::string::npos);
  EXPECT_EQ(log.back().substr(0, 5), " info");
  EXPECT_TRUE(q.Pop());
  EXPECT_TRUE(q.Pop());
  EXPECT_FALSE(q.Pop());  // closed and drained
}

TEST(Zunetspeed, RealTrafficOverAVethPair) {
  vortest::Netns a("nsa"), b("nsb");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  ASSERT_TRUE(a.Sh("ip link add va type veth peer name vb netns " + b.name() +
                   " && ip addr add 10.77.0.1/30 dev va && ip link set va up"))
      << a.error();
  ASSERT_TRUE(b.Sh("ip addr add 10.77.0.2/30 dev vb && ip link set vb up")) << b.error();
  zu::Chan<NetSpeed> q(1024);
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  zunetspeed::Options o;
  o.interval = 100ms;
  std::thread t([&, c = ctx] {
    vortest::NetnsEnter in(a);  // the sampler reads the counters of namespace a
    zunetspeed::RunWithAll(c, q, o);
  });
  auto ping = a.Run({"ping", "-q", "-c", "40", "-i", "0.01", "-s", "1200", "-W", "1", "10.77.0.2"});
  EXPECT_TRUE(ping.ok()) << ping.out << ping.err;
  std::this_thread::sleep_for(250ms);  // two more passes after the traffic
  cancel();
  t.join();
  double up = 0, down = 0;
  std::map<std::string, int> seen;
  while (auto s = q.Pop()) {
    ++seen[s->Ifname];
    if (s->Ifname == "va") {
      up = std::max(up, s->Upload);
      down = std::max(down, s->Download);
    }
  }
  EXPECT_GT(seen["va"], 0);
  EXPECT_GT(seen["lo"], 0);
  // 40 echo requests of about 1242 bytes went out and as many replies came back within
  // about half a second; no pass can have seen more than all of them in 0.1 s.
  EXPECT_GT(up, 1000);
  EXPECT_GT(down, 1000);
  EXPECT_LT(up, 40 * 1300 / 0.1);
}
