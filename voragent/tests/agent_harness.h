// Runs the built voragent in a private mount namespace against a real mosquitto broker,
// with the test playing the management cloud on that broker.
//
// Inside the namespace: /etc and /var are overlays whose upper layers the test fills
// (etc/..., var/... given to Start), /tmp is an empty tmpfs, the test's directory is seen
// as /mnt/work, and the stand-ins of <work>/bin come first on PATH (reboot and systemctl
// are also bound over the system's own programs).  The agent's clock is the file
// /mnt/work/clock, written by Advance().  Files the agent wrote are read through
// /proc/<pid>/root while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brokerfix/broker_fixture.h"
#include "tempfix/temp_fixture.h"
#include "zucore/json.h"
#include "zumqtt/zumqtt.h"

namespace voragent_test {

struct Msg {
  std::string topic, payload;
  zu::ojson json;  // null when the payload is not JSON
  int qos = 0;     // as delivered to the cloud (subscribed at QoS 2)
};

class Cloud {
 public:
  explicit Cloud(int port);
  ~Cloud();
  // Every message seen so far on `topic`.
  std::vector<Msg> On(const std::string& topic);
  // Waits (at most `limit`) until `topic` has at least `n` messages.
  bool WaitFor(const std::string& topic, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Publish(const std::string& topic, const std::string& payload, int qos = 2);
  void Clear();

 private:
  std::unique_ptr<zumqtt::Client> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> seen_;
};

class AgentRun {
 public:
  AgentRun();
  ~AgentRun();
  // Files of the namespace's /etc and /var ("etc/vor.json", "var/log/vorinit.log").
  void File(const std::string& rel, const std::string& text, mode_t mode = 0644);
  // A stand-in program: records "<name> <args>" in Calls(), then runs `body`.
  void StandIn(const std::string& name, const std::string& body = "exit 0");
  // Starts the broker (first call) and the agent; `settings` is /etc/voragent.json
  // (empty: logLevel 6, the broker's port, the clock file).
  bool Start(const std::vector<std::string>& env = {"DEVID=d1"}, const std::string& settings = "");
  // Sends SIGTERM and waits for the exit; the exit status (-1 when it had to be killed).
  int Stop();
  // Waits for the process to end by itself; its exit status.
  int WaitExit(std::chrono::milliseconds limit);
  // Sets the agent's clock (seconds).
  void Advance(double to_seconds);
  double Now() const { return clock_; }
  // Advances to 3 s and waits until the agent answers hello.
  bool Connect(Cloud& cloud);
  std::string Log() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> Calls() const;
  // A file as the agent sees it.
  std::string Read(const std::string& abs_path) const;
  mode_t Mode(const std::string& abs_path) const;
  bool Exists(const std::string& abs_path) const;
  vortest::MosquittoBroker& broker() { return broker_; }
  const std::string& work() const { return work_.path(); }
  std::string topic_class = "devid";  // "aggid" for role "aggserv"
  pid_t pid() const { return pid_; }

 private:
  vortest::TempDir work_;
  vortest::MosquittoBroker broker_;
  pid_t pid_ = -1;
  double clock_ = 0;
};

// A command message of the cloud: envelope plus `data`.
std::string Command(const std::string& cmd, const zu::ojson& data, const std::string& uuid = "",
                    int64_t timestamp = -1);
// The topic "local/<cls>/d1/" + suffix.
std::string T(const std::string& suffix, const std::string& cls = "devid");

}  // namespace voragent_test
