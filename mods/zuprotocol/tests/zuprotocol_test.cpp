/*
 * Pins down the wire format of the protocol: topic strings, JSON key order, accepted UUID
 * spellings and what may appear in log lines. Most tests compare exact text, since other programs
 * depend on it; the last one sends a message through a real broker with two clients. Role and
 * device id are process-wide, so tests that change them hold a Words object that puts the defaults
 * back. A zu::Error is true when something failed, hence ASSERT_FALSE around calls that must
 * succeed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "brokerfix/broker_fixture.h"
#include "zulog/zulog.h"
#include "zumqtt/zumqtt.h"
#include "zuprotocol/zuprotocol.h"

using namespace std::chrono_literals;
namespace zp = zuprotocol;

namespace {

struct Words {  // restores the default topic words after a test
  // Being a destructor, this also runs when an ASSERT leaves the test early, so later tests still
  // see the default topics.
  ~Words() {
    zp::SetRole("device");
    (void)zp::SetDevId("0");
  }
};

}  // namespace

TEST(Zuprotocol, TopicBuildersTable) {
  Words w;
  EXPECT_EQ(zp::TRaggrStatus(), "local/devid/0/report/aggr/status");
  // The role picks the second topic level: "aggserv" gives "aggid" and "device" gives "devid".
  zp::SetRole("aggserv");
  ASSERT_FALSE(zp::SetDevId("1a2b"));
  struct Case {
    std::string (*fn)();
    const char* want;
  } cases[] = {
      {zp::TChello, "local/aggid/1a2b/cmd/hello"},
      {zp::TChelloReply, "local/aggid/1a2b/cmd/hello/reply"},
      {zp::TCdeviceDisable, "local/aggid/1a2b/cmd/device/disable"},
      {zp::TCdeviceDisableReply, "local/aggid/1a2b/cmd/device/disable/reply"},
      {zp::TCdeviceEnable, "local/aggid/1a2b/cmd/device/enable"},
      {zp::TCdeviceEnableReply, "local/aggid/1a2b/cmd/device/enable/reply"},
      {zp::TCdeviceReboot, "local/aggid/1a2b/cmd/device/reboot"},
      {zp::TCdeviceRebootReply, "local/aggid/1a2b/cmd/device/reboot/reply"},
      {zp::TCdeviceReset, "local/aggid/1a2b/cmd/device/reset"},
      {zp::TCdeviceResetReply, "local/aggid/1a2b/cmd/device/reset/reply"},
      {zp::TCsoftwareUpdate, "local/aggid/1a2b/cmd/software/update"},
      {zp::TCsoftwareUpdateReply, "local/aggid/1a2b/cmd/software/update/reply"},
      {zp::TCconfigUpdate, "local/aggid/1a2b/cmd/config/update"},
      {zp::TNboot, "local/aggid/1a2b/notify/boot"},
      {zp::TNbootReply, "local/aggid/1a2b/notify/boot/reply"},
      {zp::TNconfigMd5, "local/aggid/1a2b/notify/config/md5"},
      {zp::TRconfig, "local/aggid/1a2b/report/config"},
      {zp::TRconfigMd5, "local/aggid/1a2b/report/config/md5"},
      {zp::TRLogSystemInit, "local/aggid/1a2b/report/log/system/init"},
      {zp::TRLogSoftwareUpdate, "local/aggid/1a2b/report/log/software/update"},
      {zp::TRDeviceRealtime, "local/aggid/1a2b/report/device/realtime"},
      {zp::TRDeviceTraffic, "local/aggid/1a2b/report/device/traffic"},
      {zp::TRaggrStatus, "local/aggid/1a2b/report/aggr/status"},
      {zp::TMconnectionState, "local/aggid/1a2b/msg/connection/state"},
      {zp::TMnetworkModemIMSI, "local/devid/1a2b/msg/network/modem/imsi"},
      {zp::TRnetworkModemIMSI, "local/devid/1a2b/report/network/modem/imsi"},
      {zp::TMnetworkModemStatus, "local/devid/1a2b/msg/network/modem/status"},
      {zp::TRnetworkModemStatus, "local/devid/1a2b/report/network/modem/status"},
      {zp::TMnetworkModemStatusSpeed, "local/devid/1a2b/msg/network/modem/status/speed"},
      {zp::TRnetworkModemStatusSpeed, "local/devid/1a2b/report/network/modem/status/speed"},
      {zp::TMnetworkModemIMEI, "local/devid/1a2b/msg/network/modem/imei"},
      {zp::TMnetworkModemRevision, "local/devid/1a2b/msg/network/modem/revision"},
      {zp::TNnetworkModemRevision, "local/devid/1a2b/notify/network/modem/revision"},
  };
  // The modem topics in the table keep "devid" even though the role is now aggserv; the others
  // follow the role.
  for (const auto& c : cases) EXPECT_EQ(c.fn(), c.want);
  zp::SetRole("Device");  // not a role: unchanged
  EXPECT_EQ(zp::ClassWord(), "aggid");
  // "+" is MQTT's single-level wildcard, so the result is a filter that matches both the devid and
  // the aggid topics.
  zp::SetRole("+");
  EXPECT_EQ(zp::TRDeviceTraffic(), "local/+/1a2b/report/device/traffic");
  zp::SetRole("device");
  EXPECT_EQ(zp::TChello(), "local/devid/1a2b/cmd/hello");
  ASSERT_FALSE(zp::SetDevId(""));
  EXPECT_EQ(zp::TChello(), "local/devid//cmd/hello");
}

TEST(Zuprotocol, DevIdCannotAddLevelsOrWildcards) {
  Words w;
  ASSERT_FALSE(zp::SetDevId("00c0ffee"));
  // A slash would add a topic level, while + and # would turn the topic into a filter. The last
  // entry passes its length, as the constructor would otherwise stop at the zero byte and yield
  // just "a".
  for (std::string bad : {std::string("a/b"), std::string("+"), std::string("#"), std::string("x/#"), std::string("a\0b", 3)}) {
    zu::Error e = zp::SetDevId(bad);
    EXPECT_TRUE(e.Is(zu::ErrKind::Invalid)) << bad;
    // A refused id must leave the previous one in force.
    EXPECT_EQ(zp::DevId(), "00c0ffee");
  }
}

TEST(Zuprotocol, EnvelopeKeyOrderAndBodyKeys) {
  // is_server is false here and therefore missing from the expected text, while the second message
  // below has it between cmd and the body.
  zp::Message m{zp::Phead{"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e", 1700000000, "voragent", "device_traffic"}, false,
                zp::ojson{{"traffics", zp::ojson::array({zp::Traffic{"wwan0", 1, 2, 3, 4}})}}};
  EXPECT_EQ(zp::Marshal(zp::PRdeviceTraffic, m),
            R"({"uuid":"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e","timestamp":1700000000,"role":"voragent","cmd":"device_traffic",)"
            R"("Data":{"traffics":[{"ifname":"wwan0","beginTime":1,"endTime":2,"uploadConsume":3,"downloadConsume":4}]}})");
  // A null body is still written, as "data":null, so the key is present in either case.
  zp::Message a{zp::Phead{"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e", 5, "vorbond", "aggr_status"}, true, nullptr};
  EXPECT_EQ(zp::Marshal(zp::PRaggrStatus, a),
            R"({"uuid":"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e","timestamp":5,"role":"vorbond","cmd":"aggr_status","is_server":true,"data":null})");
  // The body key depends on the message type. Collecting the types that use the capital form
  // catches a change in either direction.
  std::set<std::string> capital;
  for (const auto& t : zp::AllTypes()) {
    if (std::string(t.body_key) == "Data") capital.insert(t.name);
  }
  EXPECT_EQ(capital, (std::set<std::string>{"PRdeviceTraffic", "PRlogSofewareUpdate", "PRlogSystemInit"}));
  // Adding or removing a type has to be matched by a new count here.
  EXPECT_EQ(zp::AllTypes().size(), 28u);
  // A reader of "data" finds nothing in a "Data" message.
  zp::Message back;
  // Reading with the wrong type is no error; the body just stays null, so a caller has to test for
  // that.
  ASSERT_FALSE(zp::Unmarshal(zp::Marshal(zp::PRdeviceTraffic, m), zp::PRdeviceRealtime, back));
  EXPECT_TRUE(back.body.is_null());
}

TEST(Zuprotocol, ElementRecordsKeyOrder) {
  // The inner braces fill the nested status, yet its ifname and state appear in the JSON at the
  // same level as the other keys.
  zp::ModemStatus ms{{"wwan0", "connected"}, "op", "LTE", -3, -100, {-101, -99}};
  EXPECT_EQ(zu::JsonWrite(zp::ojson(ms)),
            R"({"ifname":"wwan0","state":"connected","operator":"op","rat":"LTE","band":-3,"rsrp":-100,"rsrps":[-101,-99]})");
  zp::Aggr ag{3, true, {zp::Tunnel{1, "eth0", 12, true}}};
  EXPECT_EQ(zu::JsonWrite(zp::ojson(ag)),
            R"({"dev_id":3,"is_sendable":true,"tunnels":[{"id":1,"ifname":"eth0","rtt":12,"is_sendable":true}]})");
  EXPECT_EQ(zu::JsonWrite(zp::ojson(zp::Log{7, "m", "1.2.3.4", -1})), R"({"timestamp":7,"message":"m","ip":"1.2.3.4","result":-1})");
  EXPECT_EQ(zu::JsonWrite(zp::ojson(zp::Intf{"e", 1.5, 2, 3.5})), R"({"ifname":"e","upload":1.5,"download":2,"total":3.5})");
  EXPECT_EQ(zu::JsonWrite(zp::ojson(zp::Cpu{41.5, 0.25})), R"({"temp":41.5,"use":0.25})");
  EXPECT_EQ(zu::JsonWrite(zp::ojson(zp::Battery{true, 80})), R"({"supply":true,"power":80})");
  EXPECT_EQ(zu::JsonWrite(zp::ojson(zp::Cfg{"vorbond", zp::ojson{{"a", 1}}})), R"({"name":"vorbond","content":{"a":1}})");
  // Decoding: missing keys stay zero, a number out of range or of the wrong type fails.
  zp::ModemStatus d;
  // The unknown key "extra" is ignored rather than refused, so newer senders can add fields.
  ASSERT_FALSE(zp::Decode(zp::ojson::parse(R"({"ifname":"x","band":7,"extra":1})"), d));
  EXPECT_EQ(d.status.ifname, "x");
  EXPECT_EQ(d.band, 7);
  // A 5G band above 127 is carried whole; past 32 bits it fails.
  ASSERT_FALSE(zp::Decode(zp::ojson::parse(R"({"band":258})"), d));
  EXPECT_EQ(d.band, 258);
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits; the decoder has to report
  // an error instead.
  EXPECT_TRUE(zp::Decode(zp::ojson::parse(R"({"band":4294967296})"), d));
  EXPECT_TRUE(zp::Decode(zp::ojson::parse(R"({"rsrp":"x"})"), d));
}

TEST(Zuprotocol, UuidFormsOnDecoding) {
  const std::string want = "0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e";
  struct Case {
    std::string uuid;
    // Accepted spellings are plain, upper case, without hyphens, in braces and with the urn:uuid:
    // prefix. Refused ones include a missing digit, an underscore for a hyphen, a letter outside
    // hex and square brackets of the same length as the braces.
    bool ok;
  } cases[] = {
      {"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e", true},
      {"0B5C1A3E-6F0D-4C41-9A4E-3F2D4B6C7D8E", true},
      {"0b5c1a3e6f0d4c419a4e3f2d4b6c7d8e", true},
      {"{0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e}", true},
      {"urn:uuid:0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e", true},
      {"", false},
      {"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8", false},
      {"0b5c1a3e_6f0d-4c41-9a4e-3f2d4b6c7d8e", false},
      {"zb5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e", false},
      {"[0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e]", false},
  };
  for (const auto& c : cases) {
    zp::Message m;
    zu::Error e = zp::Unmarshal(R"({"uuid":")" + c.uuid + R"(","timestamp":1,"role":"r","cmd":"hello","data":{}})", zp::PChello, m);
    EXPECT_EQ(!e, c.ok) << c.uuid;
    if (c.ok) {
      // Whatever the spelling, the stored value is lower case with hyphens, so ids can be compared
      // as strings.
      EXPECT_EQ(m.head.Uuid, want);
    }
  }
  std::string u = zp::NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen. It holds the version, and 4 means
  // a random UUID.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, zp::NewUUID());
  zp::Message m;
  // Four ways to fail: a number where text belongs, a fractional timestamp, an array instead of an
  // object, and broken JSON.
  EXPECT_TRUE(zp::Unmarshal(R"({"uuid":5})", zp::PChello, m));
  EXPECT_TRUE(zp::Unmarshal(R"({"timestamp":1.5})", zp::PChello, m));
  EXPECT_TRUE(zp::Unmarshal(R"([1])", zp::PChello, m));
  EXPECT_TRUE(zp::Unmarshal(R"({)", zp::PChello, m));
  // A missing key is no error, unlike a malformed value: role, timestamp and uuid are absent here
  // and the message still decodes.
  ASSERT_FALSE(zp::Unmarshal(R"({"cmd":"hello","other":1})", zp::PChello, m));
  EXPECT_EQ(m.head.Uuid, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(m.head.Cmd, "hello");
}

TEST(Zuprotocol, ConfigTextsAreBlankedInLogLinesOnly) {
  std::vector<std::string> log;
  // Level 6 lets trace and debug lines through; Unmarshal writes one of each, and both have to be
  // checked for the secret.
  zulog::Logger().SetLevel(6);
  zulog::Logger().SetSink([&](std::string_view l) { log.emplace_back(l); });
  zp::Message m;
  ASSERT_FALSE(zp::Unmarshal(
      R"({"uuid":"0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e","timestamp":1,"role":"cloud","cmd":"config_update","data":{"configs":[{"name":"vorcell","content":{"apn_password":"s3cret"}}]}})",
      zp::PCconfigUpdate, m));
  zulog::Logger().SetOutputFd(2);
  zulog::Logger().SetLevel(4);
  // Blanking must touch only the logged copy, because the receiver needs the real password.
  EXPECT_EQ(m.body["configs"][0]["content"]["apn_password"], "s3cret");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 5), "trace");
  EXPECT_EQ(log[1].substr(0, 5), "debug");
  for (auto& l : log) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // The header fields stay readable in the debug line, so messages can still be followed in a log.
  EXPECT_NE(log[1].find("Phead:{Uuid:0b5c1a3e-6f0d-4c41-9a4e-3f2d4b6c7d8e Timestamp:1 Role:cloud Cmd:config_update}"),
            std::string::npos)
      << log[1];
}

// Whatever shape "configs" has, no configuration text reaches a log line.
TEST(Zuprotocol, ConfigTextsAreBlankedInEveryShape) {
  // The shapes cover configs as an object, as a single entry, as a nested array and as plain text,
  // content one level deeper, an array around everything, and content without configs. Blanking
  // that expected only the normal list would let some of these through.
  const char* bodies[] = {
      R"({"configs":{"vorcell":{"name":"vorcell","content":"s3cret"}}})",
      R"({"configs":{"name":"vorcell","content":{"apn_password":"s3cret"}}})",
      R"({"configs":[[{"name":"vorcell","content":"s3cret"}]]})",
      R"({"configs":[{"name":"vorcell","more":{"content":"s3cret"}}]})",
      R"({"configs":"s3cret"})",
      R"([{"configs":[{"content":"s3cret"}]}])",
      R"({"content":"s3cret"})",
  };
  for (const char* body : bodies) {
    std::vector<std::string> log;
    zulog::Logger().SetLevel(6);
    zulog::Logger().SetSink([&](std::string_view l) { log.emplace_back(l); });
    zp::Message m;
    zu::Error e = zp::Unmarshal(std::string(R"({"cmd":"config_update","data":)") + body + "}", zp::PCconfigUpdate, m);
    // The sink writes into this round's vector, so it is replaced before the vector goes away. The
    // checks after it are EXPECTs, which let the remaining bodies run.
    zulog::Logger().SetOutputFd(2);
    zulog::Logger().SetLevel(4);
    EXPECT_FALSE(e) << body;
    EXPECT_NE(zu::JsonWrite(m.body).find("s3cret"), std::string::npos) << body;  // the message keeps them
    // Exactly two lines, so the search below cannot pass just because nothing was logged.
    EXPECT_EQ(log.size(), 2u) << body;
    for (auto& l : log) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

TEST(Zuprotocol, RoundTripThroughARealBroker) {
  Words w;
  vortest::MosquittoBroker b;
  ASSERT_TRUE(b.Start()) << b.error();
  ASSERT_FALSE(zp::SetDevId("1a2b"));
  zumqtt::Options o;
  o.port = b.port();
  o.client_id = "vt-proto-sub";
  // Far below the 3 s default, so a failed first attempt is repeated well within Start's wait.
  o.retry = 100ms;
  zumqtt::Client sub(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zp::Message> got;
  // Registered before Start, so the filter goes out with the first connect. The lambda runs on the
  // client's delivery thread, which is why got is shared under mu.
  sub.Subscribe(zp::TMnetworkModemStatus(), 0, [&](const std::string&, const std::string& p) {
    zp::Message m;
    // A payload that does not decode is skipped, so the test would then fail by running out of
    // rounds.
    if (zp::Unmarshal(p, zp::PMRnetworkModemStatus, m)) return;
    std::lock_guard<std::mutex> g(mu);
    got.push_back(m);
    cv.notify_all();
  });
  ASSERT_FALSE(sub.Start());
  // A broker drops the older connection when a second client uses the same id, so the publisher
  // needs its own. The subscriber took its options by value and is not affected.
  o.client_id = "vt-proto-pub";
  zumqtt::Client pub(o);
  ASSERT_FALSE(pub.Start());
  zp::ModemStatus ms{{"wwan0", "online"}, "op<&>", "NR5G", 3, -90, {-91}};
  zp::Message m{zp::NewHead("vorcell", "network_modem_status"), false, zp::ojson{{"status", zp::ojson::array({ms})}}};
  std::string payload = zp::Marshal(zp::PMRnetworkModemStatus, m);
  EXPECT_NE(payload.find("op\\u003c\\u0026\\u003e"), std::string::npos);
  bool ok = false;
  // Start returns once connected, not once the broker has confirmed the subscription, and a QoS 0
  // message sent too early is lost. Hence up to 50 sends with 100 ms of waiting after each, about
  // 5 s in total.
  for (int i = 0; i < 50 && !ok; ++i) {
    ASSERT_FALSE(pub.Publish(zp::TMnetworkModemStatus(), payload));
    std::unique_lock<std::mutex> g(mu);
    ok = cv.wait_for(g, 100ms, [&] { return !got.empty(); });
  }
  ASSERT_TRUE(ok);
  // Repeated sends may still be arriving on the delivery thread, so got is read under the lock.
  // Each send carries the same payload, so the first entry is enough.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(got[0].head.Uuid, m.head.Uuid);
  EXPECT_EQ(got[0].head.Role, "vorcell");
  zp::ModemStatus back;
  ASSERT_FALSE(zp::Decode(got[0].body["status"][0], back));
  EXPECT_EQ(back.operator_, "op<&>");
  EXPECT_EQ(back.rsrps, std::vector<int32_t>{-91});
}
