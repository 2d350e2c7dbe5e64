/*
 * Checks how the global and log configuration records are filled in, strictly read, printed back
 * as JSON and reloaded while running. The in-memory tests repair a small JSON document in place
 * and compare it with the wanted one, or pass the repaired document to the strict descriptor
 * reading. The file tests run the same steps through the read functions on a temporary directory.
 * Defaults depend on the process-wide g_system_info, so a shared fixture pins it before a test and
 * restores it afterwards. The reload test also drives the process-wide g_log and its thread, so it
 * sets the paths before construction and inspects the log text after destruction.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "common/Object.h"
#include "common/log.h"
#include "common/system_info.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records a test failure on unreadable text but still returns the null pointer, because a function
// with a result cannot use the ASSERT macros.
JSONPtr parse(const std::string& text) {
  JSONPtr j(json_parse(text.c_str()));
  EXPECT_TRUE(j) << text;
  return j;
}

// Equality is decided by json_is_equal on the parsed trees, so spacing in the wanted text does not
// matter. The 4096-byte buffer serves the failure message alone.
void expect_json(const JSON* got, const std::string& want) {
  JSONPtr w = parse(want);
  char buf[4096];
  json_print(got, buf, sizeof buf);
  EXPECT_TRUE(json_is_equal(got, w.get())) << "got " << buf << "\nwant " << want;
}

// The wanted values in the tests follow from these numbers: 4 processors give 4 worker threads,
// and a root file system of 800 MiB gives a log file size of 20. The real values are copied when
// the fixture object is built, before SetUp overwrites them.
struct SystemInfoFixture : ::testing::Test {
  SystemInfo saved = g_system_info;
  void SetUp() override { g_system_info = {4, 1024, 800, kernel_version_code_make(6, 1, 0)}; }
  void TearDown() override { g_system_info = saved; }
};

using GlobalConfig = SystemInfoFixture;

// The role comes from the peers of the data-plane document: one peer gives CLIENT, an empty list
// gives SERVER, and a document without the list, or no document, gives CLIENT. The worker count is
// taken from the global pool, then from the data-plane pool, then from the processor count. With
// both keys in one pool, worker_threads_num 3 wins over cpu_processor_num 8.
TEST_F(GlobalConfig, Repairs) {
  struct Case {
    const char* global;
    const char* vorbond;  // null: no data-plane file
    const char* want_global;
    const char* want_vorbond;
  } cases[] = {
      // One peer: a client with as many workers as processors.
      {"{}", R"({"tunnel_peers": [{"dev_id": 2}]})",
       R"({"role": "CLIENT", "run_env": "COMMON", "thread_pool": {"worker_threads_num": 4}})",
       R"({"tunnel_peers": [{"dev_id": 2}]})"},
      {"{}", R"({"tunnel_peers": []})",
       R"({"role": "SERVER", "run_env": "COMMON", "thread_pool": {"worker_threads_num": 4}})", R"({"tunnel_peers": []})"},
      {"{}", nullptr, R"({"role": "CLIENT", "run_env": "COMMON", "thread_pool": {"worker_threads_num": 4}})", nullptr},
      // The older place of the pool size, with its older key.
      {R"({"run_env": "M42"})", R"({"thread_pool": {"cpu_processor_num": 2}, "links": []})",
       R"({"run_env": "M42", "role": "CLIENT", "thread_pool": {"worker_threads_num": 2}})", R"({"links": []})"},
      // Present values stay, also wrong ones; the file's own pool wins over the older one.
      {R"({"ROLE": "server", "thread_pool": {"cpu_processor_num": 8}})", R"({"thread_pool": {"worker_threads_num": 2}, "tunnel_peers": []})",
       R"({"ROLE": "server", "thread_pool": {"worker_threads_num": 8}, "run_env": "COMMON"})",
       R"({"thread_pool": {"worker_threads_num": 2}, "tunnel_peers": []})"},
      {R"({"thread_pool": {"worker_threads_num": 3, "cpu_processor_num": 8}})", nullptr,
       R"({"thread_pool": {"worker_threads_num": 3, "cpu_processor_num": 8}, "role": "CLIENT", "run_env": "COMMON"})", nullptr},
  };
  for (const auto& c : cases) {
    JSONPtr g = parse(c.global);
    // A case without a data-plane file hands a null pointer to the repair, which must accept it.
    JSONPtr v(c.vorbond ? json_parse(c.vorbond) : nullptr);
    global_config_info_json_try_fix(g.get(), v.get());
    expect_json(g.get(), c.want_global);
    // The repair also edits the second document: a pool that is taken over is removed from it, as
    // with cpu_processor_num 2, while a pool that loses to the global one stays there untouched.
    if (c.vorbond) expect_json(v.get(), c.want_vorbond);
  }
  // Not an object: nothing happens.
  JSONPtr arr = parse("[]");
  global_config_info_json_try_fix(arr.get(), nullptr);
  expect_json(arr.get(), "[]");
}

// The repair fills the absent keys first, so each refused case fails on its one bad value and not
// on a missing field. The cases show that 1024 workers are accepted while 0 and 1025 are refused,
// and that a lower-case role value is not.
TEST_F(GlobalConfig, StrictReadingAfterRepair) {
  struct Case {
    const char* json;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"role": "SERVER", "run_env": "M42", "thread_pool": {"worker_threads_num": 1024}})", ""},
      {R"({"role": "server"})", ".role"},
      {R"({"thread_pool": {"worker_threads_num": 0}})", ".thread_pool.worker_threads_num"},
      {R"({"thread_pool": {"worker_threads_num": 1025}})", ".thread_pool.worker_threads_num"},
      {R"({"run_env": 1})", ".run_env"},
  };
  for (const auto& c : cases) {
    JSONPtr g = parse(c.json);
    global_config_info_json_try_fix(g.get(), nullptr);
    GlobalConfigInfo info{};
    char err[256] = "";
    int rc = object_from_json_with_error(&info, &g_type_GlobalConfigInfo, g.get(), err, sizeof err);
    // The expected values below are fixed because a single case is accepted; another accepted case
    // would need its own.
    if (*c.err == '\0') {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(info.role, AGG_ROLE_SERVER);
      EXPECT_EQ(info.run_env, AGG_RUN_ENV_M42);
      EXPECT_EQ(info.thread_pool.worker_threads_num, 1024u);
    } else {
      EXPECT_EQ(rc, -1) << c.json;
      // rfind with start 0 matches at the beginning alone, so this checks that the message starts
      // with the path of the bad field and leaves the rest of the wording free.
      EXPECT_EQ(std::string(err).rfind(c.err, 0), 0u) << err;
    }
  }
}

// Writes each record to JSON and reads it back through its descriptor. The records have different
// C types, so the table keeps untyped pointers with the descriptor and the size.
TEST_F(GlobalConfig, RecordsRoundTrip) {
  GlobalConfigInfo g{AGG_ROLE_SERVER, AGG_RUN_ENV_M42, {7}};
  LogConfigInfo l = log_config_info_from_default();
  ThreadPoolConfig tp{1};
  struct {
    const void* rec;
    const Type* type;
    size_t size;
  } recs[] = {{&g, &g_type_GlobalConfigInfo, sizeof g}, {&l, &g_type_LogConfigInfo, sizeof l}, {&tp, &g_type_ThreadPoolConfig, sizeof tp}};
  for (const auto& r : recs) {
    ASSERT_TRUE(type_is_valid(r.type));
    JSONPtr j(object_to_json(r.rec, r.type));
    // Raw bytes of the record's size serve as the target, since the loop knows the type through
    // its descriptor alone.
    std::vector<char> back(r.size);
    char err[256] = "";
    ASSERT_EQ(object_from_json_with_error(back.data(), r.type, j.get(), err, sizeof err), 0) << err;
    EXPECT_TRUE(object_is_equal_with_error(r.rec, back.data(), r.type, err, sizeof err)) << err;
  }
  JSONPtr lj(object_to_json(&l, &g_type_LogConfigInfo));
  expect_json(lj.get(), R"({"file_size_MiB": 20, "levels": {"UNSPEC": "NOTICE"}})");
}

// The four steps over files: a missing or broken file reads as an empty object.
TEST_F(GlobalConfig, ReadFiles) {
  vortest::TempDir tmp;
  fs::path dir = tmp.path();
  std::string global = (dir / "global.json").string(), eff = (dir / "run" / "global.json").string();
  JSONPtr vorbond = parse(R"({"tunnel_peers": [{"dev_id": 2}], "thread_pool": {"cpu_processor_num": 3}})");
  GlobalConfigInfo g{};
  ConfigReadResult res;
  bool parse_failed = false;
  // The global file does not exist yet. That sets parse_failed but is no error: the empty object
  // is repaired from the data-plane document, where one peer gives CLIENT and the older pool gives
  // 3 workers.
  ASSERT_EQ(global_config_info_read_file(&g, global.c_str(), vorbond.get(), eff.c_str(), &res, &parse_failed), CONFIG_READ_OK)
      << res.message;
  EXPECT_TRUE(parse_failed);
  EXPECT_EQ(g.role, AGG_ROLE_CLIENT);
  EXPECT_EQ(g.run_env, AGG_RUN_ENV_COMMON);
  EXPECT_EQ(g.thread_pool.worker_threads_num, 3u);
  // The effective configuration is written under "run", a directory the test does not create.
  JSONPtr e(json_parse_from_file(eff.c_str()));
  expect_json(e.get(), R"({"role": "CLIENT", "run_env": "COMMON", "thread_pool": {"worker_threads_num": 3}})");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(global) << R"({"role": "BOSS"})";
  // Null is accepted for both the data-plane document and the effective path. The file parses this
  // time, so parse_failed must go back to false although the reading is refused.
  EXPECT_EQ(global_config_info_read_file(&g, global.c_str(), nullptr, nullptr, &res, &parse_failed), CONFIG_READ_INVALID);
  EXPECT_FALSE(parse_failed);
  EXPECT_EQ(res.message.rfind(global + " to GlobalConfigInfo failed: error .role", 0), 0u) << res.message;
  EXPECT_NE(res.message.find("\"BOSS\""), std::string::npos) << res.message;

  std::string logf = (dir / "log.json").string();
  std::ofstream(logf) << "{not json";
  LogConfigInfo l{};
  ASSERT_EQ(log_config_info_read_file(&l, logf.c_str(), nullptr, &res, &parse_failed), CONFIG_READ_OK) << res.message;
  EXPECT_TRUE(parse_failed);
  EXPECT_EQ(l.file_size_MiB, 20u);
  EXPECT_EQ(l.levels[0], LOG_LEVEL_NOTICE);
  std::ofstream(logf) << R"({"file_size_MiB": 0})";
  EXPECT_EQ(log_config_info_read_file(&l, logf.c_str(), nullptr, &res, &parse_failed), CONFIG_READ_INVALID);
  EXPECT_EQ(res.message.rfind(logf + " to LogConfigInfo failed: error .file_size_MiB", 0), 0u) << res.message;
}

using LogConfig = SystemInfoFixture;

// Each pair of cases sits on both sides of a step: 255 still gives 5 and 256 gives 10, so a step's
// lower bound belongs to the larger size.
TEST_F(LogConfig, DefaultSizeFollowsTheRootFileSystem) {
  struct {
    size_t rootfs;
    uint32_t size;
  } cases[] = {{1, 5}, {255, 5}, {256, 10}, {511, 10}, {512, 20}, {1023, 20}, {1024, 50}, {4095, 50}, {4096, 100}, {1u << 30, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(log_file_size_MiB_default(c.rootfs), c.size) << c.rootfs;
    g_system_info.rootfs_size_MiB = c.rootfs;
    EXPECT_EQ(log_config_info_from_default().file_size_MiB, c.size);
    EXPECT_EQ(log_config_info_from_default().levels[0], LOG_LEVEL_NOTICE);
  }
}

TEST_F(LogConfig, Repairs) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{}", R"({"file_size_MiB": 20, "levels": {"UNSPEC": "NOTICE"}})"},
      {R"({"levels": {"UNSPEC": "DEBUG"}})", R"({"levels": {"UNSPEC": "DEBUG"}, "file_size_MiB": 20})"},
      {R"({"file_size_MiB": 3, "levels": {}})", R"({"file_size_MiB": 3, "levels": {"UNSPEC": "NOTICE"}})"},
      // Left for the strict reading to reject.
      {R"({"levels": "DEBUG"})", R"({"levels": "DEBUG", "file_size_MiB": 20})"},
      {R"({"levels": {"UNSPEC": "LOUD"}})", R"({"levels": {"UNSPEC": "LOUD"}, "file_size_MiB": 20})"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    JSONPtr j = parse(c.json);
    log_config_info_json_try_fix(j.get());
    expect_json(j.get(), c.want);
  }
}

// Counts the places where the text occurs; the search resumes one character later, so overlapping
// matches count too.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The "zlog" thread re-reads log.json: a new level applies without a restart with one
// NOTICE line; an invalid file keeps the level and logs the error.
TEST_F(LogConfig, ReloadAppliesLevelChanges) {
  vortest::TempDir tmp;
  fs::path dir = tmp.path();
  g_log.file_path = (dir / "vorbond.log").string();
  g_log.conf_path = (dir / "etc" / "log.json").string();
  g_log.run_path = (dir / "run" / "log.json").string();
  g_log.reload_interval = 2ms;
  fs::create_directories(dir / "etc");
  std::ofstream(g_log.conf_path) << R"({"file_size_MiB": 20, "levels": {"UNSPEC": "NOTICE"}})";
  LogConfigInfo c{20, {LOG_LEVEL_NOTICE}};
  ASSERT_EQ(log_global_construct(&c), 0);
  // Polls about once a millisecond for up to 5000 rounds, then evaluates the condition once more
  // for the result, so a slow machine delays the test before it fails it.
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return fs::exists(g_log.run_path); }));
  EXPECT_FALSE(log_level_enabled(LOG_LEVEL_DEBUG));

  // Writing beside the file and renaming replaces it in one step. Writing in place could let the
  // thread read a half-written file, which counts as an empty object and would bring back the
  // default level.
  std::ofstream(g_log.conf_path + ".tmp") << R"({"levels": {"unspec": "DEBUG"}})";
  fs::rename(g_log.conf_path + ".tmp", g_log.conf_path);
  ASSERT_TRUE(wait_for([] { return log_level_enabled(LOG_LEVEL_DEBUG); }));
  // The level and the effective file are waited for separately, because seeing the new level does
  // not prove that the file has been written.
  ASSERT_TRUE(wait_for([&] { return vortest::ReadText(g_log.run_path).find("DEBUG") != std::string::npos; }));
  JSONPtr eff(json_parse_from_file(g_log.run_path.c_str()));
  expect_json(eff.get(), R"({"file_size_MiB": 20, "levels": {"UNSPEC": "DEBUG"}})");

  std::ofstream(g_log.conf_path + ".tmp") << R"({"levels": {"UNSPEC": "LOUD"}})";
  fs::rename(g_log.conf_path + ".tmp", g_log.conf_path);
  ASSERT_TRUE(wait_for([&] { return vortest::ReadText(g_log.file_path).find("to LogConfigInfo failed") != std::string::npos; }));
  EXPECT_TRUE(log_level_enabled(LOG_LEVEL_DEBUG));

  // A missing file reads as an empty object: defaults, level NOTICE.
  fs::remove(g_log.conf_path);
  // INFO was enabled while the level was DEBUG, so its going off shows that the NOTICE default is
  // back.
  ASSERT_TRUE(wait_for([] { return !log_level_enabled(LOG_LEVEL_INFO); }));
  log_global_destruct();
  g_log.reload_interval = 5000ms;

  std::string text = vortest::ReadText(g_log.file_path);
  // One notice for each of the two level changes; the many re-reads in between and the refused
  // file must add none.
  EXPECT_EQ(count(text, "notice ["), 2) << text;
  EXPECT_EQ(count(text, "log update level: category UNSPEC, level NOTICE->DEBUG"), 1) << text;
  EXPECT_EQ(count(text, "log update level: category UNSPEC, level DEBUG->NOTICE"), 1) << text;
  std::string err_line = g_log.conf_path + " to LogConfigInfo failed: error .levels.UNSPEC";
  EXPECT_NE(text.find(err_line), std::string::npos) << text;
  EXPECT_NE(text.find(g_log.conf_path + " parse failed, use null JSON object"), std::string::npos);
}

}  // namespace
