/*
 * Turns a JSON file or tree into a typed record and reports the outcome as a status plus
 * ready-made text. The file reader parses, then hands the tree to the tree reader, which repairs
 * it, reads it and, if asked, writes the effective copy. A failed step ends the run, so the copy
 * is written only after the strict reading has succeeded.
 */
#include "ConfigInfo/ConfigFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/Object.h"
#include "common/file_atomic.h"

namespace {

std::string format(const char* fmt, const char* a, const char* b = "", const char* c = "", const char* d = "") {
  // Measures with a null buffer first, then prints into a string of that length; the extra byte
  // passed below is for the terminator std::string already keeps. A failed measurement gives an
  // empty string.
  int len = snprintf(nullptr, 0, fmt, a, b, c, d);
  std::string s(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) snprintf(s.data(), s.size() + 1, fmt, a, b, c, d);
  return s;
}

ConfigReadStatus finish(ConfigReadResult* res, ConfigReadStatus status) {
  res->status = status;
  return status;
}

}  // namespace

ConfigReadStatus config_info_read_json(const Type* type, void* record, JSON* json, const ConfigReadArg* arg,
                                       ConfigReadResult* res) {
  const char* path = arg->path ? arg->path : "";
  res->error[0] = '\0';
  res->message.clear();
  if (arg->json_try_fix) arg->json_try_fix(json);
  // Zero selects 256 bytes and larger sizes are cut to the array: 64 stays 64, 1000 becomes 256.
  uint32_t n = arg->error_size ? std::min(arg->error_size, CONFIG_READ_ERROR_SIZE) : CONFIG_READ_ERROR_SIZE;
  if (object_from_json_with_error(record, type, json, res->error, n) != 0) {
    std::vector<char> text(CONFIG_READ_JSON_TEXT_SIZE);
    // If printing fails, the error still goes out, only without the JSON text.
    if (json_print(json, text.data(), text.size()) != 0) text[0] = '\0';
    res->message = format("%s to %s failed: error %s\n%s", path, type->composite.name, res->error, text.data());
    return finish(res, CONFIG_READ_INVALID);
  }
  if (arg->effective_path) {
    // Built from the record, not from the input tree, so the copy shows the values as they were
    // read.
    JSONPtr effective(object_to_json(record, type));
    if (json_dump_to_file(effective.get(), arg->effective_path) != 0) {
      res->message = format("%s write failed: %s", arg->effective_path, std::strerror(errno));
      return finish(res, CONFIG_READ_WRITE_FAILED);
    }
  }
  return finish(res, CONFIG_READ_OK);
}

ConfigReadStatus config_info_read_file(const Type* type, void* record, const ConfigReadArg* arg, ConfigReadResult* res,
                                       JSON** json_out) {
  if (json_out) *json_out = nullptr;
  JSONPtr json(json_parse_from_file(arg->path ? arg->path : ""));
  if (!json) {
    res->error[0] = '\0';
    res->message = format("%s parse failed", arg->path ? arg->path : "");
    return finish(res, CONFIG_READ_PARSE_FAILED);
  }
  ConfigReadStatus status = config_info_read_json(type, record, json.get(), arg, res);
  // Given up only here, after the reading, because the repair and the strict reader work on this
  // same tree.
  if (json_out) *json_out = json.release();
  return status;
}

ConfigReadStatus vor_bond_config_info_read_file(VorBondConfigInfo* info, const ConfigReadArg* arg,
                                                ConfigReadResult* res, JSON** json_out) {
  return config_info_read_file(&g_type_VorBondConfigInfo, info, arg, res, json_out);
}
