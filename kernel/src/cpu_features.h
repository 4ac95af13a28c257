// x86-64 feature detection, answered once per process.
#pragma once

namespace orvo {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
};

const CpuFeatures& cpu_features();

// AVX2 and FMA both present: the vector kernels may run.
inline bool has_avx2_fma() { return cpu_features().avx2 && cpu_features().fma; }

}  // namespace orvo
