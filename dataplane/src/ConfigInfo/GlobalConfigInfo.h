// The small configuration records beside /etc/vorbond.json: the process-wide settings of
// /etc/vorbond/global.json (role, run environment, worker pool size), the log settings of
// /etc/vorbond/log.json, and the API module's settings derived from the data plane's
// configuration.  Each file is parsed, repaired by its *_json_try_fix (which only adds
// keys), read strictly by its descriptor and written back as the effective copy under
// /run/vorbond/.
#pragma once

#include <cstdint>

#include "ThreadPool/ThreadPool.h"
#include "common/Type.h"
#include "common/json.h"
#include "common/log.h"

// ConfigInfo/ConfigFile.h
enum ConfigReadStatus : int;
struct ConfigReadResult;

enum AggRole : int32_t {
  AGG_ROLE_CLIENT = 0,
  AGG_ROLE_SERVER = 1,
};

enum AggRunEnv : int32_t {
  AGG_RUN_ENV_COMMON = 0,
  AGG_RUN_ENV_M42 = 1,
};

// The worker pool's size, ThreadPoolConfig (1 to 1024 workers), is the thread pool's own record.

struct GlobalConfigInfo {
  AggRole role;
  AggRunEnv run_env;
  ThreadPoolConfig thread_pool;
};

// The device's role and run environment, set once at start from the global settings and
// only read afterwards.
extern AggRole g_agg_role;
extern AggRunEnv g_agg_run_env;

extern const Type g_type_AggRole;
extern const Type g_type_AggRunEnv;
extern const Type g_type_ThreadPoolConfig;
extern const Type g_type_GlobalConfigInfo;
extern const Type g_type_LogLevel;
extern const Type g_type_LogCategory;
extern const Type g_type_LogConfigInfo;

// Repairs the global settings.  `vorbond` is the parsed /etc/vorbond.json before its own
// repair (may be null): a missing role is derived from its "tunnel_peers", and its older
// "thread_pool" member moves here (it is detached from `vorbond`).  Then "role",
// "run_env" and "thread_pool" are filled from the defaults (CLIENT, COMMON, as many
// workers as processors).
void global_config_info_json_try_fix(JSON* global, JSON* vorbond);

// Renames an older "cpu_processor_num" of a thread_pool object to "worker_threads_num".
void thread_pool_config_json_try_fix(JSON* json);

// Repairs the log settings: a missing size comes from the root file system's size, a
// missing level is NOTICE.
void log_config_info_json_try_fix(JSON* json);

// The default log settings (g_system_info must be known).
LogConfigInfo log_config_info_from_default();

// The default log file size for a root file system of `rootfs_size_MiB`.
uint32_t log_file_size_MiB_default(size_t rootfs_size_MiB);

// The files and their effective copies.
inline constexpr const char* GLOBAL_CONFIG_PATH = "/etc/vorbond/global.json";
inline constexpr const char* GLOBAL_CONFIG_EFFECTIVE_PATH = "/run/vorbond/global.json";
inline constexpr const char* LOG_CONFIG_PATH = "/etc/vorbond/log.json";
inline constexpr const char* LOG_CONFIG_EFFECTIVE_PATH = "/run/vorbond/log.json";

// Reads the global settings in the four steps: a file that is absent or not JSON counts as
// an empty object (`*parse_failed` set: the caller reports "%s parse failed, use null JSON
// object"), then global_config_info_json_try_fix with `vorbond` (may be null), the strict
// reading and the effective copy at `effective_path` (null: none).  The status and the
// daemon's message are in `res`.
ConfigReadStatus global_config_info_read_file(GlobalConfigInfo* info, const char* path, JSON* vorbond,
                                              const char* effective_path, ConfigReadResult* res, bool* parse_failed);
// The same for the log settings (log_config_info_json_try_fix).
ConfigReadStatus log_config_info_read_file(LogConfigInfo* info, const char* path, const char* effective_path,
                                           ConfigReadResult* res, bool* parse_failed);
