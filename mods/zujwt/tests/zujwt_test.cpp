#include <gtest/gtest.h>

#include "zucore/cmd.h"
#include "zucore/json.h"
#include "zujwt/zujwt.h"
#include "zulog/zulog.h"

namespace {

int64_t g_now = 1'700'000'000;

struct ZujwtTest : testing::Test {
  void SetUp() override {
    zujwt::SetSigningKey(zujwt::kDefaultKey);
    zujwt::SetClock([] { return g_now; });
  }
  void TearDown() override { zujwt::SetClock(nullptr); }
};

std::string segment(const std::string& tok, int n) {
  size_t a = 0;
  for (int i = 0; i < n; ++i) a = tok.find('.', a) + 1;
  size_t b = tok.find('.', a);
  return tok.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string b64d(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  auto r = zu::Run({"base64", "-d"}, zu::RunOptions{}.Input(s));
  return r.out;
}

// The segment with padding, as a non-canonical encoder writes it.
std::string padded(std::string seg) {
  do {
    seg += '=';
  } while (seg.size() % 4);
  return seg;
}

// The segment with its unused low bits set: the same bytes, spelt another way.
std::string trailing_bits_set(std::string seg) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int unused = seg.size() % 4 == 2 ? 4 : 2;
  size_t v = kAlphabet.find(seg.back());
  seg.back() = kAlphabet[v | ((1u << unused) - 1)];
  return seg;
}

}  // namespace

TEST_F(ZujwtTest, TokensHaveTheClaimOrderAndAStandardSignature) {
  auto p = zujwt::GenToken("qelvo");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(b64d(segment(p.access, 0)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(b64d(segment(p.access, 1)), R"({"username":"qelvo","exp":1700007200,"iss":"vor-router"})");
  EXPECT_EQ(b64d(segment(p.refresh, 1)), R"({"exp":1700086400,"iss":"vor-router"})");
  // The signature as an independent HMAC-SHA-256 implementation computes it.
  std::string signing = segment(p.access, 0) + "." + segment(p.access, 1);
  auto r = zu::Run({"openssl", "dgst", "-sha256", "-hmac", zujwt::kDefaultKey, "-binary"}, zu::RunOptions{}.Input(signing));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(b64d(segment(p.access, 2)), r.out);
}

TEST_F(ZujwtTest, AccessTokenLifetime) {
  auto p = zujwt::GenToken("ann");
  g_now += 7200;
  auto ok = zujwt::ParseToken(p.access);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.claims.Username, "ann");
  g_now += 1;
  auto late = zujwt::ParseToken(p.access);
  EXPECT_TRUE(late.err.Is(zu::ErrKind::Expired));
  EXPECT_EQ(late.claims.Username, "ann");
  g_now -= 7201;
}

TEST_F(ZujwtTest, RefusedTokensTable) {
  auto good = zujwt::GenToken("ann").access;
  std::string claims = segment(good, 1);
  struct Case {
    std::string name, token;
  } cases[] = {
      {"alg none", segment(zujwt::SignRaw(R"({"alg":"none","typ":"JWT"})", "{}"), 0) + "." + claims + "."},
      {"alg HS512", zujwt::SignRaw(R"({"alg":"HS512","typ":"JWT"})", R"({"username":"ann","exp":1800000000})")},
      {"alg missing", zujwt::SignRaw(R"({"typ":"JWT"})", R"({"username":"ann","exp":1800000000})")},
      {"no exp", zujwt::SignRaw(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"ann"})")},
      {"exp text", zujwt::SignRaw(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"ann","exp":"1800000000"})")},
      {"nbf future", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"exp":1800000000,"nbf":1700000001})")},
      {"iat future", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"exp":1800000000,"iat":1700000001})")},
      {"changed claims", segment(good, 0) + "." + segment(zujwt::GenToken("root").access, 1) + "." + segment(good, 2)},
      {"cut signature", good.substr(0, good.size() - 2)},
      {"two segments", segment(good, 0) + "." + claims},
      {"four segments", good + ".x"},
      {"bad base64", "***." + claims + "." + segment(good, 2)},
      {"empty", ""},
      // A refresh token names no user and is no access token.
      {"refresh token", zujwt::GenToken("ann").refresh},
      // Only the canonical base64url spelling: no padding, no stray trailing bits.
      {"padded claims", segment(good, 0) + "." + padded(claims) + "." + segment(good, 2)},
      {"padded signature", segment(good, 0) + "." + claims + "." + padded(segment(good, 2))},
      {"trailing bits", segment(good, 0) + "." + claims + "." + trailing_bits_set(segment(good, 2))},
      // Expiry times beyond the 64-bit seconds range are malformed, never converted.
      {"exp 1e19", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"username":"ann","exp":1e19})")},
      {"exp 2^63", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"username":"ann","exp":9223372036854775808})")},
      {"exp 1e300", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"username":"ann","exp":1e300})")},
      {"exp -1e300", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"username":"ann","exp":-1e300})")},
      {"nbf -1e300", zujwt::SignRaw(R"({"alg":"HS256"})", R"({"username":"ann","exp":1800000000,"nbf":-1e300})")},
  };
  for (const auto& c : cases) {
    auto r = zujwt::ParseToken(c.token);
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.err.Is(zu::ErrKind::Expired)) << c.name;
    EXPECT_EQ(r.err.text().find(zujwt::kDefaultKey), std::string::npos);
  }
  zujwt::SetSigningKey("another key");
  EXPECT_EQ(zujwt::ParseToken(good).err.text(), "token signature is invalid");
}

TEST_F(ZujwtTest, RefreshRules) {
  auto p = zujwt::GenToken("ann");
  // Access token expired for an hour, refresh token fresh: a new pair for the same user.
  g_now += 7200 + 3600;
  auto n = zujwt::RefreshToken(p.access, zujwt::GenToken("x").refresh);
  ASSERT_FALSE(n.err) << n.err.text();
  EXPECT_EQ(zujwt::ParseToken(n.access).claims.Username, "ann");
  // Refresh token older than 86400 s fails even with a valid access token.
  auto fresh = zujwt::GenToken("ann");
  g_now += 86401;
  auto old_refresh = p.refresh;
  auto f = zujwt::RefreshToken(zujwt::GenToken("ann").access, old_refresh);
  EXPECT_TRUE(f.err.Is(zu::ErrKind::Expired));
  EXPECT_TRUE(f.access.empty());
  // Malformed access token with a valid refresh token fails.
  auto valid_refresh = zujwt::GenToken("y").refresh;
  EXPECT_TRUE(zujwt::RefreshToken("not.a.token", valid_refresh).err);
  // Forged (other key) access or refresh tokens fail both ways.
  zujwt::SetSigningKey("other");
  auto forged = zujwt::GenToken("root");
  zujwt::SetSigningKey(zujwt::kDefaultKey);
  EXPECT_EQ(zujwt::RefreshToken(forged.access, valid_refresh).err.text(), "token signature is invalid");
  EXPECT_EQ(zujwt::RefreshToken(zujwt::GenToken("a").access, forged.refresh).err.text(), "token signature is invalid");
  g_now = 1'700'000'000;
}

TEST_F(ZujwtTest, AccessAndRefreshTokensDoNotStandInForEachOther) {
  auto p = zujwt::GenToken("ann");
  EXPECT_FALSE(zujwt::ParseToken(p.access).err);
  EXPECT_EQ(zujwt::ParseToken(p.refresh).err.text(), "token is not an access token");
  // An access token in the refresh place renews nothing, also while both are valid.
  auto self = zujwt::RefreshToken(p.access, p.access);
  EXPECT_EQ(self.err.text(), "token is not a refresh token");
  EXPECT_TRUE(self.access.empty());
  // A refresh token in the access place gives no tokens either.
  auto swapped = zujwt::RefreshToken(p.refresh, p.refresh);
  EXPECT_TRUE(swapped.err);
  EXPECT_TRUE(swapped.access.empty());
  auto n = zujwt::RefreshToken(p.access, p.refresh);
  ASSERT_FALSE(n.err) << n.err.text();
  EXPECT_EQ(zujwt::ParseToken(n.access).claims.Username, "ann");
}

TEST_F(ZujwtTest, InitWarnsWhileTheDefaultKeyIsInForce) {
  std::vector<std::string> log;
  zulog::Logger().SetSink([&](std::string_view l) { log.emplace_back(l); });
  zujwt::Init("");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, 5), "warni");
  EXPECT_EQ(log[0].find(zujwt::kDefaultKey), std::string::npos);
  zujwt::Init("device-key");
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(zujwt::KeyIsDefault());
  zulog::Logger().SetOutputFd(2);
}
