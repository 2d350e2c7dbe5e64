// Start-up settings, the agent's clock and task group, the MQTT client, pub, apply and Run.
#include "voragent/agent.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "zucfgvor/zucfgvor.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace voragent {

using namespace std::chrono_literals;
using zuprotocol::ojson;

// ---- settings ----

void from_json(const ojson& j, Settings& s) {
  // Maps the JSON keys to the fields of Settings; Init reaches this through zu::JsonDecode. A new
  // setting needs a line here as well as its field.
  zu::JsonField(j, "logLevel", s.logLevel);
  zu::JsonField(j, "mqttPassword", s.mqttPassword);
  zu::JsonField(j, "mqttHost", s.mqttHost);
  zu::JsonField(j, "mqttPort", s.mqttPort);
  zu::JsonField(j, "clockFile", s.clockFile);
}

// Reads, parses, checks for an object and decodes, each step only if the one before succeeded. The
// first error is logged and returned.
zu::Error Init(const std::string& path, Settings& out) {
  std::string text;
  if (auto e = zu::ReadFile(path, text)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  ojson j;
  zu::Error e = zu::JsonParse(text, j);
  if (!e && !j.is_object()) e = zu::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type zucfg.Config", zu::ErrKind::Invalid);
  if (!e) {
    Settings s;
    e = zu::JsonDecode(j, s);
    // Decoding goes into a local Settings, so a failure part-way leaves the caller's `out` as it
    // was.
    if (!e) out = s;
  }
  if (e) ZLOG_ERROR("{}", e);
  return e;
}

// ---- clock ----

bool Clock::SleepUntil(const zu::Context& ctx, std::chrono::milliseconds t) const {
  while (true) {
    // Cancellation is tested before the time, so an ended context gives false even when t has
    // already passed.
    if (ctx.Done()) return false;
    auto now = Now();
    if (now >= t) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
    // The clock is read again after each wait, because a file clock does not advance with real
    // time; `left` is only an upper estimate.
    if (ctx.Wait(std::min(left, Poll()))) return false;
  }
}

bool Clock::SleepEvery(const zu::Context& ctx, std::chrono::milliseconds* next, std::chrono::milliseconds period) const {
  if (!SleepUntil(ctx, *next)) return false;
  // Moves *next past the present, so missed times are skipped and not made up. With *next at 10 s,
  // a period of 10 s and a wake-up at 31 s, it becomes 40 s: one run for the three times, and the
  // cadence stays on multiples of ten.
  const auto now = Now();
  while (*next <= now) *next += period;
  return true;
}

namespace {

class Steady : public Clock {
 public:
  std::chrono::milliseconds Now() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }

 protected:
  // Real waits and this clock advance together, so one long wait serves; a longer sleep just goes
  // round the loop again.
  std::chrono::milliseconds Poll() const override { return 24h; }
};

class FromFile : public Clock {
 public:
  explicit FromFile(std::string path) : path_(std::move(path)) {}
  std::chrono::milliseconds Now() const override {
    std::ifstream f(path_);
    double s = 0;
    // A missing, unreadable, negative or non-finite value counts as time 0, so sleepers keep
    // waiting. The finite check also matters for the cast below, which is undefined for infinity
    // or NaN. A file holding 12.5 gives 12500 ms.
    if (!(f >> s) || !std::isfinite(s) || s < 0) return 0ms;
    return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
  }

 protected:
  // The file can change at any moment, so a sleeper looks at it about every 10 ms.
  std::chrono::milliseconds Poll() const override { return 10ms; }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<Clock> SteadyClock() { return std::make_unique<Steady>(); }
std::unique_ptr<Clock> FileClock(std::string path) { return std::make_unique<FromFile>(std::move(path)); }

// ---- task group ----

void TaskGroup::Go(std::function<void()> f) {
  {
    // Counted before the thread exists, so a Wait that follows Go cannot miss the task. A running
    // task may add others: its own count keeps the total above zero until they are counted.
    std::lock_guard<std::mutex> l(mu_);
    ++running_;
  }
  std::thread([this, f = std::move(f)] {
    f();
    // The notification is sent with the mutex held, so Wait cannot return, and the group cannot be
    // destroyed, while this detached thread is still using cv_.
    std::lock_guard<std::mutex> l(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return running_ == 0; });
}

// ---- managed configuration table ----

const std::vector<ManagedConfig>& ManagedConfigs() {
  // vorifcfg.json and vorcell.json hold pass phrases and APN passwords: owner only.
  static const std::vector<ManagedConfig> table = {
      {"vor.json", "/etc/vor.json", {}, 0644},
      {"vorcell.json", "/etc/vorcell.json", {"vorcell"}, 0600},
      {"vorifcfg.json", "/etc/vorifcfg/vorifcfg.json", {"vorifcfg"}, 0600},
      {"vorbond.json", "/etc/vorbond.json", {"vorbond"}, 0644},
      {"firewall.json", "/var/vor/firewall.json", {"vorbond"}, 0644},
  };
  return table;
}

// Exact match on the cloud's name, nullptr if unknown. The table is static, so the pointer stays
// valid for the life of the program.
const ManagedConfig* FindManagedConfig(const std::string& name) {
  for (const auto& c : ManagedConfigs())
    if (c.name == name) return &c;
  return nullptr;
}

// ---- agent ----

Agent::Agent(Settings s, std::unique_ptr<Clock> clock) : settings_(std::move(s)), clock_(std::move(clock)) {
  // A clock passed in wins over the settings. The path is taken from settings_, which is declared
  // before clock_ and already filled, because `s` has been moved from.
  if (!clock_) clock_ = settings_.clockFile.empty() ? SteadyClock() : FileClock(settings_.clockFile);
}

Agent::~Agent() {
  // Stopped here, while all members still exist. client_ is declared before the mutexes and report
  // state that its handlers use, so its own destructor would run after theirs.
  if (client_) client_->Stop();
}

zuprotocol::Message Agent::head(const std::string& cmd, bool process_uuid) const {
  zuprotocol::Message m{zuprotocol::NewHead("voragent", cmd), false, ojson()};
  // The process uuid is what pnBootReplyHandle compares a reply with. Without the flag the head
  // keeps what NewHead put there.
  if (process_uuid) m.head.Uuid = uuid_;
  return m;
}

// Used both to send the boot message and to check its reply, so the two agree. Every role but
// "aggserv" boots as a device.
std::string Agent::bootCmd() const { return role_ == "aggserv" ? "agg_boot" : "dev_boot"; }

void Agent::pub(const std::string& topic, int qos, bool retained, const zuprotocol::MsgType& t,
                const zuprotocol::Message& m, const ojson* log_body) {
  // Nothing is queued while disconnected: the message is dropped and the caller is not told.
  // client_ is null until initMQTT has run.
  if (!client_ || !client_->Connected()) {
    ZLOG_WARN("mqtt is not connected");
    return;
  }
  std::string payload;
  try {
    payload = zuprotocol::Marshal(t, m);
  } catch (const std::exception& ex) {
    ZLOG_ERROR("marshal {}", ex.what());
    return;
  }
  if (auto e = client_->Publish(topic, payload, qos, retained)) ZLOG_WARN("publish {}: {}", topic, e);
  ZLOG_DEBUG("{} {}", topic, log_body ? zuprotocol::Marshal(t, zuprotocol::Message{m.head, m.is_server, *log_body}) : payload);
}

zu::Error Agent::apply(const std::string& line) {
  auto r = zu::RunShell(line, zu::RunOptions{}.Limit(45s).Combined());
  if (r.err) {
    ZLOG_INFO("{} -> {}[{}]", line, r.err, zu::Quote(r.out));
    return r.err;
  }
  ZLOG_INFO("{}", r.out);
  return {};
}

void Agent::initMQTT() {
  zumqtt::Options o;
  o.host = settings_.mqttHost;
  o.port = settings_.mqttPort;
  o.client_id = "voragent";
  o.username = "voragent";
  o.password = settings_.mqttPassword;
  o.keepalive_s = 30;
  o.connect_wait = 30s;
  o.retry = 3s;
  client_ = std::make_unique<zumqtt::Client>(o);
  struct Sub {
    std::string topic;
    int qos;
    Handler h;
  };
  const Sub subs[] = {
      {zuprotocol::TNbootReply(), 2, &Agent::pnBootReplyHandle},
      {zuprotocol::TMconnectionState(), 1, &Agent::connectionStateHandle},
      {zuprotocol::TChello(), 2, &Agent::pcHelloHandle},
      {zuprotocol::TCdeviceDisable(), 2, &Agent::pcDeviceDisableHandle},
      {zuprotocol::TCdeviceEnable(), 2, &Agent::pcDeviceEnableHandle},
      {zuprotocol::TCdeviceReboot(), 2, &Agent::pcDeviceRebootHandle},
      {zuprotocol::TCdeviceReset(), 2, &Agent::pcDeviceResetHandle},
      {zuprotocol::TCsoftwareUpdate(), 2, &Agent::pcSoftwareUpdateHandle},
      {zuprotocol::TCconfigUpdate(), 2, &Agent::pcConfigUpdateHandle},
  };
  for (const auto& s : subs) {
    Handler h = s.h;
    // The member pointer is captured by value because `subs` is gone once this function returns.
    // The handlers are registered before Run first calls Start, so no message can arrive ahead of
    // them.
    client_->Subscribe(s.topic, s.qos, [this, h](const zumqtt::Message& m) { (this->*h)(m.topic, m.payload, m.qos); });
  }
  client_->SetDefaultHandler([](const std::string& t, const std::string& p) {
    ZLOG_DEBUG("Received message: {} from topic: {}", p, t);
  });
  client_->SetOnConnect([] { ZLOG_INFO("Connected"); });
}

void Agent::Run(zu::Context root, TaskGroup& tasks) {
  // Set before the client exists, as the boot reply handler derives its contexts from root_ and
  // starts its tasks on tasks_.
  root_ = root;
  tasks_ = &tasks;
  zucfgvor::Vor vor = zucfgvor::New();
  auto unload = zu::Defer([&] { vor.Unload(); });
  if (auto e = vor.Load(zucfgvor::LoadForm::Reduced)) {
    ZLOG_ERROR("{}", e);
    return;
  }
  uuid_ = zuprotocol::NewUUID();
  ZLOG_INFO("set uuid: {}\n", uuid_);
  dev_id_ = vor.GetDevID();
  if (auto e = zuprotocol::SetDevId(dev_id_)) {
    // A device id that would add topic levels or wildcards cannot name our topics.
    ZLOG_ERROR("{}", e);
    return;
  }
  ZLOG_INFO("set device id: {}\n", dev_id_);
  role_ = vor.GetRole();
  zuprotocol::SetRole(role_);
  ZLOG_INFO("set role: {}\n", role_);
  // Must follow the uuid, device id and role: the topics are named with the device id, and the
  // handlers compare replies against uuid_ and role_.
  initMQTT();

  // Every period of the agent counts from here.
  const auto start = clock_->Now();
  tasks.Go([this, root, &tasks] { speedMonitor(root, tasks); });
  tasks.Go([this, root, start] { TrafficMonitor(root, start); });

  auto next_conn = start + 3s;
  auto next_rt = start + 10s;
  ZLOG_DEBUG("tickers started");
  while (true) {
    if (!clock_->SleepUntil(root, std::min(next_conn, next_rt))) break;
    auto now = clock_->Now();
    if (now >= next_rt) {
      // The planned time is kept before next_rt moves on. If the loop wakes at 35 s for the report
      // due at 10 s, it passes 10 s and schedules 40 s.
      auto due = next_rt;
      while (next_rt <= now) next_rt += 10s;
      prDeviceRealtime(due);
    }
    if (now >= next_conn) {
      while (next_conn <= now) next_conn += 3s;
      // The realtime report is handled above this block, so this `continue` cannot skip it when
      // both fall due together, as at 30 s.
      if (client_->Connected()) continue;
      ZLOG_INFO("connecting {}:{}", settings_.mqttHost, settings_.mqttPort);
      // Start is called once, on the first tick that finds no connection; later ticks only log
      // that the broker is still away.
      if (!started_) {
        started_ = true;
        if (auto e = client_->Start()) ZLOG_ERROR("{}", e);
      } else {
        ZLOG_ERROR("not connected to {}:{}", settings_.mqttHost, settings_.mqttPort);
      }
    }
  }
  ZLOG_INFO("get stop signal");
  ZLOG_INFO("stop");
}

}  // namespace voragent
