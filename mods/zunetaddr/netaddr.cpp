/*
 * Turns address text into 16 bytes and back, and splits "address/length" into an address and its
 * network. IPv4 goes through a strict parser of its own and is stored behind the mapped prefix, so
 * printing and masking work on one layout; IPv6 is left to inet_pton. ParseCIDR builds on ParseIP
 * and relies on parsed_v4 to choose between 32 and 128 bits.
 */
#include "zunetaddr/netaddr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace zunetaddr {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal numbers 0-255 separated by dots, without leading zeros.
bool parse_v4(std::string_view s, std::array<uint8_t, 4>& out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    // At most three digits are taken, so v stays below 1000. A fourth digit then fails the dot
    // test or the final length test.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + unsigned(s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[part] = uint8_t(v);
  }
  return i == s.size();
}

}  // namespace

bool IP::Is4() const {
  for (size_t i = 0; i < kV4Prefix.size(); ++i)
    if (b[i] != kV4Prefix[i]) return false;
  return true;
}

bool IP::IsUnspecified() const {
  bool zero_tail = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  if (Is4()) return zero_tail;
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

std::string IP::String() const {
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group is not shortened.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, since the loop's own ++i adds the last step.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or directly after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  std::array<uint8_t, 4> v4;
  if (parse_v4(text, v4)) {
    for (size_t i = 0; i < kV4Prefix.size(); ++i) ip.b[i] = kV4Prefix[i];
    for (int i = 0; i < 4; ++i) ip.b[12 + i] = v4[i];
    ip.parsed_v4 = true;
    return ip;
  }
  if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string z(text);
  if (inet_pton(AF_INET6, z.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

bool IsIPv4Literal(std::string_view text) {
  std::array<uint8_t, 4> v4;
  return parse_v4(text, v4);
}

std::string Prefix::NetworkString() const { return network.String() + "/" + std::to_string(len); }

std::optional<Prefix> ParseCIDR(std::string_view text, std::string* err) {
  auto fail = [&]() -> std::optional<Prefix> {
    if (err) *err = "invalid CIDR address: " + std::string(text);
    return std::nullopt;
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return fail();
  std::string_view len = text.substr(slash + 1);
  // Eight digits at most keep n within an int. Leading zeros are allowed, so "024" is 24.
  if (len.empty() || len.size() > 8) return fail();
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    n = n * 10 + (c - '0');
  }
  Prefix p;
  p.bits = ip->parsed_v4 ? 32 : 128;
  if (n > p.bits) return fail();
  p.ip = *ip;
  p.len = n;
  p.network = *ip;
  int host_from = (p.bits == 32 ? 96 : 0) + n;  // first bit of the 128 that is a host bit
  for (int bit = host_from; bit < 128; ++bit) p.network.b[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  return p;
}

}  // namespace zunetaddr
