/*
 * Checks the request limiter and the controller's error objects without running a server. The
 * limiter reads its time through a callback that returns a fixture member, so a test moves time by
 * assigning that member and nothing sleeps. Whether a change request passes depends on its method,
 * its URL and the time since the last accepted request with the same pair, so the calls inside a
 * test build on one another and their order matters. The error checks use no clock and compare
 * serialized text byte for byte.
 */
#include <gtest/gtest.h>

#include "controller/errors.h"
#include "middlewares/blocker.h"

namespace vorweb::middlewares {
namespace {

// GoogleTest builds a new fixture for each test, so a test starts with an empty table, mode "all"
// and an interval of 1000 ms. The callback captures this fixture, which outlives the limiter it
// owns.
class BlockerTest : public ::testing::Test {
 protected:
  int64_t now = 1'700'000'000'000;
  ZuBlocker b{"all", 1000};
  void SetUp() override { b.SetClock([this] { return now; }); }
};

TEST_F(BlockerTest, QuietTimeCountsFromTheLastAcceptedRequest) {
  struct Step {
    int64_t at;  // ms after the start
    const char* method;
    const char* url;
    bool pass;
  };
  const Step steps[] = {
      {0, "PUT", "/api/v1/x", true},
      {500, "PUT", "/api/v1/x", false},
      {1000, "PUT", "/api/v1/x", false},        // exactly the interval: refused
      {1001, "PUT", "/api/v1/x", true},         // one more: passes, new record
      {1601, "PUT", "/api/v1/x", false},
      {2002, "PUT", "/api/v1/x", true},         // 1001 after the accepted one, not the refused
      {2002, "PUT", "/api/v1/y", true},         // another path
      {2003, "PUT", "/api/v1/x?info=agg", true},// another query is another key
      {2004, "POST", "/api/v1/x", true},        // another method
      {2005, "GET", "/api/v1/x", true},
      {2005, "GET", "/api/v1/x", true},         // GET is never refused
      {2006, "PUT", "/api/v1/x", false},
  };
  // The rows share one limiter and run in time order, so a row's result depends on the records
  // left by the rows above it.
  for (const auto& s : steps) {
    now = 1'700'000'000'000 + s.at;
    EXPECT_EQ(b.Accept(s.method, s.url), s.pass) << s.at << " " << s.method << " " << s.url;
  }
}

TEST_F(BlockerTest, RefreshTokenEmptiesTheTable) {
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  EXPECT_FALSE(b.Accept("PUT", "/a"));
  // The clock has not moved since the refusal above, so the next PUT can pass only because this
  // request dropped the record.
  EXPECT_TRUE(b.Accept("GET", "/api/v1/auth/refresh_token?refresh_token=t"));
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  EXPECT_TRUE(b.Accept("POST", "/x/refresh_token"));  // any method
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  // The one record is the last PUT: the refresh request before it emptied the table and left no
  // record of itself.
  EXPECT_EQ(b.Size(), 1u);
}

TEST_F(BlockerTest, ModesOffAndOther) {
  b.SetMode("off");
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  // A mode the limiter does not know acts like "off": repeats pass and nothing is stored.
  b.SetMode("record-nothing");
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  EXPECT_TRUE(b.Accept("PUT", "/a"));
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.SetLimitInterval(5), 1000);
}

// A sender that varies the URL cannot grow the table without bound: stale records go.
TEST_F(BlockerTest, TableIsBounded) {
  // The third argument caps the table at 8 records, few enough for the test to fill it.
  ZuBlocker small("all", 1000, 8);
  small.SetClock([this] { return now; });
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(small.Accept("PUT", "/u" + std::to_string(i)));
  EXPECT_EQ(small.Size(), 8u);
  EXPECT_TRUE(small.Accept("PUT", "/new"));  // full of fresh records: passes unrecorded
  EXPECT_EQ(small.Size(), 8u);
  EXPECT_FALSE(small.Accept("PUT", "/u0"));  // the fresh ones still count
  // One ms past the interval makes all eight records stale, so the next request finds room and the
  // size falls from 8 to 1.
  now += 1001;
  EXPECT_TRUE(small.Accept("PUT", "/new"));  // stale records pruned, the new key recorded
  EXPECT_EQ(small.Size(), 1u);
  EXPECT_FALSE(small.Accept("PUT", "/new"));
}

TEST(VorwebErrors, ObjectsAndMessages) {
  using namespace controller;
  struct Case {
    Err e;
    const char* json;
  };
  const Case cases[] = {
      {NewErrParamsInvalid({"a", "b"}), R"({"code":1001,"msg":"invalid params a,b"})"},
      {NewErrParamsInvalid(), R"({"code":1001,"msg":"invalid params "})"},
      {NewErrParamsRepeat({"x"}), R"({"code":1002,"msg":"repeat params x"})"},
      {NewErrParamsUnKnown({""}), R"({"code":1003,"msg":"unknown params "})"},
      {NewErrReqFrequency(), R"({"code":1010,"msg":"request too many times in one second"})"},
      {NewErrNoRoute(), R"({"code":1011,"msg":"no route"})"},
      {NewErrMethodUnknown("DELETE"), R"({"code":1020,"msg":"unknown method DELETE"})"},
      {NewErrUserInexist("Bob"), R"({"code":1030,"msg":"inexist user Bob"})"},
      {NewErrPasswordIncorrect(), R"({"code":1031,"msg":"password incorrect"})"},
      {NewErrPasswordInvalid(), R"({"code":1032,"msg":"invalid password"})"},
      {NewErrTokenInvalid(""), R"({"code":1033,"msg":"invalid token "})"},
      {NewErrTokenRefreshFailed(), R"({"code":1034,"msg":"refresh token failed"})"},
      {NewErrConfigLoadFailed("aggregator"), R"({"code":1050,"msg":"load aggregator config failed"})"},
      {NewErrConfigSaveFailed("p2p"), R"({"code":1051,"msg":"save p2p config failed"})"},
      {NewErrConfigInvalid("network"), R"({"code":1052,"msg":"invalid network config"})"},
      {NewErrCustom("a <b>"), R"({"code":1099,"msg":"a \u003cb\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Json(), c.json);
  // Error() gives the bare message, without the code or the JSON around it.
  EXPECT_EQ(NewErrNoRoute().Error(), "no route");
}

}  // namespace
}  // namespace vorweb::middlewares
