#include "agent_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "zuprotocol/zuprotocol.h"

extern char** environ;

namespace voragent_test {

using namespace std::chrono_literals;

// The namespace set-up; ends by replacing itself with the agent (same pid).
static const char* kHarness = R"SH(
set -eu
work=$1; bin=$2
mount -t tmpfs tmpfs /mnt
mkdir -p /mnt/work /mnt/etc-up /mnt/etc-wk /mnt/var-up /mnt/var-wk
mount --bind "$work" /mnt/work
cp "$bin" /mnt/voragent
cp -a "$work/etc/." /mnt/etc-up/ 2>/dev/null || true
cp -a "$work/var/." /mnt/var-up/ 2>/dev/null || true
bound=""
for p in reboot systemctl; do
  real=$(readlink -f "$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v $p || echo /nonexistent)")
  if [ -e "$real" ] && [ -e "$work/bin/$p" ]; then
    case " $bound " in *" $real "*) ;; *) mount --bind "$work/bin/$p" "$real"; bound="$bound $real";; esac
  fi
done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=/mnt/etc-up,workdir=/mnt/etc-wk" /etc
mount -t overlay overlay -o "lowerdir=/var,upperdir=/mnt/var-up,workdir=/mnt/var-wk" /var
mount -t tmpfs tmpfs /tmp
export PATH=/mnt/work/bin:/usr/sbin:/usr/bin:/sbin:/bin
exec /mnt/voragent
)SH";

// ---- cloud ----

Cloud::Cloud(int port) {
  zumqtt::Options o;
  o.port = port;
  o.client_id = "cloud-test";
  o.connect_wait = 10s;
  o.retry = 200ms;
  c_ = std::make_unique<zumqtt::Client>(o);
  c_->Subscribe("local/#", 2, [this](const zumqtt::Message& in) {
    Msg m{in.topic, in.payload, zu::ojson(), in.qos};
    zu::ojson j;
    if (!zu::JsonParse(in.payload, j)) m.json = j;
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(m));
    cv_.notify_all();
  });
  (void)c_->Start();
}

Cloud::~Cloud() { c_->Stop(); }

std::vector<Msg> Cloud::On(const std::string& topic) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Msg> out;
  for (const auto& m : seen_)
    if (m.topic == topic) out.push_back(m);
  return out;
}

bool Cloud::WaitFor(const std::string& topic, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Messages that came before the call count too, so a reply that arrives between Publish and
  // WaitFor is not missed. For a further message the caller passes the old count plus one.
  return cv_.wait_for(l, limit, [&] {
    size_t k = 0;
    for (const auto& m : seen_) k += m.topic == topic;
    return k >= n;
  });
}

void Cloud::Publish(const std::string& topic, const std::string& payload, int qos) {
  (void)c_->Publish(topic, payload, qos, false);
}

void Cloud::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  seen_.clear();
}

// ---- agent ----

AgentRun::AgentRun() {
  std::filesystem::create_directories(work_ / "bin");
  std::filesystem::create_directories(work_ / "etc");
  std::filesystem::create_directories(work_ / "var");
  vortest::WriteText(work_ / "calls", "");
  // Stand-ins for everything that would change the machine.
  for (const char* p : {"reboot", "systemctl", "vorinit", "vorsinit", "vorifcfg"}) StandIn(p);
}

AgentRun::~AgentRun() {
  // The agent stops first and the broker second, so the log read below also holds what the agent
  // wrote during its shutdown.
  if (pid_ > 0) Stop();
  broker_.Stop();
  // The agent under the sanitizers reports into its log.
  std::string log = Log();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

void AgentRun::File(const std::string& rel, const std::string& text, mode_t mode) {
  vortest::WriteText(work_ / rel, text, mode);
}

void AgentRun::StandIn(const std::string& name, const std::string& body) {
  vortest::WriteText(work_ / ("bin/" + name),
                     "#!/bin/bash\necho \"" + name + " $*\" >> /mnt/work/calls\n" + body + "\n", 0755);
}

bool AgentRun::Start(const std::vector<std::string>& env, const std::string& settings) {
  // A port other than 0 means the broker already runs: a test that needs the port in its own
  // settings starts it beforehand.
  if (broker_.port() == 0 && !broker_.Start()) return false;
  File("etc/voragent.json", settings.empty() ? "{\"logLevel\":6,\"mqttPort\":" + std::to_string(broker_.port()) +
                                                   ",\"clockFile\":\"/mnt/work/clock\"}"
                                             : settings);
  // Written before the spawn, so the clock file is there when the agent first looks for it.
  Advance(clock_);
  std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "voragent";
  std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", "bash", "-c", kHarness,
                                   "harness", work_.path(), bin};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  // These three are dropped so that a value in the tester's shell cannot reach the agent; only env
  // can set them.
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("DEVID=", 0) == 0 || s.rfind("SIMTOT=", 0) == 0 || s.rfind("MODEL=", 0) == 0) continue;
    envs.push_back(s);
  }
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = work_ / "stderr";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both streams are opened separately on one file. O_APPEND puts each write at the end, so they
  // do not overwrite each other and a second Start keeps the earlier log.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // unshare runs without --fork and the script ends in exec, so pid_ stays the agent's own pid,
  // which the signals, waitpid and the /proc paths depend on.
  int rc = posix_spawnp(&pid_, "unshare", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Settings of a test's own may make the agent exit or log nothing, so only the default ones,
  // with logLevel 6, are waited for.
  return settings.empty() ? WaitLog("tickers started") : true;
}

int AgentRun::WaitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      pid_ = -1;
      // A death by signal is reported as 128 plus its number, as a shell does: SIGKILL (9) gives
      // 137. pid_ is already -1 here, so the collected pid is not signalled again.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(20ms);
  }
  return -2;
}

int AgentRun::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int st = WaitExit(15s);
  if (st == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  return st;
}

void AgentRun::Advance(double to_seconds) {
  clock_ = to_seconds;
  std::string tmp = work_ / "clock.tmp";
  {
    std::ofstream f(tmp);
    f << to_seconds << "\n";
  }
  // rename swaps the file in one step, so the agent reads the old or the new time and never a
  // half-written one.
  std::filesystem::rename(tmp, work_ / "clock");
}

bool AgentRun::Connect(Cloud& cloud) {
  Advance(clock_ < 3 ? 3 : clock_);
  if (!WaitLog("Connected")) return false;
  // A hello sent before the agent has subscribed gets no answer, so it is repeated, for at most 50
  // tries of 200 ms, about 10 s.
  for (int i = 0; i < 50; ++i) {
    cloud.Publish(T("cmd/hello", topic_class), Command("hello", zu::ojson::object()));
    if (cloud.WaitFor(T("cmd/hello/reply", topic_class), 1, 200ms)) {
      cloud.Clear();
      return true;
    }
  }
  return false;
}

std::string AgentRun::Log() const { return vortest::ReadText(work_ / "stderr"); }

bool AgentRun::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The whole log is searched each time, so text from an earlier event satisfies the wait at
    // once.
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> AgentRun::Calls() const {
  std::vector<std::string> out;
  std::ifstream f(work_ / "calls");
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

std::string AgentRun::Read(const std::string& abs) const {
  // The prefix leads into the agent's mount namespace, so its overlays and its own /tmp are seen.
  // Once the exit has been collected pid_ is -1 and no such path exists.
  return vortest::ReadText("/proc/" + std::to_string(pid_) + "/root" + abs);
}
mode_t AgentRun::Mode(const std::string& abs) const {
  return vortest::ModeOf("/proc/" + std::to_string(pid_) + "/root" + abs);
}
bool AgentRun::Exists(const std::string& abs) const {
  return vortest::Exists("/proc/" + std::to_string(pid_) + "/root" + abs);
}

std::string Command(const std::string& cmd, const zu::ojson& data, const std::string& uuid, int64_t timestamp) {
  zuprotocol::Message m{zuprotocol::NewHead("cloud", cmd, timestamp), false, data};
  if (!uuid.empty()) m.head.Uuid = uuid;
  return zuprotocol::Marshal(zuprotocol::PChello, m);
}

std::string T(const std::string& suffix, const std::string& cls) { return "local/" + cls + "/d1/" + suffix; }

}  // namespace voragent_test
