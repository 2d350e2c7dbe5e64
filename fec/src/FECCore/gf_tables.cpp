// Coefficient tables of the kernels, computed at compile time from the field's definition.
#include "FECCore/GF2p8.h"
#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

constexpr GfMulTable make_mul_table() {
  GfMulTable t{};
  for (unsigned a = 0; a < 256; a++)
    for (unsigned b = 0; b < 256; b++)
      t.v[a][b] = (a == 0 || b == 0) ? 0
                  : g_GF2p8_power_table[(g_GF2p8_log_x_table[a] + g_GF2p8_log_x_table[b]) % 255];
  return t;
}

constexpr GfNibbleTable make_nibble_table() {
  GfNibbleTable t{};
  for (unsigned c = 0; c < 256; c++) t.v[c] = gf_nibble_entry(static_cast<uint8_t>(c));
  return t;
}

constexpr GfAffineTable make_affine_table() {
  GfAffineTable t{};
  for (unsigned c = 0; c < 256; c++) t.v[c] = gf_affine_entry(static_cast<uint8_t>(c));
  return t;
}

constexpr GfCoefTable make_code_table(GfCode code) {
  GfCoefTable t{};
  for (unsigned i = 0; i < 256; i++)
    for (unsigned j = 0; j < 256; j++) t.v[i][j] = gf_code_coef(code, i, j);
  return t;
}

}  // namespace

// GCC evaluates the tables while compiling. Clang gives up past its budget of evaluation
// steps (65536 entries a table) and, with the sanitizers on, takes many minutes with a larger
// one, so its builds (the fuzz targets) fill them at start-up instead.
#if defined(__clang__)
#define VOR_GF_TABLE_INIT
#else
#define VOR_GF_TABLE_INIT constinit
#endif

alignas(64) VOR_GF_TABLE_INIT const GfMulTable g_gf_mul_table = make_mul_table();
alignas(64) VOR_GF_TABLE_INIT const GfNibbleTable g_gf_nibble_table = make_nibble_table();
alignas(64) VOR_GF_TABLE_INIT const GfAffineTable g_gf_affine_table = make_affine_table();
alignas(64) VOR_GF_TABLE_INIT const GfCoefTable g_gf_cauchy_table = make_code_table(GF_CODE_CAUCHY);
alignas(64) VOR_GF_TABLE_INIT const GfCoefTable g_vandermonde_coef_table = make_code_table(GF_CODE_VANDERMONDE);

}  // namespace vorfec
