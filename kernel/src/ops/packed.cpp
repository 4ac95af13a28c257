#include "ops/packed.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "cpu_features.h"
#include "half.h"
#include "ops/lanes.h"
#include "ops/linear.h"
#include "parallel.h"
#include "per_thread.h"

// GCC 12 builds the AVX-512 intrinsics on _mm512_undefined_*() and then
// reports those as maybe uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvo::ops {

namespace {

bool mul_overflows(size_t a, size_t b, size_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// ceil(n*bits/8) without forming n*bits.
size_t stream_bytes(size_t n, unsigned bits) {
  return (n / 8) * bits + ((n % 8) * bits + 7) / 8;
}

size_t group_count(size_t rows, size_t group_rows) {
  return rows / group_rows + (rows % group_rows != 0);
}

// Index k of the stream; reads only the bytes that hold its bits.
template <unsigned Bits>
inline unsigned index_at(const uint8_t* p, size_t k) {
  if constexpr (Bits == 8) {
    return p[k];
  } else if constexpr (Bits == 3) {
    const size_t s = k * 3;  // fits: the checks bound k*3 by 8*bytes
    const size_t b0 = s >> 3, sh = s & 7;
    unsigned v = p[b0] >> sh;
    if (sh > 5) v |= static_cast<unsigned>(p[b0 + 1]) << (8 - sh);
    return v & 7u;
  } else {
    constexpr unsigned per = 8 / Bits;
    return (p[k / per] >> ((k % per) * Bits)) & ((1u << Bits) - 1);
  }
}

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
    for (size_t j = j0; j < j1; ++j) out[j - j0] = tables[j * kc + index_at<Bits>(p, base + j)];
  } else {
    const float* book = w.codebook.data() + g * kc;
    if (r < paired_rows(w)) {
      for (size_t j = j0; j < j1; ++j)
        out[j - j0] = book[index_at<Bits>(p, stream_index(w, r, j))];
    } else {
      for (size_t j = j0; j < j1; ++j) out[j - j0] = book[index_at<Bits>(p, base + j)];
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

ExpandFn expand_fn(unsigned bits, bool pc) {
  switch (bits) {
    case 1: return pc ? &expand_span<1, true> : &expand_span<1, false>;
    case 2: return pc ? &expand_span<2, true> : &expand_span<2, false>;
    case 3: return pc ? &expand_span<3, true> : &expand_span<3, false>;
    case 4: return pc ? &expand_span<4, true> : &expand_span<4, false>;
    case 16: return &expand_span<16, false>;
    default: return pc ? &expand_span<8, true> : &expand_span<8, false>;
  }
}

void expand_row(const PackedWeight& w, size_t r, float* out) {
  expand_fn(w.bits, w.per_channel)(w, r, 0, w.cols, out);
}

Result<void> check_x(size_t x_len, size_t in_f) {
  if (in_f == 0 ? x_len != 0 : x_len % in_f != 0)
    return fail(EngineError::shape("linear x len " + std::to_string(x_len) +
                                   " not divisible by in_f " + std::to_string(in_f)));
  return {};
}

// Output rows [o0, o1) for every input row: each weight row is expanded once
// and dotted with all inputs.
void generic_rows(const PackedWeight& w, const float* x, size_t n_rows, float* y, size_t o0,
                  size_t o1) {
  std::vector<float> row(w.cols);
  for (size_t o = o0; o < o1; ++o) {
    expand_row(w, o, row.data());
    for (size_t r = 0; r < n_rows; ++r) y[r * w.rows + o] = dot(row.data(), x + r * w.cols, w.cols);
  }
}

// ---- vector paths ------------------------------------------------------
//
// Every output keeps the dense product's arithmetic: one 8-lane FMA
// accumulator over whole blocks of 8 in order, lanes summed left to right,
// then the tail added unfused. Only how the weight values reach the
// registers differs.

struct Job {
  const PackedWeight* w;
  const float* x;
  size_t n_rows;
  float* y;
};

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
    const __m256i sh =
        _mm256_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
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
  for (int r = 0; r < R; ++r) {
    alignas(32) float l[8];
    _mm256_store_ps(l, acc[r]);
    J.y[r * w.rows + o] = finish_lanes(l, tail, J.x + r * cols + 8 * nb, nt);
  }
}

// Output rows [o0, o1) for R input rows, each weight row decoded once.
template <unsigned Bits, bool PC, int R>
__attribute__((target("avx2,fma"))) void decode_avx2(const Job& J, size_t o0, size_t o1) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8;
  const uint8_t* p = w.packed.data();
  const size_t size = w.packed.size();
  for (size_t o = o0; o < o1; ++o) {
    const Book8<Bits, PC> book(w, o / w.group_rows);
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const size_t bit0 = o * cols * Bits;
    for (size_t k = 0; k < nb; ++k) {
      const __m256 v = book.get(idx8<Bits>(p, size, bit0 + 8 * Bits * k), k);
      for (int r = 0; r < R; ++r)
        acc[r] = _mm256_fmadd_ps(v, _mm256_loadu_ps(J.x + r * cols + 8 * k), acc[r]);
    }
    finish_row<Bits, PC, R>(J, o, acc);
  }
}

// Group tables of 1-4 bits with every row starting on a byte: W weight rows
// in flight, 8 indices per 4-byte load, the table replicated so that the
// permutes need no mask (a 4-bit table: two halves chosen by index bit 3).
template <unsigned Bits, int R, int W>
__attribute__((target("avx2,fma"))) void decode_fast256(const Job& J, size_t o0, size_t o1) {
  static_assert(Bits <= 4);
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8, nt = cols - 8 * nb;
  const size_t row_bytes = cols * Bits / 8;
  constexpr size_t kc = size_t{1} << Bits;
  const uint8_t* p = w.packed.data();
  size_t safe_end = o1;
  while (safe_end > o0 && safe_end * row_bytes + 8 > w.packed.size()) --safe_end;
  const __m256i sh =
      _mm256_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
  size_t o = o0;
  for (; o + W <= safe_end; o += W) {
    __m256 lo[W], hi[W];
    const uint8_t* rp[W];
    __m256 acc[R][W];
    for (int i = 0; i < W; ++i) {
      alignas(32) float t[16];
      const float* book = w.codebook.data() + ((o + i) / w.group_rows) * kc;
      for (size_t e = 0; e < 16; ++e) t[e] = book[e & (kc - 1)];
      lo[i] = _mm256_load_ps(t);
      hi[i] = _mm256_load_ps(t + 8);
      rp[i] = p + (o + i) * row_bytes;
      for (int r = 0; r < R; ++r) acc[r][i] = _mm256_setzero_ps();
    }
    for (size_t k = 0; k < nb; ++k) {
      __m256 xv[R];
      for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(J.x + r * cols + 8 * k);
      for (int i = 0; i < W; ++i) {
        uint32_t word;
        std::memcpy(&word, rp[i] + k * Bits, 4);
        const __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), sh);
        __m256 v = _mm256_permutevar8x32_ps(lo[i], idx);
        if constexpr (Bits == 4)
          v = _mm256_blendv_ps(v, _mm256_permutevar8x32_ps(hi[i], idx),
                               _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
        for (int r = 0; r < R; ++r) acc[r][i] = _mm256_fmadd_ps(v, xv[r], acc[r][i]);
      }
    }
    for (int i = 0; i < W; ++i) {
      float tail[8];
      expand_span<Bits, false>(w, o + i, 8 * nb, cols, tail);
      for (int r = 0; r < R; ++r) {
        alignas(32) float l[8];
        _mm256_store_ps(l, acc[r][i]);
        J.y[r * w.rows + o + i] = finish_lanes(l, tail, J.x + r * cols + 8 * nb, nt);
      }
    }
  }
  if (o < o1) decode_avx2<Bits, false, R>(J, o, o1);
}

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
    const __m512i sh =
        _mm512_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits, 0,
                          Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
    return _mm512_and_si512(_mm512_srlv_epi32(v, sh), _mm512_set1_epi32((1 << Bits) - 1));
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

__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m256 hi_half(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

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

// Tables of up to 256 floats held in registers, for the layouts whose
// lookup would otherwise be a gather: 8-bit group tables (the index is the
// entry) and per-channel tables (16 columns' tables side by side; lane l
// reads entry l*kc + index). Each pair of registers serves a 5-bit index;
// the upper index bits pick among the pairs.
template <int N>  // floats: 32 << levels, at most 256
struct RegTable {
  static_assert(N >= 32 && N <= 256 && (N & (N - 1)) == 0);
  static constexpr int kRegs = N / 16;
  __m512 t[kRegs];

  __attribute__((target("avx512f,avx2,fma"), always_inline)) inline void load(const float* src) {
    for (int i = 0; i < kRegs; ++i) t[i] = _mm512_loadu_ps(src + 16 * i);
  }
  __attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m512 get(__m512i idx) const {
    __m512 v[kRegs / 2];
    for (int i = 0; i < kRegs / 2; ++i) v[i] = _mm512_permutex2var_ps(t[2 * i], idx, t[2 * i + 1]);
    int n = kRegs / 2;
    for (int bit = 5; n > 1; ++bit, n /= 2) {
      const __mmask16 up = _mm512_test_epi32_mask(idx, _mm512_set1_epi32(1 << bit));
      for (int i = 0; i < n / 2; ++i) v[i] = _mm512_mask_mov_ps(v[2 * i], up, v[2 * i + 1]);
    }
    return v[0];
  }
};

// W weight rows of one table group against one input row, each row's chain
// exactly decode_avx512's (so the sums are the same), with the table lookup
// done in registers; the W rows' lookups and chains overlap.
template <unsigned Bits, bool PC, int W>
__attribute__((target("avx512f,avx2,fma"))) void decode_regtable512(const Job& J, size_t o0,
                                                                    size_t o1) {
  constexpr size_t kc = size_t{1} << Bits;
  constexpr int N = PC ? static_cast<int>(16 * kc) : 256;
  static_assert(PC ? Bits <= 4 : Bits == 8);
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8;
  const uint8_t* p = w.packed.data();
  const size_t size = w.packed.size();
  const __m512i lane_off =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(static_cast<int>(kc)));
  size_t o = o0;
  while (o < o1) {
    const size_t g = o / w.group_rows;
    if (o + W > o1 || (o + W - 1) / w.group_rows != g) {
      decode_avx512<Bits, PC, 1>(J, o, o + 1);
      ++o;
      continue;
    }
    RegTable<N> tab;
    const float* base = w.codebook.data() + (PC ? g * cols * kc : g * kc);
    if constexpr (!PC) tab.load(base);
    __m256 acc[W];
    size_t bit0[W];
    for (int i = 0; i < W; ++i) {
      acc[i] = _mm256_setzero_ps();
      bit0[i] = (o + i) * cols * Bits;
    }
    size_t k = 0;
    for (; k + 2 <= nb; k += 2) {
      if constexpr (PC) tab.load(base + 8 * k * kc);
      const __m256 xa = _mm256_loadu_ps(J.x + 8 * k), xb = _mm256_loadu_ps(J.x + 8 * k + 8);
      for (int i = 0; i < W; ++i) {
        __m512i idx = idx16<Bits>(p, size, bit0[i] + 8 * Bits * k);
        if constexpr (PC) idx = _mm512_add_epi32(idx, lane_off);
        const __m512 v = tab.get(idx);
        acc[i] = _mm256_fmadd_ps(_mm512_castps512_ps256(v), xa, acc[i]);
        acc[i] = _mm256_fmadd_ps(hi_half(v), xb, acc[i]);
      }
    }
    for (int i = 0; i < W; ++i) {
      if (k < nb) {
        const Book8<Bits, PC> b8(w, g);
        const __m256 v = b8.get(idx8<Bits>(p, size, bit0[i] + 8 * Bits * k), k);
        acc[i] = _mm256_fmadd_ps(v, _mm256_loadu_ps(J.x + 8 * k), acc[i]);
      }
      finish_row<Bits, PC, 1>(J, o + i, &acc[i]);
    }
    o += W;
  }
}

// The 32 weights of one row's bytes idx (one word each) looked up in the
// half-float table: four word permutes and three blends.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i half_words(
    const __m512i* tab, __m512i idx) {
  const __m512i v0 = _mm512_permutex2var_epi16(tab[0], idx, tab[1]);
  const __m512i v1 = _mm512_permutex2var_epi16(tab[2], idx, tab[3]);
  const __m512i v2 = _mm512_permutex2var_epi16(tab[4], idx, tab[5]);
  const __m512i v3 = _mm512_permutex2var_epi16(tab[6], idx, tab[7]);
  const __mmask32 b6 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(64));
  const __mmask32 b7 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(128));
  return _mm512_mask_mov_epi16(_mm512_mask_mov_epi16(v0, b6, v1), b7,
                               _mm512_mask_mov_epi16(v2, b6, v3));
}

// W rows' first n64 blocks of 64 weights against x by byte permutes (see
// decode_halftable512), adding to each row's chain in acc.
template <int W>
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx2,fma,f16c"), noinline)) void
halftable64_rows(const __m512i* lo_tab, const __m512i* hi_tab, const uint8_t* const* rp,
                 const float* x, size_t n64, __m256* acc_io) {
  __m256 acc[W];
  for (int i = 0; i < W; ++i) acc[i] = acc_io[i];
  for (size_t h = 0; h < n64; ++h) {
    const float* xh = x + 64 * h;
    // f[i][j]: row i's blocks b and b + 2 (low and high half), b = 0, 1, 4, 5.
    __m512 f[W][4];
    for (int i = 0; i < W; ++i) {
      const __m512i idx = _mm512_loadu_si512(rp[i] + 64 * h);
      const __mmask64 top = _mm512_movepi8_mask(idx);  // entries 128..255
      const __m512i lb =
          _mm512_mask_mov_epi8(_mm512_permutex2var_epi8(lo_tab[0], idx, lo_tab[1]), top,
                               _mm512_permutex2var_epi8(lo_tab[2], idx, lo_tab[3]));
      const __m512i hb =
          _mm512_mask_mov_epi8(_mm512_permutex2var_epi8(hi_tab[0], idx, hi_tab[1]), top,
                               _mm512_permutex2var_epi8(hi_tab[2], idx, hi_tab[3]));
      // 128-bit lane k of `a` holds weights 16k..16k+7 as halves, of `b`
      // weights 16k+8..16k+15.
      const __m512i a = _mm512_unpacklo_epi8(lb, hb), b = _mm512_unpackhi_epi8(lb, hb);
      f[i][0] = _mm512_cvtph_ps(_mm512_castsi512_si256(a));
      f[i][1] = _mm512_cvtph_ps(_mm512_castsi512_si256(b));
      f[i][2] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(a, 1));
      f[i][3] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(b, 1));
    }
    // Block by block, the rows' chains side by side.
    for (int blk = 0; blk < 8; ++blk) {
      const __m256 xb = _mm256_loadu_ps(xh + 8 * blk);
      const int j = (blk / 4) * 2 + blk % 2;
      const bool high = (blk / 2) % 2 != 0;
      for (int i = 0; i < W; ++i)
        acc[i] =
            _mm256_fmadd_ps(high ? hi_half(f[i][j]) : _mm512_castps512_ps256(f[i][j]), xb, acc[i]);
    }
  }
  for (int i = 0; i < W; ++i) acc_io[i] = acc[i];
}

// 8-bit group tables as half floats: every codebook value came from a half
// float, so the 256 entries fit eight registers and one word permute looks up
// 32 weights (four of them and three blends for 32 weights, against eight and
// seven for 16 with float tables). With byte permutes (Vbmi) the low and the
// high bytes of the halves are looked up apart, 64 weights at a time (two
// permutes and a blend each), and two unpacks pair them again.
// A table whose values are not all exact halves takes decode_regtable512.
// Each row's chain is decode_avx512's.
template <int W, bool Vbmi>
__attribute__((target("avx512f,avx512bw,avx2,fma,f16c"))) void decode_halftable512(const Job& J,
                                                                                   size_t o0,
                                                                                   size_t o1) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8, nq = nb / 4;
  const size_t n64 = Vbmi ? nb / 8 : 0;
  const uint8_t* p = w.packed.data();
  const size_t size = w.packed.size();
  __m512i tab[8];
  // Vbmi: the low bytes of the 256 halves in lo_tab, the high bytes in hi_tab.
  __m512i lo_tab[4], hi_tab[4];
  size_t tab_group = SIZE_MAX;
  bool exact = false;
  size_t o = o0;
  while (o < o1) {
    const size_t g = o / w.group_rows;
    if (g != tab_group) {
      tab_group = g;
      exact = true;
      const float* book = w.codebook.data() + g * 256;
      for (int i = 0; i < 8; ++i) {
        const __m512 a = _mm512_loadu_ps(book + 32 * i), b = _mm512_loadu_ps(book + 32 * i + 16);
        const __m256i ha = _mm512_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256i hb = _mm512_cvtps_ph(b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __mmask16 same_a = _mm512_cmpeq_epi32_mask(_mm512_castps_si512(_mm512_cvtph_ps(ha)),
                                                         _mm512_castps_si512(a));
        const __mmask16 same_b = _mm512_cmpeq_epi32_mask(_mm512_castps_si512(_mm512_cvtph_ps(hb)),
                                                         _mm512_castps_si512(b));
        exact = exact && same_a == 0xFFFF && same_b == 0xFFFF;
        tab[i] = _mm512_inserti64x4(_mm512_castsi256_si512(ha), hb, 1);
      }
      if (Vbmi && exact) {
        // Words 64j..64j+63 (tab[2j], tab[2j+1]) split into their bytes.
        // packus works within 128-bit lanes; the permute puts the 64 bytes
        // back in word order.
        const __m512i lo_bytes = _mm512_set1_epi16(0x00FF);
        const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
        for (int j = 0; j < 4; ++j) {
          const __m512i a = tab[2 * j], b = tab[2 * j + 1];
          lo_tab[j] = _mm512_permutexvar_epi64(
              order,
              _mm512_packus_epi16(_mm512_and_si512(a, lo_bytes), _mm512_and_si512(b, lo_bytes)));
          hi_tab[j] = _mm512_permutexvar_epi64(
              order, _mm512_packus_epi16(_mm512_srli_epi16(a, 8), _mm512_srli_epi16(b, 8)));
        }
      }
    }
    const size_t end = std::min(o1, (g + 1) * w.group_rows);
    if (!exact) {
      decode_regtable512<8, false, 4>(J, o, end);
      o = end;
      continue;
    }
    while (o < end) {
      const int n = static_cast<int>(std::min<size_t>(W, end - o));
      __m256 acc[W];
      const uint8_t* rp[W];
      for (int i = 0; i < W; ++i) {
        acc[i] = _mm256_setzero_ps();
        rp[i] = p + (o + std::min(i, n - 1)) * cols;  // a short run repeats its last row
      }
      if constexpr (Vbmi) halftable64_rows<W>(lo_tab, hi_tab, rp, J.x, n64, acc);
      for (size_t q = 2 * n64; q < nq; ++q) {
        const float* xq = J.x + 32 * q;
        const __m256 x0 = _mm256_loadu_ps(xq), x1 = _mm256_loadu_ps(xq + 8),
                     x2 = _mm256_loadu_ps(xq + 16), x3 = _mm256_loadu_ps(xq + 24);
        __m512 lo[W], hi[W];
        for (int i = 0; i < W; ++i) {
          const __m512i idx = _mm512_cvtepu8_epi16(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rp[i] + 32 * q)));
          const __m512i v = half_words(tab, idx);
          lo[i] = _mm512_cvtph_ps(_mm512_castsi512_si256(v));
          hi[i] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(v, 1));
        }
        // Block by block, the rows' chains side by side.
        for (int i = 0; i < W; ++i)
          acc[i] = _mm256_fmadd_ps(_mm512_castps512_ps256(lo[i]), x0, acc[i]);
        for (int i = 0; i < W; ++i) acc[i] = _mm256_fmadd_ps(hi_half(lo[i]), x1, acc[i]);
        for (int i = 0; i < W; ++i)
          acc[i] = _mm256_fmadd_ps(_mm512_castps512_ps256(hi[i]), x2, acc[i]);
        for (int i = 0; i < W; ++i) acc[i] = _mm256_fmadd_ps(hi_half(hi[i]), x3, acc[i]);
      }
      const Book8<8, false> b8(w, g);
      for (int i = 0; i < n; ++i) {
        for (size_t k = 4 * nq; k < nb; ++k) {
          const __m256 v = b8.get(idx8<8>(p, size, (o + i) * cols * 8 + 64 * k), k);
          acc[i] = _mm256_fmadd_ps(v, _mm256_loadu_ps(J.x + 8 * k), acc[i]);
        }
        finish_row<8, false, 1>(J, o + i, &acc[i]);
      }
      o += static_cast<size_t>(n);
    }
  }
}

// The lane sums of up to eight accumulators at once: transposed, finish_lanes'
// seven adds become seven vector adds in the same order for every output.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 lane_sums8(const __m256* acc) {
  __m256 t[8];
  for (int i = 0; i < 8; ++i) t[i] = acc[i];
  transpose8(t);
  __m256 s = _mm256_add_ps(t[0], t[1]);
  for (int i = 2; i < 8; ++i) s = _mm256_add_ps(s, t[i]);
  return s;
}

// One chunk of W rows on their own tables: a block of 8 indices is one 4-byte
// broadcast load, one variable shift that brings index l to the low bits of
// lane l, and one two-table permute over the table replicated to 16 entries
// (it reads only the low 4 bits, so no mask). acc[r*W + i] gets output
// (r, row i).
// Consecutive blocks of a row are `step` bytes apart (Bits unless paired).
template <unsigned Bits, int R, int W>
__attribute__((target("avx512f,avx512vl,avx2,fma"), always_inline)) inline void chunk_own_tables(
    const PackedWeight& w, size_t o, const uint8_t* const* rp, const float* x, const char* ahead,
    __m256* acc, size_t step = Bits) {
  constexpr size_t kc = size_t{1} << Bits;
  const size_t cols = w.cols, nb = cols / 8;
  const __m256i sh =
      _mm256_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
  __m256 lo[W], hi[W];
  for (int i = 0; i < W; ++i) {
    const float* book = w.codebook.data() + ((o + i) / w.group_rows) * kc;
    if constexpr (Bits == 4) {
      lo[i] = _mm256_loadu_ps(book);
      hi[i] = _mm256_loadu_ps(book + 8);
    } else {
      alignas(32) float t[8];
      for (size_t e = 0; e < 8; ++e) t[e] = book[e & (kc - 1)];
      lo[i] = hi[i] = _mm256_load_ps(t);
    }
  }
  for (int a = 0; a < R * W; ++a) acc[a] = _mm256_setzero_ps();
  for (size_t k = 0; k < nb; ++k) {
    _mm_prefetch(ahead + k * W * Bits, _MM_HINT_T0);
    __m256 xv[R];
    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(x + r * cols + 8 * k);
    for (int i = 0; i < W; ++i) {
      const __m256i idx =
          _mm256_srlv_epi32(_mm256_broadcastd_epi32(_mm_loadu_si32(rp[i] + k * step)), sh);
      const __m256 v = _mm256_permutex2var_ps(lo[i], idx, hi[i]);
      for (int r = 0; r < R; ++r) acc[r * W + i] = _mm256_fmadd_ps(v, xv[r], acc[r * W + i]);
    }
  }
}

// The same for W rows that share one table, two rows per 512-bit register:
// row 2q's accumulator in the low half, row 2q+1's in the high half, so one
// shift, one permute and one FMA serve 16 weights.
template <unsigned Bits, int R, int W>
__attribute__((target("avx512f,avx512vl,avx2,fma"), always_inline)) inline void chunk_shared_table(
    const PackedWeight& w, size_t o, const uint8_t* const* rp, const float* x, const char* ahead,
    __m256* acc) {
  static_assert(W % 2 == 0);
  constexpr int P = W / 2;
  constexpr size_t kc = size_t{1} << Bits;
  const size_t cols = w.cols, nb = cols / 8;
  const __m512i sh =
      _mm512_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits, 0,
                        Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
  const float* book = w.codebook.data() + (o / w.group_rows) * kc;
  alignas(64) float t[16];
  for (size_t e = 0; e < 16; ++e) t[e] = book[e & (kc - 1)];
  const __m512 tab = _mm512_load_ps(t);
  __m512 a2[R * P];
  for (int a = 0; a < R * P; ++a) a2[a] = _mm512_setzero_ps();
  for (size_t k = 0; k < nb; ++k) {
    _mm_prefetch(ahead + k * W * Bits, _MM_HINT_T0);
    __m512 xv[R];
    for (int r = 0; r < R; ++r)
      xv[r] = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(x + r * cols + 8 * k))));
    for (int q = 0; q < P; ++q) {
      const __m512i both = _mm512_mask_broadcastd_epi32(
          _mm512_broadcastd_epi32(_mm_loadu_si32(rp[2 * q] + k * Bits)), 0xFF00,
          _mm_loadu_si32(rp[2 * q + 1] + k * Bits));
      const __m512 v = _mm512_permutexvar_ps(_mm512_srlv_epi32(both, sh), tab);
      for (int r = 0; r < R; ++r) a2[r * P + q] = _mm512_fmadd_ps(v, xv[r], a2[r * P + q]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < P; ++q) {
      acc[r * W + 2 * q] = _mm512_castps512_ps256(a2[r * P + q]);
      acc[r * W + 2 * q + 1] =
          _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a2[r * P + q]), 1));
    }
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
        const float* xt = J.x + r * cols + 8 * nb;
        for (size_t t = 0; t < nt; ++t) {
          const float pr = tail[t] * xt[t];
          s = s + pr;
        }
      }
      J.y[r * w.rows + o + i] = s;
    }
  }
}

// Group tables of 1-4 bits with every row starting on a byte: W weight rows
// in flight (independent FMA chains), two per register when they share a
// table. Rows whose 4-byte loads would pass the stream's end go to
// decode_avx512.
template <unsigned Bits, int R, int W>
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void decode_fast512(const Job& J, size_t o0,
                                                                         size_t o1) {
  static_assert(Bits <= 4);
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8;
  const size_t row_bytes = cols * Bits / 8;
  const uint8_t* p = w.packed.data();
  // Row r's last 4-byte load ends at r*row_bytes + reach: for 4 bits the
  // row's own end, so only rows of fewer bits near the stream's end fall back.
  const size_t reach = nb == 0 ? 0 : (nb - 1) * Bits + 4;
  size_t safe_end = o1;
  while (safe_end > o0 && (safe_end - 1) * row_bytes + reach > w.packed.size()) --safe_end;
  // The first W rows are asked for all at once: later chunks are fetched
  // while their predecessors run, the first would otherwise arrive a few
  // lines at a time.
  if (o0 + W <= safe_end)
    for (size_t b = 0; b < W * row_bytes; b += 64)
      _mm_prefetch(reinterpret_cast<const char*>(p + o0 * row_bytes + b), _MM_HINT_T0);
  size_t o = o0;
  for (; o + W <= safe_end; o += W) {
    const uint8_t* rp[W];
    for (int i = 0; i < W; ++i) rp[i] = p + (o + i) * row_bytes;
    // The next W rows follow these in the stream: fetched while these are
    // computed, W*Bits bytes per block (the prefetcher alone falls behind).
    const char* ahead = reinterpret_cast<const char*>(p + (o + W) * row_bytes);
    // Padded to whole groups of eight for the finishing transpose.
    __m256 acc[(R * W + 7) / 8 * 8];
    for (int a = R * W; a < (R * W + 7) / 8 * 8; ++a) acc[a] = _mm256_setzero_ps();
    if (W % 2 == 0 && o / w.group_rows == (o + W - 1) / w.group_rows) {
      chunk_shared_table<Bits, R, W>(w, o, rp, J.x, ahead, acc);
    } else if constexpr (R == 1 && W == 16) {
      // Sixteen rows on their own tables would not fit the registers.
      chunk_own_tables<Bits, 1, 8>(w, o, rp, J.x, ahead, acc);
      chunk_own_tables<Bits, 1, 8>(w, o + 8, rp + 8, J.x, ahead + 8 * row_bytes, acc + 8);
    } else {
      chunk_own_tables<Bits, R, W>(w, o, rp, J.x, ahead, acc);
    }
    store_chunk<Bits, R, W>(J, o, acc);
  }
  if (o < o1) decode_avx512<Bits, false, R>(J, o, o1);
}
template <unsigned Bits>
void (*fast512_for(size_t n_rows))(const Job&, size_t, size_t) {
  switch (n_rows) {
    case 1: return &decode_fast512<Bits, 1, 16>;
    case 2: return &decode_fast512<Bits, 2, 4>;
    case 3: return &decode_fast512<Bits, 3, 2>;
    default: return &decode_fast512<Bits, 4, 2>;
  }
}

// ---- paired 4-bit rows ----------------------------------------------------
//
// A pair's block is one 8-byte load: broadcast to every 64-bit lane and
// shifted, it puts index l of row 2q in lane 2l and that of row 2q+1 in lane
// 2l+1 (the lookup reads only the low 4 bits). x's block is doubled to match,
// once per block for every pair. Before the sums each register's lanes go
// back to two 8-lane accumulators, so every row's chain is decode_fast512's.

// P pairs from row o (even; the rows all paired) against R input rows:
// acc[r*2P + i] gets output (r, o+i).
template <int R, int P>
__attribute__((target("avx512f,avx512vl,avx2,fma"), always_inline)) inline void chunk_pairs(
    const PackedWeight& w, size_t o, const float* x, const char* ahead, __m256* acc) {
  const size_t cols = w.cols, nb = cols / 8;
  const uint8_t* base = w.packed.data() + o * (cols / 2);  // pair q at base + q*cols
  const __m512i sh = _mm512_setr_epi32(0, 0, 4, 4, 8, 8, 12, 12, 16, 16, 20, 20, 24, 24, 28, 28);
  const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  __m512 tab[P];
  for (int q = 0; q < P; ++q)
    tab[q] = _mm512_loadu_ps(w.codebook.data() + ((o + 2 * q) / w.group_rows) * 16);
  __m512 a[R * P];
  for (int i = 0; i < R * P; ++i) a[i] = _mm512_setzero_ps();
  for (size_t k = 0; k < nb; ++k) {
    _mm_prefetch(ahead + k * 8 * P, _MM_HINT_T0);
    __m512 xv[R];
    for (int r = 0; r < R; ++r)
      xv[r] = _mm512_permutexvar_ps(dup,
                                    _mm512_castps256_ps512(_mm256_loadu_ps(x + r * cols + 8 * k)));
    for (int q = 0; q < P; ++q) {
      long long both;
      std::memcpy(&both, base + q * cols + 8 * k, sizeof both);
      const __m512 v =
          _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_set1_epi64(both), sh), tab[q]);
      for (int r = 0; r < R; ++r) a[r * P + q] = _mm512_fmadd_ps(v, xv[r], a[r * P + q]);
    }
  }
  const __m512i split = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < P; ++q) {
      const __m512 s = _mm512_permutexvar_ps(split, a[r * P + q]);
      acc[r * 2 * P + 2 * q] = _mm512_castps512_ps256(s);
      acc[r * 2 * P + 2 * q + 1] =
          _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1));
    }
}

// Row o of a paired matrix alone (a pair split between tasks, an odd last row).
template <int R>
__attribute__((target("avx512f,avx512vl,avx2,fma"), always_inline)) inline void paired_single(
    const Job& J, size_t o) {
  const PackedWeight& w = *J.w;
  const size_t rb = w.cols / 2;
  const bool in_pair = o < paired_rows(w);
  const uint8_t* rp = w.packed.data() + (in_pair ? (o & ~size_t{1}) * rb + (o & 1) * 4 : o * rb);
  __m256 acc[8];
  for (int a = R; a < 8; ++a) acc[a] = _mm256_setzero_ps();
  chunk_own_tables<4, R, 1>(w, o, &rp, J.x, reinterpret_cast<const char*>(rp), acc,
                            in_pair ? 8 : 4);
  store_chunk<4, R, 1>(J, o, acc);
}

// Output rows [o0, o1) of a paired matrix, P pairs at a time.
template <int R, int P>
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void decode_paired512(const Job& J, size_t o0,
                                                                           size_t o1) {
  const PackedWeight& w = *J.w;
  const size_t rb = w.cols / 2, pe = std::min(o1, paired_rows(w));
  const uint8_t* p = w.packed.data();
  size_t o = o0;
  if (o % 2 == 1 && o < o1) paired_single<R>(J, o++);
  // The first chunk asked for at once, as decode_fast512 does.
  if (o + 2 * P <= pe)
    for (size_t b = 0; b < 2 * P * rb; b += 64)
      _mm_prefetch(reinterpret_cast<const char*>(p + o * rb + b), _MM_HINT_T0);
  constexpr int kAcc = (R * 2 * P + 7) / 8 * 8;
  for (; o + 2 * P <= pe; o += 2 * P) {
    __m256 acc[kAcc];
    for (int a = R * 2 * P; a < kAcc; ++a) acc[a] = _mm256_setzero_ps();
    chunk_pairs<R, P>(w, o, J.x, reinterpret_cast<const char*>(p + (o + 2 * P) * rb), acc);
    store_chunk<4, R, 2 * P>(J, o, acc);
  }
  for (; o + 2 <= pe; o += 2) {
    __m256 acc[8];
    for (int a = R * 2; a < 8; ++a) acc[a] = _mm256_setzero_ps();
    chunk_pairs<R, 1>(w, o, J.x, reinterpret_cast<const char*>(p + (o + 2) * rb), acc);
    store_chunk<4, R, 2>(J, o, acc);
  }
  for (; o < o1; ++o) paired_single<R>(J, o);
}

// Paired rows on a unit without the paired kernel (a test's forced path).
void decode_generic(const Job& J, size_t o0, size_t o1) {
  generic_rows(*J.w, J.x, J.n_rows, J.y, o0, o1);
}

// ---- half-float rows ------------------------------------------------------
//
// A block of 8 is one 16-byte load converted exactly (as the bundle's
// conversion to floats would), then the dense product's FMA. W rows in
// flight; the next W rows are fetched while these are computed.

template <int R, int W>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void half_chunk(const Job& J,
                                                                               size_t o) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, nb = cols / 8, rb = 2 * cols;
  const uint8_t* rp = w.packed.data() + o * rb;
  const char* ahead = reinterpret_cast<const char*>(rp + W * rb);
  constexpr int kAcc = (R * W + 7) / 8 * 8;
  __m256 acc[kAcc];
  for (int a = 0; a < kAcc; ++a) acc[a] = _mm256_setzero_ps();
  for (size_t k = 0; k < nb; ++k) {
    _mm_prefetch(ahead + k * 16 * W, _MM_HINT_T0);
    __m256 xv[R];
    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(J.x + r * cols + 8 * k);
    for (int i = 0; i < W; ++i) {
      const __m256 v = _mm256_cvtph_ps(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(rp + i * rb + 16 * k)));
      for (int r = 0; r < R; ++r) acc[r * W + i] = _mm256_fmadd_ps(v, xv[r], acc[r * W + i]);
    }
  }
  store_chunk<16, R, W>(J, o, acc);
}

template <int R, int W>
__attribute__((target("avx2,fma,f16c"))) void decode_half(const Job& J, size_t o0, size_t o1) {
  size_t o = o0;
  for (; o + W <= o1; o += W) half_chunk<R, W>(J, o);
  for (; o < o1; ++o) half_chunk<R, 1>(J, o);
}

using DecodeFn = void (*)(const Job&, size_t, size_t);
constexpr int kDecodeMaxRows = 4;

template <unsigned Bits, bool PC>
DecodeFn decode_for(SimdLevel level, size_t n_rows) {
  if (level >= SimdLevel::Avx512) {
    switch (n_rows) {
      case 1:
        if constexpr (!PC && Bits == 8) {
          if (level >= SimdLevel::Avx512Vbmi) return &decode_halftable512<4, true>;
          return &decode_halftable512<4, false>;
        }
        if constexpr ((PC && Bits <= 4) || (!PC && Bits == 8))
          return &decode_regtable512 < Bits, PC, PC ? 8 : 4 > ;
        return &decode_avx512<Bits, PC, 1>;
      case 2: return &decode_avx512<Bits, PC, 2>;
      case 3: return &decode_avx512<Bits, PC, 3>;
      default: return &decode_avx512<Bits, PC, 4>;
    }
  }
  switch (n_rows) {
    case 1: return &decode_avx2<Bits, PC, 1>;
    case 2: return &decode_avx2<Bits, PC, 2>;
    case 3: return &decode_avx2<Bits, PC, 3>;
    default: return &decode_avx2<Bits, PC, 4>;
  }
}

DecodeFn decode_fn(SimdLevel level, const PackedWeight& w, size_t n_rows) {
  const unsigned bits = w.bits;
  const bool pc = w.per_channel;
  if (bits == 16) {
    if (!cpu_features().f16c) return &decode_generic;
    switch (n_rows) {
      case 1: return &decode_half<1, 8>;
      case 2: return &decode_half<2, 4>;
      case 3: return &decode_half<3, 2>;
      default: return &decode_half<4, 2>;
    }
  }
  if (w.paired) {
    if (level < SimdLevel::Avx512) return &decode_generic;
    switch (n_rows) {
      case 1: return &decode_paired512<1, 8>;
      case 2: return &decode_paired512<2, 4>;
      case 3: return &decode_paired512<3, 2>;
      default: return &decode_paired512<4, 2>;
    }
  }
  if (level >= SimdLevel::Avx512 && !pc && bits <= 4 && (w.cols * bits) % 8 == 0) {
    switch (bits) {
      case 1: return fast512_for<1>(n_rows);
      case 2: return fast512_for<2>(n_rows);
      case 3: return fast512_for<3>(n_rows);
      default: return fast512_for<4>(n_rows);
    }
  }
  if (level == SimdLevel::Avx2 && !pc && bits <= 4 && (w.cols * bits) % 8 == 0 && n_rows <= 2) {
    const bool one = n_rows == 1;
    switch (bits) {
      case 1: return one ? &decode_fast256<1, 1, 4> : &decode_fast256<1, 2, 2>;
      case 2: return one ? &decode_fast256<2, 1, 4> : &decode_fast256<2, 2, 2>;
      case 3: return one ? &decode_fast256<3, 1, 4> : &decode_fast256<3, 2, 2>;
      default: return one ? &decode_fast256<4, 1, 4> : &decode_fast256<4, 2, 2>;
    }
  }
  switch (bits) {
    case 1: return pc ? decode_for<1, true>(level, n_rows) : decode_for<1, false>(level, n_rows);
    case 2: return pc ? decode_for<2, true>(level, n_rows) : decode_for<2, false>(level, n_rows);
    case 3: return pc ? decode_for<3, true>(level, n_rows) : decode_for<3, false>(level, n_rows);
    case 4: return pc ? decode_for<4, true>(level, n_rows) : decode_for<4, false>(level, n_rows);
    default: return pc ? decode_for<8, true>(level, n_rows) : decode_for<8, false>(level, n_rows);
  }
}

// ---- many input rows: expanded weight panels ---------------------------

// Rows [o0, o0+n) of w expanded row-major into this thread's scratch, kept
// between calls so that a prefill does not fault in fresh pages every tile.
const float* expand_panel(const PackedWeight& w, size_t o0, size_t n) {
  struct Panel {
    std::vector<float> v;
  };
  std::vector<float>& panel = per_thread<Panel>().v;
  if (panel.size() < n * w.cols) panel.resize(n * w.cols);
  const ExpandFn ex = expand_fn(w.bits, w.per_channel);
  for (size_t i = 0; i < n; ++i) ex(w, o0 + i, 0, w.cols, panel.data() + i * w.cols);
  return panel.data();
}

// Row r of a 4-bit matrix with group tables whose rows start on a byte: 16
// values per step, their 8 stream bytes spread one index per lane and
// looked up in the table held in a register (the same floats as
// expand_span).
__attribute__((target("avx512f"))) void expand_row4_avx512(const PackedWeight& w, size_t r,
                                                           float* out) {
  const size_t cols = w.cols;
  const bool in_pair = r < paired_rows(w);
  const uint8_t* p = w.packed.data() + (in_pair ? (r & ~size_t{1}) * cols / 2 + (r & 1) * 4
                                                : r * cols / 2);
  const __m512 tab = _mm512_loadu_ps(w.codebook.data() + (r / w.group_rows) * 16);
  const __m512i pick = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i sh = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
  size_t j = 0;
  for (; j + 16 <= cols; j += 16) {
    uint64_t v;
    if (in_pair) {
      // Two blocks, 8 bytes apart.
      uint32_t b0, b1;
      std::memcpy(&b0, p + j, sizeof b0);
      std::memcpy(&b1, p + j + 8, sizeof b1);
      v = b0 | uint64_t{b1} << 32;
    } else {
      std::memcpy(&v, p + j / 2, sizeof v);
    }
    const __m512i both = _mm512_castsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(v)));
    const __m512i idx = _mm512_srlv_epi32(_mm512_permutexvar_epi32(pick, both), sh);
    _mm512_storeu_ps(out + j, _mm512_permutexvar_ps(idx, tab));
  }
  if (j < cols) expand_span<4, false>(w, r, j, cols, out + j);
}

// The rows of w as today's expansion makes them, for products that take
// their weights a block at a time (on the AVX-512 path).
RowSource expanded_rows(const PackedWeight& w) {
  return RowSource{[](const void* ctx, size_t first, size_t n, float* out) {
                     const auto& pw = *static_cast<const PackedWeight*>(ctx);
                     const bool four = pw.bits == 4 && !pw.per_channel && pw.cols % 2 == 0;
                     const ExpandFn ex = expand_fn(pw.bits, pw.per_channel);
                     for (size_t i = 0; i < n; ++i) {
                       float* row = out + i * pw.cols;
                       if (four) {
                         expand_row4_avx512(pw, first + i, row);
                       } else {
                         ex(pw, first + i, 0, pw.cols, row);
                       }
                     }
                   },
                   &w, w.rows};
}

// AVX2: R input rows x O panel rows (row-major, stride cols), one ymm
// accumulator per output.
template <int R, int O>
__attribute__((target("avx2,fma"))) void micro_avx2(const float* x, const float* pw, size_t cols,
                                                    float* y, size_t ys) {
  __m256 acc[R][O];
  for (int r = 0; r < R; ++r)
    for (int o = 0; o < O; ++o) acc[r][o] = _mm256_setzero_ps();
  const size_t nb = cols / 8;
  for (size_t k = 0; k < nb; ++k) {
    __m256 wv[O];
    for (int o = 0; o < O; ++o) wv[o] = _mm256_loadu_ps(pw + o * cols + 8 * k);
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_loadu_ps(x + r * cols + 8 * k);
      for (int o = 0; o < O; ++o) acc[r][o] = _mm256_fmadd_ps(wv[o], xv, acc[r][o]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int o = 0; o < O; ++o) {
      alignas(32) float l[8];
      _mm256_store_ps(l, acc[r][o]);
      y[r * ys + o] = finish_lanes(l, pw + o * cols + 8 * nb, x + r * cols + 8 * nb, cols - 8 * nb);
    }
}

using MicroFn = void (*)(const float*, const float*, size_t, float*, size_t);
constexpr int kMicroRows = 4, kMicroOuts = 3;

template <int R>
constexpr std::array<MicroFn, kMicroOuts> micro_avx2_row() {
  return {&micro_avx2<R, 1>, &micro_avx2<R, 2>, &micro_avx2<R, 3>};
}
constexpr std::array<std::array<MicroFn, kMicroOuts>, kMicroRows> kMicroAvx2 = {
    micro_avx2_row<1>(), micro_avx2_row<2>(), micro_avx2_row<3>(), micro_avx2_row<4>()};

// Tile of weight rows [o0, o1) against every input row.
void tile_avx2(const Job& J, size_t o0, size_t o1) {
  const PackedWeight& w = *J.w;
  const size_t cols = w.cols, n = o1 - o0;
  const float* panel = expand_panel(w, o0, n);
  constexpr size_t kRowBlock = 64;
  for (size_t r0 = 0; r0 < J.n_rows; r0 += kRowBlock) {
    const size_t r1 = std::min(J.n_rows, r0 + kRowBlock);
    for (size_t o = 0; o < n; o += kMicroOuts) {
      const size_t no = std::min<size_t>(kMicroOuts, n - o);
      for (size_t r = r0; r < r1; r += kMicroRows) {
        const size_t nr = std::min<size_t>(kMicroRows, r1 - r);
        kMicroAvx2[nr - 1][no - 1](J.x + r * cols, panel + o * cols, cols,
                                   J.y + r * w.rows + o0 + o, w.rows);
      }
    }
  }
}

}  // namespace

bool packed_path_available(PackedPath p) {
  switch (p) {
    case PackedPath::Auto:
    case PackedPath::Generic: return true;
    case PackedPath::Avx2: return detected_simd_level() >= SimdLevel::Avx2;
    case PackedPath::Avx512: return detected_simd_level() >= SimdLevel::Avx512;
  }
  return false;
}

Result<void> check_packed(const PackedWeight& w) {
  const bool half = w.bits == 16 && !w.per_channel && !w.paired;
  if (w.bits != 1 && w.bits != 2 && w.bits != 3 && w.bits != 4 && w.bits != 8 && !half)
    return fail(EngineError::quant("bits must be 1-4 or 8, got " + std::to_string(w.bits)));
  size_t n = 0;
  if (mul_overflows(w.rows, w.cols, n))
    return fail(EngineError::shape("packed shape " + std::to_string(w.rows) + "x" +
                                   std::to_string(w.cols) + " overflows"));
  if (w.rows == 0) return {};
  if (half) {
    // Half floats: two bytes a value, no table.
    if (w.packed.size() / 2 < n)
      return fail(EngineError::shape("packed data length " + std::to_string(w.packed.size()) +
                                     " < required " + std::to_string(n) + "*2"));
    return {};
  }
  if (w.group_rows == 0)
    return fail(EngineError::shape("packed group_rows 0 for " + std::to_string(w.rows) + " rows"));
  // What the readers of paired rows take for granted (pair_rows makes no other).
  if (w.paired && (w.bits != 4 || w.per_channel || w.cols % 8 != 0 || w.group_rows % 2 != 0))
    return fail(EngineError::shape("packed rows paired in a layout that cannot be"));
  const size_t needed = stream_bytes(n, w.bits);
  if (w.packed.size() < needed)
    return fail(EngineError::shape("packed data length " + std::to_string(w.packed.size()) +
                                   " < required " + std::to_string(needed)));
  const size_t kc = size_t{1} << w.bits;
  size_t tables = group_count(w.rows, w.group_rows), want = 0;
  if ((w.per_channel && mul_overflows(tables, w.cols, tables)) || mul_overflows(tables, kc, want))
    return fail(EngineError::quant("packed codebook size overflows"));
  if (w.codebook.size() < want)
    return fail(EngineError::quant("packed codebook length " + std::to_string(w.codebook.size()) +
                                   " < required " + std::to_string(want)));
  return {};
}

bool pair_rows(const PackedWeight& w, std::span<uint8_t> stream) {
  if (w.paired || w.bits != 4 || w.per_channel || w.cols % 8 != 0 || w.group_rows % 2 != 0 ||
      w.rows < 2 || detected_simd_level() < SimdLevel::Avx512 || !check_packed(w) ||
      stream.size() < w.packed.size())
    return false;
  const size_t rb = w.cols / 2;
  parallel::for_range(w.rows / 2, std::max<size_t>(1, (size_t{1} << 16) / (2 * rb)),
                      [&](size_t b, size_t e) {
                        std::vector<uint8_t> two(2 * rb);
                        for (size_t q = b; q < e; ++q) {
                          uint8_t* d = stream.data() + q * 2 * rb;
                          std::memcpy(two.data(), d, 2 * rb);
                          for (size_t k = 0; k < w.cols / 8; ++k) {
                            std::memcpy(d + 8 * k, two.data() + 4 * k, 4);
                            std::memcpy(d + 8 * k + 4, two.data() + rb + 4 * k, 4);
                          }
                        }
                      });
  return true;
}

Result<void> expand_packed_rows(const PackedWeight& w, size_t first, size_t count,
                                std::span<float> out) {
  ORVO_CHECK(check_packed(w));
  if (first > w.rows || count > w.rows - first)
    return fail(EngineError::shape("packed rows " + std::to_string(first) + "+" +
                                   std::to_string(count) + " past " + std::to_string(w.rows)));
  if (out.size() != count * w.cols)
    return fail(EngineError::shape("packed expand output length " + std::to_string(out.size()) +
                                   " != " + std::to_string(count) + "*" + std::to_string(w.cols)));
  for (size_t i = 0; i < count; ++i) expand_row(w, first + i, out.data() + i * w.cols);
  return {};
}

namespace {

// The decode products of a step come in the same order token after token:
// each batch hands the pool the weights of the product that followed it last
// time, which the workers done first start reading while the others finish.
const parallel::NextReads* next_reads(std::span<const PackedWeight* const> ws) {
  parallel::NextReads mine;
  for (const PackedWeight* w : ws) {
    if (mine.n == parallel::NextReads::kMax) break;
    mine.at[mine.n] = w->packed.data();
    mine.bytes[mine.n++] = w->packed.size();
  }
  return parallel::repeating_next(mine);
}

}  // namespace

Result<void> linear_packed_into(std::span<const float> x, const PackedWeight& w,
                                std::span<float> y) {
  ORVO_CHECK(check_x(x.size(), w.cols));
  ORVO_CHECK(check_packed(w));
  if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  const size_t n_rows = x.size() / w.cols;
  size_t want = 0;
  if (mul_overflows(n_rows, w.rows, want) || y.size() != want)
    return fail(EngineError::shape("linear output length " + std::to_string(y.size()) +
                                   " != rows*out_f " + std::to_string(n_rows) + "*" +
                                   std::to_string(w.rows)));
  if (n_rows == 0 || w.rows == 0) return {};
  const Job job{&w, x.data(), n_rows, y.data()};
  const SimdLevel level = simd_level();
  if (level == SimdLevel::Scalar) {
    const size_t grain = std::max<size_t>(16, 16384 / w.cols);
    parallel::for_range(w.rows, grain, [&](size_t o0, size_t o1) {
      generic_rows(w, job.x, n_rows, job.y, o0, o1);
    });
    return {};
  }
  if (n_rows <= kDecodeMaxRows) {
    // Memory-bound: each thread streams its own slices of weight rows.
    const DecodeFn fn = decode_fn(level, w, n_rows);
    const size_t grain = std::max<size_t>(16, 16384 / w.cols);
    const PackedWeight* const one = &w;
    parallel::for_range_streaming(
        w.rows, grain, [&](size_t o0, size_t o1) { fn(job, o0, o1); }, next_reads({&one, 1}));
    return {};
  }
  if (level >= SimdLevel::Avx512) {
    // The dense kernel's tiles and task split over blocks of rows expanded
    // on the way: the same sums as linear_cpu on the expansion.
    const RowSource src = expanded_rows(w);
    float* const yp = y.data();
    linear_wide_sources(x.data(), n_rows, w.cols, {&src, 1}, {&yp, 1});
    return {};
  }
  // Tiles of weight rows, expanded once per tile and reused by every input
  // row; enough tiles to keep the pool busy.
  size_t tile = 64;
  while (tile > 8 && w.rows / tile < 4 * parallel::pool_size()) tile /= 2;
  const size_t n_tiles = (w.rows + tile - 1) / tile;
  // The 8-lane tile (also when the dispatch level is held below the wide one).
  parallel::for_range(n_tiles, 1, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) tile_avx2(job, t * tile, std::min(w.rows, (t + 1) * tile));
  });
  return {};
}

Result<void> linear_packed_shared_into(std::span<const float> x,
                                       std::span<const PackedWeight* const> ws,
                                       std::span<const std::span<float>> ys) {
  if (ws.size() != ys.size())
    return fail(EngineError::shape("shared product output count mismatch"));
  if (ws.empty()) return {};
  const size_t cols = ws[0]->cols;
  const size_t n_rows = cols == 0 ? 0 : x.size() / cols;
  const SimdLevel level = simd_level();
  // Prompts on the wide tiles also share one batch.
  const bool wide = n_rows > kDecodeMaxRows && level >= SimdLevel::Avx512;
  bool one_batch = (n_rows <= kDecodeMaxRows || wide) && ws.size() <= 8;
  for (const PackedWeight* w : ws) one_batch = one_batch && w->cols == cols;
  if (!one_batch) {
    for (size_t j = 0; j < ws.size(); ++j) ORVO_CHECK(linear_packed_into(x, *ws[j], ys[j]));
    return {};
  }
  // The same checks as one product each, all before any work.
  for (size_t j = 0; j < ws.size(); ++j) {
    const PackedWeight& w = *ws[j];
    ORVO_CHECK(check_x(x.size(), w.cols));
    ORVO_CHECK(check_packed(w));
    if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
    size_t want = 0;
    if (mul_overflows(n_rows, w.rows, want) || ys[j].size() != want)
      return fail(EngineError::shape("linear output length " + std::to_string(ys[j].size()) +
                                     " != rows*out_f " + std::to_string(n_rows) + "*" +
                                     std::to_string(w.rows)));
  }
  if (n_rows == 0) return {};
  if (wide) {
    std::array<RowSource, 8> srcs;
    std::array<float*, 8> yps;
    for (size_t j = 0; j < ws.size(); ++j) {
      srcs[j] = expanded_rows(*ws[j]);
      yps[j] = ys[j].data();
    }
    linear_wide_sources(x.data(), n_rows, cols, std::span(srcs).first(ws.size()),
                        std::span(yps).first(ws.size()));
    return {};
  }
  // The weight rows of every matrix form one index space for the pool, so a
  // token's q/k/v (or gate/up) products wait for the threads once.
  std::array<Job, 8> jobs;
  std::array<DecodeFn, 8> fns{};
  std::array<size_t, 9> start{};
  for (size_t j = 0; j < ws.size(); ++j) {
    jobs[j] = Job{ws[j], x.data(), n_rows, ys[j].data()};
    if (level != SimdLevel::Scalar) fns[j] = decode_fn(level, *ws[j], n_rows);
    start[j + 1] = start[j] + ws[j]->rows;
  }
  const size_t grain = std::max<size_t>(16, 16384 / cols);
  parallel::for_range_streaming(
      start[ws.size()], grain,
      [&](size_t b, size_t e) {
        for (size_t j = 0; j < ws.size(); ++j) {
          const size_t lo = std::max(b, start[j]), hi = std::min(e, start[j + 1]);
          if (lo >= hi) continue;
          if (fns[j] == nullptr) {
            generic_rows(*ws[j], x.data(), n_rows, ys[j].data(), lo - start[j], hi - start[j]);
          } else {
            fns[j](jobs[j], lo - start[j], hi - start[j]);
          }
        }
      },
      next_reads(ws));
  return {};
}

Result<std::vector<float>> linear_packed(std::span<const float> x, const PackedWeight& w) {
  ORVO_CHECK(check_x(x.size(), w.cols));
  ORVO_CHECK(check_packed(w));
  if (w.cols == 0) return fail(EngineError::shape("linear x len 0 not divisible by in_f 0"));
  std::vector<float> y((x.size() / w.cols) * w.rows);
  ORVO_CHECK(linear_packed_into(x, w, y));
  return y;
}

}  // namespace orvo::ops
