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

constexpr const char* kGlobalConfigPath = "/etc/vorbond/global.json";
// The strict reader's message is cut to 63 characters.
constexpr uint32_t kErrorSize = 64;

// Tests run the program on files below a temporary directory: a root prefix for the two
// built-in paths.  Unset in normal use.
std::string root_path(const char* path) {
  const char* root = getenv("VORBOND_CHECK_CONFIG_ROOT");
  return root != nullptr ? std::string(root) + path : std::string(path);
}

// Reads /etc/vorbond/global.json as the data plane does at start: an unreadable file is an
// empty object, the repair fills the defaults (a missing role comes from the data-plane
// file's tunnel_peers), then the strict reading.  Returns 0, or -1 with the message.
int global_config_read(GlobalConfigInfo* info, JSON* vorbond, std::string* error) {
  const std::string path = root_path(kGlobalConfigPath);
  JSONPtr global(json_parse_from_file(path.c_str()));
  if (!global) {
    fprintf(stderr, "%s parse failed, use null JSON object\n", path.c_str());
    global.reset(json_object_new());
  }
  global_config_info_json_try_fix(global.get(), vorbond);
  char err[CONFIG_READ_ERROR_SIZE] = "";
  if (object_from_json_with_error(info, &g_type_GlobalConfigInfo, global.get(), err, sizeof err) != 0) {
    *error = path + ": " + err;
    return -1;
  }
  return 0;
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
  GlobalConfigInfo global{};
  std::string global_error;
  if (global_config_read(&global, json.get(), &global_error) != 0) {
    // The data plane would not start with this global configuration.
    printf("invalid config, error: %s\n", global_error.c_str());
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
