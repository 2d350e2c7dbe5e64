// zucfgl2tp: the device's L2TP VPN, as a client that dials one L2TP server or as a server
// that hands addresses to dialling clients.  It has no file of its own: it reads and
// rewrites xl2tpd's configuration, the PPP options of xl2tpd's links and the CHAP secrets,
// and enables, restarts, stops or disables the xl2tpd service.  A mode switch starts the
// files over from the mode's templates (installed under /usr/share/doc/vorinit/etc).
//
//   auto l2tp = zucfgl2tp::L2TP::New();
//   auto done = zu::Defer([&] { l2tp.Unload(); });
//   if (auto e = l2tp.Load()) return e;
//   if (auto e = l2tp.SaveL2TP(changed)) return e;
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zucfgl2tp/ini.h"
#include "zucfgvorbond/service.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/modlock.h"

namespace zucfgl2tp {

// Where the files are (tests point them into a temporary root).
struct Paths {
  std::string conf = "/etc/xl2tpd/xl2tpd.conf";
  std::string conf_client_template = "/usr/share/doc/vorinit/etc/xl2tpd/xl2tpd.conf.client";
  std::string conf_server_template = "/usr/share/doc/vorinit/etc/xl2tpd/xl2tpd.conf.server";
  std::string options = "/etc/ppp/options.xl2tpd";
  std::string options_client_template = "/usr/share/doc/vorinit/etc/ppp/options.xl2tpd.client";
  std::string options_server_template = "/usr/share/doc/vorinit/etc/ppp/options.xl2tpd.server";
  std::string chap_secrets = "/etc/ppp/chap-secrets";
  std::string chap_secrets_template = "/usr/share/doc/vorinit/etc/ppp/chap-secrets.client";
  // xl2tpd's control pipe, to which the service lines write "c myvpn" / "d myvpn".
  std::string control = "/var/run/xl2tpd/l2tp-control";
};

struct Range {
  std::string start;
  std::string end;
  bool operator==(const Range&) const = default;
};

struct Server {
  std::string local;  // the server's own tunnel address
  Range range;        // the addresses handed to clients
  std::string username;
  std::string password;
  bool operator==(const Server&) const = default;
};

struct Client {
  std::string server_ip;  // JSON "serverIp"
  std::string username;
  std::string password;
  bool operator==(const Client&) const = default;
};

// The views of the three files.
struct CfgFile {
  Ini doc;
  std::string mode;  // "server" when the document has a section "lns default"
  std::string local_ip;
  std::string server_ip;
  Range ip_range;
};
struct SecretsFile {
  std::string username;
  std::string password;
};
struct OptionsFile {
  std::string ms_dns;
  std::string username;
  std::string password;
  std::string other_lines;  // every other line, trimmed, each with a line break
};

class L2TP {
 public:
  static L2TP New() { return L2TP(); }

  Paths paths;
  zucfgvorbond::CommandEnv cmd;  // environment of the service lines

  bool enable = false;  // xl2tpd is enabled and active
  std::string mode;     // "client" or "server"
  Server server;        // filled in server mode
  Client client;        // filled in client mode

  // Takes the module lock (kept when Load fails), reads the service state and the three
  // files (a missing file is read from its template).
  zu::Error Load();
  void Unload();
  // Checks `n`, takes over its enable, mode, server and client, then SaveAndApply.  A
  // failed check writes nothing.
  zu::Error SaveL2TP(L2TP n);
  zu::Error SaveAndApply();
  // Writes chap-secrets, options.xl2tpd and xl2tpd.conf, stopping at the first failure.
  zu::Error Save();
  // Enables, restarts and connects (or disconnects, stops and disables) xl2tpd, then
  // restarts strongSwan unless it is disabled or masked.
  zu::Error Apply();

  // The views as read by Load (for callers that show more than the record).
  const CfgFile& cfg_view() const { return cfg_; }
  const OptionsFile& options_view() const { return options_; }

  L2TP(L2TP&&) = default;
  L2TP& operator=(L2TP&&) = default;

 private:
  L2TP() = default;
  zu::Error load_cfg();
  zu::Error save_cfg();
  zu::Error save_options();
  std::string service_line(bool on) const;

  CfgFile cfg_;
  SecretsFile secrets_;
  OptionsFile options_;
  zu::ModuleHold hold_;
};

// The record's checks, first violation first: addresses, the server's address range, user
// names and passwords (IsValidUsernameOrPassword, and none of the characters that PPP's
// files would read as quoting, escape or comment).  Error texts never show a password.
zu::Error Check(const L2TP& n);
// Every character printable and none white space (true for the empty text).
bool IsValidUsernameOrPassword(std::string_view s);
// False only when the path does not exist.
bool FileExist(const std::string& path);

// Decoding of the two small files, as Load reads them.
zu::Error DecodeSecrets(std::string_view text, SecretsFile& out);
zu::Error DecodeOptions(std::string_view text, OptionsFile& out);

// The web API's form: {"enable", "mode", "server": {"local", "range": {"start", "end"},
// "username", "password"}, "client": {"serverIp", "username", "password"}}.
void to_json(zu::ojson& j, const L2TP& r);
void from_json(const zu::ojson& j, L2TP& r);

}  // namespace zucfgl2tp
