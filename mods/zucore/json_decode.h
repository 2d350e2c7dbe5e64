// Reading records from JSON the way the system's Go decoder did: a missing or null key
// leaves the field as it was, unknown keys are ignored, and a value of the wrong type or
// a number out of the field's range is an error.
//
// Two ways of using the same rules:
//  - a record's from_json calls zu::JsonField for each member; a bad value throws
//    JsonDecodeError (a std::runtime_error), and zu::JsonDecode turns it into a zu::Error:
//
//      void from_json(const zu::ojson& j, Route& r) {
//        zu::JsonField(j, "dst", r.Dst);
//        zu::JsonField(j, "metric", r.Metric);
//      }
//
//  - a decoder that walks the document itself calls the zu::dec helpers, each returning a
//    zu::Error that names the field by its full path and Go type
//    ("json: cannot unmarshal number 300 into field snat.rules.netmask_len of type uint8"):
//
//      if (auto e = zu::dec::Number(zu::dec::Member(v, "port"), "io.port", "uint16", port)) return e;
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "zucore/error.h"
#include "zucore/json.h"

namespace zu {

struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Stores `v` in `out` when it is a JSON integer that fits T; false otherwise (floating-point
// numbers, other types and out-of-range values), leaving `out` as it was.  `Json` is either
// nlohmann value type (ordered or not).
template <typename Json, typename T>
bool JsonIntegerInto(const Json& v, T& out) {
  static_assert(std::is_integral_v<T>);
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  int64_t s = v.template get<int64_t>();
  bool fits;
  if constexpr (std::is_signed_v<T>) {
    fits = s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
           s <= static_cast<int64_t>(std::numeric_limits<T>::max());
  } else {
    fits = s >= 0 && static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  }
  if (fits) out = static_cast<T>(s);
  return fits;
}

template <typename T>
void JsonField(const ojson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw JsonDecodeError(fmt::format("cannot unmarshal {} into field {} of type bool", it->type_name(), key));
    out = it->template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!JsonIntegerInto(*it, out)) throw JsonDecodeError(fmt::format("cannot unmarshal {} {} into field {}", it->type_name(), it->dump(), key));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) throw JsonDecodeError(fmt::format("cannot unmarshal {} into field {} of type float64", it->type_name(), key));
    out = it->template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw JsonDecodeError(fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key));
    out = it->template get<std::string>();
  } else {
    out = it->template get<T>();  // records and lists: their own from_json
  }
}

// A record's JSON writer and reader from one list of its fields in key order:
//   #define CPU_FIELDS(F) F("temp", temp) F("use", use)
//   ZU_JSON_WRITER(Cpu, CPU_FIELDS)   // to_json: the keys in this order
//   ZU_JSON_READER(Cpu, CPU_FIELDS)   // from_json: JsonField for each
#define ZU_JSON_FIELD_TO(key, member) j[key] = v.member;
#define ZU_JSON_FIELD_FROM(key, member) ::zu::JsonField(j, key, v.member);
#define ZU_JSON_WRITER(T, FIELDS)                \
  void to_json(::zu::ojson& j, const T& v) {     \
    j = ::zu::ojson::object();                   \
    FIELDS(ZU_JSON_FIELD_TO)                     \
  }
#define ZU_JSON_READER(T, FIELDS) \
  void from_json(const ::zu::ojson& j, T& v) { FIELDS(ZU_JSON_FIELD_FROM) }

// Decodes `j` into `out` with the record's from_json; an error instead of an exception.
template <typename T>
Error JsonDecode(const ojson& j, T& out) {
  try {
    out = j.is_null() ? T{} : j.get<T>();
    return {};
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what(), ErrKind::Invalid);
  }
}

// Field-by-field decoding for decoders that walk the document themselves.  `field` is the
// member's path as errors show it, `type` its Go type name.
namespace dec {

// The error of a value that cannot be read into a field: "json: cannot unmarshal <what>
// into field <field> of type <type>".
Error TypeError(const ojson& v, std::string_view field, std::string_view type);

// An integer field; floating-point numbers and numbers outside T's range are errors.
template <typename T>
Error Number(const ojson& v, std::string_view field, std::string_view type, T& out) {
  if (v.is_null() || JsonIntegerInto(v, out)) return {};
  return TypeError(v, field, type);
}

Error String(const ojson& v, std::string_view field, std::string& out);
Error Bool(const ojson& v, std::string_view field, bool& out);

// Fails unless the value is an object or null.
Error Object(const ojson& v, std::string_view field, std::string_view type);
// Fails unless the value is an array or null.
Error Array(const ojson& v, std::string_view field, std::string_view type);

// The member named `key` of an object, or null when absent.
const ojson& Member(const ojson& obj, std::string_view key);

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace dec
}  // namespace zu
