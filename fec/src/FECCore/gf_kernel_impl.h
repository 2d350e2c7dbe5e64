// The dot-product and XOR drivers shared by every instruction set. Each per-ISA translation
// unit includes <immintrin.h>, opens an anonymous namespace, defines `struct Isa` and then
// includes this file, so every function here gets internal linkage and is compiled only
// with that unit's target flags (nothing built for one instruction set can be merged into
// another unit's code by the linker).
//
// Isa provides: V; kWidth (bytes per vector); kMaxBlock (outputs kept in registers);
// kUnroll (vectors per step); kUnitRowApart (a full block of GF_DOT_SET_UNIT_EDGES leaves
// its all-ones output to a plain XOR pass, one output fewer in registers); kRollSources
// (the loop over a count of sources known only at run time is not unrolled); kMasked (masked
// loads and stores exist for the tail); load, store, vxor; Src prep(V) (work done once per
// source vector); Coef coef(uint8_t) (from the tables built at compile time); V mul(const
// Src&, const Coef&); with kMasked: tail_mask(n), load_mask, store_mask. The templates take
// Isa as a defaulted parameter so that what an instruction set lacks is never looked up.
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

// Coefficients read from the caller's byte matrix, each looked up in the tables built at
// compile time. S: the stride when known at compile time (the code tables' 256), so that
// every coefficient is one load at a fixed offset.
template <size_t S = 0>
struct ByteCoefs {
  const uint8_t* coef;
  size_t stride;
  auto get(unsigned i, unsigned k) const { return Isa::coef(coef[i * (S != 0 ? S : stride) + k]); }
};

// One step of U vectors of K outputs.
template <unsigned K, unsigned U, GfDotMode Mode, bool Masked, unsigned NS, class MaskT, class C, class I = Isa>
inline __attribute__((always_inline)) void dot_chunk(size_t pos, MaskT m, unsigned nsrc, const C& cs,
                                                     const uint8_t* const* src,
                                                     uint8_t* const* dst) {
  using V = typename I::V;
  auto ld = [&](const uint8_t* p) {
    if constexpr (Masked) return I::load_mask(p, m); else return I::load(p);
  };
  // Coefficient 1 on the edges of the matrix is applied as a plain copy or XOR.
  constexpr bool kOnesCol0 = Mode == GF_DOT_SET_FIRST_ONES || Mode == GF_DOT_SET_UNIT_EDGES;
  constexpr unsigned kFirstMul = Mode == GF_DOT_SET_UNIT_EDGES ? 1 : 0;
  V acc[U][K];
  unsigned i = 0;
  if constexpr (Mode == GF_DOT_ADD) {
#pragma GCC unroll 32
    for (unsigned k = 0; k < K; k++)
#pragma GCC unroll 4
      for (unsigned u = 0; u < U; u++) acc[u][k] = ld(dst[k] + pos + u * Isa::kWidth);
  } else {
    V v[U];
#pragma GCC unroll 4
    for (unsigned u = 0; u < U; u++) v[u] = ld(src[0] + pos + u * Isa::kWidth);
    if constexpr (kOnesCol0) {
#pragma GCC unroll 32
      for (unsigned k = 0; k < K; k++)
#pragma GCC unroll 4
        for (unsigned u = 0; u < U; u++) acc[u][k] = v[u];
    } else {
      typename Isa::Src s[U];
#pragma GCC unroll 4
      for (unsigned u = 0; u < U; u++) s[u] = Isa::prep(v[u]);
#pragma GCC unroll 32
      for (unsigned k = 0; k < K; k++) {
        auto cf = cs.get(0, k);
#pragma GCC unroll 4
        for (unsigned u = 0; u < U; u++) acc[u][k] = Isa::mul(s[u], cf);
      }
    }
    i = 1;
  }
  auto add_source = [&](unsigned i) __attribute__((always_inline)) {
    V v[U];
    typename Isa::Src s[U];
    const uint8_t* sp = src[i] + pos;
#pragma GCC unroll 4
    for (unsigned u = 0; u < U; u++) {
      v[u] = ld(sp + u * Isa::kWidth);
      s[u] = Isa::prep(v[u]);
    }
    if constexpr (kFirstMul == 1) {
#pragma GCC unroll 4
      for (unsigned u = 0; u < U; u++) acc[u][0] = Isa::vxor(acc[u][0], v[u]);
    }
#pragma GCC unroll 32
    for (unsigned k = kFirstMul; k < K; k++) {
      auto cf = cs.get(i, k);
#pragma GCC unroll 4
      for (unsigned u = 0; u < U; u++) acc[u][k] = Isa::vxor(acc[u][k], Isa::mul(s[u], cf));
    }
  };
  if constexpr (NS != 0) nsrc = NS;  // a known source count unrolls completely
  if constexpr (NS == 0 && Isa::kRollSources) {
#pragma GCC unroll 1
    for (; i < nsrc; i++) add_source(i);
  } else {
#pragma GCC unroll 4
    for (; i < nsrc; i++) add_source(i);
  }
#pragma GCC unroll 32
  for (unsigned k = 0; k < K; k++)
#pragma GCC unroll 4
    for (unsigned u = 0; u < U; u++) {
      if constexpr (Masked) I::store_mask(dst[k] + pos, m, acc[u][k]);
      else Isa::store(dst[k] + pos + u * Isa::kWidth, acc[u][k]);
    }
}

template <unsigned K, GfDotMode Mode, unsigned NS, class C, class I = Isa>
inline __attribute__((always_inline)) void dot_loop(size_t len, unsigned nsrc, const C& cs,
                                                    const uint8_t* coef, size_t stride,
                                                    const uint8_t* const* src, uint8_t* const* dst) {
  constexpr unsigned U = Isa::kUnroll;
  size_t pos = 0;
  for (; pos + U * Isa::kWidth <= len; pos += U * Isa::kWidth)
    dot_chunk<K, U, Mode, false, NS>(pos, 0, nsrc, cs, src, dst);
  if constexpr (U > 1) {
    for (; pos + Isa::kWidth <= len; pos += Isa::kWidth)
      dot_chunk<K, 1, Mode, false, NS>(pos, 0, nsrc, cs, src, dst);
  }
  if (pos == len) return;
  if constexpr (I::kMasked) {
    dot_chunk<K, 1, Mode, true, NS>(pos, I::tail_mask(len - pos), nsrc, cs, src, dst);
  } else if (Mode != GF_DOT_ADD && nsrc >= 2) {
    // The last vector again, ending at len: the bytes it recomputes come out the same
    // (no destination is a source with two or more sources; a sum is not recomputed).
    dot_chunk<K, 1, Mode, false, NS>(len - Isa::kWidth, 0, nsrc, cs, src, dst);
  } else {
    scalar_dot(pos, len, nsrc, K, coef, stride, src, dst, Mode);
  }
}

template <class I = Isa>
void isa_xor_gen(size_t len, unsigned nsrc, const uint8_t* const* src, uint8_t* dst);

// A known source count, in its own function: small groups (two to four sources, the
// Vandermonde ones) get loops without a source counter and without the registers that the
// general loop saves.
template <unsigned K, GfDotMode Mode, unsigned NS, size_t S>
__attribute__((noinline)) void dot_block_ns(size_t len, const uint8_t* coef, size_t stride,
                                            const uint8_t* const* src, uint8_t* const* dst) {
  dot_loop<K, Mode, NS>(len, NS, ByteCoefs<S>{coef, stride}, coef, stride, src, dst);
}

// The functions of a known source count; false when nsrc has none.
template <unsigned K, GfDotMode Mode, size_t S>
inline __attribute__((always_inline)) bool dot_block_small(size_t len, unsigned nsrc, const uint8_t* coef, size_t stride,
                                                      const uint8_t* const* src, uint8_t* const* dst) {
  switch (nsrc) {
    case 2: return dot_block_ns<K, Mode, 2, S>(len, coef, stride, src, dst), true;
    case 3: return dot_block_ns<K, Mode, 3, S>(len, coef, stride, src, dst), true;
    case 4: return dot_block_ns<K, Mode, 4, S>(len, coef, stride, src, dst), true;
    default: break;
  }
  // The small Cauchy groups of the code table, where the registers hold them whole.
  if constexpr (S == 256 && Mode == GF_DOT_SET && Isa::kMaxBlock >= 16) {
    switch (nsrc) {
      case 5: return dot_block_ns<K, Mode, 5, S>(len, coef, stride, src, dst), true;
      case 6: return dot_block_ns<K, Mode, 6, S>(len, coef, stride, src, dst), true;
      case 7: return dot_block_ns<K, Mode, 7, S>(len, coef, stride, src, dst), true;
      case 8: return dot_block_ns<K, Mode, 8, S>(len, coef, stride, src, dst), true;
      default: break;
    }
  }
  return false;
}

template <unsigned K, GfDotMode Mode>
__attribute__((noinline)) void dot_block_any(size_t len, unsigned nsrc, const uint8_t* coef, size_t stride,
                                             const uint8_t* const* src, uint8_t* const* dst) {
  dot_loop<K, Mode, 0>(len, nsrc, ByteCoefs<>{coef, stride}, coef, stride, src, dst);
}

// K outputs at once: every source vector is loaded once per K outputs, every coefficient
// table once per Isa::kUnroll vectors.
template <unsigned K, GfDotMode Mode>
void dot_block(size_t len, unsigned nsrc, const uint8_t* coef, size_t stride,
               const uint8_t* const* src, uint8_t* const* dst) {
  if constexpr (Isa::kUnitRowApart && Mode == GF_DOT_SET_UNIT_EDGES && K == Isa::kMaxBlock) {
    isa_xor_gen<>(len, nsrc, src, dst[0]);
    return dot_block<K - 1, GF_DOT_SET_FIRST_ONES>(len, nsrc, coef + 1, stride, src, dst + 1);
  }
  if constexpr (K <= 8) {
    if (stride == 256 ? dot_block_small<K, Mode, 256>(len, nsrc, coef, stride, src, dst)
                      : dot_block_small<K, Mode, 0>(len, nsrc, coef, stride, src, dst))
      return;
  }
  dot_block_any<K, Mode>(len, nsrc, coef, stride, src, dst);
}

using DotBlockFn = GfDotBlockFn;

// [mode][outputs - 1], built at compile time.
struct BlockFns {
  DotBlockFn v[4][Isa::kMaxBlock];
};

template <unsigned... Ks>
constexpr BlockFns make_block_fns(std::integer_sequence<unsigned, Ks...>) {
  return BlockFns{{{dot_block<Ks + 1, GF_DOT_SET>...},
                   {dot_block<Ks + 1, GF_DOT_SET_FIRST_ONES>...},
                   {dot_block<Ks + 1, GF_DOT_ADD>...},
                   {dot_block<Ks + 1, GF_DOT_SET_UNIT_EDGES>...}}};
}

constexpr BlockFns kBlockFns = make_block_fns(std::make_integer_sequence<unsigned, Isa::kMaxBlock>{});

// Outputs beyond one block: even blocks (17 outputs with 16 registers go as 9 + 8, not
// 16 + 1); only the first block holds output 0, the all-ones row of GF_DOT_SET_UNIT_EDGES.
__attribute__((noinline)) void isa_dot_blocks(size_t len, unsigned nsrc, unsigned ndst,
                                              const uint8_t* coef, size_t stride,
                                              const uint8_t* const* src, uint8_t* const* dst,
                                              GfDotMode mode) {
  if (Isa::kUnitRowApart && mode == GF_DOT_SET_UNIT_EDGES) {
    isa_xor_gen<>(len, nsrc, src, dst[0]);
    coef++;
    dst++;
    ndst--;
    mode = GF_DOT_SET_FIRST_ONES;
    if (ndst <= Isa::kMaxBlock) return kBlockFns.v[mode][ndst - 1](len, nsrc, coef, stride, src, dst);
  }
  unsigned blocks = (ndst + Isa::kMaxBlock - 1) / Isa::kMaxBlock;
  unsigned j0 = 0;
  while (j0 < ndst) {
    unsigned k = (ndst - j0 + blocks - 1) / blocks;
    blocks--;
    unsigned m = (j0 != 0 && mode == GF_DOT_SET_UNIT_EDGES) ? GF_DOT_SET_FIRST_ONES : mode;
    kBlockFns.v[m][k - 1](len, nsrc, coef + j0, stride, src, dst + j0);
    j0 += k;
  }
}

__attribute__((noinline)) void isa_dot_small(size_t len, unsigned nsrc, unsigned ndst,
                                             const uint8_t* coef, size_t stride,
                                             const uint8_t* const* src, uint8_t* const* dst,
                                             GfDotMode mode) {
  if (len != 0 && nsrc == 0 && mode != GF_DOT_ADD) {
    for (unsigned j = 0; j < ndst; j++) __builtin_memset(dst[j], 0, len);
    return;
  }
  if (len != 0 && nsrc != 0) scalar_dot(0, len, nsrc, ndst, coef, stride, src, dst, mode);
}

// Kept small so that the common case is a few compares and a tail call into the block.
void isa_dot(size_t len, unsigned nsrc, unsigned ndst, const uint8_t* coef, size_t stride,
             const uint8_t* const* src, uint8_t* const* dst, GfDotMode mode) {
  if (__builtin_expect(nsrc == 0 || ndst == 0 || len == 0 || (!Isa::kMasked && len < Isa::kWidth), 0))
    return isa_dot_small(len, nsrc, ndst, coef, stride, src, dst, mode);  // below the vector width: byte-wise
  if (__builtin_expect(ndst > Isa::kMaxBlock, 0))
    return isa_dot_blocks(len, nsrc, ndst, coef, stride, src, dst, mode);
  kBlockFns.v[mode][ndst - 1](len, nsrc, coef, stride, src, dst);
}

// Short copies load each vector once and store it to every destination. Longer ones go one
// destination at a time: each pass is then a single stream of stores, which keeps the
// copies of a one-common group at the store rate however the buffers lie in memory.
template <class I = Isa>
void isa_copy(size_t len, const uint8_t* src, unsigned ndst, uint8_t* const* dst) {
  if (len <= 2 * Isa::kWidth) {
    size_t pos = 0;
    for (; pos + Isa::kWidth <= len; pos += Isa::kWidth) {
      typename Isa::V v = Isa::load(src + pos);
      for (unsigned j = 0; j < ndst; j++) Isa::store(dst[j] + pos, v);
    }
    if (pos == len) return;
    if constexpr (I::kMasked) {
      auto m = I::tail_mask(len - pos);
      typename I::V v = I::load_mask(src + pos, m);
      for (unsigned j = 0; j < ndst; j++) I::store_mask(dst[j] + pos, m, v);
    } else {
      for (unsigned j = 0; j < ndst; j++) __builtin_memcpy(dst[j] + pos, src + pos, len - pos);
    }
    return;
  }
  for (unsigned j = 0; j < ndst; j++) {
    uint8_t* d = dst[j];
    size_t pos = 0;
    for (; pos + 2 * Isa::kWidth <= len; pos += 2 * Isa::kWidth) {
      typename Isa::V a = Isa::load(src + pos), b = Isa::load(src + pos + Isa::kWidth);
      Isa::store(d + pos, a);
      Isa::store(d + pos + Isa::kWidth, b);
    }
    for (; pos + Isa::kWidth <= len; pos += Isa::kWidth) Isa::store(d + pos, Isa::load(src + pos));
    if (pos == len) continue;
    if constexpr (I::kMasked) {
      auto m = I::tail_mask(len - pos);
      I::store_mask(d + pos, m, I::load_mask(src + pos, m));
    } else {
      // The last vector again, ending at len: the bytes it rewrites are the same.
      Isa::store(d + len - Isa::kWidth, Isa::load(src + len - Isa::kWidth));
    }
  }
}

template <class I>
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
  if constexpr (I::kMasked) {
    auto m = I::tail_mask(len - pos);
    typename I::V a = I::load_mask(src[0] + pos, m);
    for (unsigned i = 1; i < nsrc; i++) a = I::vxor(a, I::load_mask(src[i] + pos, m));
    I::store_mask(dst + pos, m, a);
  } else {
    for (; pos < len; pos++) {
      uint8_t a = src[0][pos];
      for (unsigned i = 1; i < nsrc; i++) a ^= src[i][pos];
      dst[pos] = a;
    }
  }
}

// The table of this instruction set.
constexpr GfKernels make_kernels(const char* name) {
  return {name, isa_dot, isa_xor_gen<>, isa_copy<>, &kBlockFns.v[0][0], Isa::kMaxBlock,
          Isa::kMasked ? 1 : Isa::kWidth};
}
