// JSON access of the data plane: a thin layer over the cJSON tree library.  Every other
// module handles JSON only through these functions and the type name `JSON`.  The layer adds
// the file limits (1 MiB), the scalar conversions that the descriptor layer needs with
// their error texts, and nothing else.  None of these functions logs, so programs outside
// the data plane (the attachment reporter, the configuration checker) link them as they are.
//
// Ownership: a value made by a *_new or *_to_json function, by json_parse or by
// json_parse_from_file belongs to the caller and is freed with json_delete (children
// included).  A value added to an object or array belongs to that container; a value
// detached with json_object_remove or json_array_remove belongs to the caller again.
#pragma once

#include <netinet/in.h>

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>

typedef cJSON JSON;

// Largest text json_parse_from_file reads and json_dump_to_file writes: the file must hold
// fewer than this many bytes (one byte of the 1 MiB buffer stays for the terminating NUL).
inline constexpr size_t JSON_FILE_BUF_SIZE = 1048576;

// Position in an object's members: both null at the end (or for an empty object).
struct JSONObjectIter {
  const char* key;
  JSON* val;
};

// --- Wrappers, one library operation each ---------------------------------------------

JSON* json_object_new();
JSON* json_array_new();
JSON* json_bool_new(bool b);
// Frees `json` and its children; null is allowed.
void json_delete(JSON* json);
// Deep copy; null for null.
JSON* json_copy_new(const JSON* json);

// Kind tests; false for null.
bool json_is_object(const JSON* json);
bool json_is_string(const JSON* json);
bool json_is_array(const JSON* json);
bool json_is_bool(const JSON* json);
bool json_is_number(const JSON* json);

// Deep comparison; object keys compare case-sensitively, member order does not matter.
bool json_is_equal(const JSON* x, const JSON* y);

// Parses a NUL-terminated text.  The whole text must be one JSON value: anything but white
// space after it (trailing garbage) is refused.  Null on failure.
JSON* json_parse(const char* text);
// The same over `len` bytes that need no terminator; a NUL inside them is refused too.
JSON* json_parse_n(const char* text, size_t len);

// Prints formatted (tab-indented) text into `buf` of `size` bytes, NUL-terminated.
// Returns 0, or -1 (buffer too small, null arguments) with `buf` holding an empty text.
int json_print(const JSON* json, char* buf, size_t size);

// Member lookup that ignores letter case; null when absent or `json` is not an object.
JSON* json_object_get(const JSON* json, const char* name);
// Appends a member (a second member of the same name is not prevented).  `item` belongs
// to `json` afterwards.
void json_object_add(JSON* json, const char* name, JSON* item);
// Detaches the member `name` (letter case ignored) and hands it to the caller; null if absent.
JSON* json_object_remove(JSON* json, const char* name);

// String value, or null when `json` is not a string.
const char* json_string_get(const JSON* json);
// Replaces the value of a string item; does nothing for other kinds.
void json_string_set(JSON* json, const char* text);

uint32_t json_array_length(const JSON* json);
JSON* json_array_get(const JSON* json, uint32_t index);
// Appends `item`, which belongs to the array afterwards.
void json_array_add(JSON* json, JSON* item);
// Detaches item `index` and hands it to the caller; null when out of range.
JSON* json_array_remove(JSON* json, uint32_t index);

// True only for JSON true.
bool json_bool_get(const JSON* json);
// Turns a bool, null or number item into JSON true or false (other kinds own text or
// children and are left as they are).
void json_bool_set(JSON* json, bool b);
// Number value (0 for other kinds).
double json_number_get(const JSON* json);
// Sets the number of a number item; ignored for null.
void json_number_set(JSON* json, double d);

JSONObjectIter json_object_iter_begin(const JSON* object);
JSONObjectIter json_object_iter_next(JSONObjectIter iter);

// --- Files ------------------------------------------------------------------------------

// Reads and parses a file.  Null when the file cannot be opened or read, when it holds
// JSON_FILE_BUF_SIZE bytes or more, or when its text is not one JSON value.
JSON* json_parse_from_file(const char* path);
// Prints `json` formatted and replaces `path` atomically with the text (no NUL, no added
// newline): a failure leaves the old file as it was; an existing file keeps its mode and
// owner, a new one gets 0644.  -1 when printing fails, when the text would not fit the
// 1 MiB buffer (JSON_FILE_BUF_SIZE characters or more) or when the write fails; else 0.
int json_dump_to_file(const JSON* json, const char* path);

// --- Scalars ----------------------------------------------------------------------------
// The *_with_error readers write their message (cut to `n` bytes) into `error_str`; callers
// put the path of the value in front.  On failure the destination is left unchanged.

// Copies at most `n` characters of a JSON string into `str` (the caller sizes and
// terminates `str`); 0, or -1 when `json` is not a string (nothing written).
int str_from_json(char* str, size_t n, const JSON* json);
JSON* str_to_json(const char* text);

// A JSON number rounded to the nearest integer (halves away from zero) within [min, max].
// Messages: "expected JSON number", "lround failed: %f, FE_INVALID", "overflow %ld",
// "out of range %u, [%u, %u]".
int u32_from_json_with_error(uint32_t* u32, uint32_t min, uint32_t max, const JSON* json,
                             char* error_str, size_t n);
int u16_from_json_with_error(uint16_t* u16, uint16_t min, uint16_t max, const JSON* json,
                             char* error_str, size_t n);
JSON* u32_to_json(uint32_t value);
JSON* u16_to_json(uint16_t value);

// Strict dotted quad (four decimal parts) to a network-order address; 0 or -1.
int ip_from_str(in_addr_t* ip, const char* text);
// Messages: "expected JSON string", "format error: \"%s\"".
int ip_from_json_with_error(in_addr_t* ip, const JSON* json, char* error_str, size_t n);
// Network-order address to its dotted quad string.
JSON* ip_to_json(in_addr_t ip);

// A number 0 to 65535 (the U16 messages) stored in network byte order.
int port_from_json_with_error(in_port_t* port, const JSON* json, char* error_str, size_t n);
// Network-order port to its host-order number.
JSON* port_to_json(in_port_t port);

JSON* bool_to_json(bool b);

// --- C++ owner ----------------------------------------------------------------------------

struct JSONDeleter {
  void operator()(JSON* json) const { json_delete(json); }
};
// Owns a whole tree (not for values that belong to a container).
using JSONPtr = std::unique_ptr<JSON, JSONDeleter>;
