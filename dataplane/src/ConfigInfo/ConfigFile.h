// Reading a configuration file of the data plane in its four steps: parse (at most 1 MiB),
// repair (the file's json_try_fix, which only adds or moves keys), strict reading by the
// record's descriptor, and the effective copy written as JSON.  The result carries both the
// strict reader's message (for tools that print it alone) and the whole text the daemon
// logs, so every program reports the same words.
#pragma once

#include <cstdint>
#include <string>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Type.h"
#include "common/json.h"

enum ConfigReadStatus : int {
  CONFIG_READ_OK = 0,
  CONFIG_READ_PARSE_FAILED = -1,   // "%s parse failed" (path)
  CONFIG_READ_INVALID = -2,        // "%s to %s failed: error %s\n%s" (path, record, message, JSON)
  CONFIG_READ_WRITE_FAILED = -3,   // "%s write failed: %s" (effective path, reason)
};

// Size of the daemon's strict-reading message buffer; the configuration checker uses 64.
inline constexpr uint32_t CONFIG_READ_ERROR_SIZE = 256;
// The rejected JSON text is printed into a buffer of this size for the message.
inline constexpr uint32_t CONFIG_READ_JSON_TEXT_SIZE = 65536;

struct ConfigReadArg {
  const char* path;                  // the file, named in every message
  void (*json_try_fix)(JSON* json);  // the repair; null reads the file as it is
  const char* effective_path;        // where the effective copy goes; null: nowhere
  uint32_t error_size;               // the reader's message buffer (0: CONFIG_READ_ERROR_SIZE)
};

struct ConfigReadResult {
  ConfigReadStatus status = CONFIG_READ_OK;
  char error[CONFIG_READ_ERROR_SIZE] = "";  // the strict reader's message, cut to error_size - 1
  std::string message;                      // the whole text as the daemon logs it
};

// Repairs `json` in place, reads it strictly into `record` of `type` (a composite; its name
// fills the message) and writes the effective copy.  Returns the status (also in `res`).
ConfigReadStatus config_info_read_json(const Type* type, void* record, JSON* json, const ConfigReadArg* arg,
                                       ConfigReadResult* res);

// Parses arg->path, then config_info_read_json.  The repaired tree is handed to the caller
// through `json_out` when given (also on failure after the parse), else freed.
ConfigReadStatus config_info_read_file(const Type* type, void* record, const ConfigReadArg* arg, ConfigReadResult* res,
                                       JSON** json_out = nullptr);

// /etc/vorbond.json and its effective copy.
inline constexpr const char* VOR_BOND_CONFIG_PATH = "/etc/vorbond.json";
inline constexpr const char* VOR_BOND_CONFIG_EFFECTIVE_PATH = "/run/vorbond/vorbond.json";

// The data plane's configuration: config_info_read_file with g_type_VorBondConfigInfo.
// Set the worker count first (vor_bond_config_worker_threads_num_set): the lines_num
// constraints compare against it.
ConfigReadStatus vor_bond_config_info_read_file(VorBondConfigInfo* info, const ConfigReadArg* arg,
                                                ConfigReadResult* res, JSON** json_out = nullptr);
