// The realtime and traffic reports of the built voragent, run inside a network namespace
// with a WAN link to a second namespace and a LAN bridge with neighbours.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "netns/netns.h"

using namespace std::chrono_literals;
using namespace voragent_test;  // NOLINT: the harness of these tests
using zu::ojson;

namespace {

const char kNoV6[] = "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";

TEST(VoragentMetrics, RealtimeAndTrafficReportsCarryTheNamespacesInterfacesAndHosts) {
  vortest::Netns a("agent"), b("agpeer");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  ASSERT_TRUE(a.Sh(std::string("ip link set lo up && ") + kNoV6)) << a.error();
  ASSERT_TRUE(b.Sh(std::string("ip link set lo up && ") + kNoV6)) << b.error();
  ASSERT_TRUE(a.Sh("ip link add wan0 type veth peer name wanp netns " + b.name() +
                   " && ip addr add 10.77.0.1/24 dev wan0 && ip link set wan0 up"))
      << a.error();
  ASSERT_TRUE(b.Sh("ip addr add 10.77.0.2/24 dev wanp && ip link set wanp up")) << b.error();
  ASSERT_TRUE(a.Sh("ip link add br-lan0 type bridge && ip addr add 192.168.1.1/24 dev br-lan0 && ip link set br-lan0 up"
                   " && ip neigh add 192.168.1.20 lladdr 02:00:00:00:00:20 dev br-lan0 nud reachable"
                   " && ip neigh add 192.168.1.21 lladdr 02:00:00:00:00:21 dev br-lan0 nud permanent"
                   " && ip neigh add 10.5.0.9 lladdr 02:00:00:00:00:22 dev br-lan0 nud reachable"
                   " && ip link add br-switch0 type bridge && ip link set br-switch0 up"
                   " && ip link add vx0 type vxlan id 5 dstport 4789 local 10.77.0.1 dev wan0"
                   " && ip link set vx0 master br-switch0 up"
                   " && bridge fdb add 02:00:00:00:00:31 dev vx0 master static"
                   " && ip neigh add 10.6.0.5 lladdr 02:00:00:00:00:30 dev br-switch0 nud stale"
                   " && ip neigh add 10.6.0.6 lladdr 02:00:00:00:00:31 dev br-switch0 nud stale"))
      << a.error();

  vortest::NetnsEnter in(a);
  ASSERT_TRUE(in.ok());
  AgentRun run;
  run.File("etc/vor.json", R"({"area":"eu","role":"device"})");
  run.File("etc/vorifcfg/vorifcfg.json",
           R"({"network":{"renderer":"networkd","version":2,"ethernets":{"wan0":{"dhcp4":false,"is_wan":true}},)"
           R"("bridges":{"br-lan0":{"interfaces":[],"addresses":["192.168.1.1/24"]}},"vxlans":{"vx0":{"id":5,"enable":true}}}})",
           0600);
  ASSERT_TRUE(run.Start({"DEVID=d1", "SIMTOT=1", "SIM1FINDREALIFNAME=echo wwan0"})) << run.Log();
  Cloud cloud(run.broker().port());
  ASSERT_TRUE(run.Connect(cloud)) << run.Log();
  ASSERT_TRUE(a.Sh("ping -c 3 -i 0.2 -W 1 10.77.0.2")) << a.error();

  run.Advance(10);
  run.Advance(11);  // the processor load is measured over one second
  ASSERT_TRUE(cloud.WaitFor(T("report/device/realtime"), 1)) << run.Log();
  ojson r = cloud.On(T("report/device/realtime"))[0].json;
  EXPECT_EQ(r["cmd"], "device_realtime");
  EXPECT_EQ(r["role"], "voragent");
  ojson d = r["data"];
  ASSERT_EQ(d["cpus"].size(), 1u) << d.dump();
  EXPECT_EQ(d["cpus"][0].size(), 2u) << d.dump();  // temp and use
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpus", "memory", "powerSupply", "battery", "uptime", "attachs", "interfaces"}));
  EXPECT_EQ(d["powerSupply"], true);
  EXPECT_EQ(d["battery"].dump(), R"({"supply":false,"power":0})");
  EXPECT_GT(d["uptime"].get<uint64_t>(), 0u);
  EXPECT_GT(d["memory"].get<double>(), 0);
  // br-lan0: only the reachable host inside the subnet; br-switch0: every host but the one
  // learnt through the vxlan.
  EXPECT_EQ(d["attachs"].dump(),
            R"([{"mac":"02:00:00:00:00:20","ip":"192.168.1.20"},{"mac":"02:00:00:00:00:30","ip":"10.6.0.5"}])")
      << run.Log();
  // The modem first, then the WAN ethernets; no sample for the modem yet.
  ASSERT_EQ(d["interfaces"].size(), 2u) << d.dump();
  EXPECT_EQ(d["interfaces"][0].dump(), R"({"ifname":"wwan0","upload":0,"download":0,"total":0})");
  EXPECT_EQ(d["interfaces"][1]["ifname"], "wan0");

  // The first traffic window counts wan0's bytes since it came up; the modem, absent
  // from the counters, moved nothing and is left out.
  run.Advance(120);
  ASSERT_TRUE(cloud.WaitFor(T("report/device/traffic"), 1)) << run.Log();
  ojson t = cloud.On(T("report/device/traffic"))[0].json;
  EXPECT_EQ(t["cmd"], "device_traffic");
  ASSERT_EQ(t["Data"]["traffics"].size(), 1u) << t.dump();
  ojson w = t["Data"]["traffics"][0];
  EXPECT_EQ(w["ifname"], "wan0");
  EXPECT_GE(w["uploadConsume"].get<uint64_t>(), 3u * 98);
  EXPECT_GE(w["downloadConsume"].get<uint64_t>(), 3u * 98);
  EXPECT_GE(w["endTime"].get<int64_t>(), w["beginTime"].get<int64_t>());
  // A window without traffic sends no report.
  run.Advance(241);
  cloud.Publish(T("cmd/hello"), Command("hello", ojson::object()));
  ASSERT_TRUE(cloud.WaitFor(T("cmd/hello/reply"), 1));
  EXPECT_FALSE(cloud.WaitFor(T("report/device/traffic"), 2, 500ms));
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
