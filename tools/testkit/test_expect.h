// GoogleTest comparisons shared by the inference tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvo::testkit {

// Engine floats against a double reference, relative 1e-4 above magnitude 1.
inline void expect_close(const std::vector<float>& got, const std::vector<double>& want,
                         const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << what << " " << i;
}

// Floats against floats, relative tol above magnitude 1.
inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want,
                            float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
  }
}

}  // namespace orvo::testkit
