// Runs the built vorbond_check_config on files below a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;

namespace {

// Effective copies as the data plane's repair writes them: the "expected" documents of the
// repair corpus (all valid with four workers; four tunnel and endpoint lines).
std::vector<std::string> effective_copies() {
  const char* src = getenv("VOR_SOURCE_DIR");
  const std::string path =
      std::string(src ? src : ".") + "/dataplane/src/ConfigInfo/tests/vor_bond_repair_corpus.json";
  JSONPtr corpus(json_parse_from_file(path.c_str()));
  EXPECT_TRUE(corpus) << path;
  std::vector<std::string> out;
  for (uint32_t i = 0; corpus && i < json_array_length(corpus.get()); i++) {
    const JSON* c = json_array_get(corpus.get(), i);
    if (!json_bool_get(json_object_get(c, "valid"))) continue;
    std::vector<char> text(1 << 20);
    EXPECT_EQ(json_print(json_object_get(c, "expected"), text.data(), text.size()), 0);
    out.emplace_back(text.data());
  }
  EXPECT_FALSE(out.empty());
  return out;
}

// Both lines_num of a document.
void json_set_lines(JSON* doc, uint32_t n) {
  for (const char* parent : {"tunnel_mod", "endpoint"}) {
    JSON* p = json_object_get(doc, parent);
    json_delete(json_object_remove(p, "lines_num"));
    json_object_add(p, "lines_num", u32_to_json(n));
  }
}

struct CheckConfig : ::testing::Test {
  vortest::TempDir tmp;
  fs::path root{tmp.path()};
  std::string bin;

  void SetUp() override {
    const char* b = getenv("VOR_BINARY_DIR");
    bin = std::string(b ? b : ".") + "/dataplane/vorbond_check_config";
  }

  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // Runs the checker with the built-in paths below `root`.
  vor::ProcResult run(std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    vor::ProcOptions opt;
    opt.env = {"VORBOND_CHECK_CONFIG_ROOT=" + root.string()};
    return vor::proc_run(args, opt);
  }
  void global_workers(int n) {
    write("etc/vorbond/global.json",
          R"({"role": "CLIENT", "run_env": "COMMON", "thread_pool": {"worker_threads_num": )" + std::to_string(n) + "}}");
  }
};

TEST_F(CheckConfig, ValidEffectiveCopyAtTheDefaultPath) {
  global_workers(4);
  for (const std::string& doc : effective_copies()) {
    write("run/vorbond/vorbond.json", doc);
    auto r = run({});
    EXPECT_EQ(r.out, "valid config\n") << doc;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(CheckConfig, NoEffectiveCopyYet) {
  global_workers(4);
  auto r = run({});
  EXPECT_EQ(r.out, "parse json failed\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(CheckConfig, UnreadableOrBrokenFile) {
  global_workers(4);
  write("broken.json", "{\"dev_id\": 4,");
  for (const std::string& p : {(root / "broken.json").string(), (root / "missing.json").string(), root.string()}) {
    auto r = run({p});
    EXPECT_EQ(r.out, "parse json failed\n") << p;
    EXPECT_EQ(r.exit_code, 1) << p;
  }
}

TEST_F(CheckConfig, Usage) {
  auto r = run({"a.json", "b.json"});
  EXPECT_EQ(r.out, "usage: " + bin + " [vorbond_json_path]\n");
  EXPECT_EQ(r.exit_code, 1);
}

// The worker count comes from the global configuration: the same file is valid with 4
// workers and invalid with 2.
TEST_F(CheckConfig, LinesAgainstTheGlobalWorkerCount) {
  write("cfg.json", effective_copies().front());
  global_workers(2);
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("invalid config, error: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("expected .lines_num"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // The reader's message is cut to 63 characters.
  EXPECT_LE(r.out.size(), std::string("invalid config, error: \n").size() + 63);

  global_workers(4);
  r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.out, "valid config\n");
  EXPECT_EQ(r.exit_code, 0);
}

// Nothing is repaired: a file missing a key is refused.
TEST_F(CheckConfig, NoDefaultsFilledIn) {
  global_workers(4);
  JSONPtr doc(json_parse(effective_copies().front().c_str()));
  json_delete(json_object_remove(doc.get(), "dev_id"));
  ASSERT_EQ(json_dump_to_file(doc.get(), (root / "cfg.json").c_str()), 0);
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "invalid config, error: .dev_id missing\n");
}

// Without a global configuration the data plane's defaults apply: as many workers as
// processors.
TEST_F(CheckConfig, MissingGlobalUsesDefaults) {
  JSONPtr doc(json_parse(effective_copies().front().c_str()));
  json_set_lines(doc.get(), 1);
  ASSERT_EQ(json_dump_to_file(doc.get(), (root / "cfg.json").c_str()), 0);
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.out, "valid config\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("parse failed, use null JSON object"), std::string::npos);
}

TEST_F(CheckConfig, InvalidGlobalIsReported) {
  write("cfg.json", effective_copies().front());
  write("etc/vorbond/global.json", R"({"role": "NEITHER"})");
  auto r = run({(root / "cfg.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("invalid config, error: " + (root / "etc/vorbond/global.json").string(), 0), 0u) << r.out;
}

}  // namespace
