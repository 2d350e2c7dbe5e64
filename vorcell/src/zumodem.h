// The modem service (package zumodem): one driver per configured modem, one rate
// monitor per modem slot, and consistent snapshots of all modems for the publisher.
//
//   zumodem::Service svc;
//   svc.InitAndRun(ctx, level, cfg.modems);   // once, before the publisher starts
//   zu::ojson body = svc.GetStatus();          // any thread
//   svc.Wait();                                // after the context ended
//
// Every snapshot list has one entry per modem slot (N = min(SIMTOT, entries)): entry k
// always belongs to the k-th modem entry, also when an earlier entry was skipped (the
// lists used to shift then).  A slot's rate is sampled on the interface its driver
// reports, falling back to the one SIM discovery found, so a modem whose interface
// appears late is still measured.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem.h"
#include "zucore/context.h"
#include "zucore/json.h"
#include "zunetspeed/zunetspeed.h"

namespace zumodem {

class Service {
 public:
  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up pause before the modems are built (scaled by the modem library's time scale).
  std::chrono::milliseconds start_delay{4000};

  void InitAndRun(const zu::Context& ctx, unsigned level, const std::vector<zu::ojson>& modems);
  // Waits for every driver, monitor and sampler task (after the context ended).
  void Wait();

  zu::ojson GetRevisions() const;  // {"revisions": [...]}
  zu::ojson GetIMEIs() const;      // {"imeis": [...]}
  zu::ojson GetIMSIs() const;      // {"imsis": [...]}
  zu::ojson GetStatus() const;     // {"status": [...]}
  zu::ojson GetSpeeds() const;     // {"speed": [...]}
  bool HasAllIMEIs() const;
  bool HasAllRevisions() const;
  size_t Count() const { return slots_.size(); }
  modem::IModem* Driver(size_t slot) const { return slot < slots_.size() ? slots_[slot].get() : nullptr; }

 private:
  void monitor(const zu::Context& ctx, size_t slot, std::string discovered);

  std::vector<std::unique_ptr<modem::IModem>> slots_;  // null: a skipped entry
  mutable std::mutex rate_mu_;
  std::vector<zunetspeed::NetSpeed> rates_;
  std::atomic<int> tasks_{0};
  std::vector<std::thread> threads_;
};

}  // namespace zumodem
