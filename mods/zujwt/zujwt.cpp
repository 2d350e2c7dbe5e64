/*
 * Issues and checks HS256 tokens in pairs: a short-lived access token that names the user and a
 * longer-lived refresh token that doesn't. The presence of "username" is what tells the two apart,
 * as both are signed with the same key. Issuing goes through SignRaw; every check goes through
 * verify, whose Expired error means that all but the lifetime was in order, which lets
 * RefreshToken accept an expired access token. The key and the clock are process-wide and can be
 * replaced at run time, so both are copied out under one mutex.
 */
#include "zujwt/zujwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>

#include "zucore/json.h"
#include "zulog/zulog.h"

namespace zujwt {
namespace {

std::mutex g_mu;
std::string g_key = kDefaultKey;
std::function<int64_t()> g_clock;

std::string key() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_key;
}

int64_t now() {
  // The clock is copied under the lock and called outside it, so a clock function may itself use
  // this module without deadlock.
  std::function<int64_t()> c;
  {
    std::lock_guard<std::mutex> g(g_mu);
    c = g_clock;
  }
  if (c) return c();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A character's index is its 6-bit value; the ranges in b64url_decode must follow the same order.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64url without padding (RFC 7515's encoding of every segment).
std::string b64url(std::string_view in) {
  std::string o;
  size_t i = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and spoil the bits of its
  // neighbours.
  auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Three bytes make 24 bits, written as four characters: "Man" becomes "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    o += kB64[v >> 18];
    o += kB64[(v >> 12) & 63];
    o += kB64[(v >> 6) & 63];
    o += kB64[v & 63];
  }
  // One byte left gives two characters with four zero bits at the end: "M" becomes "TQ". Two bytes
  // left give three characters with two zero bits: "Ma" becomes "TWE".
  if (in.size() - i == 1) {
    uint32_t v = at(i) << 16;
    o += kB64[v >> 18];
    o += kB64[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    o += kB64[v >> 18];
    o += kB64[(v >> 12) & 63];
    o += kB64[(v >> 6) & 63];
  }
  return o;
}

// Base64url in its one canonical form (RFC 7515): no padding, and the bits after the last
// whole byte are zero, so every token has exactly one spelling.
bool b64url_decode(std::string_view in, std::string& out) {
  // A single character beyond whole groups of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return false;
    }
    // At most 12 low bits of `acc` are still needed here; older ones are shifted out at the top,
    // which is well defined for an unsigned type.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Two or four bits can be left over. "TQ" leaves 0000 and passes; "TR" would give the same byte
  // but leaves 0001 and is refused.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Returns the raw digest bytes, 32 for SHA-256, not hex; callers encode or compare them as they
// are.
std::string hmac(std::string_view k, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// True when `v` converts to whole Unix seconds without overflow: within [-2^63, 2^63).
bool InSecondsRange(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// The claims of an access token name the user; those of a refresh token do not.
bool is_access(const zu::ojson& claims) {
  auto it = claims.find("username");
  return it != claims.end() && it->is_string();
}

const char kHeader[] = R"({"alg":"HS256","typ":"JWT"})";

zu::Error malformed(std::string_view what) {
  return zu::Error::New(fmt::format("token is malformed: {}", what), zu::ErrKind::Invalid);
}

// Verifies the token and decodes its claims object; checks the time claims last, so an
// error of kind Expired means every other check passed.
zu::Error verify(std::string_view token, zu::ojson& claims) {
  size_t d1 = token.find('.');
  // Without a first dot the second search is skipped, because npos + 1 wraps to 0 and would search
  // from the start.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  std::string header_text, claims_text, sig;
  if (!b64url_decode(token.substr(0, d1), header_text)) return malformed("could not base64 decode header");
  if (!b64url_decode(token.substr(d1 + 1, d2 - d1 - 1), claims_text)) return malformed("could not base64 decode claim");
  if (!b64url_decode(token.substr(d2 + 1), sig)) return malformed("could not base64 decode signature");
  zu::ojson header;
  if (zu::JsonParse(header_text, header) || !header.is_object()) return malformed("could not JSON decode header");
  auto alg = header.find("alg");
  // The algorithm is fixed here and not taken from the token, so a header saying "none" or "HS512"
  // is refused before any signature is computed.
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return zu::Error::New("token is unverifiable: signing method is not HS256", zu::ErrKind::Invalid);
  }
  // The signature covers the encoded header and claims exactly as received, up to but not
  // including the second dot.
  std::string want = hmac(key(), token.substr(0, d2));
  // The sizes must match first, since the comparison reads want.size() bytes from both.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return zu::Error::New("token signature is invalid", zu::ErrKind::Invalid);
  }
  // Claims are parsed only after the signature matched. On an earlier error `claims` stays as the
  // caller passed it, so ParseToken reports no names from an unsigned token.
  if (zu::JsonParse(claims_text, claims) || !claims.is_object()) return malformed("could not JSON decode claim");
  int64_t t = now();
  auto time_claim = [&](const char* name, double& v) -> int {  // 0 absent, 1 present, -1 bad
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return 0;
    if (!it->is_number()) return -1;
    // The value is compared as a double, so 1e300 or 2^63 is caught by the range check before
    // anything converts it to an integer.
    v = it->get<double>();
    return InSecondsRange(v) ? 1 : -1;
  };
  double exp = 0, iat = 0, nbf = 0;
  int has_exp = time_claim("exp", exp), has_iat = time_claim("iat", iat), has_nbf = time_claim("nbf", nbf);
  // A malformed time claim is reported ahead of the time comparisons, so it can't be hidden behind
  // an expiry.
  if (has_exp < 0 || has_iat < 0 || has_nbf < 0) return malformed("could not JSON decode claim");
  if (has_nbf && nbf > static_cast<double>(t)) return zu::Error::New("token is not valid yet", zu::ErrKind::Invalid);
  if (has_iat && iat > static_cast<double>(t)) return zu::Error::New("token used before issued", zu::ErrKind::Invalid);
  if (!has_exp) return zu::Error::New("token is missing required claim: exp", zu::ErrKind::Invalid);
  // The bounds are inclusive: a token with exp 1700007200 still passes at that second and expires
  // at 1700007201.
  if (static_cast<double>(t) > exp) return zu::Error::New("token is expired", zu::ErrKind::Expired);
  return {};
}

}  // namespace

// Takes effect at once for signing and checking; tokens signed with a different earlier key then
// fail the signature check.
void SetSigningKey(std::string k) {
  std::lock_guard<std::mutex> g(g_mu);
  g_key = std::move(k);
}

bool KeyIsDefault() { return key() == kDefaultKey; }

void Init(std::string k) {
  // An empty key leaves the current one in place. The warning looks at the key in force, so it
  // also appears when the given key equals the default.
  if (!k.empty()) SetSigningKey(std::move(k));
  if (KeyIsDefault()) ZLOG_WARN("token signing key is the built-in default; set a key of this device in the settings");
}

// An empty function brings back the system clock.
void SetClock(std::function<int64_t()> c) {
  std::lock_guard<std::mutex> g(g_mu);
  g_clock = std::move(c);
}

// Signs both texts as given, without parsing them; whatever algorithm the header names, the
// signature is HMAC-SHA-256.
std::string SignRaw(std::string_view header_json, std::string_view claims_json) {
  std::string signing = b64url(header_json) + "." + b64url(claims_json);
  return signing + "." + b64url(hmac(key(), signing));
}

TokenPair GenToken(std::string_view username) {
  TokenPair p;
  zu::ojson a;
  // The claims are written in the order they are set here: username, exp, iss.
  a["username"] = std::string(username);
  a["exp"] = now() + kAccessLifetime;
  a["iss"] = kIssuer;
  p.access = SignRaw(kHeader, zu::JsonWrite(a));
  zu::ojson r;
  // No username is set, which marks this as the refresh token. At time 1700000000 it expires at
  // 1700086400, the access token at 1700007200.
  r["exp"] = now() + kRefreshLifetime;
  r["iss"] = kIssuer;
  p.refresh = SignRaw(kHeader, zu::JsonWrite(r));
  return p;
}

Parsed ParseToken(std::string_view token) {
  Parsed p;
  zu::ojson claims;
  p.err = verify(token, claims);
  // A refresh token (no user name) never passes for an access token.
  if ((!p.err || p.err.Is(zu::ErrKind::Expired)) && !is_access(claims)) {
    // Replaces an Expired error too, so an expired refresh token isn't taken for an expired access
    // token, which RefreshToken would accept.
    p.err = zu::Error::New("token is not an access token", zu::ErrKind::Invalid);
  }
  // Also runs for an expired token, so its user name is available to RefreshToken.
  if (claims.is_object()) {
    auto str = [&](const char* k, std::string& out) {
      auto it = claims.find(k);
      if (it != claims.end() && it->is_string()) out = it->get<std::string>();
    };
    str("username", p.claims.Username);
    str("iss", p.claims.Iss);
    auto e = claims.find("exp");
    // The unsigned case comes first because unsigned values count as integers too. One above
    // INT64_MAX leaves Exp unset instead of wrapping to a negative number.
    if (e != claims.end() && e->is_number_unsigned()) {
      if (e->get<uint64_t>() <= uint64_t(INT64_MAX)) p.claims.Exp = static_cast<int64_t>(e->get<uint64_t>());
    } else if (e != claims.end() && e->is_number_integer()) {
      p.claims.Exp = e->get<int64_t>();
    } else if (e != claims.end() && e->is_number() && InSecondsRange(e->get<double>())) {
      // A fractional time loses its fraction: 1700000000.9 becomes 1700000000.
      p.claims.Exp = static_cast<int64_t>(e->get<double>());
    }
  }
  return p;
}

TokenPair RefreshToken(std::string_view access, std::string_view refresh) {
  TokenPair out;
  zu::ojson free_claims;
  // The refresh token gets no leniency: any error, expiry included, ends the renewal before the
  // access token is looked at.
  if (auto e = verify(refresh, free_claims)) {
    out.err = e;
    return out;
  }
  // An access token never stands in for a refresh token (it would renew itself forever).
  if (free_claims.contains("username")) {
    out.err = zu::Error::New("token is not a refresh token", zu::ErrKind::Invalid);
    return out;
  }
  Parsed a = ParseToken(access);
  if (a.err && !a.err.Is(zu::ErrKind::Expired)) {
    out.err = a.err;
    return out;
  }
  // The user comes from the access token, whose signature was verified even if it has expired.
  // Both tokens are issued anew with full lifetimes.
  return GenToken(a.claims.Username);
}

}  // namespace zujwt
