// The live status stores fed by the MQTT intake: the latest modem IMSI list, the latest
// modem status list and the latest aggregation report with the time it was decoded, and
// the two readers of the aggregation store.  Each store has its own lock; readers get
// copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zuprotocol/zuprotocol.h"

namespace vorweb::zustatus {

struct AggrStatus {
  bool IsServer = false;
  bool Connected = false;
  uint16_t Rtt = 0;
  std::string Pid;
  std::vector<std::string> Pids;
};
void to_json(zu::ojson& j, const AggrStatus& s);

// A report older than this counts as disconnected.
inline constexpr std::chrono::seconds kAggrFresh{20};

// Decodes one aggregation report over the stored one; on success the receive time is now.
zu::Error ParseAggrStatus(std::string_view payload);
AggrStatus GetAggrStatus();
// Interface name -> round-trip time of the first peer's tunnels.
std::map<std::string, uint16_t> GetInterfacesRtt();

// Decode a modem message over the stored one (errors logged by the intake).
zu::Error ParseModemImsi(std::string_view payload);
zu::Error ParseModemStatus(std::string_view payload);
// Copies of the latest lists (empty before the first message).
std::vector<std::string> GetModemImsis();
std::vector<zuprotocol::ModemStatus> GetModemStatus();

// Tests: the clock of the aggregation store (nullptr: steady clock), and a reset of all
// stores.
void SetClock(std::function<std::chrono::steady_clock::time_point()> now);
void ResetForTest();

}  // namespace vorweb::zustatus
