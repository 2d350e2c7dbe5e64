// zucfgvorcell: the management side's view of the modem manager's settings file
// /etc/vorcell.json.  The web API reads the modem entries through it and changes only
// their APN and liveness-check settings; every other key of the file (the modem
// manager's own, such as "slot" or "dialupCheckCount") is kept.  The file holds APN
// passwords: it is created with mode 0600 and replaced atomically.
//
//   auto vc = zucfgvorcell::Vorcell::New();
//   auto done = zu::Defer([&] { vc.Unload(); });
//   if (auto e = vc.Load()) return e;
//   if (auto e = vc.SaveModem(entries)) return e;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zucfgvorbond/service.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/modlock.h"

namespace zucfgvorcell {

inline constexpr char kVorcellPath[] = "/etc/vorcell.json";

// APN settings of one modem, keys in this order.
struct ApnAuth {
  std::string apn;
  std::string user;
  std::string password;  // a secret: never logged, never in an error text
  uint8_t auth = 0;      // 1 PAP, 2 CHAP, 3 MS-CHAPv2
  zu::ojson extra = zu::ojson::object();  // members this module does not know, kept
  bool operator==(const ApnAuth&) const = default;
};

// One modem entry, keys in this order.
struct Modem {
  std::string name;
  std::string model;           // written only when not empty
  std::string driver;          // written only when not empty
  std::string findIfname;      // written only when not empty
  std::string findRealIfname;  // written only when not empty
  std::string findATdevPath;   // written only when not empty
  bool simHotplug = false;
  std::string modePref;
  bool apnEnable = false;
  ApnAuth apnAuth;
  std::string quectel;
  bool pingEnable = false;
  std::optional<std::vector<std::string>> pingTargets;  // none: written as null
  // Keys of the entry this module does not own ("slot", "dialupCheckCount", ...), kept
  // in their order after the owned ones.
  zu::ojson extra = zu::ojson::object();
  bool operator==(const Modem&) const = default;
};

// One APN authentication kind.
struct Auth {
  std::string Name;
  uint8_t Value = 0;
  bool operator==(const Auth&) const = default;
};

class Vorcell {
 public:
  static Vorcell New() { return Vorcell(); }

  // The file and the environment of the restart command (tests point both elsewhere).
  std::string path = kVorcellPath;
  zucfgvorbond::CommandEnv cmd;

  uint8_t logLevel = 0;
  std::vector<Modem> modems;

  // Takes the module lock (kept when Load fails) and reads the file; keys match without
  // regard to case (an exact match first); an "auth" of 0 or above 3 reads as 1.
  zu::Error Load();
  // Releases the module lock; once after every Load.
  void Unload();
  // The modem entries.
  std::vector<Modem>& Modems() { return modems; }
  // "pap" 1, "chap" 2, "MsChapV2" 3.
  static std::vector<Auth> AuthList();
  // Checks the entries of `given` that change a stored entry's settings (a stored value
  // sent back unchanged is not refused), copies their APN and liveness-check settings onto
  // the stored entries of the same names (the last of several wins), then SaveAndApply.
  // A failed check changes and writes nothing.
  zu::Error SaveModem(const std::vector<Modem>& given);
  // Writes the file, indented by four spaces (mode 0600 when new).
  zu::Error Save();
  // Restarts vorcell.service.
  zu::Error Apply();
  zu::Error SaveAndApply();

  // The checks of SaveModem.
  static zu::Error Check(const std::vector<Modem>& given);

  Vorcell(Vorcell&&) = default;
  Vorcell& operator=(Vorcell&&) = default;

 private:
  Vorcell() = default;
  zu::JsonDoc doc_;  // the file as read: source texts of kept values
  zu::ojson extra_ = zu::ojson::object();  // top-level keys this module does not own
  zu::ModuleHold hold_;
};

}  // namespace zucfgvorcell
