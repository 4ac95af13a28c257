#include "ops/exp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cpu_features.h"
#include "testing/simd_levels.h"

namespace orvo::ops {
namespace {

// Every level must give the C library's bits, over the whole float line
// (a stride through all bit patterns) and at the edges of the vector range,
// in and out of place and with ragged lengths.
TEST(Exp, MatchesTheLibraryAtEveryLevel) {
  std::vector<float> xs;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 4099)
    xs.push_back(std::bit_cast<float>(static_cast<uint32_t>(b)));
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 87.99999f, 88.0f, -87.99999f, -88.0f, 88.72283f,
                  88.72284f, -103.97208f, -103.97209f, -150.0f, 1e-30f, -1e-45f, inf, -inf,
                  std::numeric_limits<float>::quiet_NaN(), std::nextafter(88.0f, 0.0f)})
    xs.push_back(v);
  for (int l = 0; l <= static_cast<int>(detected_simd_level()); ++l) {
    const testing::ForcedLevel forced(static_cast<SimdLevel>(l));
    for (size_t n : {xs.size(), size_t{7}, size_t{1}}) {
      std::vector<float> out(n), in_place(xs.begin(), xs.begin() + static_cast<ptrdiff_t>(n));
      exp_into(xs.data(), out.data(), n);
      exp_into(in_place.data(), in_place.data(), n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t want = std::bit_cast<uint32_t>(std::exp(xs[i]));
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), want) << "level " << l << " x=" << xs[i];
        ASSERT_EQ(std::bit_cast<uint32_t>(in_place[i]), want) << "level " << l << " x=" << xs[i];
      }
    }
  }
}

// The gated product keeps the scalar formula's bits at every level, for
// ragged lengths, values past the exponential's range, and in place.
TEST(Exp, SiluGateMatchesTheScalarFormula) {
  std::vector<float> g, u;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 1000003) {
    g.push_back(std::bit_cast<float>(static_cast<uint32_t>(b)));
    u.push_back(std::bit_cast<float>(static_cast<uint32_t>(b * 7919)));
  }
  for (float v :
       {100.0f, -100.0f, 88.0f, -88.0f, 0.0f, -0.0f, std::numeric_limits<float>::infinity()}) {
    g.push_back(v);
    u.push_back(1.5f);
  }
  std::vector<float> want(g.size());
  for (size_t i = 0; i < g.size(); ++i) want[i] = ((1.0f / (std::exp(-g[i]) + 1.0f)) * g[i]) * u[i];
  for (int l = 0; l <= static_cast<int>(detected_simd_level()); ++l) {
    const testing::ForcedLevel forced(static_cast<SimdLevel>(l));
    for (size_t n : {g.size(), size_t{300}, size_t{5}}) {
      std::vector<float> out(n), in_place(g.begin(), g.begin() + static_cast<ptrdiff_t>(n));
      silu_mul_into(g.data(), u.data(), out.data(), n);
      silu_mul_into(in_place.data(), u.data(), in_place.data(), n);
      for (size_t i = 0; i < n; ++i) {
        // (Which NaN comes out depends on the compiler's operand order.)
        if (std::isnan(want[i])) {
          ASSERT_TRUE(std::isnan(out[i]) && std::isnan(in_place[i])) << "level " << l;
          continue;
        }
        const uint32_t w = std::bit_cast<uint32_t>(want[i]);
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), w) << "level " << l << " gate " << g[i];
        ASSERT_EQ(std::bit_cast<uint32_t>(in_place[i]), w) << "level " << l << " gate " << g[i];
      }
    }
  }
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 28)
// This C library's expf is the one the vector form follows: a fault in the
// vector form would otherwise hide behind the fallback to the library.
TEST(Exp, VectorFormIsUsedWithThisLibrary) {
  if (detected_simd_level() < SimdLevel::Avx2) GTEST_SKIP() << "no vector level";
  EXPECT_TRUE(exp_in_vectors());
}
#endif

}  // namespace
}  // namespace orvo::ops
