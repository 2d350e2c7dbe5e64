/*
 * These tests compare formatted lines with literal text, capture logger output through a sink, and
 * run the command-line logger against a temporary directory and a pipe. The library tests build
 * their own formatter or logger, so the process logger keeps its starting level. The Zulogcli
 * tests share one process-wide logger: what Init sets in one test is still in force in the next,
 * so the failure test compares with the level it finds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "tempfix/temp_fixture.h"
#include "zulog/zulog.h"
#include "zulogcli/zulogcli.h"

namespace fs = std::filesystem;

namespace {

zulog::Entry E(unsigned level, std::string file, int line, std::string func, std::string msg) {
  zulog::Entry e;
  e.level = level;
  e.file = std::move(file);
  e.line = line;
  e.function = std::move(func);
  e.message = std::move(msg);
  e.time = std::chrono::system_clock::now();
  return e;
}

}  // namespace

TEST(Zulog, FormatTable) {
  // The odd rows pin the edge cases: "c.x/" loses its slash before the base name is taken, "f" has
  // no dot and so gives "()", and in "a/b.c/d" the backward search meets "/" before any dot, which
  // also gives "()". Level 9 has no name and prints as "unknown", cut to "unkno" unless uncut.
  struct Case {
    unsigned level;
    std::string file;
    std::string func;
    bool uncut;
    std::string want;
  } cases[] = {
      {zulog::Warning, "/src/mods/zucfgvor/vor.go", "zucfgvor.(*Vor).Load", false, "warni vor.go:73 .Load() msg\n"},
      {zulog::Warning, "/src/mods/zucfgvor/vor.go", "zucfgvor.(*Vor).Load", true, "warning vor.go:73 .Load() msg\n"},
      {zulog::Info, "a.cpp", ".main", false, " info a.cpp:73 .main() msg\n"},
      {zulog::Info, "a.cpp", ".main", true, " info a.cpp:73 .main() msg\n"},
      {zulog::Panic, "/a/b/c.x", "x.y", false, "panic c.x:73 .y() msg\n"},
      {zulog::Fatal, "c.x/", "f", false, "fatal c.x:73 () msg\n"},
      {zulog::Error, "", "a/b.c/d", false, "error .:73 () msg\n"},
      {zulog::Debug, "///", "pkg.T.func1", false, "debug /:73 .func1() msg\n"},
      {zulog::Trace, "t", "", false, "trace t:73 () msg\n"},
      {9, "t", "", false, "unkno t:73 () msg\n"},
      {9, "t", "", true, "unknown t:73 () msg\n"},
  };
  for (const auto& c : cases) {
    zulog::ZUformatter f(c.uncut);
    EXPECT_EQ(f.Format(E(c.level, c.file, 73, c.func, "msg")), c.want);
  }
  EXPECT_EQ(zulog::LevelName(3), "warning");
  EXPECT_EQ(zulog::LevelName(7), "unknown");
}

TEST(Zulog, LevelsFilterAndMacrosRecordTheCaller) {
  auto l = zulog::New("/usr/bin/vorweb", 4);
  std::vector<std::string> lines;
  l->SetSink([&](std::string_view s) { lines.emplace_back(s); });
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  ZLOG_AT(*l, zulog::Debug, "hidden {}", count());
  EXPECT_EQ(evaluated, 0);  // arguments of a filtered message are not evaluated
  // `line` is set on the same source line as the macro, so both see the same __LINE__; splitting
  // this line would break the comparison below.
  ZLOG_AT(*l, zulog::Info, "shown {}", 1); int line = __LINE__;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format(" info zulog_test.cpp:{} .TestBody() shown 1\n", line));
  // At level 3 the info message (4) is dropped and the warning (3) passes; at level 6 trace passes
  // too. With the first "shown" line that makes three.
  l->SetLevel(3);
  ZLOG_AT(*l, zulog::Info, "dropped");
  ZLOG_AT(*l, zulog::Warning, "kept");
  l->SetLevel(6);
  ZLOG_AT(*l, zulog::Trace, "trace kept");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(0, 6), "warni ");
  EXPECT_EQ(lines[2].substr(0, 6), "trace ");
  // The process logger is a separate object, so the level changes on `l` leave it at 4.
  EXPECT_EQ(zulog::Logger().GetLevel(), 4u);
}

TEST(ZulogDeath, FatalEndsWithStatusOne) {
  // The statement runs in a child process, so its exit does not end the test run; the pattern is
  // matched against what the child wrote to standard error.
  EXPECT_EXIT({ ZLOG_FATAL("bye {}", 1); }, testing::ExitedWithCode(1), "fatal zulog_test.cpp:[0-9]+ .TestBody\\(\\) bye 1");
}

TEST(Zulogcli, InitWritesTheYearlyFileAndEchoes) {
  vortest::TempDir root;
  fs::path dir = fs::path(root.path()) / "var" / "log";
  int echo[2];
  // The pipe stands in for standard output, so the echoed text can be read back.
  ASSERT_EQ(::pipe(echo), 0);
  // With the mask cleared, the modes on disk are exactly those Init asked for. Under a mask of 022
  // a request for 0777 would also end up as 0755 and the check below would pass wrongly.
  mode_t old = ::umask(0);
  zu::Error e = zulogcli::Init(dir.string(), "/usr/sbin/vorifcfg", 5, echo[1]);
  ::umask(old);
  ASSERT_FALSE(e) << e.text();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  fs::path file = dir / fmt::format("vorifcfg_{}.log", tm.tm_year + 1900);
  ASSERT_TRUE(fs::exists(file));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // At level 5 debug reaches the file but is not echoed, info goes to both, and trace (6) is
  // dropped.
  ZCLI_DEBUG("only in the file");
  ZCLI_INFO("apply {}", "eth0");
  ZCLI_TRACE("dropped");
  ::close(echo[1]);
  char buf[256];
  // The write end is already closed, so this read returns 0 instead of blocking when nothing was
  // echoed.
  ssize_t n = ::read(echo[0], buf, sizeof buf);
  ::close(echo[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "apply eth0\n");
  std::string text = vortest::ReadText(file);
  std::istringstream in(text);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  // A missing third line shows that the trace message was filtered.
  EXPECT_FALSE(std::getline(in, l3));
  // "YYYY-MM-DD hh:mm:ss debug zulog_test.cpp:N .TestBody() only in the file"
  EXPECT_EQ(l1.size() > 20 && l1[4] == '-' && l1[7] == '-' && l1[10] == ' ' && l1[13] == ':', true) << l1;
  // The timestamp takes 19 characters, so the slice starts at the space after it; "info" has a
  // second space from padding to five columns.
  EXPECT_EQ(l1.substr(19, 22), " debug zulog_test.cpp:");
  EXPECT_NE(l1.find(" .TestBody() only in the file"), std::string::npos);
  EXPECT_EQ(l2.substr(19, 22), "  info zulog_test.cpp:");
  EXPECT_NE(l2.find(" .TestBody() apply eth0"), std::string::npos);
  // A second Init appends to the same file.
  ASSERT_FALSE(zulogcli::Init(dir.string(), "vorifcfg", 4, echo[1]));
  EXPECT_EQ(zulogcli::LogFileName("/var/log", "vorifcfg", 2025), "/var/log/vorifcfg_2025.log");
  // Moves later lines of the shared logger from this test's file to standard error; its level
  // stays 4.
  zulogcli::Logger().SetOutputFd(2);
}

TEST(Zulogcli, InitFailureIsReturnedAndLeavesTheLogger) {
  vortest::TempDir root;
  vortest::WriteText(root / "file", "x");
  unsigned before = zulogcli::Logger().GetLevel();
  // "file" is a regular file, so no directory can be made beneath it. Level 6 differs from the
  // level in force, so setting it before the failure would show below.
  zu::Error e = zulogcli::Init(root / "file/sub", "vorifcfg", 6);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("not a directory"), std::string::npos) << e.text();
  EXPECT_EQ(zulogcli::Logger().GetLevel(), before);
}
