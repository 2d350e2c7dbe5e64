// vorbond_check_config [path]: tells whether a data-plane configuration file would be
// accepted by the data plane's strict reader, with the same descriptor and constraints and
// none of its repairs or defaults: the file must be complete by itself.  By default it
// checks the effective copy that the data plane writes at start.  Changes no file.
//
// Output on standard output; exit status 0 for a valid file, 1 otherwise.  Diagnostics
// about the global configuration go to standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Object.h"
#include "common/json.h"
#include "common/system_info.h"

namespace {

// The strict reader's message is cut to 63 characters.
constexpr uint32_t kErrorSize = 64;

// Tests run the program on files below a temporary directory: a root prefix for the two
// built-in paths.  Unset in normal use.
std::string root_path(const char* path) {
  const char* root = getenv("VORBOND_CHECK_CONFIG_ROOT");
  return root != nullptr ? std::string(root) + path : std::string(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    printf("usage: %s [vorbond_json_path]\n", argv[0]);
    return 1;
  }
  const std::string path = argc == 2 ? std::string(argv[1]) : root_path(VOR_BOND_CONFIG_EFFECTIVE_PATH);
  JSONPtr json(json_parse_from_file(path.c_str()));
  if (!json) {
    printf("parse json failed\n");
    return 1;
  }

  // The lines_num constraints compare against the worker count the data plane would run
  // with; its default is the processor count.
  system_info_global_construct();
  // Read as the data plane reads it at start (an unreadable file is an empty object filled
  // with the defaults), but no effective copy is written.
  const std::string global_path = root_path(GLOBAL_CONFIG_PATH);
  GlobalConfigInfo global{};
  ConfigReadResult res;
  bool parse_failed = false;
  const ConfigReadStatus status =
      global_config_info_read_file(&global, global_path.c_str(), json.get(), nullptr, &res, &parse_failed);
  if (parse_failed) {
    fprintf(stderr, "%s parse failed, use null JSON object\n", global_path.c_str());
  }
  if (status != CONFIG_READ_OK) {
    // The data plane would not start with this global configuration.
    fprintf(stderr, "%s\n", res.message.c_str());
    printf("invalid config, error: %s: %s\n", global_path.c_str(), res.error);
    return 1;
  }
  g_agg_role = global.role;
  g_agg_run_env = global.run_env;
  vor_bond_config_worker_threads_num_set(global.thread_pool.worker_threads_num);

  auto* info = new VorBondConfigInfo{};
  char error[kErrorSize] = "";
  const int ret = object_from_json_with_error(info, &g_type_VorBondConfigInfo, json.get(), error, sizeof error);
  delete info;
  json.reset();
  if (ret != 0) {
    printf("invalid config, error: %s\n", error);
    return 1;
  }
  printf("valid config\n");
  return 0;
}
