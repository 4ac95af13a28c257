#include "compute.h"

#include <gtest/gtest.h>

#include <string>

#include "cpu_features.h"
#include "cuda_rt.h"

namespace orvo {
namespace {

TEST(Compute, CpuPreferenceNamesTheSimdPath) {
  const std::string simd = compute::cpu_simd_label();
  EXPECT_EQ(simd, has_avx2_fma() ? "avx2" : "scalar");
  auto choice = compute::resolve_compute(ComputePreference::Cpu);
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->use_cuda);
  EXPECT_EQ(choice->compute_label, "cpu simd=" + simd);
}

// Whatever this machine has (no runtime, a runtime without a GPU, or a GPU),
// Auto never fails and a required GPU fails only with the wrapped probe error.
TEST(Compute, ThisMachineProbe) {
  auto probe = cuda_rt::device_info();
  auto autoc = compute::resolve_compute(ComputePreference::Auto);
  ASSERT_TRUE(autoc) << autoc.error();
  auto req = compute::resolve_compute(ComputePreference::Cuda);
  if (probe) {
    EXPECT_TRUE(autoc->use_cuda);
    EXPECT_EQ(autoc->compute_label, "cuda " + *probe);
    EXPECT_TRUE(req);
    return;
  }
  EXPECT_FALSE(autoc->use_cuda);
  EXPECT_EQ(autoc->compute_label, "cpu simd=" + compute::cpu_simd_label());
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(req.error().to_string(),
            "unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: " +
                probe.error().to_string());
  const std::string& inner = probe.error().message();
  const bool known = inner.starts_with("dlopen: libcudart.dylib: ") ||
                     inner.starts_with("dlopen: libcublas.dylib: ") ||
                     inner.starts_with("cudaGetDeviceCount status=");
  EXPECT_TRUE(known) << inner;
}

}  // namespace
}  // namespace orvo
