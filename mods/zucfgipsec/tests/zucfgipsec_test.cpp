/*
 * Runs IPsec against files in a temporary root, with scripts standing in for systemctl, iptables
 * and conntrack that record their calls. Make builds an object on those paths and Rec builds the
 * record a caller would submit; the tests load, save, and compare file bytes and recorded
 * commands. Two tests go further: one changes a real nat table inside a network namespace, the
 * other gives the written file to strongSwan's starter. A zu::Error is true on failure, so
 * ASSERT_FALSE around Load or Save means that it worked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zucfgipsec/ipsec.h"
#include "zucore/cmd.h"

namespace zucfgipsec {
namespace {

using vortest::FakeSystemctl;
using vortest::TempRoot;

// Mixes what Load has to tell apart: a comment, a blank line, space indents, a quoted value with a
// space, keys beyond the four endpoints, and an include line that must not end up inside site2.
const char kConf[] =
    "# the device's connections\n"
    "config setup\n"
    "    charondebug=\"ike 1\"\n"
    "\n"
    "conn site1\n"
    "    left=10.0.0.1\n"
    "    leftsubnet=192.168.1.0/24\n"
    "    right=10.0.0.2\n"
    "    rightsubnet=192.168.2.0/24\n"
    "    authby=secret\n"
    "    auto=start\n"
    "    keyexchange=ikev2\n"
    "conn site2\n"
    "    left=10.0.1.1\n"
    "    leftsubnet=192.168.11.0/24\n"
    "    right=10.0.1.2\n"
    "    rightsubnet=192.168.12.0/24\n"
    "    authby=secret\n"
    "    auto=add\n"
    "include /var/lib/strongswan/ipsec.conf.inc\n";

// The same connections as the module writes them.
const char kWritten[] =
    "config setup\n"
    "\tcharondebug=\"ike 1\"\n"
    "conn site1\n"
    "\tleft=10.0.0.1\n"
    "\tleftsubnet=192.168.1.0/24\n"
    "\tright=10.0.0.2\n"
    "\trightsubnet=192.168.2.0/24\n"
    "\tauthby=secret\n"
    "\tauto=start\n"
    "\tkeyexchange=ikev2\n"
    "conn site2\n"
    "\tleft=10.0.1.1\n"
    "\tleftsubnet=192.168.11.0/24\n"
    "\tright=10.0.1.2\n"
    "\trightsubnet=192.168.12.0/24\n"
    "\tauthby=secret\n"
    "\tauto=add\n"
    "include /var/lib/strongswan/ipsec.conf.inc\n";

// Already in the form that Secrets::Marshal writes, so a load and save must return the same bytes.
const char kSecrets[] = "10.0.0.1 10.0.0.2 : PSK \"k1-secret\"\n10.0.1.1 10.0.1.2 : PSK \"k2-secret\"\n";

class IpsecTest : public ::testing::Test {
 protected:
  // Declared before systemctl, which is constructed from it.
  TempRoot root;
  FakeSystemctl systemctl{root};

  void SetUp() override {
    root.Write("etc/ipsec.conf", kConf);
    root.Write("etc/ipsec.secrets", kSecrets, 0644);  // narrowed to 0600 on every write
    // Rule and flush commands outside a namespace go to stand-ins that record them.
    root.Write("bin/iptables", "#!/bin/sh\necho \"iptables $*\" >> '" + root.Path("rules.log") + "'\nexit 1\n", 0755);
    root.Write("bin/conntrack", "#!/bin/sh\necho \"conntrack $*\" >> '" + root.Path("rules.log") + "'\n", 0755);
  }

  IPsec Make() {
    IPsec s = IPsec::New();
    s.paths.conf = root.Path("etc/ipsec.conf");
    s.paths.secrets = root.Path("etc/ipsec.secrets");
    s.paths.iptables = root.Path("bin/iptables");
    s.paths.conntrack = root.Path("bin/conntrack");
    // Puts the fake systemctl on the PATH of the service lines. Apply hands the same environment
    // to the rule and flush commands.
    s.cmd.env = {systemctl.PathEnv()};
    return s;
  }
  static Conn C(std::string name, std::string l, std::string ls, std::string r, std::string rs, std::string psk) {
    Conn c;
    c.name = std::move(name);
    c.local = std::move(l);
    c.local_subnet = std::move(ls);
    c.remote = std::move(r);
    c.remote_subnet = std::move(rs);
    c.psk = std::move(psk);
    return c;
  }
  // Leaves paths and environment at their defaults, because SaveIPsec reads just enable and
  // connections from its argument. It is never loaded, so it takes no lock.
  static IPsec Rec(bool enable, std::vector<Conn> conns) {
    IPsec n = IPsec::New();
    n.enable = enable;
    n.connections = std::move(conns);
    return n;
  }
};

TEST_F(IpsecTest, LoadReadsConnectionsAndKeys) {
  IPsec s = Make();
  ASSERT_FALSE(s.Load());
  // Released before the checks, which also shows that the values outlast the lock.
  s.Unload();
  EXPECT_TRUE(s.enable);
  ASSERT_EQ(s.connections.size(), 2u);
  const Conn& c = s.connections[0];
  EXPECT_EQ(c.name, "site1");
  EXPECT_EQ(c.local, "10.0.0.1");
  EXPECT_EQ(c.local_subnet, "192.168.1.0/24");
  EXPECT_EQ(c.remote, "10.0.0.2");
  EXPECT_EQ(c.remote_subnet, "192.168.2.0/24");
  EXPECT_EQ(c.psk, "k1-secret");
  EXPECT_EQ(s.connections[1].psk, "k2-secret");
  EXPECT_EQ(s.other(), "include /var/lib/strongswan/ipsec.conf.inc\n");
  zu::ojson j = s;
  // Compared as text, so the field order counts too. Keys such as authby and auto must not appear.
  EXPECT_EQ(j["connections"][1].dump(),
            R"({"name":"site2","local":"10.0.1.1","localSubnet":"192.168.11.0/24","remote":"10.0.1.2",)"
            R"("remoteSubnet":"192.168.12.0/24","psk":"k2-secret"})");
}

TEST_F(IpsecTest, SaveWritesTheFixedFormsAndRoundTrips) {
  IPsec s = Make();
  ASSERT_FALSE(s.Load());
  // Save alone, without Apply, so no service line or rule command runs.
  ASSERT_FALSE(s.Save());
  s.Unload();
  // Comments and blank lines are gone; key lines come back with a tab in front.
  EXPECT_EQ(root.Read("etc/ipsec.conf"), kWritten);
  EXPECT_EQ(root.Read("etc/ipsec.secrets"), kSecrets);
  // SetUp created the file as 0644, so this shows that the write narrows the mode.
  EXPECT_EQ(root.Mode("etc/ipsec.secrets"), 0600u);
  EXPECT_EQ(root.Mode("etc/ipsec.conf"), 0644u);
  // The written form reads back to the same bytes.
  IPsec again = Make();
  // Needs the Unload of s above, since both objects use the one module lock.
  ASSERT_FALSE(again.Load());
  ASSERT_FALSE(again.Save());
  again.Unload();
  EXPECT_EQ(root.Read("etc/ipsec.conf"), kWritten);
  EXPECT_EQ(root.Read("etc/ipsec.secrets"), kSecrets);
}

TEST_F(IpsecTest, LoadFailures) {
  struct Case {
    std::string conf;
    std::string secrets;
    std::string want;
  } cases[] = {
      {"conn  two\n left=1.1.1.1\n", "", "invalid format conn: conn  two"},
      {"conn a\n leftid=CN=x\n", "", "invalid key=val: leftid=CN=x"},
      // A key line that holds "conn" starts a block of its own.
      {"conn a\n also=conn-defaults\n", "", "invalid format conn: also=conn-defaults"},
      {kConf, "# 10.0.0.1 10.0.0.2 : PSK \"hidden\"\n", "invalid format: #"},
      {kConf, "10.0.0.1 10.0.0.2 : PSK \"hidden key\"\n", "invalid format: 10.0.0.1"},
  };
  for (const auto& c : cases) {
    root.Write("etc/ipsec.conf", c.conf);
    root.Write("etc/ipsec.secrets", c.secrets, 0600);
    IPsec s = Make();
    EXPECT_EQ(fmt::format("{}", s.Load()), c.want);
    // Needed after a failed Load as well, because the lock stays held and the next case takes it
    // again.
    s.Unload();
  }
  // An empty ipsec.conf holds no blocks and is accepted, so the error can only come from the
  // secrets file removed next.
  root.Write("etc/ipsec.conf", "");
  ::unlink(root.Path("etc/ipsec.secrets").c_str());
  IPsec s = Make();
  EXPECT_EQ(fmt::format("{}", s.Load()),
            "load " + root.Path("etc/ipsec.secrets") + ": open " + root.Path("etc/ipsec.secrets") +
                ": no such file or directory");
  s.Unload();
}

// Spoils one field per case and keeps the rest valid, so the message names the value under test.
// For a bad key the text is the bare "invalid secret".
TEST_F(IpsecTest, CheckRefusesBadValuesWithoutShowingKeys) {
  struct Case {
    Conn c;
    std::string want;
  } cases[] = {
      {C("a", "10.0.0.1\n", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "k"), "invalid ip: 10.0.0.1\n"},
      {C("a", "10.0.0.1", "1.0.0.0/8", "peer.example", "2.0.0.0/8", "k"), "invalid ip: peer.example"},
      {C("a", "10.0.0.1", "1.0.0.0", "10.0.0.2", "2.0.0.0/8", "k"), "invalid subnet: 1.0.0.0"},
      {C("a", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8 #", "k"), "invalid subnet: 2.0.0.0/8 #"},
      {C("a", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "two words"), "invalid secret"},
      {C("a", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "quo\"te"), "invalid secret"},
      {C("a", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "line\nbreak"), "invalid secret"},
      {C("a", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "ctl\x01"), "invalid secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", Check(Rec(true, {c.c}))), c.want);
  EXPECT_FALSE(Check(Rec(true, {C("a", "fd00::1", "fd01::/64", "10.0.0.2", "2.0.0.1/8", "")})));
  // A '#', a backslash and a non-ASCII letter are allowed in a key; white space, control
  // characters and '"' are not.
  EXPECT_FALSE(Check(Rec(true, {C("a", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "#k\\ey=ä")})));

  // A refused record changes no file and runs nothing.
  IPsec s = Make();
  ASSERT_FALSE(s.Load());
  // Forgets the state queries that Load made, so an empty list afterwards means SaveIPsec ran
  // nothing.
  systemctl.ClearCalls();
  EXPECT_TRUE(s.SaveIPsec(Rec(true, {C("site1", "10.0.0.1", "1.0.0.0/8", "10.0.0.2", "2.0.0.0/8", "a b")})));
  s.Unload();
  // Equal to kConf and not kWritten: even the comment is still there, so the file was not
  // rewritten.
  EXPECT_EQ(root.Read("etc/ipsec.conf"), kConf);
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_FALSE(root.Exists("rules.log"));
}

TEST_F(IpsecTest, SaveMergesByNameAndRunsTheServiceLines) {
  // Adds a secret that belongs to no connection, to show that saving rebuilds the list without it.
  root.Write("etc/ipsec.secrets", kSecrets + std::string("%any %any : PSK \"dropped\"\n"), 0600);
  IPsec s = Make();
  ASSERT_FALSE(s.Load());
  systemctl.ClearCalls();
  // site2 gets new values and an empty key, "renamed" matches no loaded connection and is ignored,
  // and site1 is not named and must stay as it was.
  ASSERT_FALSE(s.SaveIPsec(Rec(true, {C("site2", "10.0.1.5", "192.168.21.0/24", "10.0.1.6", "192.168.22.0/24", ""),
                                      C("renamed", "10.9.9.9", "1.0.0.0/8", "10.9.9.8", "2.0.0.0/8", "x")})));
  std::string want = kWritten;
  const std::string old = "\tleft=10.0.1.1\n\tleftsubnet=192.168.11.0/24\n\tright=10.0.1.2\n\trightsubnet=192.168.12.0/24";
  // Swaps just the four endpoint lines of site2, so authby and auto are expected to survive the
  // edit.
  want.replace(want.find(old), old.size(), "\tleft=10.0.1.5\n\tleftsubnet=192.168.21.0/24\n\tright=10.0.1.6\n\trightsubnet=192.168.22.0/24");
  EXPECT_EQ(root.Read("etc/ipsec.conf"), want);
  // The key of site1 comes from Load, that of site2 is now empty, and the %any line is gone.
  EXPECT_EQ(root.Read("etc/ipsec.secrets"),
            "10.0.0.1 10.0.0.2 : PSK \"k1-secret\"\n10.0.1.5 10.0.1.6 : PSK \"\"\n");
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"enable strongswan-starter", "restart strongswan-starter"}));
  // The stand-in iptables fails every check: no removal, one insertion; then the flush.
  std::string r = "-t nat {} POSTROUTING ! -o tun0 -s {} -d {} -j ACCEPT";
  auto line = [&](const char* op, const char* s, const char* d) {
    return "iptables " + fmt::format(fmt::runtime(r), op, s, d) + "\n";
  };
  // The old rule is checked and not found, so no "-D" follows; the new one is checked, not found
  // and inserted. site1 was not named, so no command mentions its subnets.
  EXPECT_EQ(root.Read("rules.log"), line("-C", "192.168.11.0/24", "192.168.12.0/24") +
                                        line("-C", "192.168.21.0/24", "192.168.22.0/24") +
                                        line("-I", "192.168.21.0/24", "192.168.22.0/24") + "conntrack -D\n");

  // Disabling stops the service.
  systemctl.ClearCalls();
  // With no connection named, no rule step is queued and just the service line and the flush run.
  // The connections stay loaded for the save below.
  ASSERT_FALSE(s.SaveIPsec(Rec(false, {})));
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"stop strongswan-starter", "disable strongswan-starter"}));

  // A failing restart is returned with the line and its output, after the rule commands.
  systemctl.SetRestartStatus(3);
  root.Write("rules.log", "");
  // Submits site1 with its real key, so the later search for "k1-secret" in the error can catch a
  // leak.
  std::string e = fmt::format("{}", s.SaveIPsec(Rec(true, {s.connections[0]})));
  s.Unload();
  EXPECT_NE(e.find(" -c systemctl enable strongswan-starter && systemctl restart strongswan-starter: exit status 3 => "
                   "restarting\n"),
            std::string::npos)
      << e;
  EXPECT_EQ(e.find("k1-secret"), std::string::npos);
  // Rule steps run before the service line, so the insertion is recorded although the restart
  // fails.
  EXPECT_NE(root.Read("rules.log").find("-I POSTROUTING"), std::string::npos);
  // Apply returns on the service error, before it reaches the flush.
  EXPECT_EQ(root.Read("rules.log").find("conntrack"), std::string::npos);
}

// The exemption rules in a namespace's nat table: one per connection, inserted once, moved
// with the subnets, removed on disable; the flush runs inside the namespace too.
TEST_F(IpsecTest, ExemptionRulesInANamespace) {
  vortest::Netns ns("ipsec");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Moves the test into the namespace, so the commands started from here on see its nat table and
  // not the host's.
  vortest::NetnsEnter in(ns);
  ASSERT_TRUE(in.ok());
  auto rules = [&] {
    auto r = zu::Run({"iptables", "-t", "nat", "-S", "POSTROUTING"});
    return r.out;
  };
  const std::string head = "-P POSTROUTING ACCEPT\n";
  // The listing prints the source and destination before the negated interface, unlike the
  // argument order in IPsec::rule.
  auto rule = [](const char* s, const char* d) {
    return fmt::format("-A POSTROUTING -s {} -d {} ! -o tun0 -j ACCEPT\n", s, d);
  };
  // Loads a fresh object for each save, as separate requests would, so the old subnets come from
  // the file the previous save wrote.
  auto save = [&](bool enable, std::vector<Conn> conns) {
    IPsec s = Make();
    s.paths.iptables = "/usr/sbin/iptables";
    s.paths.conntrack = "/usr/sbin/conntrack";
    // Releases the lock on the early return too; otherwise it would still be held when the next
    // save loads.
    auto done = zu::Defer([&] { s.Unload(); });
    if (auto e = s.Load()) return e;
    return s.SaveIPsec(Rec(enable, std::move(conns)));
  };
  Conn a = C("site1", "10.0.0.1", "192.168.1.0/24", "10.0.0.2", "192.168.2.0/24", "k1");
  Conn b = C("site2", "10.0.1.1", "192.168.11.0/24", "10.0.1.2", "192.168.12.0/24", "k2");
  ASSERT_FALSE(save(true, {a, b}));
  // "-I" puts a rule at the top, so site2, handled last, is listed first.
  EXPECT_EQ(rules(), head + rule("192.168.11.0/24", "192.168.12.0/24") + rule("192.168.1.0/24", "192.168.2.0/24"));
  // Each rule is found, removed and inserted again: from (2, 1) the steps give (2), (1, 2), (1)
  // and (2, 1), the same list as before.
  ASSERT_FALSE(save(true, {a, b}));  // no second copy
  EXPECT_EQ(rules(), head + rule("192.168.11.0/24", "192.168.12.0/24") + rule("192.168.1.0/24", "192.168.2.0/24"));
  a.local_subnet = "192.168.5.0/24";
  ASSERT_FALSE(save(true, {a}));  // moved; site2 untouched
  EXPECT_EQ(rules(), head + rule("192.168.5.0/24", "192.168.2.0/24") + rule("192.168.11.0/24", "192.168.12.0/24"));
  // Disabled, so site2 gets a removal and no insertion. site1 is not named and keeps its rule.
  ASSERT_FALSE(save(false, {b}));  // only the named connection's rule goes
  EXPECT_EQ(rules(), head + rule("192.168.5.0/24", "192.168.2.0/24"));
}

// strongSwan's own ipsec.conf parser (the starter) on the written file, in a private mount
// namespace whose /run is a fresh tmpfs and whose charon is a stand-in that ends the starter.
TEST_F(IpsecTest, StarterParsesTheWrittenFile) {
  if (::access("/usr/lib/ipsec/starter", X_OK) != 0) GTEST_SKIP() << "strongswan-starter is not installed";
  IPsec s = Make();
  ASSERT_FALSE(s.Load());
  ASSERT_FALSE(s.SaveIPsec(Rec(true, {C("site1", "10.0.0.5", "192.168.1.0/24", "10.0.0.6", "192.168.2.0/24", "k")})));
  s.Unload();
  // The starter launches this as its daemon. The script's parent is the starter, so the TERM
  // signal ends a process that would otherwise stay in the foreground under --nofork.
  root.Write("ipsecdir/charon", "#!/bin/sh\necho stand-in charon\nkill -TERM $PPID\n", 0755);
  auto check = [&](const std::string& conf) {
    std::string line = "mount --make-rprivate / && mount -t tmpfs none /run && mount -t overlay overlay -o lowerdir=" +
                       root.Path("ipsecdir") + ":/usr/lib/ipsec /usr/lib/ipsec && exec /usr/lib/ipsec/starter --nofork --conf " +
                       conf + " --debug-all";
    return zu::Run({"unshare", "-m", "sh", "-c", line}, zu::RunOptions{}.Limit(std::chrono::seconds(20)).Combined());
  };
  auto r = check(root.Path("etc/ipsec.conf"));
  EXPECT_NE(r.out.find("Loading conn 'site1'"), std::string::npos) << r.out;
  // Shows that the starter got past parsing and went on to launch the daemon.
  EXPECT_NE(r.out.find("stand-in charon"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("fatal errors in config"), std::string::npos) << r.out;
  // The same parser refuses a broken file, so the check above means something.
  root.Write("etc/broken.conf", "conn a\n\tleft=1.2.3.4\n\tbadline\n");
  r = check(root.Path("etc/broken.conf"));
  EXPECT_NE(r.out.find("fatal errors in config"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zucfgipsec
