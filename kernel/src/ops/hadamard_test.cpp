/*
 * Tests the Walsh-Hadamard ops: tile splitting, fwht, the seeded signs, the blocked rotation,
 * hdm_linear and the codebook lookup. Transform results are compared bit for bit against a scalar
 * reference that follows the stated stage order, and the blocked transform is checked at every
 * kernel level this CPU runs. Error cases pin the exact message and kind, and most also check that
 * a failing call leaves its buffer unchanged. One test shows the exception: a bad tile found after
 * earlier tiles were written.
 */
#include "ops/hadamard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cpu_features.h"
#include "ops/linear.h"
#include "testing/simd_levels.h"
#include "testing/test_data.h"

namespace orvo::ops {
namespace {

std::vector<float> random_values(size_t n, uint32_t seed) {
  return test_data::random_values(n, seed, -2.0f, 2.0f);
}

// The transform exactly as stated: radix-2 stages, smallest stride first,
// then a multiplication by 1/sqrt(n).
void reference_fwht(std::vector<float>& x) {
  // With n of 0 or 1 no stage runs; for n=1 the scale is 1, so the value is kept, as the Fwht test
  // expects.
  const size_t n = x.size();
  for (size_t h = 1; h < n; h *= 2)
    for (size_t i = 0; i < n; i += 2 * h)
      for (size_t j = i; j < i + h; ++j) {
        // Worked example {1, 2}: h=1 gives a=1, b=2, so x becomes {3, -1}, then both are scaled by
        // 1/sqrt(2).
        const float a = x[j], b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
  const float root = std::sqrt(static_cast<float>(n));
  // The scale is a product with the rounded reciprocal, not a division by root, and the
  // comparisons are exact, so the rounding must be the same.
  const float s = 1.0f / root;
  for (auto& v : x) v = v * s;
}

// One character per sign, so a failed comparison prints a readable string instead of a float
// vector.
std::string signs_text(const std::vector<float>& d) {
  std::string s;
  for (float v : d) s += v < 0 ? '-' : '+';
  return s;
}

TEST(Hadamard, Pow2TileSizes) {
  struct Case {
    size_t k;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {1, {1}}, {3, {2, 1}}, {11, {8, 2, 1}}, {1536, {1024, 512}}, {2048, {2048}}};
  for (const auto& c : cases) EXPECT_EQ(*pow2_tile_sizes(c.k), c.want) << c.k;
  auto r = pow2_tile_sizes(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "shape mismatch: pow2_tile_sizes expects k>=1");
}

TEST(Hadamard, Fwht) {
  std::vector<float> x = {1, 0, 0, 0};
  ASSERT_TRUE(fwht(x).has_value());
  EXPECT_EQ(x, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  std::vector<float> one = {3.25f};
  ASSERT_TRUE(fwht(one).has_value());
  EXPECT_EQ(one[0], 3.25f);
  std::vector<float> two = {1, 2};
  ASSERT_TRUE(fwht(two).has_value());
  const float s = 1.0f / std::sqrt(2.0f);
  EXPECT_EQ(two, (std::vector<float>{3.0f * s, -1.0f * s}));
  // Non-power-of-two lengths, and also the empty input, are rejected before anything is written,
  // which is what the check that follows confirms.
  for (size_t n : {0u, 3u, 6u}) {
    std::vector<float> bad(n, 1.0f);
    auto r = fwht(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "shape mismatch: fwht length must be power of two");
    EXPECT_EQ(bad, std::vector<float>(n, 1.0f));
  }
}

TEST(Hadamard, FwhtIsBitExactAtEverySize) {
  // Thirteen sizes, 1 to 4096, each filled with data seeded by its own length.
  for (size_t n = 1; n <= 4096; n *= 2) {
    auto x = random_values(n, static_cast<uint32_t>(n));
    auto want = x;
    reference_fwht(want);
    ASSERT_TRUE(fwht(x).has_value());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], want[i]) << n << " at " << i;
  }
}

TEST(Hadamard, SignsOfSeed42) {
  // The tile starting at row 8 does not get positions 8 to 15 of the row-0 call: the two strings
  // differ.
  EXPECT_EQ(signs_text(hadamard_signs(42, 0, 16)), "--++++-+-+-++-++");
  EXPECT_EQ(signs_text(hadamard_signs(42, 8, 8)), "+-+-++-+");
}

// The blocked transform must give, bit for bit, the one-column algorithm:
// gather the column, signs and fwht in the stated order, scatter back, at
// every kernel level.
TEST(Hadamard, BlockedMatchesColumnByColumn) {
  struct Case {
    size_t rows, cols;
    std::vector<size_t> tiles;
  };
  // The second case spans several column slices and pool tasks.
  const Case cases[] = {{11, 70, {8, 2, 1}}, {1027, 300, {1024, 2, 1}}};
  for (const auto& [rows, cols, tiles] : cases)
    for (std::optional<int64_t> seed :
         {std::optional<int64_t>{}, std::optional<int64_t>{-123456789}}) {
      for (bool inverse : {false, true}) {
        auto data = random_values(rows * cols, 9);
        auto want = data;
        size_t r0 = 0;
        for (size_t n : tiles) {
          // Without a seed, D is all +1, so only the fwht acts. Each tile takes the signs of its
          // own start row r0.
          std::vector<float> d = seed ? hadamard_signs(*seed, r0, n) : std::vector<float>(n, 1.0f);
          for (size_t c = 0; c < cols; ++c) {
            std::vector<float> v(n);
            for (size_t i = 0; i < n; ++i) v[i] = want[(r0 + i) * cols + c];
            // Forward applies D before the fwht, giving H(Dv); inverse applies it after, giving
            // D(Hv). Because the normalised H undoes itself and D*D is the identity, D(H(H(Dv))) =
            // v.
            if (seed && !inverse)
              for (size_t i = 0; i < n; ++i) v[i] = d[i] * v[i];
            reference_fwht(v);
            if (seed && inverse)
              for (size_t i = 0; i < n; ++i) v[i] = d[i] * v[i];
            for (size_t i = 0; i < n; ++i) want[(r0 + i) * cols + c] = v[i];
          }
          r0 += n;
        }
        // Every kernel level this CPU runs.
        for (SimdLevel level : testing::levels()) {
          const testing::ForcedLevel forced(level);
          auto got = data;
          // got starts from the same data on each level, and the comparison is ASSERT_EQ, not a
          // tolerance.
          ASSERT_TRUE(hadamard_blocked_rows_tiles(got, rows, cols, seed, inverse, tiles));
          for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "level " << static_cast<int>(level) << " at " << i;
        }
      }
    }
}

TEST(Hadamard, ForwardThenInverseRestores) {
  // 1539 rows split into tiles 1024, 512, 2 and 1, so both long and one-row tiles are exercised.
  const size_t rows = 1536 + 3, cols = 5;
  auto tiles = *pow2_tile_sizes(rows);
  const auto orig = random_values(rows * cols, 3);
  for (std::optional<int64_t> seed : {std::optional<int64_t>{42}, std::optional<int64_t>{}}) {
    auto data = orig;
    ASSERT_TRUE(hadamard_blocked_rows_tiles(data, rows, cols, seed, false, tiles).has_value());
    // Guards against a transform that does nothing, which would pass the round trip trivially.
    EXPECT_NE(data, orig);
    ASSERT_TRUE(hadamard_blocked_rows_tiles(data, rows, cols, seed, true, tiles).has_value());
    // The round trip rounds twice per stage, so only closeness within 1e-5 is required, not
    // equality.
    for (size_t i = 0; i < data.size(); ++i) ASSERT_NEAR(data[i], orig[i], 1e-5f) << i;
  }
  // Without a seed the transform is its own inverse.
  auto data = orig;
  ASSERT_TRUE(
      hadamard_blocked_rows_tiles(data, rows, cols, std::nullopt, false, tiles).has_value());
  ASSERT_TRUE(
      hadamard_blocked_rows_tiles(data, rows, cols, std::nullopt, false, tiles).has_value());
  for (size_t i = 0; i < data.size(); ++i) ASSERT_NEAR(data[i], orig[i], 1e-5f) << i;
}

TEST(Hadamard, BlockedErrors) {
  struct Case {
    size_t len, rows, cols;
    std::vector<size_t> tiles;
    const char* msg;
  };
  // Cases in order: rows of zero, cols of zero, a buffer of 5 against 2*3, tiles summing to 10 of
  // 11, a zero-sized tile (rejected even though the sizes sum to rows), and empty tile lists.
  const Case cases[] = {
      {0, 0, 3, {}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
      {0, 3, 0, {3}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
      {5, 2, 3, {2}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
      {11, 11, 1, {8, 2}, "shape mismatch: hadamard tiles [8, 2] cover 10 != rows 11"},
      {8, 8, 1, {4, 0, 4}, "shape mismatch: hadamard tiles [4, 0, 4] cover 8 != rows 8"},
      {4, 4, 1, {}, "shape mismatch: hadamard tiles [] cover 0 != rows 4"},
      {6, 3, 2, {}, "shape mismatch: hadamard tiles [] cover 0 != rows 3"},
  };
  for (const auto& c : cases) {
    std::vector<float> data(c.len, 1.0f);
    auto r = hadamard_blocked_rows_tiles(data, c.rows, c.cols, 7, false, c.tiles);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(r.error().to_string(), c.msg);
    // Every one of these checks runs before the first tile is transformed.
    EXPECT_EQ(data, std::vector<float>(c.len, 1.0f));
  }
}

TEST(Hadamard, BadTileFailsAfterEarlierTilesAreWritten) {
  const size_t cols = 2;
  const std::vector<float> orig = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto data = orig;
  const std::vector<size_t> tiles = {2, 3};
  // Tiles 2 and 3 cover all 5 rows, so the shape checks pass; 3 fails only when its fwht runs,
  // after tile one is done.
  auto r = hadamard_blocked_rows_tiles(data, 5, cols, std::nullopt, false, tiles);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "shape mismatch: fwht length must be power of two");
  const float s = 1.0f / std::sqrt(2.0f);
  // Column 0 of the first tile is {1, 3}, which becomes (4, -2)*s; rows 2 to 4, indices 4 to 9,
  // keep their values.
  EXPECT_EQ(data[0], 4.0f * s);
  EXPECT_EQ(data[2], -2.0f * s);
  for (size_t i = 4; i < 10; ++i) EXPECT_EQ(data[i], orig[i]);
}

TEST(Hadamard, HdmLinearUndoesTheOutputRotation) {
  const size_t out_f = 11, in_f = 9, rows = 3;
  const int64_t seed = 42;
  const auto w = random_values(out_f * in_f, 1), x = random_values(rows * in_f, 2);
  auto rotated = w;
  // The weight's 11 output rows are rotated forward in tiles 8, 2 and 1. hdm_linear's inverse
  // transform of each output row should then give the plain product.
  ASSERT_TRUE(
      hadamard_blocked_rows_tiles(rotated, out_f, in_f, seed, false, *pow2_tile_sizes(out_f))
          .has_value());
  auto y = hdm_linear(x, rotated, out_f, in_f, seed);
  auto want = linear(x, w, out_f, in_f);
  ASSERT_TRUE(y.has_value());
  ASSERT_EQ(y->size(), want->size());
  for (size_t i = 0; i < y->size(); ++i) EXPECT_NEAR((*y)[i], (*want)[i], 1e-5f) << i;

  // An empty x has zero rows, so the result is empty rather than an error.
  auto empty = hdm_linear({}, rotated, out_f, in_f, seed);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // With out_f 0 and an empty weight, the check on hdm_linear's own output fails.
  auto no_out = hdm_linear(x, {}, 0, in_f, seed);
  ASSERT_FALSE(no_out.has_value());
  EXPECT_EQ(no_out.error().to_string(), "shape mismatch: hdm_linear output not divisible by out_f");
  // x of length 5 is not a multiple of in_f 9, and linear's message passes through unchanged.
  auto bad = hdm_linear(std::vector<float>(5), rotated, out_f, in_f, seed);
  EXPECT_EQ(bad.error().to_string(), "shape mismatch: linear x len 5 not divisible by in_f 9");
}

TEST(Hadamard, DequantLookup) {
  const float a = 1.5f, b = -2.0f, c = 0.25f, d = 8.0f;
  const std::vector<float> cb = {a, b, c, d};
  const std::vector<uint8_t> idx = {0, 1, 1, 0};
  // Group 0 (row 0) reads codebook[0..2), giving a and b; group 1 (row 1) reads from offset kc=2,
  // so indices 1 and 0 give d and c.
  EXPECT_EQ(*dequant_lookup_group(idx, cb, 2, 1, 2, 2, 2), (std::vector<float>{a, b, d, c}));
  // rows=1 cuts the output to 2 values; with rows=9 the index length of 4 is the smaller bound.
  EXPECT_EQ(*dequant_lookup_group(idx, cb, 2, 1, 2, 2, 1), (std::vector<float>{a, b}));
  EXPECT_EQ(*dequant_lookup_group(idx, cb, 2, 1, 2, 2, 9), (std::vector<float>{a, b, d, c}));
  // Two rows per group share a codebook.
  const std::vector<uint8_t> idx2 = {1, 0, 1, 1};
  // Rows 0 and 1 form group 0, giving b and a; rows 2 and 3 are group 1, where index 1 gives
  // codebook[3] = d twice.
  EXPECT_EQ(*dequant_lookup_group(idx2, cb, 2, 2, 1, 2, 4), (std::vector<float>{b, a, d, d}));
  EXPECT_TRUE(dequant_lookup_group({}, {}, 0, 4, 8, 16, 0)->empty());
}

TEST(Hadamard, DequantErrors) {
  struct Case {
    std::vector<uint8_t> idx;
    size_t cb_len, groups, group_rows, row_len, kc;
    ErrorKind kind;
    const char* msg;
  };
  // The first case has index 2, which equals kc. The second has 3 indices where
  // groups*group_rows*row_len is 4. The third has a codebook of 3 where groups*kc is 4.
  const Case cases[] = {
      {{0, 1, 2, 0}, 4, 2, 1, 2, 2, ErrorKind::Quant, "quant: index 2 >= kc 2"},
      {{0, 1, 1},
       4,
       2,
       1,
       2,
       2,
       ErrorKind::ShapeMismatch,
       "shape mismatch: dequant indices length mismatch"},
      {{0, 1, 1, 0}, 3, 2, 1, 2, 2, ErrorKind::Quant, "quant: dequant codebook length mismatch"},
      // The index length is checked before the codebook.
      {{0},
       3,
       2,
       1,
       2,
       2,
       ErrorKind::ShapeMismatch,
       "shape mismatch: dequant indices length mismatch"},
      {{255, 0, 0, 0}, 4, 1, 1, 4, 4, ErrorKind::Quant, "quant: index 255 >= kc 4"},
      // Sizes whose product wraps must not match a short buffer.
      {{0},
       4,
       size_t{1} << 63,
       2,
       1,
       2,
       ErrorKind::ShapeMismatch,
       "shape mismatch: dequant indices length mismatch"},
      {{0, 0},
       0,
       2,
       1,
       1,
       size_t{1} << 63,
       ErrorKind::Quant,
       "quant: dequant codebook length mismatch"},
  };
  for (const auto& c : cases) {
    std::vector<float> book(c.cb_len, 1.0f);
    // rows is fixed at 8 here: every case must fail on its sizes or indices, not on the cut.
    auto r = dequant_lookup_group(c.idx, book, c.groups, c.group_rows, c.row_len, c.kc, 8);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
}

}  // namespace
}  // namespace orvo::ops
