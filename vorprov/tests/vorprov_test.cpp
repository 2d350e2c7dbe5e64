// The provisioning run against a temporary root: identity and provisioning records in the
// tree, the installed files below it, and "reboot" a stand-in first on PATH.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>

#include "prov_helpers.h"
#include "tempfix/temp_fixture.h"
#include "vorprov/vorprov.h"
#include "zucfgvor/zucfgvor.h"
#include "zucore/cmd.h"
#include "zucore/json.h"
#include "zulog/zulog.h"
#include "zuprov/zuprov.h"

namespace {

// Describes a symlink itself, not its target. When lstat fails the fields stay zero, so a missing
// path shows inode 0.
struct stat stat_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Each test puts a record in place with deliver (the ".new" path) or store (the path of a record
// already taken), calls run, and then looks at the tree, the captured log and the recorded reboot
// calls. Several runs in one test stand for successive boots, since the tree and the calls are
// kept between them.
class VorprovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two paths belong to their modules and not to Settings, so setting s.root alone would
    // leave Run working on other records than the ones in the temporary tree.
    zucfgvor::SetPath(root.Path("etc/vor.json"));
    zuprov::SetPath(root.Path("etc/vor/provision.json"));
    ::setenv("DEVID", "7", 1);
    ::unsetenv("MODEL");
    stand.Add("reboot");
    // Never a real reboot: the name must resolve to the stand-in.
    auto which = zu::RunShell("command -v reboot");
    ASSERT_EQ(which.out, stand.dir() + "/reboot\n");
    // The sink captures this fixture, so TearDown has to replace it before the fixture and its log
    // string are gone.
    zulog::Logger().SetSink([this](std::string_view l) { log += l; });
    root.Write("etc/vor.json", R"({"area":"","role":""})");  // a device's image has one
    // Each file gets different bytes, so content installed at the wrong place would show up in the
    // comparisons.
    for (size_t i = 0; i < 6; ++i) contents.push_back("file " + std::to_string(i) + " bytes\n");
  }
  void TearDown() override { zulog::Logger().SetOutputFd(2); }

  // A record text for the contents (entry i of each list for file i) plus `extra` members.
  std::string record(const std::string& extra = R"("area": "eu", "role": "device")") {
    // `extra` is the inside of a JSON object without its braces; the lists are appended to
    // whatever members it brings.
    zu::ojson j = zu::ojson::parse("{" + extra + "}");
    // Every record carries this recognizable secret, so that a test can search the log for it.
    j["mqttKey"] = "s3cret";
    for (size_t i = 0; i < contents.size(); ++i) {
      // The digest includes the target path, so entry i must use the path of file i. The remainder
      // keeps the index inside kFiles if there are more than six contents.
      j["fileSha256"].push_back(vorprov::FileDigest(vorprov::kFiles[i % 6].rel, contents[i]));
      j["fileContent"].push_back(vorprov_test::Base64(contents[i]));
    }
    return j.dump();
  }
  void deliver(const std::string& text) { root.Write("etc/vor/provision.json.new", text); }
  void store(const std::string& text) { root.Write("etc/vor/provision.json", text, 0600); }
  // Counts only calls without arguments: the recorded line must be exactly "reboot".
  int reboots() {
    int n = 0;
    for (auto& c : stand.Calls()) n += c == "reboot";
    return n;
  }
  // The model is handed over in Settings, so the run does not depend on the environment's MODEL,
  // which SetUp clears.
  void run(const std::string& model = "") {
    vorprov::Settings s;
    s.root = root.dir();
    s.model = model;
    vorprov::Run(s);
  }

  vortest::TempRoot root;
  vortest::StandIns stand;
  // Entry i is the expected content of kFiles[i]; record builds both of its lists from it.
  std::vector<std::string> contents;
  std::string log;
};

// The first run takes the whole path from delivered record to reboot; the second one must find
// everything in line and return before the identity step.
TEST_F(VorprovTest, NewRecordInstallsFilesStoresIdentityAndRebootsOnceThenChangesNothing) {
  deliver(record(R"("area": "eu", "role": "aggserv", "aptSource": "deb http://pkg.example/vor bookworm main")"));
  run();
  for (size_t i = 0; i < 6; ++i) {
    std::string rel = vorprov::kFiles[i].rel;
    EXPECT_EQ(root.Read(rel), contents[i]) << rel;
    EXPECT_EQ(root.Mode(rel), vorprov::kFiles[i].mode) << rel;
  }
  struct passwd* pw = ::getpwnam("mosquitto");
  if (pw) {
    // The broker's key is the one file whose group matters, and it can only be compared where this
    // user exists.
    EXPECT_EQ(stat_of(root.Path("etc/mosquitto/certs/client.key")).st_gid, pw->pw_gid);
  }
  // The record holds the line without its line end; Run adds it.
  EXPECT_EQ(root.Read("etc/apt/sources.list.d/tarvex.list"), "deb http://pkg.example/vor bookworm main\n");
  zu::ojson vor = zu::ojson::parse(root.Read("etc/vor.json"));
  EXPECT_EQ(vor["area"], "eu");
  EXPECT_EQ(vor["role"], "aggserv");
  EXPECT_EQ(reboots(), 1);
  EXPECT_FALSE(root.Exists("etc/vor/provision.json.new"));
  // The stored record contains key material and a password, so only its owner may read it.
  EXPECT_EQ(root.Mode("etc/vor/provision.json"), 0600u);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  // The next boot: same record, area stored: nothing is written and no reboot.
  std::vector<struct stat> before;
  // An atomic write puts a new file in place of the old one and so changes the inode. An equal
  // st_ino after the second run therefore shows that the file was not written again, even with
  // identical bytes.
  for (auto& f : vorprov::kFiles) before.push_back(stat_of(root.Path(f.rel)));
  auto src = stat_of(root.Path("etc/apt/sources.list.d/tarvex.list"));
  auto id = stat_of(root.Path("etc/vor.json"));
  run();
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(stat_of(root.Path(vorprov::kFiles[i].rel)).st_ino, before[i].st_ino);
  EXPECT_EQ(stat_of(root.Path("etc/apt/sources.list.d/tarvex.list")).st_ino, src.st_ino);
  EXPECT_EQ(stat_of(root.Path("etc/vor.json")).st_ino, id.st_ino);
  // Still the one call of the first run: the record is no longer new and the area is stored.
  EXPECT_EQ(reboots(), 1);
}

// Each damaged entry must affect its own file only. The area is already stored, so the run ends
// after the files without touching the identity.
TEST_F(VorprovTest, OnlyContentsMatchingTheirDigestAreInstalled) {
  root.Write("etc/vor.json", R"({"area":"eu","role":"device"})");
  // Existing bytes at the place of a bad entry show that a refused content neither removes nor
  // empties the file.
  root.Write("etc/vor/ssl/ca.crt", "old ca\n");
  std::string text = record();
  zu::ojson j = zu::ojson::parse(text);
  // Eleven characters, so the length check (11 % 4 = 3) already refuses it.
  j["fileContent"][0] = "not base64!";                  // undecodable: file 0 left
  // The text decodes well, but the digest beside it still belongs to the original contents[1].
  j["fileContent"][1] = vorprov_test::Base64("tampered");                // digest mismatch: file 1 not written
  j["fileContent"][3] = "";                             // no content: ignored
  j["fileSha256"].push_back(vorprov::FileDigest("etc/extra", "x"));  // a seventh entry: ignored
  j["fileContent"].push_back(vorprov_test::Base64("x"));
  store(j.dump());
  run();
  EXPECT_EQ(root.Read("etc/vor/ssl/ca.crt"), "old ca\n");
  EXPECT_FALSE(root.Exists("etc/vor/ssl/client.pem"));
  EXPECT_FALSE(root.Exists("etc/mosquitto/ca_certificates/ca.crt"));
  // Files 2 and 5 come after bad entries, so their presence shows that the loop goes on past a
  // failure.
  EXPECT_EQ(root.Read("etc/vor/ssl/client.key"), contents[2]);
  EXPECT_EQ(root.Read("etc/mosquitto/certs/client.key"), contents[5]);
  EXPECT_NE(log.find("not valid base64"), std::string::npos) << log;
  EXPECT_NE(log.find("does not match its digest"), std::string::npos) << log;
  EXPECT_EQ(reboots(), 0);  // not new, area present
}

TEST_F(VorprovTest, AKeyInstalledEarlierWithWideRightsIsReinstalledTight) {
  root.Write("etc/vor.json", R"({"area":"eu","role":"device"})");
  // Bytes and mode are both wrong here, which leads to a full install; the new file must not take
  // over the old 0644.
  root.Write("etc/vor/ssl/client.key", "stale key", 0644);
  store(record());
  run();
  EXPECT_EQ(root.Read("etc/vor/ssl/client.key"), contents[2]);
  EXPECT_EQ(root.Mode("etc/vor/ssl/client.key"), 0600u);

  // Right bytes, wide rights: the rights are narrowed in place.
  ::chmod(root.Path("etc/vor/ssl/client.key").c_str(), 0644);
  // Taken after the chmod. The same inode after the next run shows that only the rights were
  // changed, through the fix_rights branch.
  ino_t ino = stat_of(root.Path("etc/vor/ssl/client.key")).st_ino;
  run();
  EXPECT_EQ(root.Mode("etc/vor/ssl/client.key"), 0600u);
  EXPECT_EQ(stat_of(root.Path("etc/vor/ssl/client.key")).st_ino, ino);
}

TEST_F(VorprovTest, PackageSourcePlaceAndChecks) {
  root.Write("etc/vor.json", R"({"area":"eu","role":"device"})");
  store(record(R"("area": "eu", "aptSource": "deb [signed-by=/etc/vpt/key.gpg] http://pkg.example/vor stable main")"));
  // The "ARDEN-" prefix selects the other source file, and the signed-by option must pass the
  // check.
  run("ARDEN-X1");
  EXPECT_EQ(root.Read("etc/vpt/sources.list"), "deb [signed-by=/etc/vpt/key.gpg] http://pkg.example/vor stable main\n");
  EXPECT_FALSE(root.Exists("etc/apt/sources.list.d/tarvex.list"));

  // An empty line means there is no package source to set, so the step is skipped and no file
  // appears.
  store(record(R"("area": "eu", "aptSource": "")"));
  run();
  EXPECT_FALSE(root.Exists("etc/apt/sources.list.d/tarvex.list"));

  // A refused line ends the run before the identity record, even for a new record.
  deliver(record(R"("area": "us", "aptSource": "deb [trusted=yes] http://evil.example/ x main")"));
  run();
  EXPECT_FALSE(root.Exists("etc/apt/sources.list.d/tarvex.list"));
  // Run returned before SetArea, so "us" from the refused record never reached the identity.
  EXPECT_EQ(zu::ojson::parse(root.Read("etc/vor.json"))["area"], "eu");
  EXPECT_EQ(reboots(), 0);
}

TEST_F(VorprovTest, NoRebootWithoutASavedIdentityAndNeverTwiceForOneRecord) {
  // A stored record is not new, but the empty area written by SetUp still sends Run on to the
  // identity step, where the name check refuses it.
  store(record(R"("area": "", "role": "device")"));  // an empty area is never stored
  run();
  EXPECT_EQ(zu::ojson::parse(root.Read("etc/vor.json"))["area"], "");
  EXPECT_EQ(reboots(), 0);

  store(record(R"("area": "eu west", "role": "device")"));  // nor one that is not a name
  run();
  EXPECT_EQ(zu::ojson::parse(root.Read("etc/vor.json"))["area"], "");
  EXPECT_EQ(reboots(), 0);

  // A save that fails (file size limit) requests no reboot.
  store(record());
  // With a limit of one byte, any longer write to a file fails. The six files are already in place
  // from the runs above, so this run has no need to write them.
  struct rlimit old {}, tiny{1, 1};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ would end the test process; ignored, the signal gives way to a
  // write error that Run can report.
  auto old_sig = ::signal(SIGXFSZ, SIG_IGN);
  // The hard limit stays as it was, because an unprivileged process could not raise it again
  // afterwards.
  tiny.rlim_max = old.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  run();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_sig);
  EXPECT_NE(log.find("save identity record"), std::string::npos) << log;
  EXPECT_EQ(reboots(), 0);

  // The failed run returned before writing the reboot marker, so this record still has its one
  // reboot left.
  run();  // the save works now: one reboot
  EXPECT_EQ(zu::ojson::parse(root.Read("etc/vor.json"))["area"], "eu");
  EXPECT_EQ(reboots(), 1);

  root.Write("etc/vor.json", R"({"area":"","role":"device"})");  // area lost again
  run();
  EXPECT_EQ(zu::ojson::parse(root.Read("etc/vor.json"))["area"], "eu");
  // The marker written by the run before holds this record's digest, so the area is restored
  // without another reboot.
  EXPECT_EQ(reboots(), 1);  // the same record never reboots twice
}

TEST(VorprovChecks, SourceLines) {
  // The refused cases cover upper-case letters, blanks inside the brackets, a "+" before the "=",
  // a missing "]", and a second line smuggled in behind a line feed.
  struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"deb http://a/ b c", true},
      {"deb-src http://a/ b c", true},
      {"deb [arch=amd64 signed-by=/k.gpg] http://a/ b c", true},
      {"deb [trusted=yes] http://a/ b c", false},
      {"deb [ arch=amd64 Allow-Insecure=yes ] http://a/ b c", false},
      {"deb [allow-weak+=yes] http://a/ b c", false},
      {"deb [allow-downgrade-to-insecure=yes] http://a/ b c", false},
      {"deb [arch=amd64 http://a/ b c", false},
      {"deb http://a/ b c\ndeb [trusted=yes] http://evil/ d e", false},
      {"deb http://a/ b c\r", false},
      {"rm -rf /", false},
  };
  // An Error tests true when it is set, so the negation means the line was accepted.
  for (auto& c : cases) EXPECT_EQ(!vorprov::CheckSourceLine(c.line), c.ok) << c.line;
}

TEST(VorprovChecks, Base64IsStrict) {
  std::string out;
  EXPECT_TRUE(vorprov::Base64Decode("aGVsbG8=", out));
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(vorprov::Base64Decode("aGk=", out) && out == "hi");
  EXPECT_TRUE(vorprov::Base64Decode("aA==", out) && out == "h");
  EXPECT_TRUE(vorprov::Base64Decode("", out) && out.empty());
  // In order: length 7, a blank, a line break, fill in the middle, a character outside the
  // alphabet, nothing but fill, and more text after the fill.
  for (const char* bad : {"aGVsbG8", "aGV sbG8=", "aGVs\nbG8=", "a=Vs", "aGVsbG8*", "====", "aGVsbG8=aGk="})
    EXPECT_FALSE(vorprov::Base64Decode(bad, out)) << bad;
}

TEST(VorprovChecks, DigestCoversPlaceAndBytes) {
  // With an empty path the result is the plain SHA-256 of "abc", a well-known test value.
  EXPECT_EQ(vorprov::FileDigest("", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(vorprov::FileDigest("etc/a", "x"), vorprov::FileDigest("etc/b", "x"));
  // Path and bytes are joined without a separator: both sides hash "etc/abc".
  EXPECT_EQ(vorprov::FileDigest("etc/a", "bc"), vorprov::FileDigest("etc/ab", "c"));
}

}  // namespace
