/*
 * Splits ipsec.conf into config, conn and other blocks, merges edits into the connections by name,
 * and writes both files back before it runs iptables, systemctl and conntrack. Load takes the
 * module lock and has to come before SaveIPsec, because edits land on the connections it read.
 * SaveIPsec checks the new values, queues rule steps from old and new subnets, rebuilds the
 * secrets, then calls Save and Apply. Keys live apart from the conn blocks: Load joins them by
 * address pair and Save puts them in the secrets file.
 */
#include "zucfgipsec/ipsec.h"

#include <algorithm>
#include <chrono>

#include "zucore/files.h"
#include "zucore/json_decode.h"
#include "zucore/text.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"

namespace zucfgipsec {
namespace {

using namespace std::chrono_literals;

// Shared by the IPsec objects of the process and held from Load to Unload, so a read, edit and
// save cycle is not mixed with another one.
zu::ModuleLock g_lock("zucfgipsec");

// Joined with &&, so the exit status is zero just when the service is both enabled and active.
constexpr char kStateLine[] = "systemctl is-enabled strongswan-starter && systemctl is-active strongswan-starter";
// A restart, not a start, so that a running daemon also picks up the rewritten files.
constexpr char kEnableLine[] = "systemctl enable strongswan-starter && systemctl restart strongswan-starter";
constexpr char kDisableLine[] = "systemctl stop strongswan-starter && systemctl disable strongswan-starter";

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

}  // namespace

zu::Error Conn::Unmarshal(std::string_view block, Conn& out) {
  out = Conn();
  auto lines = zu::Split(block, '\n');
  auto head = zu::Split(lines[0], ' ');
  // Exactly one space may separate the two words: "conn  two" splits into three fields and is
  // refused.
  if (head.size() != 2) return zu::Errorf("invalid format conn: {}", lines[0]);
  out.name = std::string(head[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    auto kv = zu::Split(lines[i], '=');
    // A value that holds '=' is refused, as "leftid=CN=x" gives three parts.
    if (kv.size() != 2) return zu::Errorf("invalid key=val: {}", lines[i]);
    std::string key(kv[0]), val(kv[1]);
    if (key == "left") {
      out.local = val;
    } else if (key == "right") {
      out.remote = val;
    } else if (key == "leftsubnet") {
      out.local_subnet = val;
    } else if (key == "rightsubnet") {
      out.remote_subnet = val;
    } else {
      bool found = false;
      for (auto& [k, v] : out.other_kvs)
        if (k == key) {
          v = val;
          found = true;
        }
      if (!found) out.other_kvs.emplace_back(std::move(key), std::move(val));
    }
  }
  return {};
}

// The endpoint lines come first in a fixed order, then the other keys. The key is left out,
// because it belongs in the secrets file.
std::string Conn::Marshal() const {
  std::string s = fmt::format("conn {}\n\tleft={}\n\tleftsubnet={}\n\tright={}\n\trightsubnet={}\n", name, local,
                              local_subnet, remote, remote_subnet);
  for (const auto& [k, v] : other_kvs) s += fmt::format("\t{}={}\n", k, v);
  return s;
}

zu::Error Secrets::Unmarshal(std::string_view line, Secrets& out) {
  auto f = zu::Split(line, ' ');
  // The rest of the line holds the key: only the first field is shown.
  if (f.size() != 5) return zu::Errorf("invalid format: {}", f[0]);
  std::string_view key = f[4];
  if (!key.empty() && key.front() == '"') key.remove_prefix(1);
  // Tested for empty again, since a lone quote has already been removed by the line before.
  if (!key.empty() && key.back() == '"') key.remove_suffix(1);
  out = Secrets{std::string(f[0]), std::string(f[1]), std::string(key)};
  return {};
}

// The key goes between the quotes without escaping, which is why Check refuses a '"' in it.
std::string Secrets::Marshal() const { return fmt::format("{} {} : PSK \"{}\"\n", local, remote, secret); }

Cfg Cfg::Unmarshal(std::string_view block) {
  auto lines = zu::Split(block, '\n');
  Cfg c;
  // Load passes trimmed lines, so the indentation is put back here: the head stays at the margin
  // and the settings get one tab.
  c.data = std::string(lines[0]) + "\n";
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) c.data += fmt::format("\t{}\n", lines[i]);
  return c;
}

bool IsValidSecret(std::string_view s) { return zu::IsPrintableWord(s); }

// Stops at the first bad value. These texts are written into line-based files, so a line break
// inside one would start a new line there. An empty key passes.
zu::Error Check(const IPsec& n) {
  for (const auto& c : n.connections) {
    if (!zunetaddr::ParseIP(c.local)) return zu::Errorf("invalid ip: {}", c.local);
    if (!zunetaddr::ParseIP(c.remote)) return zu::Errorf("invalid ip: {}", c.remote);
    if (!zunetaddr::ParseCIDR(c.local_subnet)) return zu::Errorf("invalid subnet: {}", c.local_subnet);
    if (!zunetaddr::ParseCIDR(c.remote_subnet)) return zu::Errorf("invalid subnet: {}", c.remote_subnet);
    // A '"' would end the quoted key of ipsec.secrets early.
    if (!IsValidSecret(c.psk) || zu::FirstOf(c.psk, "\"")) return zu::Errorf("invalid secret");
  }
  return {};
}

// Connections are appended and other text is joined on, while a config block replaces the one
// held. An unknown kind is ignored without an error.
zu::Error IPsec::ParseByKey(std::string_view block, std::string_view kind) {
  if (kind == "conn") {
    Conn c;
    if (auto e = Conn::Unmarshal(block, c)) return e;
    connections.push_back(std::move(c));
  } else if (kind == "config") {
    cfg_ = Cfg::Unmarshal(block);
  } else if (kind == "other") {
    other_ += block;
  }
  return {};
}

zu::Error IPsec::Load() {
  hold_.Acquire(g_lock);
  // Cleared before reading, so that loading the same object twice does not double its connections.
  enable = false;
  connections.clear();
  cfg_ = Cfg();
  secrets_.clear();
  other_.clear();
  next_rules_.clear();

  // A failing state line means "off" and is not an error of Load.
  enable = zucfgvorbond::RunFixedLine(kStateLine, 20s, cmd).err.ok();

  std::string text;
  if (auto e = zu::ReadFile(paths.conf, text)) return zu::Errorf("load {}: {}", paths.conf, e);
  std::string kind, block;
  // Hands the collected block to ParseByKey under the kind of its head line and empties it for the
  // next one.
  auto file = [&]() -> zu::Error {
    zu::Error e;
    if (!kind.empty()) e = ParseByKey(block, kind);
    block.clear();
    return e;
  };
  for (std::string_view raw : zu::Split(text, '\n')) {
    std::string_view line = zu::TrimSpace(raw);
    // Comments and blank lines are dropped here, so the next Save writes the file without them.
    if (line.empty() || line.front() == '#') continue;
    std::string next;
    if (contains(line, "config") && contains(line, "setup")) {
      next = "config";
    } else if (contains(line, "conn")) {
      next = "conn";
    } else if (!contains(line, "=")) {
      // A line with no '=' that is no conn or config head, such as an include, opens an "other"
      // block. Lines with '=' fall through and join the current block.
      next = "other";
    }
    if (!next.empty()) {
      // The finished block must be filed before kind changes, or it would be parsed as the new
      // kind.
      if (auto e = file()) return e;
      kind = next;
    }
    block += line;
    block += '\n';
  }
  // No head line follows the last block, so it is filed here.
  if (auto e = file()) return e;

  if (auto e = zu::ReadFile(paths.secrets, text)) return zu::Errorf("load {}: {}", paths.secrets, e);
  for (std::string_view raw : zu::Split(text, '\n')) {
    std::string_view line = zu::TrimSpace(raw);
    if (line.empty()) continue;
    Secrets s;
    if (auto e = Secrets::Unmarshal(line, s)) return e;
    secrets_.push_back(std::move(s));
  }
  // Both addresses must match as text and in the same order. The first match wins, and a
  // connection without one keeps an empty key.
  for (auto& c : connections)
    for (const auto& s : secrets_)
      if (s.local == c.local && s.remote == c.remote) {
        c.psk = s.secret;
        break;
      }
  return {};
}

// Gives back the lock only; the loaded values stay readable.
void IPsec::Unload() { hold_.Release(); }

// Check, removal and insertion share these arguments apart from op, so "-C" tests exactly the rule
// that "-D" or "-I" then acts on.
std::vector<std::string> IPsec::rule(const char* op, const std::string& src, const std::string& dst) const {
  return {paths.iptables, "-t", "nat", op, "POSTROUTING", "!", "-o", "tun0", "-s", src, "-d", dst, "-j", "ACCEPT"};
}

zu::Error IPsec::SaveIPsec(const IPsec& n) {
  if (auto e = Check(n)) return e;
  next_rules_.clear();
  enable = n.enable;
  // Walks the loaded connections, so their file order holds and an unknown name in n adds nothing.
  for (auto& c : connections) {
    auto it = std::find_if(n.connections.begin(), n.connections.end(), [&](const Conn& x) { return x.name == c.name; });
    if (it == n.connections.end()) continue;
    // Queued before the fields are overwritten below, while c still has the old subnets. With
    // unchanged subnets the rule is removed and then inserted again, which leaves one copy.
    next_rules_.push_back(
        {rule("-C", c.local_subnet, c.remote_subnet), rule("-D", c.local_subnet, c.remote_subnet), true});
    if (enable)
      next_rules_.push_back(
          {rule("-C", it->local_subnet, it->remote_subnet), rule("-I", it->local_subnet, it->remote_subnet), false});
    c.local = it->local;
    c.local_subnet = it->local_subnet;
    c.remote = it->remote;
    c.remote_subnet = it->remote_subnet;
    c.psk = it->psk;
  }
  // Rebuilt with one line per connection, so loaded secrets that match no connection disappear.
  // Connections not named in n keep the key that Load gave them.
  secrets_.clear();
  for (const auto& c : connections) secrets_.push_back({c.local, c.remote, c.psk});
  return SaveAndApply();
}

zu::Error IPsec::SaveAndApply() {
  if (auto e = Save()) return e;
  return Apply();
}

zu::Error IPsec::Save() {
  std::string conf = cfg_.data;
  for (const auto& c : connections) conf += c.Marshal();
  conf += other_;
  // Each file is replaced whole, but not the two together: if the secrets fail, the new ipsec.conf
  // is already in place.
  if (auto e = zu::WriteFileAtomic(paths.conf, conf, 0644)) return zu::Errorf("write: {}", e);
  std::string secrets;
  for (const auto& s : secrets_) secrets += s.Marshal();
  if (auto e = zu::WriteSecretFileAtomic(paths.secrets, secrets)) return zu::Errorf("write: {}", e);
  return {};
}

zu::Error IPsec::Apply() {
  auto opt = zu::RunOptions{}.Limit(30s).Combined();
  opt.env = cmd.env;
  for (const auto& step : next_rules_) {
    bool ok = zu::Run(step.check, opt).err.ok();
    // A removal (on_success true) runs "-D" if "-C" found the rule; an insertion (false) runs "-I"
    // if it did not. A failing follow-up is logged and the loop goes on.
    if (ok == step.on_success) {
      auto r = zu::Run(step.then, opt);
      if (r.err) ZLOG_WARN("{} -> {}", r.command, r.err);
    }
  }
  // Emptied before the service line, so a later Apply does not repeat these steps if the service
  // fails.
  next_rules_.clear();
  const char* line = enable ? kEnableLine : kDisableLine;
  if (auto e = zucfgvorbond::RunFixedLineReported(line, 20s, cmd)) {
    ZLOG_ERROR("{}", e);
    return e;
  }
  opt.timeout = 20s;
  // The nat table is consulted for the first packet of a tracked connection, so existing flows
  // would keep their old translation until their entries go.
  auto f = zu::Run({paths.conntrack, "-D"}, opt);
  if (f.err) ZLOG_DEBUG("{} -> {}", f.command, f.err);
  return {};
}

// Carries the key, but not other_kvs, which SaveIPsec keeps from the loaded file.
void to_json(zu::ojson& j, const Conn& c) {
  j = zu::ojson{{"name", c.name},     {"local", c.local},   {"localSubnet", c.local_subnet},
                {"remote", c.remote}, {"remoteSubnet", c.remote_subnet}, {"psk", c.psk}};
}
void from_json(const zu::ojson& j, Conn& c) {
  zu::JsonField(j, "name", c.name);
  zu::JsonField(j, "local", c.local);
  zu::JsonField(j, "localSubnet", c.local_subnet);
  zu::JsonField(j, "remote", c.remote);
  zu::JsonField(j, "remoteSubnet", c.remote_subnet);
  zu::JsonField(j, "psk", c.psk);
}
void to_json(zu::ojson& j, const IPsec& r) { j = zu::ojson{{"enable", r.enable}, {"connections", r.connections}}; }
void from_json(const zu::ojson& j, IPsec& r) {
  zu::JsonField(j, "enable", r.enable);
  zu::JsonField(j, "connections", r.connections);
}

}  // namespace zucfgipsec
