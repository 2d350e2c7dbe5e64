/*
 * Runs L2TP records through load, check and save against files in a temporary root, then compares
 * the written bytes, file modes, service calls and error texts. Make redirects an L2TP object to
 * that root, while its templates stay the real ones of this tree. A typical test calls Load, hands
 * SaveL2TP a record built by ClientRecord or ServerRecord, and calls Unload before another object
 * loads. A fake systemctl and a stub sleep record what the save would run, so order and arguments
 * can be checked. The last test gives the written files to the real daemons instead.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zucfgl2tp/l2tp.h"

namespace zucfgl2tp {
namespace {

using vortest::FakeSystemctl;
using vortest::TempRoot;

// The templates of this tree (the build installs them under /usr/share/doc/vorinit/etc).
std::string TreeEtc() {
  // The last "/tests/" is the cut: "/src/mods/zucfgl2tp/tests/x.cpp" becomes
  // "/src/mods/zucfgl2tp/etc/". The path must contain that part, since otherwise substr keeps the
  // whole file name and no template is found.
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/")) + "/etc/";
}

// Holds what an edit must leave alone: comments, odd indentation, blank lines, an extra key, and a
// second lac section with its own lns that a careless search would change too.
const char kClientConf[] =
    "; the device's own notes\n"
    "[global]\n"
    "port = 1701\n"
    "  auth file = /etc/ppp/chap-secrets   ; kept as written\n"
    "\n"
    "[lac myvpn]\n"
    "lns = 192.0.2.7 ; the server\n"
    "redial = yes\n"
    "pppoptfile = /etc/ppp/options.xl2tpd\n"
    "\n"
    "# unknown section\n"
    "[lac other]\n"
    "lns = 192.0.2.99\n";

class L2tpTest : public ::testing::Test {
 protected:
  TempRoot root;
  // Built from root, so it has to be declared after it: members are constructed in declaration
  // order.
  FakeSystemctl systemctl{root};

  void SetUp() override {
    // The connect command reaches the control file through a shell redirection, which creates a
    // file but not its directory, so run/ must exist beforehand.
    root.Write("run/.keep", "");
    // Stands in for the real sleep, so a save doesn't wait and its argument can be read from
    // sleep.log. It needs mode 0755 to be found as a command.
    root.Write("bin/sleep", "#!/bin/sh\necho \"sleep $*\" >> '" + root.Path("sleep.log") + "'\n", 0755);
  }

  // A path added to L2TP needs a line here too, or the tests would work on its default location.
  // Two objects made in one test share the same root, which is how a second Load sees what the
  // first one saved.
  L2TP Make() {
    L2TP l = L2TP::New();
    std::string t = TreeEtc();
    l.paths.conf = root.Path("etc/xl2tpd/xl2tpd.conf");
    l.paths.conf_client_template = t + "xl2tpd/xl2tpd.conf.client";
    l.paths.conf_server_template = t + "xl2tpd/xl2tpd.conf.server";
    l.paths.options = root.Path("etc/ppp/options.xl2tpd");
    l.paths.options_client_template = t + "ppp/options.xl2tpd.client";
    l.paths.options_server_template = t + "ppp/options.xl2tpd.server";
    l.paths.chap_secrets = root.Path("etc/ppp/chap-secrets");
    l.paths.chap_secrets_template = t + "ppp/chap-secrets.client";
    l.paths.control = root.Path("run/l2tp-control");
    l.cmd.env = {systemctl.PathEnv()};
    return l;
  }
  // Carries values to Check or SaveL2TP and is itself not loaded, so it needs no Unload. The
  // server part keeps its defaults.
  static L2TP ClientRecord(std::string ip, std::string user, std::string pw) {
    L2TP n = L2TP::New();
    n.enable = true;
    n.mode = "client";
    n.client = Client{std::move(ip), std::move(user), std::move(pw)};
    return n;
  }
  static L2TP ServerRecord(std::string local, Range r, std::string user, std::string pw) {
    L2TP n = L2TP::New();
    n.enable = true;
    n.mode = "server";
    n.server = Server{std::move(local), std::move(r), std::move(user), std::move(pw)};
    return n;
  }
  // Reads the template at run time, so expectations built from it follow edits of the template.
  std::string Tmpl(const std::string& rel) { return vortest::ReadText(TreeEtc() + rel); }
};

TEST_F(L2tpTest, MissingFilesReadTheClientTemplates) {
  L2TP l = Make();
  // A zu::Error is true when it holds a failure, so ASSERT_FALSE is the test for success here and
  // below.
  ASSERT_FALSE(l.Load());
  l.Unload();
  EXPECT_TRUE(l.enable);
  EXPECT_EQ(l.mode, "client");
  EXPECT_EQ(l.client, (Client{"127.0.0.1", "", ""}));
  EXPECT_EQ(l.server, Server());
}

TEST_F(L2tpTest, JsonForm) {
  // The client object leaves out username and password, which must read as empty and still be
  // written. The output is compared as text, so the order of the keys counts as well as their
  // values.
  L2TP n = L2TP::New();
  from_json(zu::ojson::parse(R"({"enable":true,"mode":"server","server":{"local":"10.0.0.1",)"
                             R"("range":{"start":"10.0.0.2","end":"10.0.0.9"},"username":"u","password":"p"},)"
                             R"("client":{"serverIp":"1.2.3.4"}})"),
            n);
  EXPECT_EQ(n.server, (Server{"10.0.0.1", {"10.0.0.2", "10.0.0.9"}, "u", "p"}));
  EXPECT_EQ(n.client.server_ip, "1.2.3.4");
  zu::ojson j;
  to_json(j, n);
  EXPECT_EQ(j.dump(), R"({"enable":true,"mode":"server","server":{"local":"10.0.0.1","range":{"start":"10.0.0.2",)"
                      R"("end":"10.0.0.9"},"username":"u","password":"p"},"client":{"serverIp":"1.2.3.4",)"
                      R"("username":"","password":""}})");
}

TEST_F(L2tpTest, ClientSaveChangesOnlyTheKeysItSets) {
  root.Write("etc/xl2tpd/xl2tpd.conf", kClientConf, 0640);
  // Secret files left readable by others are narrowed to 0600 on the write.
  root.Write("etc/ppp/chap-secrets", "old * \"pw\" *\n", 0644);
  // Has the same name and password as chap-secrets. The noauth line is there to show that this
  // file, unlike xl2tpd.conf, is rebuilt from its template on a save.
  root.Write("etc/ppp/options.xl2tpd", "name old\npassword pw\nnoauth\n", 0644);
  L2TP l = Make();
  ASSERT_FALSE(l.Load());
  // The server address comes back without "; the server", so a comment after a value is not part
  // of it.
  EXPECT_EQ(l.client, (Client{"192.0.2.7", "old", "pw"}));
  ASSERT_FALSE(l.SaveL2TP(ClientRecord("198.51.100.1", "alice", "S3cr3t!x")));
  l.Unload();

  std::string want = kClientConf;
  // The 28 characters are the whole old line with its comment, so the comment goes with the value
  // it described. The lns of "lac other" has to survive.
  want.replace(want.find("lns = 192.0.2.7 ; the server"), 28, "lns = 198.51.100.1");
  EXPECT_EQ(root.Read("etc/xl2tpd/xl2tpd.conf"), want);
  EXPECT_EQ(root.Mode("etc/xl2tpd/xl2tpd.conf"), 0640u);
  EXPECT_EQ(root.Read("etc/ppp/chap-secrets"), "alice * \"S3cr3t!x\" *");
  EXPECT_EQ(root.Mode("etc/ppp/chap-secrets"), 0600u);
  EXPECT_EQ(root.Read("etc/ppp/options.xl2tpd"),
            "name alice\npassword S3cr3t!x\n" + Tmpl("ppp/options.xl2tpd.client"));
  EXPECT_EQ(root.Mode("etc/ppp/options.xl2tpd"), 0600u);

  // Loading and saving the same values again gives the same bytes.
  L2TP again = Make();
  ASSERT_FALSE(again.Load());
  ASSERT_FALSE(again.SaveL2TP(ClientRecord("198.51.100.1", "alice", "S3cr3t!x")));
  again.Unload();
  EXPECT_EQ(root.Read("etc/xl2tpd/xl2tpd.conf"), want);
}

TEST_F(L2tpTest, IniRoundTripKeepsEveryByte) {
  // Covers what a line parser easily loses: CRLF endings, several blank lines in a row, a last
  // line without a newline, and an empty text.
  for (std::string text : {std::string(kClientConf), Tmpl("xl2tpd/xl2tpd.conf.server"),
                           std::string("[a]\r\nk = v\r\n\n\n;x"), std::string("")}) {
    Ini doc;
    ASSERT_FALSE(Ini::Parse(text, doc)) << text;
    EXPECT_EQ(doc.Render(), text);
  }
  Ini doc;
  ASSERT_FALSE(Ini::Parse("[lns default]\nname = x\n; end\n", doc));
  // A new key goes after the section's last key and before the comment that follows it, so "local
  // ip" lands between "name = x" and "; end".
  ASSERT_FALSE(doc.Set("lns default", "local ip", "10.0.0.1"));
  // Creates the section at the end, after a blank line, so the next Set has a place to write.
  doc.EnsureSection("lac myvpn");
  ASSERT_FALSE(doc.Set("lac myvpn", "lns", "10.0.0.2"));
  EXPECT_EQ(doc.Render(), "[lns default]\nname = x\nlocal ip = 10.0.0.1\n; end\n\n[lac myvpn]\nlns = 10.0.0.2\n");
  // Each of these would change how the file reads if written as it is: the newline would open a
  // second section, and ; or # would start a comment. The error names the key and leaves the value
  // out.
  for (std::string bad : {"1.2.3.4\n[global]", "a;b", "a#b", "a\"b", "a\\b", "x]", " a"})
    EXPECT_EQ(fmt::format("{}", doc.Set("lac myvpn", "lns", bad)), "invalid value of lns") << bad;
}

TEST_F(L2tpTest, SwitchToServerStartsFromTheServerTemplates) {
  L2TP l = Make();
  // No files exist yet, so this loads the client templates; the save must then change to the
  // server ones instead of editing a client file.
  ASSERT_FALSE(l.Load());
  ASSERT_FALSE(l.SaveL2TP(ServerRecord("10.9.0.1", {"10.9.0.10", "10.9.0.20"}, "bob", "pw-1")));
  l.Unload();
  std::string want = Tmpl("xl2tpd/xl2tpd.conf.server");
  // The lengths 33 and 20 are those of the template's own lines, so a change of its default
  // addresses needs a change here.
  want.replace(want.find("ip range = 10.88.0.10-10.88.0.100"), 33, "ip range = 10.9.0.10-10.9.0.20");
  want.replace(want.find("local ip = 10.88.0.1"), 20, "local ip = 10.9.0.1");
  EXPECT_EQ(root.Read("etc/xl2tpd/xl2tpd.conf"), want);
  // The server's local address is also offered to the peers as their DNS server, on a line placed
  // before the template.
  EXPECT_EQ(root.Read("etc/ppp/options.xl2tpd"), "ms-dns 10.9.0.1\n" + Tmpl("ppp/options.xl2tpd.server"));
  EXPECT_EQ(root.Read("etc/ppp/chap-secrets"), "bob * \"pw-1\" *");

  L2TP back = Make();
  ASSERT_FALSE(back.Load());
  back.Unload();
  EXPECT_EQ(back.mode, "server");
  // The expected options file has no line for the user, so bob and his password have to come back
  // from chap-secrets.
  EXPECT_EQ(back.server, (Server{"10.9.0.1", {"10.9.0.10", "10.9.0.20"}, "bob", "pw-1"}));
}

TEST_F(L2tpTest, LoadFailures) {
  // Each row breaks one of the three files, and the prefix of the message names the step that
  // failed. A file with "lns default" is read as a server, one without it as a client, hence the
  // first row's complaint about "lac myvpn". Lines split at blanks: "hidden pw" makes one field
  // too many, and the message shows the first word, not the password.
  struct Case {
    const char* conf;
    const char* secrets;
    const char* options;
    std::string want;
  } cases[] = {
      {"[global]\nport = 1701\n", "", "",
       "load cfg: cf decode: get lac myvpn: section \"lac myvpn\" does not exist"},
      {"[lns default]\nlocal ip = 10.0.0.1\nip range = 10.0.0.5\n", "", "", "load cfg: cf decode: invalid ip range 10.0.0.5"},
      {"[lns default]\nlocal ip = 10.0.0.1\nip range = 1-2-3\n", "", "", "load cfg: cf decode: invalid ip range 1-2-3"},
      {"[lac myvpn]\nlns = 1.2.3.4\n", "# Secrets for authentication using CHAP\nu * \"p\" *\n", "",
       "load secrets: secrets decode: invalid format: #"},
      {"[lac myvpn]\nlns = 1.2.3.4\n", "u * \"hidden pw\" *\n", "", "load secrets: secrets decode: invalid format: u"},
      {"[lac myvpn]\nlns = 1.2.3.4\n", "", "password hidden extra\n", "load options: options decode: invalid format: password"},
      {"[lac myvpn]\nlns = 1.2.3.4\n", "", "remotename vor\n", "load options: options decode: invalid format: remotename vor"},
  };
  for (const auto& c : cases) {
    root.Write("etc/xl2tpd/xl2tpd.conf", c.conf);
    root.Write("etc/ppp/chap-secrets", c.secrets, 0600);
    root.Write("etc/ppp/options.xl2tpd", c.options, 0600);
    L2TP l = Make();
    EXPECT_EQ(fmt::format("{}", l.Load()), c.want);
    // Unload follows a failed Load too, before the next row makes its own object.
    l.Unload();
  }
}

TEST_F(L2tpTest, CheckRefusesUnsafeValuesWithoutShowingPasswords) {
  struct Case {
    L2TP rec;
    std::string want;
  };
  std::vector<Case> cases;
  // The messages for addresses, ranges and usernames quote the refused value, but those for
  // passwords don't, since errors may end up in logs.
  cases.push_back({ClientRecord("1.2.3.4.5", "u", "p"), "invalid format 1.2.3.4.5"});
  cases.push_back({ClientRecord("host.example", "u", "p"), "invalid format host.example"});
  cases.push_back({ClientRecord("1.2.3.4", "", "p"), "invalid client username: "});
  cases.push_back({ClientRecord("1.2.3.4", "a\nb", "p"), "invalid client username: a\nb"});
  cases.push_back({ClientRecord("1.2.3.4", "a\"b", "p"), "invalid client username: a\"b"});
  // The last one contains a non-breaking space, so the check for blanks has to look beyond ASCII.
  for (std::string pw : {"has space", "", "new\nline", "q\"uote", "back\\slash", "#hash", "tab\t", "nb\u00a0sp"})
    cases.push_back({ClientRecord("1.2.3.4", "u", pw), "invalid client password"});
  cases.push_back({ServerRecord("10.0.0.1", {"10.0.0.9", "10.0.0.2"}, "u", "p"), "invalid ip range 10.0.0.9-10.0.0.2"});
  cases.push_back({ServerRecord("10.0.0.1", {"10.0.0.2", "x"}, "u", "p"), "invalid ip range 10.0.0.2-x"});
  cases.push_back({ServerRecord("10.0.0.1", {"10.0.0.2", "::9"}, "u", "p"), "invalid ip range 10.0.0.2-::9"});
  cases.push_back({ServerRecord("10.0.0.1\n", {"10.0.0.2", "10.0.0.3"}, "u", "p"), "invalid format 10.0.0.1\n"});
  cases.push_back({ServerRecord("10.0.0.1", {"10.0.0.2", "10.0.0.3"}, "u", "sec ret"), "invald server password"});
  for (auto& c : cases) EXPECT_EQ(fmt::format("{}", Check(c.rec)), c.want);
  EXPECT_FALSE(Check(ServerRecord("10.0.0.1", {"10.0.0.2", "10.0.0.2"}, "u", "pä$%&'()*+,-./:<=>?@[]^_`{|}~")));
  // An empty string passes this function although Check refuses empty names and passwords, so
  // Check needs its own test for them. The byte 0xff is refused because it can't occur in UTF-8.
  EXPECT_TRUE(IsValidUsernameOrPassword(""));
  EXPECT_FALSE(IsValidUsernameOrPassword("\xff"));

  // A refused record writes nothing and runs nothing.
  L2TP l = Make();
  ASSERT_FALSE(l.Load());
  // Drops calls made so far, so that the empty list below speaks for the save alone.
  systemctl.ClearCalls();
  EXPECT_TRUE(l.SaveL2TP(ClientRecord("1.2.3.4", "u", "p w")));
  l.Unload();
  EXPECT_FALSE(root.Exists("etc/ppp/chap-secrets"));
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(L2tpTest, UnknownModeFailsInTheOptionsStep) {
  root.Write("etc/ppp/chap-secrets", "old * \"pw\" *\n", 0600);
  L2TP l = Make();
  ASSERT_FALSE(l.Load());
  L2TP n = ClientRecord("1.2.3.4", "u", "p");
  n.mode = "bridge";
  EXPECT_EQ(fmt::format("{}", l.SaveL2TP(std::move(n))),
            "save " + root.Path("etc/ppp/options.xl2tpd") + ": unknow mode: bridge");
  l.Unload();
  // The file was seeded with a final newline and now has none, so the secrets step did run before
  // the failure. It wrote the loaded credentials, not those of the refused record.
  EXPECT_EQ(root.Read("etc/ppp/chap-secrets"), "old * \"pw\" *");
  EXPECT_FALSE(root.Exists("etc/ppp/options.xl2tpd"));
}

TEST_F(L2tpTest, ServiceLines) {
  // One loaded object serves all three saves of this test, so each starts from the record the
  // previous one left.
  L2TP l = Make();
  ASSERT_FALSE(l.Load());
  systemctl.ClearCalls();
  ASSERT_FALSE(l.SaveL2TP(ClientRecord("1.2.3.4", "u", "p")));
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"enable xl2tpd", "restart xl2tpd", "is-enabled strongswan-starter",
                                                          "restart strongswan-starter"}));
  EXPECT_EQ(root.Read("sleep.log"), "sleep 2\n");
  // The command is written with ">", which truncates, so the file holds the last command alone:
  // "c" to connect here, "d" to disconnect below.
  EXPECT_EQ(root.Read("run/l2tp-control"), "c myvpn\n");

  // Disabling asks for the disconnection first; strongSwan stays alone when disabled.
  systemctl.ClearCalls();
  systemctl.SetState("disabled", 1);
  L2TP off = ClientRecord("1.2.3.4", "u", "p");
  off.enable = false;
  ASSERT_FALSE(l.SaveL2TP(std::move(off)));
  EXPECT_EQ(root.Read("run/l2tp-control"), "d myvpn\n");
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"stop xl2tpd", "disable xl2tpd", "is-enabled strongswan-starter"}));

  // A failing restart is reported with the line and its output.
  systemctl.SetState("enabled", 0);
  // The steps are joined by &&, so a restart that exits with 3 ends the line before the sleep and
  // the connect command, and 3 becomes the status of the whole line.
  systemctl.SetRestartStatus(3);
  zu::Error e = l.SaveL2TP(ClientRecord("1.2.3.4", "u", "p"));
  l.Unload();
  std::string text = fmt::format("{}", e);
  EXPECT_NE(text.find("command "), std::string::npos) << text;
  EXPECT_NE(text.find(" -c systemctl enable xl2tpd && systemctl restart xl2tpd && sleep 2 && (echo \"c myvpn\" > "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(": exit status 3 => restarting\n"), std::string::npos) << text;
}

// The written files as the real daemons read them: xl2tpd in the foreground inside a
// namespace of the test, and pppd's option parser (which stops at the missing /dev/ppp,
// after the options were accepted).
TEST_F(L2tpTest, DaemonsAcceptTheWrittenFiles) {
  if (::access("/usr/sbin/xl2tpd", X_OK) != 0 || ::access("/usr/sbin/pppd", X_OK) != 0)
    GTEST_SKIP() << "xl2tpd or ppp is not installed (scripts/install-deps)";
  vortest::Netns ns("l2tp");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Both rounds use the same root, so the second loads the client files of the first and also
  // covers the change from client to server.
  for (int i = 0; i < 2; ++i) {
    L2TP rec = i == 0 ? ClientRecord("192.0.2.7", "alice", "pw")
                      : ServerRecord("10.9.0.1", {"10.9.0.10", "10.9.0.20"}, "bob", "pw-1");
    // Copied now because rec is moved into SaveL2TP below, and the mode still names the pid and
    // control files, which keeps the two rounds apart.
    std::string mode = rec.mode;
    L2TP l = Make();
    ASSERT_FALSE(l.Load());
    ASSERT_FALSE(l.SaveL2TP(std::move(rec)));
    l.Unload();
    root.Write("etc/xl2tpd/l2tp-secrets", "", 0600);
    std::string pid = root.Path("run/xl2tpd-" + mode + ".pid");
    // xl2tpd prints its parse errors and stops, or listens: then it is ended by the pid it
    // wrote (the time limit only guards against a hang).
    std::string line = "timeout 10 /usr/sbin/xl2tpd -D -c " + root.Path("etc/xl2tpd/xl2tpd.conf") + " -s " +
                       root.Path("etc/xl2tpd/l2tp-secrets") + " -p " + pid + " -C " + root.Path("run/ctl-" + mode) +
                       " 2>&1 | while IFS= read -r l; do echo \"$l\"; case \"$l\" in *'Listening on'*) kill $(cat " +
                       pid + ");; esac; done";
    auto r = ns.Run({"bash", "-c", line});
    std::string out = r.out + r.err;
    EXPECT_NE(out.find("Listening on IP address"), std::string::npos) << mode << ": " << out;
    // Listening alone is not enough: a complaint from the parser fails the test even if the daemon
    // went on.
    EXPECT_EQ(out.find("parse_config"), std::string::npos) << mode << ": " << out;

    auto p = ns.Run({"/usr/sbin/pppd", "file", root.Path("etc/ppp/options.xl2tpd"), "dryrun", "notty", "nodetach"});
    std::string pout = p.out + p.err;
    EXPECT_EQ(pout.find("In file"), std::string::npos) << mode << ": " << pout;
    EXPECT_NE(p.exit_code, 2) << mode << ": " << pout;  // pppd's exit status for an option error
  }
}

}  // namespace
}  // namespace zucfgl2tp
