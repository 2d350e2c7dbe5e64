/*
 * Works on records through their type descriptors. Dumping, validation, comparison and strict JSON
 * reading each drive one ObjectIter over the record and act on the nodes it yields; the iterator's
 * depth gives the indentation and the slot of the matching JSON value. JSON writing and repair
 * recurse over the descriptor's fields instead, object_to_json and object_field_add_to_json
 * calling each other, and repair uses the writer for whatever is missing. Custom types plug in
 * through their reflect handler, which receives a context struct and leaves its result there.
 * Outside the dump, the walks stop at the first failure.
 */
#include "common/Object.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

uint32_t load_u32(const void* p) { return object_value_load<uint32_t>(p); }
uint16_t load_u16(const void* p) { return object_value_load<uint16_t>(p); }
int32_t load_i32(const void* p) { return object_value_load<int32_t>(p); }

// Text length bounded by the type's buffer.
size_t str_len(const void* p, const Type* t) {
  // A text that fills its buffer without a NUL yields the buffer's size, so callers must print or
  // copy it by this length and not rely on a terminator.
  return strnlen(static_cast<const char*>(p), t->size);
}

// The same offset inside `to` as `p` has inside `from`.
const void* same_place(const void* p, const void* from, const void* to) {
  // Lets a walk over one record find the matching value in another: a value 12 bytes into `from`
  // is looked up 12 bytes into `to`. Both must be records of the same type, and p must point into
  // `from`.
  return static_cast<const char*>(to) + (static_cast<const char*>(p) - static_cast<const char*>(from));
}

// snprintf-style accumulation into one buffer: `pos` counts the whole text, writing stops
// at the buffer's end and the last byte stays the NUL.
struct Appender {
  char* str;
  uint32_t n;
  // May run past n once the text is cut, so it must not index str without the test in at().
  uint32_t pos = 0;

  // Null goes together with a room of 0, a pair vsnprintf accepts: it writes nothing and still
  // returns the length the text would have.
  char* at() { return pos < n ? str + pos : nullptr; }
  uint32_t room() const { return pos < n ? n - pos : 0; }

  __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // With n = 8 and pos = 6, adding "abcd" writes "a" and the NUL, and pos becomes 10. Later
    // calls find no room and only count.
    int r = vsnprintf(at(), room(), format, ap);
    va_end(ap);
    // A negative result is an encoding error; skipping it keeps pos from wrapping round.
    if (r > 0) pos += static_cast<uint32_t>(r);
  }
  // Pads an empty string to the wanted width: level 2 gives eight blanks, level 0 gives none.
  void indent(uint32_t level) { add("%*s", static_cast<int>(level * 4), ""); }
};

// The prefix of a node's BEGIN visit: the field's name, the map position, or nothing.
void dump_prefix(Appender& a, const ObjectIterNode* node) {
  const ObjectIterNode* parent = node->parent;
  // The root has no parent and so no prefix. Array elements get none either, as neither branch
  // below matches them.
  if (!parent) return;
  if (parent->tag == OBJECT_ITER_NODE_TYPE) {
    a.add(".%s = ", object_iter_node_get_field_name(node, parent));
  } else if (parent->tag == OBJECT_ITER_NODE_ENUM_MAP) {
    // The map node's position i doubles as the enumeration value of the entry being visited, so it
    // indexes the names directly.
    const Type* e = parent->field->enum_map.enum_type;
    a.add("[%s%s] = ", e->enumeration.vals_name_prefix, e->enumeration.vals[parent->i].short_name);
  }
}

}  // namespace

const char* enum_val_to_str(int32_t val, const Type* type) {
  // The cast folds both range ends into one test: -1 becomes 4294967295 and is refused like any
  // value past the last name.
  if (static_cast<uint32_t>(val) >= type->enumeration.vals_num) return nullptr;
  return type->enumeration.vals[val].short_name;
}

// --- Text dump ------------------------------------------------------------------------

int snprintf_object(char* str, uint32_t n, const void* object, const Type* type) {
  Appender a{str, n};
  // Gives a terminated empty text even if nothing is added later. With n = 0 the buffer is never
  // touched.
  if (n) str[0] = '\0';
  ObjectIter iter;
  for (ObjectIterNode* node = object_iter_begin(&iter, object, type); node; node = object_iter_next(&iter)) {
    uint32_t level = iter.depth - 1;
    bool begin = node->status == OBJECT_ITER_NODE_BEGIN;
    // An array named ports with two items prints ".ports = {", the items, "}," and then
    // ".ports_num = 2,". An empty one prints only ".ports_num = 0,", which is why both visits look
    // at the count before writing any brace.
    if (node->tag == OBJECT_ITER_NODE_ARRAY) {
      uint32_t num = object_get_field_array_num(node->parent->val, node->field);
      if (begin) {
        if (num == 0) continue;
        a.indent(level);
        dump_prefix(a, node);
        a.add("{\n");
      } else {
        if (num != 0) {
          a.indent(level);
          a.add("},\n");
        }
        a.indent(level);
        a.add(".%s_num = %u,\n", object_iter_node_get_field_name(node, node->parent), num);
      }
      continue;
    }
    // Comes after the array branch because an empty array's BEGIN visit must leave no stray blanks
    // behind.
    a.indent(level);
    if (node->tag == OBJECT_ITER_NODE_ENUM_MAP) {
      if (begin) {
        dump_prefix(a, node);
        a.add("{\n");
      } else {
        a.add("},\n");
      }
      continue;
    }
    const Type* t = node->type;
    if (t->tag == TYPE_COMPOSITE) {
      if (begin) {
        dump_prefix(a, node);
        a.add("(%s){\n", t->composite.name);
      } else {
        // The root closes without a comma or newline, so the whole text can be embedded in a
        // caller's own line.
        a.add(node->parent ? "},\n" : "}");
      }
      continue;
    }
    dump_prefix(a, node);
    // Taken after the prefix, so the test below sees only what the value itself printed. An empty
    // text still prints its two quotes and an unknown enumeration value a "?", so neither counts
    // as nothing.
    uint32_t before = a.pos;
    switch (t->tag) {
      case TYPE_UNKNOWN: {
        // The handler writes straight into the rest of the buffer and reports its length in ret.
        // Like snprintf it may report more than fitted, since pos counts the whole text; when the
        // buffer is full it gets a null pointer and a room of 0.
        SnprintfContext c{&iter, node->val, a.at(), a.room(), 0};
        t->unknown.reflect(OBJECT_OP_SNPRINTF, &c);
        if (c.ret > 0) a.pos += static_cast<uint32_t>(c.ret);
        break;
      }
      case TYPE_ENUMERATION: {
        const TypeEnumeration& e = t->enumeration;
        const char* name = enum_val_to_str(load_i32(node->val), t);
        a.add("%s%s", e.vals_name_prefix, name ? name : "?");
        break;
      }
      case TYPE_STR:
        // The precision keeps the print inside the buffer when the text has no NUL.
        a.add("\"%.*s\"", static_cast<int>(str_len(node->val, t)), static_cast<const char*>(node->val));
        break;
      case TYPE_U32:
        a.add("%u", load_u32(node->val));
        break;
      case TYPE_U16:
        a.add("%u", load_u16(node->val));
        break;
      default:
        break;
    }
    if (a.pos == before) break;  // a handler that printed nothing ends the dump
    if (node->parent) a.add(",\n");
  }
  // A result of n or more tells the caller that the text was cut.
  return static_cast<int>(a.pos);
}

// --- Validation -------------------------------------------------------------------------

namespace {

// Checks one value node (not arrays or maps); false with the message on failure.
bool node_is_valid(const ObjectIter* iter, const ObjectIterNode* node, char* error_str, uint32_t n) {
  const Type* t = node->type;
  switch (t->tag) {
    case TYPE_COMPOSITE: {
      // The constraint waits for the END visit: by then each field below has passed its own check,
      // so a constraint relating several fields can count on values within their bounds. It is
      // called without a null test, so every composite descriptor must supply one.
      if (node->status != OBJECT_ITER_NODE_END) return true;
      char msg[OBJECT_MSG_SIZE] = "";
      if (t->composite.fields_constraint(node->val, msg, sizeof msg)) return true;
      snprintf_with_object_iter_prefix(error_str, n, iter, " %s", msg);
      return false;
    }
    case TYPE_UNKNOWN: {
      // The result starts as false, so a handler that sets nothing counts as a failure. The
      // handler gets the iterator and the buffer because it writes its own message.
      IsValidWithErrorContext c{iter, node->val, error_str, n, false};
      t->unknown.reflect(OBJECT_OP_IS_VALID, &c);
      return c.s;
    }
    case TYPE_ENUMERATION: {
      // Loaded as unsigned, so a negative value fails the same test. With three names, 0 to 2 pass
      // and the message shows [0, 2].
      uint32_t v = load_u32(node->val);
      if (v < t->enumeration.vals_num) return true;
      snprintf_with_object_iter_prefix(error_str, n, iter, " out of range enum %u, [%u, %u]", v, 0u,
                                       t->enumeration.vals_num - 1);
      return false;
    }
    case TYPE_STR: {
      size_t limit = std::min<size_t>(t->str.buf_size.max, t->size);
      // The length counts the NUL, as the bounds do. With a maximum and a buffer of 8, seven
      // characters give 8 and pass, while eight characters without a NUL give 9 and fail.
      uint32_t len = static_cast<uint32_t>(strnlen(static_cast<const char*>(node->val), limit)) + 1;
      if (len >= t->str.buf_size.min && len <= t->str.buf_size.max) return true;
      snprintf_with_object_iter_prefix(error_str, n, iter, " out of range buf_size %u, [%u, %u]", len,
                                       t->str.buf_size.min, t->str.buf_size.max);
      return false;
    }
    case TYPE_U32: {
      uint32_t v = load_u32(node->val);
      if (v >= t->u32.min && v <= t->u32.max) return true;
      snprintf_with_object_iter_prefix(error_str, n, iter, " out of range u32 %u, [%u, %u]", v, t->u32.min,
                                       t->u32.max);
      return false;
    }
    case TYPE_U16: {
      uint16_t v = load_u16(node->val);
      if (v >= t->u16.min && v <= t->u16.max) return true;
      snprintf_with_object_iter_prefix(error_str, n, iter, " out of range u16 %u, [%u, %u]", v, t->u16.min,
                                       t->u16.max);
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

bool object_is_valid_with_error(const void* object, const Type* type, char* error_str, uint32_t n) {
  ObjectIter iter;
  for (ObjectIterNode* node = object_iter_begin(&iter, object, type); node; node = object_iter_next(&iter)) {
    if (node->tag == OBJECT_ITER_NODE_ARRAY && node->status == OBJECT_ITER_NODE_BEGIN) {
      // Records filled by code rather than by the reader: a count beyond the slots is
      // reported here, before the walk would step past the array.
      uint32_t num = object_get_field_array_num(node->parent->val, node->field);
      if (num > node->field->array.max_items_num) {
        snprintf_with_object_iter_prefix(error_str, n, &iter, " out of range items_num %u > %u", num,
                                         node->field->array.max_items_num);
        return false;
      }
    }
    // Maps need no check of their own, having no stored count, and arrays are done once the count
    // is known to fit; their contents arrive as nodes of their own.
    if (node->tag != OBJECT_ITER_NODE_TYPE) continue;
    if (!node_is_valid(&iter, node, error_str, n)) return false;
  }
  return true;
}

bool object_is_valid(const void* object, const Type* type) {
  char msg[OBJECT_MSG_SIZE];
  return object_is_valid_with_error(object, type, msg, sizeof msg);
}

// --- Comparison -------------------------------------------------------------------------

bool object_is_equal_with_error(const void* x, const void* y, const Type* type, char* error_str, uint32_t n) {
  ObjectIter iter;
  for (ObjectIterNode* node = object_iter_begin(&iter, x, type); node; node = object_iter_next(&iter)) {
    if (node->tag == OBJECT_ITER_NODE_ARRAY) {
      // The counts are compared before the elements, so the walk led by x never compares an
      // element that y does not count as used. Three items against two end here with " array
      // items_num 3 != 2".
      if (node->status != OBJECT_ITER_NODE_BEGIN) continue;
      uint32_t xn = object_get_field_array_num(node->parent->val, node->field);
      uint32_t yn = object_get_field_array_num(same_place(node->parent->val, x, y), node->field);
      if (xn != yn) {
        snprintf_with_object_iter_prefix(error_str, n, &iter, " array items_num %u != %u", xn, yn);
        return false;
      }
      continue;
    }
    if (node->tag != OBJECT_ITER_NODE_TYPE) continue;
    const Type* t = node->type;
    // Only x is walked; y is never iterated and is reached purely by offset.
    const void* yv = same_place(node->val, x, y);
    switch (t->tag) {
      case TYPE_UNKNOWN: {
        IsEqualWithErrorContext c{&iter, node->val, yv, error_str, n, false};
        t->unknown.reflect(OBJECT_OP_IS_EQUAL, &c);
        if (!c.s) return false;
        break;
      }
      // Enumerations are compared and reported as plain numbers, so a value outside the names can
      // be compared as well.
      case TYPE_ENUMERATION:
      case TYPE_U32: {
        uint32_t a = load_u32(node->val), b = load_u32(yv);
        if (a != b) {
          snprintf_with_object_iter_prefix(error_str, n, &iter, " %u != %u", a, b);
          return false;
        }
        break;
      }
      case TYPE_U16: {
        uint16_t a = load_u16(node->val), b = load_u16(yv);
        if (a != b) {
          snprintf_with_object_iter_prefix(error_str, n, &iter, " %u != %u", a, b);
          return false;
        }
        break;
      }
      case TYPE_STR: {
        const char* a = static_cast<const char*>(node->val);
        const char* b = static_cast<const char*>(yv);
        // The comparison ends at the first NUL, so bytes left behind it by an earlier, longer text
        // make no difference.
        if (std::strncmp(a, b, t->size) != 0) {
          snprintf_with_object_iter_prefix(error_str, n, &iter, " \"%.*s\" != \"%.*s\" ",
                                           static_cast<int>(str_len(a, t)), a, static_cast<int>(str_len(b, t)), b);
          return false;
        }
        break;
      }
      // Composites land here: their fields are compared at their own nodes, and padding between
      // fields is never looked at.
      default:
        break;
    }
  }
  return true;
}

bool object_is_equal(const void* x, const void* y, const Type* type) {
  char msg[OBJECT_MSG_SIZE];
  return object_is_equal_with_error(x, y, type, msg, sizeof msg);
}

// --- Reading JSON -----------------------------------------------------------------------

namespace {

// Reads the value of one node from `j` at its BEGIN visit; -1 with the message on failure.
int node_from_json(ObjectIter* iter, ObjectIterNode* node, const JSON* j, char* error_str, uint32_t n) {
  if (node->tag == OBJECT_ITER_NODE_ARRAY) {
    if (!json_is_array(j)) {
      snprintf_with_object_iter_prefix(error_str, n, iter, " expected JSON array");
      return -1;
    }
    uint32_t len = json_array_length(j);
    // Must come before the count is stored, because the elements visited next are written into the
    // record's fixed slots.
    if (len > node->field->array.max_items_num) {
      snprintf_with_object_iter_prefix(error_str, n, iter, " out of range items_num %u > %u", len,
                                       node->field->array.max_items_num);
      return -1;
    }
    // Stored at the BEGIN visit, ahead of the elements, so that the rest of the walk can go by the
    // number of items in the JSON array.
    object_set_field_array_num(node->parent->val, node->field, len);
    return 0;
  }
  if (node->tag == OBJECT_ITER_NODE_ENUM_MAP) {
    // Only the kind is checked for maps and composites; each entry is fetched and read when the
    // walk reaches it.
    if (json_is_object(j)) return 0;
    snprintf_with_object_iter_prefix(error_str, n, iter, " expected JSON object");
    return -1;
  }
  const Type* t = node->type;
  switch (t->tag) {
    case TYPE_COMPOSITE:
      if (json_is_object(j)) return 0;
      snprintf_with_object_iter_prefix(error_str, n, iter, " expected JSON object");
      return -1;
    case TYPE_UNKNOWN: {
      // The result starts at -1, so a handler that reports nothing is taken as a failed read.
      FromJSONContext c{iter, node->val, j, error_str, n, -1};
      t->unknown.reflect(OBJECT_OP_FROM_JSON, &c);
      if (c.ret != 0) return -1;
      // The value read must also pass the type's own validation (a subnet's host bits, a
      // non-zero serial): the strict reading checks every bound, not only the syntax.
      IsValidWithErrorContext v{iter, node->val, error_str, n, false};
      t->unknown.reflect(OBJECT_OP_IS_VALID, &v);
      return v.s ? 0 : -1;
    }
    case TYPE_ENUMERATION: {
      const char* s = json_string_get(j);
      if (!s) {
        snprintf_with_object_iter_prefix(error_str, n, iter, " expected JSON string");
        return -1;
      }
      // The position of the matching name is the stored value: a match on the third name stores 2.
      // If two entries shared a name, the first would win.
      for (uint32_t i = 0; i < t->enumeration.vals_num; ++i) {
        if (std::strcmp(s, t->enumeration.vals[i].short_name) == 0) {
          int32_t v = static_cast<int32_t>(i);
          std::memcpy(node->val, &v, sizeof v);
          return 0;
        }
      }
      snprintf_with_object_iter_prefix(error_str, n, iter, " invalid val short name \"%s\"", s);
      return -1;
    }
    case TYPE_STR: {
      const char* s = json_string_get(j);
      if (!s) {
        snprintf_with_object_iter_prefix(error_str, n, iter, " expected JSON string");
        return -1;
      }
      size_t len = std::strlen(s) + 1;
      // The length includes the NUL, so "eth0" counts as 5. The last test guards the copy below
      // even where the descriptor's maximum is larger than the buffer.
      if (len < t->str.buf_size.min || len > t->str.buf_size.max || len > t->size) {
        snprintf_with_object_iter_prefix(error_str, n, iter, " out of range buf_size %u, [%u, %u]",
                                         static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX)),
                                         t->str.buf_size.min, t->str.buf_size.max);
        return -1;
      }
      std::memcpy(node->val, s, len);
      return 0;
    }
    case TYPE_U32:
    case TYPE_U16: {
      char msg[OBJECT_MSG_SIZE];
      int r;
      // Both widths share the error path below. The local value is copied into the record only on
      // success, so a refused number leaves the field as it was.
      if (t->tag == TYPE_U32) {
        uint32_t v;
        r = u32_from_json_with_error(&v, t->u32.min, t->u32.max, j, msg, sizeof msg);
        if (r == 0) std::memcpy(node->val, &v, sizeof v);
      } else {
        uint16_t v;
        r = u16_from_json_with_error(&v, t->u16.min, t->u16.max, j, msg, sizeof msg);
        if (r == 0) std::memcpy(node->val, &v, sizeof v);
      }
      if (r == 0) return 0;
      snprintf_with_object_iter_prefix(error_str, n, iter, " %s", msg);
      return -1;
    }
    default:
      return -1;
  }
}

}  // namespace

int object_from_json_with_error(void* object, const Type* type, const JSON* json, char* error_str, uint32_t n) {
  // A custom reader may fail without writing a message; the caller then still finds a terminated
  // text.
  if (n) error_str[0] = '\0';
  ObjectIter iter;
  // A stack beside the iterator's own: jsons[d] is the JSON value matched to the open node at
  // level d. For a field of the second element of a root's array, level 0 holds the root object, 1
  // the array, 2 its element at index 1 and 3 the field's value.
  const JSON* jsons[OBJECT_ITER_DEPTH_MAX] = {};
  for (ObjectIterNode* node = object_iter_begin(&iter, object, type); node; node = object_iter_next(&iter)) {
    uint32_t d = iter.depth - 1;
    // Leaving a composite is the first moment when its fields are all filled in, so its constraint
    // runs here. A failure leaves the values read so far in the record.
    if (node->status == OBJECT_ITER_NODE_END) {
      if (node->tag == OBJECT_ITER_NODE_TYPE && node->type->tag == TYPE_COMPOSITE) {
        char msg[OBJECT_MSG_SIZE] = "";
        if (!node->type->composite.fields_constraint(node->val, msg, sizeof msg)) {
          snprintf_with_object_iter_prefix(error_str, n, &iter, " %s", msg);
          return -1;
        }
      }
      continue;
    }
    const JSON* j = json;
    if (const ObjectIterNode* parent = node->parent) {
      // The parent's BEGIN visit has already stored its value, so the slot one level up is
      // current.
      const JSON* pj = jsons[d - 1];
      if (parent->tag == OBJECT_ITER_NODE_ARRAY) {
        // No test for absence is needed: the item count came from this same JSON array.
        j = json_array_get(pj, parent->i);
      } else {
        // A child of a composite is looked up by its field name, a child of a map by the key name
        // of the enumeration value at position i.
        const char* key = parent->tag == OBJECT_ITER_NODE_TYPE ? object_iter_node_get_field_name(node, parent)
                                                               : field_enum_map_get_key_name(parent->field, parent->i);
        j = json_object_get(pj, key);
        if (!j) {
          snprintf_with_object_iter_prefix(error_str, n, &iter, " missing");
          return -1;
        }
      }
    }
    // Must be set before the walk moves on, as the node's children search in it.
    jsons[d] = j;
    if (node_from_json(&iter, node, j, error_str, n) != 0) return -1;
  }
  return 0;
}

int object_from_json(void* object, const Type* type, const JSON* json) {
  char msg[OBJECT_MSG_SIZE];
  return object_from_json_with_error(object, type, json, msg, sizeof msg);
}

// --- Writing JSON -----------------------------------------------------------------------

JSON* object_to_json(const void* object, const Type* type) {
  switch (type->tag) {
    case TYPE_COMPOSITE: {
      JSON* o = json_object_new();
      for (uint32_t i = 0; i < type->composite.fields_num; ++i)
        object_field_add_to_json(object, &type->composite.fields[i], o);
      return o;
    }
    case TYPE_UNKNOWN: {
      // Stays null if the handler produces nothing, and that null is returned to the caller.
      ToJSONContext c{object, nullptr};
      type->unknown.reflect(OBJECT_OP_TO_JSON, &c);
      return c.json;
    }
    case TYPE_ENUMERATION: {
      const char* name = enum_val_to_str(load_i32(object), type);
      // A value without a name gives null instead of an invented string.
      return name ? str_to_json(name) : nullptr;
    }
    case TYPE_STR: {
      const char* s = static_cast<const char*>(object);
      // The bounded copy supplies the terminator that the record's buffer may lack.
      return str_to_json(std::string(s, str_len(s, type)).c_str());
    }
    case TYPE_U32:
      return u32_to_json(load_u32(object));
    case TYPE_U16:
      return u16_to_json(load_u16(object));
    default:
      return nullptr;
  }
}

void object_field_add_to_json(const void* record, const TypeField* field, JSON* json) {
  const char* val = static_cast<const char*>(record) + field->offset;
  switch (field->tag) {
    case TYPE_FIELD_ITEM:
      json_object_add(json, field->name, object_to_json(val, field->item.type));
      break;
    case TYPE_FIELD_ARRAY: {
      JSON* arr = json_array_new();
      // Clamped to the slots, so writing a record that was never validated does not read past the
      // array: a count of 9 with 4 slots writes 4 items.
      uint32_t num = std::min(object_get_field_array_num(record, field), field->array.max_items_num);
      for (uint32_t i = 0; i < num; ++i)
        json_array_add(arr, object_to_json(field_array_get_item(val, field, i), field->array.items_type));
      json_object_add(json, field->name, arr);
      break;
    }
    case TYPE_FIELD_ENUM_MAP: {
      JSON* map = json_object_new();
      for (uint32_t i = 0; i < field->enum_map.enum_type->enumeration.vals_num; ++i)
        json_object_add(map, field_enum_map_get_key_name(field, i),
                        object_to_json(field_enum_map_get_val(val, field, i), field->enum_map.val_type));
      json_object_add(json, field->name, map);
      break;
    }
    case TYPE_FIELD_TAG_UNION: {
      // The tag is stored at the field's own offset and written under the field's name. The field
      // it selects is then added to the same JSON object, beside the tag and not nested in it,
      // with its offset again taken from the start of the record.
      int32_t tag = load_i32(val);
      const Type* tt = field->tag_union.tag_type;
      // Must precede the indexing of tag_fields; a tag out of range adds neither the tag nor a
      // field.
      if (static_cast<uint32_t>(tag) >= tt->enumeration.vals_num) break;
      json_object_add(json, field->name, object_to_json(val, tt));
      object_field_add_to_json(record, &field->tag_union.tag_fields[tag], json);
      break;
    }
    case TYPE_FIELD_CONDITION:
      // A field that does not exist in this record leaves no key at all, not even a null.
      if (field->condition.is_exist(record)) json_object_add(json, field->name, object_to_json(val, field->condition.type));
      break;
    default:
      break;
  }
}

// --- Lone values ------------------------------------------------------------------------

bool enum_val_is_valid(int32_t val, const Type* type) {
  // A composite is never valid, and a type larger than the 32-bit cell cannot live in it.
  if (type->tag == TYPE_COMPOSITE || type->size > sizeof(int32_t)) return false;
  // The generic walk needs an address to read from, so the value gets a local home.
  int32_t cell = val;
  // Converted by value, because the first two bytes of the 32-bit cell are its low half only on a
  // little-endian machine.
  if (type->tag == TYPE_U16) {
    uint16_t v = static_cast<uint16_t>(val);
    return v >= type->u16.min && v <= type->u16.max;
  }
  return object_is_valid(&cell, type);
}

JSON* enum_val_to_json(int32_t val, const Type* type) {
  // A larger type would be read past the end of the cell.
  if (type->tag == TYPE_COMPOSITE || type->size > sizeof(int32_t)) return nullptr;
  if (type->tag == TYPE_U16) return u16_to_json(static_cast<uint16_t>(val));
  int32_t cell = val;
  return object_to_json(&cell, type);
}

// --- Repair -----------------------------------------------------------------------------

namespace {

void fix_fields_of_type(JSON* json, const void* default_val, const Type* type) {
  // Default_val is the nested record inside the defaults, so the field offsets apply to it
  // directly. Values of other types have no parts to complete and stay as they are.
  if (type->tag != TYPE_COMPOSITE || !json_is_object(json)) return;
  for (uint32_t i = 0; i < type->composite.fields_num; ++i)
    object_json_try_fix_from_field_default(json, default_val, &type->composite.fields[i]);
}

}  // namespace

void object_json_try_fix_from_field_default(JSON* json, const void* default_record, const TypeField* field) {
  if (!json_is_object(json) || field->tag == TYPE_FIELD_PLACEHOLDER) return;
  const char* val = static_cast<const char*>(default_record) + field->offset;
  JSON* j = json_object_get(json, field->name);
  if (!j) {
    // A wholly missing field is written exactly as the writer would, nested objects included; the
    // steps below are only for fields already present.
    object_field_add_to_json(default_record, field, json);
    return;
  }
  switch (field->tag) {
    case TYPE_FIELD_TAG_UNION: {
      int32_t tag = load_i32(val);
      const char* name = enum_val_to_str(tag, field->tag_union.tag_type);
      const char* s = json_string_get(j);
      // The default record holds a field for its own tag alone, so it can help only when the JSON
      // names the same tag. With a default of "tcp", an object that says "udp" is left untouched.
      if (name && s && std::strcmp(s, name) == 0)
        object_json_try_fix_from_field_default(json, default_record, &field->tag_union.tag_fields[tag]);
      break;
    }
    case TYPE_FIELD_ITEM:
      fix_fields_of_type(j, val, field->item.type);
      break;
    case TYPE_FIELD_CONDITION:
      // Without this test the defaults would be taken from a value that the default record says
      // does not exist.
      if (field->condition.is_exist(default_record)) fix_fields_of_type(j, val, field->condition.type);
      break;
    case TYPE_FIELD_ENUM_MAP: {
      if (!json_is_object(j)) break;
      for (uint32_t i = 0; i < field->enum_map.enum_type->enumeration.vals_num; ++i) {
        const char* key = field_enum_map_get_key_name(field, i);
        // Only absent keys are filled in. With names a, b and c and a JSON map holding just b,
        // entries a and c are added, and b is kept even if it is itself incomplete.
        if (!json_object_get(j, key))
          json_object_add(j, key, object_to_json(field_enum_map_get_val(val, field, i), field->enum_map.val_type));
      }
      break;
    }
    default:
      break;
  }
}

void object_json_try_fix_from_fields_default(JSON* json, const void* default_record, const Type* type,
                                             const char* const* field_names, uint32_t field_names_num) {
  if (!json_is_object(json) || !field_names || field_names_num == 0) return;
  for (uint32_t i = 0; i < field_names_num; ++i) {
    const TypeField* f = type_field_get_by_name(type, field_names[i]);
    // A name that matches no field is passed over, and the remaining names are still repaired.
    if (f) object_json_try_fix_from_field_default(json, default_record, f);
  }
}
