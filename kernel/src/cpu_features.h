// x86-64 feature detection, answered once per process, and the one kernel
// level every vector kernel dispatches on.
#pragma once

namespace orvo {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;  // with the OS saving the AVX state
  bool avx512f = false;  // with the OS saving the 512-bit state
  bool avx512vl = false;
  bool avx512bw = false;
  bool avx512vbmi = false;  // byte permutes
};

CpuFeatures cpu_features();

// AVX2 and FMA both present: the vector kernels may run.
inline bool has_avx2_fma() {
  const CpuFeatures f = cpu_features();
  return f.avx2 && f.fma;
}

// Kernel families, narrowest first; each level needs every feature of the
// ones below it. Every level gives the same bits.
enum class SimdLevel : int {
  Scalar = 0,
  Avx2 = 1,        // AVX2 and FMA
  Avx512 = 2,      // AVX-512 F, VL and BW, with F16C
  Avx512Vbmi = 3,  // and byte permutes (VBMI)
};

// The widest level this CPU runs.
SimdLevel detected_simd_level();

// The level the kernels dispatch on: the detected one unless lowered.
SimdLevel simd_level();

// Tests and benchmarks only: lowers the dispatch level (a request above the
// detected level is capped to it). Returns the level in force before. Not
// for use while kernels run on other threads.
SimdLevel force_simd_level(SimdLevel level);

}  // namespace orvo
