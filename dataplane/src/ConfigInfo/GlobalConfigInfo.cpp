/*
 * Reads the process-wide and the log settings and supplies what their files leave out. Both
 * readers go through read_or_empty, which replaces an unparsable file with an empty object, runs
 * the record's repair and passes the tree to config_info_read_json. Defaults depend on
 * g_system_info, which therefore has to be filled first. log_conf_reload runs the same path again
 * on a live Log and applies the level it finds.
 */
#include "ConfigInfo/GlobalConfigInfo.h"

#include <cstring>
#include <memory>

#include "ConfigInfo/ConfigFile.h"
#include "common/Object.h"
#include "common/system_info.h"

// CLIENT and COMMON hold until start assigns the configured values; code that derives settings
// from these two earlier than that sees a client in the common environment.
AggRole g_agg_role = AGG_ROLE_CLIENT;
AggRunEnv g_agg_run_env = AGG_RUN_ENV_COMMON;

namespace {

const TypeEnumVal k_agg_role_vals[] = {{AGG_ROLE_CLIENT, "CLIENT"}, {AGG_ROLE_SERVER, "SERVER"}};
const TypeEnumVal k_agg_run_env_vals[] = {{AGG_RUN_ENV_COMMON, "COMMON"}, {AGG_RUN_ENV_M42, "M42"}};
const TypeEnumVal k_log_level_vals[] = {
    {LOG_LEVEL_DEBUG, "DEBUG"}, {LOG_LEVEL_INFO, "INFO"}, {LOG_LEVEL_NOTICE, "NOTICE"},
    {LOG_LEVEL_WARN, "WARN"},   {LOG_LEVEL_ERROR, "ERROR"}};
const TypeEnumVal k_log_category_vals[] = {{LOG_CATEGORY_UNSPEC, "UNSPEC"}};

const Type k_worker_threads_num = TYPE_U32_DEF(1, 1024);
const TypeField k_thread_pool_fields[] = {
    TYPE_FIELD_ITEM_DEF(ThreadPoolConfig, worker_threads_num, &k_worker_threads_num),
};

// Only zero is shut out; the upper bound is the whole 32-bit range.
const Type k_file_size_MiB = TYPE_U32_DEF(1, 4294967295u);

}  // namespace

const Type g_type_AggRole = TYPE_ENUMERATION_DEF("AGG_ROLE_", k_agg_role_vals);
const Type g_type_AggRunEnv = TYPE_ENUMERATION_DEF("AGG_RUN_ENV_", k_agg_run_env_vals);
const Type g_type_LogLevel = TYPE_ENUMERATION_DEF("LOG_LEVEL_", k_log_level_vals);
const Type g_type_LogCategory = TYPE_ENUMERATION_DEF("LOG_CATEGORY_", k_log_category_vals);
const Type g_type_ThreadPoolConfig = TYPE_COMPOSITE_DEF(ThreadPoolConfig, k_thread_pool_fields, type_fields_not_constraint);

namespace {
const TypeField k_global_fields[] = {
    TYPE_FIELD_ITEM_DEF(GlobalConfigInfo, role, &g_type_AggRole),
    TYPE_FIELD_ITEM_DEF(GlobalConfigInfo, run_env, &g_type_AggRunEnv),
    TYPE_FIELD_ITEM_DEF(GlobalConfigInfo, thread_pool, &g_type_ThreadPoolConfig),
};
// The levels are an array indexed by category, and in JSON an object keyed by category name, which
// is why the log repair looks for "UNSPEC" inside "levels".
const TypeField k_log_fields[] = {
    TYPE_FIELD_ITEM_DEF(LogConfigInfo, file_size_MiB, &k_file_size_MiB),
    TYPE_FIELD_ENUM_MAP_DEF(LogConfigInfo, levels, &g_type_LogCategory, &g_type_LogLevel),
};
}  // namespace

const Type g_type_GlobalConfigInfo = TYPE_COMPOSITE_DEF(GlobalConfigInfo, k_global_fields, type_fields_not_constraint);
const Type g_type_LogConfigInfo = TYPE_COMPOSITE_DEF(LogConfigInfo, k_log_fields, type_fields_not_constraint);

// The log repair reads a level through its descriptor into an int32_t and casts it afterwards,
// which needs enumerations of exactly that width.
static_assert(sizeof(LogLevel) == sizeof(int32_t) && sizeof(AggRole) == sizeof(int32_t), "enumerations are 32-bit");

void thread_pool_config_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  // An existing new key wins: with both keys present nothing is renamed, and without the old one
  // there is nothing to move.
  if (json_object_get(json, "worker_threads_num") || !json_object_get(json, "cpu_processor_num")) return;
  json_object_add(json, "worker_threads_num", json_object_remove(json, "cpu_processor_num"));
}

void global_config_info_json_try_fix(JSON* global, JSON* vorbond) {
  if (!json_is_object(global)) return;
  // An explicit role is kept. Otherwise a non-empty "tunnel_peers" means CLIENT and an empty array
  // means SERVER; if the key is absent or not an array, the role stays missing and the defaults
  // below make it CLIENT.
  if (!json_object_get(global, "role") && json_is_object(vorbond)) {
    JSON* peers = json_object_get(vorbond, "tunnel_peers");
    if (json_is_array(peers))
      json_object_add(global, "role", str_to_json(json_array_length(peers) > 0 ? "CLIENT" : "SERVER"));
  }
  if (JSON* tp = json_object_get(global, "thread_pool")) {
    thread_pool_config_json_try_fix(tp);
  } else if (json_is_object(vorbond) && json_object_get(vorbond, "thread_pool")) {
    // Detached before it is added, so the object has one owner at a time. This happens only when
    // the global settings have no thread_pool of their own; otherwise the older member stays in
    // `vorbond`.
    JSON* moved = json_object_remove(vorbond, "thread_pool");
    json_object_add(global, "thread_pool", moved);
    thread_pool_config_json_try_fix(moved);
  }
  // Runs last, so that the derived role and the moved thread_pool are already in place and the
  // defaults fill only what is still missing.
  GlobalConfigInfo dflt{};
  dflt.role = AGG_ROLE_CLIENT;
  dflt.run_env = AGG_RUN_ENV_COMMON;
  dflt.thread_pool.worker_threads_num = g_system_info.cpu_processor_num;
  static const char* const names[] = {"role", "run_env", "thread_pool"};
  object_json_try_fix_from_fields_default(global, &dflt, &g_type_GlobalConfigInfo, names, 3);
}

// Each limit belongs to the step above it: 255 MiB gives 5, 256 gives 10, 3000 gives 50, and 4096
// or more gives 100.
uint32_t log_file_size_MiB_default(size_t rootfs_size_MiB) {
  if (rootfs_size_MiB < 256) return 5;
  if (rootfs_size_MiB < 512) return 10;
  if (rootfs_size_MiB < 1024) return 20;
  if (rootfs_size_MiB < 4096) return 50;
  return 100;
}

LogConfigInfo log_config_info_from_default() {
  LogConfigInfo c{};
  c.file_size_MiB = log_file_size_MiB_default(g_system_info.rootfs_size_MiB);
  c.levels[LOG_CATEGORY_UNSPEC] = LOG_LEVEL_NOTICE;
  return c;
}

void log_config_info_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  LogConfigInfo dflt = log_config_info_from_default();
  // A level the file already gives is its own default.
  int32_t level;
  const JSON* own = json_object_get(json_object_get(json, "levels"), "UNSPEC");
  // A level that cannot be read leaves the NOTICE default in `dflt`.
  if (own && object_from_json(&level, &g_type_LogLevel, own) == 0) dflt.levels[LOG_CATEGORY_UNSPEC] = static_cast<LogLevel>(level);
  static const char* const names[] = {"file_size_MiB", "levels"};
  object_json_try_fix_from_fields_default(json, &dflt, &g_type_LogConfigInfo, names, 2);
}

namespace {

// Parses `path`, or stands in an empty object; the repair runs on it before the reading.
ConfigReadStatus read_or_empty(const Type* type, void* record, const char* path, const char* effective_path,
                               void (*fix)(JSON*, JSON*), JSON* fix_arg, ConfigReadResult* res, bool* parse_failed) {
  JSONPtr json(json_parse_from_file(path));
  *parse_failed = !json;
  if (!json) json.reset(json_object_new());
  fix(json.get(), fix_arg);
  // The repair is null here because `fix` has already run: it takes a second tree, which the
  // one-argument hook of ConfigReadArg cannot carry. The final 0 selects the full message buffer.
  ConfigReadArg arg{path, nullptr, effective_path, 0};
  return config_info_read_json(type, record, json.get(), &arg, res);
}

// Fits the log repair to the two-argument form read_or_empty calls; the second tree is unused.
void log_fix(JSON* json, JSON*) { log_config_info_json_try_fix(json); }

}  // namespace

ConfigReadStatus global_config_info_read_file(GlobalConfigInfo* info, const char* path, JSON* vorbond,
                                              const char* effective_path, ConfigReadResult* res, bool* parse_failed) {
  return read_or_empty(&g_type_GlobalConfigInfo, info, path, effective_path, global_config_info_json_try_fix, vorbond, res,
                       parse_failed);
}

ConfigReadStatus log_config_info_read_file(LogConfigInfo* info, const char* path, const char* effective_path,
                                           ConfigReadResult* res, bool* parse_failed) {
  return read_or_empty(&g_type_LogConfigInfo, info, path, effective_path, log_fix, nullptr, res, parse_failed);
}

// Applies only the level; the file size that is read along with it is not used here. A file that
// fails to parse still counts, as an empty object, and so brings the level back to NOTICE.
void log_conf_reload(Log* log) {
  const char* path = log->conf_path.c_str();
  LogConfigInfo info{};
  auto res = std::make_unique<ConfigReadResult>();
  bool parse_failed = false;
  ConfigReadStatus st = log_config_info_read_file(&info, path, log->run_path.c_str(), res.get(), &parse_failed);
  if (parse_failed) LOG_INFO("%s parse failed, use null JSON object", path);
  // A rejected file leaves the running level untouched. A failed write of the effective copy is
  // only a warning, because the record was read in full by then and its level can be applied.
  if (st == CONFIG_READ_INVALID) {
    LOG_ERROR("%s", res->message.c_str());
    return;
  }
  if (st != CONFIG_READ_OK) LOG_WARN("%s", res->message.c_str());
  uint32_t old = log->levels[0].load(std::memory_order_relaxed);
  uint32_t now = static_cast<uint32_t>(info.levels[LOG_CATEGORY_UNSPEC]);
  if (now != old) {
    // Relaxed order is enough, since the level is a single value and no other data is published
    // through it.
    log->levels[0].store(now, std::memory_order_relaxed);
    // Written whatever the new level, so that a raised level still leaves its record.
    log_write(__FILE__, __func__, __LINE__, LOG_LEVEL_NOTICE, "log update level: category %s, level %s->%s",
              enum_val_to_str(LOG_CATEGORY_UNSPEC, &g_type_LogCategory), log_level_name(old), log_level_name(now));
  }
}
