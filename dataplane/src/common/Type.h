// Reflective type descriptors: every configuration record and structured message of the
// data plane is a plain record described once by a constant `Type`.  The generic operations
// (Object.h) print, validate, compare, read and write JSON for any record by walking its
// descriptor with an ObjectIter; only custom types (TYPE_UNKNOWN) carry code of their own,
// a handler called for each operation.
//
// Layout conventions of a described record:
// - an enumeration is stored as a signed 32-bit value equal to its position in `vals`
//   (enumerations are dense from 0);
// - an array field is `items[max]` with a uint32_t count word named after the field with
//   "_num" behind it, in the same record;
// - a tagged union is an enumeration (the tag) at the union field's offset; each tag's
//   payload is a field of the same record (normally overlaid in one C++ union);
// - a condition field exists only while its predicate holds on the record.
//
// Every message of the descriptor layer is the path of the offending value (Object.h,
// snprintf_object_iter) followed by the message text.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/id.h"
#include "common/json.h"

// Interface name: at most 15 characters and the NUL.
typedef char IfName[16];

enum TypeTag : uint32_t {
  TYPE_COMPOSITE = 0,
  TYPE_UNKNOWN = 1,
  TYPE_ENUMERATION = 2,
  TYPE_STR = 3,
  TYPE_U32 = 4,
  TYPE_U16 = 5,
  TYPE_TAG_NUM = 6,
};

enum TypeFieldTag : uint32_t {
  TYPE_FIELD_ITEM = 0,
  TYPE_FIELD_ARRAY = 1,
  TYPE_FIELD_ENUM_MAP = 2,
  TYPE_FIELD_TAG_UNION = 3,
  TYPE_FIELD_PLACEHOLDER = 4,
  TYPE_FIELD_CONDITION = 5,
  TYPE_FIELD_TAG_NUM = 6,
};

struct Type;
struct TypeField;

struct TypeEnumVal {
  int32_t val;  // equals the entry's position
  const char* short_name;
};

// Cross-field rules of a composite, run after each field is valid by itself.  On false
// writes its message (no path) into `error_str`.
typedef bool (*TypeFieldsConstraintFunc)(const void* object, char* error_str, uint32_t n);

// The generic operation that calls a custom type's handler; the context's type follows it.
enum ObjectOp : uint32_t {
  OBJECT_OP_SNPRINTF = 0,     // snprintf_object: SnprintfContext
  OBJECT_OP_IS_VALID = 1,     // object_is_valid_with_error: IsValidWithErrorContext
  OBJECT_OP_IS_EQUAL = 2,     // object_is_equal_with_error: IsEqualWithErrorContext
  OBJECT_OP_TO_JSON = 3,      // object_to_json: ToJSONContext
  OBJECT_OP_FROM_JSON = 4,    // object_from_json_with_error: FromJSONContext
};

// Handler of a TYPE_UNKNOWN type; does nothing for an operation it does not know.
typedef void (*TypeReflectFunc)(ObjectOp op, void* context);

// Does the condition field exist in `record` (the record that holds the field)?
typedef bool (*TypeFieldIsExistFunc)(const void* record);

struct TypeComposite {
  const char* name;
  const TypeField* fields;
  uint32_t fields_num;
  TypeFieldsConstraintFunc fields_constraint;
};
struct TypeUnknown {
  TypeReflectFunc reflect;
};
struct TypeEnumeration {
  const char* vals_name_prefix;  // put in front of a short name in the text dump
  const TypeEnumVal* vals;
  uint32_t vals_num;
};
struct TypeBounds32 {
  uint32_t min, max;
};
struct TypeStr {
  TypeBounds32 buf_size;  // the text's length plus its NUL lies in [min, max]
};
struct TypeBounds16 {
  uint16_t min, max;
};

struct Type {
  TypeTag tag;
  size_t size;  // bytes of the in-memory value; arrays and maps step by it
  union {
    TypeComposite composite;
    TypeUnknown unknown;
    TypeEnumeration enumeration;
    TypeStr str;
    TypeBounds32 u32;
    TypeBounds16 u16;
  };
};

struct TypeFieldItem {
  const Type* type;
};
struct TypeFieldArray {
  const Type* items_type;
  size_t items_num_offset;  // the uint32_t count word, inside the same record
  uint32_t max_items_num;
};
struct TypeFieldEnumMap {
  const Type* enum_type;
  const Type* val_type;
};
struct TypeFieldTagUnion {
  const Type* tag_type;
  const void* tag_vals;         // unused, null
  const TypeField* tag_fields;  // one entry per value of tag_type
};
struct TypeFieldCondition {
  TypeFieldIsExistFunc is_exist;
  const Type* type;
};

struct TypeField {
  TypeFieldTag tag;
  const char* name;
  size_t offset;
  union {
    TypeFieldItem item;
    TypeFieldArray array;
    TypeFieldEnumMap enum_map;
    TypeFieldTagUnion tag_union;
    TypeFieldCondition condition;
  };
};

// --- The walk -------------------------------------------------------------------------

enum ObjectIterNodeTag : uint32_t {
  OBJECT_ITER_NODE_TYPE = 0,
  OBJECT_ITER_NODE_ARRAY = 1,
  OBJECT_ITER_NODE_ENUM_MAP = 2,
};

enum ObjectIterNodeStatus : uint32_t {
  OBJECT_ITER_NODE_BEGIN = 0,
  OBJECT_ITER_NODE_END = 1,
};

struct ObjectIterNode {
  ObjectIterNode* parent;  // null for the root
  void* val;               // the value inside the object
  ObjectIterNodeTag tag;
  union {
    const Type* type;         // OBJECT_ITER_NODE_TYPE
    const TypeField* field;   // OBJECT_ITER_NODE_ARRAY, OBJECT_ITER_NODE_ENUM_MAP
  };
  uint32_t i;  // field index (composite), item index (array), position (map)
  ObjectIterNodeStatus status;
};

inline constexpr uint32_t OBJECT_ITER_DEPTH_MAX = 16;

// Depth-first walk over an object by its descriptor; lives in one operation's frame and
// must not be copied while in use (nodes point at their parents).
struct ObjectIter {
  uint32_t depth;
  ObjectIterNode nodes[OBJECT_ITER_DEPTH_MAX];
};

// Contexts handed to custom handlers, by operation.
struct SnprintfContext {
  const ObjectIter* iter;
  const void* object;
  char* str;
  uint32_t n;
  int ret;  // the length snprintf reports
};
struct IsValidWithErrorContext {
  const ObjectIter* iter;
  const void* object;
  char* error_str;
  uint32_t n;
  bool s;
};
struct IsEqualWithErrorContext {
  const ObjectIter* iter;
  const void* x;
  const void* y;
  char* error_str;
  uint32_t n;
  bool s;
};
struct ToJSONContext {
  const void* object;
  JSON* json;  // out: a new value
};
struct FromJSONContext {
  const ObjectIter* iter;
  void* object;
  const JSON* json;
  char* error_str;
  uint32_t n;
  int ret;  // 0, or -1 with a message after the path
};

// Well-formedness of descriptors (every descriptor of the system passes).
bool type_is_valid(const Type* type);
bool type_field_is_valid(const TypeField* field);

// The constraint of composites without cross-field rules.
bool type_fields_not_constraint(const void* object, char* error_str, uint32_t n);

// Starts a walk at `object` of `type`: the root node, BEGIN.
ObjectIterNode* object_iter_begin(ObjectIter* iter, const void* object, const Type* type);
// The next node, or null at the end.  Composite, array and map nodes come twice (BEGIN,
// then END after their children), leaves once; conditions that do not hold and union
// placeholders produce no node.
ObjectIterNode* object_iter_next(ObjectIter* iter);
// The name under which `node` hangs in its composite `parent` (a tagged union's payload
// name for its payload node).
const char* object_iter_node_get_field_name(const ObjectIterNode* node, const ObjectIterNode* parent);

// Path of the iterator's top node: "." for the root, ".name" per field, "[i]" per array
// item, ".SHORT" per map position.  NUL-terminated, cut at n - 1 characters; returns the
// length written, or at a cut the length up to and including the component that did not fit.
int snprintf_object_iter(char* str, uint32_t n, const ObjectIter* iter);
// The path followed by the formatted message; returns the total length, or the path's
// length alone when the path already fills the buffer.
int snprintf_with_object_iter_prefix(char* str, uint32_t n, const ObjectIter* iter, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The OBJECT_OP_FROM_JSON step of a TYPE_UNKNOWN type written as one JSON string: `parse`
// reads the text into the object (0, or non-zero for a malformed text).  Failures leave
// " expected JSON string" or " invalid format <text>" after the path.
template <typename T>
void type_text_from_json(FromJSONContext* c, int (*parse)(T* object, const char* text)) {
  const char* s = json_string_get(c->json);
  c->ret = -1;
  if (!s)
    snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " expected JSON string");
  else if (parse(static_cast<T*>(c->object), s) != 0)
    snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " invalid format %s", s);
  else
    c->ret = 0;
}

// Accessors.
void* object_get_field(const void* object, const Type* type, uint32_t i);
uint32_t object_get_field_array_num(const void* record, const TypeField* field);
void object_set_field_array_num(void* record, const TypeField* field, uint32_t num);
void* field_array_get_item(const void* array, const TypeField* field, uint32_t i);
void* field_enum_map_get_val(const void* map, const TypeField* field, uint32_t i);
const char* field_enum_map_get_key_name(const TypeField* field, uint32_t i);
// The field named `name` (the last one if names repeat), or null.
const TypeField* type_field_get_by_name(const Type* type, const char* name);

// Interface-name rules, in order: "expected not empty string", "too long string" (16
// characters or more), "invalid ifname \"%s\"" for "." and "..", "invalid char '%c', id %u"
// for the first '/', ':' or white space.  `ifname` is read up to its NUL (at most 16 bytes).
bool ifname_is_valid_with_error(const char* ifname, char* error_str, uint32_t n);

// A value inside a described record, read without alignment assumptions.
template <typename T>
inline T object_value_load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Built-in descriptors and their handlers.
extern const Type g_type__Bool;      // bool, 1 byte
extern const Type g_type_in_addr_t;  // IPv4 address, network order
extern const Type g_type_in_port_t;  // port, network order
extern const Type g_type_IfName;     // IfName
extern const Type g_type_dev_id_t;   // U16, 1 to 65535
void g_type__Bool_reflect(ObjectOp op, void* context);
void g_type_in_addr_t_reflect(ObjectOp op, void* context);
void g_type_in_port_t_reflect(ObjectOp op, void* context);
void g_type_IfName_reflect(ObjectOp op, void* context);

// --- Writing descriptors --------------------------------------------------------------
// A composite:  static const TypeField k_fields[] = {TYPE_FIELD_ITEM_DEF(Rec, a, &g_type_X), ...};
//               const Type g_type_Rec = TYPE_COMPOSITE_DEF(Rec, k_fields, constraint);

#define TYPE_COMPOSITE_DEF(T, fields_, constraint_)                                          \
  {.tag = TYPE_COMPOSITE, .size = sizeof(T),                                                  \
   .composite = {#T, fields_, static_cast<uint32_t>(std::size(fields_)), constraint_}}
#define TYPE_UNKNOWN_DEF(size_, reflect_) {.tag = TYPE_UNKNOWN, .size = (size_), .unknown = {reflect_}}
#define TYPE_ENUMERATION_DEF(prefix_, vals_)                                                 \
  {.tag = TYPE_ENUMERATION, .size = sizeof(int32_t),                                          \
   .enumeration = {prefix_, vals_, static_cast<uint32_t>(std::size(vals_))}}
// A text buffer of `size_` bytes whose length plus NUL lies in [min_, max_].
#define TYPE_STR_DEF(size_, min_, max_) {.tag = TYPE_STR, .size = (size_), .str = {{min_, max_}}}
#define TYPE_U32_DEF(min_, max_) {.tag = TYPE_U32, .size = sizeof(uint32_t), .u32 = {min_, max_}}
#define TYPE_U16_DEF(min_, max_) {.tag = TYPE_U16, .size = sizeof(uint16_t), .u16 = {min_, max_}}

#define TYPE_FIELD_ITEM_DEF(T, f, type_)                                                     \
  {.tag = TYPE_FIELD_ITEM, .name = #f, .offset = offsetof(T, f), .item = {type_}}
// Array `f` with its count word `f##_num`; the slot count comes from the member's size.
#define TYPE_FIELD_ARRAY_DEF(T, f, items_type_)                                              \
  {.tag = TYPE_FIELD_ARRAY, .name = #f, .offset = offsetof(T, f),                             \
   .array = {items_type_, offsetof(T, f##_num),                                               \
             static_cast<uint32_t>(sizeof(static_cast<T*>(nullptr)->f) /                      \
                                   sizeof(static_cast<T*>(nullptr)->f[0]))}}
#define TYPE_FIELD_ENUM_MAP_DEF(T, f, enum_type_, val_type_)                                 \
  {.tag = TYPE_FIELD_ENUM_MAP, .name = #f, .offset = offsetof(T, f), .enum_map = {enum_type_, val_type_}}
#define TYPE_FIELD_TAG_UNION_DEF(T, f, tag_type_, tag_fields_)                               \
  {.tag = TYPE_FIELD_TAG_UNION, .name = #f, .offset = offsetof(T, f),                         \
   .tag_union = {tag_type_, nullptr, tag_fields_}}
#define TYPE_FIELD_PLACEHOLDER_DEF() {.tag = TYPE_FIELD_PLACEHOLDER, .name = nullptr, .offset = 0, .item = {nullptr}}
#define TYPE_FIELD_CONDITION_DEF(T, f, is_exist_, type_)                                     \
  {.tag = TYPE_FIELD_CONDITION, .name = #f, .offset = offsetof(T, f), .condition = {is_exist_, type_}}
