// Typed reading of configuration records out of parsed JSON, with the rules the management
// side's decoders follow: a member that is null or absent leaves the field as it was, a
// value of the wrong JSON type or out of the field's range is an error naming the field,
// and members the record does not know are skipped by the caller.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zucore/error.h"
#include "zucore/json.h"

namespace zucfgjson {

using zu::ojson;

// The error of a value that cannot be read into a field: "json: cannot unmarshal <what>
// into <field> of type <type>".
zu::Error TypeError(const ojson& v, std::string_view field, std::string_view type);

// An integer field; `type` names it in errors ("uint32").  Floating-point numbers and
// numbers outside [min, max] are errors.
zu::Error Integer(const ojson& v, std::string_view field, std::string_view type, int64_t min,
                  uint64_t max, bool& is_set, uint64_t& out_u, int64_t& out_s);

template <typename T>
zu::Error Number(const ojson& v, std::string_view field, std::string_view type, T& out) {
  static_assert(std::is_integral_v<T>);
  bool set = false;
  uint64_t u = 0;
  int64_t s = 0;
  auto e = Integer(v, field, type, static_cast<int64_t>(std::numeric_limits<T>::min()),
                   static_cast<uint64_t>(std::numeric_limits<T>::max()), set, u, s);
  if (!e && set) out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return e;
}

zu::Error String(const ojson& v, std::string_view field, std::string& out);
zu::Error Bool(const ojson& v, std::string_view field, bool& out);

// Fails unless the value is an object or null (`is_null` tells which).
zu::Error Object(const ojson& v, std::string_view field, std::string_view type);
// Fails unless the value is an array or null.
zu::Error Array(const ojson& v, std::string_view field, std::string_view type);

// The member named `key` of an object, or null when absent.
const ojson& Member(const ojson& obj, std::string_view key);

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zucfgjson
