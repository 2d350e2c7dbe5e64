/*
 * Checks zuprov against files below a temporary root: a record dropped as provision.json.new moves
 * into provision.json, and a bad drop must leave the stored record alone. A second test feeds good
 * and bad texts to the two character checks.
 */
#include <gtest/gtest.h>

#include "tempfix/temp_fixture.h"
#include "zuprov/zuprov.h"

namespace {

TEST(Zuprov, TakeStoresANewRecordOnceAndReadsTheStoredOneAfter) {
  vortest::TempRoot root;
  zuprov::SetPath(root.Path("etc/vor/provision.json"));
  zuprov::Record r;
  bool fresh = true;
  // Neither a drop nor a stored record exists yet.
  EXPECT_TRUE(zuprov::Take(r, fresh).Is(zu::ErrKind::NotFound));

  // The null in fileSha256 must come back as an empty text, so two entries stay two.
  root.Write("etc/vor/provision.json.new",
             R"({"mqttAddr":"cloud:8883","mqttKey":"k","area":"eu","role":"device","fileSha256":["a",null],"fileContent":["b"]})");
  ASSERT_FALSE(zuprov::Take(r, fresh));
  EXPECT_TRUE(fresh);
  EXPECT_EQ(r.mqttAddr, "cloud:8883");
  EXPECT_EQ(r.fileSha256, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(root.Exists("etc/vor/provision.json.new"));
  EXPECT_EQ(root.Mode("etc/vor/provision.json"), 0600u);
  std::string digest = zuprov::StoredDigest();
  EXPECT_EQ(digest.size(), 64u);

  // The drop is gone by now, so this call has only the stored record to read.
  ASSERT_FALSE(zuprov::Take(r, fresh));
  EXPECT_FALSE(fresh);
  EXPECT_EQ(r.area, "eu");

  // A drop that does not parse is reported and left; the stored record stays.
  root.Write("etc/vor/provision.json.new", R"({"mqttKey": 12345})");
  zu::Error e = zuprov::Take(r, fresh);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("\"mqttKey\" is not a text"), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("12345"), std::string::npos);  // the secret's value is never quoted
  EXPECT_TRUE(root.Exists("etc/vor/provision.json.new"));
  EXPECT_EQ(zuprov::StoredDigest(), digest);
}

TEST(Zuprov, NamesAndWords) {
  for (const char* ok : {"eu", "EU-west_2", "7"}) EXPECT_TRUE(zuprov::IsName(ok)) << ok;
  // The empty text fails as a name but passes as a word below.
  for (const char* bad : {"", "eu/x", "a b", "a+", "#", "é", "a\n"}) EXPECT_FALSE(zuprov::IsName(bad)) << bad;
  EXPECT_TRUE(zuprov::IsWord("host.example:8883"));
  EXPECT_TRUE(zuprov::IsWord(""));
  for (const char* bad : {"a b", "a\tb", "a\nb", "a\x7f"}) EXPECT_FALSE(zuprov::IsWord(bad)) << bad;
}

}  // namespace
