// Reading records from JSON the way the system's Go decoder did: a missing or null key
// leaves the field as it was, unknown keys are ignored, and a value of the wrong type or
// a number out of the field's range is an error (thrown as JsonDecodeError, a
// std::runtime_error; the Decode helpers of each module turn it into a zu::Error).
//
//   void from_json(const zu::ojson& j, Route& r) {
//     zu::JsonField(j, "dst", r.Dst);
//     zu::JsonField(j, "metric", r.Metric);
//   }
#pragma once

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "zucore/error.h"
#include "zucore/json.h"

namespace zu {

struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
void JsonField(const ojson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw JsonDecodeError(fmt::format("cannot unmarshal {} into field {} of type bool", it->type_name(), key));
    out = it->template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    bool ok = false;
    if (it->is_number_unsigned()) {
      uint64_t v = it->template get<uint64_t>();
      ok = v <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (ok) out = static_cast<T>(v);
    } else if (it->is_number_integer()) {
      int64_t v = it->template get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        ok = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) && v <= static_cast<int64_t>(std::numeric_limits<T>::max());
      } else {
        ok = v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      }
      if (ok) out = static_cast<T>(v);
    }
    if (!ok) throw JsonDecodeError(fmt::format("cannot unmarshal {} {} into field {}", it->type_name(), it->dump(), key));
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

}  // namespace zu
