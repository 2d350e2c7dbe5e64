// The status views and system actions of the vorweb program as built, run inside a network
// namespace the test makes (veths, bridges, neighbours) and a private mount namespace in
// which /etc, /var, /usr/bin and /usr/sbin are overlays and /tmp is private: the real
// reboot, vorinit, systemctl and dpkg are hidden behind stand-ins that record their calls
// into /var/standin-calls.  A real mosquitto broker inside the namespace.  Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "brokerfix/broker_fixture.h"
#include "program_run.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zucore/json.h"
#include "zujwt/zujwt.h"
#include "zumqtt/zumqtt.h"

namespace {

using zu::ojson;
using namespace std::chrono_literals;

// Written into vorweb.json as jwtKey and also set as the signing key of this process, so both
// sides hold the same key.
constexpr char kJwtKey[] = "views-session-key";

// Overlays, a private /tmp, the program copied into the overlay; then it becomes the
// program (same process id).
const char kHarness[] = R"SH(
set -eu
work=$1; bin=$2
mnt=$work/mnt
mount -t tmpfs tmpfs "$mnt"
for d in etc var usr/bin usr/sbin; do
  n=$(echo "$d" | tr / _)
  mkdir -p "$mnt/$n-up" "$mnt/$n-wk"
  if [ -d "$work/in/$d" ]; then cp -a "$work/in/$d/." "$mnt/$n-up/"; fi
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$mnt/$n-up,workdir=$mnt/$n-wk" "/$d"
done
cp "$bin" /usr/bin/vorweb-under-test
mkdir -p "$mnt/tmp"
mount --bind "$mnt/tmp" /tmp
cd /
exec /usr/bin/vorweb-under-test
)SH"; 

// A stand-in that records its call; `body` follows.
std::string standIn(const std::string& name, const std::string& body = "exit 0") {
  return "#!/bin/bash\necho \"" + name + " $*\" >> /var/standin-calls\n" + body + "\n";
}

// Made absolute so that the path given to the harness does not depend on the working directory of
// the process that uses it; without VOR_BINARY_DIR the current directory is taken.
std::string binDir() {
  const char* b = std::getenv("VOR_BINARY_DIR");
  return std::filesystem::absolute(b ? b : ".").string();
}

// The four is_wan ports and wlan0 become rows of the interface view, while lan1 must not. wan3 and
// wlan0 are configured here but never created in the namespace, which gives the rows with an empty
// state. The golden rows follow the order written here, wan10 before wan2.
const char kIfcfg[] = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {"wan1": {"is_wan": true}, "wan10": {"is_wan": true}, "wan2": {"is_wan": true},
                "wan3": {"is_wan": true}, "lan1": {"is_wan": false}},
  "wifis": {"wlan0": {"enable": true, "access-points": {"home": {"auth": {"key-management": "psk", "password": "station-pass"}}}}},
  "bridges": {"br-lan0": {"interfaces": ["lan1"], "addresses": ["10.9.0.1/24"],
                          "dhcp-server": {"enable": true, "dns": ["10.9.0.1"]}},
              "br-switch0": {"interfaces": ["vx0"]}},
  "vxlans": {"vx0": {"id": 5, "enable": true}}}})";

// The lns address comes back as serverIp in the network overview, and this lac section goes with
// the mode "client".
const char kXl2tpd[] = "[global]\nport = 1701\naccess control = no\n\n[lac myvpn]\nlns = 203.0.113.9\n"
                       "pppoptfile = /etc/ppp/options.xl2tpd\nlength bit = yes\n";
// left and right are the values the network overview shows as local and remote.
const char kIpsecConf[] = "config setup\n\nconn net1\n\tleft=198.51.100.1\n\tleftsubnet=10.9.0.0/24\n"
                          "\tright=203.0.113.20\n\trightsubnet=10.50.0.0/24\n\tauthby=secret\n\tauto=start\n";

// Each test gets its own file tree, namespaces and broker. SetUp only prepares them; a test calls
// Start itself, so it can choose whether the updater is present. Tests end with Stop to check the
// exit code, and TearDown calls it again for those that left early.
class VorwebViews : public ::testing::Test {
 protected:
  vortest::TempDir work;
  // The far end of wan1 lives in a second namespace. With both ends in one, the kernel would
  // deliver the pings over loopback and wan1 would count no traffic.
  vortest::Netns ns{"vweb"}, peer{"vwebp"};
  vortest::MosquittoBroker broker;
  // A fixed number is enough because the program listens on the loopback of its own namespace,
  // where the ports of the host are not in use.
  int port = 18080;
  pid_t pid = -1;
  // Handed over as MODEL when Start spawns the program, so a change after that has no effect.
  std::string model = "ARDEN-X1";

  // The order matters: the links come first, then the broker, which needs loopback up, and then
  // the config, which carries the broker's port.
  void SetUp() override {
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(peer.ok()) << peer.error();
    // The device's namespace: WAN ports (one with traffic from the peer, one with only an
    // IPv6 address, one without any address), a modem interface, the LAN bridge with
    // neighbours and the switch bridge with a VXLAN-side port.
    ASSERT_TRUE(ns.Sh(
        "set -e; ip link set lo up;"
        "ip link add wan1 type veth peer name wan1p netns " + peer.name() + ";"
        "ip addr add 10.20.1.2/24 dev wan1; ip link set wan1 up;"
        "ip link add wan10 type veth peer name wan10p; ip link set wan10p up;"
        "ip -6 addr add fd00::10/64 dev wan10 nodad; ip link set wan10 up;"
        "ip link add wan2 type veth peer name wan2p;"
        "ip link add wwan0 type veth peer name wwan0p; ip addr add 10.30.0.2/24 dev wwan0;"
        "ip link add br-lan0 type bridge; ip addr add 10.9.0.1/24 dev br-lan0; ip link set br-lan0 up;"
        "ip link add lan1 type veth peer name lan1p; ip link set lan1 master br-lan0; ip link set lan1 up; ip link set lan1p up;"
        "ip neigh replace 10.9.0.5 lladdr 02:00:00:00:09:05 dev br-lan0 nud stale;"
        "ip neigh replace 10.9.0.6 lladdr 02:00:00:00:09:06 dev br-lan0 nud reachable;"
        "ip neigh replace 10.9.0.7 lladdr 02:00:00:00:09:07 dev br-lan0 nud permanent;"
        "ip neigh replace 169.254.3.3 lladdr 02:00:00:00:09:08 dev br-lan0 nud stale;"
        "ip neigh replace 10.8.0.9 lladdr 02:00:00:00:09:09 dev br-lan0 nud stale;"
        "ip link add br-switch0 type bridge; ip addr add 10.10.0.1/24 dev br-switch0; ip link set br-switch0 up;"
        "ip link add vx0 type veth peer name vx0p; ip link set vx0 master br-switch0; ip link set vx0 up; ip link set vx0p up;"
        "bridge fdb add 02:00:00:00:0a:05 dev vx0 master static;"
        "ip neigh replace 10.10.0.5 lladdr 02:00:00:00:0a:05 dev br-switch0 nud stale;"
        "ip neigh replace 10.10.0.6 lladdr 02:00:00:00:0a:06 dev br-switch0 nud permanent"))
        << ns.error();
    ASSERT_TRUE(peer.Sh("set -e; ip link set lo up; ip addr add 10.20.1.1/24 dev wan1p; ip link set wan1p up")) << peer.error();
    {
      // The broker has to be started from inside the namespace, or its socket would be on the
      // host's loopback and the program could not reach it. The braces keep the rest of SetUp out
      // of this scope.
      vortest::NetnsEnter in(ns);
      ASSERT_TRUE(in.ok());
      ASSERT_TRUE(broker.Start()) << broker.error();
    }
    // The harness mounts its tmpfs here and runs under set -e, so without this directory it would
    // end before the program starts.
    std::filesystem::create_directories(work / "mnt");
    ojson cfg = {{"logLevel", 5}, {"listen", "127.0.0.1:" + std::to_string(port)},
                 {"mqttBroker", "127.0.0.1:" + std::to_string(broker.port())}, {"jwtKey", kJwtKey}};
    // Files below in/ are copied with cp -a into the upper layer of the overlays. They cover the
    // host's files of the same name, and the modes given here are the ones the program meets. Only
    // etc, var, usr/bin and usr/sbin are carried over.
    vortest::WriteText(work / "in/etc/vorweb.json", zu::JsonWrite(cfg), 0600);
    vortest::WriteText(work / "in/etc/vor.json", R"({"area": "eu", "role": "device"})");
    vortest::WriteText(work / "in/etc/vorifcfg/vorifcfg.json", kIfcfg, 0600);
    vortest::WriteText(work / "in/var/vor/fib.json", R"({"routes": []})");
    vortest::WriteText(work / "in/var/vor/fib_sync.json", R"({"full_auto_sync": true})");
    vortest::WriteText(work / "in/etc/xl2tpd/xl2tpd.conf", kXl2tpd);
    vortest::WriteText(work / "in/etc/ppp/options.xl2tpd", "noauth\nmtu 1410\n", 0600);
    vortest::WriteText(work / "in/etc/ppp/chap-secrets", "", 0600);
    vortest::WriteText(work / "in/etc/ipsec.conf", kIpsecConf);
    vortest::WriteText(work / "in/etc/ipsec.secrets", "198.51.100.1 203.0.113.20 : PSK \"k3y\"\n", 0600);
    // The commands that would change this machine, hidden behind stand-ins.
    for (const char* d : {"usr/sbin", "usr/bin"}) {
      // Each name is put into both directories, because the host may have the real command in
      // either one and PATH lists /usr/sbin first. The echoed "done-" text lets a test see that a
      // command's output reached the program's log.
      for (const char* n : {"reboot", "shutdown", "halt", "poweroff", "vorinit"})
        vortest::WriteText(work / ("in/" + std::string(d) + "/" + n), standIn(n, "echo done-" + std::string(n)), 0755);
    }
    // Exits with 0 whatever it is asked, so a query such as "is-enabled xl2tpd" counts as a yes.
    vortest::WriteText(work / "in/usr/bin/systemctl", standIn("systemctl"), 0755);
    // Only the exact query "-s vorinit" gets an answer; any other call exits with 1. The version
    // 2.3.4 is what the views return as "v2.3.4".
    vortest::WriteText(work / "in/usr/bin/dpkg",
                       standIn("dpkg", "[ \"$1 $2\" = \"-s vorinit\" ] || exit 1\necho 'Package: vorinit'\necho 'Version: 2.3.4'"),
                       0755);
    vortest::WriteText(work / "in/usr/bin/vorpkgup", "#!/bin/bash\necho update\n", 0755);
    zujwt::SetSigningKey(kJwtKey);
  }

  // Runs after a failed assertion too, so no program is left behind. The program goes first, so
  // that it does not lose its broker while still running.
  void TearDown() override {
    Stop();
    vortest::NetnsEnter in(ns);
    broker.Stop();
  }

  // The assertions in here only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test as well.
  void Start(bool with_updater = true) {
    // Must come before the spawn: the harness copies in/ once at its start, and a later removal
    // would not reach the overlay.
    if (!with_updater) std::filesystem::remove(work / "in/usr/bin/vorpkgup");
    // The word after the script becomes $0, so work.path() is $1 and the binary is $2. unshare and
    // the harness both use exec, so the pid from the spawn ends up being the program's own;
    // signals, waitpid and the /proc paths depend on that. Private propagation keeps the mounts
    // from spreading to the host.
    std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", "bash", "-c", kHarness,
                                     "harness", work.path(), binDir() + "/vorweb/vorweb"};
    // DEVID has to match the id in the topics the tests publish to, and it is the device_id the
    // device view returns.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "MODEL=" + model, "DEVID=0042",
                                    "SIMTOT=1", "SIM1FINDREALIFNAME=echo wwan0"};
    {
      // A child inherits the network namespace of the thread that spawns it, so the spawn has to
      // happen inside this scope.
      vortest::NetnsEnter in(ns);
      pid = vorwebtest::SpawnLogged(args, env, work / "stdout", work / "stderr");
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500; ++i) {
      // The logo is served without a token, so it can serve as the ready check before any login.
      // While nothing listens yet, Get returns status 0 and the loop goes on.
      if (Get("/api/v1/logo").status == 200) return;
      int st;
      // With WNOHANG, 0 means the child is still running. A program that dies at start is thus
      // reported at once with its log, not after 500 rounds of 20 ms, which is 10 seconds or more.
      ASSERT_EQ(waitpid(pid, &st, WNOHANG), 0) << "vorweb ended at start:\n" << Log();
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "vorweb did not answer:\n" << Log();
  }

  int Stop() { return vorwebtest::StopProgram(pid); }

  std::string Log() const { return vortest::ReadText(work / "stdout") + vortest::ReadText(work / "stderr"); }
  // The root link under /proc shows the files as the program sees them, with its overlays and
  // private /tmp, which this process does not have mounted. It works only while the program lives,
  // so File and Calls have to be used before Stop.
  std::string File(const std::string& path) const { return vortest::ReadText("/proc/" + std::to_string(pid) + "/root" + path); }
  std::string Calls() const { return File("/var/standin-calls"); }

  struct Answer {
    int status = 0;
    std::string body;
    // A parse error is not reported here, so callers check the type of the value before they index
    // into it.
    ojson json() const {
      ojson j;
      (void)zu::JsonParse(body, j);
      return j;
    }
  };
  // Enters the namespace for each request, because a socket belongs to the namespace it is created
  // in. Without an answer the status stays 0, which no HTTP reply has.
  Answer Get(const std::string& path, const std::string& token = "") {
    vortest::NetnsEnter in(ns);
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    Answer a;
    if (auto r = c.Get(path, h)) {
      a.status = r->status;
      a.body = r->body;
    }
    return a;
  }
  // Uses EXPECT because the ASSERT macros cannot return from a function with a result. On failure
  // the token is empty, and Get then sends no Authorization header.
  std::string Login() {
    vortest::NetnsEnter in(ns);
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/api/v1/auth/login", R"({"username":"qelvo","password":"qelvo"})", "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    ojson j;
    if (r) (void)zu::JsonParse(r->body, j);
    return j.is_object() && j.contains("access_token") ? j["access_token"].get<std::string>() : "";
  }
  // Returns without knowing whether the program has handled the message, so a test has to poll for
  // the effect.
  void Publish(const std::string& topic, const std::string& payload) {
    vortest::NetnsEnter in(ns);
    ::zumqtt::Options o;
    o.port = broker.port();
    o.client_id = o.username = "views-test-pub";
    ::zumqtt::Client pub(o);
    ASSERT_FALSE(pub.Start());
    ASSERT_FALSE(pub.Publish(topic, payload, 1));
    pub.Stop();
  }
  // Waits (bounded) until `done` holds.
  template <typename F>
  bool Eventually(F done, int tries = 500) {
    // The wait is counted in rounds, so the time `done` takes comes on top of the 20 ms. The call
    // after the loop covers a change during the last sleep, which means 30 tries can run `done` 31
    // times.
    for (int i = 0; i < tries; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
};

// The two states are reported under other names in the rows: RegistrationChecking as Dialing and
// GettingIMEI as SimChecking. rat becomes the type and rsrp the signal. There is no wwan1 in the
// namespace, so its row has no address.
const char kModemStatus[] = R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1700000000,"role":"vorcell","cmd":"status","data":{"status":[)"
    R"({"ifname":"wwan0","state":"RegistrationChecking","operator":"Op1","rat":"LTE","band":3,"rsrp":-95,"rsrps":[]},)"
    R"({"ifname":"wwan1","state":"GettingIMEI","operator":"","rat":"","band":0,"rsrp":0,"rsrps":[]}]}})";
// dev_id 1 is shown as pid "0001". The tunnel's rtt of 35 turns up twice, in the wan1 row, matched
// by ifname, and in the network overview.
const char kAggr[] = R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1700000000,"role":"vorbond","cmd":"aggr_status","is_server":false,)"
    R"("data":{"is_server":false,"connected":[{"dev_id":1,"is_sendable":true,"tunnels":[{"id":0,"ifname":"wan1","rtt":35,"is_sendable":true}]}]}})";

// Goes from the answers before any report, through the published reports and real traffic, to the
// complete views. The same login token is used throughout.
TEST_F(VorwebViews, InterfaceRowsSpeedsAndOverview) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login();
  // Before any report: no modem rows; WAN rows from ip.
  EXPECT_EQ(Get("/api/v1/status/zuiface", token).status, 200);
  EXPECT_EQ(Get("/api/v1/status/zuiface", token).body, "");
  // The message quotes the refused value, here the one from info; for netspeed it is the one from
  // type.
  EXPECT_EQ(Get("/api/v1/status/zuiface?info=all&type=wan", token).body, R"({"code":1001,"msg":"invalid params all"})");
  EXPECT_EQ(Get("/api/v1/status/netspeed?type=lan", token).body, R"({"code":1001,"msg":"invalid params lan"})");

  Publish("local/devid/0042/msg/network/modem/status", kModemStatus);
  Publish("local/devid/0042/report/aggr/status", kAggr);
  // Traffic over wan1 from the peer (bounded), until both the rate view and the interface
  // rows have seen it.  The rows are read in the same round as the traffic: a rate falls
  // back to 0 once traffic stops, and on a loaded machine the next read may come later.
  decltype(Get("", token).json()) rows;
  ASSERT_TRUE(Eventually([&] {
    (void)peer.Run({"ping", "-c", "5", "-i", "0.05", "-s", "1200", "-W", "1", "10.20.1.2"});
    auto j = Get("/api/v1/status/netspeed?type=wan", token).json();
    rows = Get("/api/v1/status/zuiface?info=all", token).json();
    // The checks guard each other from left to right: the array and its size are tested before an
    // index is used. Seven rows are two modems, four WAN ports and wlan0, so index 2 is wan1.
    return j.is_object() && j["wan"].is_array() && !j["wan"].empty() && j["wan"][0]["download"].get<double>() > 0 &&
           rows.is_object() && rows["intf_status"].is_array() && rows["intf_status"].size() == 7 &&
           rows["intf_status"][2]["download"].get<double>() > 0;
  }, 30)) << Log() << rows;

  ASSERT_TRUE(rows["intf_status"].is_array()) << rows;
  // wan1 carries traffic: its rates are checked apart, then set to 0 for the golden form.
  auto& r = rows["intf_status"];
  ASSERT_EQ(r.size(), 7u) << rows;
  EXPECT_GT(r[2]["download"].get<double>(), 0) << rows;
  r[2]["download"] = 0;
  r[2]["upload"] = 0;
  // Compared as text, so the order of rows and fields counts too. wan10 has only an IPv6 address:
  // it is HasIPaddr, yet local_addr stays empty. wan2 exists without an address and is NoIPaddr,
  // while the missing wan3 has an empty state.
  EXPECT_EQ(zu::JsonWrite(rows),
            R"({"intf_status":[)"
            R"({"ifname":"wwan0","state":"Dialing","type":"LTE","download":0,"upload":0,"operator":"Op1","local_addr":"10.30.0.2","signal":-95,"rtt":0,"more_info":""},)"
            R"({"ifname":"wwan1","state":"SimChecking","type":"","download":0,"upload":0,"operator":"","local_addr":"","signal":0,"rtt":0,"more_info":""},)"
            R"({"ifname":"wan1","state":"HasIPaddr","type":"Wan","download":0,"upload":0,"operator":"--","local_addr":"10.20.1.2","signal":0,"rtt":35,"more_info":""},)"
            R"({"ifname":"wan10","state":"HasIPaddr","type":"Wan","download":0,"upload":0,"operator":"--","local_addr":"","signal":0,"rtt":0,"more_info":""},)"
            R"({"ifname":"wan2","state":"NoIPaddr","type":"Wan","download":0,"upload":0,"operator":"--","local_addr":"","signal":0,"rtt":0,"more_info":""},)"
            R"({"ifname":"wan3","state":"","type":"Wan","download":0,"upload":0,"operator":"--","local_addr":"","signal":0,"rtt":0,"more_info":""},)"
            R"({"ifname":"wlan0","state":"","type":"Wifi","download":0,"upload":0,"operator":"--","local_addr":"","signal":0,"rtt":0,"more_info":""}]})");

  // The rate view: newest sample per interface and the graph line, in bits per second.
  auto wan = Get("/api/v1/status/netspeed?type=wan", token).json();
  ASSERT_TRUE(wan["wantotal"].is_array());
  // The graph line holds 30 points at most; early in a run there may be fewer, so only the upper
  // bound is checked.
  EXPECT_LE(wan["wantotal"].size(), 30u);
  for (const auto& g : wan["wantotal"]) EXPECT_EQ(g["ifname"], "");
  EXPECT_EQ(wan["wan"][0]["ifname"], "wan1");
  // Without a type the modem rates are returned.
  auto modem = Get("/api/v1/status/netspeed", token).json();
  EXPECT_TRUE(modem.contains("modem") && modem.contains("modemtotal")) << modem;
  auto all = Get("/api/v1/status/netspeed?type=all", token).json();
  ASSERT_FALSE(all["all"].empty()) << all;
  for (const auto& s : all["all"]) EXPECT_EQ(s["ifname"], "");

  // Device status and network overview (IPsec and L2TP state from the stand-in systemctl).
  auto dev = Get("/api/v1/status/device", token).json();
  EXPECT_EQ(dev["model"], "ARDEN-X1");
  EXPECT_EQ(dev["device_id"], "0042");
  EXPECT_EQ(dev["software_ver"], "v2.3.4");
  // Program and test read the same system clock; the 5 seconds allow for a slow answer.
  EXPECT_NEAR(dev["current_time"].get<double>(), double(std::time(nullptr)), 5);
  EXPECT_TRUE(dev["uptime"].is_string());
  EXPECT_EQ(Get("/api/v1/status/device?info=cpu", token).body, R"({"code":1003,"msg":"unknown params cpu"})");
  auto net = Get("/api/v1/status/network", token);
  // Joins several inputs in one body: aggr comes from the published report, ipsec and l2tp from
  // their config files plus systemctl, and lan from br-lan0 in the interface config.
  EXPECT_EQ(net.body,
            R"({"aggr":{"is_server":false,"connected":true,"rtt":35,"pid":"0001","pids":["0001"]},)"
            R"("ipsec":{"enable":true,"local":"198.51.100.1","remote":"203.0.113.20"},)"
            R"("l2tp":{"enable":true,"mode":"client","serverIp":"203.0.113.9"},)"
            R"("lan":{"addresses":["10.9.0.1/24"],"dns":["10.9.0.1"],"dhcp_enable":true},"p2p":true,"switch":true})")
      << Log();
  EXPECT_NE(Calls().find("systemctl is-enabled xl2tpd"), std::string::npos) << Calls();
  // The WiFi password from the interface config must not show up in the arguments of a recorded
  // command.
  EXPECT_EQ(Calls().find("station-pass"), std::string::npos);
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(VorwebViews, NeighbourView) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login();
  // Live LAN neighbours inside the bridge's subnet, in the kernel's order (sorted here);
  // every host on the switch bridge except the one behind the VXLAN port.
  auto a = Get("/api/v1/status/arp", token).json();
  ASSERT_TRUE(a["arp"].is_array()) << Log();
  // Orders by type first and address second, so the "ether" entries come before the "vlan" one as
  // in the expected text.
  std::sort(a["arp"].begin(), a["arp"].end(), [](const ojson& x, const ojson& y) {
    return std::make_pair(x["type"].get<std::string>(), x["dst"].get<std::string>()) <
           std::make_pair(y["type"].get<std::string>(), y["dst"].get<std::string>());
  });
  EXPECT_EQ(zu::JsonWrite(a),
            R"({"arp":[{"type":"ether","dst":"10.9.0.5","lladdr":"02:00:00:00:09:05"},)"
            R"({"type":"ether","dst":"10.9.0.6","lladdr":"02:00:00:00:09:06"},)"
            R"({"type":"vlan","dst":"10.10.0.6","lladdr":"02:00:00:00:0a:06"}]})")
      << Log();
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(VorwebViews, SystemActionsRunOnlyTheStandIns) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login();
  EXPECT_EQ(Get("/api/v1/system/device/upgrade", token).body, R"({"version":"v2.3.4"})");
  // An op that is present but empty is refused, unlike a missing one, which returns the version.
  EXPECT_EQ(Get("/api/v1/system/device/upgrade?op=", token).body, R"({"code":1003,"msg":"unknown params "})");

  // A link planted at the script's path is replaced, not written through.
  ASSERT_EQ(symlink("/etc/vorweb-victim", ("/proc/" + std::to_string(pid) + "/root/tmp/vorallupdate.sh").c_str()), 0);
  EXPECT_EQ(Get("/api/v1/system/device/upgrade?op=upgrade", token).status, 204);
  EXPECT_EQ(File("/tmp/vorallupdate.sh"), "#!/bin/bash\necho update\n");
  EXPECT_EQ(vortest::ModeOf("/proc/" + std::to_string(pid) + "/root/tmp/vorallupdate.sh"), 0700u);
  EXPECT_FALSE(vortest::Exists("/proc/" + std::to_string(pid) + "/root/etc/vorweb-victim"));

  // 204 at once; the commands run a second later, and only the stand-ins.
  EXPECT_EQ(Get("/api/v1/system/device/reboot", token).status, 204);
  // Has to follow the answer directly, since it relies on the delay before the command runs.
  EXPECT_EQ(Calls().find("reboot"), std::string::npos);
  EXPECT_EQ(Get("/api/v1/system/device/init", token).status, 204);
  ASSERT_TRUE(Eventually([&] {
    auto c = Calls();
    return c.find("reboot \n") != std::string::npos && c.find("vorinit \n") != std::string::npos;
  })) << Calls() << Log();
  ASSERT_TRUE(Eventually([&] { return Log().find("done-vorinit") != std::string::npos; })) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(VorwebViews, UpgradeWithoutTheUpdater) {
  // Leaves vorpkgup out of the overlay's upper layer, so the request below has no updater to build
  // the script from.
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::string token = Login();
  auto a = Get("/api/v1/system/device/upgrade?op=upgrade", token);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"code":1099,"msg":"write update script error"})");
  // The failed upgrade must not take the program down: it still stops with exit code 0.
  EXPECT_EQ(Stop(), 0) << Log();
}

}  // namespace
