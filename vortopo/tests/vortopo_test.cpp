// The topology service: the device list and settings as decoded, the device table from
// reports (test clock), and the whole service against a real mosquitto on loopback with the
// HTTP routes served by cpp-httplib on a free loopback port.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brokerfix/broker_fixture.h"
#include "config/config.h"
#include "controller/controller.h"
#include "mqtt/mqtt.h"
#include "protocol/protocol.h"
#include "routers/routers.h"
#include "src/vorattach.h"
#include "tempfix/temp_fixture.h"
#include "zucore/cmd.h"
#include "zulog/zulog.h"
#include "zumqtt/zumqtt.h"

using namespace std::chrono_literals;
using zu::ojson;

namespace {

// The devices cover the shapes of a WAN entry: a port in the address replaces the listed 5, no
// colon forces 1883, an unreadable port becomes 0, an IPv6 literal keeps its own port, and a
// device without "wans" is accepted with an empty list.
TEST(VortopoDevices, WanEntriesAreNormalised) {
  std::vector<protocol::Device> devs;
  ASSERT_FALSE(protocol::DecodeDevices(R"({"devices":[
      {"devId":"a","wans":[{"ip":"10.0.0.1:1884","port":5},{"ip":"10.0.0.2"}]},
      {"devId":"b","wans":[{"ip":"10.0.0.3","port":5}]},
      {"devId":"c","wans":[{"ip":"10.0.0.4:x1","port":5}]},
      {"devId":"d","wans":[{"ip":"fd00::1","port":1999}]},
      {"devId":"e"}]})",
                                       devs));
  ASSERT_EQ(devs.size(), 5u);
  EXPECT_EQ(devs[0].wans[0].ip, "10.0.0.1");
  EXPECT_EQ(devs[0].wans[0].port, 1884);
  EXPECT_EQ(devs[1].wans[0].port, 1883);
  EXPECT_EQ(devs[2].wans[0].ip, "10.0.0.4");
  EXPECT_EQ(devs[2].wans[0].port, 0);
  EXPECT_EQ(devs[3].wans[0].ip, "fd00::1");
  EXPECT_EQ(devs[3].wans[0].port, 1999);
  EXPECT_TRUE(devs[4].wans.empty());
  // A returned error converts to true, so these two expect failure: a number where a string
  // belongs, and text that ends after the opening brace.
  EXPECT_TRUE(protocol::DecodeDevices(R"({"devices":[{"devId":7}]})", devs));
  EXPECT_TRUE(protocol::DecodeDevices("{", devs));
}

TEST(VortopoConfig, DefaultsPortZeroAndTheHiddenPassword) {
  config::Config c;
  ASSERT_FALSE(config::Decode(R"({"enable":true,"logLevel":5,"listenPort":0})", c));
  EXPECT_TRUE(c.enable);
  EXPECT_EQ(c.logLevel, 5);
  EXPECT_EQ(c.listenPort, 9090);
  EXPECT_EQ(c.mqttPassword, "fedriq");
  // The same object is decoded into again while enable is still true from the first text. The key
  // is absent here and must fall back to false, not keep the earlier value.
  ASSERT_FALSE(config::Decode(R"({"listenPort":8000,"mqttPassword":"pw9"})", c));
  EXPECT_FALSE(c.enable);
  EXPECT_EQ(c.listenPort, 8000);
  // The program writes this description to its log, so the password must not appear in it.
  EXPECT_EQ(config::Describe(c).find("pw9"), std::string::npos);
  // 70000 does not fit a 16-bit port; it must be refused, not wrapped to 4464.
  EXPECT_TRUE(config::Decode(R"({"listenPort":70000})", c));
  EXPECT_TRUE(config::Decode(R"({"enable":"yes"})", c));
}

// Links that only count; the service test uses the real MQTT ones.
struct FakeLink : controller::Link {
  std::atomic<int>* connects;
  explicit FakeLink(std::atomic<int>* c) : connects(c) {}
  // Claiming to be unconnected makes the topology ask for a connection on each request, which the
  // connect count below relies on.
  bool Connected() const override { return false; }
  void Connect() override { ++*connects; }
};

// Builds a report with one attached client and two interfaces: eth9 with the fixed rates 1 and 2,
// and the bridge br-lan0 with the given ones. Two interfaces let the tests see that rates are
// summed.
std::string report(const std::string& mac, double up, double down) {
  return R"({"uuid":"0b7e3c4e-3c55-4b8e-9d1e-5e1c2f7a9b10","timestamp":1,"role":"vorattach","cmd":"device_link",
    "data":{"attachs":[{"ip":"192.168.1.2","mac":")" +
         mac + R"("}],"interfaces":[{"ifname":"eth9","ip":"1.1.1.1/8","type":"ethernet","upload":1,"download":2},
      {"ifname":"br-lan0","ip":"192.168.1.1/24","type":"bridge","upload":)" +
         std::to_string(up) + R"(,"download":)" + std::to_string(down) + "}]}}";
}

TEST(VortopoTopology, ReportsBecomeViewsThatTurnOfflineAfter30s) {
  std::atomic<int> made{0}, connects{0};
  // Both clocks given to the topology read this variable, so the test moves time by changing it
  // and never sleeps.
  int64_t now = 1000;
  std::vector<protocol::Device> devs(2);
  devs[0].devId = "42";
  devs[0].wans = {{"10.0.0.1", 1883}};
  devs[1].devId = "43";  // no WAN entry: no client
  controller::Topology topo(
      devs,
      [&](const protocol::Wan&, const std::string& id) {
        // With now at 1000 the client id is "dev9" followed by 1000000000, so the id carries the
        // time at which the client is made.
        EXPECT_EQ(id, "dev9" + std::to_string(now * 1000000));
        ++made;
        return std::make_unique<FakeLink>(&connects);
      },
      "dev9", [&] { return now; }, [&] { return now * 1000000; });

  EXPECT_EQ(topo.Links(), R"({"links":[]})");
  topo.OnReport("local/devid/42/msg/device/link", report("aa:bb:cc:dd:ee:ff", 100, 300.9));
  topo.OnReport("local/devid/42/msg/device/link", "{not json");                     // dropped
  topo.OnReport("local/devid/42/msg/device/link", R"({"uuid":"x","role":"r"})");   // no data: dropped
  topo.OnReport("local/devid/42/msg/device/link", R"({"data":{"attachs":5}})");    // wrong type: dropped
  now += 30;
  // Exactly 30 s of silence still counts as online. The directions are swapped in the view: its
  // upload is the sum of the interfaces' download, 2 + 300.9, shown as 302 without the fraction,
  // and its download is 1 + 100 = 101. The address is the bridge's, and the MAC loses its colons.
  EXPECT_EQ(topo.Links(),
            R"({"links":[{"pid":"42","ip":"192.168.1.1/24","lng":0,"lat":0,"status":0,"upload":302,"download":101,)"
            R"("attachs":[{"ip":"192.168.1.2","mac":"aabbccddeeff"}]}]})");
  now += 1;  // silent for 31 s
  ojson v = ojson::parse(topo.Links());
  EXPECT_EQ(v["links"][0]["status"], -1);
  // Going offline changes the status and leaves the last rates in place.
  EXPECT_EQ(v["links"][0]["upload"], 302);

  // A topic of another shape files the report under an empty id.
  topo.OnReport("local/devid/42/msg/device/link/x", report("01:02:03:04:05:06", 1, 1));
  v = ojson::parse(topo.Links());
  ASSERT_EQ(v["links"].size(), 2u);
  // The empty id comes first although its report arrived last, so the list is not in order of
  // arrival.
  EXPECT_EQ(v["links"][0]["pid"], "");
  // The four Links calls above share one client; device 43 adds none.
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(connects.load(), 4);  // one attempt per request for the unconnected client
}

TEST(VortopoTopology, TheDeviceTableIsBounded) {
  // With no devices listed no link is ever due, so the factory may be null. Reports are filed all
  // the same: an id need not be in the device list to get a view.
  controller::Topology topo({}, nullptr, "d");
  zulog::Logger().SetLevel(zulog::Error);  // one warning per dropped report
  // The bound is inclusive, so the loop sends one id more than the table holds, and that last one
  // is the single drop expected below.
  for (size_t i = 0; i <= controller::kMaxDeviceViews; ++i)
    topo.OnReport("local/devid/" + std::to_string(i) + "/msg/device/link", report("aa:bb:cc:dd:ee:ff", 1, 1));
  topo.OnReport("local/devid/0/msg/device/link", report("aa:bb:cc:dd:ee:ff", 5, 5));  // a known id still updates
  // The logger is shared by the whole process, so the level is put back for the tests that follow.
  zulog::Logger().SetLevel(zulog::Info);
  EXPECT_EQ(topo.Dropped(), 1u);
  ojson v = ojson::parse(topo.Links());
  EXPECT_EQ(v["links"].size(), controller::kMaxDeviceViews);
  EXPECT_EQ(v["links"][0]["pid"], "0");
  EXPECT_EQ(v["links"][0]["upload"], 2 + 5);  // eth9 and the bridge
}

// Eight threads request the links at once while the making of a client is slowed down. If two of
// them could both find a device without a client, the factory would run more than three times.
TEST(VortopoTopology, SimultaneousRequestsMakeOneClientPerDevice) {
  std::atomic<int> made{0}, connects{0};
  std::vector<protocol::Device> devs(3);
  for (int i = 0; i < 3; ++i) devs[i] = {std::to_string(i), {{"10.0.0.1", 1883}}};
  controller::Topology topo(devs, [&](const protocol::Wan&, const std::string&) {
    ++made;
    std::this_thread::sleep_for(1ms);  // widen the window
    return std::make_unique<FakeLink>(&connects);
  }, "d");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { (void)topo.Links(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 3);
  EXPECT_EQ(topo.ClientCount(), 3u);
}

// --- The whole service --------------------------------------------------------------------

struct Service {
  // The factory takes this pointer by reference while topo is being constructed, so it must be
  // declared before topo. The constructor body sets it before the server thread starts, and thus
  // before a request can make a link.
  controller::Topology* ptr = nullptr;
  controller::Topology topo;
  httplib::Server srv;
  std::thread th;
  int port = 0;
  Service(std::vector<protocol::Device> devs, const std::string& password)
      : topo(std::move(devs), mqtt::Factory({"vortopo", password}, ptr), "vt-topo") {
    ptr = &topo;
    routers::Setup(srv, topo);
    // Binding happens on this thread, so the port number is known to the test before the server
    // thread runs.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
  }
  ~Service() {
    // stop makes listen_after_bind return, which lets the join finish; destroying a thread that is
    // still joinable would end the program.
    srv.stop();
    th.join();
  }
};

// Applied to the links answer, the 404s and the OPTIONS answer alike, since the headers are server
// defaults and must not depend on the route taken.
void expect_cors(const httplib::Result& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"),
            "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, x-token");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE, PATCH, PUT");
  EXPECT_EQ(r->get_header_value("Access-Control-Expose-Headers"),
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
}

TEST(VortopoService, ReportsFromTheDevicesBrokerShowAtLinksAndTheRoutesAnswer) {
  // The device's broker admits user "vortopo" with the configured password only.
  vortest::TempDir dir;
  // The -c option creates the file and -b takes the password from the arguments, so the tool does
  // not prompt.
  auto pw = zu::Run({"mosquitto_passwd", "-c", "-b", dir / "passwd", "vortopo", "tp-secret"});
  ASSERT_FALSE(pw.err) << pw.out << pw.errout;
  vortest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Start(0, "password_file " + (dir / "passwd"))) << broker.error();

  std::vector<protocol::Device> devs(1);
  devs[0].devId = "42";
  // The listed port 5 must lose against the broker's port in the address text. NormaliseWan is
  // called by hand because this list does not come through DecodeDevices.
  devs[0].wans = {{"127.0.0.1:" + std::to_string(broker.port()), 5}};
  protocol::NormaliseWan(devs[0].wans[0]);
  Service svc(devs, "tp-secret");
  httplib::Client http("127.0.0.1", svc.port);

  // Nothing has been published yet, so the list is empty; this request also gets the client for
  // device 42 started.
  auto first = http.Get("/api/v1/links");
  expect_cors(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"links":[]})");

  // What vorattach sends, plus the modem and tunnel reports of the same device, which the
  // topology does not take.
  vorattach::Pub p;
  p.uuid = "0b7e3c4e-3c55-4b8e-9d1e-5e1c2f7a9b10";
  p.timestamp = 1700000000;
  p.role = "vorattach";
  p.cmd = "device_link";
  p.attachs = {{"192.168.77.11", "02:00:00:00:01:01"}, {"192.168.77.12", "02:00:00:00:01:02"}};
  p.interface = {"br-lan0", "bridge", "192.168.77.1/24", 1000, 3000};
  zumqtt::Options o;
  o.port = broker.port();
  o.client_id = "vt-topo-pub";
  o.username = "vortopo";
  o.password = "tp-secret";
  zumqtt::Client pub(o);
  ASSERT_FALSE(pub.Start());
  std::string body;
  // The topology's client connects in the background, and a message published before its
  // subscription is in place may not reach it. Publishing is therefore repeated until a view
  // appears, for up to 300 rounds with pauses of 20 ms, about 6 s.
  for (int i = 0; i < 300; ++i) {
    (void)pub.Publish("local/devid/42/report/network/modem/status", R"({"data":{"attachs":[]}})");
    (void)pub.Publish("local/devid/42/report/aggr/status", R"({"data":{"connected":[]}})");
    (void)pub.Publish("local/devid/42/msg/device/link", vorattach::MessageText(p));
    auto r = http.Get("/api/v1/links");
    ASSERT_TRUE(r);
    body = r->body;
    if (body != R"({"links":[]})") break;
    std::this_thread::sleep_for(20ms);
  }
  pub.Stop();
  // Both attached clients must be there: the modem report sent in the same round has an empty
  // attachs list and must not have replaced them.
  EXPECT_EQ(body,
            R"({"links":[{"pid":"42","ip":"192.168.77.1/24","lng":0,"lat":0,"status":0,"upload":3000,"download":1000,)"
            R"("attachs":[{"ip":"192.168.77.11","mac":"020000000101"},{"ip":"192.168.77.12","mac":"020000000102"}]}]})")
      << broker.log();
  // The repeated requests of the loop all used the same client.
  EXPECT_EQ(svc.topo.ClientCount(), 1u);

  // The path exists for GET alone, so another method on it falls through to the catch-all and
  // gives 404, not 405.
  auto post = http.Post("/api/v1/links", "{}", "application/json");
  expect_cors(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, R"({"code":1011,"msg":"no route"})");
  auto other = http.Get("/api/v1/other");
  expect_cors(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, R"({"code":1011,"msg":"no route"})");
  auto options = http.Options("/api/v1/anything");
  expect_cors(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->body, "");
}

}  // namespace
