/*
 * Brings a device in line with its provisioning record in one pass: certificate and key files,
 * then the package-source line, then the identity and a reboot. Run drives the steps and stops at
 * the first failure, except that a file that cannot be installed is logged and the next one tried.
 * Everything is compared before it is written, so a boot without changes leaves the files alone.
 * The last steps depend on their order: the identity is saved, a marker with the record's digest
 * is written, and only then is the reboot requested.
 */
#include "vorprov/vorprov.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>

#include "common/file_atomic.h"
#include "zucfgvor/zucfgvor.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zuprov/zuprov.h"

namespace vorprov {
namespace {

// The fill character '=' is left out on purpose; Base64Decode accepts it only in the last two
// places.
bool b64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// An empty root gives an absolute path: "" and "etc/vor/ssl/ca.crt" become "/etc/vor/ssl/ca.crt".
std::string path_of(const Settings& s, std::string_view rel) {
  return s.root + "/" + std::string(rel);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The mode and group file i must have (no group, and the broker's key readable by its
// owner only, when the broker's user is missing).
void rights_of(const InstalledFile& f, mode_t& mode, gid_t& gid) {
  mode = f.mode;
  // The value -1 tells chown to leave the group alone; install_file also reads it as "no broker
  // group found".
  gid = static_cast<gid_t>(-1);
  if (f.broker_group && !zuprov::BrokerGid(gid)) {
    // Set again, so that callers can rely on -1 whatever a failed lookup left in gid.
    gid = static_cast<gid_t>(-1);
    // Without the broker's group, 0640 would let whatever group the file happens to have read the
    // key.
    mode = 0600;
  }
}

// A file already in place keeps its bytes but gets the rights it must have (an earlier
// install may have left a key readable by everyone).
void fix_rights(const std::string& path, mode_t mode, gid_t gid) {
  // O_NOFOLLOW refuses a symlink at the last path element, and working on the descriptor keeps the
  // check and both changes on the same file even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (gid != static_cast<gid_t>(-1) && st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0)
      ZLOG_ERROR("chown {}: {}", path, std::strerror(errno));
    // The fields of st date from before the fchown, so a wrong group leads here even when the mode
    // was right. That matters because a change of group can clear mode bits; fchmod therefore
    // comes second.
    if ((st.st_mode & 07777) != mode || (gid != static_cast<gid_t>(-1) && st.st_gid != gid)) {
      if (::fchmod(fd, mode) != 0) ZLOG_ERROR("chmod {}: {}", path, std::strerror(errno));
    }
  }
  ::close(fd);
}

// Installs file i when its digest differs from the record's and the record's content has
// exactly that digest.
void install_file(const Settings& s, size_t i, const std::string& want, const std::string& content) {
  // The caller keeps i below the size of kFiles.
  const InstalledFile& f = kFiles[i];
  std::string path = path_of(s, f.rel);
  mode_t mode;
  gid_t gid;
  rights_of(f, mode, gid);
  std::string have;
  // A file that cannot be read counts as different, so a missing one goes on to the install. The
  // comparison is on text, so `want` must be in lowercase hexadecimal like FileDigest's result.
  if (!zu::ReadFile(path, have, 16u << 20) && FileDigest(f.rel, have) == want) {
    fix_rights(path, mode, gid);
    return;
  }

  std::string bytes;
  if (!Base64Decode(content, bytes)) {
    ZLOG_ERROR("{}: content {} is not valid base64, file left as it was", path, i);
    return;
  }
  // The record's digest covers the file's place and bytes: content that does not match it
  // was damaged or mixed up on the way and is never installed.
  if (FileDigest(f.rel, bytes) != want) {
    ZLOG_ERROR("{}: content {} does not match its digest, file left as it was", path, i);
    return;
  }
  if (f.broker_group && gid == static_cast<gid_t>(-1))
    ZLOG_ERROR("{}: no user {}, installing the key readable by its owner only", path, zuprov::BrokerUser());
  std::string msg;
  // Mode and group go into the write itself, so a key needs no separate step to narrow its rights
  // afterwards.
  if (vor::file_write_atomic_exact(path, bytes, mode, gid, &msg) != 0) {
    ZLOG_ERROR("install {}: {}", path, msg);
    return;
  }
  ZLOG_INFO("installed {}", path);
}

}  // namespace

// There is no separator between path and bytes, so "etc/a" with "bc" equals "etc/ab" with "c".
// Among the paths of kFiles none is the beginning of another, so there the same joined text cannot
// come from two places.
std::string FileDigest(std::string_view rel, std::string_view bytes) {
  std::string all;
  all.reserve(rel.size() + bytes.size());
  all.append(rel);
  all.append(bytes);
  return zuprov::Sha256Hex(all);
}

// Checks the text first and then leaves the decoding to OpenSSL, whose block decoder tolerates
// surrounding blanks and counts fill as data. For "aGk=" the pad is 1, the decoder gives 3 bytes,
// and 2 remain: "hi". After a false result `out` may have been changed.
bool Base64Decode(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  // At most two fill characters are counted; any further '=' stays in the part checked below and
  // is refused there, as in "====".
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < in.size() - pad; ++i)
    if (!b64_char(static_cast<unsigned char>(in[i]))) return false;
  // The decoder writes three bytes per group of four characters, fill included, so the buffer must
  // have the full size before it is trimmed.
  out.assign(in.size() / 4 * 3, '\0');
  if (in.empty()) return true;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Guards the subtraction below, which would wrap around for a count smaller than the pad.
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

zu::Error CheckSourceLine(std::string_view line) {
  // A line feed would start a second source entry that the option check never sees. Bytes from
  // 0x80 upward pass.
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f)
      return zu::Error::New("package-source line: control character (one line of printable text expected)",
                            zu::ErrKind::Invalid);
  std::string_view rest;
  if (line.rfind("deb ", 0) == 0) {
    rest = line.substr(4);
  } else if (line.rfind("deb-src ", 0) == 0) {
    rest = line.substr(8);
  } else {
    return zu::Error::New("package-source line: \"deb\" or \"deb-src\" expected first", zu::ErrKind::Invalid);
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Without a bracket there are no options to check; the address and what follows it are not
  // examined.
  if (rest.empty() || rest.front() != '[') return {};
  auto close = rest.find(']');
  if (close == std::string_view::npos)
    return zu::Error::New("package-source line: options without \"]\"", zu::ErrKind::Invalid);
  std::string_view opts = rest.substr(1, close - 1);
  while (!opts.empty()) {
    while (!opts.empty() && opts.front() == ' ') opts.remove_prefix(1);
    // Takes one option per round. " arch=amd64 Allow-Insecure=yes " gives the keys "arch" and
    // "allow-insecure", then an empty one for the blank at the end, which matches nothing.
    auto end = opts.find(' ');
    std::string_view opt = opts.substr(0, end);
    opts = end == std::string_view::npos ? std::string_view() : opts.substr(end);
    // Only the name before '=' counts, whatever its value. Lower case and the loop below bring
    // spellings such as "Allow-Weak+=yes" down to "allow-weak".
    std::string key = lower(opt.substr(0, opt.find('=')));
    while (!key.empty() && (key.back() == '+' || key.back() == '-')) key.pop_back();
    for (const char* bad : {"trusted", "allow-insecure", "allow-weak", "allow-downgrade-to-insecure"})
      if (key == bad)
        return zu::Error::New(fmt::format("package-source line: option {} would turn off signature checks", key),
                              zu::ErrKind::Invalid);
  }
  return {};
}

// The prefix must stand at the start and include the hyphen; any other model, an empty one
// included, gets the second path.
std::string SourceListPath(std::string_view model) {
  return model.rfind("ARDEN-", 0) == 0 ? "etc/vpt/sources.list" : "etc/apt/sources.list.d/tarvex.list";
}

void Run(const Settings& s) {
  zulog::Logger().SetLevel(zulog::Info);
  ZLOG_INFO("Version: 1.0.20-1");

  zucfgvor::Vor vor = zucfgvor::New();
  // Runs at every return below, so no error path has to unload by itself.
  auto unload = zu::Defer([&] { vor.Unload(); });
  // Loaded before the provisioning record is taken, so a failure here returns without having
  // touched a newly delivered one.
  if (auto e = vor.Load(zucfgvor::LoadForm::Reduced)) {
    ZLOG_ERROR("load identity record: {}", e);
    return;
  }

  zuprov::Record rec;
  bool fresh = false;
  if (auto e = zuprov::Take(rec, fresh)) {
    ZLOG_ERROR("provisioning record: {}", e);
    return;
  }

  // Entries beyond kFiles are ignored. The two lists may differ in length, so the content index is
  // checked on its own.
  for (size_t i = 0; i < rec.fileSha256.size() && i < std::size(kFiles); ++i) {
    if (i >= rec.fileContent.size() || rec.fileContent[i].empty()) continue;
    install_file(s, i, rec.fileSha256[i], rec.fileContent[i]);
  }

  if (!rec.aptSource.empty()) {
    std::string path = path_of(s, SourceListPath(s.model));
    // Checked before the file is even compared. A refusal ends the whole run, so neither identity
    // nor reboot follows from such a record.
    if (auto e = CheckSourceLine(rec.aptSource)) {
      ZLOG_ERROR("{}: {}", path, e);
      return;
    }
    // The comparison includes the line end, so a file with the same line but no line feed is
    // written again.
    std::string want = rec.aptSource + "\n", have;
    if (zu::ReadFile(path, have, 1u << 20) || have != want) {
      if (auto e = zu::WriteFileAtomic(path, want, 0644)) {
        ZLOG_ERROR("write {}: {}", path, e);
        return;
      }
    }
  }

  // The ordinary boot ends here. A new record goes on even if an area is stored, and an old one
  // goes on while the area is empty, for instance after a save that failed.
  if (!fresh && !vor.GetArea().empty()) return;

  // Area and role are both checked before either is set, so a bad role cannot leave a half-changed
  // identity.
  if (!zuprov::IsName(rec.area)) {
    ZLOG_ERROR("provisioning record: area {} is not a name of letters, digits, '_' and '-'; identity left as it was",
               zu::Quote(rec.area));
    return;
  }
  if (!zuprov::IsWord(rec.role)) {
    ZLOG_ERROR("provisioning record: role {} holds a blank or control character; identity left as it was",
               zu::Quote(rec.role));
    return;
  }
  vor.SetArea(rec.area);
  vor.SetRole(rec.role);
  ZLOG_INFO("identity: area {} role {} user {}", vor.GetArea(), vor.GetRole(), vor.GetUser().GetUsername());
  // Only a stored identity makes a reboot worth it: without one the next boot would find
  // the area still empty and reboot again, for ever.
  if (auto e = vor.Save()) {
    ZLOG_ERROR("save identity record: {}", e);
    return;
  }
  // One reboot per record: a record that already led to a reboot never leads to another.
  std::string digest = zuprov::StoredDigest();
  // The marker lies beside the record and holds the digest of the record that last led to a
  // reboot; another digest allows a new one.
  std::string marker = zuprov::Path() + ".rebooted", done;
  if (digest.empty()) {
    ZLOG_ERROR("provisioning record: cannot read it back, no reboot");
    return;
  }
  if (!zu::ReadFile(marker, done, 4096) && done == digest) {
    ZLOG_INFO("reboot for this provisioning record already requested once");
    return;
  }
  // Written before the reboot, since the machine may go down before anything after the request is
  // done. If the marker cannot be stored, the reboot is given up, because the next boot could not
  // tell that it had happened.
  if (auto e = zu::WriteFileAtomic(marker, digest, 0600)) {
    ZLOG_ERROR("write {}: {}, no reboot", marker, e);
    return;
  }
  // The command gets at most five seconds, and its outcome is only logged: success without output
  // reads <nil>[""].
  auto r = zu::RunShell("reboot", zu::RunOptions{}.Limit(std::chrono::seconds(5)).Combined());
  ZLOG_INFO("reboot -> {}[{}]", r.err, zu::Quote(r.out));
}

}  // namespace vorprov
