#include "ops/linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "cpu_features.h"
#include "testing/simd_levels.h"
#include "testing/test_data.h"

namespace orvo::ops {
namespace {

using test_data::random_values;

bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The vector dot product written out lane by lane with libm's fma.
float reference_dot_vector(const float* a, const float* b, size_t n) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t nb = n / 8;
  for (size_t k = 0; k < nb; ++k)
    for (int l = 0; l < 8; ++l) lane[l] = std::fma(a[8 * k + l], b[8 * k + l], lane[l]);
  float s = lane[0] + lane[1];
  for (int l = 2; l < 8; ++l) s = s + lane[l];
  for (size_t i = 8 * nb; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

float reference_dot_scalar(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

// The dot product of the kernel level in force.
float reference_dot(const float* a, const float* b, size_t n) {
  return simd_level() >= SimdLevel::Avx2 ? reference_dot_vector(a, b, n)
                                         : reference_dot_scalar(a, b, n);
}

using testing::ForcedLevel;
using testing::levels;

TEST(Linear, ShapeErrors) {
  struct Case {
    size_t x_len, w_len, out_f, in_f;
    const char* msg;
  };
  const Case cases[] = {
      {6, 8, 2, 4, "shape mismatch: linear x len 6 not divisible by in_f 4"},
      {8, 7, 2, 4, "shape mismatch: linear weight length mismatch: got 7 want out_f*in_f=2*4=8"},
      {0, 0, 0, 0, "shape mismatch: linear x len 0 not divisible by in_f 0"},
      {0, 0, 3, 0, "shape mismatch: linear x len 0 not divisible by in_f 0"},
      {5, 0, 0, 0, "shape mismatch: linear x len 5 not divisible by in_f 0"},
      // x is checked before the weight.
      {3, 1, 2, 2, "shape mismatch: linear x len 3 not divisible by in_f 2"},
  };
  for (const auto& c : cases) {
    std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
    for (auto fn : {&linear_cpu, &linear}) {
      auto r = fn(x, w, c.out_f, c.in_f);
      ASSERT_FALSE(r.has_value()) << c.msg;
      EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
      EXPECT_EQ(r.error().to_string(), c.msg);
    }
  }
}

TEST(Linear, HugeOutFDoesNotWrapIntoAMatch) {
  // out_f*in_f wraps to 0 in 64 bits; an empty weight must not pass.
  std::vector<float> x(4, 1.0f);
  auto r = linear_cpu(x, {}, size_t{1} << 62, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
}

TEST(Linear, EmptyResults) {
  std::vector<float> w(12, 1.0f);
  for (auto fn : {&linear_cpu, &linear}) {
    auto no_rows = fn({}, w, 3, 4);
    ASSERT_TRUE(no_rows.has_value());
    EXPECT_TRUE(no_rows->empty());
    std::vector<float> x(8, 1.0f);
    auto no_out = fn(x, {}, 0, 4);
    ASSERT_TRUE(no_out.has_value());
    EXPECT_TRUE(no_out->empty());
  }
}

TEST(Linear, RowMajorLayout) {
  // Two input rows, three output features.
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const std::vector<float> w = {1, 0, 0, 0, 1, 0, 1, 1, 1};
  const std::vector<float> want = {1, 2, 6, 4, 5, 15};
  for (auto fn : {&linear_cpu, &linear}) {
    auto y = fn(x, w, 3, 3);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(*y, want);
  }
}

TEST(Linear, VectorDotMatchesScalarBelowSixteen) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  for (size_t n = 0; n < 16; ++n) {
    auto a = random_values(n, 11 + n), b = random_values(n, 97 + n);
    EXPECT_TRUE(same_bits(dot_avx2(a.data(), b.data(), n), dot_scalar(a.data(), b.data(), n))) << n;
  }
}

TEST(Linear, VectorDotFusesBlocksAndAddsTheTailUnfused) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  for (size_t n : {16u, 20u, 23u, 64u, 1027u}) {
    auto a = random_values(n, 5 + n), b = random_values(n, 7 + n);
    EXPECT_TRUE(
        same_bits(dot_avx2(a.data(), b.data(), n), reference_dot_vector(a.data(), b.data(), n)))
        << n;
  }
  // With 20 values the second block is fused into the first: its product is
  // not rounded before it meets the accumulator.
  std::vector<float> a(20, 0.0f), b(20, 0.0f);
  a[0] = 1.0f;
  b[0] = -1.0f;
  a[8] = 1.0f + 0x1p-12f;
  b[8] = 1.0f + 0x1p-12f;  // exact product 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11
  EXPECT_EQ(dot_avx2(a.data(), b.data(), 20), 0x1p-11f + 0x1p-24f);
  EXPECT_EQ(dot_scalar(a.data(), b.data(), 20), 0x1p-11f);

  // The same product in the tail (n = 9) is rounded before it is added, on
  // every path of the product (one row, tiled rows).
  std::vector<float> t(9, 0.0f), u(9, 0.0f);
  t[0] = 1.0f;
  u[0] = -1.0f;
  t[8] = u[8] = 1.0f + 0x1p-12f;
  EXPECT_EQ(dot_avx2(t.data(), u.data(), 9), 0x1p-11f);
  std::vector<float> xs;
  for (int r = 0; r < 6; ++r) xs.insert(xs.end(), u.begin(), u.end());
  std::vector<float> ws;
  for (int o = 0; o < 5; ++o) ws.insert(ws.end(), t.begin(), t.end());
  for (size_t rows : {1u, 6u}) {
    auto y = linear_cpu(std::span<const float>(xs).first(rows * 9), ws, 5, 9);
    ASSERT_TRUE(y.has_value());
    for (float v : *y) EXPECT_EQ(v, 0x1p-11f);
  }
}

// Several matrices behind one input share a batch; each result must be the
// matrix's own product, whatever the segment boundaries inside the chunks.
TEST(Linear, SharedInputProductsMatchOneByOne) {
  struct Case {
    size_t in_f;
    std::vector<size_t> outs;
  };
  const Case cases[] = {{64, {2048, 1024, 1024}}, {7, {0, 13, 1, 0, 40}}, {1024, {3}}, {33, {}}};
  // 100 rows: prompt batches whose tasks may end one matrix and start the next.
  for (size_t rows : {1u, 2u, 13u, 100u}) {
    for (const auto& c : cases) {
      auto x = random_values(rows * c.in_f, 9 + c.in_f);
      std::vector<std::vector<float>> ws;
      for (size_t j = 0; j < c.outs.size(); ++j)
        ws.push_back(random_values(c.outs[j] * c.in_f, 20 + j));
      std::vector<std::span<const float>> spans(ws.begin(), ws.end());
      auto got = linear_cpu_shared(x, spans, c.in_f);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), ws.size());
      for (size_t j = 0; j < ws.size(); ++j) {
        auto want = linear_cpu(x, ws[j], c.outs[j], c.in_f);
        ASSERT_TRUE(want.has_value());
        ASSERT_EQ((*got)[j].size(), want->size());
        for (size_t o = 0; o < want->size(); ++o)
          ASSERT_TRUE(same_bits((*got)[j][o], (*want)[o]))
              << rows << "x" << c.in_f << " matrix " << j << " at " << o;
      }
    }
  }
  // A matrix whose length is not a multiple of in_f is a shape error.
  auto x = random_values(8, 1);
  auto good = random_values(16, 2), bad = random_values(12, 3);
  const std::span<const float> spans[2] = {good, bad};
  auto r = linear_cpu_shared(x, spans, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
}

// Weights made a block at a time by a source give the product of the dense
// matrix, for several sources in one batch, short and long prompts, tails
// and outputs that do not fill a tile; every output element is written.
TEST(Linear, MadeRowsMatchTheDenseProduct) {
  if (simd_level() < SimdLevel::Avx512) GTEST_SKIP() << "no AVX-512";
  struct Dense {
    const std::vector<float>* w;
    size_t in_f;
  };
  const auto fill = [](const void* ctx, size_t first, size_t n, float* out) {
    const auto& d = *static_cast<const Dense*>(ctx);
    std::copy_n(d.w->data() + first * d.in_f, n * d.in_f, out);
  };
  struct Case {
    size_t rows, in_f;
    std::vector<size_t> outs;
  };
  const Case cases[] = {{2, 16, {1, 7}},
                        {13, 67, {50, 6, 13}},
                        {100, 64, {300}},
                        {97, 4100, {13, 2}},
                        {130, 24, {9, 48, 49}}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& c : cases) {
    auto x = random_values(c.rows * c.in_f, 3 + c.rows);
    std::vector<std::vector<float>> ws, ys;
    for (size_t j = 0; j < c.outs.size(); ++j) {
      ws.push_back(random_values(c.outs[j] * c.in_f, 40 + j));
      ys.emplace_back(c.rows * c.outs[j], nan);
    }
    std::vector<Dense> dense;
    std::vector<RowSource> srcs;
    std::vector<float*> yp;
    for (size_t j = 0; j < ws.size(); ++j) dense.push_back({&ws[j], c.in_f});
    for (size_t j = 0; j < ws.size(); ++j) {
      srcs.push_back({fill, &dense[j], c.outs[j]});
      yp.push_back(ys[j].data());
    }
    linear_wide_sources(x.data(), c.rows, c.in_f, srcs, yp);
    for (size_t j = 0; j < ws.size(); ++j) {
      auto want = linear_cpu(x, ws[j], c.outs[j], c.in_f);
      ASSERT_TRUE(want.has_value());
      for (size_t i = 0; i < want->size(); ++i)
        ASSERT_TRUE(same_bits(ys[j][i], (*want)[i]))
            << c.rows << "x" << c.in_f << " source " << j << " at " << i;
    }
  }
}

// The _into forms write every element of a caller buffer (pre-filled with
// NaN here so an unwritten element shows) and refuse a buffer of the wrong size.
TEST(Linear, IntoFormsFillCallerBuffers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto x = random_values(3 * 20, 5), w = random_values(7 * 20, 6), w2 = random_values(2 * 20, 7);
  auto want = linear_cpu(x, w, 7, 20);
  ASSERT_TRUE(want.has_value());
  std::vector<float> y(21, nan);
  ASSERT_TRUE(linear_cpu_into(x, w, 7, 20, y).has_value());
  for (size_t i = 0; i < y.size(); ++i) ASSERT_TRUE(same_bits(y[i], (*want)[i])) << i;

  for (size_t bad : {size_t{20}, size_t{22}, size_t{0}}) {
    std::vector<float> yb(bad, nan);
    auto r = linear_cpu_into(x, w, 7, 20, yb);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  }

  // Shared: one input row, two matrices.
  std::span<const float> x1(x.data(), 20);
  const std::span<const float> ws[2] = {w, w2};
  std::vector<float> a(7, nan), b(2, nan);
  const std::span<float> ys[2] = {a, b};
  ASSERT_TRUE(linear_cpu_shared_into(x1, ws, 20, ys).has_value());
  auto wa = linear_cpu(x1, w, 7, 20), wb = linear_cpu(x1, w2, 2, 20);
  for (size_t i = 0; i < 7; ++i) ASSERT_TRUE(same_bits(a[i], (*wa)[i]));
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(same_bits(b[i], (*wb)[i]));
  std::vector<float> short_b(1, nan);
  const std::span<float> bad_ys[2] = {a, short_b};
  EXPECT_FALSE(linear_cpu_shared_into(x1, ws, 20, bad_ys).has_value());
  EXPECT_FALSE(
      linear_cpu_shared_into(x1, ws, 20, std::span<const std::span<float>>(bad_ys, 1)).has_value());
}

// Each kernel level (forced; the levels the CPU lacks are skipped) gives
// every element the dot product of its family, whatever the number of rows,
// outputs or threads: the AVX2 and AVX-512 kernels the same 8-lane chain,
// the scalar one the plain sum. Shapes cover one row, short rows, tails, odd
// row and output counts, partial register tiles, k-panels, weight panels
// and batches that end in smaller tasks.
TEST(Linear, EveryKernelLevelGivesTheSameBits) {
  struct Case {
    size_t rows, out_f, in_f;
  };
  const Case cases[] = {{1, 1, 1},
                        {2, 1, 1},
                        {1, 13, 7},
                        {3, 5, 7},
                        {2, 5, 8},
                        {2, 7, 8},
                        {3, 7, 9},
                        {7, 13, 15},
                        {4, 3, 16},
                        {8, 6, 16},
                        {5, 11, 20},
                        {9, 11, 20},
                        {1, 31, 20},
                        {7, 4, 67},
                        {9, 17, 33},
                        {17, 49, 33},
                        {33, 6, 5},
                        {15, 48, 64},
                        {1, 1000, 64},
                        {65, 97, 24},
                        {130, 9, 24},
                        {130, 50, 40},
                        {70, 300, 256},
                        {70, 301, 136},
                        {3, 5, 1023},
                        {1, 9, 1023},
                        {11, 7, 1024},
                        {5, 3, 1031},
                        // rows longer than one k-panel
                        {9, 7, 300},
                        {6, 5, 520},
                        {70, 120, 600},
                        // prompts long enough for weight panels: short last
                        // output group, unfused tail, two k-panels
                        {97, 17, 67},
                        {100, 13, 4100},
                        // several row, output and K blocks, odd rows and outputs, a tail
                        {101, 70, 1100},
                        {13, 17, 8203},
                        // enough outputs for batches that end in smaller tasks
                        {40, 1000, 64},
                        {100, 1000, 64}};
  for (SimdLevel level : levels()) {
    const ForcedLevel forced(level);
    for (const auto& c : cases) {
      auto x = random_values(c.rows * c.in_f, 3 + c.rows + c.in_f),
           w = random_values(c.out_f * c.in_f, 4 + c.out_f);
      std::vector<float> y(c.rows * c.out_f, std::numeric_limits<float>::quiet_NaN());
      ASSERT_TRUE(linear_cpu_into(x, w, c.out_f, c.in_f, y).has_value());
      for (size_t r = 0; r < c.rows; ++r)
        for (size_t o = 0; o < c.out_f; ++o)
          ASSERT_TRUE(same_bits(y[r * c.out_f + o], reference_dot(w.data() + o * c.in_f,
                                                                  x.data() + r * c.in_f, c.in_f)))
              << "level " << static_cast<int>(level) << " " << c.rows << "x" << c.out_f << "x"
              << c.in_f << " at " << r << "," << o;
      // One row against several matrices at once.
      std::span<const float> x1(x.data(), c.in_f);
      auto w2 = random_values(3 * c.in_f, 5);
      const std::span<const float> ws[2] = {w, w2};
      auto shared = linear_cpu_shared(x1, ws, c.in_f);
      ASSERT_TRUE(shared.has_value());
      for (size_t o = 0; o < c.out_f; ++o)
        ASSERT_TRUE(
            same_bits((*shared)[0][o], reference_dot(w.data() + o * c.in_f, x1.data(), c.in_f)));
      for (size_t o = 0; o < 3; ++o)
        ASSERT_TRUE(
            same_bits((*shared)[1][o], reference_dot(w2.data() + o * c.in_f, x1.data(), c.in_f)));
    }
  }
}

TEST(Linear, SequentialProductIsTheScalarDot) {
  auto x = random_values(3 * 40, 3), w = random_values(5 * 40, 4);
  auto y = linear(x, w, 5, 40);
  ASSERT_TRUE(y.has_value());
  for (size_t r = 0; r < 3; ++r)
    for (size_t o = 0; o < 5; ++o) {
      float s = 0.0f;
      for (size_t i = 0; i < 40; ++i) {
        const float p = w[o * 40 + i] * x[r * 40 + i];
        s = s + p;
      }
      EXPECT_TRUE(same_bits((*y)[r * 5 + o], s));
    }
}

TEST(Linear, NonFiniteInputsPropagate) {
  std::vector<float> x = {1.0f, NAN, 2.0f, 3.0f};
  std::vector<float> w = {1.0f, 1.0f, INFINITY, 1.0f};
  auto y = linear_cpu(x, w, 2, 2);
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(std::isnan((*y)[0]));
  EXPECT_TRUE(std::isnan((*y)[1]));  // inf*1 + nan
  EXPECT_EQ((*y)[2], 5.0f);
  EXPECT_EQ((*y)[3], INFINITY);
}

}  // namespace
}  // namespace orvo::ops
