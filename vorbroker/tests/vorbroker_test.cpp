// The bridge file as written, its rights and life, the command line of the built program in
// a private mount namespace (/etc an overlay), and a real bridge: a local mosquitto started
// with the file carries messages over TLS to a second ("cloud") mosquitto on loopback.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "brokerfix/broker_fixture.h"
#include "common/process.h"
#include "tempfix/mount_ns.h"
#include "tempfix/temp_fixture.h"
#include "vorbroker/vorbroker.h"
#include "zulog/zulog.h"
#include "zumqtt/zumqtt.h"
#include "zuprov/zuprov.h"

using namespace std::chrono_literals;

namespace {

// The full text expected for role aggserv, id 7, area eu and the default TLS paths. Two tests
// compare it whole, the rendered text and the file on disk, so a changed blank in a topic line
// breaks both.
const char* kAggservEu7 =
    "connection dev\n"
    "address cloud.example:8883\n"
    "remote_username s_7\n"
    "remote_password k3y\n"
    "bridge_protocol_version mqttv50\n"
    "bridge_cafile /etc/mosquitto/ca_certificates/ca.crt\n"
    "bridge_certfile /etc/mosquitto/certs/client.pem\n"
    "bridge_keyfile /etc/mosquitto/certs/client.key\n"
    "#bridge_tls_version tlsv1.3\n"
    "bridge_insecure false\n"
    "\n"
    "notification_topic local/aggid/7/msg/connection/state\n"
    "\n"
    "topic aggid/7/report/# out 0 local/ eu/\n"
    "topic aggid/7/notify/# out 2 local/ eu/\n"
    "topic aggid/7/error/#  out 2 local/ eu/\n"
    "\n"
    "topic aggid/7/notify/+/reply   in 2 local/ eu/\n"
    "topic aggid/7/notify/+/+/reply in 2 local/ eu/\n"
    "topic aggid/7/cmd/+            in 2 local/ eu/\n"
    "topic aggid/7/cmd/+/+          in 2 local/ eu/\n"
    "topic aggid/7/cmd/+/+/+        in 2 local/ eu/\n"
    "topic aggid/7/cmd/+/reply     out 2 local/ eu/\n"
    "topic aggid/7/cmd/+/+/reply   out 2 local/ eu/\n"
    "topic aggid/7/cmd/+/+/+/reply out 2 local/ eu/\n";

// Checks the aggserv form as a whole, then only the lines that differ for a device.
TEST(VorbrokerConf, AggservLinesAndTheDeviceFormForAnyOtherRole) {
  vorbroker::Bridge b{"aggserv", "cloud.example:8883", "k3y", "7", "eu"};
  std::string text;
  ASSERT_FALSE(vorbroker::BridgeConf(b, vorbroker::Paths(), text));
  EXPECT_EQ(text, kAggservEu7);
  // The role is compared exactly, letter case included, so "AggServ" falls to the device form:
  // user d_7 and topics under devid.
  b.role = "AggServ";
  ASSERT_FALSE(vorbroker::BridgeConf(b, vorbroker::Paths(), text));
  EXPECT_NE(text.find("remote_username d_7\n"), std::string::npos);
  EXPECT_NE(text.find("notification_topic local/devid/7/msg/connection/state\n"), std::string::npos);
  EXPECT_NE(text.find("topic devid/7/cmd/+/+/+/reply out 2 local/ eu/\n"), std::string::npos);
}

// The values are placed in the file as they are, so a line break in one would start a new
// directive, and a '/' or '#' in the id or area would change which topics are bridged.
TEST(VorbrokerConf, ValuesThatWouldChangeTheConfigurationAreRefused) {
  struct {
    vorbroker::Bridge b;
    const char* names;
  } cases[] = {
      {{"device", "cloud:8883\ninclude_dir /tmp", "k", "7", "eu"}, "broker address"},
      {{"device", "", "k", "7", "eu"}, "broker address"},
      {{"device", "cloud", "k3y\nbridge_insecure true", "7", "eu"}, "broker key"},
      {{"device", "cloud", "two words", "7", "eu"}, "broker key"},
      {{"device", "cloud", "", "7", "eu"}, "broker key"},
      {{"device", "cloud", "k", "7/#", "eu"}, "device id"},
      {{"device", "cloud", "k", "", "eu"}, "device id"},
      {{"device", "cloud", "k", "7", "eu/"}, "area"},
      {{"device", "cloud", "k", "7", "e u"}, "area"},
      {{"device", "cloud", "k", "7", ""}, "area"},
  };
  for (auto& c : cases) {
    std::string text;
    zu::Error e = vorbroker::BridgeConf(c.b, vorbroker::Paths(), text);
    ASSERT_TRUE(e) << c.names;
    // rfind with position 0 matches at the start only, so the error has to open with the name of
    // the bad value.
    EXPECT_EQ(e.text().rfind(c.names, 0), 0u) << e.text();
    // Errors end up in a log, so the text must not repeat the key; the third case has k3y inside
    // the value it refuses.
    EXPECT_EQ(e.text().find("k3y"), std::string::npos);
  }
}

class VorbrokerFileTest : public ::testing::Test {
 protected:
  // A new root per test keeps the record and the written file apart from the real /etc. The record
  // path and DEVID are settings of the process and outlast the test, so a test that needs others
  // has to set its own.
  void SetUp() override {
    zuprov::SetPath(root.Path("etc/vor/provision.json"));
    paths.conf = root.Path("etc/mosquitto/conf.d/vor_cc.conf");
    ::setenv("DEVID", "7", 1);
  }
  vortest::TempRoot root;
  vorbroker::Paths paths;
};

// Follows the file through its life: written over a link, checked for owner and rights, removed,
// and removed once more.
TEST_F(VorbrokerFileTest, TheFileLivesFromStartpreToStartpostWithTheBrokersGroupOnly) {
  root.Write("etc/vor/provision.json", R"({"mqttAddr":"cloud.example:8883","mqttKey":"k3y","area":"eu","role":"aggserv"})",
             0600);
  // Whatever stands at the path (here a link to another file) is replaced, never written.
  root.Write("victim", "keep\n");
  // Creates conf.d, without which the symlink() below would fail.
  root.Write("etc/mosquitto/conf.d/other.conf", "");
  ASSERT_EQ(::symlink(root.Path("victim").c_str(), paths.conf.c_str()), 0);
  vorbroker::StartPre(paths);
  EXPECT_EQ(root.Read("etc/mosquitto/conf.d/vor_cc.conf"), kAggservEu7);
  EXPECT_EQ(root.Read("victim"), "keep\n");
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link left in place would pass as the regular
  // file it points to.
  ASSERT_EQ(::lstat(paths.conf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The expected rights depend on the machine: where a mosquitto account exists its group may read
  // the file (0640), otherwise just the owner may (0600).
  if (struct passwd* pw = ::getpwnam("mosquitto")) {
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  vorbroker::Remove(paths);
  EXPECT_FALSE(root.Exists("etc/mosquitto/conf.d/vor_cc.conf"));
  vorbroker::Remove(paths);  // nothing there: no error
}

// The first run has no record at all. The second has one that reads well but carries a line break
// in the area, and it has to stop before any file is created.
TEST_F(VorbrokerFileTest, NoRecordOrABadValueWritesNothing) {
  vorbroker::StartPre(paths);
  EXPECT_FALSE(root.Exists("etc/mosquitto/conf.d/vor_cc.conf"));
  root.Write("etc/vor/provision.json", R"({"mqttAddr":"cloud","mqttKey":"k","area":"eu\nconnection x","role":"device"})");
  vorbroker::StartPre(paths);
  EXPECT_FALSE(root.Exists("etc/mosquitto/conf.d/vor_cc.conf"));
}

// The built program (<work>/bin) in a private mount namespace whose /etc is an overlay seeded
// from <work>/etc-in, once per step: the file it writes lands in the overlay's upper layer,
// which the harness copies out.
const char* kHarness = R"SH(
overlay etc "$work/etc-in"
for step in "$@"; do
  eval "set -- $step"
  "$work/bin" "$@" >>"$work/stdout" 2>>"$work/stderr"
  echo "$? $(stat -c '%a %U %G' /etc/mosquitto/conf.d/vor_cc.conf 2>/dev/null || echo absent)" >>"$work/steps"
done
cp /etc/mosquitto/conf.d/vor_cc.conf "$work/conf" 2>/dev/null
)SH";

// `steps` has one line per run: the exit status, then mode, owner and group of the bridge file, or
// "absent". `out` and `err` collect the output of all runs together.
struct CliRun {
  std::string steps, out, err;
};

// Runs the program once per step (each a line of shell words) with `record` as the
// provisioning record.
CliRun cli(const std::string& record, std::vector<std::string> steps) {
  vortest::TempDir work;
  // The program is built beside this test.
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vorbroker";
  // The harness starts the program as <work>/bin, so a link is enough and nothing is copied.
  EXPECT_EQ(::symlink(binary.c_str(), (work / "bin").c_str()), 0);
  vortest::WriteText(work / "etc-in/vor/provision.json", record, 0600);
  // DEVID is handed over in the environment of the namespace run, and every step sees the same
  // value.
  auto r = vortest::RunInMountNamespace(work.path(), kHarness, steps, vor::ProcOptions{.timeout = 30s, .input = "", .merge_stderr = true, .env = {"DEVID=7"}});
  EXPECT_TRUE(r.ok()) << r.describe() << r.out;
  // The files are read before `work` goes out of scope with the directory it holds.
  return {vortest::ReadText(work / "steps"), vortest::ReadText(work / "stdout"), vortest::ReadText(work / "stderr")};
}

// The steps share one /etc, so each line of the result depends on those before it: the file
// written by the fourth step is still there for "bogus" and "version" and goes with the last.
TEST(VorbrokerCli, ActionsStatusesAndVersion) {
  CliRun r = cli(R"({"mqttAddr":"cloud:8883","mqttKey":"k3y","area":"eu","role":"device"})",
                 {"", "'a' 'b' 'c'", "startpost", "'startpre' 'x'", "bogus", "version", "'startpost' 't'"});
  // The program falls back to 0600 and the group root when there is no mosquitto account, so the
  // expected line has to be chosen the same way.
  bool has_mosquitto = ::getpwnam("mosquitto") != nullptr;
  std::string with_file = has_mosquitto ? "0 640 root mosquitto\n" : "0 600 root root\n";
  EXPECT_EQ(r.steps, "1 absent\n"   // no argument
                     "1 absent\n"   // three arguments
                     "0 absent\n"   // startpost without a file
                     + with_file +  // startpre, "x" ignored
                     with_file +    // bogus: nothing
                     with_file +    // version
                     "0 absent\n");  // startpost t
  // The revision printed is 40 characters long.
  ASSERT_EQ(r.out.size(), std::string("Version: \n").size() + 40) << r.out;
  EXPECT_EQ(r.out.rfind("Version: ", 0), 0u);
  // The revision starts at index 9, behind "Version: ", so the first character that is not a
  // hexadecimal digit must be the line end at 9 + 40 = 49.
  EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef", 9), 49u);
  EXPECT_EQ(r.err, "");
}

// The area "eu/#" is refused in both runs, yet both exit with 0. Only the run with the extra "t"
// says why.
TEST(VorbrokerCli, FailuresShowOnlyAtTraceLevel) {
  CliRun r = cli(R"({"mqttAddr":"cloud:8883","mqttKey":"k3y","area":"eu/#","role":"device"})",
                 {"startpre", "'startpre' 't'"});
  EXPECT_EQ(r.steps, "0 absent\n0 absent\n");
  // First and last match are equal when the text occurs once or not at all; the check for the area
  // message below rules out the second case.
  EXPECT_EQ(r.err.find("bridge not written"), r.err.rfind("bridge not written"));  // one line: the "t" run
  EXPECT_NE(r.err.find("trace"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bridge not written: area"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("k3y"), std::string::npos);
}

// --- A real bridge ----------------------------------------------------------------------

bool sh(const std::string& line, std::string* out = nullptr) {
  // Error output is merged into the result, so a failed openssl call shows its reason in the test
  // message.
  auto r = vor::proc_run({"bash", "-c", line}, vor::ProcOptions{.timeout = 60s, .input = "", .merge_stderr = true, .env = {}});
  if (out) *out = r.out;
  return r.ok();
}

TEST(VorbrokerBridge, ARealBrokerStartedWithTheFileBridgesToTheCloudBroker) {
  vortest::TempDir pki;
  std::string d = pki.path();
  // A CA, the cloud broker's certificate for 127.0.0.1 and the device's client certificate.
  std::string out;
  ASSERT_TRUE(sh("set -e; cd " + d +
                     "\n"
                     "k() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1.key -subj /CN=$2 $3; }\n"
                     "k ca vortest-ca '-x509 -days 1 -out ca.crt'\n"
                     "k srv 127.0.0.1 '-out srv.csr'\n"
                     "k client d_7 '-out client.csr'\n"
                     "printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\\n' > san\n"
                     "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile san -out srv.crt\n"
                     "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -out client.pem\n"
                     "mosquitto_passwd -c -b passwd d_7 k3y\n",
                 &out))
      << out;

  vortest::MosquittoBroker cloud;
  int tls_port = vortest::FreeLoopbackPort();
  // The extra listener speaks TLS and demands a client certificate, so the bridge needs both
  // client.pem and its password. The test's own cloud client uses the plain port instead.
  ASSERT_TRUE(cloud.Start(0, "password_file " + d + "/passwd\nlistener " + std::to_string(tls_port) +
                                 " 127.0.0.1\ncafile " + d + "/ca.crt\ncertfile " + d + "/srv.crt\nkeyfile " + d +
                                 "/srv.key\nrequire_certificate true\n"))
      << cloud.error();

  vortest::TempRoot root;
  zuprov::SetPath(root.Path("provision.json"));
  root.Write("provision.json", "{\"mqttAddr\":\"127.0.0.1:" + std::to_string(tls_port) +
                                   "\",\"mqttKey\":\"k3y\",\"area\":\"eu\",\"role\":\"device\"}");
  ::setenv("DEVID", "7", 1);
  vorbroker::Paths p;
  p.conf = root.Path("conf.d/vor_cc.conf");
  // The default paths point into /etc/mosquitto; these lead the bridge to the certificates made
  // above.
  p.cafile = d + "/ca.crt";
  p.certfile = d + "/client.pem";
  p.keyfile = d + "/client.key";
  vorbroker::StartPre(p);
  ASSERT_TRUE(root.Exists("conf.d/vor_cc.conf"));

  // The local broker's own state subscription must exist before the bridge comes up.
  vortest::MosquittoBroker local;
  int local_port = vortest::FreeLoopbackPort();
  zumqtt::Options lo;
  lo.port = local_port;
  lo.client_id = "vt-bridge-local";
  lo.connect_wait = 5s;
  lo.retry = 100ms;
  zumqtt::Client lc(lo);
  // Counted by the clients' callbacks and read by this thread, hence atomic.
  std::atomic<int> cmds{0};
  std::atomic<bool> up{false};
  lc.Subscribe("local/devid/7/msg/connection/state", 1, [&](const std::string&, const std::string& m) {
    // mosquitto publishes "1" on the notification topic when the bridge is connected and "0" when
    // it is not.
    if (m == "1") up = true;
  });
  lc.Subscribe("local/devid/7/cmd/hello", 1, [&](const std::string&, const std::string& m) {
    if (m == "hi device") ++cmds;
  });
  // include_dir makes the broker read vor_cc.conf at its start, so StartPre has to come before
  // this line and Remove after it.
  ASSERT_TRUE(local.Start(local_port, "include_dir " + root.Path("conf.d"))) << local.error();
  vorbroker::Remove(p);  // startpost: the running broker keeps its bridge
  EXPECT_FALSE(root.Exists("conf.d/vor_cc.conf"));
  ASSERT_FALSE(lc.Start());

  zumqtt::Options co;
  co.port = cloud.port();
  co.client_id = "vt-bridge-cloud";
  co.retry = 100ms;
  zumqtt::Client cc(co);
  std::atomic<int> reports{0};
  // The bridge swaps the prefix: local/devid/7/report/test on the device side arrives as
  // eu/devid/7/report/test here.
  cc.Subscribe("eu/devid/7/report/#", 1, [&](const std::string& t, const std::string& m) {
    if (t == "eu/devid/7/report/test" && m == "hello cloud") ++reports;
  });
  ASSERT_FALSE(cc.Start());

  // Bounded: the bridge connects within a few seconds.
  for (int i = 0; i < 200 && (reports == 0 || cmds == 0); ++i) {
    (void)lc.Publish("local/devid/7/report/test", "hello cloud", 1);
    (void)cc.Publish("eu/devid/7/cmd/hello", "hi device", 1);
    // 200 rounds of 50 ms give about 10 s. Both messages are sent again each round because those
    // sent before the bridge is up may get lost, and for the same reason the counts are checked as
    // above 0, not as 1.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(reports.load(), 0) << local.log() << cloud.log();
  EXPECT_GT(cmds.load(), 0) << local.log();
  // Shows that the state topic named in the file was used, apart from the messages that crossed.
  EXPECT_TRUE(up.load());
  lc.Stop();
  cc.Stop();
}

}  // namespace
