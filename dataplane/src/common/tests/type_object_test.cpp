// The descriptor walk and the generic operations, on a record that uses every field kind:
// items, an array, an enumeration map, a tagged union with an array payload and a
// placeholder, a condition, and the built-in custom types.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Object.h"
#include "common/Type.h"
#include "common/json.h"

namespace {

// The values start at 0 without gaps because they also index Rec::levels.
enum Color : int32_t { COLOR_RED = 0, COLOR_GREEN = 1 };
enum Op : int32_t { OP_ALLOW = 0, OP_DENY = 1, OP_NONE = 2 };

struct Inner {
  uint32_t a;
  char name[8];
};

// Several members depend on a neighbour: items on items_num, the union on op, and extra on
// has_extra. The neighbour decides which bytes the walk visits, and so what is validated, compared
// and written.
struct Rec {
  dev_id_t id;
  bool flag;
  Color color;
  Inner inner;
  Inner items[3];
  // Number of used slots in items, 0 to 3. Slots from this index on are ignored by every generic
  // operation, and JSON has no key for the count: it follows from the array's length.
  uint32_t items_num;
  // One slot per Color value, indexed by it, so unlike items there is no count.
  uint16_t levels[2];
  Op op;
  // Both payloads share the same storage, so writing deny_ids overwrites allow_ids and the same
  // holds for their counts. Set op together with the payload, since op alone tells which one is
  // meant.
  union {
    struct {
      dev_id_t allow_ids[4];
      uint32_t allow_ids_num;
    };
    struct {
      dev_id_t deny_ids[4];
      uint32_t deny_ids_num;
    };
  };
  bool has_extra;
  uint32_t extra;
  in_addr_t ip;
  in_port_t port;
  IfName ifname;
};

const TypeEnumVal k_color_vals[] = {{COLOR_RED, "RED"}, {COLOR_GREEN, "GREEN"}};
// The prefix and the short names are kept apart because both forms are used: the text dump prints
// COLOR_RED, while JSON and paths use just RED.
const Type g_type_Color = TYPE_ENUMERATION_DEF("COLOR_", k_color_vals);
const TypeEnumVal k_op_vals[] = {{OP_ALLOW, "ALLOW"}, {OP_DENY, "DENY"}, {OP_NONE, "NONE"}};
const Type g_type_Op = TYPE_ENUMERATION_DEF("OP_", k_op_vals);

// A rule on the record as a whole, on top of the field ranges: 7 lies within [0, 100] for .a, so
// only this function can refuse it. On failure it must fill error_str, which the caller puts
// behind the path of the record.
bool inner_constraint(const void* object, char* error_str, uint32_t n) {
  auto* in = static_cast<const Inner*>(object);
  if (in->a != 7) return true;
  snprintf(error_str, n, "expected .a %u to differ from seven, which this record never accepts at all", in->a);
  return false;
}

const Type k_u32_0_100 = TYPE_U32_DEF(0, 100);
// The bounds count the terminating NUL, so 2 to 8 means 1 to 7 characters. An empty string
// measures 1, and a buffer without any NUL measures 9, one more than its size; both are refused.
const Type k_str_2_8 = TYPE_STR_DEF(8, 2, 8);
const TypeField k_inner_fields[] = {
    TYPE_FIELD_ITEM_DEF(Inner, a, &k_u32_0_100),
    TYPE_FIELD_ITEM_DEF(Inner, name, &k_str_2_8),
};
const Type g_type_Inner = TYPE_COMPOSITE_DEF(Inner, k_inner_fields, inner_constraint);

// Gets the whole record, not the field, because the answer lies in a neighbour. When reading JSON,
// that neighbour must already be filled in, so has_extra has to come before extra in the field
// table.
bool has_extra(const void* record) { return static_cast<const Rec*>(record)->has_extra; }

const Type k_u16_0_100 = TYPE_U16_DEF(0, 100);
const Type k_u32_1_10 = TYPE_U32_DEF(1, 10);
// Indexed by the Op value: entry 0 is the payload of OP_ALLOW, entry 1 that of OP_DENY, and the
// placeholder stands for OP_NONE, which has none. Changing the order of the enumeration means
// changing this table too.
const TypeField k_op_fields[] = {
    TYPE_FIELD_ARRAY_DEF(Rec, allow_ids, &g_type_dev_id_t),
    TYPE_FIELD_ARRAY_DEF(Rec, deny_ids, &g_type_dev_id_t),
    TYPE_FIELD_PLACEHOLDER_DEF(),
};
// The order here is the order of the walk, of the dump and of the JSON keys, and it decides which
// of several errors is met first. The expected lists in the tests below follow it.
const TypeField k_rec_fields[] = {
    TYPE_FIELD_ITEM_DEF(Rec, id, &g_type_dev_id_t),
    TYPE_FIELD_ITEM_DEF(Rec, flag, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(Rec, color, &g_type_Color),
    TYPE_FIELD_ITEM_DEF(Rec, inner, &g_type_Inner),
    TYPE_FIELD_ARRAY_DEF(Rec, items, &g_type_Inner),
    TYPE_FIELD_ENUM_MAP_DEF(Rec, levels, &g_type_Color, &k_u16_0_100),
    TYPE_FIELD_TAG_UNION_DEF(Rec, op, &g_type_Op, k_op_fields),
    TYPE_FIELD_ITEM_DEF(Rec, has_extra, &g_type__Bool),
    TYPE_FIELD_CONDITION_DEF(Rec, extra, has_extra, &k_u32_1_10),
    TYPE_FIELD_ITEM_DEF(Rec, ip, &g_type_in_addr_t),
    TYPE_FIELD_ITEM_DEF(Rec, port, &g_type_in_port_t),
    TYPE_FIELD_ITEM_DEF(Rec, ifname, &g_type_IfName),
};
// A composite must name a constraint; type_fields_not_constraint says that there is none, whereas
// a null pointer makes the descriptor invalid.
const Type g_type_Rec = TYPE_COMPOSITE_DEF(Rec, k_rec_fields, type_fields_not_constraint);

Rec sample() {
  Rec r;
  // Zeroing first gives the unused item slot, the ends of the strings and extra known values. The
  // validation case that only sets has_extra relies on it: it expects ".extra out of range u32 0".
  std::memset(&r, 0, sizeof r);
  r.id = 4;
  r.flag = true;
  r.color = COLOR_GREEN;
  r.inner = {1, "in"};
  r.items[0] = {2, "i0"};
  r.items[1] = {3, "i1"};
  r.items_num = 2;
  r.levels[0] = 10;
  r.levels[1] = 20;
  r.op = OP_ALLOW;
  r.allow_ids[0] = 5;
  r.allow_ids[1] = 6;
  r.allow_ids_num = 2;
  r.has_extra = false;
  r.ip = inet_addr("10.0.0.1");
  r.port = htons(8888);
  std::strcpy(r.ifname, "eth0");
  return r;
}

// The same record as sample(), which the round trip test compares in both directions. A change to
// one needs the same change to the other.
const char* k_sample_json = R"({
  "id": 4, "flag": true, "color": "GREEN", "inner": {"a": 1, "name": "in"},
  "items": [{"a": 2, "name": "i0"}, {"a": 3, "name": "i1"}],
  "levels": {"RED": 10, "GREEN": 20}, "op": "ALLOW", "allow_ids": [5, 6],
  "has_extra": false, "ip": "10.0.0.1", "port": 8888, "ifname": "eth0"})";

std::string path_of(const ObjectIter& iter) {
  char buf[128];
  snprintf_object_iter(buf, sizeof buf, &iter);
  return buf;
}

// The walk as a list of "path:B" / "path:E" entries.
std::vector<std::string> walk(const Rec& r) {
  std::vector<std::string> out;
  ObjectIter iter;
  // A leaf yields a single BEGIN, while composites, arrays and maps yield BEGIN and later END. The
  // path is taken from the iterator's current position, so it has to be built before the next
  // step.
  for (ObjectIterNode* n = object_iter_begin(&iter, &r, &g_type_Rec); n; n = object_iter_next(&iter))
    out.push_back(path_of(iter) + (n->status == OBJECT_ITER_NODE_BEGIN ? ":B" : ":E"));
  return out;
}

TEST(TypeDescriptors, WellFormedness) {
  EXPECT_TRUE(type_is_valid(&g_type_Rec));
  EXPECT_TRUE(type_is_valid(&g_type_dev_id_t));
  EXPECT_TRUE(type_is_valid(&g_type_IfName));
  EXPECT_FALSE(type_is_valid(nullptr));

  // The condition is the first field here, so no earlier field exists that it could depend on.
  const TypeField cond_first[] = {TYPE_FIELD_CONDITION_DEF(Rec, extra, has_extra, &k_u32_1_10)};
  const Type bad_cond = TYPE_COMPOSITE_DEF(Rec, cond_first, type_fields_not_constraint);
  EXPECT_FALSE(type_is_valid(&bad_cond));
  // A placeholder has a meaning only as the payload of a tag; among ordinary fields it makes the
  // composite invalid.
  const TypeField placeholder[] = {TYPE_FIELD_ITEM_DEF(Rec, id, &g_type_dev_id_t), TYPE_FIELD_PLACEHOLDER_DEF()};
  const Type bad_ph = TYPE_COMPOSITE_DEF(Rec, placeholder, type_fields_not_constraint);
  EXPECT_FALSE(type_is_valid(&bad_ph));
  const Type no_constraint = TYPE_COMPOSITE_DEF(Rec, k_rec_fields, nullptr);
  EXPECT_FALSE(type_is_valid(&no_constraint));
  const Type min_above_max = TYPE_U32_DEF(5, 4);
  EXPECT_FALSE(type_is_valid(&min_above_max));
  // Works on a copy, because k_u32_0_100 is shared by the other descriptors.
  Type zero_size = k_u32_0_100;
  zero_size.size = 0;
  EXPECT_FALSE(type_is_valid(&zero_size));
  // There are three entries for the three Op values, so the number of payloads is right and the
  // condition used as a payload is what gets refused.
  const TypeField bad_union_payload[] = {
      TYPE_FIELD_ARRAY_DEF(Rec, allow_ids, &g_type_dev_id_t),
      TYPE_FIELD_CONDITION_DEF(Rec, extra, has_extra, &k_u32_1_10),
      TYPE_FIELD_PLACEHOLDER_DEF(),
  };
  const TypeField u[] = {TYPE_FIELD_TAG_UNION_DEF(Rec, op, &g_type_Op, bad_union_payload)};
  EXPECT_FALSE(type_field_is_valid(&u[0]));
  // The positions of a map are named by its key type, so that must be an enumeration; a number
  // type has no names to offer.
  const TypeField map_of_number[] = {TYPE_FIELD_ENUM_MAP_DEF(Rec, levels, &k_u16_0_100, &k_u16_0_100)};
  EXPECT_FALSE(type_field_is_valid(&map_of_number[0]));
}

TEST(ObjectIter, WalkOrderAndPaths) {
  Rec r = sample();
  // After .op:B the walk goes straight to .allow_ids: the payload sits beside the tag in the path,
  // not below it. The absent .extra leaves no trace between .has_extra and .ip.
  std::vector<std::string> expect = {
      ".:B",          ".id:B",          ".flag:B",        ".color:B",     ".inner:B",       ".inner.a:B",
      ".inner.name:B", ".inner:E",      ".items:B",       ".items[0]:B",  ".items[0].a:B",  ".items[0].name:B",
      ".items[0]:E",  ".items[1]:B",    ".items[1].a:B",  ".items[1].name:B", ".items[1]:E", ".items:E",
      ".levels:B",    ".levels.RED:B",  ".levels.GREEN:B", ".levels:E",   ".op:B",          ".allow_ids:B",
      ".allow_ids[0]:B", ".allow_ids[1]:B", ".allow_ids:E", ".has_extra:B", ".ip:B",         ".port:B",
      ".ifname:B",    ".:E",
  };
  EXPECT_EQ(walk(r), expect);

  // Empty array: BEGIN then END, no items; placeholder tag: only the tag node; a condition
  // that holds appears.
  r.items_num = 0;
  r.op = OP_NONE;
  r.has_extra = true;
  r.extra = 3;
  auto w = walk(r);
  // The first 8 entries, from .:B to .inner:E, are the same as above and are skipped.
  std::vector<std::string> part(w.begin() + 8, w.end());
  std::vector<std::string> expect2 = {".items:B", ".items:E", ".levels:B", ".levels.RED:B", ".levels.GREEN:B",
                                      ".levels:E", ".op:B", ".has_extra:B", ".extra:B", ".ip:B",
                                      ".port:B", ".ifname:B", ".:E"};
  EXPECT_EQ(part, expect2);
  r.op = OP_DENY;
  // The count must be set after the switch to OP_DENY: it lies where allow_ids_num was, which
  // still holds 2.
  r.deny_ids_num = 0;
  w = walk(r);
  EXPECT_NE(std::find(w.begin(), w.end(), ".deny_ids:E"), w.end());
}

TEST(ObjectIter, PathCutAndPrefix) {
  Rec r = sample();
  ObjectIter iter;
  object_iter_begin(&iter, &r, &g_type_Rec);
  // object_iter_begin stands on entry 0 of the walk, the root, so 11 steps lead to entry 11 of the
  // list above.
  for (int i = 0; i < 11; ++i) object_iter_next(&iter);  // .items[0].name
  char buf[64];
  ASSERT_EQ(snprintf_object_iter(buf, sizeof buf, &iter), 14);
  EXPECT_STREQ(buf, ".items[0].name");
  // Cut inside "[0]": the result counts up to the end of that component.
  char small[8];
  EXPECT_EQ(snprintf_object_iter(small, sizeof small, &iter), 9);
  EXPECT_STREQ(small, ".items[");
  // The result is the path's 14 characters plus the 6 of " bad 5".
  EXPECT_EQ(snprintf_with_object_iter_prefix(buf, sizeof buf, &iter, " bad %d", 5), 20);
  EXPECT_STREQ(buf, ".items[0].name bad 5");
  // Once the path itself is cut, the text after it is neither written nor counted: the result is 9
  // as before, not 9 + 4.
  EXPECT_EQ(snprintf_with_object_iter_prefix(small, sizeof small, &iter, " bad"), 9);
}

TEST(ObjectOps, TextDump) {
  Rec r = sample();
  r.items_num = 1;
  char buf[2048];
  // The dump has the form of a C initializer. Unlike the walk and JSON it also prints the counts,
  // as lines of their own after the arrays, and it shows network order values through inet_addr
  // and htons.
  int len = snprintf_object(buf, sizeof buf, &r, &g_type_Rec);
  const char* expect =
      "(Rec){\n"
      "    .id = 4,\n"
      "    .flag = true,\n"
      "    .color = COLOR_GREEN,\n"
      "    .inner = (Inner){\n"
      "        .a = 1,\n"
      "        .name = \"in\",\n"
      "    },\n"
      "    .items = {\n"
      "        (Inner){\n"
      "            .a = 2,\n"
      "            .name = \"i0\",\n"
      "        },\n"
      "    },\n"
      "    .items_num = 1,\n"
      "    .levels = {\n"
      "        [COLOR_RED] = 10,\n"
      "        [COLOR_GREEN] = 20,\n"
      "    },\n"
      "    .op = OP_ALLOW,\n"
      "    .allow_ids = {\n"
      "        5,\n"
      "        6,\n"
      "    },\n"
      "    .allow_ids_num = 2,\n"
      "    .has_extra = false,\n"
      "    .ip = inet_addr(\"10.0.0.1\"),\n"
      "    .port = htons(8888),\n"
      "    .ifname = \"eth0\",\n"
      "}";
  EXPECT_STREQ(buf, expect);
  EXPECT_EQ(len, static_cast<int>(std::strlen(expect)));
  // An empty array still prints its opening and closing brace, followed by the count 0.
  r.items_num = 0;
  snprintf_object(buf, sizeof buf, &r, &g_type_Rec);
  EXPECT_NE(std::strstr(buf, "    },\n    .items_num = 0,\n    .levels = {\n"), nullptr) << buf;
  // Cut: NUL in the last byte, full length reported.
  char small[16];
  // The return value follows snprintf: it is the length the whole text needs, here that of buf,
  // while only 15 characters and the NUL fit.
  EXPECT_EQ(snprintf_object(small, sizeof small, &r, &g_type_Rec), static_cast<int>(std::strlen(buf)));
  EXPECT_EQ(std::string(small), std::string(buf, 15));
}

TEST(ObjectOps, ValidationMessages) {
  struct {
    void (*edit)(Rec&);
    const char* msg;
  } cases[] = {
      {[](Rec& r) { r.id = 0; }, ".id out of range u16 0, [1, 65535]"},
      {[](Rec& r) { r.color = static_cast<Color>(2); }, ".color out of range enum 2, [0, 1]"},
      {[](Rec& r) { r.items[1].a = 101; }, ".items[1].a out of range u32 101, [0, 100]"},
      {[](Rec& r) { r.items[1].name[0] = '\0'; }, ".items[1].name out of range buf_size 1, [2, 8]"},
      {[](Rec& r) { std::memset(r.inner.name, 'x', 8); }, ".inner.name out of range buf_size 9, [2, 8]"},
      {[](Rec& r) { r.levels[1] = 200; }, ".levels.GREEN out of range u16 200, [0, 100]"},
      {[](Rec& r) { r.allow_ids[1] = 0; }, ".allow_ids[1] out of range u16 0, [1, 65535]"},
      {[](Rec& r) { r.items_num = 4; }, ".items out of range items_num 4 > 3"},
      {[](Rec& r) { r.has_extra = true; }, ".extra out of range u32 0, [1, 10]"},
      {[](Rec& r) { std::strcpy(r.ifname, "eth0:1"); }, ".ifname invalid char ':', id 4"},
      // The constraint's text is cut at 63 characters.
      {[](Rec& r) { r.items[0].a = 7; },
       ".items[0] expected .a 7 to differ from seven, which this record never acc"},
  };
  for (auto& c : cases) {
    // Every case starts from a fresh record that is first shown to be valid, so the one edit alone
    // explains the error.
    Rec r = sample();
    EXPECT_TRUE(object_is_valid(&r, &g_type_Rec));
    c.edit(r);
    char err[256] = "";
    EXPECT_FALSE(object_is_valid_with_error(&r, &g_type_Rec, err, sizeof err));
    EXPECT_STREQ(err, c.msg);
    EXPECT_FALSE(object_is_valid(&r, &g_type_Rec));
  }
  // Without the condition the value is not looked at.
  Rec r = sample();
  // 999 is far outside [1, 10], but has_extra is false in the sample, so the walk never reaches
  // the field.
  r.extra = 999;
  EXPECT_TRUE(object_is_valid(&r, &g_type_Rec));
}

TEST(ObjectOps, ComparisonMessages) {
  struct {
    void (*edit)(Rec&);
    const char* msg;
  } cases[] = {
      {[](Rec& r) { r.id = 9; }, ".id 4 != 9"},
      {[](Rec& r) { r.flag = false; }, ".flag 1 != 0"},
      {[](Rec& r) { r.items_num = 1; }, ".items array items_num 2 != 1"},
      {[](Rec& r) { std::strcpy(r.items[1].name, "zz"); }, ".items[1].name \"i1\" != \"zz\" "},
      {[](Rec& r) { r.op = OP_DENY; }, ".op 0 != 1"},
      {[](Rec& r) { r.ip = inet_addr("10.0.0.2"); }, ".ip 10.0.0.1 != 10.0.0.2"},
      {[](Rec& r) { r.port = htons(1); }, ".port 8888 != 1"},
      {[](Rec& r) { std::strcpy(r.ifname, "eth1"); }, ".ifname \"eth0\" != \"eth1\" "},
  };
  // x stays the left side throughout, so each message reads as the sample's value, then the edited
  // one. Flags and enumerations appear as plain numbers, such as ".op 0 != 1", and strings are
  // followed by a blank.
  Rec x = sample();
  for (auto& c : cases) {
    Rec y = sample();
    EXPECT_TRUE(object_is_equal(&x, &y, &g_type_Rec));
    c.edit(y);
    char err[128] = "";
    // The first difference in walk order ends the comparison. For op this is the tag, so two
    // different payloads are never compared with each other; for arrays the counts are compared
    // before any item.
    EXPECT_FALSE(object_is_equal_with_error(&x, &y, &g_type_Rec, err, sizeof err));
    EXPECT_STREQ(err, c.msg);
  }
  // Values outside the walk (a third item slot, the condition while absent) do not count.
  Rec y = sample();
  // Slot 2 is unused because items_num is 2.
  y.items[2].a = 50;
  y.extra = 5;
  EXPECT_TRUE(object_is_equal(&x, &y, &g_type_Rec));
}

TEST(ObjectOps, ReadingMessages) {
  struct {
    const char* json;  // members replacing those of the sample
    const char* msg;
  } cases[] = {
      {R"({"id": 0})", ".id out of range 0, [1, 65535]"},
      {R"({"id": "4"})", ".id expected JSON number"},
      {R"({"id": -1})", ".id overflow -1"},
      {R"({"flag": 1})", ".flag expected JSON bool"},
      {R"({"color": "green"})", ".color invalid val short name \"green\""},
      {R"({"color": 1})", ".color expected JSON string"},
      {R"({"inner": []})", ".inner expected JSON object"},
      {R"({"inner": {"a": 1}})", ".inner.name missing"},
      {R"({"inner": {"a": 1, "name": ""}})", ".inner.name out of range buf_size 1, [2, 8]"},
      {R"({"inner": {"a": 1, "name": "12345678"}})", ".inner.name out of range buf_size 9, [2, 8]"},
      {R"({"inner": {"a": 7, "name": "in"}})",
       ".inner expected .a 7 to differ from seven, which this record never acc"},
      {R"({"items": {}})", ".items expected JSON array"},
      {R"({"items": [{}, {}, {}, {}]})", ".items out of range items_num 4 > 3"},
      {R"({"items": [{"a": 1, "name": "ok"}, 5]})", ".items[1] expected JSON object"},
      {R"({"levels": {"RED": 1}})", ".levels.GREEN missing"},
      {R"({"levels": [1, 2]})", ".levels expected JSON object"},
      {R"({"op": "DENY"})", ".deny_ids missing"},
      {R"({"allow_ids": [1, 70000]})", ".allow_ids[1] overflow 70000"},
      {R"({"has_extra": true})", ".extra missing"},
      {R"({"has_extra": true, "extra": 11})", ".extra out of range 11, [1, 10]"},
      {R"({"ip": "1.2.3"})", ".ip format error: \"1.2.3\""},
      {R"({"port": 65536})", ".port overflow 65536"},
      {R"({"ifname": "eth0:1"})", ".ifname invalid char ':', id 4"},
      {R"({"ifname": "0123456789abcdef"})", ".ifname too long string"},
      {R"({"ifname": ""})", ".ifname expected not empty string"},
      {R"({"ifname": ".."})", ".ifname invalid ifname \"..\""},
      {R"({"ifname": "a b"})", ".ifname invalid char ' ', id 1"},
      {R"({"ifname": 3})", ".ifname expected JSON string"},
  };
  for (auto& c : cases) {
    JSONPtr doc(json_parse(k_sample_json));
    JSONPtr edit(json_parse(c.json));
    ASSERT_TRUE(doc && edit) << c.json;
    // Replaces whole top-level members, so {"inner": {"a": 1}} loses the sample's name and is
    // reported as missing it. The loop runs over edit and changes only doc, which keeps the
    // iterator valid.
    for (auto it = json_object_iter_begin(edit.get()); it.val; it = json_object_iter_next(it)) {
      json_delete(json_object_remove(doc.get(), it.key));
      // The value still belongs to edit, which frees it at the end of the round, so doc needs a
      // copy of its own.
      json_object_add(doc.get(), it.key, json_copy_new(it.val));
    }
    Rec r;
    std::memset(&r, 0, sizeof r);
    char err[256] = "";
    // A number must first fit the C type and then the range: for the 16 bit id, -1 is an overflow
    // but 0 is out of range. An array's length is checked before its items, so four empty objects
    // report items_num 4 and not a missing .a.
    EXPECT_EQ(object_from_json_with_error(&r, &g_type_Rec, doc.get(), err, sizeof err), -1) << c.json;
    EXPECT_STREQ(err, c.msg) << c.json;
  }
  Rec r;
  char err[64];
  JSONPtr arr(json_parse("[]"));
  // The root has the path ".", which is why the message starts with a lone dot.
  EXPECT_EQ(object_from_json_with_error(&r, &g_type_Rec, arr.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, ". expected JSON object");
  // An over-long array leaves the count word unwritten.
  JSONPtr doc(json_parse(k_sample_json));
  json_delete(json_object_remove(doc.get(), "items"));
  json_object_add(doc.get(), "items", json_parse("[{}, {}, {}, {}]"));
  // 77 is no possible count, so finding it afterwards proves that the word was not written.
  r.items_num = 77;
  EXPECT_EQ(object_from_json(&r, &g_type_Rec, doc.get()), -1);
  EXPECT_EQ(r.items_num, 77u);
}

TEST(ObjectOps, ReadingIsLenientOnKeysStrictOnNames) {
  JSONPtr doc(json_parse(k_sample_json));
  JSON* items = json_object_remove(doc.get(), "items");
  // Keys are matched without regard to case, unlike enumeration names, where "green" was refused
  // above. The array removed from doc is handed back to it under the new key, so it is not freed
  // in between.
  json_object_add(doc.get(), "ITEMS", items);
  json_object_add(doc.get(), "unknown_key", str_to_json("ignored"));
  Rec r;
  std::memset(&r, 0, sizeof r);
  char err[128] = "";
  ASSERT_EQ(object_from_json_with_error(&r, &g_type_Rec, doc.get(), err, sizeof err), 0) << err;
  Rec s = sample();
  EXPECT_TRUE(object_is_equal_with_error(&r, &s, &g_type_Rec, err, sizeof err)) << err;
  // 2.5 rounds to 3, -0.4 to 0.
  JSONPtr d2(json_parse(k_sample_json));
  json_number_set(json_object_get(json_object_get(d2.get(), "inner"), "a"), 2.5);
  ASSERT_EQ(object_from_json(&r, &g_type_Rec, d2.get()), 0);
  EXPECT_EQ(r.inner.a, 3u);
  // Rounding comes before the range check; otherwise this negative value would be an overflow for
  // an unsigned field, as -1 is.
  json_number_set(json_object_get(json_object_get(d2.get(), "inner"), "a"), -0.4);
  ASSERT_EQ(object_from_json(&r, &g_type_Rec, d2.get()), 0);
  EXPECT_EQ(r.inner.a, 0u);
}

TEST(ObjectOps, ToJsonRoundTrip) {
  // The variants cover each kind of tag: 0 is the plain sample, 1 has the other payload, an empty
  // array and the condition holding at its upper bound of 10, and 2 has a tag without payload.
  for (int variant = 0; variant < 3; ++variant) {
    Rec r = sample();
    if (variant == 1) {
      r.op = OP_DENY;
      r.deny_ids_num = 1;
      r.deny_ids[0] = 9;
      r.has_extra = true;
      r.extra = 10;
      r.items_num = 0;
    } else if (variant == 2) {
      r.op = OP_NONE;
    }
    JSONPtr j(object_to_json(&r, &g_type_Rec));
    ASSERT_TRUE(j);
    Rec back;
    // A non-zero fill shows that reading sets every walked field, counts included, instead of
    // leaning on a zeroed target. Bytes outside the walk keep 0xab, which the comparison ignores.
    std::memset(&back, 0xab, sizeof back);
    char err[128] = "";
    ASSERT_EQ(object_from_json_with_error(&back, &g_type_Rec, j.get(), err, sizeof err), 0) << err;
    EXPECT_TRUE(object_is_equal_with_error(&r, &back, &g_type_Rec, err, sizeof err)) << err;
    if (variant == 0) {
      JSONPtr expect(json_parse(k_sample_json));
      EXPECT_TRUE(json_is_equal(j.get(), expect.get()));
      // Keys in descriptor order.
      std::string keys;
      // The order of the keys is collected and checked on its own.
      for (auto it = json_object_iter_begin(j.get()); it.val; it = json_object_iter_next(it))
        keys += std::string(it.key) + ",";
      EXPECT_EQ(keys, "id,flag,color,inner,items,levels,op,allow_ids,has_extra,ip,port,ifname,");
    }
    if (variant == 2) {
      EXPECT_EQ(json_object_get(j.get(), "allow_ids"), nullptr);
    }
  }
}

TEST(ObjectOps, LoneValues) {
  EXPECT_STREQ(enum_val_to_str(1, &g_type_Color), "GREEN");
  EXPECT_TRUE(enum_val_is_valid(1, &g_type_Color));
  EXPECT_FALSE(enum_val_is_valid(2, &g_type_Color));
  EXPECT_FALSE(enum_val_is_valid(-1, &g_type_Color));
  // For a number type the inclusive range takes the place of the list of names, so the same call
  // serves both.
  EXPECT_TRUE(enum_val_is_valid(10, &k_u32_1_10));
  EXPECT_FALSE(enum_val_is_valid(11, &k_u32_1_10));
  EXPECT_FALSE(enum_val_is_valid(0, &g_type_dev_id_t));
  EXPECT_TRUE(enum_val_is_valid(1, &g_type__Bool));
  // A composite has no single value, so any number is refused.
  EXPECT_FALSE(enum_val_is_valid(0, &g_type_Inner));
  JSONPtr j(enum_val_to_json(0, &g_type_Color));
  EXPECT_STREQ(json_string_get(j.get()), "RED");
  // The JSON kind follows the type: a name for an enumeration, a number for an integer and a bool
  // for _Bool.
  JSONPtr k(enum_val_to_json(7, &k_u32_1_10));
  EXPECT_EQ(json_number_get(k.get()), 7.0);
  JSONPtr b(enum_val_to_json(1, &g_type__Bool));
  EXPECT_TRUE(json_bool_get(b.get()));
}

TEST(ObjectOps, RepairAddsOnlyWhatIsMissing) {
  Rec def = sample();
  // The default carries extra so that the repair has a value to add for it.
  def.has_extra = true;
  def.extra = 5;
  // allow_ids is not listed: the payload is completed through its tag op, and only if the
  // document's tag equals the default's.
  const char* all[] = {"id", "flag", "color", "inner", "items", "levels", "op", "has_extra", "extra", "ip", "port",
                       "ifname"};
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Missing keys come from the default, present ones stay (even when wrong).
      {R"({"id": "wrong", "inner": {"a": 50}})",
       R"({"id": "wrong", "inner": {"a": 50, "name": "in"}, "flag": true, "color": "GREEN",
           "items": [{"a": 2, "name": "i0"}, {"a": 3, "name": "i1"}], "levels": {"RED": 10, "GREEN": 20},
           "op": "ALLOW", "allow_ids": [5, 6], "has_extra": true, "extra": 5, "ip": "10.0.0.1", "port": 8888,
           "ifname": "eth0"})"},
      // A present array is never completed; a map gets its missing positions; another tag
      // adds nothing of the default's payload.
      {R"({"items": [{"a": 1}], "levels": {"GREEN": 1}, "op": "DENY", "has_extra": false})",
       R"({"items": [{"a": 1}], "levels": {"GREEN": 1, "RED": 10}, "op": "DENY", "has_extra": false,
           "id": 4, "flag": true, "color": "GREEN", "inner": {"a": 1, "name": "in"}, "extra": 5,
           "ip": "10.0.0.1", "port": 8888, "ifname": "eth0"})"},
      // The same tag as the default completes its payload.
      {R"({"op": "ALLOW", "levels": 3})",
       R"({"op": "ALLOW", "levels": 3, "allow_ids": [5, 6], "id": 4, "flag": true, "color": "GREEN",
           "inner": {"a": 1, "name": "in"}, "items": [{"a": 2, "name": "i0"}, {"a": 3, "name": "i1"}],
           "has_extra": true, "extra": 5, "ip": "10.0.0.1", "port": 8888, "ifname": "eth0"})"},
  };
  for (auto& c : cases) {
    JSONPtr j(json_parse(c.in));
    JSONPtr expect(json_parse(c.out));
    ASSERT_TRUE(j && expect) << c.in;
    // Works in place and never judges what is there: "wrong" stays as id, and the number 3 stays
    // as levels. Whether extra is added depends on the default's has_extra, not the document's, so
    // the second case gets extra 5 next to "has_extra": false.
    object_json_try_fix_from_fields_default(j.get(), &def, &g_type_Rec, all, std::size(all));
    char buf[4096];
    // The printed text serves only the failure message below.
    json_print(j.get(), buf, sizeof buf);
    EXPECT_TRUE(json_is_equal(j.get(), expect.get())) << c.in << "\n" << buf;
  }
  // Only the named fields, and nothing for a non-object or no names.
  JSONPtr j(json_parse("{}"));
  // The names are given against descriptor order on purpose: the missing keys are added in the
  // order of this list, which gives "portid".
  const char* some[] = {"port", "id"};
  object_json_try_fix_from_fields_default(j.get(), &def, &g_type_Rec, some, 2);
  std::string keys;
  for (auto it = json_object_iter_begin(j.get()); it.val; it = json_object_iter_next(it)) keys += it.key;
  EXPECT_EQ(keys, "portid");
  object_json_try_fix_from_fields_default(j.get(), &def, &g_type_Rec, some, 0);
  JSONPtr arr(json_parse("[]"));
  object_json_try_fix_from_fields_default(arr.get(), &def, &g_type_Rec, some, 2);
  EXPECT_EQ(json_array_length(arr.get()), 0u);
  // A default whose condition does not hold adds no key for it.
  def.has_extra = false;
  JSONPtr k(json_parse("{}"));
  object_json_try_fix_from_fields_default(k.get(), &def, &g_type_Rec, all, std::size(all));
  EXPECT_EQ(json_object_get(k.get(), "extra"), nullptr);
  Rec back;
  // Repairing an empty object with all names gives a complete document, so it can be read back
  // without a missing key.
  EXPECT_EQ(object_from_json(&back, &g_type_Rec, k.get()), 0);
}

TEST(Ifname, Rules) {
  char err[64];
  // 15 characters and the NUL fill the 16 bytes of an interface name; the next name has one
  // character more and no longer fits.
  EXPECT_TRUE(ifname_is_valid_with_error("abcdefghijklmno", err, sizeof err));
  EXPECT_FALSE(ifname_is_valid_with_error("abcdefghijklmnop", err, sizeof err));
  EXPECT_STREQ(err, "too long string");
  EXPECT_FALSE(ifname_is_valid_with_error(".", err, sizeof err));
  EXPECT_STREQ(err, "invalid ifname \".\"");
  EXPECT_FALSE(ifname_is_valid_with_error("a/b", err, sizeof err));
  EXPECT_STREQ(err, "invalid char '/', id 1");
  // Shell metacharacters are accepted, so passing this check does not make a name fit for pasting
  // into a shell line.
  EXPECT_TRUE(ifname_is_valid_with_error("a;rm$(x)`y`", err, sizeof err));
  // A buffer without a NUL in its 16 bytes is too long, not read beyond.
  IfName full;
  std::memset(full, 'a', sizeof full);
  EXPECT_FALSE(ifname_is_valid_with_error(full, err, sizeof err));
  EXPECT_STREQ(err, "too long string");
}

}  // namespace
