/*
 * Checks the process-wide logger g_log through its output files, and vor::Logger by itself with
 * rule texts and a rule file. The fixture points g_log at paths in a temporary directory before
 * starting it; its tests then log through the macros and read the file back. g_log outlives each
 * test, so teardown stops it and puts its reload settings back. The vor::Logger tests compare the
 * parser's error text or the line it wrote.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/logger.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vortest::TempDir;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Starts g_log writing into a temporary directory; stops it at the end.
struct LogFixture : ::testing::Test {
  TempDir dir;
  fs::path file = dir / "log/vorbond.log";
  void start(uint32_t size_mib, LogLevel level) {
    g_log.file_path = file.string();
    g_log.conf_path = dir / "log.json";
    g_log.run_path = dir / "run/log.json";
    LogConfigInfo c{size_mib, {level}};
    ASSERT_EQ(log_global_construct(&c), 0);
  }
  // The stop comes before the resets, so the fields are not changed under a running logger. The
  // reload test has already stopped g_log by then, so log_global_destruct() must accept a second
  // call in a row.
  void TearDown() override {
    log_global_destruct();
    g_log.reload = nullptr;
    g_log.reload_interval = 5000ms;
  }
};

TEST_F(LogFixture, LineFormatAndCallSiteFilter) {
  start(20, LOG_LEVEL_NOTICE);
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  // DEBUG and INFO lie below NOTICE, so the macros must test the level before they touch arg();
  // three of the five calls reach the file.
  LOG_DEBUG("debug %d", arg());
  LOG_INFO("info %d", arg());
  LOG_NOTICE("notice %d", 7);
  LOG_WARN("warn %s", "w");
  LOG_ERROR("error %u", 9u);
  EXPECT_EQ(evaluated, 0) << "a filtered call must not evaluate its arguments";
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 3u);
  std::string pid = std::to_string(::getpid());
  // Groups: 1 level, 2 process id, 3 function, 4 source line of the call, 5 message. The function
  // is "TestBody" because gtest puts the test's code in a method of that name.
  std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (\w+) \[(\d+):(\w+):(\d+)\] (.*)$)");
  const char* levels[] = {"notice", "warn", "error"};
  const char* msgs[] = {"notice 7", "warn w", "error 9"};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
    EXPECT_EQ(m[1], levels[i]);
    EXPECT_EQ(m[2], pid);
    EXPECT_EQ(m[3], "TestBody");
    EXPECT_GT(std::stoi(m[4]), 0);
    EXPECT_EQ(m[5], msgs[i]);
  }
  // Lowering the level word takes effect at the next call.
  g_log.levels[0].store(LOG_LEVEL_DEBUG);
  LOG_DEBUG("debug %d", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(read_lines(file).size(), 4u);
}

TEST_F(LogFixture, RotatesAtTheConfiguredSizeKeepingOneFile) {
  start(1, LOG_LEVEL_DEBUG);
  std::string chunk(1000, 'x');
  // 2500 lines of about 1.06 KB: two rotations, and only one older file is kept.
  for (int i = 0; i < 2500; ++i) LOG_INFO("%05d %s", i, chunk.c_str());
  // At about 1.06 KB a line, 1 MiB holds some 990 lines: the first 990 are dropped, the next 990
  // end up in .0 and the last 520 or so stay in the current file.
  fs::path old = file.string() + ".0";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_FALSE(fs::exists(file.string() + ".1"));
  EXPECT_LE(fs::file_size(old), 1u << 20);
  EXPECT_LE(fs::file_size(file), 1u << 20);
  auto cur = read_lines(file);
  auto prev = read_lines(old);
  ASSERT_FALSE(cur.empty());
  ASSERT_FALSE(prev.empty());
  // The newest lines are in the current file, the ones just before them in .0.
  EXPECT_NE(cur.back().find(" 02499 "), std::string::npos);
  // "] " ends the prefix, and %05d makes the number after it exactly five characters wide.
  int last_prev = std::stoi(prev.back().substr(prev.back().find("] ") + 2, 5));
  int first_cur = std::stoi(cur.front().substr(cur.front().find("] ") + 2, 5));
  EXPECT_EQ(last_prev + 1, first_cur);
  // If .0 starts at 990, the two files must hold 2500 - 990 = 1510 lines; a lost or doubled line
  // breaks the sum.
  EXPECT_EQ(static_cast<int>(prev.size() + cur.size()), 2500 - std::stoi(prev.front().substr(prev.front().find("] ") + 2, 5)));
}

TEST_F(LogFixture, LongMessagesAreKeptUpTo64KiBAndCutBeyond) {
  start(20, LOG_LEVEL_DEBUG);
  std::string exact(vor::kLogLineMax, 'a');
  std::string longer(vor::kLogLineMax + 5000, 'b');
  LOG_NOTICE("%s", exact.c_str());
  LOG_NOTICE("%s", longer.c_str());
  LOG_NOTICE("after");
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] " + exact), std::string::npos);
  // The limit counts the message alone, without the prefix, so the text after "] " is measured.
  EXPECT_EQ(lines[0].size() - lines[0].find("] ") - 2, vor::kLogLineMax);
  EXPECT_EQ(lines[1].size() - lines[1].find("] ") - 2, vor::kLogLineMax);
  EXPECT_NE(lines[2].find("] after"), std::string::npos);
}

// At namespace scope, because the reload lambda captures nothing.
std::atomic<int> g_reloads{0};

TEST_F(LogFixture, ReloadThreadRunsAtItsIntervalAndStopsPromptly) {
  g_log.reload_interval = 5ms;
  g_log.reload = [](Log* log) {
    // fetch_add returns the old count, so the third call is the one that raises the level to
    // ERROR.
    if (g_reloads.fetch_add(1) == 2) log->levels[0].store(LOG_LEVEL_ERROR);
  };
  start(20, LOG_LEVEL_DEBUG);
  // Polls for about two seconds at least before giving up, instead of relying on one fixed sleep.
  for (int i = 0; i < 2000 && g_reloads.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(g_reloads.load(), 3);
  EXPECT_FALSE(log_level_enabled(LOG_LEVEL_WARN));
  EXPECT_TRUE(log_level_enabled(LOG_LEVEL_ERROR));
  // A long interval does not hold up the stop.
  log_global_destruct();
  // With an hour between reloads, a stop within 4 s shows that the waiting thread is woken and
  // does not sleep out its interval.
  g_log.reload_interval = std::chrono::hours(1);
  start(20, LOG_LEVEL_DEBUG);
  auto t0 = std::chrono::steady_clock::now();
  log_global_destruct();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(Logger, ConfigurationTexts) {
  TempDir d;
  std::string path = d / "a.log";
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  } cases[] = {
      {"[formats]\nf = \"%m%n\"\n[rules]\nc.* \"" + path + "\"; f\n", ""},
      {"# comment\n[global]\nstrict init = true\n[rules]\nc.DEBUG >stderr\n", ""},
      {"[rules]\nc.0 \"" + path + "\", 10MB * 3; nosuch\n", "line 2: unknown format nosuch"},
      {"[formats]\nf = \"%q\"\n", "line 2: unknown conversion %q"},
      {"[bogus]\n", "line 1: unknown section [bogus]"},
      {"[rules]\nc.0 \"" + path + "\", x\n", "line 2: rotation size missing"},
      {"[rules]\nc.loud >stdout\n", "line 2: invalid level loud"},
      {"[formats]\n", "no rule"},
  };
  // A refused text must give both a null logger and the exact message. Lines count from 1; "no
  // rule" has no line, as it concerns the whole text.
  for (const auto& c : cases) {
    std::string err;
    auto lg = vor::Logger::from_text(c.text, &err);
    EXPECT_EQ(err, c.err) << c.text;
    EXPECT_EQ(lg != nullptr, c.err.empty()) << c.text;
  }
}

// vlog() takes a va_list, so this wraps it and fixes the file, function and line that the expected
// text contains.
void log_to(vor::LoggerCategory* cat, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cat->logger->vlog(cat, "file.cpp", "fn", 12, level, fmt, ap);
  va_end(ap);
}

TEST(Logger, RuleLevelAndFormatFromFile) {
  TempDir d;
  std::string path = d / "b.log";
  std::string conf = d / "b.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // from_file() reads it.
  std::ofstream(conf) << "[formats]\nf = \"%V|%v|%F|%U|%L|%d(%Y)|%%|%m%n\"\n[rules]\nmine.NOTICE \"" << path << "\"; f\n";
  std::string err;
  auto lg = vor::Logger::from_file(conf, &err);
  ASSERT_TRUE(lg) << err;
  EXPECT_EQ(lg->category("other"), nullptr);
  auto* cat = lg->category("mine");
  ASSERT_NE(cat, nullptr);
  log_to(cat, vor::kZlogLevelInfo, "dropped");
  log_to(cat, vor::kZlogLevelWarn, "kept %d", 1);
  std::string year = std::to_string(1900 + [] {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    return tmv.tm_year;
  }());
  // Comparing the whole file also proves that the INFO message, below the rule's NOTICE, was not
  // written.
  EXPECT_EQ(vortest::ReadText(path), "WARN|warn|file.cpp|fn|12|" + year + "|%|kept 1\n");
}

TEST(LogLevel, NamesAndCategoryLevels) {
  EXPECT_STREQ(log_level_name(LOG_LEVEL_DEBUG), "DEBUG");
  EXPECT_STREQ(log_level_name(LOG_LEVEL_ERROR), "ERROR");
  EXPECT_STREQ(log_level_name(9), "?");
  EXPECT_EQ(log_level_to_zlog(LOG_LEVEL_DEBUG), 20);
  EXPECT_EQ(log_level_to_zlog(LOG_LEVEL_ERROR), 100);
}

}  // namespace
