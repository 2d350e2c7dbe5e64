// The modem library (package modem): one driver per configured cellular module.
//
// A `Modem` record holds one entry of /etc/vorcell.json (configuration) plus the run state
// its driver's task changes; `NewIModembyModelJson` picks the driver by the model text
// (Quectel: M_qws, SIMCom: M_simcom) and `Run` runs its state machine until the stop
// signal.  The AT channel (at.cpp), the interface and link checks (iface.cpp) and the
// route lookup (route.cpp) are operations of the record that both drivers share.
//
//   auto [d, err] = modem::NewIModembyModelJson(ctx, 6, "RM520N-GL", entry_json);
//   if (err) ...;                               // unknown model, bad entry: skip the modem
//   d->InitWithLogLevelAndCmd(6, cmds.FindIfname, cmds.FindRealIfname, cmds.FindATdevPath);
//   std::thread([d, &wg] { modem::Run(*d, wg); });
//   modem::Status s = d->GetStatus();        // any thread, under the driver's lock
//
// Threads: the driver's task owns the AT port and every run-state field; the snapshot
// accessors (GetStatus, GetIMEI, ...) run on any thread and take the driver's lock, which
// the task holds while it writes the published fields.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zucore/context.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zulog/zulog.h"

namespace modem {

// ---- time ----
// Every wait of the library (exchange waits, state delays, retries) is multiplied by this
// scale; 1 in production, smaller in tests so that state machines run in seconds.
void SetTimeScale(double scale);
double TimeScale();
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);

// ---- settings ----
// The default ping target (a public address: tests always give their own targets) and the
// address whose route the gateway check asks for.
void SetDefaultPingTarget(std::string ip);
const std::string& DefaultPingTarget();
void SetRouteProbeAddress(std::string ip);
const std::string& RouteProbeAddress();

// ---- states ----
enum MState : uint8_t {
  MSTAT_INIT = 0,
  MSTAT_CHECK_IFNAME_CHANGE = 1,
  MSTAT_CHECK_ATDEVPATH_CHANGE = 2,
  MSTAT_CLOSE_ATDEV = 3,
  MSTAT_OPEN_ATDEV = 4,
  MSTAT_NOECHO = 5,
  MSTAT_USIM_SLOT = 6,
  MSTAT_CFUN_RESTART = 7,
  MSTAT_CHECK_VERSION = 8,
  MSTAT_GET_IMEI = 9,
  MSTAT_HOTPLUGDETECT = 10,
  MSTAT_MODEPREF = 11,
  MSTAT_CHECK_SIMREADY = 12,
  MSTAT_CHECK_IMSI = 13,
  MSTAT_CHECK_SIGNAL = 14,
  MSTAT_CHECK_REGISTRATIONM = 15,
  MSTAT_CHECK_OPERATOR = 16,
  MSTAT_QWS_STOP_QUEDTEL = 17,
  MSTAT_QWS_START_QUEDTEL = 18,
  MSTAT_SETAPN = 19,
  MSTAT_SETAUTH = 20,
  MSTAT_DIALMODE = 21,
  MSTAT_USBNETMODE = 22,
  MSTAT_USBNETIP = 23,
  MSTAT_DHCPRELEASE = 24,
  MSTAT_DHCPDISCOVER = 25,
  MSTAT_CHECK_IP = 26,
  MSTAT_CHECK_GATEWAY = 27,
  MSTAT_LOOP_CHECKAT = 28,
  MSTAT_LOOP_CHECKSIGNAL = 29,
  MSTAT_LOOP_CHECKALLSIGNAL = 30,
  MSTAT_LOOP_CHECKSIMREADY = 31,
  MSTAT_LOOP_CHECKDIALUP = 32,
  MSTAT_SOFTRESET = 33,
  MSTAT_HARDRESET = 34,
};
// The published state word ("Initializing" ... "HardResting"; "Undefined" for the rest).
std::string_view StateWord(uint8_t s);
// The constant's name ("MSTAT_INIT"); "" outside the table.
std::string_view StateConst(uint8_t s);

// ---- interface names and ping targets from the outside ----
// A name the kernel would accept for a network interface and that is safe in a /sys
// path: 1 to 15 bytes of letters, digits, '-', '_', '.', '@' ... without '/', blanks or
// control bytes, not "." or "..", not starting with '-'.
bool ValidIfname(std::string_view name);
// True when `t` is an IPv4 or IPv6 literal (so never an option of ping).
bool IsIPLiteral(std::string_view t);

struct ApnAuth {
  std::string APN;       // "apn"
  std::string User;      // "user"
  std::string Password;  // "password": a secret, never logged
  int8_t Auth = 0;       // "auth": 1 PAP, 2 CHAP, 3 MS-CHAPv2
};

class Modem;

// One modem's status row for the publisher, keys in this order: "ifname", "state",
// "operator", "rat", "band", "rsrp", "rsrps".  The band is read as the module answers it
// (5G bands go above 127, so it is no 8-bit number here).
struct Status {
  std::string ifname, state, operator_, rat;
  int32_t band = 0;
  int32_t rsrp = 0;
  std::vector<int32_t> rsrps;
  bool rsrps_null = false;  // an entry beyond the driver set: "rsrps" is null
};
zu::ojson StatusJson(const Status& s);

// The driver interface, operations in slot order.
class IModem {
 public:
  virtual ~IModem() = default;
  virtual std::string Format(const zulog::Entry& e) const = 0;
  virtual std::string GetIMEI() const = 0;
  virtual std::string GetIMSI() const = 0;
  virtual std::string GetIfname() const = 0;
  virtual std::string GetRevision() const = 0;
  virtual Status GetStatus() const = 0;
  virtual bool HasIMEI() const = 0;
  virtual bool HasRevision() const = 0;
  virtual zu::Error InitWithLogLevel(unsigned level) = 0;
  virtual zu::Error InitWithLogLevelAndCmd(unsigned level, const std::string& findIfname,
                                           const std::string& findRealIfname,
                                           const std::string& findATdevPath) = 0;
  virtual bool IsRevisionWrong() const = 0;
  virtual zu::Error run(std::atomic<int>& tasks) = 0;
  // The record inside the driver (for the service and tests).
  virtual Modem& record() = 0;
  // Decodes the driver's own keys of the entry ("modePref", "quectel").
  virtual zu::Error decodeDriver(const zu::ojson&) { return {}; }
};

// Counts the task in `tasks`, runs the driver's state machine in the calling thread until
// the stop signal, counts it out again; run's result is dropped.
void Run(IModem& d, std::atomic<int>& tasks);

class Modem : public IModem {
 public:
  Modem() = default;
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;
  ~Modem() override;

  // ---- configuration (one entry of /etc/vorcell.json) ----
  std::string CfgJsonBytes;
  std::string Model;           // "model"
  std::string FindIfname;      // "findIfname": shell line printing the data interface
  std::string FindRealIfname;  // "findRealIfname"
  std::string FindATdevPath;   // "findATdevPath"
  std::string Name;            // "name"
  int8_t Slot = 1;             // "slot"
  bool APNenable = false;      // "apnEnable"
  ApnAuth APNauth;             // "apnAuth"
  uint8_t DialupChkCnt = 4;    // "dialupCheckCount" (0..254)
  uint8_t DialupChkIntvl = 4;  // "dialupCheckInterval" (1..255 s)
  bool PingEnable = false;     // "pingEnable"
  std::vector<std::string> PingTargets;  // "pingTargets" (IP literals only)
  bool SimHotplug = false;     // "simHotplug"

  zu::Context ctx = zu::Context::Background();
  std::unique_ptr<zulog::LoggerT> l;

  // ---- run state (the driver's task) ----
  uint8_t state = MSTAT_INIT;
  std::string ifname, realIfname, atDevPath;
  int at = -1;  // the open AT port
  std::string revision, imei;
  uint8_t checkCount = 0;
  std::string imsi, realAPN, operator_;
  std::string rat;
  int32_t band = 0;
  int32_t rsrp = -140;
  std::vector<int32_t> rsrps;
  std::vector<std::string> ips;  // "a.b.c.d/len"
  std::string gw;
  std::string txBytes, rxBytes;

  // Guards the published fields (state, realIfname, operator_, rat, band, rsrp, rsrps,
  // imei, imsi, revision) between the driver's task and the snapshot readers.
  mutable std::mutex mu;

  // Decodes `entry` over this record (keys without regard to case, exact match first;
  // wrong types, out-of-range numbers and refused values are errors).
  zu::Error decode(const zu::ojson& entry);
  // "Name:%q,Model:%q,FindIfname:%q,FindRealIfname:%q,FindATdevPath:%q"
  std::string String() const;

  // ---- IModem ----
  std::string Format(const zulog::Entry& e) const override;
  std::string GetIMEI() const override;
  std::string GetIMSI() const override;
  std::string GetIfname() const override;
  std::string GetRevision() const override;
  Status GetStatus() const override;
  bool HasIMEI() const override;
  bool HasRevision() const override;
  zu::Error InitWithLogLevel(unsigned level) override;
  zu::Error InitWithLogLevelAndCmd(unsigned level, const std::string& findIfname,
                                   const std::string& findRealIfname,
                                   const std::string& findATdevPath) override;
  bool IsRevisionWrong() const override { return false; }
  zu::Error run(std::atomic<int>& tasks) override;
  Modem& record() override { return *this; }

  // ---- AT channel (at.cpp) ----
  zu::Error atOpen();
  zu::Error atClose();
  // How long one read of an exchange waits for its first byte (scaled, at least 250 ms).
  // Reads of the channel had no bound, so a silent module held the driver's task for
  // ever; a silent module now fails the step.
  std::chrono::milliseconds atReadLimit{3000};
  // Sends `cmd`, waits `wait` (scaled), then reads into `buf` (zero-filled by the caller),
  // each piece behind the ones before, until "OK\r\n" or "ERROR" is in the joined answer;
  // `count` is the answer's length (its pieces joined, unsolicited lines left out).
  zu::Error atWriteReadTimeout(std::string_view cmd, std::string& buf, std::chrono::milliseconds wait, int& count);
  zu::Error atWriteRead(std::string_view cmd, std::string& buf, int& count);
  zu::Error atNoEcho();
  zu::Error checkModel();
  zu::Error getIMEI();
  zu::Error atSoftReset();
  zu::Error atIsOK();
  zu::Error isSimReady();
  zu::Error checkIMSI();
  zu::Error checkOperator();

  // ---- interface discovery and link checks (iface.cpp) ----
  zu::Error findIfname();
  bool isATdevPathChange();
  zu::Error hasIP();
  zu::Error hasGateway();
  zu::Error isDialUp();

  // Releases the radio readings (the clean-up of every reset).
  void fieldsReset();
  zu::Error hardReset();

  // Sets the state under the lock (the published state word follows it).
  void setState(uint8_t s);
  // `text` with the APN password masked (every log line that could show it).
  std::string mask(std::string_view text) const;

 protected:
  // The state-machine loop shared by both drivers: calls `step` per tick; the step
  // returns the next delay.
  void loop(const std::function<std::chrono::milliseconds()>& step);

  // ---- state-machine helpers both drivers share (state.cpp) ----
  // The driver's serving-cell and per-antenna readings (Quectel and SIMCom dialogues).
  virtual zu::Error checkSignal() { return zu::Error::New("checkSignal() Function Not implementated"); }
  virtual zu::Error checkAllSignal() { return {}; }
  // Stops the driver's helper program (dial program or DHCP client) on a reset.
  virtual void releaseHelper() {}
  // Where a good operator step goes, and whether the hard reset also stops the helper.
  uint8_t afterOperator = MSTAT_INIT;
  bool hardResetReleasesHelper = true;

  // Sets the next state (logging "goto <constant>" when `say`); 50 ms.
  std::chrono::milliseconds goTo(uint8_t s, bool say);
  // Back to the first state without the reset's clean-up.  The AT device path is
  // forgotten so that the next pass opens the port again: it used to stay, and the
  // machine waited at the path check for a change that never came.
  std::chrono::milliseconds backToStart(const zu::Error& e);
  // A step without retries: `ok` or, logging the error, `fail`.
  std::chrono::milliseconds once(const zu::Error& e, uint8_t ok, uint8_t fail, bool say = true);
  // A step retried `retries` times 3 s apart before it takes `fail`.
  std::chrono::milliseconds counted(const zu::Error& e, uint8_t retries, uint8_t ok, uint8_t fail, bool say = true);
  // The clean-up of every reset: helper (when asked), AT port, radio readings; state 0.
  std::chrono::milliseconds resetToStart(bool helper);
  // The steps both drivers run alike (13 to 16 and 26 to 34); false for the others.
  bool sharedStep(uint8_t s, std::chrono::milliseconds& delay);

  // The answer error ("Unknown " and the quoted read) and an exchange whose answer must
  // hold "OK" (`warn` logs "Unknown [%q]" first; `done` is the success line).
  static zu::Error answerError(const std::string& buf, int count);
  zu::Error okExchange(const std::string& cmd, size_t size, bool warn, std::string_view done);
};

// Helpers of the AT steps.
bool Holds(const std::string& buf, std::string_view s);
// Bytes 0..count-1 of the buffer (the last read).
std::string ReadOf(const std::string& buf, int count);

// Makes a record from one entry (empty entry: defaults only) and gives it its logger.
std::pair<std::unique_ptr<Modem>, zu::Error> NewModemByJson(const zu::Context& ctx, unsigned level,
                                                           const std::string& entry);
// Makes the driver for `model` (exact text of the model table) from the entry.
std::pair<std::unique_ptr<IModem>, zu::Error> NewIModembyModelJson(const zu::Context& ctx, unsigned level,
                                                                  const std::string& model,
                                                                  const std::string& entry);

// The operator table: code or name -> (operator name, default APN); false when unknown.
bool LookupOperator(std::string_view code, std::string& name, std::string& apn);

// Decodes one text key of an entry with the record's rules (case-insensitive key).
zu::Error DecodeTextKey(const zu::ojson& j, const char* key, std::string& out);

// Models the probe knows, in search order.
const std::vector<std::string>& ProbeModels();

}  // namespace modem

// Logs at `level` on the modem's own logger.
#define MLOG(level, ...) ZLOG_AT(*this->record().l, level, __VA_ARGS__)
