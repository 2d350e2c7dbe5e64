// The settings views of the vorweb program as built (NAT, peer routes, tunnel address),
// in a private mount namespace (vorweb_session_fixture.h).  Every change is checked in the
// files the program wrote and by the readers of those files; refused bodies write nothing
// and restart nothing.  Needs root.
#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "VorNAT/VorNATConfig.h"
#include "VorRouter/VorFIB.h"
#include "vorweb_session_fixture.h"
#include "zucfgnat/nat.h"
#include "zucfgp2p/p2p.h"
#include "zumqtt/zumqtt.h"

namespace {

using vorwebtest::VorwebSession;
using zu::ojson;

// Seed of the NAT file. The tests count on three details: dev_id 18 is shown by the view as pid
// 0012 (hexadecimal 12), the DMZ's dev_id 0 is shown as 0000, and dmz_dev_id 7 has no place in the
// view, so it can only survive a change if the program carries it over from the old file.
const char kNat[] = R"({
  "snat": {"enable": true, "rules": [{"enable": true, "subnet_ip": "10.200.0.0", "netmask_len": 24}],
           "port_range": {"start_port": 20000, "end_port": 30000}},
  "dnat": {"enable": true, "reserved_outer_ports": [22],
           "rules": [{"outer_port": 8080, "inner_sock_addr": {"dev_id": 18, "address": "192.168.1.5", "port": 80}}],
           "enable_dmz": true,
           "dmz": {"enable": false, "dmz_ip": "192.168.1.9", "dev_id": 0, "dmz_dev_id": 7}}
})";

// Seed of the network record. The tunnel address of vor0, the routing policy's "from" and the SNAT
// rule in kNat all describe the same /24, which the tunnel test moves together. Several tests edit
// this text with find and replace, so its spacing, its key order and the first place where
// "networkd" stands must stay as they are.
const char kNetwork[] = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {"eth0": {"dhcp4": true, "optional": true, "is_wan": true},
                "eth1": {"dhcp4": false, "is_wan": false}},
  "bridges": {"br-lan0": {"dhcp4": false, "interfaces": ["eth1"], "optional": true,
      "parameters": {"stp": false}, "addresses": ["192.168.1.1/24"]}},
  "veths": {"vor0": {"address": "10.200.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400},
      "routing-policies": [{"from": "10.200.0.1", "table": 16}], "vxlan": "vx0"}},
  "vxlans": {"vx0": {"id": 5, "enable": false}}}})";

class VorwebSettings : public VorwebSession {
 protected:
  // Seeds go below var-in and etc-in of the work directory; the program later sees them as /var
  // and /etc. The base set-up runs first because work belongs to it. A test that wants another
  // record writes over these files before it calls Begin.
  void SetUp() override {
    VorwebSession::SetUp();
    vortest::WriteText(work / "var-in/vor/nat.json", kNat);
    vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", kNetwork, 0600);
    vortest::WriteText(work / "etc-in/vorifcfg.json", R"({"logLevel": 5})");
    Settings();
  }
  // Writes the identity with the role, starts the program and logs in; the token it returns goes
  // into each later Req. Whatever must be in place at start (seeds, fake tools, the model) has to
  // be written before this call. The role is pasted into JSON unescaped, so it must be a plain
  // word.
  std::string Begin(const std::string& role) {
    Identity(R"({"area": "eu", "role": ")" + role + R"("})");
    Start();
    return Login("qelvo", "qelvo");
  }
  // On Linux /proc/<pid>/root shows the file system as that process sees it, its mount namespace
  // included. The path works only while the program runs, so each check that uses it has to come
  // before Stop.
  std::string Root() const { return "/proc/" + std::to_string(pid) + "/root"; }
  // The data plane's own strict readers on the files as written.
  void ExpectDataPlaneReadsNat(size_t snat_rules, size_t dnat_rules) {
    // g_info is global state of the test process, so it is reset on each call; otherwise what an
    // earlier test left there could decide this read.
    g_info = {};
    g_info.local_dev_id = 1;
    // The defaults are set before the file is read, for the server role. inet_addr gives the
    // address in network byte order.
    vor_nat_config_default_set(AGG_ROLE_SERVER, inet_addr("10.0.0.0"));
    VorNATConfig c{};
    ConfigReadResult res;
    // The second path is where the reader puts its effective configuration; it lies in the work
    // directory and so outside the program's own files. A failing ASSERT leaves only this helper,
    // and the calling test goes on with its next line.
    ASSERT_EQ(vor_nat_config_read_file(&c, (Root() + "/var/vor/nat.json").c_str(), (work / "nat-effective.json").c_str(), &res),
              CONFIG_READ_OK)
        << res.message << File("/var/vor/nat.json");
    EXPECT_EQ(c.snat.rules_num, snat_rules);
    EXPECT_EQ(c.dnat.rules_num, dnat_rules);
  }
  // The number expected is that of all routes in the file, system routes included: two system
  // routes and two user routes make 4. That differs from the count of the peer route reader, which
  // gives the user routes alone.
  void ExpectDataPlaneReadsFib(size_t routes) {
    VorFIBReader reader;
    // The reader is given device id 9, which none of the routes in these tests names as a target.
    reader.dev_id = 9;
    reader.router = nullptr;
    reader.path = Root() + "/var/vor/fib.json";
    reader.effective_path = work / "fib-effective.json";
    auto fib = std::make_unique<VorFIB>();
    ASSERT_EQ(vor_fib_read_pass(&reader, fib.get()), VOR_FIB_PASS_OK) << File("/var/vor/fib.json");
    EXPECT_EQ(fib->items_num, routes) << File("/var/vor/fib.json");
  }
  // The saved network record rendered again by `vorifcfg generate` inside the program's
  // mount namespace, and the YAML read by the real `netplan generate --root-dir`.
  void ExpectNetplanAccepts() {
    // With stderr merged into the output, the failure messages below show what the tool complained
    // about.
    vor::ProcOptions opt;
    opt.merge_stderr = true;
    // nsenter joins only the mount namespace of the running program, so vorifcfg reads the record
    // the program has just saved and writes its YAML where File finds it. The work directory's bin
    // comes first in PATH, which lets the tests' fake tools win over the system's.
    auto gen = vor::proc_run({"nsenter", "-t", std::to_string(pid), "-m", "env",
                              "PATH=" + work.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                              vorwebtest::binDir() + "/vorifcfg/vorifcfg", "generate"},
                             opt);
    EXPECT_TRUE(gen.ok()) << gen.out;
    const std::string yaml = File("/etc/netplan/50-cloud-init.yaml");
    // An empty text would give netplan nothing to judge, so the helper ends here rather than pass
    // on an empty file.
    ASSERT_NE(yaml, "");
    // netplan gets a root directory of its own: it reads the copied YAML there and writes its
    // output there, and the host's network configuration is not touched. The directory goes away
    // with this object.
    vortest::TempDir root;
    vortest::WriteText(root / "etc/netplan/50-cloud-init.yaml", yaml, 0600);
    auto r = vor::proc_run({"/usr/sbin/netplan", "generate", "--root-dir", root.path()}, opt);
    EXPECT_TRUE(r.ok()) << r.out << yaml;
    // A successful exit alone could also mean that nothing was generated. The networkd renderer
    // leaves files below run/systemd/network and the NetworkManager renderer below
    // run/NetworkManager, so one of the two directories has to exist.
    EXPECT_TRUE(std::filesystem::exists(root / "run/systemd/network") ||
                std::filesystem::exists(root / "run/NetworkManager/system-connections"))
        << yaml;
  }
  // Each refused body: its status and error object; then nothing written, nothing restarted.
  struct Refused {
    // what and answer are bare pointers and own nothing. A text built at run time must live until
    // ExpectRefused returns: either as a named string or as a temporary inside the call expression
    // itself, which C++ keeps until the full expression ends.
    const char* what;
    std::string body;
    int status;
    const char* answer;
  };
  // Takes a copy of the files, sends every body with PUT, and compares files and calls once at the
  // end. A changed file is therefore reported by its name, not by the body that changed it. The
  // whole call list is judged, so a test whose earlier requests ran other tools must delete the
  // calls file first.
  void ExpectRefused(const std::string& path, const std::vector<Refused>& cases, const std::string& token,
                     const std::vector<std::string>& files) {
    std::vector<std::string> before;
    // The copies must be taken before the first request; taken later, they would already hold what
    // a wrongly accepted body wrote.
    for (const auto& f : files) before.push_back(File(f));
    for (const auto& c : cases) {
      auto a = Req("PUT", path, c.body, token);
      // EXPECT rather than ASSERT, so that one wrong answer does not hide the results of the
      // remaining bodies.
      EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
      EXPECT_EQ(a.body, c.answer) << c.what;
    }
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(File(files[i]), before[i]) << files[i];
    // Only service state queries (the VPN modules read the state when loading).
    for (const auto& call : Calls())
      EXPECT_TRUE(call.rfind("systemctl is-", 0) == 0) << call;
  }
};

// The exact calls after an accepted NAT or peer route change, in this order: first the question
// whether the service is enabled, then the restart. The tests compare the list as a whole, so a
// second restart or an additional tool would fail them.
const std::vector<std::string> kRestart = {"systemctl is-enabled vorbond.service", "systemctl restart vorbond.service"};

// Builds the body of a NAT change. The rule arguments are the inside of a JSON array: rules joined
// by commas, or an empty string for no rules. Nothing is escaped. The end port 40000, the reserved
// ports 22 and 23 and the enabled DMZ are fixed; cases on outer ports depend on the default start
// port 20000.
std::string natForm(const std::string& snat_rules, const std::string& dnat_rules, const std::string& dmz_pid,
                    int start_port = 20000) {
  return R"({"nat":{"snat":{"enable":true,"rules":[)" + snat_rules +
         R"(],"port_range":{"start_port":)" + std::to_string(start_port) +
         R"(,"end_port":40000}},"dnat":{"enable":true,"rules":[)" + dnat_rules +
         R"(],"reserved_outer_ports":[22,23],"dmz":{"enable":true,"dmz_ip":"192.168.1.10","pid":")" + dmz_pid +
         R"("}}}})";
}
// One forwarding rule, for use in natForm. The pid is hexadecimal text while the outer port is
// decimal: pid 00AB ends up in the file as dev_id 171 (10 * 16 + 11).
std::string dnatRule(int outer, const std::string& pid, const std::string& address = "192.168.1.6") {
  return R"({"outer_port":)" + std::to_string(outer) + R"(,"inner_sock_addr":{"pid":")" + pid +
         R"(","address":")" + address + R"(","port":443}})";
}
// A valid rule without host bits, used wherever a case wants its refusal to come from another part
// of the body.
const std::string kSnat8 = R"({"enable":true,"subnet_ip":"10.0.0.0","netmask_len":8})";

// Follows the NAT settings through one round: the view of the seeded file, the bodies that are
// refused, an accepted change with its exact file text, and the same file read by the
// configuration module and by the data plane.
TEST_F(VorwebSettings, NatShowsPidsAndWritesWhatTheDataPlaneAccepts) {
  std::string token = Begin("aggserv");
  auto get = Req("GET", "/api/v1/advanced/nat", "", token);
  EXPECT_EQ(get.status, 200);
  // The answer is compared as text, so key order counts too. Device ids become pids of four
  // hexadecimal digits, while enable_dmz and dmz_dev_id of the file do not appear.
  EXPECT_EQ(get.body,
            R"({"nat":{"snat":{"enable":true,"rules":[{"enable":true,"subnet_ip":"10.200.0.0","netmask_len":24}],)"
            R"("port_range":{"start_port":20000,"end_port":30000}},"dnat":{"enable":true,"rules":[{"outer_port":8080,)"
            R"("inner_sock_addr":{"pid":"0012","address":"192.168.1.5","port":80}}],"reserved_outer_ports":[22],)"
            R"("dmz":{"enable":false,"dmz_ip":"192.168.1.9","pid":"0000"}}}})");

  // The code tells where a body fails. Repeats (1002) and pids that cannot be converted (1052)
  // come with status 400; a body that converts but breaks a rule on saving gets 1051 with status
  // 500, and the details go to the log.
  const char* repeat = R"({"code":1002,"msg":"repeat params "})";
  const char* invalid = R"({"code":1052,"msg":"invalid nat config"})";
  const char* save = R"({"code":1051,"msg":"save nat config failed"})";
  // Same address and length as kSnat8, but disabled. It still counts as a repeat, so the enable
  // flag plays no part in the comparison.
  const std::string disabled8 = R"({"enable":false,"subnet_ip":"10.0.0.0","netmask_len":8})";
  // Several cases sit right at a limit. 256 is one more than an 8-bit netmask_len can hold.
  // Hexadecimal 100000012 is 2^32 + 18, which cut to 32 bits would turn into device 18, a valid
  // target. Outer port 20000 equals the SNAT start port, and only smaller ones pass. Start port
  // 9999 is one below the lowest allowed.
  ExpectRefused("/api/v1/advanced/nat",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"netmask_len above 255", natForm(R"({"subnet_ip":"10.0.0.0","netmask_len":256})", "", "0001"), 400,
                     R"({"code":1001,"msg":"invalid params "})"},
                    {"repeated SNAT subnet", natForm(kSnat8 + "," + disabled8, "", "0001"), 400, repeat},
                    {"empty DMZ pid", natForm(kSnat8, "", ""), 400, invalid},
                    {"pid not hexadecimal", natForm(kSnat8, dnatRule(80, "00g1"), "0001"), 400, invalid},
                    {"pid above ffff aliasing 0012", natForm(kSnat8, dnatRule(80, "100000012"), "0001"), 400, invalid},
                    {"outer port not below the SNAT ports", natForm(kSnat8, dnatRule(20000, "0012"), "0001"), 500, save},
                    {"SNAT start port below 10000", natForm(kSnat8, "", "0001", 9999), 500, save},
                    {"SNAT subnet with host bits", natForm(R"({"enable":true,"subnet_ip":"10.0.0.1","netmask_len":8})", "", "0001"), 500, save},
                    // Refused by the data plane, so refused here too.
                    {"IPv6 SNAT subnet", natForm(R"({"enable":true,"subnet_ip":"fd00::","netmask_len":8})", "", "0001"), 500, save},
                    {"forwarding to device 0", natForm(kSnat8, dnatRule(80, "0000"), "0001"), 500, save},
                    {"reserved outer port", natForm(kSnat8, dnatRule(22, "0012"), "0001"), 500, save},
                    {"inner address 0.0.0.0", natForm(kSnat8, dnatRule(80, "0012", "0.0.0.0"), "0001"), 500, save},
                },
                token, {"/var/vor/nat.json"});
  // The answer says only that saving failed, so the reason must be found in the log. It names the
  // outer port first and the start port second; both are 20000 here.
  EXPECT_NE(Log().find("dnat.rules.outerport 20000 can't be great than 20000"), std::string::npos) << Log();

  // Two SNAT subnets of the same address and different lengths are no repeat.
  auto put = Req("PUT", "/api/v1/advanced/nat",
                 natForm(kSnat8 + R"(,{"enable":false,"subnet_ip":"10.0.0.0","netmask_len":16})", dnatRule(443, "00AB"), "0005"),
                 token);
  // The answer and the log are printed on failure, and the test stops, since the file comparison
  // below would mean nothing after a refused change.
  ASSERT_EQ(put.status, 204) << put.body << Log();
  // The complete text is compared, with its key order, its indent of two and no line break at the
  // end. Pid 00AB has become 171 and 0005 has become 5. dmz_dev_id is still 7 although the body
  // has no such field: it comes from the file that was there before.
  EXPECT_EQ(File("/var/vor/nat.json"), R"({
  "snat": {
    "enable": true,
    "rules": [
      {
        "enable": true,
        "subnet_ip": "10.0.0.0",
        "netmask_len": 8
      },
      {
        "enable": false,
        "subnet_ip": "10.0.0.0",
        "netmask_len": 16
      }
    ],
    "port_range": {
      "start_port": 20000,
      "end_port": 40000
    }
  },
  "dnat": {
    "enable": true,
    "reserved_outer_ports": [
      22,
      23
    ],
    "rules": [
      {
        "outer_port": 443,
        "inner_sock_addr": {
          "dev_id": 171,
          "address": "192.168.1.6",
          "port": 443
        }
      }
    ],
    "enable_dmz": true,
    "dmz": {
      "enable": true,
      "dmz_ip": "192.168.1.10",
      "dev_id": 5,
      "dmz_dev_id": 7
    }
  }
})");
  // Follows the refused bodies as well, so the list also shows that the accepted change led to a
  // single restart.
  EXPECT_EQ(Calls(), kRestart);
  // The file reads back and passes the data plane's bounds.
  auto back = zucfgnat::Nat::New();
  back.path = Root() + "/var/vor/nat.json";
  // Unload runs when the test leaves this scope, also when one of the ASSERT lines below returns
  // early.
  auto done = zu::Defer([&] { back.Unload(); });
  // Load, Verify and CheckDataPlaneBounds report errors through their result, so false means
  // success. Load has to come first, as the other two judge what it read.
  ASSERT_FALSE(back.Load());
  EXPECT_FALSE(back.Verify());
  EXPECT_FALSE(back.CheckDataPlaneBounds());
  // Two SNAT rules are counted although the second is disabled: the reader keeps disabled rules in
  // its table.
  ExpectDataPlaneReadsNat(2, 1);
  // The pid was sent as 00AB and comes back as 00ab. The file stores the number 171, so the
  // spelling of the request is lost and the view formats it anew in lower case.
  EXPECT_EQ(Req("GET", "/api/v1/advanced/nat", "", token).json()["nat"]["dnat"]["rules"][0]["inner_sock_addr"]["pid"], "00ab");
  EXPECT_EQ(Stop(), 0);
}

// The role written by Begin decides which paths exist. With the role "device" the same path that
// works above answers 1011, no route.
TEST_F(VorwebSettings, NatExistsOnlyOnTheAggregationServer) {
  std::string token = Begin("device");
  EXPECT_EQ(Req("GET", "/api/v1/advanced/nat", "", token).body, R"({"code":1011,"msg":"no route"})");
  EXPECT_EQ(Stop(), 0);
}

// Builds the body of a peer route change. Both arguments are the inside of a JSON array, joined by
// commas and not escaped. lansOptions is sent as "x" on purpose: the later GET still lists
// br-lan0, which shows that the program takes the options from its own record and ignores those in
// the body.
std::string p2pForm(const std::string& routes, const std::string& lans = R"("br-lan0")") {
  return R"({"routes":[)" + routes + R"(],"autoSync":true,"lansName":[)" + lans + R"(],"lansOptions":["x"]})";
}
// One route in the form the view uses, with the prefix length inside the subnet text; the file
// keeps it apart as subnet_ip and netmask_len.
std::string p2pRoute(const std::string& pid, const std::string& subnet, const std::string& alias = "lab") {
  return R"({"pid":")" + pid + R"(","subnet":")" + subnet + R"(","alias":")" + alias + R"("})";
}

// Checks that a change swaps the user's routes as a whole and leaves the system routes in the same
// file alone. The view never lists the system routes, so only the file and the data plane's reader
// can show that they are still there.
TEST_F(VorwebSettings, PeerRoutesReplaceTheUserRoutesOnly) {
  std::string token = Begin("device");
  // Only the user route "office" is shown. The default route and the multicast route, which the
  // file comparison further down finds at the head of the list, are left out of this answer.
  EXPECT_EQ(Req("GET", "/api/v1/advanced/p2p", "", token).body,
            R"({"routes":[{"pid":"0005","subnet":"192.168.10.0/24","alias":"office"}],"autoSync":false,"lansName":[],"lansOptions":["br-lan0"]})");

  // The refusals of this view end with the value that was refused, so the expected answer is built
  // from that value.
  auto bad = [](const std::string& what) { return R"({"code":1001,"msg":"invalid params )" + what + R"("})"; };
  std::string many;
  // 255 different /16 subnets, from 10.0 to 10.254. As none repeats and each is valid by itself,
  // it is the number of routes that gets refused, and the answer carries that number.
  for (int i = 0; i < 255; ++i)
    many += (i ? "," : "") + p2pRoute("0005", "10." + std::to_string(i) + ".0.0/16");
  // These strings keep the expected answers alive, because Refused stores only the pointer from
  // c_str().
  std::string b1 = bad("5"), b2 = bad("00g1"), b3 = bad("192.168.10.0"), b4 = bad("0000"), b5 = bad("fd00::/64"),
              b6 = bad("192.168.10.7/24"), b7 = bad("eth9"), b8 = bad("255"), b9 = bad("");
  // The last case has two good routes before the bad one. Neither may reach the file: a body is
  // taken as a whole or not at all. Its answer text is a temporary, which lives until this call
  // has returned.
  ExpectRefused("/api/v1/advanced/p2p",
                {
                    {"not JSON", "[", 400, b9.c_str()},
                    {"pid of one digit", p2pForm(p2pRoute("5", "10.1.0.0/16")), 400, b1.c_str()},
                    {"pid not hexadecimal", p2pForm(p2pRoute("00g1", "10.1.0.0/16")), 400, b2.c_str()},
                    {"no prefix length", p2pForm(p2pRoute("0005", "192.168.10.0")), 400, b3.c_str()},
                    // Refused by the data plane, so refused here too.
                    {"device 0", p2pForm(p2pRoute("0000", "10.1.0.0/16")), 400, b4.c_str()},
                    {"IPv6 subnet", p2pForm(p2pRoute("0005", "fd00::/64")), 400, b5.c_str()},
                    {"host bits set", p2pForm(p2pRoute("0005", "192.168.10.7/24")), 400, b6.c_str()},
                    {"LAN not offered", p2pForm("", R"("eth9")"), 400, b7.c_str()},
                    {"table full", p2pForm(many), 400, b8.c_str()},
                    {"third route bad", p2pForm(p2pRoute("0001", "10.1.0.0/16") + "," + p2pRoute("0002", "10.2.0.0/16") + "," +
                                                p2pRoute("0003", "10.3.0.1/16")),
                     400, bad("10.3.0.1/16").c_str()},
                },
                token, {"/var/vor/fib.json", "/var/vor/fib_sync.json"});

  auto put = Req("PUT", "/api/v1/advanced/p2p",
                 p2pForm(p2pRoute("00AB", "10.1.0.0/16", "lab") + "," + p2pRoute("0007", "172.20.0.0/24", "")), token);
  // The body holds one route with an alias and one whose alias is empty; both are valid.
  ASSERT_EQ(put.status, 204) << put.body << Log();
  EXPECT_EQ(Calls(), kRestart);
  // The LAN names travel as plain strings in the body but are stored as objects with an ifname
  // key.
  EXPECT_EQ(File("/var/vor/fib_sync.json"), "{\n  \"full_auto_sync\": true,\n  \"lans_name\": [\n    {\n      \"ifname\": \"br-lan0\"\n    }\n  ]\n}");
  ojson fib;
  ASSERT_FALSE(zu::JsonParse(File("/var/vor/fib.json"), fib));
  // JsonWrite puts the parsed routes on one line, so the layout of the file does not matter here.
  // The two system routes stay first, then the new routes follow in the order of the body, with
  // 00AB as 171 and 0007 as 7. The earlier "office" route is gone.
  EXPECT_EQ(zu::JsonWrite(fib["routes"]),
            R"([{"type":"DEV","dev_id":3,"dev_ids":[],"alias":"","subnet_ip":"0.0.0.0","netmask_len":0},)"
            R"({"type":"MULTICAST","dev_ids":[],"alias":"","subnet_ip":"239.1.1.1","netmask_len":32},)"
            R"({"type":"DEV","dev_id":171,"dev_ids":[],"alias":"lab","subnet_ip":"10.1.0.0","netmask_len":16},)"
            R"({"type":"DEV","dev_id":7,"dev_ids":[],"alias":"","subnet_ip":"172.20.0.0","netmask_len":24}])");
  // The files read back through the forwarding table's reader.
  {
    // The block ends the life of this reader before the next change, so its Unload has run by
    // then.
    auto back = zucfgp2p::P2PConfig::New();
    back.fib_path = Root() + "/var/vor/fib.json";
    back.sync_path = Root() + "/var/vor/fib_sync.json";
    auto done = zu::Defer([&] { back.Unload(); });
    ASSERT_FALSE(back.Load());
    // This module separates the user's routes from the system's and counts 2; the data plane's
    // reader below counts 4 in the same file.
    EXPECT_EQ(back.Routes.size(), 2u);
    EXPECT_TRUE(back.sync.full_auto_sync);
  }
  ExpectDataPlaneReadsFib(4);
  // autoSync and lansName come back as sent, the pids in lower case, and lansOptions as br-lan0
  // rather than the "x" of the body.
  EXPECT_EQ(Req("GET", "/api/v1/advanced/p2p", "", token).body,
            R"({"routes":[{"pid":"00ab","subnet":"10.1.0.0/16","alias":"lab"},{"pid":"0007","subnet":"172.20.0.0/24","alias":""}],"autoSync":true,"lansName":["br-lan0"],"lansOptions":["br-lan0"]})");
  // An empty list removes every user route; the system routes stay.
  ASSERT_EQ(Req("PUT", "/api/v1/advanced/p2p", R"({"routes":[],"autoSync":false,"lansName":[]})", token).status, 204);
  ASSERT_FALSE(zu::JsonParse(File("/var/vor/fib.json"), fib));
  // The default route and the multicast route are what remains of the four.
  EXPECT_EQ(fib["routes"].size(), 2u);
  EXPECT_EQ(Stop(), 0);
}

// The tunnel address stands in three places: the address of vor0, the "from" of its routing policy
// and the subnet of the SNAT rule. A change through this view has to move all three, or the source
// NAT and the policy would go on working for a network the tunnel has left.
TEST_F(VorwebSettings, TunnelAddressMovesPoliciesAndSourceNat) {
  std::string token = Begin("aggserv");
  EXPECT_EQ(Req("GET", "/api/v1/advanced/route?info=tun", "", token).body, R"({"tun":{"address":"10.200.0.1/24"}})");
  // The info parameter selects what is asked for and has no default: without it the answer is
  // 1003.
  EXPECT_EQ(Req("GET", "/api/v1/advanced/route", "", token).body, R"({"code":1003,"msg":"unknown params "})");
  auto form = [](const std::string& a) { return R"({"tun":{"address":")" + a + R"("}})"; };
  // Only the network part may change. A /16 instead of the /24 is refused, and so is host .2
  // instead of .1. The IPv6 case uses the same length, 24, so it cannot be refused for the length.
  ExpectRefused("/api/v1/advanced/route",
                {
                    {"not JSON", "x", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"tun not an object", R"({"tun":5})", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"no prefix length", form("10.201.0.1"), 400, R"({"code":1001,"msg":"invalid params 10.201.0.1"})"},
                    {"mask different", form("10.201.0.1/16"), 400, R"({"code":1001,"msg":"invalid params 10.201.0.1/16"})"},
                    {"host change", form("10.200.0.2/24"), 400, R"({"code":1001,"msg":"invalid params 10.200.0.2/24"})"},
                    {"IPv6", form("fd00::1/24"), 400, R"({"code":1001,"msg":"invalid params fd00::1/24"})"},
                },
                token, {"/var/vor/nat.json", "/etc/vorifcfg/vorifcfg.json"});

  auto put = Req("PUT", "/api/v1/advanced/route", form("10.201.0.1/24"), token);
  ASSERT_EQ(put.status, 204) << put.body << Log();
  ojson rec;
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), rec));
  EXPECT_EQ(zu::JsonWrite(rec["network"]["veths"]["vor0"]["address"]), R"("10.201.0.1/24")");
  // The policy follows the new address, without the prefix length, and keeps its table number 16.
  EXPECT_EQ(zu::JsonWrite(rec["network"]["veths"]["vor0"]["routing-policies"]), R"([{"from":"10.201.0.1","table":16}])");
  ojson nat;
  ASSERT_FALSE(zu::JsonParse(File("/var/vor/nat.json"), nat));
  // The rule that matched the old tunnel network is rewritten to the new one. Host .1 is cleared
  // by the /24 mask, so the rule names the network, as the NAT checks demand; length and enable
  // flag stay.
  EXPECT_EQ(zu::JsonWrite(nat["snat"]["rules"]), R"([{"enable":true,"subnet_ip":"10.201.0.0","netmask_len":24}])");
  // The forwarding rule of the seed is still there next to the moved SNAT rule.
  ExpectDataPlaneReadsNat(1, 1);
  // The NAT file is written without a restart; the network record's apply runs.
  auto calls = Calls();
  // Other tools run during an apply as well, so the call is searched for and the list is not
  // compared as a whole.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "netplan apply"), calls.end()) << ::testing::PrintToString(calls);
  ExpectNetplanAccepts();
  EXPECT_EQ(Req("GET", "/api/v1/advanced/route?info=tun", "", token).body, R"({"tun":{"address":"10.201.0.1/24"}})");
  EXPECT_EQ(Stop(), 0);
}

// A network record the checks refuse answers before the NAT file moves along: the source
// NAT rule never points at a subnet the tunnel does not have.
TEST_F(VorwebSettings, TunnelAddressRefusedByTheRecordLeavesNatAlone) {
  std::string record = kNetwork;
  // Replaces exactly the 14 characters searched for. vor0 then refers to vx9, which has no entry
  // under vxlans, so the record as a whole fails its checks although the new address is one the
  // view accepts.
  record.replace(record.find(R"("vxlan": "vx0")"), 14, R"("vxlan": "vx9")");
  vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", record, 0600);
  std::string token = Begin("device");
  // The same address is accepted in the test above, so the status 500 here comes from saving the
  // record. Both files are watched: the refusal has to arrive before either is written.
  ExpectRefused("/api/v1/advanced/route",
                {{"record refused", R"({"tun":{"address":"10.201.0.1/24"}})", 500,
                  R"({"code":1051,"msg":"save network config failed"})"}},
                token, {"/var/vor/nat.json", "/etc/vorifcfg/vorifcfg.json"});
  EXPECT_EQ(Stop(), 0);
}

// The live lease of a WAN port with DHCP: ip and resolvectl as stand-ins that answer for eth0.
void liveLeaseStandIns(const vortest::TempDir& work) {
  // Each fake tool first appends its own name and arguments to the calls file. basename of $0
  // gives the name without the path, so a call reads as it would be typed.
  const std::string rec = "echo \"$(basename \"$0\") $*\" >> '" + work.path() + "/calls'\n";
  // The answer depends on the complete argument text; with other arguments the script prints
  // nothing and still succeeds. The link-local IPv6 address stands before the IPv4 one on purpose:
  // the view must choose by family, not take the first entry.
  vortest::WriteText(work / "bin/ip",
                     "#!/bin/bash\n" + rec +
                         "case \"$*\" in\n"
                         "  '-j addr show dev eth0') echo '[{\"ifindex\":2,\"ifname\":\"eth0\",\"addr_info\":[{\"family\":\"inet6\",\"local\":\"fe80::1\",\"prefixlen\":64},{\"family\":\"inet\",\"local\":\"198.51.100.7\",\"prefixlen\":24}]}]';;\n"
                         "  '-j route show dev eth0 default') echo '[{\"dst\":\"default\",\"gateway\":\"198.51.100.1\"}]';;\n"
                         "esac\n",
                     0755);
  // Printed for any arguments. The list goes on in a second line with a third server, which the
  // view does not show: it takes the two from the "DNS Servers" line and does not repeat the one
  // from the "Current" line.
  vortest::WriteText(work / "bin/resolvectl",
                     "#!/bin/bash\n" + rec +
                         "printf 'Link 2 (eth0)\\n    Current DNS Server: 9.9.9.9\\n           DNS Servers: 9.9.9.9 2620:fe:0::fe\\n                        1.1.1.1\\n'\n",
                     0755);
}

TEST_F(VorwebSettings, WanShowsLeasesAndReplacesThePorts) {
  // The tools must be in place before Begin starts the program.
  liveLeaseStandIns(work);
  std::string token = Begin("device");
  // The live lease is added to what the record says. The second server is written as 2620:fe:0::fe
  // by the tool and shown as 2620:fe::fe, the normal short form. eth1 has no DHCP and gets an
  // empty dhcpInfo. Keys that the record does not have appear as null, false or an empty object.
  EXPECT_EQ(Req("GET", "/api/v1/network/wan?info=ethernets", "", token).body,
            R"({"ethernets":{"eth0":{"dhcpInfo":{"ip":"198.51.100.7/24","gateway":"198.51.100.1","dns":["9.9.9.9","2620:fe::fe"]},)"
            R"("addresses":null,"dhcp4":true,"dhcp4-overrides":{},"optional":true,"routes":null,"nameservers":{"addresses":null},"is_wan":true},)"
            R"("eth1":{"dhcpInfo":{"ip":"","gateway":"","dns":[]},"addresses":null,"dhcp4":false,"dhcp4-overrides":{},"optional":false,"routes":null,"nameservers":{"addresses":null},"is_wan":false}}})");
  EXPECT_EQ(Req("GET", "/api/v1/network/wan?info=status", "", token).body, R"({"code":1001,"msg":"invalid params status"})");

  // The LAN port is sent with a nameserver so that the answer further down can show it being
  // dropped. The port has to be in each body, since a change replaces the whole set of ports.
  const std::string lan = R"("eth1":{"dhcp4":false,"is_wan":false,"nameservers":{"addresses":["8.8.4.4"]}})";
  auto form = [&](const std::string& wan) { return R"({"ethernets":{"eth0":)" + wan + "," + lan + "}}"; };
  const char* save = R"({"code":1051,"msg":"save eth config failed"})";
  // The GET above ran ip and resolvectl, and ExpectRefused accepts only "systemctl is-" queries in
  // the list.
  std::filesystem::remove(work / "calls");
  // Missing, null and empty ethernets are refused alike. The last two cases are well-formed JSON
  // with the right types and fail only when the record is checked, hence status 500. The "\n" in
  // the raw string is a JSON escape, so the program receives a real line break.
  ExpectRefused("/api/v1/network/wan?info=ethernets",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"wrong type", R"({"ethernets":{"eth0":{"dhcp4":"yes"}}})", 400, R"({"code":1001,"msg":"invalid params "})"},
                    // Without its ports the body would remove every port.
                    {"no ethernets", R"({"other":1})", 400, R"({"code":1001,"msg":"invalid params ethernets"})"},
                    {"ethernets null", R"({"ethernets":null})", 400, R"({"code":1001,"msg":"invalid params ethernets"})"},
                    {"no ports", R"({"ethernets":{}})", 400, R"({"code":1001,"msg":"invalid params ethernets"})"},
                    {"address not CIDR", form(R"({"addresses":["198.51.100.9"],"dhcp4":false,"is_wan":true})"), 500, save},
                    {"nameserver not an address", form(R"({"dhcp4":true,"is_wan":true,"nameservers":{"addresses":["x\ny"]}})"), 500, save},
                },
                token, {"/etc/vorifcfg/vorifcfg.json"});
  // This body would be accepted with info=ethernets. It is the query that gets refused, before the
  // ports are looked at.
  auto info = Req("PUT", "/api/v1/network/wan?info=status", form(R"({"dhcp4":true,"is_wan":true})"), token);
  EXPECT_EQ(info.body, R"({"code":1001,"msg":"invalid params status"})");

  auto put = Req("PUT", "/api/v1/network/wan?info=ethernets",
                 form(R"({"addresses":["198.51.100.9/24"],"dhcp4":false,"dhcp4-overrides":{"route-metric":100},"optional":true,)"
                      R"("routes":[{"to":"default","via":"198.51.100.1"}],"nameservers":{"addresses":["9.9.9.9"]},"is_wan":true})"),
                 token);
  // Unlike the other changes here, this one answers 200 and returns the ports as stored. The
  // answer has no dhcpInfo, and eth1 has no dhcp4-overrides because none were sent for it.
  ASSERT_EQ(put.status, 200) << put.body << Log();
  // LAN ports lose their nameservers.
  EXPECT_EQ(put.body,
            R"({"ethernets":{"eth0":{"addresses":["198.51.100.9/24"],"dhcp4":false,"dhcp4-overrides":{"route-metric":100},"optional":true,)"
            R"("routes":[{"to":"default","via":"198.51.100.1"}],"nameservers":{"addresses":["9.9.9.9"]},"is_wan":true},)"
            R"("eth1":{"addresses":null,"dhcp4":false,"optional":false,"routes":null,"nameservers":{"addresses":[]},"is_wan":false}}})");
  ojson rec;
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), rec));
  EXPECT_EQ(zu::JsonWrite(rec["network"]["ethernets"]["eth0"]["addresses"]), R"(["198.51.100.9/24"])");
  // Replacing the ports leaves the bridge alone: it still refers to eth1, which is one reason why
  // the body must keep that port.
  EXPECT_EQ(zu::JsonWrite(rec["network"]["bridges"]["br-lan0"]["interfaces"]), R"(["eth1"])");
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "netplan apply"), calls.end()) << ::testing::PrintToString(calls);
  ExpectNetplanAccepts();
  EXPECT_EQ(Stop(), 0);
}

// Covers the LAN view, which gathers its values from two places in the record: the address from
// bridge br-lan0 and the DNS servers and the DHCP switch from that bridge's dhcp-server entry.
TEST_F(VorwebSettings, LanChangesTheBridgeAddressAndDhcpServer) {
  std::string record = kNetwork;
  // The text searched for has 32 characters, but 33 are replaced: the additional one is the brace
  // that closes "bridges". The new text adds a second bridge and therefore ends with that brace
  // itself. Whoever edits either text must keep the braces balanced.
  record.replace(record.find(R"("addresses": ["192.168.1.1/24"]})"), 33,
                 R"("addresses": ["192.168.1.1/24"], "dhcp-server": {"enable": true, "pool-offset": 100, "pool-size": 50, "dns": ["192.168.1.1"]},
      "routes": [{"dst": "192.168.1.1/24", "table": 5}, {"dst": "192.168.1.0/24", "table": 6}]},
      "br-switch0": {"dhcp4": false, "interfaces": [], "optional": true, "parameters": {"stp": false}, "addresses": ["10.50.0.1/24"]}})");
  vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", record, 0600);
  std::string token = Begin("device");
  EXPECT_EQ(Req("GET", "/api/v1/network/lan", "", token).body,
            R"({"lan_cfg":{"addresses":["192.168.1.1/24"],"dns":["192.168.1.1"],"dhcp_enable":true}})");
  // Sends dhcp_enable as false, while the record has it on, so an accepted change has to show in
  // the DHCP server's enable flag.
  auto form = [](const std::string& addresses, const std::string& dns) {
    return R"({"lan_cfg":{"addresses":[)" + addresses + R"(],"dns":[)" + dns + R"(],"dhcp_enable":false}})";
  };
  // Each refusal names the value at fault. Host .9 in the /24 of br-switch0 is a repeat although
  // the address itself differs: what counts is the network, so two bridges cannot share one.
  ExpectRefused("/api/v1/network/lan",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"no dns", form(R"("192.168.20.1/24")", ""), 400, R"({"code":1001,"msg":"invalid params addresses,dns"})"},
                    {"no addresses", form("", R"("8.8.8.8")"), 400, R"({"code":1001,"msg":"invalid params addresses,dns"})"},
                    {"address not CIDR", form(R"("192.168.20.1")", R"("8.8.8.8")"), 400, R"({"code":1001,"msg":"invalid params 192.168.20.1"})"},
                    {"the switch bridge's network", form(R"("10.50.0.9/24")", R"("8.8.8.8")"), 400, R"({"code":1002,"msg":"repeat params 10.50.0.9/24"})"},
                    {"dns not an address", form(R"("192.168.20.1/24")", R"("dns.example")"), 400, R"({"code":1001,"msg":"invalid params dns.example"})"},
                    {"dns twice", form(R"("192.168.20.1/24")", R"("8.8.8.8","8.8.8.8")"), 400, R"({"code":1002,"msg":"repeat params 8.8.8.8"})"},
                },
                token, {"/etc/vorifcfg/vorifcfg.json"});
  // Refused by the record's checks: nothing written (the LAN ports are still renegotiated).
  const std::string before = File("/etc/vorifcfg/vorifcfg.json");
  // Sent with Req and not through ExpectRefused, because the renegotiated ports leave calls that
  // helper would not accept. The address is proper CIDR and passes the view's own checks; the
  // record then refuses it. A /31 has two addresses, while the DHCP server that this body switches
  // on has a pool of 50.
  EXPECT_EQ(Req("PUT", "/api/v1/network/lan", R"({"lan_cfg":{"addresses":["192.168.20.1/31"],"dns":["8.8.8.8"],"dhcp_enable":true}})", token).body,
            R"({"code":1051,"msg":"save lan config failed"})");
  EXPECT_EQ(File("/etc/vorifcfg/vorifcfg.json"), before);

  // Another prefix length over the switch bridge's range is another network.
  auto put = Req("PUT", "/api/v1/network/lan", form(R"("10.50.0.1/16","192.168.30.1/24")", R"("8.8.8.8","1.1.1.1")"), token);
  // The new /16 contains the /24 of br-switch0. The repeat check compares whole networks with
  // their length and does not look for overlap, so this is accepted.
  ASSERT_EQ(put.status, 204) << put.body << Log();
  ojson rec;
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), rec));
  // A reference into rec, so rec must not be parsed anew while br is in use.
  const ojson& br = rec["network"]["bridges"]["br-lan0"];
  // Two addresses were sent, and only the first is stored.
  EXPECT_EQ(zu::JsonWrite(br["addresses"]), R"(["10.50.0.1/16"])");
  EXPECT_EQ(zu::JsonWrite(br["dhcp-server"]["dns"]), R"(["8.8.8.8","1.1.1.1"])");
  EXPECT_EQ(br["dhcp-server"]["enable"], false);
  // The pool size is not part of the view and must survive the change as it was.
  EXPECT_EQ(br["dhcp-server"]["pool-size"], 50);
  // The route to the old address text follows it; the one to the network does not.
  EXPECT_EQ(zu::JsonWrite(br["routes"]), R"([{"table":5,"dst":"10.50.0.1/16"},{"table":6,"dst":"192.168.1.0/24"}])");
  // The bridge of the switch keeps its own address; only br-lan0 belongs to this view.
  EXPECT_EQ(zu::JsonWrite(rec["network"]["bridges"]["br-switch0"]["addresses"]), R"(["10.50.0.1/24"])");
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "netplan apply"), calls.end()) << ::testing::PrintToString(calls);
  // ethtool -r starts the negotiation of the link again; eth1 is the port listed in br-lan0.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ethtool -r eth1"), calls.end()) << ::testing::PrintToString(calls);
  ExpectNetplanAccepts();
  EXPECT_EQ(Stop(), 0);
}

// The switch view joins two files: the pids are the device ids of the multicast route in fib.json,
// and the on/off state is that of the vxlan and the switch bridge in the network record. A change
// has to write both.
TEST_F(VorwebSettings, SwitchSetsTheGroupAndTheBridge) {
  std::string record = kNetwork;
  // As in the LAN test, 33 characters are replaced for 32 searched, and the new text supplies the
  // closing brace of "bridges". Here br-switch0 starts without ports and without addresses.
  record.replace(record.find(R"("addresses": ["192.168.1.1/24"]})"), 33,
                 R"("addresses": ["192.168.1.1/24"]},
      "br-switch0": {"dhcp4": false, "interfaces": [], "optional": true, "parameters": {"stp": false}, "addresses": []}})");
  vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", record, 0600);
  vortest::WriteText(work / "var-in/vor/fib.json", R"({"routes": [
    {"type": "DEV", "dev_id": 3, "subnet_ip": "0.0.0.0", "netmask_len": 0},
    {"type": "MULTICAST", "dev_ids": [3, 10], "subnet_ip": "239.1.1.1", "netmask_len": 32}]})");
  std::string token = Begin("device");
  // The seed has vx0 disabled, shown as switch false. Device ids 3 and 10 appear as 0003 and 000a;
  // the target of the default route, also device 3, adds no entry of its own.
  EXPECT_EQ(Req("GET", "/api/v1/advanced/switch", "", token).body, R"({"switch_conf":{"switch":false,"pids":["0003","000a"]}})");
  auto form = [](bool on, const std::string& pids) {
    return std::string(R"({"switch_conf":{"switch":)") + (on ? "true" : "false") + R"(,"pids":[)" + pids + "]}}";
  };
  std::string many;
  // 257 different pids from 0001 to 0101 in hexadecimal, so neither a repeat nor device 0 can be
  // the cause of the refusal; the answer names the count.
  for (int i = 1; i <= 257; ++i) many += (i > 1 ? "," : "") + fmt::format(R"("{:04x}")", i);
  // Pids are compared as numbers: "0003" and "3" are the same device, and the answer names the
  // later one. Hexadecimal 100000003 is 2^32 + 3 and would turn into device 3 if it were cut to 32
  // bits.
  ExpectRefused("/api/v1/advanced/switch",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"not hexadecimal", form(true, R"("0003","zz")"), 400, R"({"code":1001,"msg":"invalid params zz"})"},
                    // Refused by the data plane, so refused here too.
                    {"device 0", form(true, R"("0000")"), 400, R"({"code":1001,"msg":"invalid params 0000"})"},
                    {"above ffff", form(true, R"("100000003")"), 400, R"({"code":1001,"msg":"invalid params 100000003"})"},
                    {"twice", form(true, R"("0003","3")"), 400, R"({"code":1001,"msg":"invalid params 3"})"},
                    {"too many", form(true, many), 400, R"({"code":1001,"msg":"invalid params 257"})"},
                },
                token, {"/var/vor/fib.json", "/etc/vorifcfg/vorifcfg.json"});

  // The empty entry is skipped and not refused, so three strings give two device ids, and 000A
  // becomes 10.
  auto put = Req("PUT", "/api/v1/advanced/switch", form(true, R"("0003","","000A")"), token);
  ASSERT_EQ(put.status, 204) << put.body << Log();
  ojson fib, rec;
  ASSERT_FALSE(zu::JsonParse(File("/var/vor/fib.json"), fib));
  // Index 1 is the multicast route; the seed lists the default route before it.
  EXPECT_EQ(zu::JsonWrite(fib["routes"][1]["dev_ids"]), "[3,10]");
  ExpectDataPlaneReadsFib(2);
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), rec));
  EXPECT_EQ(rec["network"]["vxlans"]["vx0"]["enable"], true);
  // Switching on has put eth1, the port listed in br-lan0 in the seed, into the switch bridge, and
  // the vxlan above is enabled with it.
  EXPECT_EQ(zu::JsonWrite(rec["network"]["bridges"]["br-switch0"]["interfaces"]), R"(["eth1"])");
  EXPECT_EQ(Req("GET", "/api/v1/advanced/switch", "", token).body, R"({"switch_conf":{"switch":true,"pids":["0003","000a"]}})");
  ExpectNetplanAccepts();
  // Switching off with an empty list is valid, and the group is then empty: the old pids are not
  // kept for later.
  ASSERT_EQ(Req("PUT", "/api/v1/advanced/switch", form(false, ""), token).status, 204);
  EXPECT_EQ(Req("GET", "/api/v1/advanced/switch", "", token).body, R"({"switch_conf":{"switch":false,"pids":[]}})");
  EXPECT_EQ(Stop(), 0);
}

// A hotspot wlan1 and a station wlan0 next to the ports.
std::string withWifis() {
  // Returns a changed copy; kNetwork stays as it is.
  std::string record = kNetwork;
  // Replacing zero characters is an insertion in front of "bridges". The search text includes two
  // leading spaces, and the inserted block ends with a comma and a line break, so the JSON stays
  // valid.
  record.replace(record.find(R"(  "bridges")"), 0,
                 R"(  "wifis": {
    "wlan1": {"enable": true, "dhcp4": false, "optional": true, "access-points": {"vor-ap": {
        "auth": {"key-management": "psk", "password": "oldpass123"}, "mode": "ap", "band": "2.4GHz", "channel": 6}}},
    "wlan0": {"enable": true, "dhcp4": true, "optional": true, "access-points": {"home": {
        "auth": {"key-management": "psk", "password": "homepass1"}, "hidden": true}}}},
)");
  return record;
}

// netplan's networkd back end has no access point mode: the hotspot record names NetworkManager.
std::string withWifisForNetworkManager() {
  std::string record = withWifis();
  // The first "networkd" in the text is the value of "renderer", and its 8 characters are what
  // gets replaced.
  record.replace(record.find("networkd"), 8, "NetworkManager");
  return record;
}

// SSID and pass phrase end up in configuration files made of lines, where a line break inside a
// value would begin a setting of its own. The test checks that such values are stopped by the
// view, that the channel has to fit the band, and that no pass phrase gets into the log.
TEST_F(VorwebSettings, HotspotChecksWhatReachesHostapd) {
  vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", withWifisForNetworkManager(), 0600);
  std::string token = Begin("device");
  // Only wlan1 is listed, as its access point has mode "ap"; wlan0 is a station. The record says
  // nothing about hidden or MAC lists, so the view shows false, "deny" and two empty lists.
  EXPECT_EQ(Req("GET", "/api/v1/network/hotspot", "", token).body,
            R"({"ap_cfg":{"wlan1":{"enable":true,"ssid":"vor-ap","password":"oldpass123","band":"2.4GHz","channel":6,"hidden":false,)"
            R"("macAcl":"deny","acceptMacs":[],"denyMacs":[]}},"supported_bands":["2.4GHz","5GHz"],)"
            R"("supported_channels":{"2.4GHz":[1,2,3,4,5,6,7,8,9,10,11],"5GHz":[36,40,44,48,149,153,157,161]}})");
  // SSID and pass phrase go through JsonWrite, which escapes quotes and line breaks, so the
  // program receives exactly the characters of the case. Name, band and MAC list are pasted in as
  // they are.
  auto form = [](const std::string& name, const std::string& ssid, const std::string& pass, const std::string& band, int ch,
                 const std::string& accept = "") {
    return R"({"ap_cfg":{")" + name + R"(":{"enable":true,"ssid":)" + zu::JsonWrite(ojson(ssid)) + R"(,"password":)" +
           zu::JsonWrite(ojson(pass)) + R"(,"band":")" + band + R"(","channel":)" + std::to_string(ch) +
           R"(,"hidden":true,"macAcl":"accept","acceptMacs":[)" + accept + R"(],"denyMacs":[]}}})";
  };
  // These answers name the field and not the value, so a refused pass phrase is not repeated to
  // the client.
  const char* password = R"({"code":1001,"msg":"invalid params password"})";
  const char* ssid = R"({"code":1001,"msg":"invalid params ssid"})";
  const char* channel = R"({"code":1001,"msg":"invalid params channel"})";
  // The pass phrase cases surround the allowed lengths: 7 is one short of the minimum, 64
  // characters pass only as hexadecimal digits, and 65 is too long in any case. Channel 6 is valid
  // at 2.4GHz but not at 5GHz, and 12 is one above the last channel offered.
  ExpectRefused("/api/v1/network/hotspot",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"pass phrase of 7", form("wlan1", "net", "1234567", "2.4GHz", 6), 400, password},
                    {"pass phrase of 64 non-hex", form("wlan1", "net", std::string(64, 'z'), "2.4GHz", 6), 400, password},
                    {"pass phrase of 65", form("wlan1", "net", std::string(65, 'a'), "2.4GHz", 6), 400, password},
                    {"quote in pass phrase", form("wlan1", "net", "pass\"word", "2.4GHz", 6), 400, password},
                    {"line break in pass phrase", form("wlan1", "net", "pass\nwpa_passphrase=x", "2.4GHz", 6), 400, password},
                    {"line break in SSID", form("wlan1", "net\nssid=x", "password1", "2.4GHz", 6), 400, ssid},
                    {"quote in SSID", form("wlan1", "a\"b", "password1", "2.4GHz", 6), 400, ssid},
                    {"5GHz channel 6", form("wlan1", "net", "password1", "5GHz", 6), 400, channel},
                    {"2.4GHz channel 12", form("wlan1", "net", "password1", "2.4GHz", 12), 400, channel},
                    {"other band", form("wlan1", "net", "password1", "6GHz", 1), 400, channel},
                    {"station name", form("wlan0", "net", "password1", "2.4GHz", 6), 400, R"({"code":1003,"msg":"unknown params wlan0"})"},
                    {"MAC twice", form("wlan1", "net", "password1", "2.4GHz", 6, R"("aa:bb:cc:dd:ee:ff","aa:bb:cc:dd:ee:ff")"), 400,
                     R"({"code":1001,"msg":"invalid params repeat mac: aa:bb:cc:dd:ee:ff"})"},
                    {"MAC with dashes", form("wlan1", "net", "password1", "2.4GHz", 6, R"("aa-bb-cc-dd-ee-ff")"), 400,
                     R"({"code":1001,"msg":"invalid params invalid mac: aa-bb-cc-dd-ee-ff"})"},
                },
                token, {"/etc/vorifcfg/vorifcfg.json"});
  // No answer or log line shows a pass phrase.
  EXPECT_EQ(Log().find("wpa_passphrase=x"), std::string::npos);

  auto put = Req("PUT", "/api/v1/network/hotspot", form("wlan1", "new net", "s3cret-pass", "5GHz", 149, R"("aa:bb:cc:dd:ee:ff")"), token);
  ASSERT_EQ(put.status, 204) << put.body << Log();
  ojson rec;
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), rec));
  // The SSID is the key of the access point, so a new name replaces the "vor-ap" entry and does
  // not stand beside it.
  EXPECT_EQ(zu::JsonWrite(rec["network"]["wifis"]["wlan1"]["access-points"]),
            R"({"new net":{"auth":{"key-management":"psk","password":"s3cret-pass"},"band":"5GHz","mode":"ap","channel":149,"mac_acl":"accept","hidden":true}})");
  // The station in the same "wifis" object keeps its network and its credentials.
  EXPECT_EQ(rec["network"]["wifis"]["wlan0"]["access-points"]["home"]["auth"]["password"], "homepass1");
  EXPECT_EQ(Log().find("s3cret-pass"), std::string::npos);
  ExpectNetplanAccepts();
  // A key of 64 hexadecimal digits instead of a pass phrase is stored as it is.
  const std::string key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  // The counterpart to the refused 64 characters above: the length is the same, but all are
  // hexadecimal digits.
  put = Req("PUT", "/api/v1/network/hotspot", form("wlan1", "new net", key, "5GHz", 149), token);
  ASSERT_EQ(put.status, 204) << put.body << Log();
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), rec));
  // Upper and lower case are mixed in the key, so this comparison would also notice a conversion
  // of its case.
  EXPECT_EQ(rec["network"]["wifis"]["wlan1"]["access-points"]["new net"]["auth"]["password"], key);
  EXPECT_EQ(Log().find(key), std::string::npos);
  ExpectNetplanAccepts();
  EXPECT_EQ(Stop(), 0);
}

// Under netplan a hotspot of a record with the networkd renderer cannot be served: the
// change is refused (1051) with the reason in the log, and nothing is written.
TEST_F(VorwebSettings, HotspotOfANetworkdRecordIsRefusedWithItsReason) {
  // Uses the record with its networkd renderer left in; the other hotspot test switches it to
  // NetworkManager.
  vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", withWifis(), 0600);
  std::string token = Begin("device");
  const std::string before = File("/etc/vorifcfg/vorifcfg.json");
  auto put = Req("PUT", "/api/v1/network/hotspot",
                 R"({"ap_cfg":{"wlan1":{"enable":true,"ssid":"net","password":"password1","band":"2.4GHz","channel":6,)"
                 R"("hidden":false,"macAcl":"deny","acceptMacs":[],"denyMacs":[]}}})",
                 token);
  // Pass phrase, band and channel satisfy the view's own rules, which would answer 400. Status 500
  // shows that the refusal comes from saving the record.
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, R"({"code":1051,"msg":"save hotspot config failed"})");
  EXPECT_NE(Log().find("network.wifis.wlan1: netplan serves an access point only with the NetworkManager renderer"),
            std::string::npos)
      << Log();
  EXPECT_EQ(File("/etc/vorifcfg/vorifcfg.json"), before);
  EXPECT_EQ(Stop(), 0);
}

// Goes through the life of a Wi-Fi station: list the networks, show the current one, refuse bad
// credentials, join another network, and switch off. The fake ip and wpa_cli supply what a real
// radio would report.
TEST_F(VorwebSettings, StationScansJoinsAndLeaves) {
  vortest::WriteText(work / "etc-in/vorifcfg/vorifcfg.json", withWifisForNetworkManager(), 0600);
  const std::string rec = "echo \"$(basename \"$0\") $*\" >> '" + work.path() + "/calls'\n";
  // The test in brackets fails for other arguments and would become the script's exit status;
  // "exit 0" makes the tool succeed then too, with no output.
  vortest::WriteText(work / "bin/ip",
                     "#!/bin/bash\n" + rec +
                         "[ \"$*\" = '-j addr show dev wlan0' ] && echo '[{\"ifindex\":3,\"ifname\":\"wlan0\",\"operstate\":\"UP\","
                         "\"address\":\"02:00:00:00:00:01\",\"addr_info\":[{\"family\":\"inet\",\"local\":\"192.0.2.50\",\"prefixlen\":24}]}]'\n"
                         "exit 0\n",
                     0755);
  // The five rows each have a purpose: "cafe" appears twice, "vor-ap" is the device's own hotspot,
  // "home" is the network in the record, and one name is not ASCII. The escapes pass through two
  // layers: four backslashes here are two in the script, and printf prints one, so the program
  // reads the literal text \xe5.
  vortest::WriteText(work / "bin/wpa_cli",
                     "#!/bin/bash\n" + rec +
                         "[ \"$*\" = '-i wlan0 scan_results' ] && printf 'bssid / frequency / signal level / flags / ssid\\n"
                         "aa:00:00:00:00:01\\t2412\\t-40\\t[WPA2]\\tcafe\\n"
                         "aa:00:00:00:00:02\\t2412\\t-40\\t[WPA2]\\tvor-ap\\n"
                         "aa:00:00:00:00:03\\t2412\\t-40\\t[WPA2]\\thome\\n"
                         "aa:00:00:00:00:04\\t2412\\t-40\\t[WPA2]\\t\\\\xe5\\\\x85\\\\xac\\n"
                         "aa:00:00:00:00:05\\t2412\\t-40\\t[WPA2]\\tcafe\\n'\n"
                         "exit 0\n",
                     0755);
  std::string token = Begin("device");
  // The connected network comes first, "cafe" is listed once, the device's own hotspot is left
  // out, and the escaped name has been turned back into its three UTF-8 bytes.
  EXPECT_EQ(Req("GET", "/api/v1/network/wifi?info=ssidlist", "", token).body,
            "{\"enable\":true,\"ssidlist\":[{\"ssid\":\"home\",\"state\":\"CONNECTED\",\"signal\":0},"
            "{\"ssid\":\"cafe\",\"state\":\"DISCONNECTED\",\"signal\":0},{\"ssid\":\"\xe5\x85\xac\",\"state\":\"DISCONNECTED\",\"signal\":0}]}");
  // Address and MAC are those the fake ip reports for wlan0.
  EXPECT_EQ(Req("GET", "/api/v1/network/wifi?info=status&ssid=home", "", token).body,
            R"({"wifi":{"ssid":"home","ip":"192.0.2.50/24","mac":"02:00:00:00:00:01"}})");
  // "cafe" is in range but not the network in use, so there is no status to show.
  EXPECT_EQ(Req("GET", "/api/v1/network/wifi?info=status&ssid=cafe", "", token).body, R"({"code":1001,"msg":"invalid params cafe"})");
  EXPECT_EQ(Req("GET", "/api/v1/network/wifi?info=x", "", token).body, R"({"code":1001,"msg":"invalid params x"})");

  auto config = [](const std::string& ssid, const std::string& pass) {
    return R"({"wifi":{"ssid":)" + zu::JsonWrite(ojson(ssid)) + R"(,"password":)" + zu::JsonWrite(ojson(pass)) + "}}";
  };
  const char* invalid_password = R"({"code":1032,"msg":"invalid password"})";
  // The requests above ran ip and wpa_cli, which ExpectRefused would not accept in the list.
  std::filesystem::remove(work / "calls");
  // The same pass phrase rules as for the hotspot, but with a code of their own, 1032. The case
  // with several lines holds text that would close a network block and open another one if it were
  // written out unchanged.
  ExpectRefused("/api/v1/network/wifi?info=config",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"pass phrase of 7", config("cafe", "1234567"), 400, invalid_password},
                    {"quote in pass phrase", config("cafe", "12345678\""), 400, invalid_password},
                    {"line break in pass phrase", config("cafe", "12345678\n}\nnetwork={"), 400, invalid_password},
                    {"pass phrase of 64 non-hex", config("cafe", std::string(64, 'g')), 400, invalid_password},
                    {"line break in SSID", config("ca\nfe", "12345678"), 400, R"({"code":1001,"msg":"invalid params ssid"})"},
                },
                token, {"/etc/vorifcfg/vorifcfg.json"});
  // The body is a valid one; the unknown info value alone causes the refusal.
  EXPECT_EQ(Req("PUT", "/api/v1/network/wifi?info=other", config("cafe", "12345678"), token).body,
            R"({"code":1001,"msg":"invalid params other"})");
  EXPECT_EQ(Log().find("network={"), std::string::npos);

  auto join = Req("PUT", "/api/v1/network/wifi?info=config", config("cafe", "cafe-pass-1"), token);
  ASSERT_EQ(join.status, 204) << join.body << Log();
  ojson net;
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), net));
  // Joining replaces the previous network: "home" is gone and "cafe" is the only entry. hidden is
  // true although the body says nothing about it.
  EXPECT_EQ(zu::JsonWrite(net["network"]["wifis"]["wlan0"]["access-points"]),
            R"({"cafe":{"auth":{"key-management":"psk","password":"cafe-pass-1"},"hidden":true}})");
  EXPECT_EQ(Log().find("cafe-pass-1"), std::string::npos);
  ExpectNetplanAccepts();

  // Cleared so that the remove_network call looked for below can only come from switching off, not
  // from joining.
  std::filesystem::remove(work / "calls");
  ASSERT_EQ(Req("PUT", "/api/v1/network/wifi?info=switch", R"({"enable":false})", token).status, 204);
  ASSERT_FALSE(zu::JsonParse(File("/etc/vorifcfg/vorifcfg.json"), net));
  EXPECT_EQ(net["network"]["wifis"]["wlan0"]["enable"], false);
  // Switching off empties the stored password but keeps the entry with its SSID.
  EXPECT_EQ(net["network"]["wifis"]["wlan0"]["access-points"]["cafe"]["auth"]["password"], "");
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wpa_cli -i wlan0 remove_network 0"), calls.end()) << ::testing::PrintToString(calls);
  // The fake wpa_cli would still deliver its five rows; the empty list therefore comes from the
  // disabled state.
  EXPECT_EQ(Req("GET", "/api/v1/network/wifi?info=ssidlist", "", token).body, R"({"enable":false,"ssidlist":[]})");
  EXPECT_EQ(Stop(), 0);
}

// Both VPN views store their settings in the files of the daemons themselves. The test seeds those
// files, reads them through the views, and then checks the text the daemons will read after a
// change.
TEST_F(VorwebSettings, IpsecAndL2tpPassThroughTheirModules) {
  // Must be set before Begin. Without an arden model these paths do not exist, as the next test
  // shows.
  model = "arden-x1";
  // The L2TP module takes the installed templates of xl2tpd and pppd files.
  const std::string src = __FILE__;
  // The source tree is found from the path of this file: everything before "/vorweb/tests/" is its
  // root. That works only if the compiler was given a path containing this directory, and if the
  // tree is still present when the test runs.
  const std::string templates = src.substr(0, src.rfind("/vorweb/tests/")) + "/mods/zucfgl2tp/etc";
  // The parent directory has to exist before the recursive copy creates "etc" in it.
  std::filesystem::create_directories(work / "doc-in/vorinit");
  std::filesystem::copy(templates, work / "doc-in/vorinit/etc", std::filesystem::copy_options::recursive);
  // The xl2tpd line waits for the daemon: a stand-in sleep returns at once.
  vortest::WriteText(work / "bin/sleep", "#!/bin/bash\nexit 0\n", 0755);
  vortest::WriteText(work / "etc-in/ipsec.conf",
                     "config setup\n\tcharondebug=\"ike 1\"\nconn site1\n\tleft=10.0.0.1\n\tleftsubnet=192.168.1.0/24\n"
                     "\tright=10.0.0.2\n\trightsubnet=192.168.2.0/24\n\tauthby=secret\n\tauto=start\n\tkeyexchange=ikev2\n");
  vortest::WriteText(work / "etc-in/ipsec.secrets", "10.0.0.1 10.0.0.2 : PSK \"k1-secret\"\n", 0600);
  // A "lac" section describes the client side of L2TP, so the view reports the mode as "client"
  // and takes the server's address from "lns".
  vortest::WriteText(work / "etc-in/xl2tpd/xl2tpd.conf",
                     "[global]\nport = 1701\naccess control = no\n\n[lac myvpn]\nlns = 127.0.0.1\nredial = yes\n"
                     "require chap = yes\nrefuse pap = yes\npppoptfile = /etc/ppp/options.xl2tpd\n");
  // User and password stand both here and in chap-secrets. A change has to write both files, or
  // the two would disagree.
  vortest::WriteText(work / "etc-in/ppp/options.xl2tpd", "name olduser\npassword oldpass\nnoauth\nmtu 1410\n", 0600);
  vortest::WriteText(work / "etc-in/ppp/chap-secrets", "olduser * \"oldpass\" *", 0600);
  std::string token = Begin("device");

  // The entry combines two files: addresses and subnets from ipsec.conf, and the key from
  // ipsec.secrets.
  EXPECT_EQ(Req("GET", "/api/v1/advanced/ipsec", "", token).body,
            R"({"enable":true,"connections":[{"name":"site1","local":"10.0.0.1","localSubnet":"192.168.1.0/24","remote":"10.0.0.2","remoteSubnet":"192.168.2.0/24","psk":"k1-secret"}]})");
  auto conn = [](const std::string& subnet, const std::string& psk) {
    return R"({"enable":true,"connections":[{"name":"site1","local":"10.0.0.1","localSubnet":")" + subnet +
           R"(","remote":"10.0.0.3","remoteSubnet":"192.168.3.0/24","psk":)" + zu::JsonWrite(ojson(psk)) + "}]}";
  };
  // Drops what the start and the GET called, since ExpectRefused judges the whole list.
  std::filesystem::remove(work / "calls");
  // These bodies have the right shape, so the view hands them on and the module refuses them on
  // saving, with status 500. A quote would end the quoted key in ipsec.secrets too early.
  ExpectRefused("/api/v1/advanced/ipsec",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"bad subnet", conn("192.168.1.0/99", "k2-secret"), 500, R"({"code":1051,"msg":"save ipsec config failed"})"},
                    {"quote in key", conn("192.168.1.0/24", "k2\"x"), 500, R"({"code":1051,"msg":"save ipsec config failed"})"},
                },
                token, {"/etc/ipsec.conf", "/etc/ipsec.secrets"});
  EXPECT_NE(Log().find("192.168.1.0/99"), std::string::npos);
  ASSERT_EQ(Req("PUT", "/api/v1/advanced/ipsec", conn("192.168.1.0/24", "k2-secret"), token).status, 204) << Log();
  // The remote end has moved from .2 to .3. The comparison covers the whole file, so it also shows
  // that no line for the old pair of addresses is left behind.
  EXPECT_EQ(File("/etc/ipsec.secrets"), "10.0.0.1 10.0.0.3 : PSK \"k2-secret\"\n");
  EXPECT_NE(File("/etc/ipsec.conf").find("\tright=10.0.0.3\n"), std::string::npos) << File("/etc/ipsec.conf");

  EXPECT_EQ(Req("GET", "/api/v1/advanced/l2tp", "", token).body,
            R"({"enable":true,"mode":"client","server":{"local":"","range":{"start":"","end":""},"username":"","password":""},"client":{"serverIp":"127.0.0.1","username":"olduser","password":"oldpass"}})");
  // The server part is left out of the body; a change in client mode does not need it.
  auto client = [](const std::string& user, const std::string& pass) {
    return R"({"enable":true,"mode":"client","client":{"serverIp":"192.0.2.1","username":)" + zu::JsonWrite(ojson(user)) +
           R"(,"password":)" + zu::JsonWrite(ojson(pass)) + "}}";
  };
  const char* save = R"({"code":1051,"msg":"save l2tp config failed"})";
  std::filesystem::remove(work / "calls");
  // In the ppp files, words are separated by spaces and may be quoted, and each line is an entry
  // of its own. A space, a quote or a line break inside a value would change the meaning of the
  // line.
  ExpectRefused("/api/v1/advanced/l2tp",
                {
                    {"not JSON", "[", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"space in password", client("vpnuser", "pass word-7"), 500, save},
                    {"quote in user", client("vpn\"user", "pass-7"), 500, save},
                    {"line break in password", client("vpnuser", "pass\nname x"), 500, save},
                },
                token, {"/etc/xl2tpd/xl2tpd.conf", "/etc/ppp/options.xl2tpd", "/etc/ppp/chap-secrets"});
  EXPECT_EQ(Log().find("pass word-7"), std::string::npos);
  ASSERT_EQ(Req("PUT", "/api/v1/advanced/l2tp", client("vpnuser", "pass-7"), token).status, 204) << Log();
  // The new line has replaced the old user's line; the file holds this one entry.
  EXPECT_EQ(File("/etc/ppp/chap-secrets"), "vpnuser * \"pass-7\" *");
  EXPECT_NE(File("/etc/xl2tpd/xl2tpd.conf").find("lns = 192.0.2.1"), std::string::npos) << File("/etc/xl2tpd/xl2tpd.conf");
  EXPECT_NE(File("/etc/ppp/options.xl2tpd").find("name vpnuser\n"), std::string::npos) << File("/etc/ppp/options.xl2tpd");
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl restart xl2tpd"), calls.end()) << ::testing::PrintToString(calls);
  EXPECT_EQ(Log().find("pass-7"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(VorwebSettings, VpnViewsExistOnlyOnArdenModels) {
  // The model is left as the fixture has it, and with it neither VPN path is known.
  std::string token = Begin("device");
  EXPECT_EQ(Req("GET", "/api/v1/advanced/ipsec", "", token).body, R"({"code":1011,"msg":"no route"})");
  EXPECT_EQ(Req("GET", "/api/v1/advanced/l2tp", "", token).body, R"({"code":1011,"msg":"no route"})");
  EXPECT_EQ(Stop(), 0);
}

// The modem manager's file: keys this view does not own, inside the entries and at the top.
const char kVorcell[] = R"({
    "logLevel": 3,
    "modems": [
        {"name": "m1", "driver": "qmi", "simHotplug": true, "modePref": "auto", "apnEnable": true,
         "apnAuth": {"apn": "internet", "user": "", "password": "", "auth": 1, "pinCode": "1234"},
         "quectel": "", "pingEnable": false, "pingTargets": null, "slot": 1, "dialupCheckCount": 3},
        {"name": "m2", "simHotplug": false, "modePref": "auto", "apnEnable": false,
         "apnAuth": {"apn": "", "user": "", "password": "", "auth": 2},
         "quectel": "", "pingEnable": true, "pingTargets": ["8.8.8.8"], "slot": 2}
    ],
    "watchdog": {"enable": true}
})";

// The modem view edits a file that belongs to another program. The test checks that keys the view
// does not know survive, that modems missing from the body stay as they are, and that the IMSI,
// which is not in the file, arrives through the broker.
TEST_F(VorwebSettings, ModemSettingsKeepTheManagersKeys) {
  vortest::WriteText(work / "etc-in/vorcell.json", kVorcell, 0600);
  std::string token = Begin("device");
  // The modem manager's IMSI report reaches the view through the broker.
  ::zumqtt::Options o;
  // The broker is the fixture's own, and its port is known only at run time.
  o.port = broker.port();
  o.client_id = o.username = "vorweb-settings-pub";
  ::zumqtt::Client pub(o);
  ASSERT_FALSE(pub.Start());
  const std::string imsi =
      R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1,"role":"vorcell","cmd":"imsi","data":{"imsis":["460001234567890"]}})";
  std::string shown;
  // Tries for at least 5 seconds (250 rounds with a pause of 20 ms). The report is published again
  // in each round because the program may not have subscribed yet when the first one is sent. If
  // it never arrives, the comparison after the loop fails and prints the last answer.
  for (int i = 0; i < 250; ++i) {
    ASSERT_FALSE(pub.Publish("local/devid/" + devid + "/msg/network/modem/imsi", imsi, 1));
    shown = Req("GET", "/api/v1/network/modem", "", token).body;
    if (shown.find("460001234567890") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The report has one IMSI, which goes to the first modem; the second shows an empty one.
  // ping_targets is null or a list, just as in the file.
  EXPECT_EQ(shown,
            R"({"auth_list":[{"Name":"pap","Value":1},{"Name":"chap","Value":2},{"Name":"MsChapV2","Value":3}],"modems":[)"
            R"({"name":"m1","imsi":"460001234567890","apnEnable":true,"apn":"internet","user":"","password":"","auth":1,"pingEnable":false,"ping_targets":null},)"
            R"({"name":"m2","imsi":"","apnEnable":false,"apn":"","user":"","password":"","auth":2,"pingEnable":true,"ping_targets":["8.8.8.8"]}]})");

  // Carries "x" as IMSI: the view's own rows contain the field, so a client may send it back. It
  // must not reach the file.
  auto row = [](const std::string& name, bool apn_on, const std::string& apn, const std::string& user, const std::string& pass,
                int auth, const std::string& targets) {
    return R"({"name":")" + name + R"(","imsi":"x","apnEnable":)" + (apn_on ? "true" : "false") + R"(,"apn":)" +
           zu::JsonWrite(ojson(apn)) + R"(,"user":)" + zu::JsonWrite(ojson(user)) + R"(,"password":)" + zu::JsonWrite(ojson(pass)) +
           R"(,"auth":)" + std::to_string(auth) + R"(,"pingEnable":true,"ping_targets":[)" + targets + "]}";
  };
  auto body = [](const std::string& rows) { return R"({"modems":[)" + rows + "]}"; };
  const std::string ok1 = row("m1", true, "internet", "", "", 1, R"("1.1.1.1")");
  const char* save = R"({"code":1051,"msg":"save modem config failed"})";
  // The first of two rows is valid in the second case, and still nothing is written, as the body
  // counts as a whole. The auth methods are 1 to 3, so 0 and 4 lie just outside. A list of ping
  // targets without a single valid address is refused.
  ExpectRefused("/api/v1/network/modem",
                {
                    {"not JSON", "{", 400, R"({"code":1001,"msg":"invalid params "})"},
                    {"second row without APN", body(ok1 + "," + row("m2", true, "", "", "", 1, R"("1.1.1.1")")), 400,
                     R"({"code":1001,"msg":"invalid params apn"})"},
                    {"auth 0", body(row("m1", true, "internet", "", "", 0, R"("1.1.1.1")")), 500, save},
                    {"auth 4", body(row("m1", true, "internet", "", "", 4, R"("1.1.1.1")")), 500, save},
                    {"only targets that are no address", body(row("m1", true, "internet", "", "", 1, R"("host.example")")), 500, save},
                    {"quote in password", body(row("m1", true, "internet", "u", "p\"AT+X", 2, R"("1.1.1.1")")), 500, save},
                    {"line break in user", body(row("m1", true, "internet", "u\r\nAT+CFUN=0", "p", 2, R"("1.1.1.1")")), 500, save},
                    {"APN with a quote", body(row("m1", true, "inter\"net", "", "", 1, R"("1.1.1.1")")), 500, save},
                },
                token, {"/etc/vorcell.json"});
  EXPECT_EQ(Log().find("p\"AT+X"), std::string::npos);

  // One accepted body with two peculiarities: the target "not-an-ip" stands beside a valid
  // address, and "m9" is a modem the file does not have. Both are dropped without an error.
  auto put = Req("PUT", "/api/v1/network/modem",
                 body(row("m1", true, "apn.example", "vpnuser", "s3cret", 2, R"("9.9.9.9","not-an-ip")") + "," +
                      row("m9", true, "other", "", "", 1, R"("1.1.1.1")")),
                 token);
  ASSERT_EQ(put.status, 204) << put.body << Log();
  // Only the modem manager is restarted, and only once.
  EXPECT_EQ(Calls(), std::vector<std::string>{"systemctl restart vorcell.service"});
  // The whole text is compared, with the manager's indent of four. m1 takes the new values but
  // keeps driver, pinCode, slot and dialupCheckCount. m2 was not in the body and is unchanged,
  // without a driver key being added. No IMSI is stored, m9 has not been created, and logLevel and
  // watchdog remain.
  EXPECT_EQ(File("/etc/vorcell.json"), R"({
    "logLevel": 3,
    "modems": [
        {
            "name": "m1",
            "driver": "qmi",
            "simHotplug": true,
            "modePref": "auto",
            "apnEnable": true,
            "apnAuth": {
                "apn": "apn.example",
                "user": "vpnuser",
                "password": "s3cret",
                "auth": 2,
                "pinCode": "1234"
            },
            "quectel": "",
            "pingEnable": true,
            "pingTargets": [
                "9.9.9.9"
            ],
            "slot": 1,
            "dialupCheckCount": 3
        },
        {
            "name": "m2",
            "simHotplug": false,
            "modePref": "auto",
            "apnEnable": false,
            "apnAuth": {
                "apn": "",
                "user": "",
                "password": "",
                "auth": 2
            },
            "quectel": "",
            "pingEnable": true,
            "pingTargets": [
                "8.8.8.8"
            ],
            "slot": 2
        }
    ],
    "watchdog": {
        "enable": true
    }
})");
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
