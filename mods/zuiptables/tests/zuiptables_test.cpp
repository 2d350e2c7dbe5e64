/*
 * Checks the masquerade rule against real iptables in a network namespace, and against scripts
 * placed in a temporary tool directory where a failure or a race has to be staged. Each test
 * builds its starting rules, enters the namespace so that the tools started by the call act there,
 * and then compares the listed rules or the recorded tool input. The tool directory is
 * process-wide state, so a test that changes it to a temporary one sets it back before it ends.
 */
#include <gtest/gtest.h>

#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zuiptables/zuiptables.h"

namespace {

std::string rules(vortest::Netns& ns, const std::string& table) {
  auto r = ns.Run({"iptables", "-t", table, "-S"});
  return r.out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Zuiptables, OneRulePerInterfaceAndOtherRulesKept) {
  vortest::Netns ns("masq");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Rules of the data plane in the filter and mangle tables and one of its own nat rules.
  ASSERT_TRUE(ns.Sh("iptables -A INPUT -p udp --dport 9000 -j DROP && "
                    "iptables -t mangle -A PREROUTING -j CONNMARK --restore-mark && "
                    "iptables -t nat -A POSTROUTING -o tun0 -j MASQUERADE"))
      << ns.error();
  zuiptables::SetToolDir("/usr/sbin");
  vortest::NetnsEnter in(ns);
  ASSERT_TRUE(in.ok());
  auto ctx = zu::Context::Background();
  ASSERT_FALSE(zuiptables::SetIfacePostRoutingMasquerade(ctx, "veth0", "10.1.0.0/24"));
  ASSERT_FALSE(zuiptables::SetIfacePostRoutingMasquerade(ctx, "eth0", "10.2.0.0/24"));
  ASSERT_FALSE(zuiptables::SetIfacePostRoutingMasquerade(ctx, "eth0", "10.3.0.0/24"));
  std::string nat = rules(ns, "nat");
  EXPECT_EQ(count(nat, "_srcmasq"), 2) << nat;  // veth0's rule is not eth0's
  // With the option name in front, the text can't match inside "veth0_srcmasq".
  EXPECT_EQ(count(nat, "--comment eth0_srcmasq"), 1) << nat;
  EXPECT_EQ(count(nat, "--comment veth0_srcmasq"), 1) << nat;
  EXPECT_NE(nat.find("-A POSTROUTING -s 10.3.0.0/24 ! -o tun0 -m comment --comment eth0_srcmasq -j MASQUERADE"),
            std::string::npos)
      << nat;
  EXPECT_NE(nat.find("-A POSTROUTING -o tun0 -j MASQUERADE"), std::string::npos);
  // The masquerade rule is the last of the chain.
  EXPECT_GT(nat.find("eth0_srcmasq"), nat.find("-A POSTROUTING -o tun0 -j MASQUERADE"));
  EXPECT_NE(rules(ns, "filter").find("--dport 9000 -j DROP"), std::string::npos);
  EXPECT_NE(rules(ns, "mangle").find("CONNMARK --restore"), std::string::npos);
  // The empty name has its own error text, tested before the one-word check.
  zu::Error e = zuiptables::SetIfacePostRoutingMasquerade(ctx, "", "10.0.0.0/8");
  EXPECT_EQ(e.text(), "len(ifname) == 0");
  // A space would split the word, a newline would start another line of restore input, and a quote
  // or '#' can change how the line is read. Each value is tried as the name and as part of the
  // subnet.
  for (const char* bad : {"a b", "a\nb", "a\"b", "a#"}) {
    EXPECT_TRUE(zuiptables::SetIfacePostRoutingMasquerade(ctx, bad, "10.0.0.0/8")) << bad;
    EXPECT_TRUE(zuiptables::SetIfacePostRoutingMasquerade(ctx, "eth0", std::string("10.0.0.0/8 ") + bad)) << bad;
  }
  // The refused calls changed nothing: one rule each for veth0 and eth0 remains.
  EXPECT_EQ(count(rules(ns, "nat"), "_srcmasq"), 2);
}

// A nat rule that another writer adds between the save and the restore is kept.
TEST(Zuiptables, RulesAddedMeanwhileAreKept) {
  vortest::Netns ns("masqm");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Sh("iptables -t nat -A POSTROUTING -s 10.5.0.0/24 -m comment --comment lan_srcmasq -j MASQUERADE"))
      << ns.error();
  // The save prints the table, then another writer adds its rule before the restore runs.
  vortest::TempDir dir;
  vortest::WriteText(dir / "iptables-save",
                     "#!/bin/sh\n/usr/sbin/iptables-save \"$@\" && /usr/sbin/iptables -t nat -A POSTROUTING -s 10.77.0.0/24 -j ACCEPT\n",
                     0755);
  // All tools come from one directory, so the others need pass-through scripts; exec hands them
  // the arguments and standard input unchanged.
  for (const char* t : {"iptables", "iptables-restore"}) {
    vortest::WriteText(dir / t, std::string("#!/bin/sh\nexec /usr/sbin/") + t + " \"$@\"\n", 0755);
  }
  zuiptables::SetToolDir(dir.path());
  {
    vortest::NetnsEnter in(ns);
    zu::Error e = zuiptables::SetIfacePostRoutingMasquerade(zu::Context::Background(), "lan", "10.6.0.0/24");
    EXPECT_FALSE(e) << e.text();
  }
  zuiptables::SetToolDir("/usr/sbin");
  std::string nat = rules(ns, "nat");
  EXPECT_NE(nat.find("-A POSTROUTING -s 10.77.0.0/24 -j ACCEPT"), std::string::npos) << nat;
  EXPECT_EQ(count(nat, "lan_srcmasq"), 1) << nat;
  EXPECT_NE(nat.find("-A POSTROUTING -s 10.6.0.0/24 ! -o tun0 -m comment --comment lan_srcmasq -j MASQUERADE"),
            std::string::npos)
      << nat;
}

TEST(Zuiptables, NoRestoreWhenTheSaveFailed) {
  vortest::Netns ns("masqf");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Sh("iptables -t nat -A POSTROUTING -s 10.5.0.0/24 -m comment --comment lan_srcmasq -j MASQUERADE"))
      << ns.error();
  // Stand-ins: a save that prints part of the table and fails, a restore that records.
  vortest::TempDir dir;
  // The output looks like the start of a valid table, so only the exit status tells that the save
  // failed.
  vortest::WriteText(dir / "iptables-save", "#!/bin/sh\necho '*nat'\nexit 1\n", 0755);
  // Arguments and standard input go to separate files; if "restored" is missing, the restore never
  // ran.
  vortest::WriteText(dir / "iptables-restore", "#!/bin/sh\necho \"$@\" > " + (dir / "args") + "\ncat > " + (dir / "restored") + "\n", 0755);
  // Leaves a file if the rule is ever added by a separate `iptables` call instead of through the
  // restore.
  vortest::WriteText(dir / "iptables", "#!/bin/sh\necho \"$@\" > " + (dir / "added") + "\n", 0755);
  zuiptables::SetToolDir(dir.path());
  {
    vortest::NetnsEnter in(ns);
    zu::Error e = zuiptables::SetIfacePostRoutingMasquerade(zu::Context::Background(), "lan", "10.6.0.0/24");
    // The tool's name is put before the run's own error, "exit status 1".
    EXPECT_EQ(e.text(), "iptables-save: exit status 1");
  }
  EXPECT_FALSE(vortest::Exists(dir / "restored"));
  EXPECT_FALSE(vortest::Exists(dir / "added"));
  // The interface's old rule survives the failed attempt.
  EXPECT_EQ(count(rules(ns, "nat"), "lan_srcmasq"), 1);
  // The restore (without flushing) deletes the interface's rules, matched by their fields
  // also where the save quotes them, and appends the new one.
  vortest::WriteText(dir / "iptables-save",
                     "#!/bin/sh\nprintf '*nat\\n-A POSTROUTING -m comment --comment lan_srcmasq -j MASQUERADE\\n"
                     "-A POSTROUTING -m comment --comment \"lan_srcmasq\" -j ACCEPT\\n"
                     "-A POSTROUTING -m comment --comment wlan_srcmasq -j MASQUERADE\\n"
                     "-A PREROUTING -m comment --comment lan_srcmasq -j ACCEPT\\n-A POSTROUTING -j ACCEPT\\nCOMMIT\\n'\n",
                     0755);
  {
    vortest::NetnsEnter in(ns);
    EXPECT_FALSE(zuiptables::SetIfacePostRoutingMasquerade(zu::Context::Background(), "lan", "10.6.0.0/24"));
  }
  // --noflush leaves unnamed rules in place, and -w waits for the table lock instead of failing
  // when another process holds it.
  EXPECT_EQ(vortest::ReadText(dir / "args"), "--noflush -w\n");
  // Two of the five saved rules are deleted, each with its saved text kept after "-D", quotes
  // included. The others stay out: "wlan_srcmasq" only ends in the comment sought, one rule is in
  // PREROUTING, and one has no comment. The deletions and the addition share one COMMIT.
  EXPECT_EQ(vortest::ReadText(dir / "restored"),
            "*nat\n-D POSTROUTING -m comment --comment lan_srcmasq -j MASQUERADE\n"
            "-D POSTROUTING -m comment --comment \"lan_srcmasq\" -j ACCEPT\n"
            "-A POSTROUTING -s 10.6.0.0/24 ! -o tun0 -m comment --comment lan_srcmasq -j MASQUERADE\nCOMMIT\n");
  EXPECT_FALSE(vortest::Exists(dir / "added"));
  zuiptables::SetToolDir("/usr/sbin");
}
