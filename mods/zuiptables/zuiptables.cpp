#include "zuiptables/zuiptables.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "zucore/cmd.h"
#include "zucore/gofmt.h"
#include "zulog/zulog.h"

namespace zuiptables {
namespace {

std::mutex g_lock;  // serialises rule changes within the process
std::mutex g_dir_mu;
std::string g_dir = "/opt/vordeps/sbin";

std::string tool(const char* name) {
  std::lock_guard<std::mutex> g(g_dir_mu);
  return g_dir + "/" + name;
}

}  // namespace

void SetToolDir(std::string dir) {
  std::lock_guard<std::mutex> g(g_dir_mu);
  g_dir = std::move(dir);
}

namespace {

// The words of a rule line as iptables-save writes it (double quotes group, a backslash
// takes the next character as it is).
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// True for a POSTROUTING rule whose comment is exactly `comment`.
bool is_rule_of(std::string_view line, const std::string& comment) {
  auto w = words(line);
  if (w.size() < 2 || w[0] != "-A" || w[1] != "POSTROUTING") return false;
  for (size_t i = 2; i + 1 < w.size(); ++i) {
    if (w[i] == "--comment" && w[i + 1] == comment) return true;
  }
  return false;
}

// A value written into the restore text as one word.
bool plain_word(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  }
  return !v.empty();
}

}  // namespace

zu::Error SetIfacePostRoutingMasquerade(const zu::Context& ctx, std::string_view ifname, std::string_view subnet) {
  if (ifname.empty()) {
    ZLOG_ERROR("len(ifname) == 0");
    return zu::Error::New("len(ifname) == 0", zu::ErrKind::Invalid);
  }
  if (!plain_word(ifname) || !plain_word(subnet)) {
    return zu::Errorf("masquerade rule for {}: interface name or subnet is not one word", zu::Quote(ifname));
  }
  std::lock_guard<std::mutex> hold(g_lock);
  const std::string comment = std::string(ifname) + "_srcmasq";
  auto limited = ctx.WithTimeout(std::chrono::seconds(5));
  auto opts = [&] { return zu::RunOptions{}.Limit(std::chrono::seconds(5)).Within(limited); };

  std::string commands, output;
  zu::Error err;
  // Only the nat table is read.  The old rules go and the new one comes in one restore
  // without flushing: one commit under the table lock, so a rule another writer adds
  // meanwhile is kept, and the table never lacks the masquerade rule.
  auto save = zu::Run({tool("iptables-save"), "-t", "nat"}, opts());
  commands = save.command;
  if (save.err) {
    err = zu::Errorf("iptables-save: {}", save.err);
    output = save.errout;
  } else {
    std::string input = "*nat\n";
    size_t pos = 0;
    while (pos < save.out.size()) {
      size_t nl = save.out.find('\n', pos);
      size_t end = nl == std::string::npos ? save.out.size() : nl;
      std::string_view line(save.out.data() + pos, end - pos);
      if (is_rule_of(line, comment)) input += "-D" + std::string(line.substr(2)) + "\n";
      pos = end + 1;
    }
    input += "-A POSTROUTING -s " + std::string(subnet) + " ! -o tun0 -m comment --comment " + comment +
             " -j MASQUERADE\nCOMMIT\n";
    auto restore = zu::Run({tool("iptables-restore"), "--noflush", "-w"}, opts().Input(input).Combined());
    commands += " | " + restore.command;
    output = restore.out;
    if (restore.err) err = zu::Errorf("iptables-restore: {}", restore.err);
  }
  ZLOG_DEBUG("{} -> {}[{}]", commands, err, zu::Quote(output));
  if (err) ZLOG_ERROR("{} -> {}[{}]", commands, err, zu::Quote(output));
  return err;
}

}  // namespace zuiptables
