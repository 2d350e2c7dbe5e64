/*
 * Loads and saves the identity record and finds the interface names of the SIM slots. Vor::Load
 * takes the module lock, reads the environment and then the file, and keeps the parsed document so
 * that Save can write back keys it does not own. The lock stays with the record until Unload,
 * which makes load, change and save one unit. CommonModem works from the environment alone and
 * shares neither the lock nor the file. Path and default user are process-wide settings without a
 * lock of their own, so they are set before other threads use the module.
 */
#include "zucfgvor/zucfgvor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zulog/zulog.h"

namespace zucfgvor {
namespace {

zu::ModuleLock g_lock("zucfgvor", zu::LockRank::Vor);

struct Settings {
  std::string default_username = "qelvo";
  std::string default_password = "qelvo";
  std::string path = "/etc/vor.json";
};
// Allocated once and not freed, so the settings stay usable while other static objects are
// destroyed at exit.
Settings& settings() {
  static Settings* s = new Settings();
  return *s;
}

// Unset and empty look the same to callers. The null test is needed because a std::string cannot
// be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Decodes one text field as Go's decoder does: null or missing leave it, a wrong type
// is an error naming the field.
zu::Error take_string(const zu::ojson& obj, const char* key, const char* field, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    // For {"area":5} this gives "json: cannot unmarshal number into Go struct field Vor.area of
    // type string".
    return zu::Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {} of type string",
                                      it->type_name(), field),
                          zu::ErrKind::Invalid);
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

void SetDefaultUsername(std::string name) { settings().default_username = std::move(name); }
void SetDefaultPassword(std::string plain) { settings().default_password = std::move(plain); }
const std::string& DefaultUsername() { return settings().default_username; }
const std::string& DefaultPassword() { return settings().default_password; }
// Load and Save each ask for the path when they run, so a change between the two makes Save write
// to the new place.
void SetPath(std::string path) { settings().path = std::move(path); }
const std::string& Path() { return settings().path; }

std::string PasswordDigest(std::string_view plain) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(plain.data(), plain.size(), md, &n, EVP_sha1(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // High half first, then low half: the byte 0xa9 gives 'a' (10) and '9', so 20 digest bytes
    // become 40 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The size test has to come first, since the compare reads d.size() bytes from both sides and a
// digest from the file may be shorter, such as "aa". Stored digits in upper case do not match,
// because the computed ones are lowercase.
bool User::EqualPassword(std::string_view plain) const {
  std::string d = PasswordDigest(plain);
  // The digest length is public; only the bytes are compared in constant time.
  return d.size() == password_.size() && CRYPTO_memcmp(d.data(), password_.data(), d.size()) == 0;
}

zu::Error Vor::Load(LoadForm form) {
  hold_.Acquire(g_lock);
  // Read before the file, so model and device id are set even when the file cannot be loaded.
  model_ = env("MODEL");
  dev_id_ = env("DEVID");
  if (form == LoadForm::Full) {
    custom_dev_id_ = env("CDEVID");
    custom_model_ = env("CMODEL");
  }
  std::string text;
  if (auto e = zu::ReadFile(Path(), text, 1u << 20)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  zu::Error e = zu::JsonParseKeep(text, file_);
  // A file holding just null passes as an empty record and leaves the fields as they were.
  if (!e && !file_.value.is_object() && !file_.value.is_null()) {
    e = zu::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type zucfgvor.Vor",
                                   file_.value.type_name()),
                       zu::ErrKind::Invalid);
  }
  if (!e && file_.value.is_object()) {
    std::string name, digest;
    const auto& v = file_.value;
    // The first error wins, so {"area":5,"user":"x"} reports only Vor.area. A missing key leaves
    // the field's earlier value in place.
    if (!e) e = take_string(v, "area", "Vor.area", area_);
    if (!e) e = take_string(v, "role", "Vor.role", role_);
    auto u = v.find("user");
    if (!e && u != v.end() && !u->is_null()) {
      if (!u->is_object()) {
        e = zu::Error::New(fmt::format("json: cannot unmarshal {} into Go struct field Vor.user of type zucfgvor.User",
                                       u->type_name()),
                           zu::ErrKind::Invalid);
      } else {
        if (!e) e = take_string(*u, "username", "Vor.user.username", name);
        if (!e) e = take_string(*u, "password", "Vor.user.password", digest);
      }
    }
    // Unlike area and role, the user is replaced even when the file has none, so a second Load on
    // the same record does not keep the old one.
    user_.SetUsername(name);
    user_.SetPasswordDigest(digest);
  }
  if (e) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  // Either half being empty replaces the pair. Only the record in memory changes; the file gets
  // the defaults when Save is called.
  if (form == LoadForm::Full && (user_.GetUsername().empty() || user_.GetPassword().empty())) {
    user_.SetUsername(DefaultUsername());
    user_.SetPassword(DefaultPassword());
  }
  return {};
}

void Vor::Unload() { hold_.Release(); }

// Takes no lock itself. Call it between Load and Unload, so that the foreign keys in file_ still
// match the file on disk.
zu::Error Vor::Save() {
  zu::ojson out = zu::ojson::object();
  out["area"] = area_;
  out["role"] = role_;
  out["user"] = {{"username", user_.GetUsername()}, {"password", user_.GetPassword()}};
  if (file_.value.is_object()) {
    for (auto it = file_.value.begin(); it != file_.value.end(); ++it) {
      // Owned keys are already in place, so the values of the record win over those read from the
      // file.
      if (!out.contains(it.key())) out[it.key()] = it.value();  // e.g. the data plane's "dev_id"
    }
  }
  std::string text = zu::JsonWrite(out, zu::JsonStyle::Compact().Keep(&file_.raw));
  if (auto e = zu::WriteFileAtomic(Path(), text, 0644)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  return {};
}

zu::Error CommonModem::Load() {
  long n = 0;
  const char* tot = std::getenv("SIMTOT");
  char* end = nullptr;
  if (tot) n = std::strtol(tot, &end, 10);
  // The whole text must be a number: "3x" leaves end at 'x' and "" leaves it at the start. A null
  // tot stops the test before end is dereferenced.
  if (!tot || end == tot || *end != '\0') {
    ZLOG_WARN("No SIMTOT in ENV");
    n = 0;
  }
  // Has to precede the cast to size_t below, where a negative count would turn into a huge one.
  if (n < 0) n = 0;
  if (n > max_slots) {
    ZLOG_WARN("SIMTOT {} above {}, using {}", n, max_slots, max_slots);
    n = max_slots;
  }
  // Both lists get one entry per slot, with slot 1 at index 0; a slot whose name is not found
  // keeps an empty string.
  ifnames_.assign(static_cast<size_t>(n), std::string());
  cmds_.assign(static_cast<size_t>(n), MdmCmd{});
  for (long slot = 1; slot <= n; ++slot) {
    MdmCmd& c = cmds_[static_cast<size_t>(slot - 1)];
    c.FindIfname = env(fmt::format("SIM{}FINDIFNAME", slot).c_str());
    c.FindRealIfname = env(fmt::format("SIM{}FINDREALIFNAME", slot).c_str());
    c.FindATdevPath = env(fmt::format("SIM{}FINDATDEVPATH", slot).c_str());
    for (int attempt = 0; attempt < attempts; ++attempt) {
      // The environment supplies this as a shell command line.
      auto r = zu::RunShell(c.FindRealIfname, zu::RunOptions{}.Limit(run_limit));
      std::erase(r.out, '\n');
      std::erase(r.errout, '\n');
      // Output decides, not the exit status: a run that prints a name and then fails still counts.
      // Output of line feeds alone counts as none.
      if (!r.out.empty()) {
        ZLOG_DEBUG("{} -> {} {} {}", r.command, r.err, zu::Quote(r.out), zu::Quote(r.errout));
        ifnames_[static_cast<size_t>(slot - 1)] = r.out;
        break;
      }
      ZLOG_ERROR("{} -> {} {} {}", r.command, r.err, zu::Quote(r.out), zu::Quote(r.errout));
      // Also waits after the last attempt. With the defaults, a slot whose runs all reach the
      // limit takes about 8 * (10 + 1) = 88 seconds.
      std::this_thread::sleep_for(retry_delay);
    }
  }
  return {};
}

}  // namespace zucfgvor
