// Kernel levels for tests that compare every level the CPU runs.
#pragma once

#include <vector>

#include "cpu_features.h"

namespace orvo::testing {

// Every kernel level this CPU runs, narrowest first.
inline std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> out;
  for (int l = 0; l <= static_cast<int>(detected_simd_level()); ++l)
    out.push_back(static_cast<SimdLevel>(l));
  return out;
}

// Forces a kernel level for one scope.
struct ForcedLevel {
  explicit ForcedLevel(SimdLevel l) : before(force_simd_level(l)) {}
  ~ForcedLevel() { force_simd_level(before); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
  SimdLevel before;
};

}  // namespace orvo::testing
