/*
 * Exercises the device record and the SIM discovery against a temporary file and the real process
 * environment. The fixture points the module at a file in its own directory and collects log lines
 * in memory, so a test writes JSON, sets variables, runs Load or Save and compares getters, file
 * text and log. The path, the default password and the environment belong to the whole process and
 * outlive a test. Load keeps the module lock, so a test has to call Unload before another record
 * loads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tempfix/temp_fixture.h"
#include "zucfgvor/zucfgvor.h"
#include "zulog/zulog.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ZucfgvorTest : testing::Test {
  vortest::TempDir tmp;
  // Built from tmp, so tmp has to stay declared before it.
  fs::path dir{tmp.path()};
  std::vector<std::string> log;
  void SetUp() override {
    zucfgvor::SetPath((dir / "vor.json").string());
    // Variables set by one test stay in the process, so those that feed the record and the slot
    // count are cleared before each test.
    for (const char* v : {"MODEL", "DEVID", "CDEVID", "CMODEL", "SIMTOT"}) ::unsetenv(v);
    zulog::Logger().SetLevel(6);
    // The sink captures this fixture's pointer and so must not be called once the fixture is gone.
    zulog::Logger().SetSink([this](std::string_view l) { log.emplace_back(l); });
  }
  void TearDown() override {
    zulog::Logger().SetOutputFd(2);
    zulog::Logger().SetLevel(4);
  }
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // following Load opens the file.
  void Write(const std::string& s) { std::ofstream(dir / "vor.json") << s; }
  std::string Read() { return vortest::ReadText(dir / "vor.json"); }
  std::string AllLog() {
    std::string s;
    for (auto& l : log) s += l;
    return s;
  }
};

}  // namespace

TEST(ZucfgvorDigest, Sha1Hex) {
  std::string d = zucfgvor::PasswordDigest("qelvo");
  EXPECT_EQ(d.size(), 40u);
  // The well-known SHA-1 test vector for "abc" checks both the algorithm and the lowercase hex
  // form.
  EXPECT_EQ(zucfgvor::PasswordDigest("abc"), "a9d6c8324dd7c13bf798e82164c14c0bfe27f39f");
  zucfgvor::User u;
  u.SetPassword("secret");
  EXPECT_EQ(u.GetPassword(), zucfgvor::PasswordDigest("secret"));
  EXPECT_TRUE(u.EqualPassword("secret"));
  EXPECT_FALSE(u.EqualPassword("Secret"));
  EXPECT_FALSE(u.EqualPassword(""));
  // A new user has an empty name, and the comparison is exact, so only the empty string matches
  // here.
  EXPECT_TRUE(u.EqualUsername(""));
  u.SetUsername("Admin");
  EXPECT_FALSE(u.EqualUsername("admin"));
}

TEST_F(ZucfgvorTest, LoadSaveKeepsForeignKeysAndWritesCompactly) {
  Write(R"({"dev_id": 7, "role":"device","area":"eu","extra":{"x":1.50},"user":{"username":"ann","password":"aa"}})");
  ::setenv("MODEL", "m1", 1);
  ::setenv("DEVID", "0001a2b3", 1);
  ::setenv("CMODEL", "", 1);
  ::setenv("CDEVID", "c-id", 1);
  auto v = zucfgvor::New();
  ASSERT_FALSE(v.Load());
  EXPECT_EQ(v.GetArea(), "eu");
  EXPECT_EQ(v.GetRole(), "device");
  EXPECT_EQ(v.GetUser().GetUsername(), "ann");
  EXPECT_EQ(v.GetUser().GetPassword(), "aa");
  // The id comes from DEVID; the file's dev_id of 7 is a foreign key that is only carried through
  // to Save.
  EXPECT_EQ(v.GetDevID(), "0001a2b3");
  EXPECT_EQ(v.GetCDevID(), "c-id");
  EXPECT_EQ(v.GetModel(), "m1");
  // CMODEL is set but empty, which counts the same as unset, so the getter falls back to MODEL.
  EXPECT_EQ(v.GetCModel(), "m1");
  v.SetArea("<us>");
  ASSERT_FALSE(v.Save());
  v.Unload();
  EXPECT_EQ(Read(), R"({"area":"\u003cus\u003e","role":"device","user":{"username":"ann","password":"aa"},"dev_id":7,"extra":{"x":1.50}})");
  struct stat st;
  ASSERT_EQ(::stat((dir / "vor.json").c_str(), &st), 0);
}

TEST_F(ZucfgvorTest, EmptyUserTakesTheDefaultsAndNothingSecretIsLogged) {
  Write(R"({"user":{"username":"bob","password":""}})");
  zucfgvor::SetDefaultPassword("hunter2-setting");
  auto v = zucfgvor::New();
  ASSERT_FALSE(v.Load());
  // One empty half replaces both halves, so "bob" is not paired with the default password.
  EXPECT_EQ(v.GetUser().GetUsername(), "qelvo");
  EXPECT_EQ(v.GetUser().GetPassword(), zucfgvor::PasswordDigest("hunter2-setting"));
  EXPECT_TRUE(v.GetUser().EqualPassword("hunter2-setting"));
  EXPECT_EQ(v.GetRole(), "");
  v.Unload();
  // The file is not written by Load.
  EXPECT_EQ(Read(), R"({"user":{"username":"bob","password":""}})");
  // Saving a new record writes exactly the three keys.
  Write("{}");
  auto w = zucfgvor::New();
  ASSERT_FALSE(w.Load());
  ASSERT_FALSE(w.Save());
  w.Unload();
  EXPECT_EQ(Read(), R"({"area":"","role":"","user":{"username":"qelvo","password":")" +
                        zucfgvor::PasswordDigest("hunter2-setting") + R"("}})");
  std::string all = AllLog();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find(zucfgvor::PasswordDigest("hunter2-setting")), std::string::npos);
  // The default password is global to the process, so it is set back to "qelvo" for whatever test
  // runs next.
  zucfgvor::SetDefaultPassword("qelvo");
  EXPECT_EQ(zucfgvor::PasswordDigest(zucfgvor::DefaultPassword()), zucfgvor::PasswordDigest("qelvo"));
}

TEST_F(ZucfgvorTest, ReducedLoadFillsNoDefaultsAndReadsNoCustomIds) {
  Write(R"({"area":"x"})");
  ::setenv("CDEVID", "c", 1);
  ::setenv("DEVID", "d", 1);
  auto v = zucfgvor::New();
  ASSERT_FALSE(v.Load(zucfgvor::LoadForm::Reduced));
  EXPECT_EQ(v.GetUser().GetUsername(), "");
  // The reduced form leaves CDEVID unread, so the getter falls back to DEVID and gives "d" instead
  // of "c".
  EXPECT_EQ(v.GetCDevID(), "d");
  v.Unload();
}

TEST_F(ZucfgvorTest, FailuresKeepTheLockAndAreLogged) {
  struct Case {
    std::string file;  // "" = no file
    std::string err;
  } cases[] = {
      {"", "open " + (dir / "vor.json").string() + ": no such file or directory"},
      {" ", "unexpected end of JSON input"},
      {R"({"area":5})", "json: cannot unmarshal number into Go struct field Vor.area of type string"},
      {R"({"user":"x"})", "json: cannot unmarshal string into Go struct field Vor.user of type zucfgvor.User"},
  };
  for (const auto& c : cases) {
    // Removing a file that does not exist only returns false, so the first case needs no special
    // handling.
    fs::remove(dir / "vor.json");
    if (!c.file.empty()) Write(c.file);
    log.clear();
    auto v = zucfgvor::New();
    zu::Error e = v.Load();
    EXPECT_EQ(e.text(), c.err);
    // Exactly one line per failure: Load logs the error itself, and a caller that logged it again
    // would double it.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(0, 5), "error");
    v.Unload();  // the lock was kept: Unload releases it (a second Load would otherwise block)
  }
  auto v = zucfgvor::New();
  fs::remove(dir / "vor.json");
  EXPECT_TRUE(v.Load().Is(zu::ErrKind::NotFound));
  v.Unload();
}

TEST_F(ZucfgvorTest, SimDiscoveryRunsTheEnvironmentLines) {
  ::setenv("SIMTOT", "3", 1);
  ::setenv("SIM1FINDREALIFNAME", "echo wwan0", 1);
  ::setenv("SIM1FINDIFNAME", "find-if-1", 1);
  ::setenv("SIM1FINDATDEVPATH", "find-at-1", 1);
  ::setenv("SIM2FINDREALIFNAME", "", 1);
  // Prints only on its third run, and fails: still counts as found.
  std::string counter = (dir / "n").string();
  ::setenv("SIM3FINDREALIFNAME",
           ("n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
            "; [ $n -ge 3 ] && printf 'us\\nb0\\n'; echo oops >&2; exit 1")
               .c_str(),
           1);
  auto m = zucfgvor::NewCommonModem();
  // Ten runs without output are expected below, and each is followed by this delay; at the default
  // of one second that alone would exceed the 8 s bound.
  m.retry_delay = 1ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.Load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_EQ(m.GetIfnames().size(), 3u);
  EXPECT_EQ(m.GetIfnames()[0], "wwan0");
  EXPECT_EQ(m.GetIfnames()[1], "");
  // The script prints "us" and "b0" on two lines; line feeds are erased from the output, which
  // joins them to "usb0".
  EXPECT_EQ(m.GetIfnames()[2], "usb0");
  EXPECT_EQ(m.GetCmds()[0].FindIfname, "find-if-1");
  EXPECT_EQ(m.GetCmds()[0].FindATdevPath, "find-at-1");
  int errors = 0;
  for (auto& l : log) errors += l.rfind("error", 0) == 0;
  EXPECT_EQ(errors, 8 + 2);  // slot 2: 8 empty runs; slot 3: 2 before the name came
  // The successful third run is logged at debug level with its exit status and error text, which
  // needs the level raised in SetUp.
  EXPECT_NE(AllLog().find("exit status 1 \"usb0\" \"oops\""), std::string::npos) << AllLog();
}

// Text that is no number warns and gives 0 slots, -2 becomes 0 silently, and 100000 is cut to 16
// with a warning.
TEST_F(ZucfgvorTest, SimtotMissingNegativeOrTooLarge) {
  struct Case {
    const char* simtot;
    size_t slots;
    bool warn;
  } cases[] = {{nullptr, 0, true}, {"abc", 0, true}, {"-2", 0, false}, {"100000", 16, true}, {"0", 0, false}};
  for (const auto& c : cases) {
    if (c.simtot) {
      ::setenv("SIMTOT", c.simtot, 1);
    } else {
      ::unsetenv("SIMTOT");
    }
    // Every possible slot finds a name on its first run, so no retry error gets in front of the
    // warning looked for below.
    for (int i = 1; i <= 16; ++i) ::setenv(fmt::format("SIM{}FINDREALIFNAME", i).c_str(), "echo x", 1);
    log.clear();
    auto m = zucfgvor::NewCommonModem();
    m.retry_delay = 1ms;
    EXPECT_FALSE(m.Load());
    EXPECT_EQ(m.GetIfnames().size(), c.slots);
    EXPECT_EQ(!log.empty() && log[0].rfind("warni", 0) == 0, c.warn) << (c.simtot ? c.simtot : "unset");
  }
}
