// The speed history (rings, graph line, the real sampler over veth traffic), the ARP
// pinger's steps driven with a fake clock against a bridge's real neighbour table, and the
// small rules of the status views.
#include <gtest/gtest.h>

#include <thread>

#include "controller/arp.h"
#include "controller/status.h"
#include "controller/system.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zustatus/iface.h"
#include "zustatus/netspeed.h"
#include "zustatus/zustatus.h"

namespace vorweb {
namespace {

using namespace std::chrono_literals;
using zustatus::Sample;

std::vector<int32_t> stamps(const std::vector<Sample>& v) {
  std::vector<int32_t> out;
  for (const auto& s : v) out.push_back(s.Timestamp);
  return out;
}

// Pins the sample order {name, second, upload, download}: byte counts go in and bits come out, so
// 1000 up and 250 down read back as 8000 and 2000. An unknown interface gives an empty list, not
// an error.
TEST(VorwebSpeedHistory, RingKeepsTheLast30InBitsPerSecond) {
  zustatus::ZuNetSpeedManager m;
  EXPECT_TRUE(m.speedsByName("eth0").empty());
  m.saveSpeed({"eth0", 100, 1000, 250});
  auto d = m.speedsByName("eth0");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Upload, 8000);
  EXPECT_EQ(d[0].Download, 2000);
  // Only the same-second sample counts: its 1 byte adds 8 bits to the stored 8000, giving 8008,
  // while the sample for second 99 is older than the newest entry and leaves no trace.
  m.saveSpeed({"eth0", 100, 1, 1});  // same second: added
  m.saveSpeed({"eth0", 99, 5, 5});   // older: dropped
  d = m.speedsByName("eth0");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Upload, 8008);
  // With second 100 already stored, seconds 101 to 130 make 31 entries, so the oldest falls out
  // and 101 comes to the front. Second 131 then pushes out 101 in turn.
  for (int t = 101; t <= 130; ++t) m.saveSpeed({"eth0", t, 1, 1});  // 31 samples in all
  d = m.speedsByName("eth0");
  ASSERT_EQ(d.size(), 30u);
  EXPECT_EQ(d.front().Timestamp, 101);
  EXPECT_EQ(d.back().Timestamp, 130);
  m.saveSpeed({"eth0", 131, 2, 2});
  EXPECT_EQ(m.speedsByName("eth0").front().Timestamp, 102);
  // speedsOf gives the newest sample of each named interface and skips names without history, so
  // "none" yields no placeholder row.
  EXPECT_EQ(m.speedsOf({"none", "eth0"}).size(), 1u);
  EXPECT_EQ(m.speedsOf({"none", "eth0"})[0].Timestamp, 131);
}

// wan1 reports every second and wan2 only on even ones, so the sum has to match samples by
// timestamp rather than by position in the rings.
TEST(VorwebSpeedHistory, GraphLineAddsTheGroupPerSecond) {
  zustatus::ZuNetSpeedManager m;
  EXPECT_TRUE(m.graphOf({"wan1", "wan2"}).empty());
  for (int t = 1; t <= 40; ++t) {
    m.saveSpeed({"wan1", t, 10, 20});
    if (t % 2 == 0) m.saveSpeed({"wan2", t, 1, 2});
  }
  auto g = m.graphOf({"wan1", "wan2"});
  // wan2 has only 20 samples and still holds seconds 2 to 10, which wan1's ring has already
  // dropped. The graph must cut to the last 30 seconds of the group, 11 to 40, or those early
  // points would show up.
  ASSERT_EQ(g.size(), 30u);
  EXPECT_EQ(g.front().Timestamp, 11);
  EXPECT_EQ(g.back().Timestamp, 40);
  for (const auto& s : g) {
    EXPECT_EQ(s.Ifname, "");
    // On an even second both add up: (10 + 1) * 8 = 88 up and (20 + 2) * 8 = 176 down. On an odd
    // second wan1 stands alone with 80 and 160. The summed points carry no interface name.
    EXPECT_EQ(s.Upload, s.Timestamp % 2 == 0 ? 88 : 80) << s.Timestamp;
    EXPECT_EQ(s.Download, s.Timestamp % 2 == 0 ? 176 : 160) << s.Timestamp;
  }
}

// The real sampler in a namespace, traffic over a veth pair from a second namespace.
TEST(VorwebSpeedHistory, SamplerFeedsTheRingsFromVethTraffic) {
  vortest::Netns a("vspd"), b("vspdp");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  // The peer end is created directly inside the second namespace, so traffic between the two
  // addresses has to cross the veth pair instead of being delivered locally.
  ASSERT_TRUE(a.Sh("set -e; ip link add va type veth peer name vb netns " + b.name() +
                   "; ip addr add 10.61.0.1/24 dev va; ip link set va up"))
      << a.error();
  ASSERT_TRUE(b.Sh("set -e; ip addr add 10.61.0.2/24 dev vb; ip link set vb up")) << b.error();
  zustatus::ZuNetSpeedManager m;
  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  std::vector<std::thread> tasks;
  {
    // A new thread inherits the network namespace of the thread that creates it, so Init must run
    // while this guard is alive. The block also limits the guard to the start, and the pings below
    // name their own namespace through b.Run.
    vortest::NetnsEnter in(a);  // the tasks start inside the namespace
    ASSERT_TRUE(in.ok());
    zunetspeed::Options o;
    // A short interval lets the loop below see a sample soon.
    o.interval = 200ms;
    m.Init(ctx, tasks, o);
  }
  bool seen = false;
  // Five pings 0.05 s apart span about one 200 ms interval, and each echo request draws a reply,
  // so va counts bytes both ways. The loop retries up to 30 times because a sample may fall
  // between bursts, and stops at the first one with both directions above zero.
  for (int i = 0; i < 30 && !seen; ++i) {
    (void)b.Run({"ping", "-c", "5", "-i", "0.05", "-s", "1200", "-W", "1", "10.61.0.1"});
    auto d = m.speedsByName("va");
    seen = !d.empty() && d.back().Download > 0 && d.back().Upload > 0;
  }
  // The tasks run until the context is cancelled, so joining first would hang. The result is
  // checked after the joins, and no ASSERT may return early once Init has run, since destroying a
  // joinable std::thread ends the process.
  cancel();
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(m.speedsByName("eth0-of-the-host").empty());
}

TEST(VorwebArpPinger, PingsLiveNeighboursOnlyWhileTheViewIsRequested) {
  vortest::Netns ns("varp");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Sh("set -e; ip link add br-lan0 type bridge; ip addr add 10.9.0.1/24 dev br-lan0; ip link set br-lan0 up;"
                    "ip neigh replace 10.9.0.5 lladdr 02:00:00:00:09:05 dev br-lan0 nud stale;"
                    "ip neigh replace 10.9.0.6 lladdr 02:00:00:00:09:06 dev br-lan0 nud reachable;"
                    "ip neigh replace 10.9.0.7 lladdr 02:00:00:00:09:07 dev br-lan0 nud permanent;"
                    "ip neigh replace 169.254.3.3 lladdr 02:00:00:00:09:08 dev br-lan0 nud stale;"
                    "ip neigh replace 172.16.0.9 lladdr 02:00:00:00:09:09 dev br-lan0 nud stale"))
      << ns.error();
  vortest::NetnsEnter in(ns);
  int64_t now = 1000;
  controller::ArpPinger::Options o;
  // The clock reads the local variable by reference, so assigning now moves the pinger's time
  // without sleeping.
  o.now = [&] { return now; };
  controller::ArpPinger p(o);
  // Drains whatever is queued without waiting, so each call sees only the pings added since the
  // last one. Sorting removes any dependence on the order of the neighbour table.
  auto queued = [&] {
    std::vector<std::string> out;
    while (auto a = p.PingQueue().PopFor(0ms)) out.push_back(*a);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> live = {"10.9.0.5", "10.9.0.6", "172.16.0.9"};  // no subnet test here
  auto ctx = zu::Context::Background();
  // Idle: no ping at all.
  EXPECT_FALSE(p.TakeMark());
  p.Fast(ctx);
  p.Slow();
  EXPECT_TRUE(queued().empty());
  // A view (two marks a moment apart: the second finds the first waiting).
  p.Mark();
  p.Mark();
  EXPECT_TRUE(p.TakeMark());
  EXPECT_FALSE(p.TakeMark());
  EXPECT_EQ(p.LastView(), 1000);
  // Each step queues the full live list again, here at 1003, 1006 and 1009, without needing a new
  // mark.
  for (int i = 0; i < 3; ++i) {  // every 3-s step
    now += 3;
    p.Fast(ctx);
    EXPECT_EQ(queued(), live);
  }
  // The limit is exclusive: at 1120 exactly 120 s have passed, so Slow leaves the view active and
  // Fast still queues pings.
  now = 1000 + 120;  // a 120-s step exactly 120 s after the view: still active
  p.Slow();
  p.Fast(ctx);
  EXPECT_EQ(queued(), live);
  // At 1240 the age is 240 s, so Slow resets LastView to 0 and the next Fast queues nothing until
  // someone asks for the view again.
  now = 1000 + 240;  // the next one: more than 120 s, idle
  p.Slow();
  EXPECT_EQ(p.LastView(), 0);
  p.Fast(ctx);
  EXPECT_TRUE(queued().empty());
}

TEST(VorwebStatusRules, LiveNeighboursAndModemStates) {
  struct L {
    std::vector<std::string> state;
    std::string dst;
    bool live;
  };
  // REACHABLE in the list is not enough when PERMANENT stands beside it, and an empty state list
  // is not live. A link-local address is refused even in a good state.
  for (const auto& c : std::vector<L>{{{"STALE"}, "10.0.0.2", true},
                                      {{"DELAY"}, "10.0.0.2", true},
                                      {{"REACHABLE"}, "10.0.0.2", true},
                                      {{"FAILED"}, "10.0.0.2", false},
                                      {{"PERMANENT", "REACHABLE"}, "10.0.0.2", false},
                                      {{}, "10.0.0.2", false},
                                      {{"REACHABLE"}, "169.254.1.1", false}}) {
    zuip::Arp a;
    a.Dst = c.dst;
    a.State = c.state;
    EXPECT_EQ(controller::isLive(a), c.live) << c.dst << " " << (c.state.empty() ? "" : c.state[0]);
  }
  // The intermediate checking words fold into "Dialing", while "GettingIMEI" and an empty word
  // both show as "SimChecking".
  for (auto [word, row] : std::vector<std::pair<const char*, const char*>>{
           {"DialUped", "DialUped"}, {"Undefined", "Undefined"}, {"Dialing", "Dialing"},
           {"IMSIchecking", "Dialing"}, {"SignalChecking", "Dialing"}, {"OperatorChecking", "Dialing"},
           {"RegistrationChecking", "Dialing"}, {"GettingIMEI", "SimChecking"}, {"", "SimChecking"}})
    EXPECT_EQ(zustatus::ModemRowState(word), row) << word;
  // Only the first number counts. Formatting 12.6 without decimals gives 13, which proves the
  // fraction survives parsing, as a truncated value would print 12. Text that does not start with
  // a number gives 0.
  EXPECT_EQ(fmt::format("{:.0f}", controller::parseUptime("12.6 40.2\n")), "13");
  EXPECT_EQ(controller::parseUptime("x 1"), 0);
  EXPECT_EQ(controller::parseUptime(""), 0);
}

// Rows from the modem manager's list; a modem without an interface name gets no address.
TEST(VorwebStatusRules, ModemRowsFromTheStatusMessage) {
  // The modem list is process-wide state, so it is cleared before the test and again at the end to
  // keep rows from leaking into other tests.
  zustatus::ResetForTest();
  ASSERT_FALSE(zustatus::ParseModemStatus(
      R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1,"role":"vorcell","cmd":"status","data":{"status":[)"
      R"({"ifname":"","state":"DialUped","operator":"Op1","rat":"NR5G","band":78,"rsrp":-80,"rsrps":[-80,-82]}]}})"));
  auto rows = zustatus::GetModemStatusAll();
  ASSERT_EQ(rows.size(), 1u);
  // Only four fields are set: rat becomes Type and rsrp becomes Signal. The others keep their
  // defaults, so the comparison also shows that a row with an empty ifname is kept but has no
  // address.
  zustatus::ZuStatus want;
  want.State = "DialUped";
  want.Type = "NR5G";
  want.Operator = "Op1";
  want.Signal = -80;
  EXPECT_EQ(rows[0], want);
  zustatus::ResetForTest();
  EXPECT_TRUE(zustatus::GetModemStatusAll().empty());
}

TEST(VorwebSystem, UpdateScriptIsAFreshPrivateFile) {
  vortest::TempDir d;
  vortest::WriteText(d / "vorpkgup", "#!/bin/bash\necho up\n", 0755);
  vortest::WriteText(d / "victim", "keep\n");
  // The target name already exists as a link to another file. The copy has to replace the link
  // itself, because writing through it would overwrite "victim".
  ASSERT_EQ(symlink((d / "victim").c_str(), (d / "tmp-vorallupdate.sh").c_str()), 0);
  ASSERT_FALSE(controller::copyUpdateScript(d / "vorpkgup", d / "tmp-vorallupdate.sh"));
  EXPECT_EQ(vortest::ReadText(d / "victim"), "keep\n");
  EXPECT_EQ(vortest::ReadText(d / "tmp-vorallupdate.sh"), "#!/bin/bash\necho up\n");
  // The mode is 0700 although the source is 0755, so it is set for the copy and not inherited.
  EXPECT_EQ(vortest::ModeOf(d / "tmp-vorallupdate.sh"), 0700u);
  // A source that cannot be read gives an error and leaves no empty target behind.
  EXPECT_TRUE(controller::copyUpdateScript(d / "missing", d / "other.sh"));
  EXPECT_FALSE(vortest::Exists(d / "other.sh"));
}

}  // namespace
}  // namespace vorweb
