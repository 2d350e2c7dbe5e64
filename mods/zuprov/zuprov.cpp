/*
 * Turns a JSON text into a Record and puts a newly dropped record in the place of the stored one.
 * Take looks for the drop first and falls back to Read when there is none; both go through Parse,
 * which fills the caller's record only once the whole text is accepted. The record path and the
 * broker user are process-wide settings without a lock, so set them before other threads use them.
 */
#include "zuprov/zuprov.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_atomic.h"
#include "zucore/files.h"
#include "zucore/json.h"
#include "zucore/json_decode.h"

namespace zuprov {
namespace {

// The string is allocated once and not deleted, so references from Path() stay valid even during
// static destruction at exit.
std::string& path_setting() {
  static std::string* p = new std::string("/etc/vor/provision.json");
  return *p;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xaf gives "af". The 32 bytes of a SHA-256 give 64 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace {

zu::Error text_list(const zu::ojson& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return zu::Error::New(fmt::format("provisioning record: \"{}\" is not a list", key), zu::ErrKind::Invalid);
  for (const auto& v : *it) {
    if (v.is_null()) {
      // A null entry becomes an empty string instead of being skipped, because the lists are
      // matched by index: in ["a", null, "c"] the "c" must stay entry 2.
      out.emplace_back();
      continue;
    }
    if (!v.is_string())
      return zu::Error::New(fmt::format("provisioning record: \"{}\" holds a non-text entry", key), zu::ErrKind::Invalid);
    out.push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

namespace {
std::string& broker_user_setting() {
  static std::string* u = new std::string("mosquitto");
  return *u;
}
}  // namespace

void SetBrokerUser(std::string user) { broker_user_setting() = std::move(user); }
const std::string& BrokerUser() { return broker_user_setting(); }

bool BrokerGid(gid_t& gid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // For an unknown user getpwnam_r can return 0 with a null result, so both are tested; `gid` is
  // then left unchanged.
  if (::getpwnam_r(BrokerUser().c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return false;
  gid = pw.pw_gid;
  return true;
}

void SetPath(std::string path) { path_setting() = std::move(path); }
const std::string& Path() { return path_setting(); }
std::string PendingPath() { return Path() + ".new"; }

zu::Error Parse(std::string_view text, Record& out) {
  zu::ojson j;
  if (auto e = zu::JsonParse(text, j)) return zu::Errorf("provisioning record: {}", e);
  if (!j.is_object()) return zu::Error::New("provisioning record: not a JSON object", zu::ErrKind::Invalid);
  Record r;
  struct {
    const char* key;
    std::string* field;
  } texts[] = {{"mqttAddr", &r.mqttAddr}, {"mqttKey", &r.mqttKey}, {"aptSource", &r.aptSource},
               {"ifname", &r.ifname},     {"area", &r.area},       {"role", &r.role}};
  for (auto& t : texts) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    // The value is never quoted back: "mqttKey" is a secret.
    if (!it->is_string())
      return zu::Error::New(fmt::format("provisioning record: \"{}\" is not a text", t.key), zu::ErrKind::Invalid);
    *t.field = it->get<std::string>();
  }
  if (auto e = text_list(j, "fileSha256", r.fileSha256)) return e;
  if (auto e = text_list(j, "fileContent", r.fileContent)) return e;
  out = std::move(r);
  return {};
}

zu::Error Read(Record& out) {
  std::string text;
  if (auto e = zu::ReadFile(Path(), text, 4u << 20)) return e;
  return Parse(text, out);
}

zu::Error Take(Record& out, bool& fresh) {
  fresh = false;
  std::string pending = PendingPath();
  std::string text;
  zu::Error e = zu::ReadFile(pending, text, 4u << 20);
  // Only NotFound means that no drop is waiting. Another read error is returned, so that the old
  // record is not passed off as the current one.
  if (e && e.Is(zu::ErrKind::NotFound)) return Read(out);
  if (e) return e;
  Record r;
  if (auto pe = Parse(text, r)) return zu::Errorf("{}: {}", pending, pe);
  std::string msg;
  // The delivered bytes are stored, not a re-encoded record, so StoredDigest() matches the digest
  // of the drop.
  if (vor::file_write_atomic_exact(Path(), text, 0600, static_cast<gid_t>(-1), &msg) != 0)
    return zu::Error::New("store provisioning record: " + msg);
  // Removal follows the store: if the process ends in between, the drop is still there and the
  // next Take stores it again, with `fresh` true once more.
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return zu::ErrnoError("remove", pending, errno);
  out = std::move(r);
  fresh = true;
  return {};
}

std::string StoredDigest() {
  std::string text;
  if (zu::ReadFile(Path(), text, 4u << 20)) return "";
  return Sha256Hex(text);
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool IsWord(std::string_view s) {
  // As unsigned char, bytes from 0x80 up pass, so UTF-8 text is accepted; a signed char would be
  // negative and fail the test. An empty text is a word.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace zuprov
