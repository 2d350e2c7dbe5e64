// The device identity record /etc/vor.json (module zucfgvor): area, role and the web user
// (name + lowercase hex SHA-1 of the password), with model and device id taken from the
// environment (MODEL, DEVID, CMODEL, CDEVID) and never stored.  Also the SIM discovery
// of the environment (CommonModem).
//
//   zucfgvor::Vor v = zucfgvor::New();
//   auto done = zu::Defer([&] { v.Unload(); });   // exactly once, also when Load fails
//   if (auto e = v.Load()) return e;              // takes the module lock (kept on failure)
//   v.SetArea("eu"); if (auto e = v.Save()) ...
//
// The default web user name and password are settings (SetDefaultUsername/Password,
// default "qelvo"); neither they nor any digest is ever logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/modlock.h"

namespace zucfgvor {

// Settings of the module (set at program start, before any Load).
void SetDefaultUsername(std::string name);  // default "qelvo"
void SetDefaultPassword(std::string plain); // default "qelvo"
const std::string& DefaultUsername();
const std::string& DefaultPassword();
void SetPath(std::string path);             // default "/etc/vor.json" (tests use a temp file)
const std::string& Path();

// Lowercase hexadecimal SHA-1 of the bytes of `plain` (40 digits).
std::string PasswordDigest(std::string_view plain);

class User {
 public:
  const std::string& GetUsername() const { return username_; }
  const std::string& GetPassword() const { return password_; }  // the digest
  void SetUsername(std::string n) { username_ = std::move(n); }
  // Stores the digest of the plain password.
  void SetPassword(std::string_view plain) { password_ = PasswordDigest(plain); }
  // Stores a digest as it is (as read from the file).
  void SetPasswordDigest(std::string d) { password_ = std::move(d); }
  bool EqualUsername(std::string_view n) const { return n == username_; }
  // True when the digest of `plain` equals the stored digest (constant-time compare).
  bool EqualPassword(std::string_view plain) const;

 private:
  std::string username_;
  std::string password_;
};

enum class LoadForm {
  Full,     // shared build: CDEVID/CMODEL too, default user filled in when empty
  Reduced,  // the agent's and vorprov's build: MODEL/DEVID only, no default user
};

class Vor {
 public:
  Vor() = default;
  Vor(Vor&&) = default;

  // Takes the module lock, reads the environment and the file.  The lock stays held
  // when Load fails; call Unload exactly once afterwards in every case.
  zu::Error Load(LoadForm form = LoadForm::Full);
  void Unload();
  // Writes "area", "role", "user" compactly (keys of the file it does not own, such as
  // the data plane's "dev_id", are kept after them), mode 0644 for a new file.
  zu::Error Save();

  const std::string& GetDevID() const { return dev_id_; }
  const std::string& GetCDevID() const { return custom_dev_id_.empty() ? dev_id_ : custom_dev_id_; }
  const std::string& GetModel() const { return model_; }
  const std::string& GetCModel() const { return custom_model_.empty() ? model_ : custom_model_; }
  const std::string& GetArea() const { return area_; }
  const std::string& GetRole() const { return role_; }
  User& GetUser() { return user_; }
  const User& GetUser() const { return user_; }
  void SetArea(std::string a) { area_ = std::move(a); }
  void SetRole(std::string r) { role_ = std::move(r); }

 private:
  std::string dev_id_, custom_dev_id_, model_, custom_model_, area_, role_;
  User user_;
  zu::JsonDoc file_;  // the file as read, for the keys the record does not own
  zu::ModuleHold hold_;
};

// An empty record.
inline Vor New() { return Vor(); }

// The discovery command lines of one SIM slot (from SIM<n>FINDIFNAME, ...).
struct MdmCmd {
  std::string FindIfname;
  std::string FindRealIfname;
  std::string FindATdevPath;
};

// SIM discovery: per slot (1..SIMTOT) the interface name printed by the slot's
// SIM<n>FINDREALIFNAME shell line (run through "bash -c"), tried up to `attempts` times
// with `retry_delay` after each run without output.
class CommonModem {
 public:
  std::chrono::milliseconds retry_delay{1000};
  int attempts = 8;
  int max_slots = 16;                          // SIMTOT above this is cut (logged)
  std::chrono::milliseconds run_limit{10000};  // time limit of one discovery run

  zu::Error Load();  // always no error; takes no lock
  void Unload() {}
  const std::vector<std::string>& GetIfnames() const { return ifnames_; }
  const std::vector<MdmCmd>& GetCmds() const { return cmds_; }

 private:
  std::vector<std::string> ifnames_;
  std::vector<MdmCmd> cmds_;
};

inline CommonModem NewCommonModem() { return CommonModem(); }

}  // namespace zucfgvor
