/*
 * Tests the three rotary forms in place: against a double-precision rotation within a tolerance,
 * against a float recomputation that must match bit for bit, and against each other where one form
 * should reduce to another. ramp supplies distinct, uneven values so that a swapped or skipped
 * element shows. Bad arguments must fail with ShapeMismatch and the exact message, leaving x as it
 * was. Empty input passes every check.
 */
#include "ops/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orvo::ops {
namespace {

// Values follow start + 0.25 i - 0.01 i², e.g. start 0.5 gives 0.5, 0.74, 0.96, 1.16, so no pair
// of halves holds equal values.
std::vector<float> ramp(size_t n, float start = 0.5f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = start + 0.25f * static_cast<float>(i) - 0.01f * (i * i);
  return x;
}

// Rotation of pair (a, b) by angle, in double.
void rotate_ref(double a, double b, double angle, double& ra, double& rb) {
  ra = std::cos(angle) * a - std::sin(angle) * b;
  rb = std::sin(angle) * a + std::cos(angle) * b;
}

// Position 0 makes every angle 0, so sin 0 and cos 1 return each value exactly, which lets
// EXPECT_EQ compare bits.
TEST(RopeHalf, PositionZeroLeavesValuesUnchanged) {
  auto x = ramp(16);
  auto orig = x;
  ASSERT_TRUE(rope_half(x, 8, 0, 10000.0f));
  EXPECT_EQ(x, orig);
}

TEST(RopeHalf, TwoHeadsRotatePairsWithHeadIndependentAngles) {
  const float theta = 100.0f;
  const size_t pos = 3;
  auto x = ramp(8);
  const auto orig = x;
  ASSERT_TRUE(rope_half(x, 4, pos, theta));
  // Pair 0 turns by pos, pair 1 by pos / theta^0.5, in both heads.
  const double angles[2] = {3.0, 3.0 / 10.0};
  for (size_t h = 0; h < 2; ++h) {
    for (size_t i = 0; i < 2; ++i) {
      double ra, rb;
      rotate_ref(orig[h * 4 + i], orig[h * 4 + i + 2], angles[i], ra, rb);
      // The 1e-5 tolerance covers the gap between the float kernel and this double reference.
      EXPECT_NEAR(x[h * 4 + i], ra, 1e-5) << h << "," << i;
      EXPECT_NEAR(x[h * 4 + i + 2], rb, 1e-5) << h << "," << i;
    }
  }
}

// Calls alternate head sizes and bases, so frequencies kept from one call
// must never leak into the next.
TEST(RopeHalf, AnglesAndRotationFollowTheStatedOrderBitForBit) {
  struct Case {
    size_t hd;
    float theta;
  };
  // Positions outermost: the same position follows with another theta or
  // head size, and must not reuse the angles of the one before.
  for (size_t pos : {1u, 77u, 4099u, 123457u}) {
    // The last case repeats the first after theta and head size have changed, so angles or
    // frequencies kept per thread from an earlier call would show up as a mismatch.
    for (const Case cs : {Case{64, 500000.0f}, Case{64, 10000.0f}, Case{128, 10000.0f},
                          Case{32, 10000.0f}, Case{64, 500000.0f}}) {
      const size_t hd = cs.hd;
      auto x = ramp(2 * hd, 0.3f);
      auto want = x;
      // The expected values repeat the kernel's float steps in its order (exponent, power,
      // reciprocal, sincosf, four products), which is what allows memcmp to require identical
      // bits.
      for (size_t i = 0; i < hd / 2; ++i) {
        const float e = static_cast<float>(2 * i) / static_cast<float>(hd);
        const float inv_freq = 1.0f / powf(cs.theta, e);
        float s, c;
        sincosf(inv_freq * static_cast<float>(pos), &s, &c);
        for (size_t h = 0; h < 2; ++h) {
          const float a = want[h * hd + i], b = want[h * hd + i + hd / 2];
          const float ca = c * a, sb = s * b, sa = s * a, cb = c * b;
          want[h * hd + i] = ca - sb;
          want[h * hd + i + hd / 2] = sa + cb;
        }
      }
      ASSERT_TRUE(rope_half(x, hd, pos, cs.theta));
      EXPECT_EQ(std::memcmp(x.data(), want.data(), x.size() * sizeof(float)), 0)
          << hd << " " << cs.theta << " " << pos;
    }
  }
}

TEST(RopeHalf, PartialRotatesLeadingBlockOnly) {
  // head_dim 8, rotary 4: values 0..3 rotate exactly like a 4-value head.
  auto x = ramp(16);
  const auto orig = x;
  // Frequencies come from the 4-value block, so the result must equal rope_half on a 4-value head
  // holding the same leading values.
  ASSERT_TRUE(rope_half_partial(x, 8, 4, 7, 500.0f));
  for (size_t h = 0; h < 2; ++h) {
    std::vector<float> blk(orig.begin() + h * 8, orig.begin() + h * 8 + 4);
    ASSERT_TRUE(rope_half(blk, 4, 7, 500.0f));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(x[h * 8 + i], blk[i]);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(x[h * 8 + i], orig[h * 8 + i]);
  }
  // A full-width rotary block is the plain rotation.
  auto a = ramp(16), b = ramp(16);
  ASSERT_TRUE(rope_half_partial(a, 8, 8, 5, 1e4f));
  ASSERT_TRUE(rope_half(b, 8, 5, 1e4f));
  EXPECT_EQ(a, b);
}

TEST(RopeHalf, ProportionalRotatesFirstPairsWithFullHeadFrequencies) {
  // factor 0.25, head_dim 16: n = 2, pairs (0, 8) and (1, 9) only.
  auto x = ramp(32);
  const auto orig = x;
  auto full = ramp(32);
  // n = 0.25 * 16 * 0.5 = 2 pairs, rotated with the frequencies of d = 16, so they match the full
  // rotation exactly and the other 12 values of each head stay put.
  ASSERT_TRUE(rope_half_proportional(x, 16, 11, 0.25f, 1e6f));
  ASSERT_TRUE(rope_half(full, 16, 11, 1e6f));
  for (size_t h = 0; h < 2; ++h) {
    for (size_t i = 0; i < 16; ++i) {
      const size_t at = h * 16 + i;
      const bool rotated = i == 0 || i == 1 || i == 8 || i == 9;
      EXPECT_EQ(x[at], rotated ? full[at] : orig[at]) << at;
    }
  }
}

TEST(RopeHalf, ProportionalShortcutsAtTheEnds) {
  auto a = ramp(16), b = ramp(16);
  // 0.9999995 lies within 1e-6 of 1, so the call takes the rope_half path and must match it bit
  // for bit.
  ASSERT_TRUE(rope_half_proportional(a, 8, 9, 0.9999995f, 1e4f));
  ASSERT_TRUE(rope_half(b, 8, 9, 1e4f));
  EXPECT_EQ(a, b);

  auto z = ramp(16);
  const auto orig = z;
  ASSERT_TRUE(rope_half_proportional(z, 8, 9, 0.0f, 1e4f));
  EXPECT_EQ(z, orig);
  // A factor too small for one pair rotates nothing either.
  ASSERT_TRUE(rope_half_proportional(z, 8, 9, 0.2f, 1e4f));
  EXPECT_EQ(z, orig);
}

TEST(RopeHalf, BadArgumentsFailAndLeaveXUntouched) {
  struct Case {
    const char* name;
    Result<void> (*call)(std::span<float>);
    const char* message;
  };
  // Every call gets 6 values, so head_dim 4 leaves a ragged tail; the full-width partial and
  // factor 1.0 cases pass their own checks first and then report rope_half's message.
  const Case cases[] = {
      {"zero head", [](std::span<float> x) { return rope_half(x, 0, 1, 1e4f); },
       "rope_half head_dim must be positive even"},
      {"odd head", [](std::span<float> x) { return rope_half(x, 3, 1, 1e4f); },
       "rope_half head_dim must be positive even"},
      {"ragged", [](std::span<float> x) { return rope_half(x, 4, 1, 1e4f); },
       "rope_half x len not divisible by head_dim"},
      {"partial zero", [](std::span<float> x) { return rope_half_partial(x, 6, 0, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"partial odd", [](std::span<float> x) { return rope_half_partial(x, 6, 3, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"partial wide", [](std::span<float> x) { return rope_half_partial(x, 6, 8, 1, 1e4f); },
       "rope_half_partial rotary_dim must be positive even and <= head_dim"},
      {"partial ragged", [](std::span<float> x) { return rope_half_partial(x, 4, 2, 1, 1e4f); },
       "rope_half_partial x len not divisible by head_dim"},
      // Full-width partial defers to rope_half and its message.
      {"partial full ragged",
       [](std::span<float> x) { return rope_half_partial(x, 4, 4, 1, 1e4f); },
       "rope_half x len not divisible by head_dim"},
      {"prop above", [](std::span<float> x) { return rope_half_proportional(x, 6, 1, 1.5f, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {"prop below",
       [](std::span<float> x) { return rope_half_proportional(x, 6, 1, -0.1f, 1e4f); },
       "rope_half_proportional factor must be in [0, 1]"},
      {"prop nan",
       [](std::span<float> x) {
         // NaN fails both comparisons, so !(factor >= 0 && factor <= 1) rejects it.
         return rope_half_proportional(x, 6, 1, std::numeric_limits<float>::quiet_NaN(), 1e4f);
       },
       "rope_half_proportional factor must be in [0, 1]"},
      {"prop odd", [](std::span<float> x) { return rope_half_proportional(x, 5, 1, 0.5f, 1e4f); },
       "rope_half_proportional head_dim must be positive even"},
      {"prop ragged",
       [](std::span<float> x) { return rope_half_proportional(x, 4, 1, 0.5f, 1e4f); },
       "rope_half_proportional x len not divisible by head_dim"},
      {"prop one ragged",
       [](std::span<float> x) { return rope_half_proportional(x, 4, 1, 1.0f, 1e4f); },
       "rope_half x len not divisible by head_dim"},
  };
  for (const auto& c : cases) {
    auto x = ramp(6);
    const auto orig = x;
    auto r = c.call(x);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(x, orig) << c.name;
  }
}

// A length of 0 divides evenly by any head_dim, and rotate returns because the span is shorter
// than one head.
TEST(RopeHalf, EmptyInputPassesChecks) {
  std::vector<float> x;
  EXPECT_TRUE(rope_half(x, 4, 3, 1e4f));
  EXPECT_TRUE(rope_half_partial(x, 8, 4, 3, 1e4f));
  EXPECT_TRUE(rope_half_proportional(x, 8, 3, 0.5f, 1e4f));
}

}  // namespace
}  // namespace orvo::ops
