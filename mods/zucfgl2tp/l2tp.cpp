/*
 * Reads the L2TP settings from three files into views in memory, writes them back and drives the
 * service. Load comes first: it takes the lock, decodes the files into cfg_, secrets_ and
 * options_, and fills server or client from them. SaveL2TP checks a record and copies it into the
 * public fields, Save carries those into the views and writes the files, and Apply runs the shell
 * lines. cfg_.mode is the mode of the document in memory; when it differs from mode, save_cfg
 * starts from a template.
 */
#include "zucfgl2tp/l2tp.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zucore/text.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace zucfgl2tp {
namespace {

using namespace std::chrono_literals;

zu::ModuleLock g_lock("zucfgl2tp");

// The name after "lac" is the one service_line writes to the control pipe ("c myvpn"), so the two
// must change together.
constexpr char kClientSection[] = "lac myvpn";
constexpr char kServerSection[] = "lns default";
// Succeeds only when both commands do, so a service that is enabled but stopped loads as enable =
// false.
constexpr char kStateLine[] = "systemctl is-enabled xl2tpd && systemctl is-active xl2tpd";
// grep succeeds on "disabled" or "masked" and so skips the restart; on "enabled" it finds nothing,
// fails, and the restart runs.
constexpr char kRestartIpsecLine[] =
    "systemctl is-enabled strongswan-starter| grep -E 'disabled|masked' || systemctl restart strongswan-starter";
// Characters PPP's option and secrets files read as quoting, escape or comment.
constexpr char kPppSpecial[] = "\"\\#";



bool is_ip(std::string_view s) { return zunetaddr::ParseIP(s).has_value(); }

// The path of the file, or of its template when the file does not exist.
const std::string& existing_or(const std::string& path, const std::string& tmpl) {
  return FileExist(path) ? path : tmpl;
}

zu::Error read(const std::string& path, std::string& out) {
  if (auto e = zu::ReadFile(path, out)) return zu::Errorf("load {}: {}", path, e);
  return {};
}

zu::Error decode_cfg(CfgFile& v) {
  if (v.mode == "client") {
    if (!v.doc.HasSection(kClientSection)) return zu::Errorf("get {}: section {} does not exist", kClientSection, zu::Quote(kClientSection));
    auto lns = v.doc.Get(kClientSection, "lns");
    if (!lns) return zu::Errorf("get lns: key \"lns\" not exists");
    v.server_ip = *lns;
    return {};
  }
  if (!v.doc.HasSection(kServerSection)) return zu::Errorf("get {}: section {} does not exist", kServerSection, zu::Quote(kServerSection));
  auto local = v.doc.Get(kServerSection, "local ip");
  if (!local) return zu::Errorf("get local ip: key \"local ip\" not exists");
  v.local_ip = *local;
  auto range = v.doc.Get(kServerSection, "ip range");
  if (!range) return zu::Errorf("get ip range: key \"ip range\" not exists");
  auto parts = zu::Split(*range, '-');
  if (parts.size() != 2) return zu::Errorf("invalid ip range {}", *range);
  v.ip_range = Range{std::string(parts[0]), std::string(parts[1])};
  return {};
}

zu::Error load_cfg_file(const std::string& path, CfgFile& v) {
  std::string text;
  if (auto e = read(path, text)) return e;
  if (auto e = Ini::Parse(text, v.doc)) return zu::Errorf("load {}: {}", path, e);
  // The server section decides: a document with both sections is a server, and one with neither
  // counts as client and then fails in decode_cfg.
  v.mode = v.doc.HasSection(kServerSection) ? "server" : "client";
  if (auto e = decode_cfg(v)) return zu::Errorf("cf decode: {}", e);
  return {};
}

// A user name or password that PPP's files carry as written.
bool good_credential(std::string_view value) {
  // The empty text passes IsValidUsernameOrPassword, so it needs its own test.
  return !value.empty() && IsValidUsernameOrPassword(value) && !zu::FirstOf(value, kPppSpecial);
}

zu::Error check_range(const Range& r) {
  auto a = zunetaddr::ParseIP(r.start);
  auto b = zunetaddr::ParseIP(r.end);
  // Both ends must be of one address family before they can be compared. Equal ends pass as a
  // range of one address.
  if (!a || !b || a->Is4() != b->Is4() || b->b < a->b) return zu::Errorf("invalid ip range {}-{}", r.start, r.end);
  return {};
}

}  // namespace

bool FileExist(const std::string& path) {
  struct stat st;
  // Any failure but ENOENT counts as existing, so Load reports it from the read instead of quietly
  // taking the template. A symbolic link counts even when its target is gone.
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

bool IsValidUsernameOrPassword(std::string_view s) { return zu::IsPrintableWord(s); }

zu::Error DecodeSecrets(std::string_view text, SecretsFile& out) {
  for (std::string_view line : zu::Split(text, '\n')) {
    line = zu::TrimSpace(line);
    if (line.empty()) continue;
    auto f = zu::Split(line, ' ');
    // The rest of the line holds the password: only the first field is shown.
    if (f.size() != 4) return zu::Errorf("invalid format: {}", f[0]);
    // In the line joe * "pw" * the third field is "pw" with its quotes, which are stripped here.
    // Each line overwrites the one before, so the last entry wins.
    std::string_view pw = f[2];
    while (!pw.empty() && pw.front() == '"') pw.remove_prefix(1);
    while (!pw.empty() && pw.back() == '"') pw.remove_suffix(1);
    out.username = std::string(f[0]);
    out.password = std::string(pw);
  }
  return {};
}

// Lines are told apart by a word found anywhere in them, tested in the order below; one that
// contains "name" must be that word and one value, or decoding stops with an error. Lines that
// match nothing go to other_lines.
zu::Error DecodeOptions(std::string_view text, OptionsFile& out) {
  for (std::string_view raw : zu::Split(text, '\n')) {
    if (raw.empty()) continue;
    std::string_view line = zu::TrimSpace(raw);
    if (line.find("ms-dns") != std::string_view::npos) {
      auto f = zu::Split(line, ' ');
      if (f.size() != 2) return zu::Errorf("invalid format: {}", line);
      out.ms_dns = std::string(f[1]);
    } else if (line.find("name") != std::string_view::npos) {
      auto f = zu::Split(line, ' ');
      if (f.size() != 2 || f[0] != "name") return zu::Errorf("invalid format: {}", line);
      out.username = std::string(f[1]);
    } else if (line.find("password") != std::string_view::npos) {
      auto f = zu::Split(line, ' ');
      if (f.size() != 2 || f[0] != "password") return zu::Errorf("invalid format: password");
      out.password = std::string(f[1]);
    } else {
      out.other_lines += line;
      out.other_lines += '\n';
    }
  }
  return {};
}

// Only the half that belongs to n.mode is looked at, so leftovers in the other half do not block a
// save.
zu::Error Check(const L2TP& n) {
  if (n.mode == "client") {
    if (!is_ip(n.client.server_ip)) return zu::Errorf("invalid format {}", n.client.server_ip);
    if (!good_credential(n.client.username)) return zu::Errorf("invalid client username: {}", n.client.username);
    if (!good_credential(n.client.password)) return zu::Errorf("invalid client password");
    return {};
  }
  if (n.mode == "server") {
    if (!is_ip(n.server.local)) return zu::Errorf("invalid format {}", n.server.local);
    if (auto e = check_range(n.server.range)) return e;
    if (!good_credential(n.server.username)) return zu::Errorf("invalid server username: {}", n.server.username);
    if (!good_credential(n.server.password)) return zu::Errorf("invald server password");
    return {};
  }
  return {};
}

zu::Error L2TP::load_cfg() {
  cfg_ = CfgFile();
  return load_cfg_file(existing_or(paths.conf, paths.conf_client_template), cfg_);
}

zu::Error L2TP::Load() {
  // Taken before the first read, so the lock spans reading, changing and saving until Unload.
  hold_.Acquire(g_lock);
  enable = false;
  mode.clear();
  server = Server();
  client = Client();
  secrets_ = SecretsFile();
  options_ = OptionsFile();

  enable = zucfgvorbond::RunFixedLine(kStateLine, 20s, cmd).err.ok();

  if (auto e = load_cfg()) return zu::Errorf("load cfg: {}", e);

  std::string text;
  const std::string& sp = existing_or(paths.chap_secrets, paths.chap_secrets_template);
  zu::Error e = read(sp, text);
  if (!e && (e = DecodeSecrets(text, secrets_))) e = zu::Errorf("secrets decode: {}", e);
  if (e) return zu::Errorf("load secrets: {}", e);

  const std::string& op = existing_or(paths.options, paths.options_client_template);
  e = read(op, text);
  if (!e && (e = DecodeOptions(text, options_))) e = zu::Errorf("options decode: {}", e);
  if (e) return zu::Errorf("load options: {}", e);

  // Set only once all three files have decoded, so after a failed Load the mode is empty.
  mode = cfg_.mode;
  if (mode == "client") {
    // In both modes the credentials come from chap-secrets, not from the options file.
    client = Client{cfg_.server_ip, secrets_.username, secrets_.password};
  } else {
    server = Server{cfg_.local_ip, cfg_.ip_range, secrets_.username, secrets_.password};
  }
  return {};
}

void L2TP::Unload() { hold_.Release(); }

zu::Error L2TP::SaveL2TP(L2TP n) {
  if (auto e = Check(n)) return e;
  enable = n.enable;
  mode = std::move(n.mode);
  server = std::move(n.server);
  client = std::move(n.client);
  return SaveAndApply();
}

zu::Error L2TP::SaveAndApply() {
  if (auto e = Save()) return e;
  return Apply();
}

zu::Error L2TP::save_options() {
  std::string head;
  const std::string* tmpl = nullptr;
  if (mode == "client") {
    head = fmt::format("name {}\npassword {}\n", options_.username, options_.password);
    tmpl = &paths.options_client_template;
  } else if (mode == "server") {
    head = fmt::format("ms-dns {}\n", options_.ms_dns);
    tmpl = &paths.options_server_template;
  } else {
    return zu::Errorf("unknow mode: {}", mode);
  }
  std::string text;
  if (auto e = read(*tmpl, text)) return e;
  OptionsFile t;
  // Decoding the template drops its own ms-dns, name and password lines, so those in head are the
  // only ones written. The live file is not read here, and lines added to it by hand are not kept.
  if (auto e = DecodeOptions(text, t)) return zu::Errorf("options decode: {}", e);
  return zu::WriteSecretFileAtomic(paths.options, head + t.other_lines);
}

zu::Error L2TP::save_cfg() {
  // In an unchanged mode the loaded document is edited in place and its other lines survive; only
  // a switch replaces it with the template.
  if (mode != cfg_.mode) {
    const std::string* tmpl = nullptr;
    if (mode == "client") {
      tmpl = &paths.conf_client_template;
    } else if (mode == "server") {
      tmpl = &paths.conf_server_template;
    } else {
      return zu::Errorf("unknow mode: {}", mode);
    }
    std::string text;
    zu::Error e = zu::ReadFile(*tmpl, text);
    if (!e) e = Ini::Parse(text, cfg_.doc);
    if (e) return zu::Errorf("load temp {}: {}", *tmpl, e);
    cfg_.mode = mode;
  }
  if (mode == "client") {
    cfg_.doc.EnsureSection(kClientSection);
    if (auto e = cfg_.doc.Set(kClientSection, "lns", cfg_.server_ip)) return e;
  } else {
    cfg_.doc.EnsureSection(kServerSection);
    if (auto e = cfg_.doc.Set(kServerSection, "local ip", cfg_.local_ip)) return e;
    if (auto e = cfg_.doc.Set(kServerSection, "ip range", cfg_.ip_range.start + "-" + cfg_.ip_range.end)) return e;
  }
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file gets 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return zu::WriteFileAtomic(paths.conf, cfg_.doc.Render(), 0666 & ~mask);
}

// Does no checking of its own: SaveL2TP runs Check first, and a caller that fills the fields
// directly must do the same.
zu::Error L2TP::Save() {
  if (mode == "client") {
    cfg_.server_ip = client.server_ip;
    secrets_ = SecretsFile{client.username, client.password};
    options_.username = client.username;
    options_.password = client.password;
  } else if (mode == "server") {
    cfg_.local_ip = server.local;
    // Dialling clients are given the server's own tunnel address as their name server.
    options_.ms_dns = server.local;
    secrets_ = SecretsFile{server.username, server.password};
    cfg_.ip_range = server.range;
  }
  // This one entry becomes the whole file. Its four fields are parted by single spaces, as
  // DecodeSecrets expects, so white space in a name or password would break the count.
  std::string secrets = fmt::format("{} * \"{}\" *", secrets_.username, secrets_.password);
  if (auto e = zu::WriteSecretFileAtomic(paths.chap_secrets, secrets))
    return zu::Errorf("save {}: {}", paths.chap_secrets, e);
  if (auto e = save_options()) return zu::Errorf("save {}: {}", paths.options, e);
  if (auto e = save_cfg()) return zu::Errorf("save {}: {}", paths.conf, e);
  return {};
}

// The service line with the control pipe's path (a setting of the program, not outside
// input; it is checked to hold no character the shell would read).
std::string L2TP::service_line(bool on) const {
  // The path goes into the shell line unquoted, so one with a space, for example, gives way to the
  // default path.
  std::string ctl = paths.control;
  if (ctl.empty() || ctl.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") !=
                         std::string::npos)
    ctl = Paths().control;
  // The inner "|| true" forgives only a failed write to the pipe; without the parentheses it would
  // hide a failed enable or restart as well.
  if (on)
    return fmt::format(
        "systemctl enable xl2tpd && systemctl restart xl2tpd && sleep 2 && (echo \"c myvpn\" > {} 2> /dev/null "
        "|| true)",
        ctl);
  // Disconnecting comes first because xl2tpd must still be running to read the pipe. A failed
  // write is ignored, so stop and disable still run.
  return fmt::format(
      "(echo \"d myvpn\" > {} 2> /dev/null||true) &&  systemctl stop xl2tpd && systemctl disable xl2tpd ", ctl);
}

zu::Error L2TP::Apply() {
  std::string line = service_line(enable);
  if (auto e = zucfgvorbond::RunFixedLineReported(line.c_str(), 30s, cmd)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  // Reached only when the service line succeeded, and run for enabling and disabling alike.
  auto r = zucfgvorbond::RunFixedLine(kRestartIpsecLine, 30s, cmd);
  if (r.err) {
    auto e = zu::Errorf("command restart strongswan-starter: {} => {}", r.err, r.out);
    ZLOG_ERROR("{}", e);
    return e;
  }
  return {};
}

void to_json(zu::ojson& j, const Range& r) { j = zu::ojson{{"start", r.start}, {"end", r.end}}; }
void from_json(const zu::ojson& j, Range& r) {
  zu::JsonField(j, "start", r.start);
  zu::JsonField(j, "end", r.end);
}
void to_json(zu::ojson& j, const Server& s) {
  j = zu::ojson{{"local", s.local}, {"range", s.range}, {"username", s.username}, {"password", s.password}};
}
void from_json(const zu::ojson& j, Server& s) {
  zu::JsonField(j, "local", s.local);
  zu::JsonField(j, "range", s.range);
  zu::JsonField(j, "username", s.username);
  zu::JsonField(j, "password", s.password);
}
void to_json(zu::ojson& j, const Client& c) {
  j = zu::ojson{{"serverIp", c.server_ip}, {"username", c.username}, {"password", c.password}};
}
void from_json(const zu::ojson& j, Client& c) {
  zu::JsonField(j, "serverIp", c.server_ip);
  zu::JsonField(j, "username", c.username);
  zu::JsonField(j, "password", c.password);
}
// Both halves are written in either mode, passwords in plain text; after Load the half not in use
// holds empty strings.
void to_json(zu::ojson& j, const L2TP& r) {
  j = zu::ojson{{"enable", r.enable}, {"mode", r.mode}, {"server", r.server}, {"client", r.client}};
}
// Touches only the four public settings, not paths, cmd or the views, and checks no values; that
// is left to SaveL2TP.
void from_json(const zu::ojson& j, L2TP& r) {
  zu::JsonField(j, "enable", r.enable);
  zu::JsonField(j, "mode", r.mode);
  zu::JsonField(j, "server", r.server);
  zu::JsonField(j, "client", r.client);
}

}  // namespace zucfgl2tp
