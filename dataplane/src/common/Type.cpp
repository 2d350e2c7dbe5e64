/*
 * Checks type descriptors, walks an object by its descriptor, and supplies handlers for the
 * built-in custom types. The walk keeps the route from the root to the current value in the
 * iterator's fixed node stack: a step pushes a child, turns the top slot into the next sibling, or
 * pops back to the parent. Paths in messages are built from that same stack, so they name the
 * value the walk stands on. Handlers go through reflect_with, which picks an entry of the type's
 * operation table and puts the path before any failure text. The walk relies on the rules that
 * type_is_valid checks.
 */
#include "common/Type.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// --- Well-formedness --------------------------------------------------------------------

bool type_is_valid(const Type* t) {
  // Size 0 is refused because arrays and maps step by the size, so their items would share one
  // address. The checks recurse through the descriptor's pointers and end only if no type contains
  // itself.
  if (!t || t->tag >= TYPE_TAG_NUM || t->size == 0) return false;
  switch (t->tag) {
    case TYPE_COMPOSITE: {
      const TypeComposite& c = t->composite;
      if (!c.name || !c.fields || !c.fields_constraint || c.fields_num < 1) return false;
      // object_iter_next enters a composite by placing fields[0] without asking a predicate, so
      // the first field must exist unconditionally.
      if (c.fields[0].tag == TYPE_FIELD_CONDITION) return false;
      // A placeholder passes type_field_is_valid, since it is legal as a union payload, and so has
      // to be refused here: node_place has no node for it.
      for (uint32_t i = 0; i < c.fields_num; ++i)
        if (c.fields[i].tag == TYPE_FIELD_PLACEHOLDER || !type_field_is_valid(&c.fields[i])) return false;
      return true;
    }
    case TYPE_UNKNOWN:
      return t->unknown.reflect != nullptr;
    case TYPE_ENUMERATION: {
      const TypeEnumeration& e = t->enumeration;
      if (!e.vals_name_prefix || !e.vals || e.vals_num < 1) return false;
      for (uint32_t i = 0; i < e.vals_num; ++i)
        if (!e.vals[i].short_name) return false;
      return true;
    }
    case TYPE_STR:
      return t->str.buf_size.min <= t->str.buf_size.max;
    case TYPE_U32:
      return t->u32.min <= t->u32.max;
    case TYPE_U16:
      return t->u16.min <= t->u16.max;
    default:
      return false;
  }
}

bool type_field_is_valid(const TypeField* f) {
  if (!f || f->tag >= TYPE_FIELD_TAG_NUM) return false;
  if (f->tag == TYPE_FIELD_PLACEHOLDER) return true;
  if (!f->name || !f->name[0]) return false;
  switch (f->tag) {
    case TYPE_FIELD_ITEM:
      return type_is_valid(f->item.type);
    case TYPE_FIELD_ARRAY:
      return type_is_valid(f->array.items_type) && f->array.max_items_num >= 1;
    case TYPE_FIELD_ENUM_MAP:
      return type_is_valid(f->enum_map.enum_type) && f->enum_map.enum_type->tag == TYPE_ENUMERATION &&
             type_is_valid(f->enum_map.val_type);
    case TYPE_FIELD_TAG_UNION: {
      const TypeFieldTagUnion& u = f->tag_union;
      if (!type_is_valid(u.tag_type) || u.tag_type->tag != TYPE_ENUMERATION || !u.tag_fields) return false;
      // tag_fields is indexed by the tag's value, so it needs one entry for each enumeration
      // value, with a placeholder where a value has no payload. A nested union or condition is
      // refused because the walk places a payload directly: it would not go on to the inner
      // union's payload, nor ask the condition's predicate.
      for (uint32_t i = 0; i < u.tag_type->enumeration.vals_num; ++i) {
        const TypeField* p = &u.tag_fields[i];
        if (!type_field_is_valid(p) || p->tag == TYPE_FIELD_TAG_UNION || p->tag == TYPE_FIELD_CONDITION)
          return false;
      }
      return true;
    }
    case TYPE_FIELD_CONDITION:
      return f->condition.is_exist && type_is_valid(f->condition.type);
    default:
      return false;
  }
}

// Composites without rules of their own point here, since type_is_valid refuses a null
// fields_constraint.
bool type_fields_not_constraint(const void*, char*, uint32_t) { return true; }

// --- Accessors --------------------------------------------------------------------------

void* object_get_field(const void* object, const Type* type, uint32_t i) {
  // The constness is dropped so that readers and writers can share the accessor; a caller that
  // passed a const object must not write through the result. The type must be a composite and i
  // below fields_num.
  return const_cast<char*>(static_cast<const char*>(object)) + type->composite.fields[i].offset;
}

// Takes the record that holds the array, not the array itself, because items_num_offset counts
// from the start of the record.
uint32_t object_get_field_array_num(const void* record, const TypeField* field) {
  uint32_t num;
  std::memcpy(&num, static_cast<const char*>(record) + field->array.items_num_offset, sizeof num);
  return num;
}

void object_set_field_array_num(void* record, const TypeField* field, uint32_t num) {
  std::memcpy(static_cast<char*>(record) + field->array.items_num_offset, &num, sizeof num);
}

void* field_array_get_item(const void* array, const TypeField* field, uint32_t i) {
  // With items of 12 bytes, item 3 starts 36 bytes into the array. The index is not checked
  // against the count.
  return const_cast<char*>(static_cast<const char*>(array)) + size_t{i} * field->array.items_type->size;
}

void* field_enum_map_get_val(const void* map, const TypeField* field, uint32_t i) {
  // A map is a dense array with one value for each enumeration position, so it has no count word
  // and i is the position.
  return const_cast<char*>(static_cast<const char*>(map)) + size_t{i} * field->enum_map.val_type->size;
}

const char* field_enum_map_get_key_name(const TypeField* field, uint32_t i) {
  return field->enum_map.enum_type->enumeration.vals[i].short_name;
}

const TypeField* type_field_get_by_name(const Type* type, const char* name) {
  const TypeField* found = nullptr;
  // Looks at the composite's own fields; payload names inside a union's tag_fields are not
  // searched. The scan goes on after a match so that the last duplicate wins.
  for (uint32_t i = 0; i < type->composite.fields_num; ++i) {
    const TypeField* f = &type->composite.fields[i];
    if (f->name && std::strcmp(f->name, name) == 0) found = f;
  }
  return found;
}

// --- The walk ---------------------------------------------------------------------------

namespace {

int32_t read_tag(const void* p) { return object_value_load<int32_t>(p); }

bool is_tag_node(const ObjectIterNode* node, const TypeField* f) {
  // After the tag's node the walk reuses the same slot for the payload, and this pointer
  // comparison tells the two apart. It therefore depends on no payload being an item of the tag
  // type itself.
  return node->tag == OBJECT_ITER_NODE_TYPE && node->type == f->tag_union.tag_type;
}

// Puts the node of field `f` of `parent`'s record into slot `n`.
void node_place(ObjectIterNode* n, ObjectIterNode* parent, const TypeField* f) {
  // The slot may still hold the previous sibling, so each member is set again. Offsets count from
  // the start of the parent's record, for union payloads too.
  n->parent = parent;
  n->val = static_cast<char*>(parent->val) + f->offset;
  n->i = 0;
  n->status = OBJECT_ITER_NODE_BEGIN;
  switch (f->tag) {
    case TYPE_FIELD_ITEM:
      n->tag = OBJECT_ITER_NODE_TYPE;
      n->type = f->item.type;
      break;
    case TYPE_FIELD_ARRAY:
      n->tag = OBJECT_ITER_NODE_ARRAY;
      n->field = f;
      break;
    case TYPE_FIELD_ENUM_MAP:
      n->tag = OBJECT_ITER_NODE_ENUM_MAP;
      n->field = f;
      break;
    case TYPE_FIELD_TAG_UNION:
      n->tag = OBJECT_ITER_NODE_TYPE;
      n->type = f->tag_union.tag_type;
      break;
    // The predicate is not asked here; object_iter_next does that before it places the field.
    case TYPE_FIELD_CONDITION:
      n->tag = OBJECT_ITER_NODE_TYPE;
      n->type = f->condition.type;
      break;
    default:
      assert(false && "placeholder fields have no node");
      break;
  }
}

// Returns the new top slot with its old contents, which the caller must overwrite. The root takes
// one of the 16 slots, leaving 15 levels below it. With asserts compiled out a full stack gives
// null, which object_iter_next passes on.
ObjectIterNode* node_push(ObjectIter* iter) {
  assert(iter->depth < OBJECT_ITER_DEPTH_MAX && "descriptor nests deeper than the walk allows");
  if (iter->depth >= OBJECT_ITER_DEPTH_MAX) return nullptr;
  return &iter->nodes[iter->depth++];
}

}  // namespace

ObjectIterNode* object_iter_begin(ObjectIter* iter, const void* object, const Type* type) {
  std::memset(iter, 0, sizeof *iter);
  iter->depth = 1;
  ObjectIterNode* root = &iter->nodes[0];
  root->parent = nullptr;
  root->val = const_cast<void*>(object);
  root->tag = OBJECT_ITER_NODE_TYPE;
  root->type = type;
  root->i = 0;
  root->status = OBJECT_ITER_NODE_BEGIN;
  return root;
}

// For a record with an item a and an array b of two numbers, the nodes after the root are a, b
// BEGIN, b[0], b[1], b END, root END, then null. A node that is a leaf or already at END skips the
// descent and advances inside its parent.
ObjectIterNode* object_iter_next(ObjectIter* iter) {
  if (iter->depth == 0) return nullptr;
  ObjectIterNode* top = &iter->nodes[iter->depth - 1];
  if (top->status == OBJECT_ITER_NODE_BEGIN) {
    if (top->tag == OBJECT_ITER_NODE_TYPE && top->type->tag == TYPE_COMPOSITE) {
      ObjectIterNode* child = node_push(iter);
      if (!child) return nullptr;
      node_place(child, top, &top->type->composite.fields[0]);
      return child;
    }
    if (top->tag == OBJECT_ITER_NODE_ARRAY) {
      top->i = 0;
      // The count word lies in the enclosing record, hence top->parent. An empty array turns to
      // END in its own slot without a child, so it still comes twice.
      if (object_get_field_array_num(top->parent->val, top->field) == 0) {
        top->status = OBJECT_ITER_NODE_END;
        return top;
      }
      ObjectIterNode* child = node_push(iter);
      if (!child) return nullptr;
      *child = {top, top->val, OBJECT_ITER_NODE_TYPE, {top->field->array.items_type}, 0, OBJECT_ITER_NODE_BEGIN};
      return child;
    }
    if (top->tag == OBJECT_ITER_NODE_ENUM_MAP) {
      // No test for an empty map is needed, because a valid enumeration has at least one value.
      top->i = 0;
      ObjectIterNode* child = node_push(iter);
      if (!child) return nullptr;
      *child = {top, top->val, OBJECT_ITER_NODE_TYPE, {top->field->enum_map.val_type}, 0, OBJECT_ITER_NODE_BEGIN};
      return child;
    }
  }

  // The top node is finished: advance inside its parent.
  ObjectIterNode* parent = top->parent;
  if (!parent) {
    // Depth 0 marks the end, so further calls keep returning null.
    iter->depth = 0;
    return nullptr;
  }
  if (parent->tag == OBJECT_ITER_NODE_TYPE) {
    const TypeComposite& c = parent->type->composite;
    const TypeField* f = &c.fields[parent->i];
    // The tag's node was the union's first half. Its payload replaces it while parent->i stays on
    // the union field, which lets the name lookup find the payload's name. The tag indexes
    // tag_fields as it stands, so whoever checks or fills it must do so at the tag's node, before
    // the next step.
    if (f->tag == TYPE_FIELD_TAG_UNION && is_tag_node(top, f)) {
      const TypeField* payload = &f->tag_union.tag_fields[read_tag(top->val)];
      if (payload->tag != TYPE_FIELD_PLACEHOLDER) {
        node_place(top, parent, payload);
        return top;
      }
    }
    for (;;) {
      // Reached when the current field is complete, including a union's payload. Popping the child
      // makes the parent the top again, so a message given at its END carries the parent's path.
      if (++parent->i >= c.fields_num) {
        parent->status = OBJECT_ITER_NODE_END;
        --iter->depth;
        return parent;
      }
      f = &c.fields[parent->i];
      // The predicate runs when the walk gets here, so it sees values stored in earlier fields
      // during this same walk.
      if (f->tag == TYPE_FIELD_CONDITION && !f->condition.is_exist(parent->val)) continue;
      node_place(top, parent, f);
      return top;
    }
  }
  uint32_t count;
  size_t step;
  if (parent->tag == OBJECT_ITER_NODE_ARRAY) {
    // The count is read again at each step, so a count stored after the array's BEGIN is the one
    // followed. It must not exceed the array's slots.
    count = object_get_field_array_num(parent->parent->val, parent->field);
    step = parent->field->array.items_type->size;
  } else {
    count = parent->field->enum_map.enum_type->enumeration.vals_num;
    step = parent->field->enum_map.val_type->size;
  }
  if (++parent->i >= count) {
    parent->status = OBJECT_ITER_NODE_END;
    --iter->depth;
    return parent;
  }
  // The items share one type, so tag and type stay. Index and status must be reset, since a
  // composite item leaves its slot at END and would otherwise not be entered again.
  top->val = static_cast<char*>(parent->val) + parent->i * step;
  top->i = 0;
  top->status = OBJECT_ITER_NODE_BEGIN;
  return top;
}

const char* object_iter_node_get_field_name(const ObjectIterNode* node, const ObjectIterNode* parent) {
  const TypeField* f = &parent->type->composite.fields[parent->i];
  if (f->tag == TYPE_FIELD_TAG_UNION && !is_tag_node(node, f)) {
    // The tag is read from the record again, because the payload node has taken over the tag's
    // slot.
    int32_t t = read_tag(static_cast<const char*>(parent->val) + f->offset);
    return f->tag_union.tag_fields[t].name;
  }
  return f->name;
}

int snprintf_object_iter(char* str, uint32_t n, const ObjectIter* iter) {
  if (iter->depth <= 1) return snprintf(str, n, ".");
  if (n) str[0] = '\0';
  uint32_t pos = 0;
  // Each node except the top contributes the step to its child. A root composite, an array rules
  // at item 2 and its field port give ".rules", "[2]" and ".port".
  for (uint32_t k = 0; k + 1 < iter->depth; ++k) {
    const ObjectIterNode* node = &iter->nodes[k];
    char* at = str + pos;
    uint32_t room = n - pos;
    int r;
    if (node->tag == OBJECT_ITER_NODE_ARRAY)
      r = snprintf(at, room, "[%u]", node->i);
    else if (node->tag == OBJECT_ITER_NODE_ENUM_MAP)
      r = snprintf(at, room, ".%s", field_enum_map_get_key_name(node->field, node->i));
    else
      r = snprintf(at, room, ".%s", object_iter_node_get_field_name(&iter->nodes[k + 1], node));
    if (r < 0) return static_cast<int>(pos);
    // For that path and n = 8, ".rules" takes 6 characters and "[2]" needs 3 with 2 bytes of room
    // left, so the result is 9. A result of n or more tells the caller that the text was cut.
    if (static_cast<uint32_t>(r) >= room) return static_cast<int>(pos) + r;
    pos += static_cast<uint32_t>(r);
  }
  return static_cast<int>(pos);
}

int snprintf_with_object_iter_prefix(char* str, uint32_t n, const ObjectIter* iter, const char* format, ...) {
  int len = snprintf_object_iter(str, n, iter);
  if (len < 0 || static_cast<uint32_t>(len) >= n) return len;
  va_list ap;
  va_start(ap, format);
  // Writing starts on the path's NUL. The result counts the whole message even when it was cut, as
  // snprintf does.
  int r = vsnprintf(str + len, n - len, format, ap);
  va_end(ap);
  return r < 0 ? len : len + r;
}

// --- Built-in custom types --------------------------------------------------------------

bool ifname_is_valid_with_error(const char* ifname, char* error_str, uint32_t n) {
  // A length of 16 means that no NUL was found in the buffer. The length tests come before strcmp,
  // which needs a terminated string.
  size_t len = strnlen(ifname, sizeof(IfName));
  if (len == 0) {
    snprintf(error_str, n, "expected not empty string");
    return false;
  }
  if (len >= sizeof(IfName)) {
    snprintf(error_str, n, "too long string");
    return false;
  }
  if (std::strcmp(ifname, ".") == 0 || std::strcmp(ifname, "..") == 0) {
    snprintf(error_str, n, "invalid ifname \"%s\"", ifname);
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    char c = ifname[i];
    if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      // The position counts from 0: "eth:1" reports ':' with id 3.
      snprintf(error_str, n, "invalid char '%c', id %u", c, static_cast<unsigned>(i));
      return false;
    }
  }
  return true;
}

namespace {

// Message buffer of the built-in handlers (the texts are short; they are cut like the
// constraint texts).
constexpr uint32_t kMsgSize = 64;

uint32_t load_u32(const void* p) { return object_value_load<uint32_t>(p); }
uint16_t load_u16(const void* p) { return object_value_load<uint16_t>(p); }

// What a built-in type does for each operation of the walk; reflect_with dispatches to it.
// The text parts (print, equal, check and read messages) follow the path as " <message>".
struct BuiltinOps {
  int (*print)(const void* v, char* str, uint32_t n);
  bool (*check)(const void* v, char* msg, uint32_t n);  // nullptr: every value is valid
  bool (*equal)(const void* x, const void* y, char* msg, uint32_t n);
  JSON* (*to_json)(const void* v);
  // Fills v only when it succeeds (0).
  int (*from_json)(void* v, const JSON* json, char* msg, uint32_t n);
};

void reflect_with(const BuiltinOps& ops, ObjectOp op, void* context) {
  // The buffer starts uninitialized and is read only after a failure, so each check, equal and
  // from_json entry must write a message whenever it reports one.
  char msg[kMsgSize];
  switch (op) {
    case OBJECT_OP_SNPRINTF: {
      auto* c = static_cast<SnprintfContext*>(context);
      // Printed values go to the caller's buffer as they are, without the path.
      c->ret = ops.print(c->object, c->str, c->n);
      break;
    }
    case OBJECT_OP_IS_VALID: {
      auto* c = static_cast<IsValidWithErrorContext*>(context);
      c->s = !ops.check || ops.check(c->object, msg, sizeof msg);
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s", msg);
      break;
    }
    case OBJECT_OP_IS_EQUAL: {
      auto* c = static_cast<IsEqualWithErrorContext*>(context);
      c->s = ops.equal(c->x, c->y, msg, sizeof msg);
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s", msg);
      break;
    }
    case OBJECT_OP_TO_JSON: {
      auto* c = static_cast<ToJSONContext*>(context);
      c->json = ops.to_json(c->object);
      break;
    }
    case OBJECT_OP_FROM_JSON: {
      auto* c = static_cast<FromJSONContext*>(context);
      c->ret = ops.from_json(c->object, c->json, msg, sizeof msg);
      if (c->ret != 0) {
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s", msg);
        c->ret = -1;
      }
      break;
    }
  }
}

// The from-JSON step of a type whose value one of the JSON scalar readers fills.
template <typename T, int (*read)(T*, const JSON*, char*, size_t)>
int scalar_from_json(void* object, const JSON* json, char* msg, uint32_t n) {
  // The reader fills an aligned local first. The object may lie unaligned in its record, and it
  // stays unchanged when reading fails.
  T v;
  if (read(&v, json, msg, n) != 0) return -1;
  std::memcpy(object, &v, sizeof v);
  return 0;
}

// The text lives in the caller's buffer, so a message with two addresses needs two buffers. The
// address stays in network order, as inet_ntop expects.
const char* ip_str(const void* p, char (&buf)[INET_ADDRSTRLEN]) {
  struct in_addr a;
  std::memcpy(&a.s_addr, p, sizeof a.s_addr);
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Serves as the precision for "%.*s", so a name without a NUL is printed up to 16 bytes and no
// further.
int ifname_len(const char* s) { return static_cast<int>(strnlen(s, sizeof(IfName))); }

// The value is read as a byte, since loading a bool that holds something other than 0 or 1 is
// undefined. Bytes 1 and 2 both print "true" but compare as different, with "1 != 2".
const BuiltinOps k_bool_ops = {
    [](const void* v, char* str, uint32_t n) {
      return snprintf(str, n, "%s", *static_cast<const uint8_t*>(v) ? "true" : "false");
    },
    nullptr,
    [](const void* px, const void* py, char* msg, uint32_t n) {
      uint8_t x = *static_cast<const uint8_t*>(px), y = *static_cast<const uint8_t*>(py);
      if (x == y) return true;
      snprintf(msg, n, "%u != %u", x, y);
      return false;
    },
    [](const void* v) { return bool_to_json(*static_cast<const uint8_t*>(v) != 0); },
    [](void* v, const JSON* json, char* msg, uint32_t n) {
      if (!json_is_bool(json)) {
        snprintf(msg, n, "expected JSON bool");
        return -1;
      }
      *static_cast<bool*>(v) = json_bool_get(json);
      return 0;
    },
};

const BuiltinOps k_in_addr_ops = {
    [](const void* v, char* str, uint32_t n) {
      char a[INET_ADDRSTRLEN];
      return snprintf(str, n, "inet_addr(\"%s\")", ip_str(v, a));
    },
    nullptr,
    [](const void* x, const void* y, char* msg, uint32_t n) {
      if (load_u32(x) == load_u32(y)) return true;
      char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
      snprintf(msg, n, "%s != %s", ip_str(x, a), ip_str(y, b));
      return false;
    },
    [](const void* v) { return ip_to_json(load_u32(v)); },
    scalar_from_json<in_addr_t, ip_from_json_with_error>,
};

// Values are compared in network order and converted for text alone, so a stored htons(80) prints
// as "htons(80)". The JSON functions receive the port as stored.
const BuiltinOps k_in_port_ops = {
    [](const void* v, char* str, uint32_t n) { return snprintf(str, n, "htons(%u)", ntohs(load_u16(v))); },
    nullptr,
    [](const void* px, const void* py, char* msg, uint32_t n) {
      uint16_t x = load_u16(px), y = load_u16(py);
      if (x == y) return true;
      snprintf(msg, n, "%u != %u", ntohs(x), ntohs(y));
      return false;
    },
    [](const void* v) { return port_to_json(load_u16(v)); },
    scalar_from_json<in_port_t, port_from_json_with_error>,
};

const BuiltinOps k_ifname_ops = {
    [](const void* v, char* str, uint32_t n) {
      const char* s = static_cast<const char*>(v);
      return snprintf(str, n, "\"%.*s\"", ifname_len(s), s);
    },
    [](const void* v, char* msg, uint32_t n) { return ifname_is_valid_with_error(static_cast<const char*>(v), msg, n); },
    [](const void* px, const void* py, char* msg, uint32_t n) {
      const char* x = static_cast<const char*>(px);
      const char* y = static_cast<const char*>(py);
      // The comparison stops at the NUL, so leftover bytes behind it do not make two names differ.
      if (std::strncmp(x, y, sizeof(IfName)) == 0) return true;
      snprintf(msg, n, "\"%.*s\" != \"%.*s\" ", ifname_len(x), x, ifname_len(y), y);
      return false;
    },
    [](const void* v) {
      // The extra byte ends the string even when the name fills all 16 bytes.
      char s[sizeof(IfName) + 1] = {};
      std::memcpy(s, v, sizeof(IfName));
      return str_to_json(s);
    },
    [](void* v, const JSON* json, char* msg, uint32_t n) {
      const char* s = json_string_get(json);
      if (!s) {
        snprintf(msg, n, "expected JSON string");
        return -1;
      }
      // Must come before the copy: it limits the text to 15 characters, so the copy fits and the
      // cleared rest ends the name. "eth0" leaves 12 zero bytes behind it.
      if (!ifname_is_valid_with_error(s, msg, n)) return -1;
      std::memset(v, 0, sizeof(IfName));
      std::memcpy(v, s, std::strlen(s));
      return 0;
    },
};

}  // namespace

void g_type__Bool_reflect(ObjectOp op, void* context) { reflect_with(k_bool_ops, op, context); }
void g_type_in_addr_t_reflect(ObjectOp op, void* context) { reflect_with(k_in_addr_ops, op, context); }
void g_type_in_port_t_reflect(ObjectOp op, void* context) { reflect_with(k_in_port_ops, op, context); }
void g_type_IfName_reflect(ObjectOp op, void* context) { reflect_with(k_ifname_ops, op, context); }

// The size must match what the handler reads and writes, because the walk steps through arrays and
// maps by it.
const Type g_type__Bool = TYPE_UNKNOWN_DEF(sizeof(bool), g_type__Bool_reflect);
const Type g_type_in_addr_t = TYPE_UNKNOWN_DEF(sizeof(in_addr_t), g_type_in_addr_t_reflect);
const Type g_type_in_port_t = TYPE_UNKNOWN_DEF(sizeof(in_port_t), g_type_in_port_t_reflect);
const Type g_type_IfName = TYPE_UNKNOWN_DEF(sizeof(IfName), g_type_IfName_reflect);
const Type g_type_dev_id_t = TYPE_U16_DEF(1, 65535);
