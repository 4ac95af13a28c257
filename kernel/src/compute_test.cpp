#include "compute.h"

#include <gtest/gtest.h>

#include "cuda_rt.h"

namespace orvo {
namespace {

TEST(Compute, Probe) {
  auto r = compute::resolve_compute(ComputePreference::Cuda);
  ASSERT_FALSE(r);
  std::printf("%s\n", r.error().to_string().c_str());
}

}  // namespace
}  // namespace orvo
