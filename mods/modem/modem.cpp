#include "modem/modem.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include "modem/quectel.h"
#include "modem/simcom.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"

namespace modem {

namespace {
std::atomic<double> g_scale{1.0};
std::mutex g_settings_mu;
std::string g_ping_target = "8.8.8.8";
std::string g_probe = "8.8.4.4";

struct StateRow {
  const char* constant;
  const char* word;
};
constexpr StateRow kStates[] = {
    {"MSTAT_INIT", "Initializing"},
    {"MSTAT_CHECK_IFNAME_CHANGE", "IfaceChecking"},
    {"MSTAT_CHECK_ATDEVPATH_CHANGE", "ATdevChecking"},
    {"MSTAT_CLOSE_ATDEV", "ATdevClosing"},
    {"MSTAT_OPEN_ATDEV", "ATdevOpening"},
    {"MSTAT_NOECHO", "ATnoEcho"},
    {"MSTAT_USIM_SLOT", "USIMslotSetting"},
    {"MSTAT_CFUN_RESTART", "Undefined"},
    {"MSTAT_CHECK_VERSION", "VersionChecking"},
    {"MSTAT_GET_IMEI", "GettingIMEI"},
    {"MSTAT_HOTPLUGDETECT", "HotplugDetectSetting"},
    {"MSTAT_MODEPREF", "ModePrefSetting"},
    {"MSTAT_CHECK_SIMREADY", "SimChecking"},
    {"MSTAT_CHECK_IMSI", "IMSIchecking"},
    {"MSTAT_CHECK_SIGNAL", "SignalChecking"},
    {"MSTAT_CHECK_REGISTRATIONM", "RegistrationChecking"},
    {"MSTAT_CHECK_OPERATOR", "OperatorChecking"},
    {"MSTAT_QWS_STOP_QUEDTEL", "DialStoping"},
    {"MSTAT_QWS_START_QUEDTEL", "DialStarting"},
    {"MSTAT_SETAPN", "Undefined"},
    {"MSTAT_SETAUTH", "Undefined"},
    {"MSTAT_DIALMODE", "Undefined"},
    {"MSTAT_USBNETMODE", "Undefined"},
    {"MSTAT_USBNETIP", "Undefined"},
    {"MSTAT_DHCPRELEASE", "Undefined"},
    {"MSTAT_DHCPDISCOVER", "Undefined"},
    {"MSTAT_CHECK_IP", "Dialing"},
    {"MSTAT_CHECK_GATEWAY", "Dialing"},
    {"MSTAT_LOOP_CHECKAT", "DialUped"},
    {"MSTAT_LOOP_CHECKSIGNAL", "DialUped"},
    {"MSTAT_LOOP_CHECKALLSIGNAL", "DialUped"},
    {"MSTAT_LOOP_CHECKSIMREADY", "DialUped"},
    {"MSTAT_LOOP_CHECKDIALUP", "DialUped"},
    {"MSTAT_SOFTRESET", "SoftResting"},
    {"MSTAT_HARDRESET", "HardResting"},
};

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Go's decoder: the exact key first, else the first key equal without regard to case.
const zu::ojson* Member(const zu::ojson& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  for (auto m = j.begin(); m != j.end(); ++m)
    if (IEquals(m.key(), key)) return &m.value();
  return nullptr;
}

template <typename T>
void Field(const zu::ojson& j, const char* key, T& out) {
  const zu::ojson* v = Member(j, key);
  if (!v) return;
  zu::ojson one = zu::ojson::object();
  one[key] = *v;
  zu::JsonField(one, key, out);
}

// Texts that reach a quoted AT argument: no double quote, no control byte.
bool SafeAtText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '"' || (unsigned char)c < 0x20 || c == 0x7f; });
}

// The per-modem line format as a formatter of the modem's logger.
class ModemFormatter : public zulog::Formatter {
 public:
  explicit ModemFormatter(const Modem* m) : m_(m) {}
  std::string Format(const zulog::Entry& e) override { return m_->Format(e); }

 private:
  const Modem* m_;
};
}  // namespace

void SetTimeScale(double scale) {
  if (scale > 0 && scale <= 1) g_scale.store(scale);
}
double TimeScale() { return g_scale.load(); }
std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  double ms = std::ceil(static_cast<double>(d.count()) * TimeScale());
  return std::chrono::milliseconds(static_cast<long long>(std::max(ms, d.count() > 0 ? 1.0 : 0.0)));
}

void SetDefaultPingTarget(std::string ip) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_ping_target = std::move(ip);
}
const std::string& DefaultPingTarget() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return g_ping_target;
}
void SetRouteProbeAddress(std::string ip) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_probe = std::move(ip);
}
const std::string& RouteProbeAddress() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return g_probe;
}

std::string_view StateWord(uint8_t s) { return s < std::size(kStates) ? kStates[s].word : "Undefined"; }
std::string_view StateConst(uint8_t s) { return s < std::size(kStates) ? kStates[s].constant : ""; }

bool ValidIfname(std::string_view n) {
  if (n.empty() || n.size() > 15 || n == "." || n == ".." || n[0] == '-') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':';
  });
}

bool IsIPLiteral(std::string_view t) {
  if (t.empty() || t[0] == '-' || t.size() > 45) return false;
  std::string s(t);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool LookupOperator(std::string_view code, std::string& name, std::string& apn) {
  struct Row {
    std::vector<std::string_view> keys;
    const char* name;
    const char* apn;
  };
  static const Row rows[] = {
      {{"46011", "CHN-CT", "CT"}, "ChinaTelecom", "ctnet"},
      {{"46000", "CHINA MOBILE", "CMCC", "CHINA MOBILE CMCC"}, "ChinaMobile", "cmnet"},
      {{"46001", "CHN-UNICOM", "UNICOM"}, "ChinaUnicom", "3gnet"},
      {{"46015"}, "ChinaBroadnet", "cbnet"},
  };
  for (const auto& r : rows)
    for (auto k : r.keys)
      if (k == code) {
        name = r.name;
        apn = r.apn;
        return true;
      }
  return false;
}

zu::Error DecodeTextKey(const zu::ojson& j, const char* key, std::string& out) {
  try {
    Field(j, key, out);
  } catch (const std::exception& e) {
    return zu::Error::New(std::string("json: ") + e.what(), zu::ErrKind::Invalid);
  }
  return {};
}

const std::vector<std::string>& ProbeModels() {
  static const std::vector<std::string> m = {"RM500U-CN", "RM500Q-GL", "RM520N-GL", "RM520N-CN", "EM06", "A7600C"};
  return m;
}

Modem::~Modem() {
  if (at >= 0) ::close(at);
}

zu::Error Modem::decode(const zu::ojson& j) {
  if (!j.is_object()) return zu::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type modem.Modem", zu::ErrKind::Invalid);
  try {
    Field(j, "model", Model);
    Field(j, "findIfname", FindIfname);
    Field(j, "findRealIfname", FindRealIfname);
    Field(j, "findATdevPath", FindATdevPath);
    Field(j, "name", Name);
    Field(j, "slot", Slot);
    Field(j, "apnEnable", APNenable);
    if (const zu::ojson* a = Member(j, "apnAuth"); a && !a->is_null()) {
      if (!a->is_object()) throw zu::JsonDecodeError("cannot unmarshal " + std::string(a->type_name()) + " into field apnAuth");
      Field(*a, "apn", APNauth.APN);
      Field(*a, "user", APNauth.User);
      Field(*a, "password", APNauth.Password);
      Field(*a, "auth", APNauth.Auth);
    }
    Field(j, "dialupCheckCount", DialupChkCnt);
    Field(j, "dialupCheckInterval", DialupChkIntvl);
    Field(j, "pingEnable", PingEnable);
    if (const zu::ojson* p = Member(j, "pingTargets"); p && !p->is_null()) {
      if (!p->is_array()) throw zu::JsonDecodeError("cannot unmarshal " + std::string(p->type_name()) + " into field pingTargets");
      std::vector<std::string> t;
      for (const auto& v : *p) {
        if (!v.is_string()) throw zu::JsonDecodeError("cannot unmarshal " + std::string(v.type_name()) + " into field pingTargets");
        t.push_back(v.get<std::string>());
      }
      PingTargets = std::move(t);
    }
    Field(j, "simHotplug", SimHotplug);
  } catch (const std::exception& e) {
    return zu::Error::New(std::string("json: ") + e.what(), zu::ErrKind::Invalid);
  }
  // Values the library refuses: a count of 255 would wrap the retry counter, an interval
  // of 0 would spin the loop, quotes and control bytes would break out of an AT argument,
  // and a ping target must never be read as an option.
  if (DialupChkCnt == 255) return zu::Error::New("dialupCheckCount 255 out of range 0..254", zu::ErrKind::Invalid);
  if (DialupChkIntvl == 0) return zu::Error::New("dialupCheckInterval 0 out of range 1..255", zu::ErrKind::Invalid);
  if (!SafeAtText(APNauth.APN)) return zu::Error::New("apnAuth.apn holds a double quote or a control character", zu::ErrKind::Invalid);
  if (!SafeAtText(APNauth.User)) return zu::Error::New("apnAuth.user holds a double quote or a control character", zu::ErrKind::Invalid);
  if (!SafeAtText(APNauth.Password)) return zu::Error::New("apnAuth.password holds a double quote or a control character", zu::ErrKind::Invalid);
  for (const auto& t : PingTargets)
    if (!IsIPLiteral(t)) return zu::Error::New("pingTargets: " + zu::Quote(t) + " is not an IP address", zu::ErrKind::Invalid);
  return {};
}

std::string Modem::String() const {
  return fmt::format("Name:{},Model:{},FindIfname:{},FindRealIfname:{},FindATdevPath:{}", zu::Quote(Name), zu::Quote(Model),
                     zu::Quote(FindIfname), zu::Quote(FindRealIfname), zu::Quote(FindATdevPath));
}

std::string Modem::Format(const zulog::Entry& e) const {
  std::string lvl(zulog::LevelName(e.level));
  if (lvl.size() > 5) lvl.resize(5);
  return fmt::format("{:>5} {}:{:4d} {} {} {}() {}\n", lvl, zulog::BaseName(e.file), e.line, Name, Model,
                     zulog::FunctionSuffix(e.function), e.message);
}

std::string Modem::GetIMEI() const {
  std::lock_guard<std::mutex> g(mu);
  return imei;
}
std::string Modem::GetIMSI() const {
  std::lock_guard<std::mutex> g(mu);
  return imsi;
}
std::string Modem::GetIfname() const {
  std::lock_guard<std::mutex> g(mu);
  return realIfname;
}
std::string Modem::GetRevision() const {
  std::lock_guard<std::mutex> g(mu);
  return revision;
}
bool Modem::HasIMEI() const {
  std::lock_guard<std::mutex> g(mu);
  return !imei.empty();
}
bool Modem::HasRevision() const {
  std::lock_guard<std::mutex> g(mu);
  return !revision.empty();
}
zu::ojson StatusJson(const Status& s) {
  zu::ojson j = zu::ojson::object();
  j["ifname"] = s.ifname;
  j["state"] = s.state;
  j["operator"] = s.operator_;
  j["rat"] = s.rat;
  j["band"] = s.band;
  j["rsrp"] = s.rsrp;
  j["rsrps"] = s.rsrps_null ? zu::ojson(nullptr) : zu::ojson(s.rsrps);
  return j;
}

Status Modem::GetStatus() const {
  std::lock_guard<std::mutex> g(mu);
  Status s;
  s.ifname = realIfname;
  s.state = std::string(StateWord(state));
  s.operator_ = operator_;
  s.rat = rat;
  s.band = band;
  s.rsrp = rsrp;
  s.rsrps = rsrps;
  return s;
}

void Modem::setState(uint8_t s) {
  std::lock_guard<std::mutex> g(mu);
  state = s;
}

zu::Error Modem::InitWithLogLevel(unsigned level) {
  l = zulog::New("vorcell", level);
  l->SetFormatter(std::make_unique<ModemFormatter>(this));
  zu::ojson j;
  if (!CfgJsonBytes.empty()) {
    if (auto e = zu::JsonParse(CfgJsonBytes, j)) {
      MLOG(zulog::Error, "{}", e);
      return e;
    }
    if (auto e = decode(j)) {
      MLOG(zulog::Error, "{}", e);
      return e;
    }
  }
  MLOG(zulog::Info, "{} ok", zu::Quote(Model));
  return {};
}

zu::Error Modem::InitWithLogLevelAndCmd(unsigned level, const std::string& fi, const std::string& fri,
                                        const std::string& fat) {
  if (FindIfname.empty() && !fi.empty()) FindIfname = fi;
  if (FindRealIfname.empty() && !fri.empty()) FindRealIfname = fri;
  if (FindATdevPath.empty() && !fat.empty()) FindATdevPath = fat;
  return InitWithLogLevel(level);
}

void Modem::fieldsReset() {
  std::lock_guard<std::mutex> g(mu);
  ifname.clear();
  realIfname.clear();
  atDevPath.clear();
  imsi.clear();
  realAPN.clear();
  operator_.clear();
  rat.clear();
  band = 0;
  rsrp = -140;
  rsrps.clear();
  ips.clear();
  gw.clear();
}

zu::Error Modem::hardReset() { return zu::Error::New("hardReset() Function Not implementated"); }

zu::Error Modem::run(std::atomic<int>&) { return zu::Error::New("run() Function Not implementated"); }

void Modem::loop(const std::function<std::chrono::milliseconds()>& step) {
  using namespace std::chrono;
  MLOG(zulog::Debug, "{}", String());
  milliseconds delay = Scaled(milliseconds(50));
  auto next = steady_clock::now() + delay;
  for (;;) {
    auto now = steady_clock::now();
    if (ctx.Done()) break;
    if (next > now && ctx.Wait(duration_cast<milliseconds>(next - now) + milliseconds(1))) break;
    auto began = steady_clock::now();
    milliseconds d = step();
    if (d.count() <= 0) d = milliseconds(50);
    MLOG(zulog::Trace, "t.Reset({})", duration_cast<nanoseconds>(d).count());
    MLOG(zulog::Trace, "runing");
    // A tick that fell due during the step is held: the next step starts at once.
    auto sd = Scaled(d);
    next = steady_clock::now() - began >= sd ? steady_clock::now() : steady_clock::now() + sd;
  }
  MLOG(zulog::Info, "ctx.Done(), stopping");
  (void)atClose();
  fieldsReset();
  MLOG(zulog::Info, "stoped");
}

std::string Modem::mask(std::string_view text) const {
  std::string s(text);
  const std::string& pw = APNauth.Password;
  if (pw.empty()) return s;
  for (size_t p = s.find(pw); p != std::string::npos; p = s.find(pw, p + 6)) s.replace(p, pw.size(), "******");
  return s;
}

void Run(IModem& d, std::atomic<int>& tasks) {
  tasks.fetch_add(1);
  (void)d.run(tasks);
  tasks.fetch_sub(1);
}

std::pair<std::unique_ptr<Modem>, zu::Error> NewModemByJson(const zu::Context& ctx, unsigned level, const std::string& entry) {
  auto m = std::make_unique<Modem>();
  m->CfgJsonBytes = entry;
  m->ctx = ctx;
  if (!entry.empty()) {
    zu::ojson j;
    zu::Error e = zu::JsonParse(entry, j);
    if (!e) e = m->decode(j);
    if (e) {
      ZLOG_ERROR("{}", e);
      return {nullptr, e};
    }
  }
  if (auto e = m->InitWithLogLevel(level)) return {nullptr, e};
  return {std::move(m), zu::Error()};
}

std::pair<std::unique_ptr<IModem>, zu::Error> NewIModembyModelJson(const zu::Context& ctx, unsigned level,
                                                                  const std::string& model, const std::string& entry) {
  auto [base, err] = NewModemByJson(ctx, level, entry);
  if (err) return {nullptr, err};
  std::unique_ptr<IModem> d;
  if (model == "EM06" || model == "EP06" || model == "RM500Q-GL" || model == "RM500U-CN" || model == "RM520N-CN" ||
      model == "RM520N-GL")
    d = std::make_unique<M_qws>();
  else if (model == "A7600C")
    d = std::make_unique<M_simcom>();
  else
    return {nullptr, zu::Error::New("Unknown supported Model " + model)};
  Modem& m = d->record();
  m.CfgJsonBytes = entry;
  m.ctx = ctx;
  m.Model = model;
  m.PingTargets = {DefaultPingTarget(), DefaultPingTarget()};
  m.DialupChkCnt = 4;
  m.DialupChkIntvl = 4;
  if (!entry.empty()) {
    zu::ojson j;
    zu::Error e = zu::JsonParse(entry, j);
    if (!e) e = m.decode(j);
    if (!e) e = d->decodeDriver(j);
    if (e) {
      ZLOG_ERROR("{}", e);
      return {nullptr, e};
    }
  }
  // The model given by the caller wins over a different spelling in the entry.
  m.Model = model;
  if (auto e = m.InitWithLogLevel(level)) return {nullptr, e};
  m.Model = model;
  return {std::move(d), zu::Error()};
}

}  // namespace modem
