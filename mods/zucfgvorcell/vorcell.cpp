/*
 * Turns the modem settings JSON into Modem entries and back without losing keys it does not own.
 * Load takes the module lock, decodes the owned keys and sets the others aside in the extra
 * members; SaveModem checks what changed, copies it onto the stored entries and hands over to
 * SaveAndApply, which writes the file and then restarts the service. Save encodes from memory and
 * uses the text kept by the last Load, so Load has to come first, and Unload ends the work.
 */
#include "zucfgvorcell/vorcell.h"

#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace zucfgvorcell {
namespace {

using zu::ojson;
namespace dec = zu::dec;

// One lock for all Vorcell objects of the process; Load acquires it through hold_ and Unload
// releases it.
zu::ModuleLock g_lock("zucfgvorcell");

// Counted in bytes and inclusive: 100 passes, 101 is refused.
constexpr size_t kMaxApnLen = 100;
constexpr char kRestartLine[] = "systemctl restart vorcell.service";
constexpr std::chrono::seconds kRestartTimeout{60};
// Fixed in length, so the debug line does not give away how long a password is or whether one is
// set.
constexpr char kPasswordMask[] = "******";

// Calls `on_field(index, value)` for every member of `obj` whose key names one of
// `names` (an exact match first, else one that differs only in letter case) and copies
// every other member into `extra`, in file order.
template <size_t N, typename F>
zu::Error each_member(const ojson& obj, const std::array<const char*, N>& names, ojson& extra, F&& on_field) {
  extra = ojson::object();
  // Callers run dec::Object first; a value it lets through that is still no object has no members,
  // and the fields keep their defaults.
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    size_t found = N;
    // All names are tried exactly before any is tried without case. "APNENABLE" fails this loop
    // and is found by the next one. If an object has both "name" and "Name", both lead to the same
    // index and on_field runs for each in file order.
    for (size_t i = 0; i < N && found == N; ++i)
      if (key == names[i]) found = i;
    for (size_t i = 0; i < N && found == N; ++i)
      if (dec::EqualFold(key, names[i])) found = i;
    if (found == N) {
      extra[key] = it.value();
      continue;
    }
    if (auto e = on_field(found, it.value())) return e;
  }
  return {};
}

constexpr std::array<const char*, 4> kApnKeys{"apn", "user", "password", "auth"};
// The position of a name is the case number in decode_modem, with the last one, 12, handled by
// default. Inserting a name in the middle shifts the cases after it. The same holds for kApnKeys
// and decode_apn.
constexpr std::array<const char*, 13> kModemKeys{
    "name",     "model",     "driver",     "findIfname", "findRealIfname", "findATdevPath", "simHotplug",
    "modePref", "apnEnable", "apnAuth",    "quectel",    "pingEnable",     "pingTargets"};
constexpr std::array<const char*, 2> kTopKeys{"logLevel", "modems"};

zu::Error decode_apn(const ojson& v, ApnAuth& a) {
  // The dotted paths passed to the decoders are what an error shows, whatever the spelling in the
  // file: 300 under "Auth" is reported for modems.apnAuth.auth.
  if (auto e = dec::Object(v, "modems.apnAuth", "apnAuth")) return e;
  return each_member(v, kApnKeys, a.extra, [&](size_t i, const ojson& m) -> zu::Error {
    switch (i) {
      case 0: return dec::String(m, "modems.apnAuth.apn", a.apn);
      case 1: return dec::String(m, "modems.apnAuth.user", a.user);
      case 2: return dec::String(m, "modems.apnAuth.password", a.password);
      default: return dec::Number(m, "modems.apnAuth.auth", "uint8", a.auth);
    }
  });
}

zu::Error decode_modem(const ojson& v, Modem& md) {
  if (auto e = dec::Object(v, "modems", "Modem")) return e;
  return each_member(v, kModemKeys, md.extra, [&](size_t i, const ojson& m) -> zu::Error {
    switch (i) {
      case 0: return dec::String(m, "modems.name", md.name);
      case 1: return dec::String(m, "modems.model", md.model);
      case 2: return dec::String(m, "modems.driver", md.driver);
      case 3: return dec::String(m, "modems.findIfname", md.findIfname);
      case 4: return dec::String(m, "modems.findRealIfname", md.findRealIfname);
      case 5: return dec::String(m, "modems.findATdevPath", md.findATdevPath);
      case 6: return dec::Bool(m, "modems.simHotplug", md.simHotplug);
      case 7: return dec::String(m, "modems.modePref", md.modePref);
      case 8: return dec::Bool(m, "modems.apnEnable", md.apnEnable);
      case 9: return decode_apn(m, md.apnAuth);
      case 10: return dec::String(m, "modems.quectel", md.quectel);
      case 11: return dec::Bool(m, "modems.pingEnable", md.pingEnable);
      default: {
        if (auto e = dec::Array(m, "modems.pingTargets", "[]string")) return e;
        // Null clears the optional, while an empty array gives an empty list; encode_modem writes
        // them back as null and [] respectively.
        if (m.is_null()) {
          md.pingTargets.reset();
          return {};
        }
        // Gathered in a local first, so a bad element leaves md.pingTargets as it was.
        std::vector<std::string> targets;
        for (const auto& t : m) {
          std::string s;
          if (auto e = dec::String(t, "modems.pingTargets", s)) return e;
          targets.push_back(std::move(s));
        }
        md.pingTargets = std::move(targets);
        return {};
      }
    }
  });
}

// Appends after the owned keys. each_member has already taken the owned names out of `extra` in
// any letter case, so this overwrites none of them.
void append_extra(ojson& o, const ojson& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
}

// The order of the assignments is the order of the keys in the file. Five texts, from model to
// findATdevPath, are left out when empty; the other owned keys are written even when empty or
// false. Save passes false for the mask, the debug line in Load passes true.
ojson encode_modem(const Modem& m, bool mask_password) {
  ojson o = ojson::object();
  o["name"] = m.name;
  if (!m.model.empty()) o["model"] = m.model;
  if (!m.driver.empty()) o["driver"] = m.driver;
  if (!m.findIfname.empty()) o["findIfname"] = m.findIfname;
  if (!m.findRealIfname.empty()) o["findRealIfname"] = m.findRealIfname;
  if (!m.findATdevPath.empty()) o["findATdevPath"] = m.findATdevPath;
  o["simHotplug"] = m.simHotplug;
  o["modePref"] = m.modePref;
  o["apnEnable"] = m.apnEnable;
  ojson a = ojson::object();
  a["apn"] = m.apnAuth.apn;
  a["user"] = m.apnAuth.user;
  a["password"] = mask_password ? std::string(kPasswordMask) : m.apnAuth.password;
  a["auth"] = m.apnAuth.auth;
  append_extra(a, m.apnAuth.extra);
  o["apnAuth"] = std::move(a);
  o["quectel"] = m.quectel;
  o["pingEnable"] = m.pingEnable;
  if (m.pingTargets) {
    o["pingTargets"] = ojson::array();
    for (const auto& t : *m.pingTargets) o["pingTargets"].push_back(t);
  } else {
    o["pingTargets"] = nullptr;
  }
  append_extra(o, m.extra);
  return o;
}

// An APN of the 3GPP character set: letters, digits, '-' and '.'.
bool apn_chars_ok(std::string_view apn) {
  for (char c : apn) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  // An empty APN passes.
  return true;
}

bool has_control(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  return false;
}

// Text that is quoted into the modem's AT commands: no '"', '\' or control characters.
bool at_text_ok(std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\') return false;
  }
  return !has_control(s);
}

}  // namespace

std::vector<Auth> Vorcell::AuthList() { return {{"pap", 1}, {"chap", 2}, {"MsChapV2", 3}}; }

zu::Error Vorcell::Load() {
  // Taken before the file is read, so the lock covers the whole span from reading to saving. The
  // error returns below do not release it; Unload does.
  hold_.Acquire(g_lock);
  logLevel = 0;
  modems.clear();
  extra_ = ojson::object();
  std::string text;
  if (auto e = zu::ReadFile(path, text)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  // Holds the source text as well as the value; Save needs it to write kept numbers as they stood.
  doc_ = zu::JsonDoc();
  zu::Error e = zu::JsonParseKeep(text, doc_);
  if (!e) e = dec::Object(doc_.value, "(root)", "Vorcell");
  if (!e) {
    e = each_member(doc_.value, kTopKeys, extra_, [&](size_t i, const ojson& m) -> zu::Error {
      if (i == 0) return dec::Number(m, "logLevel", "uint8", logLevel);
      if (auto e = dec::Array(m, "modems", "[]Modem")) return e;
      // Cleared again because "modems" and "Modems" may both be in the file: the later list
      // replaces the earlier one and is not added to it.
      modems.clear();
      if (m.is_array()) {
        for (const auto& mv : m) {
          Modem md;
          if (auto e = decode_modem(mv, md)) return e;
          modems.push_back(std::move(md));
        }
      }
      return {};
    });
  }
  if (e) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  // An absent auth is 0 from the default member value and is mended here too. Afterwards each
  // loaded entry is within 1 to 3, the range Check accepts, and a later Save writes the mended
  // number.
  for (auto& m : modems)
    if (m.apnAuth.auth == 0 || m.apnAuth.auth > 3) m.apnAuth.auth = 1;
  // The masked copy is built only when it will be logged.
  if (zulog::Logger().Enabled(zulog::Debug)) {
    ojson shown = ojson::object();
    shown["logLevel"] = logLevel;
    shown["modems"] = ojson::array();
    for (const auto& m : modems) shown["modems"].push_back(encode_modem(m, true));
    ZLOG_DEBUG("{}", zu::PlusV(shown));
  }
  return {};
}

void Vorcell::Unload() { hold_.Release(); }

// Stops at the first problem. The texts of all entries are checked before the auth and ping
// settings of any: with auth 4 in the first entry and a quote in the second one's user, the user
// is reported.
zu::Error Vorcell::Check(const std::vector<Modem>& given) {
  for (const auto& m : given) {
    const auto& a = m.apnAuth;
    if (a.apn.size() > kMaxApnLen) return zu::Errorf("{}.{} length can not be great than 100", m.name, a.apn);
    // Tested before the character set, which would refuse a tab as well, so that control
    // characters get their own message.
    if (has_control(a.apn))
      return zu::Errorf("{}.{} wrong format,can only consist of print chars", m.name, a.apn);
    if (!apn_chars_ok(a.apn))
      return zu::Errorf("{}.{} wrong format,can only consist of letters, digits, '-' and '.'", m.name, a.apn);
    if (!at_text_ok(a.user))
      return zu::Errorf("{}.user wrong format,can not hold '\"', '\\' or control chars", m.name);
    if (!at_text_ok(a.password))
      return zu::Errorf("{}.password wrong format,can not hold '\"', '\\' or control chars", m.name);
  }
  for (const auto& m : given) {
    uint8_t auth = m.apnAuth.auth;
    if (auth < 1 || auth > 3) return zu::Errorf("wrong auth {}", auth);
    if (m.pingEnable && (!m.pingTargets || m.pingTargets->empty()))
      return zu::Errorf("modems.ping_targets length can't be 0");
    // Targets that are present must parse even when ping is off; only the demand for at least one
    // depends on pingEnable.
    if (m.pingTargets)
      for (const auto& t : *m.pingTargets)
        if (!zunetaddr::ParseIP(t)) return zu::Errorf("modems.ping_targets wrong format: {}", t);
  }
  return {};
}

// Works in three passes: collect the entries that differ from their stored namesake, check those,
// then copy. The other fields of a given entry, such as model or modePref, are ignored.
zu::Error Vorcell::SaveModem(const std::vector<Modem>& given) {
  // Values are checked where they are set: an entry that repeats a stored modem's
  // settings unchanged is not refused for a stored value, and names no stored modem
  // change nothing.
  auto same_settings = [](const Modem& a, const Modem& b) {
    // Compares exactly the settings that are copied below. The foreign members are left out, since
    // the stored ones are kept anyway.
    return a.apnAuth.apn == b.apnAuth.apn && a.apnAuth.user == b.apnAuth.user &&
           a.apnAuth.password == b.apnAuth.password && a.apnAuth.auth == b.apnAuth.auth && a.apnEnable == b.apnEnable &&
           a.pingEnable == b.pingEnable && a.pingTargets == b.pingTargets;
  };
  std::vector<Modem> changed;
  for (const auto& g : given) {
    for (const auto& stored : modems) {
      if (stored.name == g.name && !same_settings(stored, g)) {
        changed.push_back(g);
        // Adds a given entry once even if several stored modems share its name.
        break;
      }
    }
  }
  // Must stay ahead of the copying, so that a refusal leaves both the entries in memory and the
  // file untouched.
  if (auto e = Check(changed)) return e;
  for (auto& stored : modems) {
    // No break after a match, so the last given entry of a name wins.
    for (const auto& g : given) {
      if (g.name != stored.name) continue;
      // The assignment below replaces the whole ApnAuth, so the stored foreign members are set
      // aside and put back.
      ojson kept = stored.apnAuth.extra;
      stored.apnAuth = g.apnAuth;
      stored.apnAuth.extra = std::move(kept);
      stored.apnEnable = g.apnEnable;
      stored.pingEnable = g.pingEnable;
      stored.pingTargets = g.pingTargets;
    }
  }
  // Reached even when nothing changed; the file is then still rewritten and the service restarted.
  return SaveAndApply();
}

zu::Error Vorcell::Save() {
  ojson o = ojson::object();
  o["logLevel"] = logLevel;
  o["modems"] = ojson::array();
  for (const auto& m : modems) o["modems"].push_back(encode_modem(m, false));
  append_extra(o, extra_);
  // Keep points at doc_'s source text, which lets a kept 1.50 or 1e1 come out as it was read. The
  // file gets mode 0600, also when the old one was 0644.
  if (auto e = zu::WriteSecretFileAtomic(path, zu::JsonWrite(o, zu::JsonStyle::Indented(4).Keep(&doc_.raw)))) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  return {};
}

zu::Error Vorcell::Apply() {
  zu::RunResult r = zucfgvorbond::RunFixedLine(kRestartLine, kRestartTimeout, cmd);
  if (!r.err) return {};
  // The command's output goes to the log only; the caller gets the plain error, such as "exit
  // status 1".
  ZLOG_ERROR("{}", zucfgvorbond::StripLineBreaks(r.out));
  return r.err;
}

// The restart is tried only after a successful write, and its failure does not bring the old file
// back.
zu::Error Vorcell::SaveAndApply() {
  if (auto e = Save()) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  if (auto e = Apply()) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  return {};
}

}  // namespace zucfgvorcell
