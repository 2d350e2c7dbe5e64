// Power and log tables of GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11D) and generator 2.
#pragma once

#include <array>
#include <cstdint>

using GF2p8 = uint8_t;

namespace gf2p8_detail {

constexpr GF2p8 double_byte(GF2p8 b) {
  return static_cast<GF2p8>((b << 1) ^ ((b & 0x80) ? 0x1D : 0x00));
}

constexpr std::array<GF2p8, 384> make_power_table() {
  std::array<GF2p8, 384> t{};
  GF2p8 v = 1;
  for (int i = 0; i < 255; i++) {
    t[i] = v;
    v = double_byte(v);
  }
  for (int i = 255; i < 384; i++) t[i] = t[i - 255];
  return t;
}

constexpr std::array<uint32_t, 256> make_log_table() {
  std::array<uint32_t, 256> t{};
  GF2p8 v = 1;
  for (uint32_t e = 0; e < 255; e++) {
    t[v] = e;
    v = double_byte(v);
  }
  t[0] = 0;
  return t;
}

}  // namespace gf2p8_detail

// Entry i = 2^(i mod 255); the 129 entries past 254 repeat the start so that an exponent of
// at most 254 plus a bit position of at most 7 needs no reduction.
inline constexpr std::array<GF2p8, 384> g_GF2p8_power_table = gf2p8_detail::make_power_table();

// Entry s = the exponent e (0 to 254) with 2^e = s; entries 0 and 1 both hold 0.
inline constexpr std::array<uint32_t, 256> g_GF2p8_log_x_table = gf2p8_detail::make_log_table();
