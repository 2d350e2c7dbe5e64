// The remote configuration update of the built voragent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agent_harness.h"
#include "common/process.h"
#include "dpconf/complete_vorbond.h"

using namespace std::chrono_literals;
using namespace voragent_test;  // NOLINT: the harness of these tests
using zu::ojson;

namespace {

const char kFib[] = R"({"routes": [
  {"type": "DEV", "dev_id": 3, "subnet_ip": "0.0.0.0", "netmask_len": 0},
  {"type": "DEV", "dev_id": 9, "subnet_ip": "192.168.10.0", "netmask_len": 24}
]})";
// Its one peer, 3, is the device of the default route in kFib, so the starting files agree with
// each other.
const char kOldVorbond[] = R"({"tunnel_peers":[{"pid":"0003","dev_id":3,"name":"agg","sock_addrs":[]}]})";
// With peers 5 and 7 in the list, finding 5 in the default route proves that the first peer is
// taken and not the last.
const char kNewVorbond[] =
    R"({"tunnel_peers":[{"pid":"0005","dev_id":5,"name":"a","sock_addrs":[]},{"pid":"0007","dev_id":7,"name":"b","sock_addrs":[]}],"log_level":3})";

// A device with its start files in place. Call Up and check its result before Update, because
// cloud stays null until Up has started the agent.
struct Device {
  AgentRun run;
  std::unique_ptr<Cloud> cloud;
  size_t finished = 0;

  // The files are laid down here, before Up starts the agent, so it finds them at its first read.
  Device() {
    run.File("etc/vor.json", R"({"area":"eu","role":"device"})");
    run.File("etc/vorbond.json", kOldVorbond);
    run.File("var/vor/fib.json", kFib);
  }
  bool Up() {
    if (!run.Start()) return false;
    cloud = std::make_unique<Cloud>(run.broker().port());
    return run.Connect(*cloud);
  }
  // Sends one update and waits until the agent has handled it (a hello answered after it).
  void Update(const ojson& configs, int64_t timestamp) {
    // Counted before anything is published. With one reply already in, the wait below asks for
    // two; counting later could include the new reply and wait for one that never comes.
    size_t hellos = cloud->On(T("cmd/hello/reply")).size();
    cloud->Publish(T("cmd/config/update"), Command("config_update", ojson{{"configs", configs}}, "", timestamp));
    cloud->Publish(T("cmd/hello"), Command("hello", ojson::object()));
    // A failed ASSERT leaves only Update, so the calling test still runs its later checks after a
    // timeout.
    ASSERT_TRUE(cloud->WaitFor(T("cmd/hello/reply"), hellos + 1));
  }
  // Counts over the whole log since the start, so the number grows from update to update within a
  // test.
  size_t Finished() const {
    size_t n = 0;
    std::string log = run.Log();
    for (size_t p = 0; (p = log.find("remote update config finished", p)) != std::string::npos; ++p) ++n;
    return n;
  }
};

// The content may be a string holding the file's text or a JSON object; one of the bad cases below
// sends an object.
ojson Cfg(const std::string& name, const ojson& content) { return ojson{{"name", name}, {"content", content}}; }

TEST(VoragentConfig, KnownFilesAreReplacedWithTheirModesAndFollowUps) {
  Device d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  const int64_t t = 1800000000;
  // The unknown name stands second, so the files after it show that it does not end the update.
  d.Update(ojson::array({Cfg("vor.json", R"({"area":"us","role":"device"})"), Cfg("nope.json", "{}"),
                         Cfg("vorbond.json", kNewVorbond), Cfg("vorcell.json", R"({"apn_password":"apn-s3cret"})"),
                         Cfg("vorifcfg.json", R"({"network":{"wifis":{"w":{"password":"psk-s3cret"}}}})"),
                         Cfg("firewall.json", "{\"rules\":[1]}\n")}),
           t);
  // One line for the whole update, not one for each file in it.
  EXPECT_EQ(d.Finished(), 1u) << d.run.Log();
  EXPECT_NE(d.run.Log().find("unknown config nope.json"), std::string::npos);
  EXPECT_EQ(d.run.Read("/etc/vor.json"), R"({"area":"us","role":"device"})");
  EXPECT_EQ(d.run.Read("/etc/vorbond.json"), kNewVorbond);
  EXPECT_EQ(d.run.Mode("/etc/vorbond.json"), 0644u);
  // The files that carry passwords are expected to be readable by their owner alone, unlike
  // vorbond.json with 0644.
  EXPECT_EQ(d.run.Mode("/etc/vorcell.json"), 0600u);
  EXPECT_EQ(d.run.Mode("/etc/vorifcfg/vorifcfg.json"), 0600u);
  EXPECT_EQ(d.run.Read("/var/vor/firewall.json"), "{\"rules\":[1]}\n");
  // The first peer's id went into the forwarding table's default route before the restart.
  std::string fib = d.run.Read("/var/vor/fib.json");
  // Matches key order and indentation exactly. kFib has no dev_ids or alias, so their presence
  // shows that the table was parsed and written anew, not patched as text.
  EXPECT_NE(fib.find("\"dev_id\": 5,\n      \"dev_ids\": [],\n      \"alias\": \"\",\n      \"subnet_ip\": \"0.0.0.0\""),
            std::string::npos)
      << fib;
  EXPECT_NE(fib.find("\"dev_id\": 9"), std::string::npos) << fib;
  // The comparison is exact: another order, an extra call or a merged second vorbond restart fails
  // it.
  EXPECT_EQ(d.run.Calls(), (std::vector<std::string>{"systemctl restart vorbond", "systemctl restart vorcell",
                                                     "vorifcfg apply", "systemctl restart vorbond"}));
  // The texts hold secrets: never in the log.
  EXPECT_EQ(d.run.Log().find("s3cret"), std::string::npos);

  // The same time again is refused; one second later is taken.
  d.Update(ojson::array({Cfg("vor.json", R"({"area":"jp"})")}), t);
  EXPECT_NE(d.run.Log().find("before or equal last update time"), std::string::npos);
  EXPECT_EQ(d.run.Read("/etc/vor.json"), R"({"area":"us","role":"device"})");
  d.Update(ojson::array({Cfg("vor.json", R"({"area":"jp"})")}), t + 1);
  EXPECT_EQ(d.run.Read("/etc/vor.json"), R"({"area":"jp"})");
  // Calls accumulate from the start of the agent, so four means that the later updates added none.
  EXPECT_EQ(d.run.Calls().size(), 4u) << "vor.json restarts nothing";
}

TEST(VoragentConfig, ABadUpdateChangesNothingAndIsReportedAsFailed) {
  Device d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  struct Case {
    std::string name;
    ojson content;
    std::string path;
  };
  // In turn: text that does not parse, a dev_id of the wrong type, an empty peer list sent as an
  // object, and an empty text.
  const Case bad[] = {
      {"vorbond.json", "{not json", "/etc/vorbond.json"},
      {"vorbond.json", R"({"tunnel_peers":[{"dev_id":"five"}]})", "/etc/vorbond.json"},
      {"vorbond.json", ojson{{"tunnel_peers", ojson::array()}}, "/etc/vorbond.json"},
      {"vor.json", "", "/etc/vor.json"},
  };
  int64_t t = 1800000000;
  for (const auto& c : bad) {
    std::string before = d.run.Read(c.path);
    // The time moves on for each case, 1800000001 to 1800000004. With a repeated time the update
    // would be refused for its age and its content never judged.
    d.Update(ojson::array({Cfg(c.name, c.content)}), ++t);
    EXPECT_EQ(d.run.Read(c.path), before) << c.content.dump();
  }
  size_t failed = 0;
  std::string log = d.run.Log();
  for (size_t p = 0; (p = log.find("update vorbond.json failed,", p)) != std::string::npos; ++p) ++failed;
  EXPECT_EQ(failed, 3u) << log;
  EXPECT_NE(log.find("update vor.json failed,"), std::string::npos);
  // No restart and an unchanged forwarding table show that a rejected vorbond.json has no side
  // effects either.
  EXPECT_TRUE(d.run.Calls().empty());
  EXPECT_EQ(d.run.Read("/var/vor/fib.json"), kFib);
  // A failed file does not keep its update from finishing: four cases, four lines.
  EXPECT_EQ(d.Finished(), 4u);
  // An empty list writes nothing and still advances the time.
  d.Update(ojson::array(), t + 1);
  EXPECT_EQ(d.Finished(), 5u);
}

}  // namespace

namespace {

// Checks the written file twice: byte for byte against what was sent, and by running the data
// plane's own checker program on it.
TEST(VoragentConfig, TheDataPlaneFileIsWrittenAsSentAndPassesTheDataPlaneChecker) {
  Device d;
  ASSERT_TRUE(d.Up()) << d.run.Log();
  d.Update(ojson::array({Cfg("vorbond.json", vortest::kCompleteVorbond)}), 1800000000);
  EXPECT_EQ(d.run.Read("/etc/vorbond.json"), vortest::kCompleteVorbond);
  vortest::TempRoot root;
  root.Write("etc/vorbond/global.json", R"({"thread_pool": {"worker_threads_num": 4}})");
  root.Write("etc/vorbond.json", d.run.Read("/etc/vorbond.json"));
  // Without the variable the checker is found from the test's own path: /b/voragent/test gives
  // /b/dataplane/vorbond_check_config.
  const char* bin = std::getenv("VOR_BINARY_DIR");
  std::string checker = bin ? std::string(bin) + "/dataplane/vorbond_check_config"
                            : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                  "dataplane/vorbond_check_config").string();
  vor::ProcOptions opt;
  opt.env = {"VORBOND_CHECK_CONFIG_ROOT=" + root.dir()};
  auto r = vor::proc_run({checker, root.Path("etc/vorbond.json")}, opt);
  EXPECT_EQ(r.out, "valid config\n") << checker << " " << r.error;
  // The comma after the 1 keeps ids such as 10 or 12 from matching.
  EXPECT_NE(d.run.Read("/var/vor/fib.json").find("\"dev_id\": 1,"), std::string::npos);
}

}  // namespace
