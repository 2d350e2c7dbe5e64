// Moves a JSON document between numbered versions of its format, one step at a time.
#pragma once

#include <cstdint>

#include "common/json.h"

struct FormatConverter {
  uint32_t ver_min;
  uint32_t ver_max;
  // Does the document have format version `ver`?
  bool (*is_format)(const JSON* json, uint32_t ver);
  // Turns version `ver` into `ver` + 1 in place; 0 on success.
  int (*upgrade)(JSON* json, uint32_t ver);
  // Turns version `ver` into `ver` - 1 in place; 0 on success.
  int (*downgrade)(JSON* json, uint32_t ver);
};

// The converter exists, ver_min <= ver_max and all three functions are present.
bool format_converter_is_valid(const FormatConverter* converter);

// Steps from version `from` to version `to` (upgrades or downgrades one version at a time).
// The first failing step stops with -1, the document keeping the steps already made;
// equal versions call nothing.  0 on success.
int format_converter_convert(const FormatConverter* converter, JSON* json, uint32_t from, uint32_t to);

// Finds the lowest version whose is_format accepts the document and converts from there to
// ver_max.  -1 (document unchanged) when no version accepts it.
int format_converter_convert_max(const FormatConverter* converter, JSON* json);
