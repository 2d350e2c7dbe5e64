/*
 * Wraps cJSON trees with checked parsing, printing, access and conversion to C scalars. Text from
 * memory and from files passes through one strict parser, and files are read and replaced through
 * the vor helpers under a shared size limit. The integer readers, ports included, funnel into one
 * range check that builds the error text. Results are stored only after all checks pass, so a
 * failed conversion leaves the destination as it was.
 */
#include "common/json.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_atomic.h"

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Refuses anything but white space after the value: cJSON stops at the end of the first
// value and would otherwise accept "{} garbage".
JSON* parse_whole(const char* text, size_t len) {
  if (!text) return nullptr;
  const char* end = nullptr;
  // The final false lifts the library's demand for a NUL after the value, since the bytes may come
  // without a terminator. On success `end` points just past the value.
  JSON* json = cJSON_ParseWithLengthOpts(text, len, &end, false);
  if (!json) return nullptr;
  const char* stop = text + len;
  while (end && end < stop && is_json_space(*end)) ++end;
  // With "{} \n" (4 bytes) `end` moves from 2 to 4 and meets `stop`. With "{} x" it halts at 3, so
  // the finished tree has to be freed before null is returned.
  if (end != stop) {
    cJSON_Delete(json);
    return nullptr;
  }
  return json;
}

}  // namespace

JSON* json_object_new() { return cJSON_CreateObject(); }
JSON* json_array_new() { return cJSON_CreateArray(); }
JSON* json_bool_new(bool b) { return cJSON_CreateBool(b); }
void json_delete(JSON* json) { cJSON_Delete(json); }
JSON* json_copy_new(const JSON* json) { return json ? cJSON_Duplicate(json, true) : nullptr; }

bool json_is_object(const JSON* json) { return cJSON_IsObject(json); }
bool json_is_string(const JSON* json) { return cJSON_IsString(json); }
bool json_is_array(const JSON* json) { return cJSON_IsArray(json); }
bool json_is_bool(const JSON* json) { return cJSON_IsBool(json); }
bool json_is_number(const JSON* json) { return cJSON_IsNumber(json); }

bool json_is_equal(const JSON* x, const JSON* y) { return cJSON_Compare(x, y, true); }

JSON* json_parse(const char* text) { return text ? parse_whole(text, std::strlen(text)) : nullptr; }
JSON* json_parse_n(const char* text, size_t len) { return parse_whole(text, len); }

int json_print(const JSON* json, char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  // The library takes the buffer size as an int, so a larger one must be refused before the cast
  // below.
  if (!json || size > INT32_MAX) return -1;
  if (!cJSON_PrintPreallocated(const_cast<JSON*>(json), buf, static_cast<int>(size), true)) {
    // A print that runs out of room may already have written part of the text.
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

JSON* json_object_get(const JSON* json, const char* name) {
  if (!cJSON_IsObject(json) || !name) return nullptr;
  // Among members with the same name, the first in list order is found.
  return cJSON_GetObjectItem(json, name);
}

void json_object_add(JSON* json, const char* name, JSON* item) { cJSON_AddItemToObject(json, name, item); }

JSON* json_object_remove(JSON* json, const char* name) {
  if (!cJSON_IsObject(json) || !name) return nullptr;
  return cJSON_DetachItemFromObject(json, name);
}

// The pointer leads into the tree: it dies when the item is deleted or json_string_set replaces
// its text.
const char* json_string_get(const JSON* json) { return cJSON_IsString(json) ? json->valuestring : nullptr; }

void json_string_set(JSON* json, const char* text) {
  // A reference item shares its text with another item, so freeing it here would leave that one
  // dangling.
  if (!cJSON_IsString(json) || !text || (json->type & cJSON_IsReference)) return;
  // cJSON 1.7.15's setter copies in place only when the new text is not longer; replace the
  // value ourselves so any length works.
  char* copy = static_cast<char*>(cJSON_malloc(std::strlen(text) + 1));
  if (!copy) return;
  std::strcpy(copy, text);
  // The old text goes only after the copy is complete, so `text` may point into it, and a failed
  // allocation leaves the item intact.
  cJSON_free(json->valuestring);
  json->valuestring = copy;
}

uint32_t json_array_length(const JSON* json) {
  int n = cJSON_IsArray(json) ? cJSON_GetArraySize(json) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

JSON* json_array_get(const JSON* json, uint32_t index) {
  // An index above INT32_MAX would turn negative in the cast.
  if (!cJSON_IsArray(json) || index > INT32_MAX) return nullptr;
  return cJSON_GetArrayItem(json, static_cast<int>(index));
}

void json_array_add(JSON* json, JSON* item) { cJSON_AddItemToArray(json, item); }

JSON* json_array_remove(JSON* json, uint32_t index) {
  if (!cJSON_IsArray(json) || index > INT32_MAX) return nullptr;
  return cJSON_DetachItemFromArray(json, static_cast<int>(index));
}

bool json_bool_get(const JSON* json) { return cJSON_IsTrue(json); }

void json_bool_set(JSON* json, bool b) {
  if (!json) return;
  if (!cJSON_IsBool(json) && !cJSON_IsNull(json) && !cJSON_IsNumber(json)) return;
  // The kind sits in the low byte; the bits above are ownership flags and must survive. A number
  // member with a constant key, 512 | 8, becomes 512 | 2 when set to true.
  json->type = (json->type & ~0xFF) | (b ? cJSON_True : cJSON_False);
}

double json_number_get(const JSON* json) { return cJSON_IsNumber(json) ? json->valuedouble : 0.0; }

void json_number_set(JSON* json, double d) {
  if (!cJSON_IsNumber(json)) return;
  // The helper also refreshes the integer copy that cJSON keeps beside the double.
  cJSON_SetNumberHelper(json, d);
}

JSONObjectIter json_object_iter_begin(const JSON* object) {
  if (!cJSON_IsObject(object) || !object->child) return {nullptr, nullptr};
  return {object->child->string, object->child};
}

JSONObjectIter json_object_iter_next(JSONObjectIter iter) {
  // Advancing reads the current item's link, so it must still be attached: to remove it while
  // iterating, take the next position first.
  if (!iter.val || !iter.val->next) return {nullptr, nullptr};
  return {iter.val->next->string, iter.val->next};
}

JSON* json_parse_from_file(const char* path) {
  if (!path) return nullptr;
  std::string text;
  if (vor::file_read_all(path, text, JSON_FILE_BUF_SIZE - 1) != 0) return nullptr;
  return parse_whole(text.data(), text.size());
}

int json_dump_to_file(const JSON* json, const char* path) {
  if (!json || !path) return -1;
  char* text = cJSON_Print(json);
  if (!text) return -1;
  size_t len = std::strlen(text);
  int ret = -1;
  // The same bound as for reading: 1048575 bytes is the longest text written, and
  // json_parse_from_file still accepts it.
  if (len < JSON_FILE_BUF_SIZE) ret = vor::file_write_atomic(path, std::string_view(text, len), 0644);
  cJSON_free(text);
  return ret == 0 ? 0 : -1;
}

int str_from_json(char* str, size_t n, const JSON* json) {
  if (!cJSON_IsString(json) || !json->valuestring) return -1;
  // Shorter text is padded with NULs, but text of `n` characters or more gets no terminator: with
  // n = 4, "ab" fills the rest with zeros and "abcd" leaves none.
  std::strncpy(str, json->valuestring, n);
  return 0;
}

JSON* str_to_json(const char* text) { return cJSON_CreateString(text ? text : ""); }

namespace {

// Reads a JSON number rounded half away from zero into a value of at most `limit`.
int integer_from_json(uint32_t* out, uint32_t limit, uint32_t min, uint32_t max, const JSON* json,
                      char* error_str, size_t n) {
  if (!cJSON_IsNumber(json)) {
    snprintf(error_str, n, "expected JSON number");
    return -1;
  }
  double d = json->valuedouble;
  // The range lround can represent, tested directly rather than through the floating-point
  // exception flags, which the compiler is free to reorder.
  if (!(d > -9223372036854775808.5 && d < 9223372036854775807.5)) {
    // NaN lands here too, because both comparisons are false for it.
    snprintf(error_str, n, "lround failed: %f, FE_INVALID", d);
    return -1;
  }
  long r = std::lround(d);
  // The unsigned cast makes negatives huge, so one test catches both ends: -1 reports "overflow
  // -1", while -0.4 rounds to 0 and passes. For a 16-bit limit, 65535.4 gives 65535 and 65535.5
  // overflows.
  if (static_cast<unsigned long>(r) > limit) {
    snprintf(error_str, n, "overflow %ld", r);
    return -1;
  }
  uint32_t v = static_cast<uint32_t>(r);
  // The limit test came first, so narrowing to 32 bits has lost nothing.
  if (v < min || v > max) {
    snprintf(error_str, n, "out of range %u, [%u, %u]", v, min, max);
    return -1;
  }
  *out = v;
  return 0;
}

}  // namespace

int u32_from_json_with_error(uint32_t* u32, uint32_t min, uint32_t max, const JSON* json, char* error_str,
                             size_t n) {
  return integer_from_json(u32, UINT32_MAX, min, max, json, error_str, n);
}

int u16_from_json_with_error(uint16_t* u16, uint16_t min, uint16_t max, const JSON* json, char* error_str,
                             size_t n) {
  uint32_t v;
  if (integer_from_json(&v, UINT16_MAX, min, max, json, error_str, n) != 0) return -1;
  *u16 = static_cast<uint16_t>(v);
  return 0;
}

JSON* u32_to_json(uint32_t value) { return cJSON_CreateNumber(value); }
JSON* u16_to_json(uint16_t value) { return cJSON_CreateNumber(value); }

int ip_from_str(in_addr_t* ip, const char* text) {
  if (!text) return -1;
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return -1;
  *ip = a.s_addr;
  return 0;
}

int ip_from_json_with_error(in_addr_t* ip, const JSON* json, char* error_str, size_t n) {
  if (!cJSON_IsString(json) || !json->valuestring) {
    snprintf(error_str, n, "expected JSON string");
    return -1;
  }
  if (ip_from_str(ip, json->valuestring) != 0) {
    snprintf(error_str, n, "format error: \"%s\"", json->valuestring);
    return -1;
  }
  return 0;
}

JSON* ip_to_json(in_addr_t ip) {
  char buf[INET_ADDRSTRLEN];
  struct in_addr a;
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return cJSON_CreateString(buf);
}

int port_from_json_with_error(in_port_t* port, const JSON* json, char* error_str, size_t n) {
  uint16_t v;
  // Port 0 is accepted. As the range spans all 16 bits, 70000 fails with the overflow message, not
  // the range one.
  if (u16_from_json_with_error(&v, 0, 65535, json, error_str, n) != 0) return -1;
  *port = htons(v);
  return 0;
}

JSON* port_to_json(in_port_t port) { return cJSON_CreateNumber(ntohs(port)); }

JSON* bool_to_json(bool b) { return cJSON_CreateBool(b); }
