// The 16-lane decode kernels for group tables of 1-4 bits whose rows start
// on a byte (AVX-512 F and VL): chunks of rows in flight, two rows per
// register where they share a table, and 4-bit rows stored in pairs
// (pair_rows).
#include <algorithm>

#include "ops/packed_kernels.h"

namespace orvo::ops::packed_impl {

namespace {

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
  const __m256i sh = lane_shifts8<Bits>();
  __m256 lo[W], hi[W];
  for (int i = 0; i < W; ++i) {
    const float* book = w.codebook.data() + ((o + i) / w.group_rows) * kc;
    if constexpr (Bits == 4) {
      lo[i] = _mm256_loadu_ps(book);
      hi[i] = _mm256_loadu_ps(book + 8);
    } else {
      alignas(32) float t[8];
      replicate_table(book, kc, t, 8);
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
  const __m512i sh = lane_shifts16<Bits>();
  const float* book = w.codebook.data() + (o / w.group_rows) * kc;
  alignas(64) float t[16];
  replicate_table(book, kc, t, 16);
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
      acc[r * W + 2 * q + 1] = hi_half(a2[r * P + q]);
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
      xv[r] =
          _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(_mm256_loadu_ps(x + r * cols + 8 * k)));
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
      acc[r * 2 * P + 2 * q + 1] = hi_half(s);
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

template <unsigned Bits, bool PC>
struct Avx512ByteRowKernels {
  static constexpr ByRows value() {
    if constexpr (!PC && Bits <= 4) {
      return {&decode_fast512<Bits, 1, 16>, &decode_fast512<Bits, 2, 4>,
              &decode_fast512<Bits, 3, 2>, &decode_fast512<Bits, 4, 2>};
    } else {
      return kGenericRows;
    }
  }
};

template <unsigned Bits, bool PC>
struct Avx512PairedKernels {
  static constexpr ByRows value() {
    if constexpr (!PC && Bits == 4) {
      return {&decode_paired512<1, 8>, &decode_paired512<2, 4>, &decode_paired512<3, 2>,
              &decode_paired512<4, 2>};
    } else {
      return kGenericRows;
    }
  }
};

}  // namespace

constinit const ByFormat kAvx512ByteRows = by_format<Avx512ByteRowKernels>();
constinit const ByFormat kAvx512Paired = by_format<Avx512PairedKernels>();

}  // namespace orvo::ops::packed_impl
