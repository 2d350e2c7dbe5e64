// Web login tokens (module zujwt): JSON Web Tokens signed with HMAC-SHA-256 ("HS256").
// Access token claims, in this order: "username", "exp" (issue + 7200 s), "iss";
// refresh token: "exp" (issue + 86400 s), "iss".  The kinds are told apart by "username":
// ParseToken takes only access tokens, RefreshToken only refresh tokens in its second place.
//
//   zujwt::Init(settings.jwt_key);   // at start: empty keeps the default key and warns
//   auto t = zujwt::GenToken("qelvo");            // t.access, t.refresh, t.err
//   auto c = zujwt::ParseToken(token);            // c.claims.Username, c.err
//   auto n = zujwt::RefreshToken(access, refresh);
//
// Parsing refuses every "alg" but HS256 (also "none"), compares signatures in constant
// time and requires "exp" (a number within the 64-bit range of seconds); segments must be
// canonical base64url (no padding, zero trailing bits).  An expired token gives an error
// of kind zu::ErrKind::Expired.  Error texts never contain the key or a token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zucore/error.h"

namespace zujwt {

inline constexpr const char* kDefaultKey = "kobra.tintle.dune";
inline constexpr const char* kIssuer = "vor-router";
inline constexpr int64_t kAccessLifetime = 7200;
inline constexpr int64_t kRefreshLifetime = 86400;

// Sets the signing key; an empty text keeps the default and logs a warning that the
// built-in key is in force.  Call once at start.
void Init(std::string key);
void SetSigningKey(std::string key);
bool KeyIsDefault();

// The clock (Unix seconds) used for issuing and checking; nullptr restores the real one.
void SetClock(std::function<int64_t()> now);

struct MyClaims {
  std::string Username;
  int64_t Exp = 0;
  std::string Iss;
};

struct TokenPair {
  std::string access;
  std::string refresh;
  zu::Error err;
};

struct Parsed {
  MyClaims claims;  // whatever was decoded, also on failure
  zu::Error err;
};

TokenPair GenToken(std::string_view username);
Parsed ParseToken(std::string_view token);
TokenPair RefreshToken(std::string_view access, std::string_view refresh);

// Signs arbitrary claims (a JSON object text) with HS256 under the current key.  For
// tests and tools that need tokens of other shapes.
std::string SignRaw(std::string_view header_json, std::string_view claims_json);

}  // namespace zujwt
