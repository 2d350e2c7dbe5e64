/*
 * Drives the Vorcell editor against a settings file under a temporary root, with a systemctl whose
 * calls are recorded. The usual path is to write a file, Load it, send entries through SaveModem,
 * then compare the stored bytes, the file mode and the recorded restarts. The checks and the list
 * of authentication kinds are static and need no file. Each Load is followed by Unload, also after
 * a failure, because Load takes the module lock and keeps it when it fails.
 */
#include <gtest/gtest.h>

#include "tempfix/editor_fixture.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvorcell/vorcell.h"
#include "zulog/zulog.h"

namespace zucfgvorcell {
namespace {


// Keys in mixed case, keys the module does not own, an auth of 0, a number and a string in
// source forms that a re-print would change.
const char kFile[] = R"({"logLevel": 4, "bridge": {"k": 1.50},
 "modems": [
  {"Name": "m1", "model": "RM500Q-GL", "findIfname": "echo wwan0", "slot": 2, "dialupCheckCount": 6,
   "APNENABLE": true, "apnAuth": {"APN": "old.apn", "user": "u", "password": "s3cret", "auth": 0, "note": "x"},
   "quectel": "/usr/bin/quectel-CM", "pingEnable": false, "dialupCheckInterval": 1e1, "driver": ""},
  {"name": "m2", "simHotplug": true, "modePref": "LTE", "apnAuth": {"apn": "", "auth": 2},
   "pingTargets": ["192.0.2.1"], "memo": "a\u00e9<b>"}
 ]})";

const char kGolden[] = R"({
    "logLevel": 4,
    "modems": [
        {
            "name": "m1",
            "model": "RM500Q-GL",
            "findIfname": "echo wwan0",
            "simHotplug": false,
            "modePref": "",
            "apnEnable": true,
            "apnAuth": {
                "apn": "internet.example",
                "user": "web",
                "password": "p\u0026ss",
                "auth": 2,
                "note": "x"
            },
            "quectel": "/usr/bin/quectel-CM",
            "pingEnable": true,
            "pingTargets": [
                "192.0.2.9",
                "fe80::1"
            ],
            "slot": 2,
            "dialupCheckCount": 6,
            "dialupCheckInterval": 1e1
        },
        {
            "name": "m2",
            "simHotplug": true,
            "modePref": "LTE",
            "apnEnable": false,
            "apnAuth": {
                "apn": "",
                "user": "",
                "password": "",
                "auth": 2
            },
            "quectel": "",
            "pingEnable": false,
            "pingTargets": [
                "192.0.2.1"
            ],
            "memo": "a\u00e9\u003cb\u003e"
        }
    ],
    "bridge": {
        "k": 1.50
    }
})";

// Hands each test an editor whose path lies under the temporary root, and a ready entry to send.
class VorcellTest : public vortest::EditorTest {
 protected:
  Vorcell Make() { return NewEditor<Vorcell>(File(&Vorcell::path, "etc/vorcell.json")); }
  // All values here pass Check, so a test can break one of them and know which rule answered. The
  // '&' in the password exercises the JSON escaping. Fields left at their defaults, such as
  // findIfname, must not reach the stored entry.
  static Modem Entry(const std::string& name) {
    Modem m;
    m.name = name;
    m.apnEnable = true;
    m.apnAuth = {"internet.example", "web", "p&ss", 2, zu::ojson::object()};
    m.pingEnable = true;
    m.pingTargets = std::vector<std::string>{"192.0.2.9", "fe80::1"};
    return m;
  }
};

TEST_F(VorcellTest, LoadMatchesKeysWithoutCaseAndSaveKeepsForeignKeys) {
  root.Write("etc/vorcell.json", kFile, 0600);
  Vorcell v = Make();
  ASSERT_FALSE(v.Load());
  ASSERT_EQ(v.Modems().size(), 2u);
  const Modem& m1 = v.Modems()[0];
  EXPECT_EQ(m1.name, "m1");
  EXPECT_TRUE(m1.apnEnable);
  EXPECT_EQ(m1.apnAuth.apn, "old.apn");
  EXPECT_EQ(m1.apnAuth.auth, 1);  // 0 reads as PAP
  // An absent key leaves the optional empty, which is not the same as an empty list.
  EXPECT_FALSE(m1.pingTargets.has_value());
  EXPECT_EQ(v.Modems()[1].pingTargets, std::vector<std::string>{"192.0.2.1"});
  // "nobody" matches no stored modem, so it adds no entry and raises no error. For "m1" the golden
  // text still has "echo wwan0" and slot 2, because SaveModem copies only the APN and ping
  // settings.
  ASSERT_FALSE(v.SaveModem({Entry("m1"), Entry("nobody")}));
  v.Unload();
  EXPECT_EQ(root.Read("etc/vorcell.json"), kGolden);
  EXPECT_EQ(root.Mode("etc/vorcell.json"), 0600u);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"restart vorcell.service"});
}

TEST_F(VorcellTest, NewFileIsOwnerOnlyAndAbsentTargetsAreNull) {
  root.Write("etc/vorcell.json", R"({"modems": [{"name": "a", "apnAuth": {"auth": 9}}]})", 0644);
  Vorcell v = Make();
  ASSERT_FALSE(v.Load());
  // Load read the 0644 file; Save now goes to a path whose directory does not exist yet, so the
  // 0600 below is the mode given to a new file and not one taken over from the old.
  v.path = root.Path("etc/new/vorcell.json");
  ASSERT_FALSE(v.Save());
  v.Unload();
  EXPECT_EQ(root.Mode("etc/new/vorcell.json"), 0600u);
  std::string out = root.Read("etc/new/vorcell.json");
  // The stored 9 is above 3 and reads as 1. The line feed right after the value shows that "auth"
  // is the last member when the entry has no foreign keys.
  EXPECT_NE(out.find("\"auth\": 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"pingTargets\": null\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"model\""), std::string::npos) << out;
}

TEST_F(VorcellTest, LoadFailures) {
  Vorcell v = Make();
  // The failed Load still holds the lock, so Unload has to come before the next Load on the same
  // editor.
  EXPECT_EQ(v.Load().text(), "open " + v.path + ": no such file or directory");
  v.Unload();
  root.Write("etc/vorcell.json", R"({"logLevel": 256})");
  EXPECT_EQ(v.Load().text(), "json: cannot unmarshal number 256 into field logLevel of type uint8");
  v.Unload();
  // The key is spelled "Auth" in the file, but the error names the field by its owned spelling.
  root.Write("etc/vorcell.json", R"({"modems": [{"apnAuth": {"Auth": 300}}]})");
  EXPECT_EQ(v.Load().text(), "json: cannot unmarshal number 300 into field modems.apnAuth.auth of type uint8");
  v.Unload();
}

// Each case starts from an entry that passes, changes one thing and compares the whole error text;
// the lambdas capture nothing, so they fit the plain function pointer. The pairs 100 and 101 for
// the APN length, and 0 and 4 for auth, sit on the edges of the accepted ranges.
TEST_F(VorcellTest, Checks) {
  struct Case {
    const char* what;
    void (*change)(Modem&);
    const char* error;  // empty: passes
  } cases[] = {
      {"good", [](Modem&) {}, ""},
      {"apn 100", [](Modem& m) { m.apnAuth.apn.assign(100, 'a'); }, ""},
      {"apn 101", [](Modem& m) { m.apnAuth.apn.assign(101, 'a'); },
       "m1.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "
       "length can not be great than 100"},
      {"apn tab", [](Modem& m) { m.apnAuth.apn = "a\tb"; }, "m1.a\tb wrong format,can only consist of print chars"},
      {"apn quote", [](Modem& m) { m.apnAuth.apn = "a\",\"b"; },
       "m1.a\",\"b wrong format,can only consist of letters, digits, '-' and '.'"},
      {"apn blank", [](Modem& m) { m.apnAuth.apn = "my apn"; },
       "m1.my apn wrong format,can only consist of letters, digits, '-' and '.'"},
      {"apn empty", [](Modem& m) { m.apnAuth.apn = ""; }, ""},
      {"user quote", [](Modem& m) { m.apnAuth.user = "a\"b"; },
       "m1.user wrong format,can not hold '\"', '\\' or control chars"},
      {"password backslash", [](Modem& m) { m.apnAuth.password = "x\\y"; },
       "m1.password wrong format,can not hold '\"', '\\' or control chars"},
      {"password line feed", [](Modem& m) { m.apnAuth.password = "x\ny"; },
       "m1.password wrong format,can not hold '\"', '\\' or control chars"},
      {"password punctuation", [](Modem& m) { m.apnAuth.password = "p@ss w0rd!&<>'"; }, ""},
      {"auth 4", [](Modem& m) { m.apnAuth.auth = 4; }, "wrong auth 4"},
      {"auth 0", [](Modem& m) { m.apnAuth.auth = 0; }, "wrong auth 0"},
      {"ping without targets", [](Modem& m) { m.pingTargets = std::vector<std::string>{}; },
       "modems.ping_targets length can't be 0"},
      {"ping targets absent", [](Modem& m) { m.pingTargets.reset(); }, "modems.ping_targets length can't be 0"},
      {"no ping, no targets", [](Modem& m) { m.pingEnable = false; m.pingTargets = std::vector<std::string>{}; }, ""},
      {"three numbers", [](Modem& m) { m.pingTargets = std::vector<std::string>{"10.1.2"}; },
       "modems.ping_targets wrong format: 10.1.2"},
  };
  for (const auto& c : cases) {
    Modem m = Entry("m1");
    c.change(m);
    auto e = Vorcell::Check({m});
    EXPECT_EQ(e.text(), c.error) << c.what;
    // The password of the backslash case must not turn up in an error text, which names the field
    // and not its value.
    EXPECT_EQ(e.text().find("x\\y"), std::string::npos);
  }
}

TEST_F(VorcellTest, FailedCheckWritesNothingLastDuplicateWinsEmptyTargetsStored) {
  root.Write("etc/vorcell.json", kFile, 0600);
  Vorcell v = Make();
  ASSERT_FALSE(v.Load());
  Modem bad = Entry("m1");
  bad.apnAuth.password = "a\"b";
  // The valid m2 entry comes first, so this also shows that nothing is stored for it once a later
  // entry is refused.
  EXPECT_TRUE(v.SaveModem({Entry("m2"), bad}));
  EXPECT_EQ(root.Read("etc/vorcell.json"), kFile);
  EXPECT_TRUE(systemctl.Calls().empty());

  Modem first = Entry("m2"), second = Entry("m2");
  second.apnAuth.apn = "second";
  second.pingEnable = false;
  second.pingTargets = std::vector<std::string>{};
  // Both entries name m2 and are copied in order, so the APN ends as "second". Its empty target
  // list passes because ping is off in that entry.
  ASSERT_FALSE(v.SaveModem({first, second}));
  v.Unload();
  // A second editor reads the file afresh, so the values below come from disk and not from v's
  // memory. It needs the lock that v has just released.
  Vorcell back = Make();
  ASSERT_FALSE(back.Load());
  back.Unload();
  EXPECT_EQ(back.Modems()[1].apnAuth.apn, "second");
  EXPECT_EQ(back.Modems()[1].pingTargets, std::vector<std::string>{});
  EXPECT_EQ(back.Modems()[0].apnAuth.apn, "old.apn");
  // An empty list is stored as [] and not as null; the comma is there because m2's foreign "memo"
  // follows.
  EXPECT_NE(root.Read("etc/vorcell.json").find("\"pingTargets\": [],"), std::string::npos);
}

// A stored value the checks refuse does not block a change of another modem; a new
// invalid value is refused where it is set.
TEST_F(VorcellTest, AStoredInvalidValueBlocksOnlyItself) {
  root.Write("etc/vorcell.json", R"({"modems": [
    {"name": "m1", "apnAuth": {"apn": "my apn", "user": "a\"b", "password": "x", "auth": 1}},
    {"name": "m2", "apnAuth": {"apn": "", "auth": 2}}]})",
             0644);
  Vorcell v = Make();
  ASSERT_FALSE(v.Load());
  std::vector<Modem> sent = v.Modems();  // as the web page sends them back
  // m1 goes back exactly as stored, with its blank and its quote, and is not checked; m2 differs
  // from its stored entry and is.
  sent[1].apnAuth.apn = "internet.example";
  zu::Error e = v.SaveModem(sent);
  ASSERT_FALSE(e) << e.text();
  EXPECT_NE(root.Read("etc/vorcell.json").find("internet.example"), std::string::npos);
  EXPECT_NE(root.Read("etc/vorcell.json").find("my apn"), std::string::npos);  // kept for the user to mend
  EXPECT_EQ(root.Mode("etc/vorcell.json"), 0600u);  // it holds passwords: narrowed on the write
  sent = v.Modems();
  sent[1].apnAuth.user = "c\"d";
  // The error is about m2 although m1 comes first and would fail too, which shows that the
  // unchanged m1 is still skipped.
  EXPECT_EQ(v.SaveModem(sent).text(), "m2.user wrong format,can not hold '\"', '\\' or control chars");
  v.Unload();
}

// The file is written before the restart, so a failing restart is reported to the caller while the
// new settings stay on disk.
TEST_F(VorcellTest, FailedRestartKeepsTheNewFile) {
  root.Write("etc/vorcell.json", kFile, 0600);
  systemctl.SetRestartStatus(1);
  Vorcell v = Make();
  ASSERT_FALSE(v.Load());
  EXPECT_EQ(v.SaveModem({Entry("m1")}).text(), "exit status 1");
  v.Unload();
  EXPECT_NE(root.Read("etc/vorcell.json").find("internet.example"), std::string::npos);
}

TEST_F(VorcellTest, DebugLineMasksPasswords) {
  root.Write("etc/vorcell.json", kFile, 0600);
  std::string lines;
  auto& log = zulog::Logger();
  // The logger is shared by the whole process, so its level is remembered here and put back below.
  unsigned level = log.GetLevel();
  log.SetLevel(zulog::Debug);
  log.SetSink([&](std::string_view l) { lines += l; });
  Vorcell v = Make();
  // EXPECT and not ASSERT: an early return would leave the logger with a sink that refers to the
  // dead local string.
  EXPECT_FALSE(v.Load());
  v.Unload();
  log.SetSink(nullptr);
  log.SetLevel(level);
  // Finding the APN proves that the debug line was written, so the missing password below is not
  // just the result of an empty log.
  EXPECT_NE(lines.find("old.apn"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
}

TEST_F(VorcellTest, AuthList) {
  EXPECT_EQ(Vorcell::AuthList(), (std::vector<Auth>{{"pap", 1}, {"chap", 2}, {"MsChapV2", 3}}));
}

}  // namespace
}  // namespace zucfgvorcell
