// The built vortopo in a private mount namespace whose /etc and /var are overlays filled by
// the test: start-up refusals, then a run that answers on its port and ends cleanly on
// SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>

#include "brokerfix/broker_fixture.h"
#include "common/process.h"
#include "tempfix/mount_ns.h"
#include "tempfix/temp_fixture.h"

using namespace std::chrono_literals;

namespace {

// Starts the program ($1) with /etc and /var overlays seeded from <work>/etc and <work>/var,
// asks its port ($2) for the links once it answers, stops it with SIGTERM and keeps its
// exit status in <work>/rc.
const char* kHarness = R"SH(
bin=$1; port=$2
overlay etc "$work/etc"
overlay var "$work/var"
"$bin" >"$work/stdout" 2>"$work/stderr" &
pid=$!
for i in $(seq 200); do
  kill -0 $pid 2>/dev/null || break
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.02
done
if kill -0 $pid 2>/dev/null; then
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/v1/links HTTP/1.0\r\nHost: x\r\n\r\n' >&3
  cat <&3 >"$work/answer"
  kill -TERM $pid
fi
wait $pid
echo $? >"$work/rc"
)SH";

struct Outcome {
  int rc = -1;
  std::string err, answer;
};

Outcome run(const std::string& settings, const std::string& devices, int port = vortest::FreeLoopbackPort()) {
  vortest::TempDir work;
  if (!settings.empty()) vortest::WriteText(work / "etc/vortopo.json", settings);
  if (!devices.empty()) vortest::WriteText(work / "var/vor/link_devices.json", devices);
  std::filesystem::create_directories(work / "etc");
  std::filesystem::create_directories(work / "var");
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vortopo";
  auto r = vortest::RunInMountNamespace(work.path(), kHarness, {binary, std::to_string(port)},
                                        vor::ProcOptions{.timeout = 60s, .input = "", .merge_stderr = true, .env = {}});
  EXPECT_TRUE(r.ok()) << r.describe() << r.out;
  Outcome o;
  o.rc = std::atoi(vortest::ReadText(work / "rc").c_str());
  o.err = vortest::ReadText(work / "stderr");
  o.answer = vortest::ReadText(work / "answer");
  return o;
}

TEST(VortopoCli, RefusesToStartWithoutSettingsOrWhenDisabled) {
  Outcome o = run("", R"({"devices":[]})");
  EXPECT_EQ(o.rc, 1);
  EXPECT_NE(o.err.find("open /etc/vortopo.json: no such file or directory"), std::string::npos) << o.err;

  o = run(R"({"enable":true})", "");
  EXPECT_EQ(o.rc, 1);
  EXPECT_NE(o.err.find("open /var/vor/link_devices.json"), std::string::npos) << o.err;

  o = run(R"({"enable":true})", R"({"devices":"x"})");
  EXPECT_EQ(o.rc, 1);

  o = run(R"({"enable":false})", R"({"devices":[]})");
  EXPECT_EQ(o.rc, 1);
  EXPECT_NE(o.err.find("enable:false,exit..."), std::string::npos) << o.err;
}

TEST(VortopoCli, ServesOnItsPortAndEndsOnSigterm) {
  // The port comes from the settings; the harness connects to the same one.
  int port = vortest::FreeLoopbackPort();
  Outcome o = run(R"({"enable":true,"logLevel":4,"listenPort":)" + std::to_string(port) + "}", R"({"devices":[]})", port);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.answer.rfind("HTTP/1.1 200", 0), 0u) << o.answer;
  EXPECT_NE(o.answer.find("\r\n\r\n{\"links\":[]}"), std::string::npos) << o.answer;
  EXPECT_NE(o.err.find("Version: 0.0.1-1"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("listen on localhost:" + std::to_string(port)), std::string::npos) << o.err;
}

}  // namespace
