// Picks the kernel table once: the best instruction set this CPU (and its OS) supports.
#include <cstring>

#include "FECCore/gf_kernels.h"

namespace vorfec {
namespace {

#ifdef VOR_FEC_BASE_ONLY
// Builds that only exercise parsers (the fuzz targets) carry the reference kernel alone.
const GfKernels* const kAll[] = {&g_gf_kernels_base};
bool cpu_supports(const GfKernels*) { return true; }
#else
// Ordered from most to least preferred, because the first entry the CPU supports becomes the
// default. The base table stays last as the fallback.
const GfKernels* const kAll[] = {&g_gf_kernels_gfni_avx512, &g_gf_kernels_gfni_avx2,
                                 &g_gf_kernels_avx2, &g_gf_kernels_ssse3, &g_gf_kernels_base};

bool cpu_supports(const GfKernels* k) {
  __builtin_cpu_init();
  // bmi2 is checked too because the tail mask of this kernel is made with _bzhi_u64.
  if (k == &g_gf_kernels_gfni_avx512)
    return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
  if (k == &g_gf_kernels_gfni_avx2)
    return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
  if (k == &g_gf_kernels_avx2) return __builtin_cpu_supports("avx2");
  if (k == &g_gf_kernels_ssse3) return __builtin_cpu_supports("ssse3");
  return true;
}
#endif
constexpr unsigned kAllNum = sizeof(kAll) / sizeof(kAll[0]);

// Filters kAll without changing its order. cpu_supports accepts the base table everywhere, so
// items[0] is valid.
struct Supported {
  const GfKernels* items[kAllNum];
  unsigned num = 0;
  Supported() {
    for (const GfKernels* k : kAll)
      if (cpu_supports(k)) items[num++] = k;
  }
};

// Built on first call, so it also works while other globals are still being initialised.
const Supported& supported() {
  static const Supported s;
  return s;
}

}  // namespace

GfKernelList gf_kernels_list(bool only_supported) {
  if (!only_supported) return {kAll, kAllNum};
  return {supported().items, supported().num};
}

const GfKernels* g_gf_kernels_best = &gf_kernels_resolve();

// Stores the choice itself as well as returning it, so start-up code that calls it before the
// initializer above has run still leaves the pointer set. Repeated calls store the same value.
const GfKernels& gf_kernels_resolve() {
  const GfKernels* best = supported().items[0];
  __atomic_store_n(&g_gf_kernels_best, best, __ATOMIC_RELAXED);
  return *best;
}

// Searches supported kernels only: a known name this CPU can't run gives null.
const GfKernels* gf_kernels_find(const char* name) {
  for (unsigned i = 0; i < supported().num; i++)
    if (std::strcmp(supported().items[i]->name, name) == 0) return supported().items[i];
  return nullptr;
}

// A product by one constant is a dot with a 1x1 matrix.
void gf_mul(const GfKernels& k, size_t len, uint8_t c, const uint8_t* src, uint8_t* dst) {
  gf_dot(k, len, 1, 1, &c, 1, &src, &dst, GF_DOT_SET);
}

void gf_mul_add(const GfKernels& k, size_t len, uint8_t c, const uint8_t* src, uint8_t* dst) {
  gf_dot(k, len, 1, 1, &c, 1, &src, &dst, GF_DOT_ADD);
}

}  // namespace vorfec
