/*
 * Checks JSON parsing, the wrappers around JSON nodes, conversions between JSON and C scalars,
 * file loading and dumping, and stepwise conversion between format versions. Documents are parsed
 * from inline text or built node by node. A JSONPtr owns a root and whatever is attached below it,
 * so pointers from the getters are borrowed, while a removed node passes to the caller. The scalar
 * and file tests also check what a failure leaves behind: the old destination value, an exact
 * message, or the old file. The converter test runs on a toy format whose steps are counted in
 * g_calls, which is reset before the counts are compared.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/FormatConverter.h"
#include "common/json.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;

namespace {

using vortest::TempDir;

TEST(JsonParse, RefusesTrailingGarbageButNotWhiteSpace) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},      {" {\"a\": 1}\n\t ", true}, {"{} x", false}, {"{}{}", false},
      {"[1,2]]", false}, {"1 2", false},             {"", false},     {"{", false},
  };
  for (auto& c : cases) {
    JSONPtr j(json_parse(c.text));
    EXPECT_EQ(j != nullptr, c.ok) << c.text;
  }
  const char with_nul[] = "{}\0{}";
  // The length is 5, two bytes on either side of the NUL, so the NUL does not end the text and
  // what follows it is refused.
  EXPECT_EQ(json_parse_n(with_nul, sizeof with_nul - 1), nullptr);
  // A length of 3 ends the text after "[1]", so the junk behind it is not part of the input.
  JSONPtr ok(json_parse_n("[1] junk", 3));
  EXPECT_TRUE(json_is_array(ok.get()));
}

TEST(JsonWrappers, CaseInsensitiveLookupCaseSensitiveEquality) {
  JSONPtr a(json_parse("{\"port\": 1, \"x\": [1, 2]}"));
  JSONPtr b(json_parse("{\"Port\": 1, \"x\": [1, 2]}"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(json_number_get(json_object_get(a.get(), "Port")), 1.0);
  // The documents differ just in the case of "port", which the lookup above ignores and equality
  // does not.
  EXPECT_FALSE(json_is_equal(a.get(), b.get()));
  JSONPtr c(json_copy_new(a.get()));
  EXPECT_TRUE(json_is_equal(a.get(), c.get()));

  // Removal detaches the node from b, so it has to be deleted separately; b's JSONPtr no longer
  // reaches it.
  JSON* removed = json_object_remove(b.get(), "PORT");
  ASSERT_NE(removed, nullptr);
  json_delete(removed);
  EXPECT_EQ(json_object_get(b.get(), "port"), nullptr);

  EXPECT_FALSE(json_is_object(nullptr));
  EXPECT_FALSE(json_is_bool(json_object_get(a.get(), "x")));
}

TEST(JsonWrappers, ArraysIteratorsAndSetters) {
  JSONPtr o(json_object_new());
  JSON* arr = json_array_new();
  // From here o owns arr; the raw pointer stays usable for filling the array because o holds this
  // same node.
  json_object_add(o.get(), "a", arr);
  json_array_add(arr, u32_to_json(1));
  json_array_add(arr, str_to_json("two"));
  json_array_add(arr, json_bool_new(false));
  json_object_add(o.get(), "b", bool_to_json(true));
  EXPECT_EQ(json_array_length(arr), 3u);
  EXPECT_STREQ(json_string_get(json_array_get(arr, 1)), "two");
  EXPECT_EQ(json_array_get(arr, 3), nullptr);

  JSON* s = json_array_get(arr, 1);
  // The new text is longer than "two", so the string's storage must be able to grow while s stays
  // the same node in the array.
  json_string_set(s, "a much longer replacement text");
  EXPECT_STREQ(json_string_get(s), "a much longer replacement text");
  json_bool_set(json_array_get(arr, 2), true);
  EXPECT_TRUE(json_bool_get(json_array_get(arr, 2)));
  json_number_set(json_array_get(arr, 0), 7.5);
  EXPECT_EQ(json_number_get(json_array_get(arr, 0)), 7.5);
  // A null target is accepted and ignored.
  json_number_set(nullptr, 1);

  JSON* first = json_array_remove(arr, 0);
  EXPECT_EQ(json_number_get(first), 7.5);
  json_delete(first);
  EXPECT_EQ(json_array_length(arr), 2u);

  std::string keys;
  // A null val marks the end, which is also what an empty object gives at once. Keys come in the
  // order they were added.
  for (auto it = json_object_iter_begin(o.get()); it.val; it = json_object_iter_next(it)) keys += it.key;
  EXPECT_EQ(keys, "ab");
  JSONPtr empty(json_object_new());
  auto it = json_object_iter_begin(empty.get());
  EXPECT_EQ(it.key, nullptr);
  EXPECT_EQ(it.val, nullptr);
}

TEST(JsonWrappers, PrintIntoBuffer) {
  JSONPtr j(json_parse("{\"a\":[1]}"));
  char buf[64];
  ASSERT_EQ(json_print(j.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\n\t\"a\":\t[1]\n}");
  char small[4];
  // The text needs 13 characters and a terminator, so 4 bytes are too few; the buffer is then left
  // as an empty string, not a cut text.
  EXPECT_EQ(json_print(j.get(), small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

// Table of number readings: rounding half away from zero, then the overflow and bound tests.
TEST(JsonScalars, NumberReadingMessages) {
  // The u16 flag picks the function under test. 65535.4 rounds down and fits, while 65535.5
  // becomes 65536 and no longer fits 16 bits. A value that does not fit the type is reported as an
  // overflow even where it is also outside [min, max], as with -1.
  struct {
    const char* json;
    bool u16;
    uint32_t min, max;
    int ret;
    uint32_t value;
    const char* msg;
  } cases[] = {
      {"65535.4", true, 0, 65535, 0, 65535, ""},
      {"65535.5", true, 0, 65535, -1, 0, "overflow 65536"},
      {"2.5", false, 0, 10, 0, 3, ""},
      {"-0.4", false, 0, 10, 0, 0, ""},
      {"-1", false, 0, 10, -1, 0, "overflow -1"},
      {"4294967295", false, 0, 4294967295u, 0, 4294967295u, ""},
      {"4294967296", false, 0, 4294967295u, -1, 0, "overflow 4294967296"},
      {"1e300", false, 0, 10, -1, 0, ""},  // message checked by prefix below
      {"\"5\"", false, 0, 10, -1, 0, "expected JSON number"},
      {"11", false, 1, 10, -1, 0, "out of range 11, [1, 10]"},
      {"0", true, 1, 65535, -1, 0, "out of range 0, [1, 65535]"},
  };
  for (auto& c : cases) {
    JSONPtr j(json_parse(c.json));
    ASSERT_TRUE(j) << c.json;
    char err[64] = "untouched";
    // No successful row yields 99, so finding it after a failure shows that nothing was written.
    uint32_t v32 = 99;
    uint16_t v16 = 99;
    int ret = c.u16 ? u16_from_json_with_error(&v16, c.min, c.max, j.get(), err, sizeof err)
                    : u32_from_json_with_error(&v32, c.min, c.max, j.get(), err, sizeof err);
    EXPECT_EQ(ret, c.ret) << c.json;
    if (ret == 0) {
      EXPECT_EQ(c.u16 ? v16 : v32, c.value) << c.json;
    } else {
      EXPECT_EQ(c.u16 ? v16 : v32, 99u) << "destination kept: " << c.json;
      if (*c.msg) {
        EXPECT_STREQ(err, c.msg) << c.json;
      }
    }
  }
  // 1e20 is beyond a 64-bit long (about 9.2e18), so the rounding itself fails and gives its own
  // message instead of an overflow.
  JSONPtr huge(json_parse("1e20"));
  char err[64];
  uint32_t v;
  EXPECT_EQ(u32_from_json_with_error(&v, 0, 10, huge.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, "lround failed: 100000000000000000000.000000, FE_INVALID");
  // Cut to the caller's buffer.
  char tiny[6];
  // The temporary JSONPtr lives until the end of the full expression, so the node is valid during
  // the call. Six bytes hold five characters and the terminator.
  EXPECT_EQ(u32_from_json_with_error(&v, 1, 10, JSONPtr(json_parse("11")).get(), tiny, sizeof tiny), -1);
  EXPECT_STREQ(tiny, "out o");
}

TEST(JsonScalars, AddressesPortsStrings) {
  in_addr_t ip = 0;
  char err[64];
  JSONPtr good(json_parse("\"10.1.2.3\""));
  ASSERT_EQ(ip_from_json_with_error(&ip, good.get(), err, sizeof err), 0);
  // The address is kept in network byte order, as inet_addr returns it.
  EXPECT_EQ(ip, inet_addr("10.1.2.3"));
  JSONPtr back(ip_to_json(ip));
  EXPECT_STREQ(json_string_get(back.get()), "10.1.2.3");
  // Exactly four decimal parts up to 255 are accepted; a leading zero is refused because inet_addr
  // and similar parsers read it as octal.
  for (const char* bad : {"\"1.2.3\"", "\"1.2.3.4.5\"", "\"01.2.3.4\"", "\"a.b.c.d\"", "\"256.1.1.1\""}) {
    JSONPtr j(json_parse(bad));
    in_addr_t keep = 77;
    EXPECT_EQ(ip_from_json_with_error(&keep, j.get(), err, sizeof err), -1) << bad;
    EXPECT_EQ(keep, 77u);
    // Strips the JSON quotes, since the message puts its own around the text: the 7 characters of
    // the first case become the 5 of 1.2.3.
    std::string text(bad + 1, std::strlen(bad) - 2);
    EXPECT_EQ(std::string(err), "format error: \"" + text + "\"");
  }
  JSONPtr num(json_parse("5"));
  EXPECT_EQ(ip_from_json_with_error(&ip, num.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, "expected JSON string");

  in_port_t port = 0;
  JSONPtr p(json_parse("8888"));
  ASSERT_EQ(port_from_json_with_error(&port, p.get(), err, sizeof err), 0);
  // The port is stored in network byte order, and port_to_json turns it back to the plain number.
  EXPECT_EQ(port, htons(8888));
  JSONPtr pj(port_to_json(port));
  EXPECT_EQ(json_number_get(pj.get()), 8888.0);
  JSONPtr big(json_parse("65536"));
  EXPECT_EQ(port_from_json_with_error(&port, big.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, "overflow 65536");

  char s[8] = "xxxxxxx";
  JSONPtr str(json_parse("\"abc\""));
  EXPECT_EQ(str_from_json(s, 7, str.get()), 0);
  EXPECT_STREQ(s, "abc");
  char keep[4] = "zz";
  // A node of the wrong type fails before the destination is touched.
  EXPECT_EQ(str_from_json(keep, 3, num.get()), -1);
  EXPECT_STREQ(keep, "zz");
}

TEST(JsonFiles, ParseLimitIsOneMiBMinusOne) {
  TempDir t;
  // A JSON string padded to the exact size: ["xxxx...x"]
  auto doc = [](size_t total) { return "[\"" + std::string(total - 4, 'x') + "\"]"; };
  // The brackets and quotes take 4 characters, so doc returns exactly the size asked for. This is
  // the largest file accepted; one byte more is refused.
  vortest::WriteText(t / "fits.json", doc(JSON_FILE_BUF_SIZE - 1));
  vortest::WriteText(t / "over.json", doc(JSON_FILE_BUF_SIZE));
  JSONPtr fits(json_parse_from_file((t / "fits.json").c_str()));
  EXPECT_TRUE(json_is_array(fits.get()));
  EXPECT_EQ(json_parse_from_file((t / "over.json").c_str()), nullptr);
  EXPECT_EQ(json_parse_from_file((t / "missing.json").c_str()), nullptr);
  vortest::WriteText(t / "garbage.json", "{\"a\": 1} trailing");
  EXPECT_EQ(json_parse_from_file((t / "garbage.json").c_str()), nullptr);
}

TEST(JsonFiles, DumpReplacesAtomicallyAndKeepsMode) {
  TempDir t;
  // Nothing here creates sub, so the first dump has to make the directory itself.
  fs::path p = t / "sub/vorbond.json";
  JSONPtr j(json_parse("{\"dev_id\": 2}"));
  ASSERT_EQ(json_dump_to_file(j.get(), p.c_str()), 0);
  EXPECT_EQ(vortest::ReadText(p), "{\n\t\"dev_id\":\t2\n}");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // 0600 differs from the 0644 of a new file, so the next dump shows whether the mode is taken
  // from the file being replaced.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  JSONPtr j2(json_parse("{\"dev_id\": 3}"));
  ASSERT_EQ(json_dump_to_file(j2.get(), p.c_str()), 0);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  JSONPtr back(json_parse_from_file(p.c_str()));
  EXPECT_TRUE(json_is_equal(back.get(), j2.get()));

  if (::geteuid() == 0) {  // the owner is kept too (needs the right to give files away)
    // User and group get different numbers, so swapping them would show.
    ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
    ASSERT_EQ(json_dump_to_file(j2.get(), p.c_str()), 0);
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // A text too large for the 1 MiB buffer fails and leaves the old file whole.
  JSONPtr big(json_array_new());
  // The y characters alone fill the whole buffer, before the quotes and brackets are added.
  json_array_add(big.get(), str_to_json(std::string(JSON_FILE_BUF_SIZE, 'y').c_str()));
  EXPECT_EQ(json_dump_to_file(big.get(), p.c_str()), -1);
  EXPECT_EQ(vortest::ReadText(p), "{\n\t\"dev_id\":\t3\n}");
  // A write that cannot happen (the directory is not writable as a file path) also keeps it.
  EXPECT_EQ(json_dump_to_file(j.get(), (p.string() + "/x").c_str()), -1);
  EXPECT_EQ(vortest::ReadText(p), "{\n\t\"dev_id\":\t3\n}");
  size_t leftovers = 0;
  // Counts whatever is in the directory besides the target, so a temporary file left by a dump,
  // failed or not, is found.
  for (auto& e : fs::directory_iterator(p.parent_path())) leftovers += e.path() != p;
  EXPECT_EQ(leftovers, 0u);
}

// A toy format: version v is {"v": v}; upgrade/downgrade step "v", failing at 5.
int g_calls = 0;
bool toy_is_format(const JSON* j, uint32_t ver) {
  const JSON* v = json_object_get(j, "v");
  return json_is_number(v) && json_number_get(v) == ver;
}
// The call is counted before it can fail, and a failing step leaves the document as it was. With d
// = -1 the unsigned sum wraps to the right value: 4 becomes 3.
int toy_step(JSON* j, uint32_t ver, int d) {
  ++g_calls;
  if (ver + d == 5) return -1;
  json_number_set(json_object_get(j, "v"), ver + d);
  return 0;
}
int toy_up(JSON* j, uint32_t ver) { return toy_step(j, ver, 1); }
int toy_down(JSON* j, uint32_t ver) { return toy_step(j, ver, -1); }

TEST(FormatConverter, StepsAndFailures) {
  FormatConverter c{0, 4, toy_is_format, toy_up, toy_down};
  EXPECT_TRUE(format_converter_is_valid(&c));
  FormatConverter bad = c;
  bad.ver_min = 5;
  EXPECT_FALSE(format_converter_is_valid(&bad));
  bad = c;
  bad.downgrade = nullptr;
  EXPECT_FALSE(format_converter_is_valid(&bad));
  EXPECT_FALSE(format_converter_is_valid(nullptr));

  JSONPtr j(json_parse("{\"v\": 1}"));
  g_calls = 0;
  // Equal versions succeed without calling a step.
  EXPECT_EQ(format_converter_convert(&c, j.get(), 1, 1), 0);
  EXPECT_EQ(g_calls, 0);
  // The start version is found through toy_is_format, then 1 goes to 2, 3 and 4 in three calls.
  EXPECT_EQ(format_converter_convert_max(&c, j.get()), 0);
  EXPECT_EQ(json_number_get(json_object_get(j.get(), "v")), 4.0);
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(format_converter_convert(&c, j.get(), 4, 0), 0);
  EXPECT_EQ(json_number_get(json_object_get(j.get(), "v")), 0.0);
  // The failing step keeps the steps already made.
  json_number_set(json_object_get(j.get(), "v"), 3);
  // The step from 3 to 4 succeeds and the one from 4 to 5 fails, so the document stays at 4 and is
  // not rolled back.
  EXPECT_EQ(format_converter_convert(&c, j.get(), 3, 6), -1);
  EXPECT_EQ(json_number_get(json_object_get(j.get(), "v")), 4.0);

  JSONPtr other(json_parse("{\"v\": \"x\"}"));
  JSONPtr copy(json_copy_new(other.get()));
  // A string matches no version from 0 to 4, so the conversion fails before any step changes the
  // document.
  EXPECT_EQ(format_converter_convert_max(&c, other.get()), -1);
  EXPECT_TRUE(json_is_equal(other.get(), copy.get()));
}

}  // namespace
