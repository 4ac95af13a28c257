#include "compute.h"

#include "cpu_features.h"
#include "cuda_rt.h"

namespace orvo::compute {

std::string cpu_simd_label() { return has_avx2_fma() ? "avx2" : "scalar"; }

namespace {

ComputeChoice cpu_choice() { return ComputeChoice{false, "cpu simd=" + cpu_simd_label()}; }

}  // namespace

Result<ComputeChoice> resolve_compute(ComputePreference pref) {
  if (pref == ComputePreference::Cpu) return cpu_choice();
  auto probe = cuda_rt::device_info();
  if (probe) return ComputeChoice{true, "cuda " + *probe};
  // Auto: a machine without a usable GPU is the normal case, not an error.
  if (pref == ComputePreference::Auto) return cpu_choice();
  return fail(EngineError::unsupported("compute=cuda requested but CUDA/cuBLAS is unavailable: " +
                                       probe.error().to_string()));
}

}  // namespace orvo::compute
