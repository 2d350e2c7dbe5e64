// The modem manager's test lab: the real vorcell program against simulated modules.
//
//   +-------------------- namespace "cellm" ---------------------+      +--- "cellc<k>" ---+
//   |  vorcell (private mount namespace, /etc overlaid)          |      |                  |
//   |  mosquitto 127.0.0.1:1883, the test's MQTT client          |      |  udhcpd on cell0 |
//   |  wwan<k> (veth) ------------------------------------------+------+-- cell0          |
//   |                                       10.77.<k>.100-110   |      |  10.77.<k>.1/24  |
//   +------------------------------------------------------------+      +------------------+
//   pty of the simulated module k (ModemSim) <-> vorcell's AT port
//
// The stand-in dial program (Quectel) and the DHCP client (SIMCom) run busybox udhcpc on
// wwan<k> inside "cellm", which has its own /etc/netns/<ns>/resolv.conf (in the overlay).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brokerfix/broker_fixture.h"
#include "modemsim/modemsim.h"
#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zucore/json.h"

namespace zumqtt { class Client; }

namespace celllab {

struct Msg {
  std::string topic, payload;
};

class Lab {
 public:
  Lab();
  ~Lab();

  // Adds modem k (1, 2, ...): its carrier namespace with a DHCP server, the veth pair and a
  // simulated module.  Returns the simulator.
  vortest::ModemSim& AddModem(const std::string& model, const std::string& entry_extra = "");
  // Writes the settings and the identity, starts the broker, the MQTT client and vorcell.
  bool Start(std::string* why);
  // Sends SIGTERM and waits for the exit status (-1 when it did not end in 20 s).
  int Stop();

  // Waits until `pred` holds for a message (topic suffix after the device prefix).
  // Only messages that arrive from now on count, unless `from_start`.
  bool WaitMsg(const std::string& suffix, const std::function<bool(const zu::ojson&)>& pred,
               std::chrono::seconds limit, bool from_start = false);
  // Waits until vorcell's output holds `text` `n` times.
  bool WaitLog(const std::string& text, int n, std::chrono::seconds limit);
  // Waits until, after the first `after` in vorcell's output, `texts` follow in this order.
  bool WaitLogInOrder(const std::string& after, const std::vector<std::string>& texts, std::chrono::seconds limit);
  int LogCount(const std::string& text) const;
  std::string Log() const;
  std::vector<Msg> Messages() const;
  // Publishes on the broker as the bridge would.
  void Publish(const std::string& topic, const std::string& payload);
  // Runs a fixed test line in the carrier namespace of modem k.
  bool Carrier(int k, const std::string& line);
  // A second client that subscribes now (to see retained messages).
  std::vector<Msg> Retained(const std::string& filter);

  vortest::Netns& ns() { return *mdm_; }
  const std::string& dir() const { return tmp_.path(); }
  std::string dial_log() const { return tmp_ / "dial.log"; }
  static constexpr const char* kDevId = "0c11";
  std::string prefix() const { return std::string("local/devid/") + kDevId + "/"; }
  std::string settings_text;  // the whole /etc/vorcell.json when set before Start

 private:
  vortest::TempDir tmp_;
  std::unique_ptr<vortest::Netns> mdm_;
  std::vector<std::unique_ptr<vortest::Netns>> carriers_;
  std::vector<std::unique_ptr<vortest::ModemSim>> sims_;
  std::vector<int> dhcpd_pids_;
  std::vector<std::string> entries_;
  std::unique_ptr<vortest::MosquittoBroker> broker_;
  std::unique_ptr<zumqtt::Client> client_;
  mutable std::mutex mu_;
  std::vector<Msg> msgs_;
  int pid_ = -1;
  int out_fd_ = -1;
};

// Quoted lines of the transcript up to (not including) the first line that starts with
// `stop`.
std::vector<std::string> TranscriptUntil(const std::vector<std::string>& t, const std::string& stop);
// The golden file's lines (tests/golden/<name>), comments (#) skipped.
std::vector<std::string> Golden(const std::string& name);

}  // namespace celllab
