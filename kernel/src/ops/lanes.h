// Helpers shared by the vector product kernels (dense and packed): the
// finishing sums every output ends with, register helpers, and the task
// grain of one-row products.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace orvo::ops {

// s + a[t]*b[t] for t in [0, n) in order, each product rounded before it is
// added: the unfused tail of every vector sum.
inline float add_unfused(float s, const float* a, const float* b, size_t n) {
  for (size_t t = 0; t < n; ++t) {
    const float p = a[t] * b[t];
    s = s + p;
  }
  return s;
}

// Lanes summed from lane 0 to lane 7, then tail[t]*x[t] added unfused.
inline float finish_lanes(const float* l, const float* tail, const float* x, size_t nt) {
  float s = l[0] + l[1];
  s = s + l[2];
  s = s + l[3];
  s = s + l[4];
  s = s + l[5];
  s = s + l[6];
  s = s + l[7];
  return add_unfused(s, tail, x, nt);
}

// finish_lanes of an accumulator register.
__attribute__((target("avx2,fma"), always_inline)) inline float finish_acc(__m256 acc,
                                                                           const float* tail,
                                                                           const float* x,
                                                                           size_t nt) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return finish_lanes(l, tail, x, nt);
}

// t[i] becomes lane i of every input: t[i][k] = old t[k][i].
__attribute__((target("avx2,fma"), always_inline)) inline void transpose8(__m256* t) {
  const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]), u1 = _mm256_unpackhi_ps(t[0], t[1]);
  const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]), u3 = _mm256_unpackhi_ps(t[2], t[3]);
  const __m256 u4 = _mm256_unpacklo_ps(t[4], t[5]), u5 = _mm256_unpackhi_ps(t[4], t[5]);
  const __m256 u6 = _mm256_unpacklo_ps(t[6], t[7]), u7 = _mm256_unpackhi_ps(t[6], t[7]);
  const __m256 s0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(3, 2, 3, 2));
  t[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  t[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  t[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  t[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  t[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  t[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  t[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  t[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The lane sums of eight accumulators at once: transposed, finish_lanes'
// seven adds become seven vector adds in the same order for every output.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 lane_sums8(const __m256* acc) {
  __m256 t[8];
  for (int i = 0; i < 8; ++i) t[i] = acc[i];
  transpose8(t);
  __m256 s = _mm256_add_ps(t[0], t[1]);
  for (int i = 2; i < 8; ++i) s = _mm256_add_ps(s, t[i]);
  return s;
}

// The upper eight lanes of a 16-lane register.
__attribute__((target("avx512f"), always_inline)) inline __m256 hi_half(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// Lane l holds l*Bits: a variable right shift by it brings the l-th of eight
// Bits-wide fields of a broadcast word to the low bits of lane l.
template <unsigned Bits>
__attribute__((target("avx2"), always_inline)) inline __m256i lane_shifts8() {
  return _mm256_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
}

// lane_shifts8 in both halves of a 16-lane register.
template <unsigned Bits>
__attribute__((target("avx512f"), always_inline)) inline __m512i lane_shifts16() {
  return _mm512_setr_epi32(0, Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits, 0,
                           Bits, 2 * Bits, 3 * Bits, 4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits);
}

// A table of kc entries (a power of two) repeated to fill t[0..n): a
// permute over t then needs no mask for indices below kc.
inline void replicate_table(const float* book, size_t kc, float* t, size_t n) {
  for (size_t e = 0; e < n; ++e) t[e] = book[e & (kc - 1)];
}

// Output rows per task of a one-row product: about 16K weights (64 KB of
// floats, read once), at least 16 rows.
inline size_t row_grain(size_t in_f) {
  return std::max<size_t>(16, 16384 / in_f);
}

}  // namespace orvo::ops
