#include "zuiptables/zuiptables.h"

#include <chrono>
#include <mutex>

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

zu::Error SetIfacePostRoutingMasquerade(const zu::Context& ctx, std::string_view ifname, std::string_view subnet) {
  if (ifname.empty()) {
    ZLOG_ERROR("len(ifname) == 0");
    return zu::Error::New("len(ifname) == 0", zu::ErrKind::Invalid);
  }
  std::lock_guard<std::mutex> hold(g_lock);
  const std::string comment = std::string(ifname) + "_srcmasq";
  auto limited = ctx.WithTimeout(std::chrono::seconds(5));
  auto opts = [&] { return zu::RunOptions{}.Limit(std::chrono::seconds(5)).Within(limited); };

  std::string commands, output;
  zu::Error err;
  // Only the nat table: the other tables hold the data plane's own rules, which a
  // restore of a stale copy would undo.
  auto save = zu::Run({tool("iptables-save"), "-t", "nat"}, opts());
  commands = save.command;
  if (save.err) {
    // A failed save may have printed part of the table: restoring that would lose rules.
    err = zu::Errorf("iptables-save: {}", save.err);
    output = save.errout;
  } else {
    std::string kept;
    size_t pos = 0;
    while (pos < save.out.size()) {
      size_t nl = save.out.find('\n', pos);
      size_t end = nl == std::string::npos ? save.out.size() : nl + 1;
      std::string_view line(save.out.data() + pos, end - pos);
      if (line.find(comment) == std::string_view::npos) kept.append(line);
      pos = end;
    }
    auto restore = zu::Run({tool("iptables-restore")}, opts().Input(kept).Combined());
    commands += " | " + restore.command;
    output = restore.out;
    if (restore.err) {
      err = zu::Errorf("iptables-restore: {}", restore.err);
    } else {
      auto add = zu::Run({tool("iptables"), "-t", "nat", "-A", "POSTROUTING", "-s", std::string(subnet), "!", "-o", "tun0",
                          "-m", "comment", "--comment", comment, "-j", "MASQUERADE"},
                         opts().Combined());
      commands += "; " + add.command;
      output += add.out;
      if (add.err) err = zu::Errorf("iptables: {}", add.err);
    }
  }
  ZLOG_DEBUG("{} -> {}[{}]", commands, err, zu::Quote(output));
  if (err) ZLOG_ERROR("{} -> {}[{}]", commands, err, zu::Quote(output));
  return err;
}

}  // namespace zuiptables
