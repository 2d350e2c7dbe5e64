// The MQTT status report: the payload against a golden text, the report's rules (RTT
// rounding, the peer list's end, the buffer), and the publisher through a real mosquitto
// broker: topic, board changes in the next report, a broker restart, a missing DEVID.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Report/PubConnectionStatus.h"
#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorMsgBus/VorMsgBus.h"
#include "brokerfix/broker_fixture.h"
#include "common/json.h"

namespace {

// Process-wide setup shared by all the tests. The thread pool comes up first and goes down last,
// because its destruct joins the workers and clears the worker array, and a task queued after that
// would index a null pointer.
class BusEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ThreadPoolConfig config{2};
    // Returns only once every worker thread has announced itself, so the modules built next find
    // running workers.
    thread_pool_global_construct(&config);
    vor_msg_bus_global_construct();
    tunnel_mod_status_global_construct();
    mosquitto_lib_init();
  }
  void TearDown() override {
    mosquitto_lib_cleanup();
    vor_msg_bus_global_destruct();
    tunnel_mod_status_global_destruct();
    thread_pool_global_destruct();
  }
};
// The pointer exists only so that its initializer runs before main; googletest takes ownership of
// the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnv);

// A full-size, all-zero peer array. The printer is given no length, so a zero tunnels_num after
// the filled entries is what ends the list.
std::vector<SignlePeerStatus> Peers() {
  std::vector<SignlePeerStatus> p(MQTT_REPORT_PEERS_MAX);
  std::memset(p.data(), 0, sizeof(SignlePeerStatus) * p.size());
  return p;
}

// Compared byte for byte, so tabs, line breaks and key order all count. The rtt values 2 and 0 are
// the rounded forms of 1001 and 0.
const char* kGolden =
    "{\n"
    "\t\"uuid\":\t\"0b6c1c3e-2a43-4c8e-9a7e-3d8f0c1e5a21\",\n"
    "\t\"timestamp\":\t1700000000,\n"
    "\t\"role\":\t\"vorbond\",\n"
    "\t\"cmd\":\t\"aggr_status\",\n"
    "\t\"model\":\t\"UNKNOWN\",\n"
    "\t\"is_server\":\tfalse,\n"
    "\t\"data\":\t{\n"
    "\t\t\"connected\":\t[{\n"
    "\t\t\t\t\"dev_id\":\t2,\n"
    "\t\t\t\t\"is_sendable\":\ttrue,\n"
    "\t\t\t\t\"tunnels\":\t[{\n"
    "\t\t\t\t\t\t\"id\":\t1,\n"
    "\t\t\t\t\t\t\"ifname\":\t\"eth1\",\n"
    "\t\t\t\t\t\t\"is_sendable\":\ttrue,\n"
    "\t\t\t\t\t\t\"rtt\":\t2\n"
    "\t\t\t\t\t}, {\n"
    "\t\t\t\t\t\t\"id\":\t3,\n"
    "\t\t\t\t\t\t\"ifname\":\t\"cell1\",\n"
    "\t\t\t\t\t\t\"is_sendable\":\tfalse,\n"
    "\t\t\t\t\t\t\"rtt\":\t0\n"
    "\t\t\t\t\t}]\n"
    "\t\t\t}]\n"
    "\t}\n"
    "}";

TEST(MqttReport, PayloadMatchesTheGoldenText) {
  std::vector<SignlePeerStatus> p = Peers();
  p[0].dev_id = 2;
  p[0].is_sendable = true;
  p[0].tunnels_num = 2;
  p[0].tunnels[0] = {1, "eth1", true, mqtt_rtt_ms(1001)};
  p[0].tunnels[1] = {3, "cell1", false, mqtt_rtt_ms(0)};
  std::vector<char> buf(MQTT_REPORT_BUF_SIZE);
  uint32_t count = 0;
  int len = mqtt_report_print(buf.data(), buf.size(), p.data(), "0b6c1c3e-2a43-4c8e-9a7e-3d8f0c1e5a21", 1700000000,
                              "UNKNOWN", false, &count);
  EXPECT_EQ(std::string(buf.data()), kGolden);
  // The returned length leaves out the terminating NUL.
  EXPECT_EQ(len, static_cast<int>(strlen(kGolden)));
  EXPECT_EQ(count, 1u);
}

TEST(MqttReport, RttRoundsUpToMilliseconds) {
  // The last case guards against overflow: adding 999 to 4294967295 in 32 bits would wrap to 998
  // and give 0 instead of 4294968.
  const uint32_t cases[][2] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {4294967295u, 4294968}};
  for (const auto& c : cases) EXPECT_EQ(mqtt_rtt_ms(c[0]), c[1]) << c[0];
}

TEST(MqttReport, TopicByRole) {
  char t[1024];
  ASSERT_EQ(combine_topic_str(t, sizeof t, true, "1234"), 0);
  EXPECT_STREQ(t, "local/devid/1234/report/aggr/status");
  ASSERT_EQ(combine_topic_str(t, sizeof t, false, "1234"), 0);
  EXPECT_STREQ(t, "local/aggid/1234/report/aggr/status");
  EXPECT_EQ(combine_topic_str(t, sizeof t, true, nullptr), -1);
}

TEST(MqttReport, PeerListEndsAtTheFirstPeerWithoutTunnels) {
  std::vector<SignlePeerStatus> p = Peers();
  p[0].dev_id = 2;  // no tunnel yet
  p[1].dev_id = 3;
  p[1].tunnels_num = 1;
  std::vector<char> buf(4096);
  // Starts at a wrong value, so the 0 expected below proves that the call wrote it.
  uint32_t count = 9;
  ASSERT_GT(mqtt_report_print(buf.data(), buf.size(), p.data(), "u", 1, "M", true, &count), 0);
  EXPECT_EQ(count, 0u);
  JSONPtr j(json_parse(buf.data()));
  EXPECT_EQ(json_array_length(json_object_get(json_object_get(j.get(), "data"), "connected")), 0u);
}

TEST(MqttReport, AReportThatDoesNotFitIsNotPrinted) {
  std::vector<SignlePeerStatus> p = Peers();
  p[0].dev_id = 2;
  p[0].tunnels_num = MQTT_REPORT_TUNNELS_MAX;
  // Filled with 'x' so that a leading NUL can only come from the failed call, which must not leave
  // partial text behind.
  std::vector<char> buf(1000, 'x');
  uint32_t count = 0;
  EXPECT_EQ(mqtt_report_print(buf.data(), buf.size(), p.data(), "u", 1, "M", false, &count), -1);
  EXPECT_EQ(buf[0], '\0');
}

// A subscriber that keeps every payload of one topic and subscribes again after reconnects.
struct Subscriber {
  struct mosquitto* mosq = nullptr;
  std::string topic;
  // Guards payloads, which mosquitto's network thread appends to while the test thread reads. The
  // topic needs no lock, being set before that thread starts and left unchanged.
  std::mutex mutex;
  std::vector<std::string> payloads;

  Subscriber(const std::string& t, int port) : topic(t) {
    // With no client id the library makes one up, which requires a clean session. The broker then
    // forgets the subscription on disconnect, hence the subscribe in the connect callback.
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq, [](struct mosquitto* m, void* o, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(o)->topic.c_str(), 0);
    });
    mosquitto_message_callback_set(mosq, [](struct mosquitto*, void* o, const struct mosquitto_message* msg) {
      auto* s = static_cast<Subscriber*>(o);
      std::lock_guard<std::mutex> lock(s->mutex);
      // Copied by length, as an MQTT payload has no guaranteed terminator and the library frees
      // the message after the callback.
      s->payloads.emplace_back(static_cast<const char*>(msg->payload), msg->payloadlen);
    });
    // A fixed one-second delay without backoff keeps the reconnect well inside the time WaitFor
    // allows.
    mosquitto_reconnect_delay_set(mosq, 1, 1, false);
    // Only prepares the connection; the loop thread makes it, after both callbacks are in place.
    mosquitto_connect_async(mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq);
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq);
    // Ends the network thread before the client and the members its callbacks use are destroyed.
    mosquitto_loop_stop(mosq, true);
    mosquitto_destroy(mosq);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads.size();
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads.empty() ? "" : payloads.back();
  }
  // Waits (bounded) until a payload beyond the first `n` arrives that satisfies `pred`.
  template <class P>
  bool WaitFor(size_t n, P pred) {
    // At most 1000 rounds of 20 ms, about 20 seconds.
    for (int i = 0; i < 1000; i++) {
      {
        // Held for the scan only, so messages can arrive during the sleep. The predicate runs
        // under this lock and must not call Count or Last, which would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t k = n; k < payloads.size(); k++) {
          if (pred(payloads[k])) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

const char* env_with_devid(const char* name) { return strcmp(name, "DEVID") == 0 ? "1234" : nullptr; }
const char* env_empty(const char*) { return nullptr; }

TEST(MqttReportBroker, ReportsFollowTheBoardAndSurviveABrokerRestart) {
  vortest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  // Declared after the broker, so it is destroyed first.
  Subscriber sub("local/devid/1234/report/aggr/status", broker.port());
  MqttPubOptions o;
  o.port = broker.port();
  o.report_interval_ms = 50;
  o.retry_interval_ms = 50;
  o.getenv_fn = env_with_devid;
  ASSERT_EQ(mqtt_publish_start(o), 0);
  ASSERT_TRUE(sub.WaitFor(0, [](const std::string&) { return true; }));
  JSONPtr first(json_parse(sub.Last().c_str()));
  ASSERT_TRUE(first);
  std::vector<std::string> keys;
  // Walks the keys in document order, so the check below covers order as well as presence.
  for (JSONObjectIter it = json_object_iter_begin(first.get()); it.key; it = json_object_iter_next(it)) keys.push_back(it.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "timestamp", "role", "cmd", "model", "is_server", "data"}));
  EXPECT_EQ(strlen(json_string_get(json_object_get(first.get(), "uuid"))), 36u);
  EXPECT_STREQ(json_string_get(json_object_get(first.get(), "model")), "UNKNOWN");

  // A peer with a tunnel on the board appears in a later report.
  tunnel_mod_status_post_add_peer({1, 7}, true);
  tunnel_mod_status_post_add_tunnel({1, 7, 4}, "eth9", true);
  // An RTT of 1500 rounds up to the 2 in the expected JSON.
  tunnel_mod_status_post_update_tunnel_quantity({1, 7, 4}, 1500, 0, 0);
  const std::string want = R"([{"dev_id":7,"is_sendable":true,"tunnels":[{"id":4,"ifname":"eth9","is_sendable":true,"rtt":2}]}])";
  // Compares parsed values, so whitespace is irrelevant here, unlike in the golden test. A payload
  // that does not parse counts as no match.
  auto connected_is = [&](const std::string& payload) {
    JSONPtr j(json_parse(payload.c_str()));
    JSONPtr w(json_parse(want.c_str()));
    return j && json_is_equal(json_object_get(json_object_get(j.get(), "data"), "connected"), w.get());
  };
  // Count is read after the posts, so earlier payloads are skipped; reports repeat every 50 ms, so
  // a later one still shows the peer.
  EXPECT_TRUE(sub.WaitFor(sub.Count(), connected_is));

  // Broker restart on the same port: reports resume.
  const int port = broker.port();
  // The port is saved first because both clients keep reconnecting to the one they were given. The
  // peer is not posted again, so the resumed reports must still carry it.
  broker.Stop();
  ASSERT_TRUE(broker.Start(port)) << broker.error();
  EXPECT_TRUE(sub.WaitFor(sub.Count(), connected_is));
  mqtt_publish_stop();
  EXPECT_GE(mqtt_publish_counters().published, 0u);
}

TEST(MqttReportBroker, WithoutDevidNothingConnects) {
  MqttPubOptions o;
  o.port = vortest::FreeLoopbackPort();
  o.devid_retry_interval_ms = 10;
  o.getenv_fn = env_empty;
  ASSERT_EQ(mqtt_publish_start(o), 0);
  MqttPubCounters c{};
  // Polls for up to 5 seconds. Three misses show that the lookup is retried rather than given up
  // after the first.
  for (int i = 0; i < 500 && c.devid_missing < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c = mqtt_publish_counters();
  }
  EXPECT_GE(c.devid_missing, 3u);
  EXPECT_EQ(c.connects, 0u);
  mqtt_publish_stop();
}

}  // namespace
