// zucfgipsec: the site-to-site IPsec connections of strongSwan and its service switch.  The
// connections are the conn blocks of the device's /etc/ipsec.conf; the web API edits the
// endpoints, subnets and pre-shared key of connections that exist, by name.  Saving
// rewrites /etc/ipsec.conf and /etc/ipsec.secrets, keeps one source-NAT exemption rule per
// connection in the nat table, enables and restarts (or stops and disables) strongSwan and
// flushes connection tracking (every entry).
//
//   auto ipsec = zucfgipsec::IPsec::New();
//   auto done = zu::Defer([&] { ipsec.Unload(); });
//   if (auto e = ipsec.Load()) return e;
//   if (auto e = ipsec.SaveIPsec(changed)) return e;
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zucfgvorbond/service.h"
#include "zucore/error.h"
#include "zucore/json.h"
#include "zucore/modlock.h"

namespace zucfgipsec {

struct Paths {
  std::string conf = "/etc/ipsec.conf";
  std::string secrets = "/etc/ipsec.secrets";
  std::string iptables = "/opt/vordeps/sbin/iptables";
  std::string conntrack = "/opt/vordeps/bin/conntrack";
};

struct Conn {
  std::string name;
  std::string local;  // left
  std::string local_subnet;
  std::string remote;  // right
  std::string remote_subnet;
  std::string psk;
  // Every other key of the block, in file order (a repeated key keeps its first place and
  // its last value).
  std::vector<std::pair<std::string, std::string>> other_kvs;

  // Parses one conn block ("conn <name>" and key=value lines).
  static zu::Error Unmarshal(std::string_view block, Conn& out);
  std::string Marshal() const;
};

struct Secrets {
  std::string local;
  std::string remote;
  std::string secret;

  // One line: "<local> <remote> : PSK \"<secret>\"".  Errors show only the first field.
  static zu::Error Unmarshal(std::string_view line, Secrets& out);
  std::string Marshal() const;
};

struct Cfg {
  std::string data;  // the config block as it will be written
  static Cfg Unmarshal(std::string_view block);
};

class IPsec {
 public:
  static IPsec New() { return IPsec(); }

  Paths paths;
  zucfgvorbond::CommandEnv cmd;  // environment of the service lines

  bool enable = false;  // strongSwan is enabled and active
  std::vector<Conn> connections;

  // Takes the module lock (kept when Load fails), reads the service state and both files.
  zu::Error Load();
  void Unload();
  // Checks `n`, takes over its enable and the endpoints, subnets and keys of the connections
  // it names, queues the NAT exemption rule changes, then SaveAndApply.  A failed check
  // changes nothing.
  zu::Error SaveIPsec(const IPsec& n);
  zu::Error SaveAndApply();
  // Writes ipsec.conf (config block, connections, other blocks) and ipsec.secrets.
  zu::Error Save();
  // Runs the queued rule commands (results ignored), the service line, and the flush of
  // every connection-tracking entry (result ignored).
  zu::Error Apply();

  // Files one block of ipsec.conf by its kind ("conn", "config", "other").
  zu::Error ParseByKey(std::string_view block, std::string_view kind);

  const Cfg& cfg() const { return cfg_; }
  const std::vector<Secrets>& secrets() const { return secrets_; }
  const std::string& other() const { return other_; }
  // The rule commands that the next Apply runs, each a check and its follow-up.
  struct RuleStep {
    std::vector<std::string> check;
    std::vector<std::string> then;  // run when the check succeeds (removal) or fails (insertion)
    bool on_success = false;
  };
  const std::vector<RuleStep>& queued_rules() const { return next_rules_; }

  IPsec(IPsec&&) = default;
  IPsec& operator=(IPsec&&) = default;

 private:
  IPsec() = default;
  std::vector<std::string> rule(const char* op, const std::string& src, const std::string& dst) const;

  Cfg cfg_;
  std::vector<Secrets> secrets_;
  std::string other_;
  std::vector<RuleStep> next_rules_;
  zu::ModuleHold hold_;
};

// Each new connection in order: addresses, subnets (CIDR), key (IsValidSecret and no '"',
// which would end the quoted key).  Error texts never show a key.
zu::Error Check(const IPsec& n);
// Every character printable and none white space (true for the empty text).
bool IsValidSecret(std::string_view s);

// The web API's form: {"enable", "connections": [{"name", "local", "localSubnet", "remote",
// "remoteSubnet", "psk"}]}.
void to_json(zu::ojson& j, const IPsec& r);
void from_json(const zu::ojson& j, IPsec& r);
void to_json(zu::ojson& j, const Conn& c);
void from_json(const zu::ojson& j, Conn& c);

}  // namespace zucfgipsec
