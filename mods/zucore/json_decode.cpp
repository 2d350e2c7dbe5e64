/*
 * Provides the checks for reading typed fields out of parsed JSON. String and Bool copy a value
 * out, Object and Array only test its shape, and a mismatch goes through TypeError, which names
 * the field and the expected type. Null is accepted by all four, and Member yields null for an
 * absent key, so absent and null fields behave alike.
 */
#include "zucore/json_decode.h"

namespace zu::dec {
namespace {

std::string json_kind(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float: return "number " + JsonWrite(v);
    default: return "null";
  }
}

}  // namespace

Error TypeError(const ojson& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", json_kind(v), field, type),
                    ErrKind::Invalid);
}

Error String(const ojson& v, std::string_view field, std::string& out) {
  // Null counts as success and leaves `out` untouched, so a default set by the caller survives.
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Error Bool(const ojson& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Error Object(const ojson& v, std::string_view field, std::string_view type) {
  if (v.is_null() || v.is_object()) return {};
  return TypeError(v, field, type);
}

Error Array(const ojson& v, std::string_view field, std::string_view type) {
  if (v.is_null() || v.is_array()) return {};
  return TypeError(v, field, type);
}

const ojson& Member(const ojson& obj, std::string_view key) {
  // Static so that the returned reference stays valid; a found member is instead a reference into
  // `obj` and lives no longer than it.
  static const ojson null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Folds ASCII letters only; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace zu::dec
