// The dot-product and XOR drivers shared by every instruction set. Each per-ISA translation
// unit includes <immintrin.h>, opens an anonymous namespace, defines `struct Isa` and then
// includes this file, so every function here gets internal linkage and is compiled only
// with that unit's target flags (nothing built for one instruction set can be merged into
// another unit's code by the linker).
//
// Isa provides: V; kWidth (bytes per vector); kMaxBlock (outputs kept in registers);
// kUnroll (vectors per step); kWideBlock (outputs kept in registers one vector at a time,
// at least kMaxBlock); kUnitRowApart (a full block of GF_DOT_SET_UNIT_EDGES leaves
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
// compile time.
struct ByteCoefs {
  const uint8_t* coef;
  size_t stride;
  auto get(unsigned i, unsigned k) const { return Isa::coef(coef[i * stride + k]); }
};

// Coefficients already in this instruction set's form, rows kGfCodeCols entries apart: one
// load at a fixed offset each.
struct EntryCoefs {
  const typename Isa::Entry* e;
  auto get(unsigned i, unsigned k) const { return Isa::coef_at(e[size_t{i} * kGfCodeCols + k]); }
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

template <unsigned K, GfDotMode Mode, unsigned NS, class C, unsigned U = Isa::kUnroll, class I = Isa>
inline __attribute__((always_inline)) void dot_loop(size_t len, unsigned nsrc, const C& cs,
                                                    const uint8_t* coef, size_t stride,
                                                    const uint8_t* const* src, uint8_t* const* dst) {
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

// A known source count, in its own function: small groups (two to four sources) get loops
// without a source counter and without the registers that the general loop saves.
template <unsigned K, GfDotMode Mode, unsigned NS>
__attribute__((noinline)) void dot_block_ns(size_t len, const uint8_t* coef, size_t stride,
                                            const uint8_t* const* src, uint8_t* const* dst) {
  dot_loop<K, Mode, NS>(len, NS, ByteCoefs{coef, stride}, coef, stride, src, dst);
}

template <unsigned K, GfDotMode Mode>
__attribute__((noinline)) void dot_block_any(size_t len, unsigned nsrc, const uint8_t* coef, size_t stride,
                                             const uint8_t* const* src, uint8_t* const* dst) {
  dot_loop<K, Mode, 0>(len, nsrc, ByteCoefs{coef, stride}, coef, stride, src, dst);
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
    switch (nsrc) {
      case 2: return dot_block_ns<K, Mode, 2>(len, coef, stride, src, dst);
      case 3: return dot_block_ns<K, Mode, 3>(len, coef, stride, src, dst);
      case 4: return dot_block_ns<K, Mode, 4>(len, coef, stride, src, dst);
      default: break;
    }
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

// The corner of both codes in this instruction set's coefficient form, built at compile time.
using Entry = typename Isa::Entry;
struct CodeEntries {
  Entry v[2][kGfCodeRows * kGfCodeCols];
};
constexpr CodeEntries make_code_entries() {
  CodeEntries t{};
  for (unsigned code = 0; code < 2; code++)
    for (unsigned i = 0; i < kGfCodeRows; i++)
      for (unsigned j = 0; j < kGfCodeCols; j++)
        t.v[code][i * kGfCodeCols + j] = Isa::entry(gf_code_coef(static_cast<GfCode>(code), i, j));
  return t;
}
alignas(64) constexpr CodeEntries kCodeEntries = make_code_entries();

// The Vandermonde code's row 0 and column 0 are all ones: parity 0 is a plain XOR, common 0
// is added unmultiplied.
constexpr GfDotMode code_mode(GfCode code) {
  return code == GF_CODE_VANDERMONDE ? GF_DOT_SET_UNIT_EDGES : GF_DOT_SET;
}
constexpr unsigned kCodeMaxBlock = Isa::kMaxBlock < kGfCodeCols ? Isa::kMaxBlock : kGfCodeCols;

// K outputs of a group inside the corner; e and coef start at its first output. The byte
// table only serves the tail of an instruction set without masks. NS: the source count when
// known at compile time (0: nsrc).
template <unsigned K, GfDotMode Mode, unsigned NS>
__attribute__((noinline)) void code_block_entries(size_t len, unsigned nsrc, const Entry* e, const uint8_t* coef,
                                                  const uint8_t* const* src, uint8_t* const* dst) {
  if constexpr (Isa::kUnitRowApart && Mode == GF_DOT_SET_UNIT_EDGES && K == Isa::kMaxBlock) {
    isa_xor_gen<>(len, nsrc, src, dst[0]);
    return code_block_entries<K - 1, GF_DOT_SET_FIRST_ONES, NS>(len, nsrc, e + 1, coef + 1, src, dst + 1);
  } else {
    dot_loop<K, Mode, NS>(len, nsrc, EntryCoefs{e}, coef, 256, src, dst);
  }
}

// Two to four sources unrolled whole, as for dot_block.
template <unsigned K, GfDotMode Mode>
void code_block_impl(size_t len, unsigned nsrc, const Entry* e, const uint8_t* coef, const uint8_t* const* src,
                     uint8_t* const* dst) {
  switch (nsrc) {
    case 2: return code_block_entries<K, Mode, 2>(len, nsrc, e, coef, src, dst);
    case 3: return code_block_entries<K, Mode, 3>(len, nsrc, e, coef, src, dst);
    case 4: return code_block_entries<K, Mode, 4>(len, nsrc, e, coef, src, dst);
    default: return code_block_entries<K, Mode, 0>(len, nsrc, e, coef, src, dst);
  }
}

using CodeBlockImplFn = void (*)(size_t, unsigned, const Entry*, const uint8_t*, const uint8_t* const*,
                                 uint8_t* const*);
// [mode: GF_DOT_SET, GF_DOT_SET_FIRST_ONES, -, GF_DOT_SET_UNIT_EDGES][outputs - 1].
struct CodeBlockImpls {
  CodeBlockImplFn v[4][kCodeMaxBlock];
};
template <unsigned... Ks>
constexpr CodeBlockImpls make_code_block_impls(std::integer_sequence<unsigned, Ks...>) {
  return CodeBlockImpls{{{code_block_impl<Ks + 1, GF_DOT_SET>...},
                         {code_block_impl<Ks + 1, GF_DOT_SET_FIRST_ONES>...},
                         {},
                         {code_block_impl<Ks + 1, GF_DOT_SET_UNIT_EDGES>...}}};
}
constexpr CodeBlockImpls kCodeBlockImpls = make_code_block_impls(std::make_integer_sequence<unsigned, kCodeMaxBlock>{});

template <GfCode Code, unsigned K>
void code_block(size_t len, unsigned nsrc, const uint8_t* const* src, uint8_t* const* dst) {
  code_block_impl<K, code_mode(Code)>(len, nsrc, kCodeEntries.v[Code], gf_code_table(Code), src, dst);
}

// [code][outputs - 1].
struct CodeBlockFns {
  GfCodeBlockFn v[2][kCodeMaxBlock];
};
template <unsigned... Ks>
constexpr CodeBlockFns make_code_block_fns(std::integer_sequence<unsigned, Ks...>) {
  return CodeBlockFns{{{code_block<GF_CODE_VANDERMONDE, Ks + 1>...}, {code_block<GF_CODE_CAUCHY, Ks + 1>...}}};
}
constexpr CodeBlockFns kCodeBlockFns = make_code_block_fns(std::make_integer_sequence<unsigned, kCodeMaxBlock>{});

// Groups of the corner wider than a block of Isa::kUnroll vectors: blocks one vector wide,
// with room for more outputs; each coefficient is then loaded once per vector, which costs
// less than a second pass over the sources.
constexpr unsigned kCodeWideBlock = Isa::kWideBlock < kGfCodeCols ? Isa::kWideBlock : kGfCodeCols;
static_assert(2 * kCodeWideBlock >= kGfCodeCols, "the corner is at most two wide blocks");
// The fewest outputs a wide block gets: a group one wider than a block, or half of a group
// past one wide block.
constexpr unsigned kCodeWideMin =
    kCodeMaxBlock + 1 < (kCodeWideBlock + 1) / 2 ? kCodeMaxBlock + 1 : (kCodeWideBlock + 1) / 2;

template <unsigned K, GfDotMode Mode>
__attribute__((noinline)) void code_wide_block(size_t len, unsigned nsrc, const Entry* e, const uint8_t* coef,
                                               const uint8_t* const* src, uint8_t* const* dst) {
  dot_loop<K, Mode, 0, EntryCoefs, 1>(len, nsrc, EntryCoefs{e}, coef, 256, src, dst);
}

// [mode as for CodeBlockImpls][outputs - kCodeWideMin].
struct CodeWideImpls {
  CodeBlockImplFn v[4][kCodeWideBlock + 1 - kCodeWideMin];
};
template <unsigned... Ks>
constexpr CodeWideImpls make_code_wide_impls(std::integer_sequence<unsigned, Ks...>) {
  return CodeWideImpls{{{code_wide_block<Ks + kCodeWideMin, GF_DOT_SET>...},
                        {code_wide_block<Ks + kCodeWideMin, GF_DOT_SET_FIRST_ONES>...},
                        {},
                        {code_wide_block<Ks + kCodeWideMin, GF_DOT_SET_UNIT_EDGES>...}}};
}
// Only built where a group of the corner can be wider than a block.
template <class I = Isa>
const CodeWideImpls& code_wide_impls() {
  static constexpr CodeWideImpls t =
      make_code_wide_impls(std::make_integer_sequence<unsigned, kCodeWideBlock + 1 - kCodeWideMin>{});
  return t;
}

// Groups inside the corner run on its entries: one block, or one or two wide ones. Larger
// groups, a single common or a length below the vector width go to isa_dot with the byte
// table.
template <class I = Isa>
void isa_code_dot(size_t len, unsigned nsrc, unsigned ndst, GfCode code, const uint8_t* const* src,
                  uint8_t* const* dst) {
  const uint8_t* coef = gf_code_table(code);
  const GfDotMode mode = code_mode(code);
  if (nsrc < 2 || nsrc > kGfCodeRows || ndst == 0 || ndst > kGfCodeCols || len == 0 ||
      (!Isa::kMasked && len < Isa::kWidth))
    return isa_dot(len, nsrc, ndst, coef, 256, src, dst, mode);
  const Entry* e = kCodeEntries.v[code];
  if constexpr (kCodeMaxBlock < kGfCodeCols) {
    if (ndst > kCodeMaxBlock) {
      const CodeWideImpls& w = code_wide_impls<I>();
      if (ndst <= kCodeWideBlock) return w.v[mode][ndst - kCodeWideMin](len, nsrc, e, coef, src, dst);
      // Two even halves; only the first holds the Vandermonde code's all-ones parity 0.
      const unsigned k = (ndst + 1) / 2;
      w.v[mode][k - kCodeWideMin](len, nsrc, e, coef, src, dst);
      const GfDotMode rest = mode == GF_DOT_SET_UNIT_EDGES ? GF_DOT_SET_FIRST_ONES : mode;
      return w.v[rest][ndst - k - kCodeWideMin](len, nsrc, e + k, coef + k, src, dst + k);
    }
  }
  kCodeBlockImpls.v[mode][ndst - 1](len, nsrc, e, coef, src, dst);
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
          Isa::kMasked ? 1 : Isa::kWidth, isa_code_dot<>, &kCodeBlockFns.v[0][0], kCodeMaxBlock};
}
