/*
 * Tests the RMS norm, gated activation and residual add entry points. It covers shape errors and
 * their full messages, empty inputs, small worked rows, zero rows with and without eps, and
 * bit-exact agreement with the stated operation order at row counts that reach the blocked and
 * pooled paths. It also checks the GELU grouping and limits, and the residual add on both sides of
 * the pool threshold.
 */
#include "ops/norm.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace orvo::ops {
namespace {

using NormFn = Result<std::vector<float>> (*)(std::span<const float>, std::span<const float>,
                                              float);

// A zero weight length must fail both for empty x (0, 0) and for nonempty x (4, 0). to_string adds
// the "shape mismatch: " prefix to the message.
TEST(Norm, LengthErrors) {
  struct Case {
    NormFn fn;
    size_t x_len, w_len;
    const char* msg;
  };
  const Case cases[] = {
      {&rms_norm, 0, 0, "shape mismatch: rms_norm: x length must be multiple of weight len"},
      {&rms_norm, 4, 0, "shape mismatch: rms_norm: x length must be multiple of weight len"},
      {&rms_norm, 5, 2, "shape mismatch: rms_norm: x length must be multiple of weight len"},
      {&rms_norm_gemma, 0, 0,
       "shape mismatch: rms_norm_gemma: x length must be multiple of weight len"},
      {&rms_norm_gemma, 7, 3,
       "shape mismatch: rms_norm_gemma: x length must be multiple of weight len"},
  };
  for (const auto& c : cases) {
    std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
    auto r = c.fn(x, w, 1e-6f);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
  std::vector<float> a(3), b(4);
  EXPECT_EQ(geglu(a, b).error().to_string(), "shape mismatch: geglu length mismatch");
  EXPECT_EQ(swiglu(a, b).error().to_string(), "shape mismatch: swiglu length mismatch");
}

// Empty x against two weights is zero rows, a valid shape that yields an empty vector.
TEST(Norm, EmptyInputsGiveEmptyResults) {
  std::vector<float> w = {1, 2};
  EXPECT_TRUE(rms_norm({}, w, 1e-6f)->empty());
  EXPECT_TRUE(rms_norm_gemma({}, w, 1e-6f)->empty());
  EXPECT_TRUE(geglu({}, {})->empty());
  EXPECT_TRUE(swiglu({}, {})->empty());
}

// The mean of squares is (9 + 16) / 2 = 12.5 with eps 0, so each value is scaled by 1/sqrt(12.5).
TEST(Norm, ThreeFourRow) {
  const std::vector<float> x = {3, 4}, w = {1, 1};
  auto y = rms_norm(x, w, 0.0f);
  ASSERT_TRUE(y.has_value());
  const float inv = 1.0f / std::sqrt(12.5f);
  EXPECT_EQ((*y)[0], 3.0f * inv);
  EXPECT_EQ((*y)[1], 4.0f * inv);
  // Gemma weights are offsets from one: zero weights scale by exactly one.
  auto g = rms_norm_gemma(x, std::vector<float>{0, 0}, 0.0f);
  EXPECT_EQ(*g, *y);
}

// With eps 1e-6 the inverse is finite, so 0 * inv * w is 0 and the output equals x.
TEST(Norm, ZeroRows) {
  const std::vector<float> x(6, 0.0f), w = {2, 3, 4};
  EXPECT_EQ(*rms_norm(x, w, 1e-6f), x);
  EXPECT_EQ(*rms_norm_gemma(x, std::vector<float>(3, 0.0f), 1e-6f), x);
  // eps 0: 1/0 is infinite and 0*inf is NaN.
  auto y = rms_norm(x, w, 0.0f);
  for (float v : *y) EXPECT_TRUE(std::isnan(v));
}

TEST(Norm, RowsAreIndependentAndFollowTheStatedOrder) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  const size_t dim = 37;
  // A few rows; rows in runs of several with a remainder; past one block of
  // sums; enough for the pool, whose ranges start anywhere.
  for (const size_t rows : {size_t{4}, size_t{19}, size_t{150}, size_t{1000}}) {
    std::vector<float> x(dim * rows), w(dim);
    for (auto& v : x) v = d(rng);
    for (auto& v : w) v = d(rng);
    auto y = rms_norm(x, w, 1e-6f);
    auto g = rms_norm_gemma(x, w, 1e-6f);
    for (size_t r = 0; r < rows; ++r) {
      // The reference sums in index order from zero, as square_sums does, so equality can be
      // exact.
      float s = 0.0f;
      for (size_t i = 0; i < dim; ++i) {
        const float p = x[r * dim + i] * x[r * dim + i];
        s = s + p;
      }
      const float inv = 1.0f / std::sqrt(s / static_cast<float>(dim) + 1e-6f);
      // A row normalised alone must equal its row in the batch, so block and pool boundaries
      // cannot change results.
      auto one = rms_norm(std::span<const float>(x).subspan(r * dim, dim), w, 1e-6f);
      for (size_t i = 0; i < dim; ++i) {
        const float xi = x[r * dim + i] * inv;
        EXPECT_EQ((*y)[r * dim + i], xi * w[i]);
        EXPECT_EQ((*y)[r * dim + i], (*one)[i]);
        EXPECT_EQ((*g)[r * dim + i], xi * (w[i] + 1.0f));
      }
    }
  }
}

TEST(Norm, GeluTanh) {
  EXPECT_EQ(gelu_pytorch_tanh(0.0f), 0.0f);
  // At 20 tanh rounds to 1, so the result is exactly 2 * 10 = 20. At -20 it is (-1 + 1) * -10,
  // which is -0.
  EXPECT_EQ(gelu_pytorch_tanh(20.0f), 20.0f);
  const float neg = gelu_pytorch_tanh(-20.0f);
  EXPECT_EQ(neg, 0.0f);
  EXPECT_TRUE(std::signbit(neg));
  EXPECT_NEAR(gelu_pytorch_tanh(1.0f), 0.841192f, 1e-6f);
  EXPECT_NEAR(gelu_pytorch_tanh(-0.5f), -0.154286f, 1e-6f);
  // The stated grouping, bit for bit.
  for (float x = -6.0f; x < 6.0f; x += 0.0371f) {
    const float t = ((std::bit_cast<float>(0x3D372713u) * x) * x) * x;
    const float v = (t + x) * std::bit_cast<float>(0x3F4C422Au);
    const float h = x * 0.5f;
    EXPECT_EQ(gelu_pytorch_tanh(x), (tanhf(v) + 1.0f) * h) << x;
  }
}

TEST(Norm, GatedProducts) {
  const std::vector<float> gate = {0.0f, 1.0f, -2.0f, -200.0f}, up = {5.0f, 2.0f, 3.0f, 1.0f};
  auto s = swiglu(gate, up);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)[0], 0.0f);
  // Expects the vectorised path to compute 1/(exp(-g) + 1), times g, times up, bit for bit.
  EXPECT_EQ((*s)[1], ((1.0f / (std::exp(-1.0f) + 1.0f)) * 1.0f) * 2.0f);
  EXPECT_NEAR((*s)[2], -2.0f / (1.0f + std::exp(2.0f)) * 3.0f, 1e-6f);
  // exp overflows: sigmoid 0, output negative zero.
  EXPECT_EQ((*s)[3], 0.0f);
  EXPECT_TRUE(std::signbit((*s)[3]));
  auto g = geglu(gate, up);
  ASSERT_TRUE(g.has_value());
  // geglu must match the scalar function element by element.
  for (size_t i = 0; i < gate.size(); ++i) EXPECT_EQ((*g)[i], gelu_pytorch_tanh(gate[i]) * up[i]);
}

// Every element gets its delta exactly once, on one thread or across the
// pool; lengths must agree.
TEST(Norm, ResidualAddCoversEveryElementOnce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  // 5 values stay on the calling thread, while 40001 reach kParallelValues and go to the pool.
  for (const size_t n : {size_t{5}, size_t{40001}}) {
    std::vector<float> x(n), delta(n);
    for (auto& v : x) v = d(rng);
    for (auto& v : delta) v = d(rng);
    std::vector<float> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = delta[i] + x[i];
    ASSERT_TRUE(residual_add_into(x, delta));
    EXPECT_EQ(x, want) << n;
  }
  // Lengths 4 and 3 must fail before anything is written.
  std::vector<float> x(4), delta(3);
  auto r = residual_add_into(x, delta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "residual length mismatch");
}

}  // namespace
}  // namespace orvo::ops
