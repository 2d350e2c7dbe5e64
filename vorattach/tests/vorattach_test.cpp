// The attachment reporter: neighbour lists and rates from tables, and a whole report in a
// network namespace with a bridge br-lan0, hosts attached through veth pairs, many fixed
// neighbours, and a real mosquitto inside the namespace on 127.0.0.1:1883 that receives the
// message through Debian's mosquitto_pub.
//
//   namespace att: br-lan0 (10.9.0.1/16, 192.168.77.1/24) -- v1 ==veth== e0 [ns h1 .11]
//                                                         -- v2 ==veth== e0 [ns h2 .12]
//                  + 60 permanent neighbours, one IPv6 and one NOARP neighbour
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "brokerfix/broker_fixture.h"
#include "common/process.h"
#include "netns/netns.h"
#include "src/vorattach.h"
#include "tempfix/temp_fixture.h"
#include "zumqtt/zumqtt.h"

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

// Builds one entry in the JSON form of `ip -j neighbor`. An empty lladdr leaves the key out
// instead of writing an empty text, which is how the entry without an address is made below.
// Nothing is escaped, so pass no quote or backslash.
std::string neigh(const std::string& dst, const std::string& lladdr, const std::string& state) {
  std::string s = "{\"dst\":\"" + dst + "\",\"dev\":\"br-lan0\"";
  if (!lladdr.empty()) s += ",\"lladdr\":\"" + lladdr + "\"";
  return s + ",\"state\":[\"" + state + "\"]}";
}

// Two outcomes are kept apart here: an entry that is well formed but of no use is passed over and
// the rest still count, while a list of the wrong shape makes the whole call return -1.
TEST(VorattachNeighbours, KeptStatesIPv4HostsAndFailures) {
  std::vector<vorattach::AttachEntry> out;
  std::string list = "[" + neigh("192.168.1.2", "aa:bb:cc:dd:ee:01", "REACHABLE") + "," +
                     neigh("192.168.1.3", "aa:bb:cc:dd:ee:02", "FAILED") + "," +      // skipped
                     neigh("192.168.1.4", "", "STALE") + "," +                        // no lladdr: skipped
                     neigh("fe80::1234:5678:9abc:def0", "aa:bb:cc:dd:ee:03", "REACHABLE") + "," +  // IPv6: skipped
                     neigh("192.168.1.5", "aa:bb:cc:dd:ee:05", "PERMANENT") + "," +
                     neigh("192.168.1.6", "aa:bb:cc:dd:ee:06", "DELAY") + "," +
                     neigh("192.168.1.7", "aa:bb:cc:dd:ee:07", "PROBE") + "]";
  // Seven entries go in and three are dropped (FAILED, no lladdr, IPv6), so the return value is 4,
  // the number of entries kept.
  ASSERT_EQ(vorattach::ParseNeighbours(list, out), 4);
  EXPECT_EQ(out[0].ip, "192.168.1.2");
  EXPECT_EQ(out[0].mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(out[1].ip, "192.168.1.5");
  // The last entry of the list sits at index 3, right behind .2, .5 and .6: the kept hosts stay in
  // list order and a skipped one leaves no gap.
  EXPECT_EQ(out[3].ip, "192.168.1.7");

  // `out` still holds the four hosts from above when these run, and just the return value is
  // compared. A hardware address one digit short gives 0, like any skipped entry, whereas a
  // missing, empty or non-text state gives -1.
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"[]", 0},
      {"{}", -1},                                           // not a list
      {"[1]", -1},                                          // an entry that is not an object
      {R"([{"dst":"1.2.3.4","lladdr":"aa:bb:cc:dd:ee:01"}])", -1},              // no state
      {R"([{"dst":"1.2.3.4","lladdr":"aa:bb:cc:dd:ee:01","state":[]}])", -1},   // empty state
      {R"([{"dst":"1.2.3.4","lladdr":"aa:bb:cc:dd:ee:01","state":[7]}])", -1},  // state not a text
      {R"([{"dst":"1.2.3.4","lladdr":"aa:bb:cc:dd:ee:0","state":["STALE"]}])", 0},  // bad lladdr
      {"[", -1},
  };
  for (auto& c : cases) EXPECT_EQ(vorattach::ParseNeighbours(c.text, out), c.want) << c.text;
}

// The 200 entries are all acceptable, so the count of 127 can come only from the limit on hosts
// and not from skipping.
TEST(VorattachNeighbours, LongListsReportTheirFirst127Hosts) {
  std::string list = "[";
  for (int i = 0; i < 200; ++i) {
    char mac[18];
    // 17 characters and the terminating zero fill the 18 bytes exactly. The last two bytes carry
    // i, so i = 199 ends in 00:c7 and no two hosts share an address.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    if (i) list += ",";
    list += neigh("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), mac, "STALE");
  }
  list += "]";
  // Guards the test itself: the text has to be longer than 4096 characters, or it would not show
  // that a long list is parsed past that point.
  ASSERT_GT(list.size(), 4096u);
  std::vector<vorattach::AttachEntry> out;
  ASSERT_EQ(vorattach::ParseNeighbours(list, out), 127);
  EXPECT_EQ(out.back().ip, "10.0.0.127");
}

TEST(VorattachMessage, TopicAndKeyOrder) {
  EXPECT_EQ(vorattach::TopicFor("42"), "local/devid/42/msg/device/link");
  // A null id is what getenv returns for an unset variable; it gives an empty topic instead of a
  // crash.
  EXPECT_EQ(vorattach::TopicFor(nullptr), "");
  // The topic is cut to 1023 characters when the id is too long, here 2000 characters before the
  // fixed parts are added.
  EXPECT_EQ(vorattach::TopicFor(std::string(2000, 'x').c_str()).size(), 1023u);
  vorattach::Pub p;
  p.uuid = "u";
  p.timestamp = 5;
  p.role = "vorattach";
  p.cmd = "device_link";
  p.attachs = {{"192.168.1.2", "aa:bb:cc:dd:ee:01"}};
  // The initialiser goes name, type, address, upload, download, but the message prints the address
  // before the type. Swapping the two here would still compile, as both are texts.
  p.interface = {"br-lan0", "bridge", "192.168.1.1/24", 7, 8};
  // The whole text is compared, so tabs, line breaks and key order are part of the contract, not
  // just the values.
  EXPECT_EQ(vorattach::MessageText(p),
            "{\n\t\"uuid\":\t\"u\",\n\t\"timestamp\":\t5,\n\t\"role\":\t\"vorattach\",\n\t\"cmd\":\t\"device_link\",\n"
            "\t\"data\":\t{\n\t\t\"attachs\":\t[{\n\t\t\t\t\"ip\":\t\"192.168.1.2\",\n\t\t\t\t\"mac\":\t\"aa:bb:cc:dd:ee:01\"\n"
            "\t\t\t}],\n\t\t\"interfaces\":\t[{\n\t\t\t\t\"ifname\":\t\"br-lan0\",\n\t\t\t\t\"ip\":\t\"192.168.1.1/24\",\n"
            "\t\t\t\t\"type\":\t\"bridge\",\n\t\t\t\t\"upload\":\t7,\n\t\t\t\t\"download\":\t8\n\t\t\t}]\n\t}\n}");
}

// Rates from counter files of the test and a tick the test sets.
struct RateRig {
  // `dir` has to stay above `rep`: members are built in the order of declaration, and the
  // constructor of `rep` calls settings(), which already reads dir.path().
  vortest::TempDir dir;
  tick32_t tick = 0;
  vorattach::Reporter rep;
  RateRig() : rep(settings()) {}
  vorattach::Settings settings() {
    vorattach::Settings s;
    s.stats_dir = dir.path();
    // The lambda holds a pointer to this rig, so a test moves time by assigning `tick`. A copy of
    // the rig would go on reading the tick of the first one.
    s.tick = [this] { return tick; };
    s.sleep = [](std::chrono::milliseconds) {};
    return s;
  }
  // Received bytes end up as the download rate and transmitted bytes as the upload rate, seen from
  // the bridge's hosts as the tests below expect.
  void counters(uint64_t rx, uint64_t tx) {
    vortest::WriteText(dir / "rx_bytes", std::to_string(rx) + "\n");
    vortest::WriteText(dir / "tx_bytes", std::to_string(tx) + "\n");
  }
};

TEST(VorattachRate, WrappedCountersOutOfRangeRatesAndMissingFiles) {
  RateRig r;
  // 10000 ticks make one second. The start is 4294962295, so adding 10000 wraps to 4999, and only
  // an unsigned 32-bit difference still yields 10000.
  r.tick = 4294967295u - 5000;  // the tick wraps too
  r.counters(1000, 4294967296ull - 3000);
  r.rep.MeasureRate();  // the first measurement only sets the base
  EXPECT_EQ(r.rep.pub().interface.upload, 0u);
  r.tick += 10000;  // 1 s
  // Received grows by 5000 and transmitted by 3000 + 7000 = 10000 across the 2^32 mark; over one
  // second these are the download and upload rates checked next.
  r.counters(1000 + 5000, 4294967296ull + 7000);  // transmitted counter wrapped past 2^32
  r.rep.MeasureRate();
  EXPECT_EQ(r.rep.pub().interface.upload, 10000u);
  EXPECT_EQ(r.rep.pub().interface.download, 5000u);

  // 2 GB in one second is refused; the next pass measures from the old base.
  r.tick += 10000;
  r.counters(6000 + 2000000000ull, 4294967296ull + 7000);
  r.rep.MeasureRate();
  EXPECT_EQ(r.rep.pub().interface.download, 5000u);
  // A refused measurement must leave both the old counter and the old tick in place. With a base
  // tick of its own it would divide by 3 s instead of 4 s and the next value would be wrong.
  r.tick += 30000;
  r.rep.MeasureRate();
  EXPECT_EQ(r.rep.pub().interface.download, 500000000u);  // 2e9 over the 4 s since the base

  std::remove((r.dir / "rx_bytes").c_str());
  r.tick += 10000;
  r.rep.MeasureRate();  // "open fp1 error": nothing changes
  EXPECT_EQ(r.rep.pub().interface.download, 500000000u);
}

// --- The whole report in a namespace ------------------------------------------------------

TEST(VorattachLan, EveryNinthPassPublishesTheBridgeAndItsHostsToTheBroker) {
  // Holds links to the three tools as found on PATH, in a bin/ directory of its own. The prefix
  // variable is set to it before the reporter is built.
  vortest::TempDir deps;
  for (const char* tool : {"ip", "ping", "mosquitto_pub"}) {
    auto r = vor::proc_run({"bash", "-c", std::string("command -v ") + tool});
    std::string path = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(path.empty()) << tool;
    // Writing any file creates bin/, which symlink() needs to exist; the later rounds just write
    // the same empty file again.
    vortest::WriteText(deps / "bin/.keep", "");
    ASSERT_EQ(::symlink(path.c_str(), (deps / (std::string("bin/") + tool)).c_str()), 0);
  }
  ::setenv("VOR_DEPS_PREFIX", deps.path().c_str(), 1);

  vortest::Netns att("att"), h1("atth"), h2("atth");
  ASSERT_TRUE(att.ok() && h1.ok() && h2.ok()) << att.error() << h1.error() << h2.error();
  ASSERT_TRUE(att.Sh("ip link set lo up && ip link add br-lan0 type bridge && ip link set br-lan0 up && "
                     "ip addr add 10.9.0.1/16 dev br-lan0 && ip addr add 192.168.77.1/24 dev br-lan0"))
      << att.error();
  int n = 1;
  for (auto* h : {&h1, &h2}) {
    std::string i = std::to_string(n++);
    ASSERT_TRUE(att.Sh("ip link add v" + i + " type veth peer name e0 netns " + h->name() + " && ip link set v" + i +
                       " master br-lan0 up"))
        << att.error();
    // The hardware address is set before the link goes up and before any traffic, so the bridge
    // side learns this one and not a random one.
    ASSERT_TRUE(h->Sh("ip link set e0 address 02:00:00:00:01:0" + i + " && ip addr add 192.168.77.1" + i +
                      "/24 dev e0 && ip link set e0 up"))
        << h->error();
  }
  // The pings make the kernel resolve both hosts. Without traffic they would have no neighbour
  // entry and could not appear in the report.
  ASSERT_TRUE(att.Sh("ping -c 1 -W 5 192.168.77.11 && ping -c 1 -W 5 192.168.77.12")) << att.error();
  // Gives .101 to .160 the addresses 02:00:00:00:02:01 to :3c, since 60 is 3c in hexadecimal. The
  // NOARP and the IPv6 entry are there to be left out of the report.
  ASSERT_TRUE(att.Sh("for i in $(seq 1 60); do ip neigh add 192.168.77.$((100+i)) lladdr 02:00:00:00:02:$(printf %02x $i) "
                     "dev br-lan0 nud permanent || exit 1; done; "
                     "ip neigh add 192.168.77.250 lladdr 02:00:00:00:03:01 dev br-lan0 nud noarp && "
                     "ip -6 neigh add fe80::99 lladdr 02:00:00:00:03:02 dev br-lan0 nud permanent"))
      << att.error();
  auto listing = att.Run({"ip", "-j", "neighbor", "show", "dev", "br-lan0"});
  ASSERT_GT(listing.out.size(), 4096u);  // more than the old 4095-character cut

  // Switches the calling thread into the namespace. Threads and processes started from here on
  // inherit it, so the broker and the subscriber have to be created below this line to share its
  // loopback.
  vortest::NetnsEnter in(att);
  ASSERT_TRUE(in.ok());
  vortest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Start(1883)) << broker.error();
  zumqtt::Options o;
  o.port = 1883;
  o.client_id = "vt-attach-sub";
  zumqtt::Client sub(o);
  // The callback fills `got` while this thread reads it, so both sides take the mutex.
  std::mutex mu;
  std::vector<std::string> got;
  sub.Subscribe("local/devid/vt42/msg/device/link", 0, [&](const std::string&, const std::string& m) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(m);
  });
  // The subscriber is started before the passes begin, so that it is listening when the ninth one
  // publishes.
  ASSERT_FALSE(sub.Start());

  vortest::TempDir run;
  vorattach::Settings s;
  s.stats_dir = run.path();
  s.report_path = run / "vorattach.json";
  s.topic = vorattach::TopicFor("vt42");
  tick32_t tick = 1;
  s.tick = [&] { return tick; };
  s.unix_now = [] { return 1700000000u; };
  int sleeps = 0;
  // Adds up the requested time instead of waiting, which keeps the test quick and lets the total
  // be checked.
  s.sleep = [&](std::chrono::milliseconds d) { sleeps += static_cast<int>(d.count()); };
  s.ping_limit = 1s;
  s.ping_parallel = 64;
  vorattach::Reporter rep(s);
  for (int pass = 1; pass <= 9; ++pass) {
    // Each pass adds 3000 received and 1000 transmitted bytes and one second of ticks, hence the
    // steady rates of 3000 down and 1000 up in the report.
    vortest::WriteText(run / "rx_bytes", std::to_string(pass * 3000) + "\n");
    vortest::WriteText(run / "tx_bytes", std::to_string(pass * 1000) + "\n");
    tick += 10000;
    rep.Pass();
    // The file must be missing after passes 1 to 8 and present after the ninth, so an early report
    // fails as surely as a late one.
    ASSERT_EQ(vortest::Exists(run / "vorattach.json"), pass == 9) << pass;
  }
  EXPECT_EQ(sleeps, 10000);  // nine passes of 1 s, and 1 s before the publisher runs
  EXPECT_TRUE(rep.pub().attachs.empty());  // cleared after the publication

  std::string file = vortest::ReadText(run / "vorattach.json");
  // Waits up to about 5 s (500 times 10 ms). The lock is dropped before each sleep, otherwise the
  // callback could not store the message.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Stopped before the mutex is taken, so a callback still waiting for it cannot hold up the stop.
  sub.Stop();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(got.size(), 1u) << broker.log();
  // The broker must deliver the report file byte for byte, with nothing added or trimmed on the
  // way.
  EXPECT_EQ(got[0], file);

  // The ordered form keeps keys as they stand in the text. Plain nlohmann::json would sort them
  // and the order checks would mean nothing.
  ojson m = ojson::parse(file);
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "timestamp", "role", "cmd", "data"}));
  EXPECT_EQ(m["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(m["timestamp"], 1700000000u);
  EXPECT_EQ(m["role"], "vorattach");
  EXPECT_EQ(m["cmd"], "device_link");
  EXPECT_EQ(m["data"].begin().key(), "attachs");
  ojson intf = m["data"]["interfaces"];
  ASSERT_EQ(intf.size(), 1u);
  keys.clear();
  for (auto& [k, v] : intf[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ifname", "ip", "type", "upload", "download"}));
  EXPECT_EQ(intf[0]["ifname"], "br-lan0");
  EXPECT_EQ(intf[0]["type"], "bridge");
  EXPECT_EQ(intf[0]["ip"], "192.168.77.1/24");  // the last address listed
  EXPECT_EQ(intf[0]["upload"], 1000);
  EXPECT_EQ(intf[0]["download"], 3000);
  std::map<std::string, std::string> hosts;
  for (auto& a : m["data"]["attachs"]) hosts[a["ip"]] = a["mac"];
  // 60 permanent neighbours and the two pinged hosts. The permanent ones count although no host
  // stands behind them.
  EXPECT_EQ(hosts.size(), 62u);
  EXPECT_EQ(hosts["192.168.77.11"], "02:00:00:00:01:01");
  EXPECT_EQ(hosts["192.168.77.12"], "02:00:00:00:01:02");
  EXPECT_EQ(hosts["192.168.77.160"], "02:00:00:00:02:3c");
  EXPECT_EQ(hosts.count("192.168.77.250"), 0u);
}

}  // namespace
