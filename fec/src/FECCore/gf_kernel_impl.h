// The dot-product and XOR drivers shared by every instruction set. Each per-ISA translation
// unit includes <immintrin.h>, opens an anonymous namespace, defines `struct Isa` and then
// includes this file, so every function here gets internal linkage and is compiled only
// with that unit's target flags (nothing built for one instruction set can be merged into
// another unit's code by the linker).
//
// Isa provides: V; kWidth (bytes per vector); kMaxBlock (outputs kept in registers);
// kMasked (masked loads and stores exist for the tail); load, store, vxor; Src prep(V)
// (work done once per source vector); Coef coef(uint8_t) (from the tables built at compile
// time); V mul(const Src&, const Coef&); with kMasked: Mask tail_mask(n), load_mask,
// store_mask.
//
// Requires: "FECCore/gf_kernels.h" included, namespace vorfec visible.

// Byte-wise definition, for the tail of unmasked instruction sets.
inline void scalar_dot(size_t from, size_t len, unsigned nsrc, unsigned ndst, const uint8_t* coef,
                       size_t stride, const uint8_t* const* src, uint8_t* const* dst,
                       GfDotMode mode) {
  const auto& mt = g_gf_mul_table.v;
  for (unsigned j = 0; j < ndst; j++) {
    uint8_t* d = dst[j];
    for (size_t p = from; p < len; p++) {
      uint8_t acc = mode == GF_DOT_ADD ? d[p] : 0;
      for (unsigned i = 0; i < nsrc; i++) acc ^= mt[coef[i * stride + j]][src[i][p]];
      d[p] = acc;
    }
  }
}

template <unsigned K, GfDotMode Mode, bool Masked, class MaskT>
inline __attribute__((always_inline)) void dot_chunk(size_t pos, MaskT m, unsigned nsrc,
                                                     const uint8_t* coef, size_t stride,
                                                     const uint8_t* const* src,
                                                     uint8_t* const* dst) {
  auto ld = [&](const uint8_t* p) {
    if constexpr (Masked) return Isa::load_mask(p, m); else return Isa::load(p);
  };
  typename Isa::V acc[K];
  unsigned i = 0;
  if constexpr (Mode == GF_DOT_ADD) {
#pragma GCC unroll 32
    for (unsigned k = 0; k < K; k++) acc[k] = ld(dst[k] + pos);
  } else {
    typename Isa::V v = ld(src[0] + pos);
    if constexpr (Mode == GF_DOT_SET_FIRST_ONES) {
#pragma GCC unroll 32
      for (unsigned k = 0; k < K; k++) acc[k] = v;
    } else {
      auto s = Isa::prep(v);
#pragma GCC unroll 32
      for (unsigned k = 0; k < K; k++) acc[k] = Isa::mul(s, Isa::coef(coef[k]));
    }
    i = 1;
  }
  for (; i < nsrc; i++) {
    auto s = Isa::prep(ld(src[i] + pos));
    const uint8_t* c = coef + i * stride;
#pragma GCC unroll 32
    for (unsigned k = 0; k < K; k++) acc[k] = Isa::vxor(acc[k], Isa::mul(s, Isa::coef(c[k])));
  }
#pragma GCC unroll 32
  for (unsigned k = 0; k < K; k++) {
    if constexpr (Masked) Isa::store_mask(dst[k] + pos, m, acc[k]); else Isa::store(dst[k] + pos, acc[k]);
  }
}

// K outputs at once: every source vector is loaded once per K outputs.
template <unsigned K, GfDotMode Mode>
void dot_block(size_t len, unsigned nsrc, const uint8_t* coef, size_t stride,
               const uint8_t* const* src, uint8_t* const* dst) {
  size_t pos = 0;
  for (; pos + Isa::kWidth <= len; pos += Isa::kWidth)
    dot_chunk<K, Mode, false>(pos, 0, nsrc, coef, stride, src, dst);
  if (pos == len) return;
  if constexpr (Isa::kMasked) {
    dot_chunk<K, Mode, true>(pos, Isa::tail_mask(len - pos), nsrc, coef, stride, src, dst);
  } else {
    scalar_dot(pos, len, nsrc, K, coef, stride, src, dst, Mode);
  }
}

using DotBlockFn = void (*)(size_t, unsigned, const uint8_t*, size_t, const uint8_t* const*,
                            uint8_t* const*);

template <GfDotMode Mode, unsigned... Ks>
constexpr DotBlockFn make_block_fn(unsigned k, std::integer_sequence<unsigned, Ks...>) {
  constexpr DotBlockFn fns[] = {dot_block<Ks + 1, Mode>...};
  return fns[k - 1];
}

template <GfDotMode Mode>
DotBlockFn block_fn(unsigned k) {
  return make_block_fn<Mode>(k, std::make_integer_sequence<unsigned, Isa::kMaxBlock>{});
}

void isa_dot(size_t len, unsigned nsrc, unsigned ndst, const uint8_t* coef, size_t stride,
             const uint8_t* const* src, uint8_t* const* dst, GfDotMode mode) {
  if (len == 0 || ndst == 0 || nsrc == 0) {
    if (len != 0 && mode != GF_DOT_ADD)
      for (unsigned j = 0; j < ndst; j++) __builtin_memset(dst[j], 0, len);
    return;
  }
  if (!Isa::kMasked && len < Isa::kWidth) {  // below the vector width: byte-wise
    scalar_dot(0, len, nsrc, ndst, coef, stride, src, dst, mode);
    return;
  }
  // Even blocks: 17 outputs with 16 registers go as 9 + 8, not 16 + 1.
  unsigned blocks = (ndst + Isa::kMaxBlock - 1) / Isa::kMaxBlock;
  unsigned j0 = 0;
  while (j0 < ndst) {
    unsigned k = (ndst - j0 + blocks - 1) / blocks;
    blocks--;
    DotBlockFn fn = mode == GF_DOT_SET ? block_fn<GF_DOT_SET>(k)
                    : mode == GF_DOT_ADD ? block_fn<GF_DOT_ADD>(k)
                                         : block_fn<GF_DOT_SET_FIRST_ONES>(k);
    fn(len, nsrc, coef + j0, stride, src, dst + j0);
    j0 += k;
  }
}

void isa_xor_gen(size_t len, unsigned nsrc, const uint8_t* const* src, uint8_t* dst) {
  size_t pos = 0;
  for (; pos + 2 * Isa::kWidth <= len; pos += 2 * Isa::kWidth) {
    typename Isa::V a = Isa::load(src[0] + pos), b = Isa::load(src[0] + pos + Isa::kWidth);
    for (unsigned i = 1; i < nsrc; i++) {
      a = Isa::vxor(a, Isa::load(src[i] + pos));
      b = Isa::vxor(b, Isa::load(src[i] + pos + Isa::kWidth));
    }
    Isa::store(dst + pos, a);
    Isa::store(dst + pos + Isa::kWidth, b);
  }
  for (; pos + Isa::kWidth <= len; pos += Isa::kWidth) {
    typename Isa::V a = Isa::load(src[0] + pos);
    for (unsigned i = 1; i < nsrc; i++) a = Isa::vxor(a, Isa::load(src[i] + pos));
    Isa::store(dst + pos, a);
  }
  if (pos == len) return;
  if constexpr (Isa::kMasked) {
    auto m = Isa::tail_mask(len - pos);
    typename Isa::V a = Isa::load_mask(src[0] + pos, m);
    for (unsigned i = 1; i < nsrc; i++) a = Isa::vxor(a, Isa::load_mask(src[i] + pos, m));
    Isa::store_mask(dst + pos, m, a);
  } else {
    for (; pos < len; pos++) {
      uint8_t a = src[0][pos];
      for (unsigned i = 1; i < nsrc; i++) a ^= src[i][pos];
      dst[pos] = a;
    }
  }
}
