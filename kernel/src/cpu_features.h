// x86-64 feature detection, answered once per process.
#pragma once

namespace orvo {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;  // with the OS saving the 512-bit state
  bool avx512bw = false;
  bool avx512vbmi = false;  // byte permutes
};

const CpuFeatures& cpu_features();

// AVX2 and FMA both present: the vector kernels may run.
inline bool has_avx2_fma() {
  return cpu_features().avx2 && cpu_features().fma;
}

// Kernel families, narrowest first. Every level gives the same bits.
enum class SimdLevel : int { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The widest level this CPU runs (AVX-512 needs AVX2+FMA too).
SimdLevel detected_simd_level();

// The level the kernels dispatch on: the detected one unless lowered.
SimdLevel simd_level();

// Tests and benchmarks only: lowers the dispatch level (a request above the
// detected level is capped to it). Returns the level in force before. Not
// for use while kernels run on other threads.
SimdLevel force_simd_level(SimdLevel level);

}  // namespace orvo
