// The status intake against a real broker, and the readers of the aggregation store with
// a driven clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "brokerfix/broker_fixture.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvor/zucfgvor.h"
#include "zumqtt/intake.h"
#include "zumqtt/zumqtt.h"
#include "zuprotocol/zuprotocol.h"
#include "zustatus/zustatus.h"

namespace vorweb {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a status envelope; `connected` is raw JSON, pasted in unquoted as the peer list. The flag
// under "data" stays false whatever is_server says, so a test that passes true shows that the
// outer flag is the one the store takes.
std::string report(const std::string& connected, bool is_server = false) {
  return R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1700000000,"role":"vorbond","cmd":"aggr_status","is_server":)" +
         std::string(is_server ? "true" : "false") + R"(,"data":{"is_server":false,"connected":)" + connected + "}}";
}

// Serializes the current overview, so one string comparison covers its fields and their order.
std::string overview() {
  zu::ojson j;
  zustatus::to_json(j, zustatus::GetAggrStatus());
  return zu::JsonWrite(j);
}

class IntakeTest : public ::testing::Test {
 protected:
  // Read once and then frozen: a report's age changes only when a test adds to this member,
  // however long the test really takes.
  Clock::time_point now = Clock::now();
  void SetUp() override {
    // The store belongs to the process, not to the fixture, so what an earlier test reported has
    // to be cleared first.
    zustatus::ResetForTest();
    zustatus::SetClock([this] { return now; });
  }
  // The callback captures this fixture and must be removed before the fixture is destroyed.
  void TearDown() override { zustatus::SetClock(nullptr); }
};

TEST_F(IntakeTest, AggregationOverview) {
  EXPECT_EQ(overview(), R"({"is_server":false,"connected":false,"rtt":0,"pid":"","pids":[]})");
  const std::string one = report(
      R"([{"dev_id":1,"is_sendable":true,"tunnels":[{"id":0,"ifname":"eth0","rtt":0,"is_sendable":true},)"
      R"({"id":1,"ifname":"eth1","rtt":35,"is_sendable":false},{"id":2,"ifname":"wwan0","rtt":20,"is_sendable":true}]}])",
      true);
  ASSERT_FALSE(zustatus::ParseAggrStatus(one));
  // The rtt is wwan0's 20: neither the 0 of eth0 nor the 35 of eth1, which is not sendable, is
  // taken. The pid is dev_id 1 as four hexadecimal digits.
  EXPECT_EQ(overview(), R"({"is_server":true,"connected":true,"rtt":20,"pid":"0001","pids":["0001"]})");
  now += std::chrono::milliseconds(19999);
  EXPECT_TRUE(zustatus::GetAggrStatus().Connected);
  now += std::chrono::milliseconds(1);  // 20 s after the report
  // Age affects the connected flag alone; the last rtt and pids stay visible.
  EXPECT_EQ(overview(), R"({"is_server":true,"connected":false,"rtt":20,"pid":"0001","pids":["0001"]})");

  // A malformed payload changes nothing, not even the receive time.
  EXPECT_TRUE(zustatus::ParseAggrStatus("{not json"));
  EXPECT_TRUE(zustatus::ParseAggrStatus(report(R"([{"dev_id":"x"}])")));
  // The last good report is 20 s old here. Had either bad payload renewed the receive time, this
  // would be true again.
  EXPECT_FALSE(zustatus::GetAggrStatus().Connected);

  ASSERT_FALSE(zustatus::ParseAggrStatus(report(
      R"([{"dev_id":10,"is_sendable":false,"tunnels":[{"ifname":"eth0","rtt":5},{"ifname":"eth0","rtt":65537}]},)"
      R"({"dev_id":10,"is_sendable":true,"tunnels":[]},{"dev_id":11,"is_sendable":true,"tunnels":[]}])")));
  auto s = zustatus::GetAggrStatus();
  EXPECT_TRUE(s.Connected);
  // Device 11 is 000b. Device 10 is listed first but its first entry is not sendable, and its
  // later sendable entry does not make it the chosen pid. Its repeat also adds no second 000a to
  // the list below.
  EXPECT_EQ(s.Pid, "000b");
  EXPECT_EQ(s.Pids, (std::vector<std::string>{"000a", "000b"}));
  // The first peer gives the per-interface times even when it is not sendable; the low
  // 16 bits, the later tunnel of a name wins.
  EXPECT_EQ(zustatus::GetInterfacesRtt(), (std::map<std::string, uint16_t>{{"eth0", 1}}));
}

TEST_F(IntakeTest, ReportsOverTheBrokerReachTheStores) {
  vortest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  vortest::TempDir dir;
  vortest::WriteText(dir / "vor.json", R"({"role": "aggserv"})");
  // The settings path is process-wide, so the end of the test puts the usual one back.
  zucfgvor::SetPath(dir / "vor.json");
  setenv("DEVID", "0042", 1);

  auto [ctx, cancel] = zu::Context::Background().WithCancel();
  zumqtt::Settings s;
  s.port = broker.port();
  // The thread gets its own copy of the context. The init-capture is needed because a structured
  // binding cannot be captured by plain name before C++20.
  std::thread task([ctx = ctx, s] { zumqtt::Run(ctx, s); });

  ::zumqtt::Options o;
  o.port = broker.port();
  // The id must differ from that of the intake's client: an MQTT broker disconnects the older
  // session when a second client connects with the same id.
  o.client_id = o.username = "vorweb-test-pub";
  ::zumqtt::Client pub(o);
  // Start and Publish return an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(pub.Start());
  // The role "aggserv" puts "aggid" into the aggregation topic; the modem topics keep "devid".
  const std::string aggr_topic = "local/aggid/0042/report/aggr/status";
  const std::string report_text =
      report(R"([{"dev_id":3,"is_sendable":true,"tunnels":[{"id":0,"ifname":"eth0","rtt":12,"is_sendable":true}]}])");
  // The intake subscribes on its own thread at an unknown moment, and a message sent before that
  // is not delivered to it. Publishing is therefore repeated until the store changes, for about 10
  // s at most (500 rounds of 20 ms).
  for (int i = 0; i < 500 && !zustatus::GetAggrStatus().Connected; ++i) {
    ASSERT_FALSE(pub.Publish(aggr_topic, report_text, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(overview(), R"({"is_server":false,"connected":true,"rtt":12,"pid":"0003","pids":["0003"]})");
  const std::string imsi = R"({"uuid":"0b5bdfa4-8a5e-4f59-9a55-3c2b7a0e6a11","timestamp":1,"role":"vorcell","cmd":"imsi","data":{"imsis":["460001234567890"]}})";
  // QoS 1 does not remove the need to repeat, since it covers delivery to existing subscriptions.
  for (int i = 0; i < 500 && zustatus::GetModemImsis().empty(); ++i) {
    ASSERT_FALSE(pub.Publish("local/devid/0042/msg/network/modem/imsi", imsi, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zustatus::GetModemImsis(), (std::vector<std::string>{"460001234567890"}));

  now += std::chrono::seconds(20);  // no report since
  EXPECT_EQ(overview(), R"({"is_server":false,"connected":false,"rtt":12,"pid":"0003","pids":["0003"]})");

  // Cancel comes before join: the context is what tells Run to return, and join would otherwise
  // wait on it.
  cancel();
  task.join();
  pub.Stop();
  zucfgvor::SetPath("/etc/vor.json");
}

}  // namespace
}  // namespace vorweb
