/*
 * Builds one driver per modem slot, runs each in its own thread beside a rate monitor, and turns
 * the slots into JSON lists. InitAndRun sizes and fills the slots before other threads may call
 * the getters, and the slots are not changed afterwards. The rates do change, so rate_mu_ guards
 * them. Wait joins the threads, so the context has to end first.
 */
#include "zumodem.h"

#include <algorithm>
#include <ctime>

#include "zucfgvor/zucfgvor.h"
#include "zucore/gofmt.h"
#include "zulog/zulog.h"

namespace zumodem {

// The threads use this object and raw driver pointers, so they must be joined before the members
// are destroyed.
Service::~Service() { Wait(); }

// Clearing the list makes a second call harmless, as when the destructor follows an explicit Wait.
void Service::Wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Service::InitAndRun(const zu::Context& ctx, unsigned level, const std::vector<zu::ojson>& modems) {
  zucfgvor::CommonModem cm;
  cm.retry_delay = modem::Scaled(std::chrono::milliseconds(1000));
  if (auto e = cm.Load()) ZLOG_ERROR("{}", e);
  ZLOG_INFO("SIMTOT:{}", cm.GetCmds().size());
  std::this_thread::sleep_for(modem::Scaled(start_delay));
  // Both sources must know a slot: 2 discovered SIMs and 3 entries give 2 slots, and the third
  // entry is ignored.
  size_t n = std::min(cm.GetCmds().size(), modems.size());
  ZLOG_DEBUG("cnt:{}", n);
  // Both vectors get their final size before any thread starts. Monitors index them while this
  // loop still runs, so growing them later would pull the storage away.
  slots_.resize(n);
  rates_.assign(n, zunetspeed::NetSpeed{});
  for (size_t i = 0; i < n; ++i) {
    const auto& cmds = cm.GetCmds()[i];
    std::string entry = zu::JsonWrite(modems[i]);
    auto [rec, err] = modem::NewModemByJson(ctx, level, entry);
    if (err) {
      ZLOG_ERROR("{}", err);
      continue;
    }
    std::string model = rec->Model;
    // Without a configured model the module itself is asked over its AT port. The port is closed
    // again before the real driver is built. Any failure leaves the slot null, which keeps later
    // slots at their positions.
    if (model.empty()) {
      if (rec->FindATdevPath.empty()) rec->FindATdevPath = cmds.FindATdevPath;
      (void)rec->isATdevPathChange();
      if (rec->atOpen()) continue;
      (void)rec->atNoEcho();
      if (auto e = rec->checkModel()) {
        ZLOG_ERROR("{}", e);
        (void)rec->atClose();
        continue;
      }
      (void)rec->atClose();
      model = rec->Model;
    }
    auto [d, derr] = modem::NewIModembyModelJson(ctx, level, model, entry);
    if (derr) {
      ZLOG_ERROR("{}", derr);
      continue;
    }
    // Stored before it is initialised: a driver that fails below stays in its slot but gets no
    // threads.
    slots_[i] = std::move(d);
    modem::IModem* drv = slots_[i].get();
    if (auto e = drv->InitWithLogLevelAndCmd(level, cmds.FindIfname, cmds.FindRealIfname, cmds.FindATdevPath)) {
      ZLOG_ERROR("{}", e);
      continue;
    }
    threads_.emplace_back([this, drv] { modem::Run(*drv, tasks_); });
    // Discovery may know fewer interface names than slots; the monitor then waits for the driver
    // to report one.
    std::string discovered = i < cm.GetIfnames().size() ? cm.GetIfnames()[i] : "";
    {
      std::lock_guard<std::mutex> g(rate_mu_);
      rates_[i].Ifname = discovered;
    }
    threads_.emplace_back([this, ctx, i, discovered] { monitor(ctx, i, discovered); });
  }
  ZLOG_DEBUG("Count:{}", n);
}

// Samples the byte counters about once per scaled second and turns the difference between two
// readings into a rate. It prefers the driver's interface name, which may appear or change while
// running.
void Service::monitor(const zu::Context& ctx, size_t slot, std::string discovered) {
  ZLOG_INFO("{} NetSpeed Monitor starting", zu::Quote(discovered));
  std::string name;
  bool have_prev = false;
  zunetspeed::Counters prev;
  auto prev_time = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    modem::IModem* d = slots_[slot].get();
    std::string now_name = d ? d->GetIfname() : "";
    if (now_name.empty()) now_name = discovered;
    // Counters of two interfaces can't be compared, so a new name starts from a new baseline.
    if (now_name != name) {
      name = now_name;
      have_prev = false;
    }
    if (!name.empty()) {
      std::vector<zunetspeed::Counters> all;
      if (auto e = zunetspeed::ReadCounters(all)) {
        ZLOG_ERROR("{}", e);
        break;
      }
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.ifname == name; });
      auto t = std::chrono::steady_clock::now();
      zunetspeed::NetSpeed s;
      s.Ifname = name;
      s.Timestamp = static_cast<int32_t>(std::time(nullptr));
      bool emit = true;
      if (it != all.end()) {
        // The first reading only sets the baseline, and the slot keeps its former entry until a
        // second one gives a rate.
        if (!have_prev) {
          emit = false;
        } else {
          double el = std::chrono::duration<double>(t - prev_time).count();
          if (el <= 0) el = 1;
          // Bytes per second: 3000 more bytes in 1.5 s give 2000. A counter that went backwards,
          // as after an interface is recreated, gives 0.
          s.Upload = it->tx_bytes >= prev.tx_bytes ? static_cast<double>(it->tx_bytes - prev.tx_bytes) / el : 0;
          s.Download = it->rx_bytes >= prev.rx_bytes ? static_cast<double>(it->rx_bytes - prev.rx_bytes) / el : 0;
        }
        prev = *it;
        prev_time = t;
        have_prev = true;
      }
      if (emit) {
        std::lock_guard<std::mutex> g(rate_mu_);
        rates_[slot] = s;
      }
    }
    if (ctx.Wait(modem::Scaled(std::chrono::milliseconds(1000)))) break;
  }
  ZLOG_INFO("{} NetSpeed Monitor exiting", zu::Quote(name));
}

namespace {
// A null slot yields a default value of the getter's type, so entry k still belongs to modem k.
template <typename F>
zu::ojson List(const std::vector<std::unique_ptr<modem::IModem>>& slots, F f) {
  zu::ojson a = zu::ojson::array();
  for (const auto& d : slots) a.push_back(d ? f(*d) : decltype(f(*d))());
  return a;
}
}  // namespace

zu::ojson Service::GetRevisions() const {
  return zu::ojson{{"revisions", List(slots_, [](const modem::IModem& d) { return d.GetRevision(); })}};
}
zu::ojson Service::GetIMEIs() const {
  return zu::ojson{{"imeis", List(slots_, [](const modem::IModem& d) { return d.GetIMEI(); })}};
}
zu::ojson Service::GetIMSIs() const {
  return zu::ojson{{"imsis", List(slots_, [](const modem::IModem& d) { return d.GetIMSI(); })}};
}
zu::ojson Service::GetStatus() const {
  zu::ojson a = zu::ojson::array();
  for (const auto& d : slots_) {
    modem::Status s;
    if (d)
      s = d->GetStatus();
    else
      s.rsrps_null = true;
    a.push_back(modem::StatusJson(s));
  }
  return zu::ojson{{"status", a}};
}
zu::ojson Service::GetSpeeds() const {
  // Held for the whole list, so no monitor replaces an entry while it is being read.
  std::lock_guard<std::mutex> g(rate_mu_);
  zu::ojson a = zu::ojson::array();
  for (const auto& r : rates_) {
    zu::ojson j;
    zunetspeed::to_json(j, r);
    a.push_back(j);
  }
  return zu::ojson{{"speed", a}};
}
// Null slots are passed over, since they would otherwise hold the list back for the whole run.
bool Service::HasAllIMEIs() const {
  return std::all_of(slots_.begin(), slots_.end(), [](const auto& d) { return !d || d->HasIMEI(); });
}
bool Service::HasAllRevisions() const {
  return std::all_of(slots_.begin(), slots_.end(), [](const auto& d) { return !d || d->HasRevision(); });
}

}  // namespace zumodem
