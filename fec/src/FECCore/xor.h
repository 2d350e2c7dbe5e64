// Byte-wise XOR of arrays, 16 bytes per step, then 8, then single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// X = Y xor Z over N bytes (X may equal Y or Z).
inline void xor_array(uint8_t* X, const uint8_t* Y, const uint8_t* Z, size_t N) {
  size_t i = 0;
  for (; i + 16 <= N; i += 16) {
    uint64_t a[2], b[2];
    std::memcpy(a, Y + i, 16);
    std::memcpy(b, Z + i, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    std::memcpy(X + i, a, 16);
  }
  for (; i + 8 <= N; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, Y + i, 8);
    std::memcpy(&b, Z + i, 8);
    a ^= b;
    std::memcpy(X + i, &a, 8);
  }
  for (; i < N; i++) X[i] = static_cast<uint8_t>(Y[i] ^ Z[i]);
}

// X = X xor Y over N bytes.
inline void xor_eq_array(uint8_t* X, const uint8_t* Y, size_t N) { xor_array(X, X, Y, N); }
