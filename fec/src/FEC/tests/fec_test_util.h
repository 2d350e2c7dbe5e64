// Group buffers for the FEC tests: commons, parities and outputs of one group, with the
// task pointed at them.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "FEC/FEC.h"
#include "FECCore/GF2p8.h"
#include "FECCore/xor.h"
#include "FECCore/FECCore.h"

namespace fectest {

// Random bytes, 8 per draw of a 64-bit mix seeded from rng.
inline void fill_random(std::vector<uint8_t>& v, std::mt19937& rng) {
  uint64_t x = (static_cast<uint64_t>(rng()) << 32) | rng();
  for (size_t i = 0; i < v.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last copy is clipped to the vector: 15 bytes take 8, then 7.
    std::memcpy(v.data() + i, &z, std::min<size_t>(8, v.size() - i));
  }
}

// Owns the buffers, while task only holds raw pointers into them. A copied Group has its own
// vectors, but its task keeps the old pointers until encode or prepare_decode sets them again.
struct Group {
  uint32_t c, e, len;
  std::vector<std::vector<uint8_t>> commons, parities, outs;
  FECTask task{};

  Group(FECAlg alg, uint32_t c_, uint32_t e_, uint32_t len_, std::mt19937& rng)
      : c(c_), e(e_), len(len_), commons(c_, std::vector<uint8_t>(len_)),
        parities(e_, std::vector<uint8_t>(len_)), outs(c_, std::vector<uint8_t>(len_)) {
    for (auto& v : commons) fill_random(v, rng);
    task.alg = alg;
    task.common_num = c;
    task.encode_num = e;
    task.len = len;
  }
  // Without k the public fec_encode runs, which uses the kernels from gf_kernels().
  void encode(const vorfec::GfKernels* k = nullptr) {
    task.type = FEC_TASK_ENCODE;
    for (uint32_t i = 0; i < c; i++) task.common_matrix[i] = commons[i].data();
    for (uint32_t j = 0; j < e; j++) task.encode_matrix[j] = parities[j].data();
    if (k) vorfec::fec_encode_with(*k, &task); else fec_encode(&task);
  }
  // Marks lost commons and parities and prepares outputs filled with `fill`.
  void prepare_decode(const std::vector<bool>& lost_c, const std::vector<bool>& lost_e, uint8_t fill) {
    // The decoders read a null pointer as a lost packet, so pointers left from encode or an
    // earlier pattern must be cleared first. The parities are reused as they are, so encode has to
    // run before this.
    task.type = FEC_TASK_DECODE;
    std::memset(task.common_matrix, 0, sizeof(task.common_matrix));
    std::memset(task.encode_matrix, 0, sizeof(task.encode_matrix));
    std::memset(task.decode_matrix, 0, sizeof(task.decode_matrix));
    for (uint32_t i = 0; i < c; i++) {
      if (lost_c[i]) {
        outs[i].assign(len, fill);
        task.decode_matrix[i] = outs[i].data();
      } else {
        task.common_matrix[i] = commons[i].data();
      }
    }
    for (uint32_t j = 0; j < e; j++)
      if (!lost_e[j]) task.encode_matrix[j] = parities[j].data();
    // No real count, as at most 256 commons can be lost; a decoder that forgets to write the field
    // is noticed.
    task.success_decode_num = 12345;
  }
};

// Parity j by the byte-wise definition.
inline std::vector<uint8_t> reference_parity(const Group& g, uint32_t j) {
  std::vector<uint8_t> p(g.len, 0);
  for (uint32_t i = 0; i < g.c; i++) {
    uint8_t k;
    switch (g.task.alg) {
      case FEC_ALG_COPY: k = i == 0 ? 1 : 0; break;
      case FEC_ALG_XOR: k = 1; break;
      // Powers of 2 repeat after 255 steps, so i = 100, j = 3 uses exponent 300 % 255 = 45.
      case FEC_ALG_GF2P8_VANDERMONDE: k = g_GF2p8_power_table[(i * j) % 255]; break;
      // The inverse needs a nonzero argument, which c + e <= 256 ensures; i = 2, j = 1 inverts 2 ^
      // 254 = 252.
      default: k = GF2p8_inv(static_cast<GF2p8>(i ^ (255 - j))); break;
    }
    // Addition in GF(2^8) is XOR, so p starts at zero and collects one product per common.
    for (uint32_t b = 0; b < g.len; b++) p[b] ^= GF2p8_multiply(k, g.commons[i][b]);
  }
  return p;
}

}  // namespace fectest
