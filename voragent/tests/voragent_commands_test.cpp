// The command handlers of the built voragent, driven by the test's messages.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent_harness.h"
#include "common/process.h"

using namespace std::chrono_literals;
using namespace voragent_test;  // NOLINT: the harness of these tests
using zu::ojson;

namespace {

struct Device {
  AgentRun run;
  std::unique_ptr<Cloud> cloud;

  Device() { run.File("etc/vor.json", R"({"area":"eu","role":"device"})"); }
  bool Up() {
    if (!run.Start()) return false;
    cloud = std::make_unique<Cloud>(run.broker().port());
    return run.Connect(*cloud);
  }
  // Sends a command and waits for its reply (null when none came in `limit`).
  // `reply_qos`, when given, receives the QoS of the reply.
  ojson Ask(const std::string& suffix, const std::string& cmd, const ojson& data = ojson::object(),
            std::chrono::milliseconds limit = 5s, int qos = 2, int* reply_qos = nullptr) {
    // The count taken before the command tells a new reply from older ones on the same topic, so
    // commands have to be asked one at a time. A late answer to an earlier question would fail the
    // uuid check below.
    size_t before = cloud->On(T(suffix + "/reply")).size();
    std::string num = std::to_string(++n);
    // The counter is padded with zeros to the 12 digits of a uuid's last group: n = 1 ends in
    // 000000000001, so each question has its own uuid of full length.
    std::string uuid = "0d8b8c1e-5a3e-4c43-9a6c-" + std::string(12 - num.size(), '0') + num;
    cloud->Publish(T(suffix), Command(cmd, data, uuid), qos);
    // Silence is not a failure here: tests of ignored commands expect this null.
    if (!cloud->WaitFor(T(suffix + "/reply"), before + 1, limit)) return ojson();
    Msg reply = cloud->On(T(suffix + "/reply")).back();
    if (reply_qos != nullptr) *reply_qos = reply.qos;
    ojson r = reply.json;
    EXPECT_EQ(r.value("uuid", ""), uuid);
    EXPECT_EQ(r.value("cmd", ""), cmd);
    EXPECT_EQ(r.value("role", ""), "voragent");
    return r["data"];
  }
  int n = 0;
};

TEST(VoragentCommands, HelloDisableEnableRebootAndUnknownCommands) {
  Device d;
  d.run.StandIn("systemctl", R"([ "$1" = enable ] && { echo "unit vorbond missing"; exit 1; }; exit 0)");
  ASSERT_TRUE(d.Up()) << d.run.Log();
  EXPECT_EQ(d.Ask("cmd/hello", "hello").dump(), R"({"status":"ok"})");
  // A cmd that differs in letter case only, and a command topic the agent does not know:
  // no answer, nothing done.
  EXPECT_TRUE(d.Ask("cmd/hello", "Hello", ojson::object(), 300ms).is_null());
  EXPECT_TRUE(d.run.WaitLog("invalid cmd \"Hello\""));
  EXPECT_TRUE(d.Ask("cmd/device/wipe", "device_wipe", ojson::object(), 300ms).is_null());
  // The two ignored messages ran nothing, and neither did the startup, so the exact list of calls
  // checked next begins from an empty record.
  EXPECT_TRUE(d.run.Calls().empty());

  EXPECT_EQ(d.Ask("cmd/device/disable", "device_disable").dump(), R"({"status":"ok"})");
  EXPECT_EQ(d.run.Calls(), (std::vector<std::string>{"systemctl stop vorbond", "systemctl disable vorbond"}));
  EXPECT_EQ(d.Ask("cmd/device/enable", "device_enable").dump(), R"({"status":"failed"})");
  EXPECT_TRUE(d.run.WaitLog(R"(systemctl enable vorbond && systemctl restart vorbond -> exit status 1["unit vorbond missing\n"])"));
  EXPECT_EQ(d.Ask("cmd/device/reboot", "device_reboot").dump(), R"({"status":"ok"})");
  // The reply may arrive before the reboot program has run; the answer to one more hello shows
  // that the agent is past it.
  d.Ask("cmd/hello", "hello");
  EXPECT_EQ(d.run.Calls().back(), "reboot ");
}

// A reply goes out at the QoS at which its command was delivered.
TEST(VoragentCommands, RepliesTakeTheQosOfTheirCommand) {
  Device d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  struct Case {
    const char* suffix;
    const char* cmd;
    int qos;
  } cases[] = {{"cmd/hello", "hello", 0}, {"cmd/hello", "hello", 1}, {"cmd/hello", "hello", 2},
               {"cmd/device/disable", "device_disable", 1}};
  // The cloud subscribes at QoS 2, so the broker does not lower the level of a reply and got shows
  // what the agent chose: a command sent at 1 has to give 1. The starting value -1 cannot pass for
  // an answer.
  for (const auto& c : cases) {
    int got = -1;
    EXPECT_EQ(d.Ask(c.suffix, c.cmd, ojson::object(), 5s, c.qos, &got).dump(), R"({"status":"ok"})") << c.cmd << c.qos;
    EXPECT_EQ(got, c.qos) << c.cmd;
  }
}

TEST(VoragentCommands, ResetStartsTheInitialisationInTheBackgroundAndGuardsThirtySeconds) {
  Device d;
  // An initialisation that outlives the command must not hold the agent.
  d.run.StandIn("vorinit", "echo started; sleep 20");
  ASSERT_TRUE(d.Up()) << d.run.Log();
  d.run.Advance(100);
  EXPECT_EQ(d.Ask("cmd/device/reset", "device_reset").dump(), R"({"status":"ok"})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Ask("cmd/hello", "hello").dump(), R"({"status":"ok"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(d.run.Calls(), std::vector<std::string>{"vorinit "});
  // This is 10 s after the accepted reset, so 30 - 10 = 20 remain.
  d.run.Advance(110);
  EXPECT_EQ(d.Ask("cmd/device/reset", "device_reset").dump(),
            R"({"status":"failed","info":"Resetting,20 seconds remaining"})");
  // Half a second is left, which is shown as 0, yet the reset is still refused.
  d.run.Advance(129.5);
  EXPECT_EQ(d.Ask("cmd/device/reset", "device_reset").dump(),
            R"({"status":"failed","info":"Resetting,0 seconds remaining"})");
  EXPECT_EQ(d.run.Calls().size(), 1u);
  // Exactly 30 s after the first reset the guard is over. It counts from the accepted reset at
  // 100: had the refusal at 110 renewed it, this one would be refused too.
  d.run.Advance(130);
  EXPECT_EQ(d.Ask("cmd/device/reset", "device_reset").dump(), R"({"status":"ok"})");
  d.Ask("cmd/hello", "hello");
  EXPECT_EQ(d.run.Calls().size(), 2u);
  // A background process fills the output file, so it is polled for up to 2 s. Only the first 8
  // characters are compared, the word and its newline, whatever follows them.
  for (int i = 0; i < 100 && d.run.Read("/var/log/vorinit.out").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.run.Read("/var/log/vorinit.out").substr(0, 8), "started\n");
}

TEST(VoragentCommands, AnAggregationServerAnnouncesItselfAsSuchAndResetsWithItsOwnInitialisation) {
  AgentRun run;
  // Has to be set before Connect, which builds its hello topics from it.
  run.topic_class = "aggid";
  run.File("etc/vor.json", R"({"role":"aggserv"})");
  run.File("etc/vorbond.json", "{}");
  ASSERT_TRUE(run.Start());
  Cloud cloud(run.broker().port());
  ASSERT_TRUE(run.Connect(cloud)) << run.Log();
  cloud.Publish(T("msg/connection/state", "aggid"), "1", 1);
  ASSERT_TRUE(cloud.WaitFor(T("notify/boot", "aggid"), 1));
  ojson boot = cloud.On(T("notify/boot", "aggid"))[0].json;
  EXPECT_EQ(boot["cmd"], "agg_boot");
  // Code 0 with the matching uuid and cmd starts the config reports that the end of this test
  // needs; the first is due at 3 + 10 = 13.
  cloud.Publish(T("notify/boot/reply", "aggid"), Command("agg_boot", ojson{{"code", 0}}, boot["uuid"]));
  cloud.Publish(T("cmd/device/reset", "aggid"), Command("device_reset", ojson::object()));
  ASSERT_TRUE(cloud.WaitFor(T("cmd/device/reset/reply", "aggid"), 1));
  EXPECT_EQ(run.Calls(), std::vector<std::string>{"vorsinit "});
  run.Advance(13);
  ASSERT_TRUE(cloud.WaitFor(T("report/config", "aggid"), 1));
  // A stop while the report task runs: the task ends and says so, the agent exits 0.
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_NE(run.Log().find("config report task exit"), std::string::npos);
}

// A local HTTPS server with a certificate of a test authority (made here with openssl).
struct TlsServer {
  vortest::TempDir dir;
  std::string ca_pem;
  std::unique_ptr<httplib::SSLServer> srv;
  std::thread th;
  int port = 0;

  static bool Sh(const std::string& line) {
    auto r = vor::proc_run({"bash", "-c", line}, vor::ProcOptions{.timeout = 60s, .input = "", .merge_stderr = true, .env = {}});
    EXPECT_TRUE(r.ok()) << line << "\n" << r.out;
    return r.ok();
  }
  // `trusted`: signed by the authority the device trusts; else self-signed.
  explicit TlsServer(bool trusted = true) {
    std::string d = dir.path();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    Sh("cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=vortest-ca 2>&1 &&"
       " openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=localhost 2>&1 &&"
       " printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext &&"
       " openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile ext 2>&1 &&"
       " openssl req -x509" + ec + "-keyout self.key -out self.crt -days 2 -subj /CN=localhost"
       " -addext subjectAltName=IP:127.0.0.1 2>&1");
    ca_pem = vortest::ReadText(dir / "ca.crt");
    srv = std::make_unique<httplib::SSLServer>((dir / (trusted ? "srv.crt" : "self.crt")).c_str(),
                                               (dir / (trusted ? "srv.key" : "self.key")).c_str());
    srv->Get("/script", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("#!/bin/sh\necho update\n", "text/plain");
    });
    srv->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/script");
    });
    srv->Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1:" + std::to_string(port) + "/script");
    });
    // The body is 17 MiB, one more than the limit of 16777216 bytes (16 MiB). The provider makes
    // it in pieces of at most 65536 bytes, so this side does not hold it in memory whole.
    srv->Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(17u << 20, "application/octet-stream",
                               [](size_t off, size_t len, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(len, 65536), 'x');
                                 (void)off;
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    // Binding before the thread starts means that port is known to Url and to the redirect
    // handlers before the first request can come in.
    port = srv->bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv->listen_after_bind(); });
    while (!srv->is_running()) std::this_thread::sleep_for(5ms);
  }
  ~TlsServer() {
    // stop makes listen_after_bind return, which join waits for. The thread uses srv, so it has to
    // end before the members are destroyed.
    srv->stop();
    th.join();
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(VoragentCommands, SoftwareUpdateDownloadsOnlyOverVerifiedHttpsAndGuardsThreeMinutes) {
  TlsServer tls;
  TlsServer stranger(false);
  Device d;
  // Becomes the device's own list of authorities and is written before Up, so tls is accepted and
  // stranger is not.
  d.run.File("etc/ssl/certs/ca-certificates.crt", tls.ca_pem);
  d.run.File("etc/precious", "keep\n");
  ASSERT_TRUE(d.Up()) << d.run.Log();
  auto update = [&](const ojson& data) { return d.Ask("cmd/software/update", "software_update", data, 20s); };
  struct Case {
    ojson data;
    std::string info_has;
  };
  // The first case sends no url at all, the others fail at a later step each. The clock stays at 3
  // throughout and each case gets its own error rather than the Updating answer, so a failed
  // download does not start the three-minute guard.
  const Case failures[] = {
      {ojson(), "unsupported protocol scheme \"\""},
      {ojson{{"url", "http://127.0.0.1:" + std::to_string(tls.port) + "/script"}}, "unsupported protocol scheme \"http\""},
      {ojson{{"url", tls.Url("/missing")}}, "get script err,404 Not Found"},
      {ojson{{"url", tls.Url("/to-http")}}, "redirect to a URL that is not https refused"},
      {ojson{{"url", stranger.Url("/script")}}, "certificate verification failed"},
      {ojson{{"url", tls.Url("/huge")}}, "body larger than 16777216 bytes"},
  };
  for (const auto& c : failures) {
    ojson r = update(c.data);
    EXPECT_EQ(r.value("status", ""), "failed") << c.data.dump() << " " << r.dump();
    EXPECT_NE(r.value("info", "").find(c.info_has), std::string::npos) << c.data.dump() << " " << r.dump();
  }
  // No failed download leaves a script behind, which also keeps the path free for the link made
  // next.
  EXPECT_FALSE(d.run.Exists("/tmp/vorallupdate.sh"));
  // A link planted at the script's path is replaced, never written through.
  ASSERT_EQ(::symlink("/etc/precious", ("/proc/" + std::to_string(d.run.pid()) + "/root/tmp/vorallupdate.sh").c_str()), 0);
  d.run.Advance(1000);
  EXPECT_EQ(update(ojson{{"url", tls.Url("/to-https")}}).dump(), R"({"status":"ok"})");
  EXPECT_EQ(d.run.Read("/tmp/vorallupdate.sh"), "#!/bin/sh\necho update\n");
  EXPECT_EQ(d.run.Mode("/tmp/vorallupdate.sh"), 0744u);
  EXPECT_EQ(d.run.Read("/etc/precious"), "keep\n");
  // This is 60 s after the update accepted at 1000, so 180 - 60 = 120 remain. At 1180 the guard is
  // over, and the refusal in between has not renewed it.
  d.run.Advance(1060);
  EXPECT_EQ(update(ojson{{"url", tls.Url("/script")}}).dump(),
            R"({"status":"failed","info":"Updating,120 seconds remaining"})");
  d.run.Advance(1180);
  EXPECT_EQ(update(ojson{{"url", tls.Url("/script")}}).dump(), R"({"status":"ok"})");
}

}  // namespace
