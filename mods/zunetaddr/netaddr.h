// IP address and CIDR text parsing with the rules the management side's checks share:
// dotted-quad IPv4 (no leading zeros, no shorthand forms), IPv6 text (no zone), and
// "address/length" prefixes whose address may carry host bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zunetaddr {

// One address, kept as 16 bytes; IPv4 addresses are kept in their IPv4-mapped form.
struct IP {
  std::array<uint8_t, 16> b{};
  // True when the text was an IPv4 literal (four dotted numbers).
  bool parsed_v4 = false;

  // The 4 bytes of an IPv4 or IPv4-mapped address.
  bool Is4() const;
  bool IsUnspecified() const;
  // Dotted quad for IPv4 and IPv4-mapped addresses, else the shortest IPv6 text
  // (lower-case digits, longest run of two or more zero groups as "::").
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// Parses an IPv4 or IPv6 address literal; none for anything else (names, zones, prefixes).
std::optional<IP> ParseIP(std::string_view text);

// True when the text is a dotted-quad IPv4 literal.
bool IsIPv4Literal(std::string_view text);

// A parsed "address/length" text.
struct Prefix {
  IP ip;        // the address as written (host bits kept)
  IP network;   // the address with the host bits cleared
  int len = 0;  // prefix length
  int bits = 0; // 32 for an IPv4 literal, else 128

  // The network in "address/length" form.
  std::string NetworkString() const;
};

// Parses "address/length" (length in decimal, at most the address's bit count).  On
// failure gives none and, when `err` is given, "invalid CIDR address: <text>".
std::optional<Prefix> ParseCIDR(std::string_view text, std::string* err = nullptr);

}  // namespace zunetaddr
