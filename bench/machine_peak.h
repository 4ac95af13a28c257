// Rough ceilings of this machine, for benchmarks to report their fraction of:
// the FMA peak over the whole pool (of the widest unit, or of the 8-lane
// one) and the read bandwidth of main memory. Each is measured once per
// process and cached.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cpu_features.h"
#include "parallel.h"

namespace orvo::bench {

namespace peak_detail {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 12 independent accumulators hide the FMA latency on two ports.
__attribute__((target("avx2,fma"), noinline)) inline float fma_spin(size_t iters, float seed) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(seed + static_cast<float>(i));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (size_t k = 0; k < iters; ++k) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  }
  __m256 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
  alignas(32) float l[8];
  _mm256_store_ps(l, s);
  return l[0];
}

__attribute__((target("avx512f"), noinline)) inline float fma_spin512(size_t iters, float seed) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(seed + static_cast<float>(i));
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (size_t k = 0; k < iters; ++k) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
  }
  __m512 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
  alignas(64) float l[16];
  _mm512_store_ps(l, s);
  return l[0] + l[15];
}

// GFLOP/s of the pool running fma_spin (lanes 8) or fma_spin512 (lanes 16).
inline double measure_fma_peak(int lanes) {
  // Sixteen pieces a thread, taken by whichever thread is free: where some
  // cores run slower (a busy neighbour on a shared host), one piece each
  // would measure eight times the slowest core instead of what all of them
  // do together, which the engine's dynamically shared tasks can reach.
  const size_t pieces = 16 * parallel::pool_size();
  const size_t iters = size_t{1} << 20;
  std::vector<float> sink(pieces);
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    parallel::for_each(std::span<float>(sink), [&](float& v, size_t i) {
      v = lanes == 16 ? fma_spin512(iters, static_cast<float>(i))
                      : fma_spin(iters, static_cast<float>(i));
    });
    const double s = seconds_since(t0);
    best = std::max(best, static_cast<double>(pieces) * iters * 12 * lanes * 2 / s / 1e9);
  }
  return best;
}

__attribute__((target("avx2"), noinline)) inline float sum_stream(const float* p, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i + 32 <= n; i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
    s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + i + 16));
    s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + i + 24));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  // The tail (under 32 values) does not matter for a bandwidth figure.
  return l[0] + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
}

}  // namespace peak_detail

// Single-precision 8-lane (AVX2) FMA peak of the pool in GFLOP/s (2 flops
// per lane); 0 without AVX2+FMA.
inline double fma_peak_avx2_gflops() {
  static const double peak = has_avx2_fma() ? peak_detail::measure_fma_peak(8) : 0.0;
  return peak;
}

// The same with 16-lane (AVX-512) FMAs; 0 without AVX-512.
inline double fma_peak_avx512_gflops() {
  static const double peak =
      detected_simd_level() >= SimdLevel::Avx512 ? peak_detail::measure_fma_peak(16) : 0.0;
  return peak;
}

// The FMA peak of the widest unit the kernels use at `level` (the current
// dispatch level by default).
inline double fma_peak_gflops(SimdLevel level = simd_level()) {
  if (level >= SimdLevel::Avx512) return fma_peak_avx512_gflops();
  if (level >= SimdLevel::Avx2) return fma_peak_avx2_gflops();
  return 0.0;
}

namespace peak_detail {

// GB/s of the pool streaming 1 GiB, best of 5 passes: in pieces of `grain`
// floats taken by whichever thread is free, or (grain 0) in one contiguous
// share per thread.
inline double measure_read_bandwidth(size_t grain) {
  if (!has_avx2_fma()) return 0.0;
  const size_t n = (size_t{1} << 30) / sizeof(float);
  std::unique_ptr<float[]> buf(new float[n]);
  const size_t threads = parallel::pool_size();
  // First touch from the threads that will read it.
  parallel::for_range(n, n / threads,
                      [&](size_t b, size_t e) { std::fill(buf.get() + b, buf.get() + e, 1.0f); });
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    parallel::for_range(n, grain == 0 ? (n + threads - 1) / threads : grain,
                        [&](size_t b, size_t e) {
                          volatile float keep = sum_stream(buf.get() + b, e - b);
                          (void)keep;
                        });
    best = std::max(best, static_cast<double>(n * sizeof(float)) / seconds_since(t0) / 1e9);
  }
  return best;
}

}  // namespace peak_detail

// Read bandwidth of main memory over the pool in GB/s, in 4 MiB pieces: a
// fast core takes more of them, so this is the most the machine gives.
inline double read_bandwidth_gbs() {
  static const double bw = peak_detail::measure_read_bandwidth(size_t{1} << 20);
  return bw;
}

// The same with one equal share per thread, as a product split by rows gets
// it. Where some cores are slower (a busy neighbour on a shared host: per
// core rates here have differed by 2x), this is what the slowest share
// allows, and can sit well below read_bandwidth_gbs.
inline double read_bandwidth_even_gbs() {
  static const double bw = peak_detail::measure_read_bandwidth(0);
  return bw;
}

}  // namespace orvo::bench
