// Which backend runs the dense weight products: the CPU kernels or the GPU.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace orvo {

// One byte; any value other than Auto and Cpu means the GPU is required.
enum class ComputePreference : uint8_t {
  Auto = 0,
  Cpu = 1,
  Cuda = 2,
};

struct ComputeChoice {
  bool use_cuda = false;
  // "cpu simd=avx2", "cpu simd=scalar", "cuda <gpu name>" or "cuda <n> device(s)".
  std::string compute_label;
};

namespace compute {

using orvo::ComputeChoice;
using orvo::ComputePreference;

// Auto probes the GPU and falls back to the CPU silently; Cpu opens nothing;
// anything else fails when the probe fails.
Result<ComputeChoice> resolve_compute(ComputePreference pref);

// "avx2" when AVX2 and FMA are both usable, else "scalar".
std::string cpu_simd_label();

}  // namespace compute
}  // namespace orvo
