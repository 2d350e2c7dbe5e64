// Host commands against the real ip and iptables, inside the test's own network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/process.h"
#include "common/system_cmd.h"
#include "common/tests/private_ns.h"

namespace fs = std::filesystem;

namespace {

// The tools are found under a prefix of links made by the test (the product installs
// them under /opt/vordeps).
const bool g_sandbox = [] {
  vor_test_private_ns();
  vor_test_tools_prefix();
  return true;
}();

std::string sh(const std::string& line) { return vor::proc_run_shell(line).out; }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(SystemCmd, ToolsComeFromThePrefix) {
  EXPECT_EQ(vordeps_prefix(), "/tmp/vordeps");
  EXPECT_EQ(vordeps_bin("ip"), "/tmp/vordeps/bin/ip");
  EXPECT_EQ(vordeps_sbin("iptables"), "/tmp/vordeps/sbin/iptables");
}

TEST(SystemCmd, SyncReportsStatusAndRefusesLongTexts) {
  EXPECT_EQ(_system_sync({"true"}), 0);
  EXPECT_EQ(_system_sync({"false"}), -1);
  EXPECT_EQ(_system_sync({"/nonexistent/tool"}), -1);
  // "touch <path>" of exactly 255 bytes runs; 256 bytes is refused and not run.
  for (size_t len : {255u, 256u}) {
    std::string path = "/tmp/";
    path += std::string(len - 6 - path.size(), 'f');
    ASSERT_EQ(std::string("touch ").size() + path.size(), len);
    // A name longer than 255 bytes is not a valid file name: use a directory chain.
    for (size_t i = 100; i < path.size(); i += 100) path[i] = '/';
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(_system_sync({"touch", path}), len < 256 ? 0 : -1);
    EXPECT_EQ(fs::exists(path), len < 256) << len;
  }
  EXPECT_EQ(_system_sync({}), -1);
}

TEST(SystemCmd, OutputIsCutAndAlwaysTerminated) {
  char buf[64];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(run_cmd_get_output_str(buf, 64, {"seq", "1", "100"}), 64);
  EXPECT_EQ(std::strlen(buf), 63u);
  EXPECT_EQ(std::string(buf, 10), "1\n2\n3\n4\n5\n");
  EXPECT_EQ(run_cmd_get_output_str(buf, 64, {"echo", "hi"}), 3);
  EXPECT_STREQ(buf, "hi\n");
  // The status does not matter, only what was read.
  EXPECT_EQ(run_cmd_get_output_str(buf, 64, {"sh", "-c", "printf ab; exit 3"}), 2);
  EXPECT_STREQ(buf, "ab");
  std::strcpy(buf, "untouched");
  EXPECT_EQ(run_cmd_get_output_str(buf, 64, {"/nonexistent/tool"}), -1);
  EXPECT_STREQ(buf, "untouched");
}

TEST(SystemCmd, IptablesRulesAreNeverDoubled) {
  CmdArgs rule = {"-s", "10.9.8.7/32", "-j", "ACCEPT"};
  ASSERT_EQ(iptables_append_rule("filter", "INPUT", rule), 0);
  ASSERT_EQ(iptables_append_rule("filter", "INPUT", rule), 0);
  EXPECT_EQ(count(sh("iptables -S INPUT"), "10.9.8.7/32"), 1);
  ASSERT_EQ(iptables_delete_rule("filter", "INPUT", rule), 0);
  EXPECT_EQ(count(sh("iptables -S INPUT"), "10.9.8.7/32"), 0);
  EXPECT_EQ(iptables_delete_rule("filter", "INPUT", rule), -1);

  // A new chain exists and is empty, also when it existed with rules.
  ASSERT_EQ(iptables_new_chain("mangle", "VT_CHAIN"), 0);
  ASSERT_EQ(iptables_append_rule("mangle", "VT_CHAIN", {"-j", "MARK", "--set-mark", "0x10"}), 0);
  EXPECT_EQ(count(sh("iptables -t mangle -S VT_CHAIN"), "--set-"), 1);
  ASSERT_EQ(iptables_new_chain("mangle", "VT_CHAIN"), 0);
  EXPECT_EQ(sh("iptables -t mangle -S VT_CHAIN"), "-N VT_CHAIN\n");
  // Still referenced from PREROUTING: flushed in place.
  ASSERT_EQ(iptables_append_rule("mangle", "PREROUTING", {"-j", "VT_CHAIN"}), 0);
  ASSERT_EQ(iptables_append_rule("mangle", "VT_CHAIN", {"-j", "MARK", "--set-mark", "0x10"}), 0);
  ASSERT_EQ(iptables_new_chain("mangle", "VT_CHAIN"), 0);
  EXPECT_EQ(sh("iptables -t mangle -S VT_CHAIN"), "-N VT_CHAIN\n");
  EXPECT_EQ(iptables_new_chain("nosuchtable", "VT_CHAIN"), -1);
}

TEST(SystemCmd, PolicyRulesAreFoundAndDeletedWithTheirCopies) {
  CmdArgs rule = {"fwmark", "0x77", "table", "177"};
  EXPECT_EQ(routing_policy_exist_num(rule), 0);
  ASSERT_EQ(routing_policy_add(rule), 0);
  ASSERT_EQ(routing_policy_add(rule), 0);
  EXPECT_EQ(routing_policy_exist_num(rule), 1);
  // Copies made by others are all removed.
  sh("ip rule add fwmark 0x77 table 177; ip rule add fwmark 0x77 table 177");
  EXPECT_EQ(routing_policy_exist_num(rule), 3);
  ASSERT_EQ(routing_policy_del(rule), 0);
  EXPECT_EQ(routing_policy_exist_num(rule), 0);
  EXPECT_EQ(count(sh("ip rule show"), "0x77"), 0);
  // A selector ip refuses counts as no rule.
  EXPECT_EQ(routing_policy_exist_num({"nonsense-word"}), 0);
}

TEST(SystemCmd, HostileInterfaceNamesStayOneArgument) {
  // The kernel accepts ';' and '>' in names; a shell would run ">vt-pwned" and create
  // the file.  The second name (with '/' and a blank) only reaches the tools.
  const std::string kernel_ok = "a;>vt-pwned";
  const std::string tool_only = "a;touch /tmp/x";
  fs::path cwd = "/tmp/vt-cwd";
  fs::create_directories(cwd);
  fs::current_path(cwd);
  ASSERT_EQ(_system_sync({vordeps_bin("ip"), "link", "add", kernel_ok, "type", "veth", "peer", "name", "vtp0"}), 0);
  EXPECT_NE(sh("ip -o link show").find(kernel_ok), std::string::npos);
  for (const auto& name : {kernel_ok, tool_only}) {
    CmdArgs rule = {"-i", name, "-j", "DROP"};
    ASSERT_EQ(iptables_append_rule("filter", "INPUT", rule), 0);
    ASSERT_EQ(iptables_append_rule("filter", "INPUT", rule), 0);
    EXPECT_EQ(count(sh("iptables -S INPUT"), "-i " + name + " -j DROP"), 1) << name;
  }
  CmdArgs prule = {"iif", kernel_ok, "table", "178"};
  ASSERT_EQ(routing_policy_add(prule), 0);
  EXPECT_EQ(routing_policy_exist_num(prule), 1);
  ASSERT_EQ(routing_policy_del(prule), 0);
  // ip refuses the name with a blank as one whole word.
  EXPECT_EQ(routing_policy_add({"iif", tool_only, "table", "178"}), -1);
  EXPECT_FALSE(fs::exists(cwd / "vt-pwned"));
  EXPECT_FALSE(fs::exists("/tmp/x"));
  fs::current_path("/");
}

}  // namespace
