// Shared by the files of the packed products (packed*.cpp), not by callers:
// the expansion every kernel's tail and fallback uses, the work item, the
// kernel tables the dispatch indexes, and the register helpers both the
// 8-lane and the 16-lane kernels use.
//
// Every vector kernel is built with target attributes rather than per-file
// flags: nothing outside such a function (an inline helper, a static
// initialiser) is ever compiled for a wider unit than the CPU may have.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "half.h"
#include "ops/lanes.h"
#include "ops/linear.h"
#include "ops/packed.h"

// GCC 12 builds the AVX-512 intrinsics on _mm512_undefined_*() and then
// reports those as maybe uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvo::ops::packed_impl {

// The helpers below (outside the section on the work of one product) have
// internal linkage, like the kernels: each file gets its own copies and
// inlines them as the one file did before the split, and no copy built in
// one file stands in for another's.
namespace {

// ---- expansion ------------------------------------------------------------

// The rows a paired matrix stores two by two.
inline size_t paired_rows(const PackedWeight& w) {
  return w.paired ? w.rows & ~size_t{1} : 0;
}

// Where index (r, j) sits in the stream: row-major, except that the rows of
// a paired matrix go two by two, a block of 8 from each in turn.
inline size_t stream_index(const PackedWeight& w, size_t r, size_t j) {
  if (r >= paired_rows(w)) return r * w.cols + j;
  return (r & ~size_t{1}) * w.cols + (j & ~size_t{7}) * 2 + (r & 1) * 8 + (j & 7);
}

// Row r's values of codebook indices, columns [j0, j1), into out[0..j1-j0).
template <unsigned Bits, bool PC>
void expand_indices(const PackedWeight& w, size_t r, size_t j0, size_t j1, float* out) {
  constexpr size_t kc = size_t{1} << Bits;
  const size_t g = r / w.group_rows;
  const uint8_t* p = w.packed.data();
  const size_t base = r * w.cols;
  if constexpr (PC) {
    const float* tables = w.codebook.data() + g * w.cols * kc;
    for (size_t j = j0; j < j1; ++j)
      out[j - j0] = tables[j * kc + packed_index<Bits>(p, base + j)];
  } else {
    const float* book = w.codebook.data() + g * kc;
    if (r < paired_rows(w)) {
      for (size_t j = j0; j < j1; ++j)
        out[j - j0] = book[packed_index<Bits>(p, stream_index(w, r, j))];
    } else {
      for (size_t j = j0; j < j1; ++j) out[j - j0] = book[packed_index<Bits>(p, base + j)];
    }
  }
}

// Dense values of row r, columns [j0, j1), into out[0..j1-j0).
template <unsigned Bits, bool PC>
void expand_span(const PackedWeight& w, size_t r, size_t j0, size_t j1, float* out) {
  if constexpr (Bits == 16) {
    f16_to_f32_n(w.packed.data() + 2 * (r * w.cols + j0), j1 - j0, out);
  } else {
    expand_indices<Bits, PC>(w, r, j0, j1, out);
  }
}

using ExpandFn = void (*)(const PackedWeight&, size_t, size_t, size_t, float*);

// The weight formats the kernels are chosen by: a codebook's bits and
// scheme (group tables, per-channel tables), or half floats.
constexpr size_t kFormats = 11;
constexpr unsigned kFormatBits[kFormats] = {1, 1, 2, 2, 3, 3, 4, 4, 8, 8, 16};
constexpr bool kFormatPerChannel[kFormats] = {false, true, false, true, false, true,
                                              false, true, false, true, false};

// w's index among the formats (w checked).
inline size_t format_of(const PackedWeight& w) {
  const size_t b = w.bits == 16 ? 5 : w.bits == 8 ? 4 : w.bits - 1u;
  return b == 5 ? kFormats - 1 : 2 * b + (w.per_channel ? 1 : 0);
}

// {F<bits, per-channel>::value()...} over the formats, in their order.
template <template <unsigned, bool> class F, size_t... I>
constexpr auto by_format(std::index_sequence<I...>) {
  using T = decltype(F<1, false>::value());
  return std::array<T, kFormats>{F<kFormatBits[I], kFormatPerChannel[I]>::value()...};
}
template <template <unsigned, bool> class F>
constexpr auto by_format() {
  return by_format<F>(std::make_index_sequence<kFormats>{});
}

template <unsigned Bits, bool PC>
struct ExpandOf {
  static constexpr ExpandFn value() { return &expand_span<Bits, PC>; }
};
// The expansion of each format.
constexpr std::array<ExpandFn, kFormats> kExpand = by_format<ExpandOf>();

inline void expand_row(const PackedWeight& w, size_t r, float* out) {
  kExpand[format_of(w)](w, r, 0, w.cols, out);
}

inline bool mul_overflows(size_t a, size_t b, size_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

// ---- the work of one product ----------------------------------------------

struct Job {
  const PackedWeight* w;
  const float* x;
  size_t n_rows;
  float* y;
};

// A kernel: output rows [o0, o1) of the job, for every input row.
using DecodeFn = void (*)(const Job&, size_t, size_t);
// Products of up to this many input rows decode the stream as they go;
// more rows take expanded panels.
constexpr size_t kDecodeMaxRows = 4;

// A family's kernel by input rows (index n_rows - 1) and by format.
using ByRows = std::array<DecodeFn, kDecodeMaxRows>;
using ByFormat = std::array<ByRows, kFormats>;

// How a weight's indices lie, as far as the kernels care: row-major rows,
// rows that each start on a byte (group tables of 1-4 bits), pairs of
// 4-bit rows (pair_rows), half floats.
enum Layout : uint8_t { kRows, kByteRows, kPairedRows, kHalfRows, kLayouts };

inline Layout layout_of(const PackedWeight& w) {
  if (w.bits == 16) return kHalfRows;
  if (w.paired) return kPairedRows;
  if (!w.per_channel && w.bits <= 4 && (w.cols * w.bits) % 8 == 0) return kByteRows;
  return kRows;
}

// The kernel families (each file defines its own).
extern const ByFormat kGeneric;         // packed_expand.cpp: any level
extern const ByFormat kAvx2Rows;        // packed_avx2.cpp
extern const ByFormat kAvx2ByteRows;    // packed_avx2.cpp
extern const ByFormat kAvx512Rows;      // packed_avx512.cpp
extern const ByFormat kAvx512VbmiRows;  // packed_avx512.cpp
extern const ByFormat kAvx512ByteRows;  // packed_avx512_chunks.cpp
extern const ByFormat kAvx512Paired;    // packed_avx512_chunks.cpp
extern const ByFormat kHalf;            // packed_f16.cpp: AVX2, FMA and F16C

// Output rows [o0, o1) for every input row: each weight row is expanded once
// and dotted with all inputs (dot(), the level in force).
void generic_rows(const PackedWeight& w, const float* x, size_t n_rows, float* y, size_t o0,
                  size_t o1);
// Through the expansion on any unit: the generic family, and the entry of
// any family for a format it has no kernel of.
void decode_generic(const Job& J, size_t o0, size_t o1);
inline constexpr ByRows kGenericRows = {&decode_generic, &decode_generic, &decode_generic,
                                        &decode_generic};

// Products of more input rows, on expanded weight panels (packed_prompt.cpp):
// the rows of w made by the expansion, for linear_wide_sources;
RowSource expanded_rows(const PackedWeight& w);
// weight rows [o0, o1) of the job against every input row on the 8-lane tiles.
void tile_avx2(const Job& J, size_t o0, size_t o1);

namespace {

// ---- register helpers -----------------------------------------------------
//
// Every output keeps the dense product's arithmetic: one 8-lane FMA
// accumulator over whole blocks of 8 in order, lanes summed left to right,
// then the tail added unfused. Only how the weight values reach the
// registers differs.

// Eight stream bytes from byte `at` on, zero past the end: never reads
// outside the stream.
inline uint64_t load64(const uint8_t* p, size_t size, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= size) {
    std::memcpy(&v, p + at, 8);
  } else if (at < size) {
    std::memcpy(&v, p + at, size - at);
  }
  return v;
}

// The 32 stream bits from bit `bit` on.
inline uint32_t bits32(const uint8_t* p, size_t size, size_t bit) {
  return static_cast<uint32_t>(load64(p, size, bit >> 3) >> (bit & 7));
}

// Eight indices from stream bit `bit` on, one per 32-bit lane.
template <unsigned Bits>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i idx8(const uint8_t* p,
                                                                       size_t size, size_t bit) {
  if constexpr (Bits == 8) {
    return _mm256_cvtepu8_epi32(
        _mm_cvtsi64_si128(static_cast<long long>(load64(p, size, bit >> 3))));
  } else {
    const __m256i sh = lane_shifts8<Bits>();
    const __m256i v = _mm256_set1_epi32(static_cast<int>(bits32(p, size, bit)));
    return _mm256_and_si256(_mm256_srlv_epi32(v, sh), _mm256_set1_epi32((1 << Bits) - 1));
  }
}

// The codebook of one row, in registers where it fits.
template <unsigned Bits, bool PC>
struct Book8 {
  static constexpr int kc = 1 << Bits;
  __m256 lo, hi;
  const float* base;
  __m256i lane_off;

  __attribute__((target("avx2,fma"), always_inline)) inline Book8(const PackedWeight& w, size_t g) {
    if constexpr (PC) {
      base = w.codebook.data() + g * w.cols * kc;
      lane_off =
          _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kc));
    } else if constexpr (Bits <= 3) {
      alignas(32) float t[8] = {};
      std::memcpy(t, w.codebook.data() + g * kc, kc * sizeof(float));
      lo = _mm256_load_ps(t);
    } else if constexpr (Bits == 4) {
      lo = _mm256_loadu_ps(w.codebook.data() + g * kc);
      hi = _mm256_loadu_ps(w.codebook.data() + g * kc + 8);
    } else {
      base = w.codebook.data() + g * kc;
    }
  }
  // Values of block k (columns 8k..8k+7).
  __attribute__((target("avx2,fma"), always_inline)) inline __m256 get(__m256i idx,
                                                                       size_t k) const {
    if constexpr (PC) {
      return _mm256_i32gather_ps(base + 8 * k * kc, _mm256_add_epi32(idx, lane_off), 4);
    } else if constexpr (Bits <= 3) {
      return _mm256_permutevar8x32_ps(lo, idx);
    } else if constexpr (Bits == 4) {
      const __m256 a = _mm256_permutevar8x32_ps(lo, idx);
      const __m256 b = _mm256_permutevar8x32_ps(hi, idx);
      return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
    } else {
      return _mm256_i32gather_ps(base, idx, 4);
    }
  }
};

// Output o of each of the R input rows: the accumulator lanes summed in
// order, then the unfused tail of the row's last cols % 8 weights.
template <unsigned Bits, bool PC, int R>
__attribute__((target("avx2,fma"), always_inline)) inline void finish_row(const Job& J, size_t o,
                                                                          const __m256* acc) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8, nt = cols - 8 * nb;
  float tail[8];
  expand_span<Bits, PC>(w, o, 8 * nb, cols, tail);
  for (int r = 0; r < R; ++r)
    J.y[r * w.rows + o] = finish_acc(acc[r], tail, J.x + r * cols + 8 * nb, nt);
}

// Outputs (r, o+i) from acc[r*W + i] (padded to whole eights): the lanes of
// eight summed at once, then each row's unfused tail.
template <unsigned Bits, int R, int W>
__attribute__((target("avx2,fma"), always_inline)) inline void store_chunk(const Job& J, size_t o,
                                                                           const __m256* acc) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8, nt = cols - 8 * nb;
  for (int g = 0; g < R * W; g += 8) {
    const int n = std::min(8, R * W - g);
    alignas(32) float l[8];
    _mm256_store_ps(l, lane_sums8(acc + g));
    for (int e = 0; e < n; ++e) {
      const int r = (g + e) / W, i = (g + e) % W;
      float s = l[e];
      if (nt) {
        float tail[8];
        expand_span<Bits, false>(w, o + i, 8 * nb, cols, tail);
        s = add_unfused(s, tail, J.x + r * cols + 8 * nb, nt);
      }
      J.y[r * w.rows + o + i] = s;
    }
  }
}

// ---- 16-lane lookups -------------------------------------------------------

// Sixteen indices (two blocks) from stream bit `bit` on.
template <unsigned Bits>
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m512i idx16(const uint8_t* p,
                                                                                size_t size,
                                                                                size_t bit) {
  if constexpr (Bits == 8) {
    const uint64_t a = load64(p, size, bit >> 3), b = load64(p, size, (bit >> 3) + 8);
    return _mm512_cvtepu8_epi32(
        _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
  } else {
    const uint64_t both =
        uint64_t{bits32(p, size, bit)} | (uint64_t{bits32(p, size, bit + 8 * Bits)} << 32);
    const __m512i sel = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i v = _mm512_permutexvar_epi32(
        sel, _mm512_castsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(both))));
    return _mm512_and_si512(_mm512_srlv_epi32(v, lane_shifts16<Bits>()),
                            _mm512_set1_epi32((1 << Bits) - 1));
  }
}

template <unsigned Bits, bool PC>
struct Book16 {
  static constexpr int kc = 1 << Bits;
  __m512 t;
  const float* base;
  __m512i lane_off;

  __attribute__((target("avx512f,avx2,fma"), always_inline)) inline Book16(const PackedWeight& w,
                                                                           size_t g) {
    if constexpr (PC) {
      base = w.codebook.data() + g * w.cols * kc;
      lane_off = _mm512_mullo_epi32(
          _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
          _mm512_set1_epi32(kc));
    } else if constexpr (Bits <= 4) {
      alignas(64) float v[16] = {};
      std::memcpy(v, w.codebook.data() + g * kc, kc * sizeof(float));
      t = _mm512_load_ps(v);
    } else {
      base = w.codebook.data() + g * kc;
    }
  }
  // Values of blocks k and k+1 (columns 8k..8k+15).
  __attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m512 get(__m512i idx,
                                                                               size_t k) const {
    if constexpr (PC) {
      return _mm512_i32gather_ps(_mm512_add_epi32(idx, lane_off), base + 8 * k * kc, 4);
    } else if constexpr (Bits <= 4) {
      return _mm512_permutexvar_ps(idx, t);
    } else {
      return _mm512_i32gather_ps(idx, base, 4);
    }
  }
};

// Output rows [o0, o1) for R input rows, one 16-lane lookup per two blocks:
// the AVX-512 kernel of every format, which the others fall back to.
template <unsigned Bits, bool PC, int R>
__attribute__((target("avx512f,avx2,fma"))) void decode_avx512(const Job& J, size_t o0, size_t o1) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8;
  const uint8_t* p = w.packed.data();
  const size_t size = w.packed.size();
  for (size_t o = o0; o < o1; ++o) {
    const size_t g = o / w.group_rows;
    const Book16<Bits, PC> book(w, g);
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const size_t bit0 = o * cols * Bits;
    size_t k = 0;
    // Two blocks per lookup, fed to the accumulator one after the other.
    for (; k + 2 <= nb; k += 2) {
      const __m512 v = book.get(idx16<Bits>(p, size, bit0 + 8 * Bits * k), k);
      const __m256 a = _mm512_castps512_ps256(v), b = hi_half(v);
      for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_fmadd_ps(a, _mm256_loadu_ps(J.x + r * cols + 8 * k), acc[r]);
        acc[r] = _mm256_fmadd_ps(b, _mm256_loadu_ps(J.x + r * cols + 8 * k + 8), acc[r]);
      }
    }
    if (k < nb) {
      const Book8<Bits, PC> b8(w, g);
      const __m256 v = b8.get(idx8<Bits>(p, size, bit0 + 8 * Bits * k), k);
      for (int r = 0; r < R; ++r)
        acc[r] = _mm256_fmadd_ps(v, _mm256_loadu_ps(J.x + r * cols + 8 * k), acc[r]);
    }
    finish_row<Bits, PC, R>(J, o, acc);
  }
}

}  // namespace

}  // namespace orvo::ops::packed_impl
