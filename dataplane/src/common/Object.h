// Generic operations over described records (Type.h): a text dump, validation,
// comparison, strict reading from JSON, writing to JSON and the repair of a JSON object
// from a record of defaults.  Every failure message is the path of the offending value
// followed by the message (most messages begin with a blank), cut to the caller's buffer.
// The operations are reentrant and log nothing.
//
// A configuration file is read in four steps: parse (json_parse_from_file), repair (the
// file's json_try_fix, built on object_json_try_fix_from_fields_default), strict reading
// (object_from_json_with_error, which also checks every bound and constraint), and the
// effective copy (object_to_json).
#pragma once

#include <cstdint>

#include "common/Type.h"
#include "common/json.h"

// Buffer size of constraint texts and of the messages the *_is_valid / *_is_equal /
// *_from_json forms without "_with_error" drop: a constraint's text is cut at 63 characters.
inline constexpr uint32_t OBJECT_MSG_SIZE = 64;

// Nested designated-initializer text of the object, four blanks per level.  NUL-terminated
// (cut to `n`); returns the length of the whole text, as snprintf does.
int snprintf_object(char* str, uint32_t n, const void* object, const Type* type);

// Checks every bound, enumeration, text length, array count and constraint; the first
// failure ends the walk with its message.
bool object_is_valid_with_error(const void* object, const Type* type, char* error_str, uint32_t n);
bool object_is_valid(const void* object, const Type* type);

// Compares x and y field by field; the first difference gives its message.
bool object_is_equal_with_error(const void* x, const void* y, const Type* type, char* error_str, uint32_t n);
bool object_is_equal(const void* x, const void* y, const Type* type);

// Strict reading: every field must be present ("%s missing"), of the right JSON kind and
// within its bounds (a custom value also passes its type's validation), then each
// composite's constraint holds.  Keys are matched without
// regard to letter case, enumeration names exactly; unknown keys are ignored.  0, or -1
// with the record partly written (treat it as unusable).
int object_from_json_with_error(void* object, const Type* type, const JSON* json, char* error_str, uint32_t n);
int object_from_json(void* object, const Type* type, const JSON* json);

// A new JSON value of the object (keys in descriptor order), owned by the caller.
JSON* object_to_json(const void* object, const Type* type);
// Adds one field of `record` to the JSON object `json` as object_to_json writes it.
void object_field_add_to_json(const void* record, const TypeField* field, JSON* json);

// Short name at position `val` of an enumeration (no range check).
const char* enum_val_to_str(int32_t val, const Type* type);
// A lone 32-bit value as an object of a non-composite type.
bool enum_val_is_valid(int32_t val, const Type* type);
JSON* enum_val_to_json(int32_t val, const Type* type);

// Repair: adds what the JSON object lacks of `field` from the default record, descending
// into present objects of composite type and enumeration maps; never removes a key or
// changes a present value, and never completes a present array.
void object_json_try_fix_from_field_default(JSON* json, const void* default_record, const TypeField* field);
// The same for the fields named in `field_names`, in that order (each must be a field of
// `type`); nothing unless `json` is an object and a name is given.
void object_json_try_fix_from_fields_default(JSON* json, const void* default_record, const Type* type,
                                             const char* const* field_names, uint32_t field_names_num);
