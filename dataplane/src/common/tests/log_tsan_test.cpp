/*
 * Puts g_log under load from several threads while its level word is written or its level file
 * replaced. Both tests set the paths before construction, join the threads, and destroy the logger
 * before they read the output. What was logged is known in advance, so a torn, lost or doubled
 * line shows up in the pattern or in the counts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;

namespace {

// Many threads log at once while another one changes the level word and the file
// rotates: every line stays whole and none is lost.
TEST(LogThreads, LinesFromManyThreadsStayWhole) {
  vortest::TempDir tmp;
  fs::path dir = tmp.path();
  g_log.file_path = (dir / "vorbond.log").string();
  LogConfigInfo c{1, {LOG_LEVEL_DEBUG}};
  ASSERT_EQ(log_global_construct(&c), 0);
  constexpr int kThreads = 8, kLines = 600;
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      // The value stored is the one already there: the write competes with the readers' loads but
      // filters no line.
      g_log.levels[0].store(LOG_LEVEL_DEBUG, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  std::string pad(300, 'p');
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) LOG_NOTICE("t%d i%d %s end", t, i, pad.c_str());
    });
  }
  for (auto& t : ts) t.join();
  // The flipper runs until the loggers are done, and the logger is destroyed only after both have
  // ended.
  stop = true;
  flipper.join();
  log_global_destruct();

  // The fixed run of 300 'p' and the closing "end" make a cut or mixed line fail to match.
  std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} notice \[\d+:[^:\]]+:\d+\] t(\d) i(\d+) p{300} end$)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  size_t total = 0;
  for (const char* name : {"vorbond.log.0", "vorbond.log"}) {
    std::ifstream in(dir / name);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << l.substr(0, 200);
      seen[std::stoi(m[1])][std::stoi(m[2])] = true;
      ++total;
    }
  }
  // 8 * 600 lines of ~370 bytes fit in the current file plus the one older file.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  // Together with the exact total, a mark for each thread and index rules out a duplicate hiding a
  // loss.
  for (auto& v : seen)
    for (bool b : v) EXPECT_TRUE(b);
}

// The reload thread re-reads the level file and changes the level word while other threads
// log and read it.
TEST(LogThreads, ReloadWhileLogging) {
  vortest::TempDir tmp;
  fs::path dir = tmp.path();
  g_log.file_path = (dir / "vorbond.log").string();
  g_log.conf_path = (dir / "log.json").string();
  g_log.run_path = (dir / "run" / "log.json").string();
  g_log.reload_interval = std::chrono::milliseconds(1);
  // 64 MiB is far more than these short lines need, so there is no rotation and one file holds
  // them all.
  LogConfigInfo c{64, {LOG_LEVEL_NOTICE}};
  ASSERT_EQ(log_global_construct(&c), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::ofstream(g_log.conf_path + ".tmp") << (i % 2 ? R"({"levels": {"UNSPEC": "DEBUG"}})" : R"({"levels": {"UNSPEC": "WARN"}})");
      // rename() swaps the file in one step, so a reload sees the old or the new text, never half
      // of one.
      fs::rename(g_log.conf_path + ".tmp", g_log.conf_path);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 3000; ++i) {
        LOG_DEBUG("debug t%d i%d", t, i);
        LOG_WARN("warn t%d i%d", t, i);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  writer.join();
  log_global_destruct();
  g_log.reload_interval = std::chrono::milliseconds(5000);
  g_log.reload = nullptr;
  std::ifstream in(dir / "vorbond.log");
  int warns = 0;
  for (std::string l; std::getline(in, l);) warns += l.find(" warn [") != std::string::npos;
  // WARN passes at NOTICE, WARN and DEBUG alike, so its count is exact; the DEBUG count depends on
  // timing and is not tested.
  EXPECT_EQ(warns, 4 * 3000);
}

}  // namespace
