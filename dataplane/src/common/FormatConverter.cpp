/*
 * Walks a document through its versions by calling the converter's functions one step at a time.
 */
#include "common/FormatConverter.h"

bool format_converter_is_valid(const FormatConverter* c) {
  return c && c->ver_min <= c->ver_max && c->is_format && c->upgrade && c->downgrade;
}

int format_converter_convert(const FormatConverter* c, JSON* json, uint32_t from, uint32_t to) {
  for (uint32_t v = from; v < to; ++v)
    if (c->upgrade(json, v) != 0) return -1;
  for (uint32_t v = from; v > to; --v)
    if (c->downgrade(json, v) != 0) return -1;
  return 0;
}

int format_converter_convert_max(const FormatConverter* c, JSON* json) {
  // Counted in 64 bits: with ver_max at 4294967295, a 32-bit v would wrap to 0 and never end the
  // loop.
  for (uint64_t v = c->ver_min; v <= c->ver_max; ++v)
    if (c->is_format(json, static_cast<uint32_t>(v)))
      return format_converter_convert(c, json, static_cast<uint32_t>(v), c->ver_max);
  return -1;
}
