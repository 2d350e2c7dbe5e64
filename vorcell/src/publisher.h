// The modem publisher (package zumqtt of vorcell): the modems' IMSIs, status and rates on
// fixed periods, the IMEIs and revisions once per run when the cloud link is up.
//
//   zumqtt_vorcell::Publisher p(svc, password);
//   std::thread t([&] { p.Run(ctx); });
#pragma once

#include <atomic>
#include <string>

#include "zucore/context.h"
#include "zucore/json.h"
#include "zumodem.h"
#include "zuprotocol/zuprotocol.h"

namespace zumqtt { class Client; }

namespace vorcell {

class Publisher {
 public:
  Publisher(const zumodem::Service& svc, std::string password) : svc_(svc), password_(std::move(password)) {}
  // Runs until `ctx` ends.  Without a readable identity record nothing is published.
  void Run(const zu::Context& ctx);
  bool CloudLink() const { return cloud_.load(); }

  // The connection-state payload: exactly "1" means the cloud link is up.
  static bool LinkUp(const std::string& payload) { return payload == "1"; }

 private:
  void pub(zumqtt::Client& c, const std::string& topic, int qos, bool retain, const zuprotocol::MsgType& t,
           const std::string& cmd, const zu::ojson& body);
  void once(zumqtt::Client& c);

  const zumodem::Service& svc_;
  std::string password_;
  std::atomic<bool> cloud_{false};
  bool imei_sent_ = false, revision_sent_ = false;
};

}  // namespace vorcell
