// voragent: the device's cloud management agent.  It talks only to the device's own MQTT
// broker; the broker's bridge carries its topics to the management cloud and back.
//
//   voragent::Settings s;
//   if (auto e = voragent::Init("/etc/voragent.json", s)) return 1;
//   voragent::Agent agent(s);
//   auto [root, cancel] = zu::Context::Background().WithCancel();
//   voragent::TaskGroup tasks;
//   tasks.Go([&] { agent.Run(root, tasks); });
//   ... cancel(); tasks.Wait();
//
// Every interval of the agent (connection tick, reports, guard times, boot retries) is
// measured on its Clock: the steady clock, or, when the settings name a clock file, the
// number of seconds written in that file (tests drive time with it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zucore/chan.h"
#include "zucore/context.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zumqtt/zumqtt.h"
#include "zunetspeed/zunetspeed.h"
#include "zuprotocol/zuprotocol.h"

namespace voragent {

inline constexpr const char* kVersion = "1.2.1-1";
inline constexpr const char* kSettingsPath = "/etc/voragent.json";

// Start-up settings (/etc/voragent.json), read once.
struct Settings {
  unsigned logLevel = 0;                  // "logLevel": 0 panic .. 6 trace
  std::string mqttPassword = "pakwefo";   // "mqttPassword": the broker account "voragent"; never logged
  std::string mqttHost = "127.0.0.1";     // "mqttHost"
  int mqttPort = 1883;                    // "mqttPort"
  std::string clockFile;                  // "clockFile": tests only (see the header comment)
};

// Reads and decodes the settings file; an error names the file and the fault.
zu::Error Init(const std::string& path, Settings& out);

// The agent's time source for intervals.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::milliseconds Now() const = 0;
  // Sleeps until Now() >= t; false when `ctx` ended first.
  bool SleepUntil(const zu::Context& ctx, std::chrono::milliseconds t) const;
  bool SleepFor(const zu::Context& ctx, std::chrono::milliseconds d) const { return SleepUntil(ctx, Now() + d); }
  // Sleeps until the next of the times `*next`, `*next` + period, ... that has not passed
  // yet when the previous wake-up is handled: a task that runs every period from a fixed
  // start keeps that cadence however long its work or the start of its thread takes.
  // False when `ctx` ended first.
  bool SleepEvery(const zu::Context& ctx, std::chrono::milliseconds* next, std::chrono::milliseconds period) const;

 protected:
  virtual std::chrono::milliseconds Poll() const = 0;  // how long one real wait lasts at most
};
std::unique_ptr<Clock> SteadyClock();
// Seconds (a decimal number) read from `path`; 0 while the file is missing.
std::unique_ptr<Clock> FileClock(std::string path);

// Tasks that the program waits for at shutdown (Go's WaitGroup plus the start of a task).
class TaskGroup {
 public:
  ~TaskGroup() { Wait(); }
  void Go(std::function<void()> f);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// One managed configuration file.
struct ManagedConfig {
  std::string name;                        // the name the cloud uses
  std::string path;
  std::vector<std::string> linkSoftwares;  // services restarted after a remote update
  mode_t new_mode;                         // mode of a newly created file
};
const std::vector<ManagedConfig>& ManagedConfigs();
const ManagedConfig* FindManagedConfig(const std::string& name);

// The traffic table of the traffic monitor (exposed for its unit test).
struct TrafficReading {
  std::string Ifname;
  uint64_t Upload = 0, Download = 0;
  int64_t Timestamp = 0;
};
struct TrafficStatistics {
  TrafficReading Begin, End;
  std::string IntfType;  // "wan" or "lan"
};
using TrafficTable = std::map<std::string, TrafficStatistics>;
// Takes the new counter readings into the table (a new interface enters as "lan").
void UpdateTraffic(TrafficTable& t, const std::vector<zunetspeed::Counters>& counters, int64_t now);
// Builds the report's entries for the WAN names and starts the next window.  A counter
// lower than at the window's start was reset: the window counts from zero.
std::vector<zuprotocol::Traffic> TakeTraffic(TrafficTable& t, const std::vector<std::string>& wan_names);

// The first tunnel peer's device id of a data-plane configuration text (0 without peers).
zu::Error GetDevIDFromVorbondJson(const std::string& text, uint32_t& id);

class Agent {
 public:
  explicit Agent(Settings s, std::unique_ptr<Clock> clock = nullptr);
  ~Agent();

  // The main loop; returns when `root` is cancelled.
  void Run(zu::Context root, TaskGroup& tasks);

  // Encodes and publishes one message when connected (logged without secrets: `log_body`
  // replaces the body in the debug line when given).
  void pub(const std::string& topic, int qos, bool retained, const zuprotocol::MsgType& t,
           const zuprotocol::Message& m, const zuprotocol::ojson* log_body = nullptr);
  // Runs one fixed command line through bash under a 45 s limit; logs the outcome.
  zu::Error apply(const std::string& line);

  // Handlers of received messages (the MQTT client's delivery thread); `qos` is the QoS at
  // which the message was delivered, which a command's reply takes.
  void connectionStateHandle(const std::string& topic, const std::string& payload, int qos);
  void pnBootReplyHandle(const std::string& topic, const std::string& payload, int qos);
  void pcHelloHandle(const std::string& topic, const std::string& payload, int qos);
  void pcDeviceDisableHandle(const std::string& topic, const std::string& payload, int qos);
  void pcDeviceEnableHandle(const std::string& topic, const std::string& payload, int qos);
  void pcDeviceRebootHandle(const std::string& topic, const std::string& payload, int qos);
  void pcDeviceResetHandle(const std::string& topic, const std::string& payload, int qos);
  void pcSoftwareUpdateHandle(const std::string& topic, const std::string& payload, int qos);
  void pcConfigUpdateHandle(const std::string& topic, const std::string& payload, int qos);

  // Boot handshake and reports.
  void pnDeviceBoot();
  void prLogSystemInit();
  void prLogSoftwareUpdate();
  // Every 10 s from `since` (when the boot reply was handled).
  void ReportConfig(zu::Context ctx, std::chrono::milliseconds since);
  void NotifyAndReportConfigMd5(zu::Context ctx, std::chrono::milliseconds since);
  std::vector<zuprotocol::SoftwareVersion> getSoftwareVersion();

  // Metrics.
  // `due`: the clock time the report was due; the load is measured up to one second later.
  void prDeviceRealtime(std::optional<std::chrono::milliseconds> due = std::nullopt);
  std::vector<zuprotocol::Attach> getAttachs();
  std::vector<std::string> getWanIfnamesByType(const std::string& kind);
  std::vector<zuprotocol::Intf> getWanIntfsInfo();
  void speedMonitor(zu::Context ctx, TaskGroup& tasks);
  // Windows of 120 s from `start` (the agent's clock).
  void TrafficMonitor(zu::Context ctx, std::chrono::milliseconds start);

  const std::string& ProcessUuid() const { return uuid_; }

 private:
  using Handler = void (Agent::*)(const std::string&, const std::string&, int);
  void initMQTT();
  std::string bootCmd() const;
  void prLog(const std::string& path, const zuprotocol::MsgType& t, const std::string& topic,
             const std::string& cmd, const std::string& message);
  zuprotocol::Message head(const std::string& cmd, bool process_uuid) const;
  // Common steps of the command handlers: decode, check cmd; then `act` fills the reply.
  void command(std::mutex& lock, const std::string& topic, const std::string& payload, int qos, const zuprotocol::MsgType& in,
               const zuprotocol::MsgType& out, const std::string& want_cmd, const std::string& reply_topic,
               const std::function<void(const zuprotocol::Message&, zuprotocol::ojson&)>& act, bool nl_log = false);
  zu::Error download(const std::string& url, std::string& body, std::string& info);

  Settings settings_;
  std::unique_ptr<Clock> clock_;
  std::string uuid_;
  std::string role_;
  std::string dev_id_;
  std::unique_ptr<zumqtt::Client> client_;
  bool started_ = false;
  zu::Context root_ = zu::Context::Background();
  TaskGroup* tasks_ = nullptr;

  // Boot handshake.
  std::atomic<bool> boot_ran_{false};
  std::mutex boot_mu_;
  int last_code_ = -1;
  std::optional<std::pair<zu::Context, zu::Context::CancelFunc>> report_ctx_;
  bool report_started_ = false;  // a report task runs under report_ctx_
  int retry_delay_s_ = 10;

  // Command handlers.
  std::mutex hello_mu_, disable_mu_, enable_mu_, reboot_mu_, reset_mu_, update_mu_, config_mu_;
  std::optional<std::chrono::milliseconds> last_reset_, last_download_;
  std::optional<int64_t> last_update_time_;

  // Metrics.
  zu::Chan<zunetspeed::NetSpeed> samples_{20};
  std::mutex newest_mu_;
  std::map<std::string, zunetspeed::NetSpeed> newest_;
};

}  // namespace voragent
