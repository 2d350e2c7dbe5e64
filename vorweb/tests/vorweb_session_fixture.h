// The vorweb program as built, in a private mount namespace: /etc and /var are overlays
// whose upper layers the test fills before the start and reads back through
// /proc/<pid>/root while the program runs.  A real mosquitto broker on loopback, stand-in
// systemctl first on PATH, HTTP on a free loopback port.  Needs root (mount namespace).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "brokerfix/broker_fixture.h"
#include "program_run.h"
#include "common/process.h"
#include "dpconf/complete_vorbond.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvor/zucfgvor.h"
#include "zucore/json.h"
#include "zujwt/zujwt.h"

extern char** environ;

namespace vorwebtest {

using zu::ojson;

// Goes into the program's settings and into this process's signer, so a test can make tokens that
// the program accepts as its own and can parse those it issues.
constexpr char kJwtKey[] = "session-test-key";

const char kFib[] = R"({"routes": [
  {"type": "DEV", "dev_id": 3, "subnet_ip": "0.0.0.0", "netmask_len": 0},
  {"type": "DEV", "dev_id": 5, "alias": "office", "subnet_ip": "192.168.10.0", "netmask_len": 24}
]})";

// Mounts the overlays, then becomes the program (same process id).
const char kHarness[] = R"SH(
set -eu
work=$1; bin=$2
mnt=$work/mnt
mount -t tmpfs tmpfs "$mnt"
for d in etc var; do
  mkdir -p "$mnt/$d-up" "$mnt/$d-wk"
  cp -a "$work/$d-in/." "$mnt/$d-up/"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$mnt/$d-up,workdir=$mnt/$d-wk" "/$d"
done
# The iptables tools of the network record are stand-ins too; service control pipes
# under /run stay private.
mount -t tmpfs tmpfs /opt
cp -a "$work/opt-in/." /opt/
mount -t tmpfs tmpfs /run
# Installed templates the test provides.
if [ -d "$work/doc-in" ]; then
  mount -t tmpfs tmpfs /usr/share/doc
  cp -a "$work/doc-in/." /usr/share/doc/
fi
cd /
exec "$bin"
)SH";

// Made absolute because the harness changes to / before it starts the program, where a relative
// path would no longer lead to the build.
std::string binDir() {
  const char* b = std::getenv("VOR_BINARY_DIR");
  return std::filesystem::absolute(b ? b : ".").string();
}

// A test writes its files with Settings and Identity, then calls Start, which copies them into the
// overlays; a file written to the input directories after that does not reach the program. From
// then on the test talks to it through Req and looks at its effects through File and Calls.
class VorwebSession : public ::testing::Test {
 protected:
  vortest::TempDir work;
  vortest::MosquittoBroker broker;
  int port = 0;
  // unshare, bash and the program replace one another by exec, so this one id serves for signals,
  // for waitpid and for /proc/<pid>/root.
  pid_t pid = -1;
  bool distinct = true;  // change requests get distinct URLs
  int seq = 0;
  // The model and device id reach the program through its environment, so a test has to change
  // them before Start.
  std::string model = "BALTO-X", devid = "00AB", role = "device", area = "eu";

  void SetUp() override {
    ASSERT_TRUE(broker.Start()) << broker.error();
    // Chosen here because the settings file and the test's own clients must agree on it before the
    // program runs.
    port = vortest::FreeLoopbackPort();
    std::filesystem::create_directories(work / "mnt");
    // The call is logged before the sleep, so a test that creates the "slow" file can see from the
    // log that the program is inside the restart, and has about two seconds to act. "is-enabled"
    // has to print a word because its output is an answer, not just its exit status.
    vortest::WriteText(work / "bin/systemctl",
                       "#!/bin/bash\necho \"systemctl $*\" >> '" + work.path() + "/calls'\n"
                       "case \"$1\" in is-enabled) echo enabled;; restart) [ -e '" + work.path() +
                           "/slow' ] && sleep 2;; esac\nexit 0\n",
                       0755);
    // The network tools the settings run: stand-ins that record their calls.
    const std::string record = "#!/bin/bash\necho \"$(basename \"$0\") $*\" >> '" + work.path() + "/calls'\nexit 0\n";
    for (const char* tool : {"netplan", "ip", "ethtool", "brctl", "wpa_cli", "resolvectl", "sync"})
      vortest::WriteText(work / (std::string("bin/") + tool), record, 0755);
    // These go to a tree of their own because the harness mounts an empty /opt and copies them in;
    // PATH does not lead to them.
    for (const char* tool : {"sbin/iptables", "sbin/iptables-save", "sbin/iptables-restore", "bin/conntrack"})
      vortest::WriteText(work / (std::string("opt-in/vordeps/") + tool), record, 0755);
    vortest::WriteText(work / "var-in/vor/fib.json", kFib);
    vortest::WriteText(work / "etc-in/vorbond.json", vortest::kCompleteVorbond);
    // Belongs to the checker's own configuration root, which CheckerAccepts names; it is not
    // placed in the program's /etc.
    vortest::WriteText(work / "checker/etc/vorbond/global.json", R"({"thread_pool": {"worker_threads_num": 4}})");
    zujwt::SetSigningKey(kJwtKey);
  }

  void TearDown() override { Stop(); }

  void Settings(const std::string& extra = "") {
    ojson cfg = {{"logLevel", 5}, {"listen", "127.0.0.1:" + std::to_string(port)},
                 {"mqttBroker", "127.0.0.1:" + std::to_string(broker.port())}, {"jwtKey", kJwtKey}};
    std::string text = zu::JsonWrite(cfg);
    // `extra` is a list of members without braces. The closing brace is cut off and put back after
    // it: {"a":1} with "b":2 becomes {"a":1,"b":2}.
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    vortest::WriteText(work / "etc-in/vorweb.json", text, 0600);
  }
  void Identity(const std::string& json) { vortest::WriteText(work / "etc-in/vor.json", json); }

  // Its ASSERTs leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the
  // test as well.
  void Start() {
    // Private propagation keeps the harness's mounts from reaching the host. After the script
    // text, "harness" becomes $0, the work directory $1 and the program $2.
    std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", "bash", "-c", kHarness,
                                     "harness", work.path(), binDir() + "/vorweb/vorweb"};
    std::vector<std::string> env = {"PATH=" + work.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "MODEL=" + model,
                                    "DEVID=" + devid};
    pid = vorwebtest::SpawnLogged(args, env, work / "stdout", work / "stderr");
    ASSERT_GT(pid, 0);
    // Up when it answers.
    for (int i = 0; i < 500; ++i) {
      httplib::Client c("127.0.0.1", port);
      // The logo route needs no token, so any answer to it means the server is up.
      if (auto r = c.Get("/api/v1/logo")) return;
      int st;
      // With WNOHANG, 0 means the process still runs. Any other value means an early end, and the
      // test fails at once with the log instead of using up all 500 tries.
      ASSERT_EQ(waitpid(pid, &st, WNOHANG), 0) << "vorweb ended at start:\n" << Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "vorweb did not answer:\n" << Log();
  }

  // Sends SIGTERM and gives the exit status (-1: did not end by itself).
  int Stop() { return vorwebtest::StopProgram(pid); }

  std::string Log() const { return vortest::ReadText(work / "stdout") + vortest::ReadText(work / "stderr"); }
  // A file as the program sees it.
  std::string File(const std::string& path) const {
    // Works only while the program runs: its mount namespace is reached through its /proc entry,
    // which goes away with the process.
    return vortest::ReadText("/proc/" + std::to_string(pid) + "/root" + path);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(vortest::ReadText(work / "calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  struct Answer {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    // A parse error is dropped here, so a body that is not JSON shows up as a failed comparison in
    // the test.
    ojson json() const {
      ojson j;
      (void)zu::JsonParse(body, j);
      return j;
    }
  };
  // Sends one request on its own connection. `token` is sent with the "Bearer " prefix, while
  // `auth_header` goes out unchanged, for tests of other spellings of the scheme.
  Answer Req(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::string& auth_header = "") {
    httplib::Client c("127.0.0.1", port);
    // Leaves ample room for the two seconds a slowed restart holds the answer back.
    c.set_read_timeout(30, 0);
    std::string target = path;
    // The limiter refuses a repeated change within a second: each change request gets a
    // query of its own unless the test looks at the limiter.
    if ((method == "POST" || method == "PUT") && distinct)
      target += (path.find('?') == std::string::npos ? "?u=" : "&u=") + std::to_string(++seq);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (!auth_header.empty()) h.emplace("Authorization", auth_header);
    // The changed URL is used for POST and PUT alone. A method other than POST, PUT or OPTIONS is
    // sent as GET.
    auto send = [&]() -> httplib::Result {
      if (method == "POST") return c.Post(target, h, body, "application/json");
      if (method == "PUT") return c.Put(target, h, body, "application/json");
      if (method == "OPTIONS") return c.Options(path, h);
      return c.Get(path, h);
    };
    httplib::Result r = send();
    Answer a;
    if (!r) {
      // Records the failure without leaving the test, since an ASSERT cannot be used in a function
      // that returns a value; the caller gets status 0.
      ADD_FAILURE() << method << " " << path << ": no answer";
      return a;
    }
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    return a;
  }
  // Pass `want` to expect a refusal. The token is empty unless the status was 200, so a failed
  // login does not try to read one from an error body.
  std::string Login(const std::string& user, const std::string& pass, int want = 200) {
    auto a = Req("POST", "/api/v1/auth/login", zu::JsonWrite(ojson{{"username", user}, {"password", pass}}));
    EXPECT_EQ(a.status, want) << a.body;
    return a.status == 200 ? a.json()["access_token"].get<std::string>() : "";
  }
  // The data plane's own checker on the file as written.
  bool CheckerAccepts(const std::string& path, std::string* out) {
    vor::ProcOptions opt;
    // Points the checker at the prepared configuration root instead of the machine's own.
    opt.env = {"VORBOND_CHECK_CONFIG_ROOT=" + work.path() + "/checker"};
    auto r = vor::proc_run({binDir() + "/dataplane/vorbond_check_config", "/proc/" + std::to_string(pid) + "/root" + path}, opt);
    *out = r.out + r.err;
    // Both the exit status and the exact output must match, so a warning beside the verdict counts
    // as a refusal. `out` holds both streams for the failure message.
    return r.ok() && r.out == "valid config\n";
  }
};

}  // namespace vorwebtest
