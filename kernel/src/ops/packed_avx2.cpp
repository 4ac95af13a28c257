// The 8-lane decode kernels (AVX2 and FMA): each block of 8 indices decoded
// into a register and looked up in its row's table, for every codebook
// format; rows of 1-4 bits that start on a byte several at a time.
#include "ops/packed_kernels.h"

namespace orvo::ops::packed_impl {

namespace {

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
  const __m256i sh = lane_shifts8<Bits>();
  size_t o = o0;
  for (; o + W <= safe_end; o += W) {
    __m256 lo[W], hi[W];
    const uint8_t* rp[W];
    __m256 acc[R][W];
    for (int i = 0; i < W; ++i) {
      alignas(32) float t[16];
      const float* book = w.codebook.data() + ((o + i) / w.group_rows) * kc;
      replicate_table(book, kc, t, 16);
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
      for (int r = 0; r < R; ++r)
        J.y[r * w.rows + o + i] = finish_acc(acc[r][i], tail, J.x + r * cols + 8 * nb, nt);
    }
  }
  if (o < o1) decode_avx2<Bits, false, R>(J, o, o1);
}

template <unsigned Bits, bool PC>
struct Avx2RowKernels {
  static constexpr ByRows value() {
    if constexpr (Bits == 16) {
      return kGenericRows;
    } else {
      return {&decode_avx2<Bits, PC, 1>, &decode_avx2<Bits, PC, 2>, &decode_avx2<Bits, PC, 3>,
              &decode_avx2<Bits, PC, 4>};
    }
  }
};

template <unsigned Bits, bool PC>
struct Avx2ByteRowKernels {
  static constexpr ByRows value() {
    if constexpr (!PC && Bits <= 4) {
      return {&decode_fast256<Bits, 1, 4>, &decode_fast256<Bits, 2, 2>,
              &decode_avx2<Bits, false, 3>, &decode_avx2<Bits, false, 4>};
    } else {
      return Avx2RowKernels<Bits, PC>::value();
    }
  }
};

}  // namespace

constinit const ByFormat kAvx2Rows = by_format<Avx2RowKernels>();
constinit const ByFormat kAvx2ByteRows = by_format<Avx2ByteRowKernels>();

}  // namespace orvo::ops::packed_impl
