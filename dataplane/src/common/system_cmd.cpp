/*
 * Builds argument vectors for ip and iptables, checks their text length, runs them and turns the
 * outcome into 0, -1 or a count. The rule helpers put a tool path and verb in front of the
 * caller's words with concat, then go through run when the outcome is only a question, or through
 * _system_sync when a failure should be logged. Adding and deleting policy rules both start from
 * the count that routing_policy_exist_num parses out of the tool's JSON.
 */
#include "common/system_cmd.h"

#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "common/log.h"
#include "common/process.h"

namespace {

// Length of the command text (arguments joined by one blank each).
size_t cmd_text_len(const CmdArgs& argv) {
  // One blank between neighbours: {"ip", "rule", "show"} gives 2 blanks plus 10 letters, 12 in
  // all. The empty vector is split off because size() - 1 would wrap around.
  size_t n = argv.empty() ? 0 : argv.size() - 1;
  for (const auto& a : argv) n += a.size();
  return n;
}

// Strictly less, so 255 bytes pass and 256 do not. The length is that of the unquoted arguments;
// the quoted text in the logs can be longer.
bool cmd_text_fits(const CmdArgs& argv) { return !argv.empty() && cmd_text_len(argv) < SYSTEM_CMD_TEXT_SIZE; }

CmdArgs concat(CmdArgs head, const CmdArgs& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Runs the command, keeping at most `max_out` bytes of its standard output.
vor::ProcResult run(const CmdArgs& argv, size_t max_out = 1 << 20) {
  vor::ProcOptions opt;
  opt.max_output = max_out;
  return vor::proc_run(argv, opt);
}

}  // namespace

const std::string& vordeps_prefix() {
  // Never destroyed: a daemon ending through exit() still undoes its host changes with these
  // tools from an exit handler, which may run after the static destructors began.
  static const std::string* const prefix = [] {
    const char* env = std::getenv("VOR_DEPS_PREFIX");
    return new std::string(env && *env ? env : "/opt/vordeps");
  }();
  return *prefix;
}

std::string vordeps_bin(const char* tool) { return vordeps_prefix() + "/bin/" + tool; }
std::string vordeps_sbin(const char* tool) { return vordeps_prefix() + "/sbin/" + tool; }

std::string system_cmd_text(const CmdArgs& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += vor::shell_quote(a);
  }
  return s;
}

int _system_sync(const CmdArgs& argv) {
  if (!cmd_text_fits(argv)) {
    LOG_NOTICE("system command vsnprintf failed: %d", static_cast<int>(cmd_text_len(argv)));
    return -1;
  }
  vor::ProcResult r = run(argv);
  if (!r.started) {
    LOG_NOTICE("system fail1!!!, %s\n", system_cmd_text(argv).c_str());
    return -1;
  }
  if (!r.ok()) {
    LOG_NOTICE("system fail2!!!, %s\n", system_cmd_text(argv).c_str());
    return -1;
  }
  return 0;
}

int run_cmd_get_output_str(char* buf, size_t n, const CmdArgs& argv) {
  // The upper bound on n keeps the byte count within the int that is returned.
  if (!cmd_text_fits(argv) || n == 0 || n > static_cast<size_t>(INT32_MAX)) {
    LOG_ERROR("vsnprintf failed: n %zu, format \"%s\", ret %d", n, argv.empty() ? "" : argv[0].c_str(),
              static_cast<int>(cmd_text_len(argv)));
    return -1;
  }
  vor::ProcResult r = run(argv, n);
  if (!r.started) {
    LOG_ERROR("popen failed: n %zu, cmd \"%s\"", n, system_cmd_text(argv).c_str());
    return -1;
  }
  size_t got = r.out.size() < n ? r.out.size() : n;
  std::memcpy(buf, r.out.data(), got);
  // With n = 4, the output "ab" gives got = 2 and the terminator at buf[2]; "abcd" gives got = 4
  // and the terminator replaces the "d", while 4 is still returned.
  buf[got < n ? got : n - 1] = '\0';
  return static_cast<int>(got);
}

int iptables_append_rule(const char* table, const char* chain, const CmdArgs& rule) {
  CmdArgs check = concat({vordeps_sbin("iptables"), "-t", table, "-C", chain}, rule);
  if (!cmd_text_fits(check)) {
    LOG_ERROR("vsnprintf failed: %d", static_cast<int>(cmd_text_len(check)));
    return -1;
  }
  // Any failure of the check, not just an absent rule, leads on to the append, whose own status
  // then decides the result.
  if (run(check).ok()) return 0;  // already there
  return _system_sync(concat({vordeps_sbin("iptables"), "-t", table, "-A", chain}, rule));
}

int iptables_delete_rule(const char* table, const char* chain, const CmdArgs& rule) {
  CmdArgs del = concat({vordeps_sbin("iptables"), "-t", table, "-D", chain}, rule);
  if (!cmd_text_fits(del)) {
    LOG_ERROR("vsnprintf failed: %d", static_cast<int>(cmd_text_len(del)));
    return -1;
  }
  return _system_sync(del);
}

int iptables_new_chain(const char* table, const std::string& chain) {
  CmdArgs base = {vordeps_sbin("iptables"), "-t", table};
  // One length check covers all the commands below, since -F, -X, -N and -S are equally long.
  if (!cmd_text_fits(concat(base, {"-F", chain}))) {
    LOG_ERROR("vsnprintf failed: %d", static_cast<int>(cmd_text_len(concat(base, {"-F", chain}))));
    return -1;
  }
  // Flush and delete fail harmlessly when the chain does not exist yet.
  (void)run(concat(base, {"-F", chain}));
  (void)run(concat(base, {"-X", chain}));
  // When the chain survived the delete, this create fails and is logged at NOTICE even though the
  // function may still return 0 through the listing below.
  if (_system_sync(concat(base, {"-N", chain})) == 0) return 0;
  // A chain that other rules still reference cannot be deleted: flushed, it is what we want.
  return run(concat(base, {"-S", chain})).ok() ? 0 : -1;
}

int routing_policy_exist_num(const CmdArgs& rule) {
  CmdArgs show = concat({vordeps_bin("ip"), "-j", "rule", "show"}, rule);
  if (!cmd_text_fits(show)) {
    LOG_ERROR("vsnprintf failed: %d", static_cast<int>(cmd_text_len(show)));
    return 0;
  }
  char buf[4096];
  vor::ProcResult r = run(show, sizeof buf);
  if (!r.ok() || r.out.size() >= sizeof buf) return 0;  // failed, or cut short
  JSONPtr json(json_parse_n(r.out.data(), r.out.size()));
  if (!json_is_array(json.get())) return 0;
  return static_cast<int>(json_array_length(json.get()));
}

int routing_policy_add(const CmdArgs& rule) {
  CmdArgs add = concat({vordeps_bin("ip"), "rule", "add"}, rule);
  if (!cmd_text_fits(add)) {
    LOG_ERROR("vsnprintf failed: %d", static_cast<int>(cmd_text_len(add)));
    return -1;
  }
  // A listing that failed also counts as 0, so the add is then attempted rather than skipped.
  if (routing_policy_exist_num(rule) > 0) return 0;
  return _system_sync(add);
}

int routing_policy_del(const CmdArgs& rule) {
  CmdArgs del = concat({vordeps_bin("ip"), "rule", "del"}, rule);
  if (!cmd_text_fits(del)) {
    LOG_ERROR("vsnprintf failed: %d", static_cast<int>(cmd_text_len(del)));
    return -1;
  }
  // Counted once up front, because each run of the command removes a single rule. With three
  // duplicates the delete runs three times; with none listed nothing runs and the result is 0. A
  // failed delete does not stop the loop but fixes the result at -1.
  int n = routing_policy_exist_num(rule);
  int rc = 0;
  for (int i = 0; i < n; ++i) {
    if (_system_sync(del) != 0) rc = -1;
  }
  return rc;
}
