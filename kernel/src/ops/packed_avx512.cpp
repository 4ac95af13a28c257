// The 16-lane decode kernels that look each row's values up in whole tables
// (AVX-512 F, VL and BW): tables of up to 256 floats held in registers (8-bit
// group tables, per-channel tables), and 8-bit tables of half floats looked
// up by words or, with byte permutes (VBMI), by bytes. The other formats take
// decode_avx512 (packed_kernels.h).
#include <algorithm>

#include "ops/packed_kernels.h"

namespace orvo::ops::packed_impl {

namespace {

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

// Vbmi: 8-bit half-float tables looked up by bytes.
template <unsigned Bits, bool PC, bool Vbmi>
constexpr ByRows avx512_rows() {
  if constexpr (Bits == 16) {
    return kGenericRows;
  } else {
    DecodeFn one = &decode_avx512<Bits, PC, 1>;
    if constexpr (!PC && Bits == 8) {
      one = &decode_halftable512<4, Vbmi>;
    } else if constexpr (PC && Bits <= 4) {
      one = &decode_regtable512<Bits, PC, 8>;
    }
    return {one, &decode_avx512<Bits, PC, 2>, &decode_avx512<Bits, PC, 3>,
            &decode_avx512<Bits, PC, 4>};
  }
}

template <unsigned Bits, bool PC>
struct Avx512RowKernels {
  static constexpr ByRows value() { return avx512_rows<Bits, PC, false>(); }
};

template <unsigned Bits, bool PC>
struct Avx512VbmiRowKernels {
  static constexpr ByRows value() { return avx512_rows<Bits, PC, true>(); }
};

}  // namespace

constinit const ByFormat kAvx512Rows = by_format<Avx512RowKernels>();
constinit const ByFormat kAvx512VbmiRows = by_format<Avx512VbmiRowKernels>();

}  // namespace orvo::ops::packed_impl
