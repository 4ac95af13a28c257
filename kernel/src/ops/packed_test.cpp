#include "ops/packed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "cpu_features.h"
#include "half.h"
#include "ops/hadamard.h"
#include "ops/linear.h"
#include "testing/simd_levels.h"
#include "testing/test_data.h"

namespace orvo::ops {
namespace {

using test_data::random_values;

bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Index k read bit by bit from the stream, least significant bit first.
unsigned ref_index(const std::vector<uint8_t>& p, size_t k, unsigned bits) {
  unsigned v = 0;
  for (unsigned i = 0; i < bits; ++i) {
    const size_t s = k * bits + i;
    if ((p[s / 8] >> (s % 8)) & 1u) v |= 1u << i;
  }
  return v;
}

// A packed matrix and the storage its spans point into.
struct Fixture {
  std::vector<uint8_t> packed;
  std::vector<float> codebook;
  PackedWeight w;

  Fixture(uint8_t bits, size_t rows, size_t cols, size_t group_rows, bool per_channel,
          uint32_t seed) {
    const size_t groups = (rows + group_rows - 1) / group_rows;
    const size_t kc = size_t{1} << bits;
    // The stream covers the padded rows, as a bundle stores it.
    const size_t n = groups * group_rows * cols;
    packed.resize((n * bits + 7) / 8);
    std::mt19937 rng(seed);
    for (auto& b : packed) b = static_cast<uint8_t>(rng());
    codebook = random_values((per_channel ? groups * cols : groups) * kc, seed + 1, -0.5f, 0.5f);
    w = PackedWeight{packed, codebook, bits, rows, cols, group_rows, per_channel};
  }

  // Today's expansion: the group scheme through the kernel's lookup, the
  // per-channel scheme written out.
  std::vector<float> expanded() const {
    const size_t groups = (w.rows + w.group_rows - 1) / w.group_rows;
    const size_t kc = size_t{1} << w.bits;
    const size_t n = groups * w.group_rows * w.cols;
    std::vector<uint8_t> idx(n);
    for (size_t k = 0; k < n; ++k) idx[k] = static_cast<uint8_t>(ref_index(packed, k, w.bits));
    if (!w.per_channel) {
      auto r = dequant_lookup_group(idx, codebook, groups, w.group_rows, w.cols, kc, w.rows);
      EXPECT_TRUE(r.has_value());
      return r.value_or(std::vector<float>{});
    }
    std::vector<float> out(w.rows * w.cols);
    for (size_t r = 0; r < w.rows; ++r)
      for (size_t j = 0; j < w.cols; ++j)
        out[r * w.cols + j] =
            codebook[((r / w.group_rows) * w.cols + j) * kc + idx[r * w.cols + j]];
    return out;
  }
};

using testing::ForcedLevel;
using testing::levels;

TEST(Packed, StreamAndLookupExamples) {
  // bits 3, bytes D1 58: indices 1, 2, 3, 4, 5 (one row of five, codebook = identity).
  std::vector<uint8_t> p3 = {0xD1, 0x58};
  std::vector<float> id8 = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<float> out(5);
  ASSERT_TRUE(expand_packed_rows({p3, id8, 3, 1, 5, 1, false}, 0, 1, out).has_value());
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5}));

  // Group scheme, bits 1, one row per group, byte 06: [a, b, d, c]; the last
  // row alone is [d, c].
  std::vector<uint8_t> p1 = {0x06};
  std::vector<float> book = {10, 11, 12, 13};
  std::vector<float> two(4), one(2);
  ASSERT_TRUE(expand_packed_rows({p1, book, 1, 2, 2, 1, false}, 0, 2, two).has_value());
  EXPECT_EQ(two, (std::vector<float>{10, 11, 13, 12}));
  ASSERT_TRUE(expand_packed_rows({p1, book, 1, 2, 2, 1, false}, 1, 1, one).has_value());
  EXPECT_EQ(one, (std::vector<float>{13, 12}));

  // Per-channel, bits 1, both rows in one group, byte 0A: [a, d, a, d].
  std::vector<uint8_t> pc = {0x0A};
  ASSERT_TRUE(expand_packed_rows({pc, book, 1, 2, 2, 2, true}, 0, 2, two).has_value());
  EXPECT_EQ(two, (std::vector<float>{10, 13, 10, 13}));
}

TEST(Packed, ExpandMatchesTodaysExpansion) {
  for (uint8_t bits : {1, 2, 3, 4, 8})
    for (bool pc : {false, true})
      for (size_t cols : {5, 15, 16, 20, 1027}) {
        Fixture f(bits, 13, cols, 4, pc, 100 + bits * 10 + cols);
        const auto want = f.expanded();
        std::vector<float> got(13 * cols);
        ASSERT_TRUE(expand_packed_rows(f.w, 0, 13, got).has_value());
        ASSERT_EQ(got, want) << "bits " << int(bits) << " pc " << pc << " cols " << cols;
        // A slice starting mid-group.
        std::vector<float> part(5 * cols);
        ASSERT_TRUE(expand_packed_rows(f.w, 6, 5, part).has_value());
        ASSERT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 6 * cols));
      }
}

// A packed matrix the products are checked on: its storage (the spans of w
// point into it), its dense values, and optionally a second matrix that
// goes with it into one shared batch.
struct Matrix {
  std::vector<uint8_t> packed;
  std::vector<float> codebook;
  PackedWeight w;
  std::vector<float> dense;
  std::shared_ptr<Matrix> with;  // the batch partner (after this one)
  std::string what;
};

// A Fixture's matrix; moving the vectors keeps the buffers w points into.
Matrix from_fixture(Fixture f, std::string what) {
  Matrix m;
  m.dense = f.expanded();
  m.w = f.w;
  m.packed = std::move(f.packed);
  m.codebook = std::move(f.codebook);
  m.what = std::move(what);
  return m;
}

// A 4-bit group-table matrix with its rows paired (pair_rows), or none where
// this CPU does not pair rows.
std::optional<Matrix> paired(size_t rows, size_t cols, size_t group_rows, uint32_t seed,
                             std::string what) {
  Matrix m = from_fixture(Fixture(4, rows, cols, group_rows, false, seed), std::move(what));
  if (!pair_rows(m.w, m.packed)) return std::nullopt;
  m.w.paired = true;
  return m;
}

// Families of matrices, each checked at every level, alone and (with a
// partner) in a shared batch, against linear_cpu on the dense values.
struct Family {
  const char* what;
  std::vector<size_t> n_in;  // input rows
  bool nan_payloads_free;    // a NaN's payload may come from either operand
  std::function<std::vector<Matrix>()> make;
};

std::vector<Family> product_families() {
  std::vector<Family> out;
  // Every codebook format and layout. Groups of 3 and 12 rows: runs of
  // eight rows in flight cross a group boundary, so they take separate
  // tables.
  out.push_back(
      {"codebooks", {1, 2, 3, 4, 64}, false, [] {
         struct Shape {
           size_t rows, group_rows;
         };
         const Shape shapes[] = {{1, 1}, {37, 8}, {64, 64}, {70, 32}, {29, 3}, {48, 12}};
         std::vector<Matrix> ms;
         for (uint8_t bits : {1, 2, 3, 4, 8})
           for (bool pc : {false, true})
             for (size_t cols : {5, 15, 16, 20, 24, 520, 1027})
               for (const auto& s : shapes)
                 ms.push_back(from_fixture(
                     Fixture(bits, s.rows, cols, s.group_rows, pc, 7 * bits + cols + s.rows),
                     "bits " + std::to_string(bits) + " pc " + std::to_string(pc) + " cols " +
                         std::to_string(cols) + " rows " + std::to_string(s.rows)));
         return ms;
       }});
  // Bundle codebooks are half floats, and 8-bit group tables of exact halves
  // take a lookup of their own (by bytes, 64 weights at a time, on the level
  // with byte permutes, and by words); a group with one value that is not a
  // half takes the float tables. Every group layout and tail of blocks: 104
  // columns are one run of 64, one of 32 and a block of 8.
  out.push_back({"8-bit half tables", {1}, false, [] {
                   struct Shape {
                     size_t rows, group_rows;
                   };
                   const Shape shapes[] = {{37, 8}, {64, 64}, {70, 32}, {29, 3}};
                   std::vector<Matrix> ms;
                   for (size_t cols : {24, 40, 104, 520, 1027})
                     for (const auto& s : shapes)
                       for (bool one_inexact : {false, true}) {
                         Fixture f(8, s.rows, cols, s.group_rows, false, 11 * cols + s.rows);
                         f.codebook = test_data::half_exact_values(f.codebook.size(), 5 + cols);
                         // Not a half: the second group (or the only one) takes the float tables.
                         if (one_inexact) f.codebook[f.codebook.size() > 256 ? 256 + 7 : 7] = 0.1f;
                         f.w.codebook = f.codebook;
                         ms.push_back(
                             from_fixture(std::move(f), "cols " + std::to_string(cols) + " rows " +
                                                            std::to_string(s.rows) + " inexact " +
                                                            std::to_string(one_inexact)));
                       }
                   return ms;
                 }});
  // Rows rearranged two by two give the same bits as the row-major stream:
  // pairs split between tasks (odd task grains, an odd-row matrix first in
  // a shared batch, so that its partner's rows start at an odd index), an
  // odd last row, tables changing every pair. None where rows are not paired.
  out.push_back({"paired rows", {1, 2, 3, 4, 9}, false, [] {
                   struct Shape {
                     size_t rows, group_rows, cols;
                   };
                   const Shape shapes[] = {{2, 2, 8},    {17, 2, 24},   {37, 8, 520},
                                           {64, 64, 16}, {70, 4, 1040}, {33, 32, 2056}};
                   std::vector<Matrix> ms;
                   for (const auto& s : shapes) {
                     auto m = paired(s.rows, s.cols, s.group_rows, 5 * s.rows + s.cols,
                                     "rows " + std::to_string(s.rows));
                     auto g = paired(64, s.cols, 2, 3 * s.cols, "partner");
                     if (!m || !g) return std::vector<Matrix>{};
                     m->with = std::make_shared<Matrix>(std::move(*g));
                     ms.push_back(std::move(*m));
                   }
                   return ms;
                 }});
  // Half-float matrices read as they are, subnormals, infinities and NaNs
  // included, in a batch with a codebook matrix.
  out.push_back({"half floats", {1, 2, 3, 4, 9, 64}, true, [] {
                   struct Shape {
                     size_t rows, cols;
                   };
                   const Shape shapes[] = {{1, 8}, {13, 5}, {37, 20}, {70, 1027}, {130, 520}};
                   uint16_t seed = 3;
                   std::vector<Matrix> ms;
                   for (const auto& s : shapes) {
                     Matrix m;
                     m.packed.resize(2 * s.rows * s.cols);
                     std::mt19937 rng(++seed);
                     for (auto& b : m.packed) b = static_cast<uint8_t>(rng());
                     // Keep most values small and finite; a few special ones stay.
                     for (size_t i = 1; i < m.packed.size(); i += 2)
                       if (i % 97 != 1)
                         m.packed[i] = static_cast<uint8_t>((m.packed[i] & 0x83) | 0x28);
                     m.packed[1] = 0x7C;  // +inf
                     m.packed[3] = 0x00;  // a subnormal
                     m.dense.resize(s.rows * s.cols);
                     f16_to_f32_n_scalar(m.packed.data(), m.dense.size(), m.dense.data());
                     m.w = PackedWeight{m.packed, {}, 16, s.rows, s.cols, s.rows, false};
                     m.what = "rows " + std::to_string(s.rows) + " cols " + std::to_string(s.cols);
                     m.with = std::make_shared<Matrix>(
                         from_fixture(Fixture(4, 16, s.cols, 16, false, seed), "partner"));
                     ms.push_back(std::move(m));
                   }
                   return ms;
                 }});
  return out;
}

// Every kernel level gives every packed matrix linear_cpu's bits on its
// dense values at that level, alone and in a shared batch.
TEST(Packed, ProductsMatchDenseOnEveryLevel) {
  for (const Family& fam : product_families()) {
    const std::vector<Matrix> ms = fam.make();
    auto same = [&](float a, float b) {
      return same_bits(a, b) || (fam.nan_payloads_free && std::isnan(a) && std::isnan(b));
    };
    for (SimdLevel level : levels())
      for (const Matrix& m : ms) {
        const ForcedLevel forced(level);
        const size_t cols = m.w.cols;
        for (size_t n_in : fam.n_in) {
          const auto x = random_values(n_in * cols, 17 + n_in + cols);
          const std::string at = std::string(fam.what) + ", " + m.what + ", level " +
                                 std::to_string(static_cast<int>(level)) + ", n_in " +
                                 std::to_string(n_in) + ", at ";
          auto want = linear_cpu(x, m.dense, m.w.rows, cols);
          ASSERT_TRUE(want.has_value());
          auto got = linear_packed(x, m.w);
          ASSERT_TRUE(got.has_value()) << got.error();
          ASSERT_EQ(got->size(), want->size());
          for (size_t i = 0; i < want->size(); ++i)
            ASSERT_TRUE(same((*got)[i], (*want)[i]))
                << at << i << ": " << (*got)[i] << " vs " << (*want)[i];
          if (!m.with) continue;
          const Matrix& p = *m.with;
          auto want_p = linear_cpu(x, p.dense, p.w.rows, cols);
          ASSERT_TRUE(want_p.has_value());
          std::vector<float> y(want->size(), std::nanf("")), y_p(want_p->size(), std::nanf(""));
          const PackedWeight* ws[2] = {&m.w, &p.w};
          const std::span<float> ys[2] = {y, y_p};
          ASSERT_TRUE(linear_packed_shared_into(x, ws, ys));
          for (size_t i = 0; i < want->size(); ++i)
            ASSERT_TRUE(same(y[i], (*want)[i])) << at << i << " in a batch";
          for (size_t i = 0; i < want_p->size(); ++i)
            ASSERT_TRUE(same_bits(y_p[i], (*want_p)[i])) << at << i << " of the partner";
        }
      }
  }
}

// Paired rows and half floats expand to the values they stand for.
TEST(Packed, PairedAndHalfFloatRowsExpandToTheirValues) {
  for (const Family& fam : product_families()) {
    if (std::string(fam.what) != "paired rows" && std::string(fam.what) != "half floats") continue;
    for (const Matrix& m : fam.make()) {
      std::vector<float> got(m.dense.size());
      ASSERT_TRUE(expand_packed_rows(m.w, 0, m.w.rows, got));
      ASSERT_EQ(0, std::memcmp(got.data(), m.dense.data(), sizeof(float) * got.size()))
          << fam.what << ", " << m.what;
    }
  }
}

TEST(Packed, SharedBatchMatchesOneProductEach) {
  for (SimdLevel level : levels()) {
    const ForcedLevel forced(level);
    for (uint8_t bits : {2, 4, 8})
      for (size_t cols : {20, 520}) {
        // q/k/v-like widths of different row counts and group layouts.
        Fixture a(bits, 96, cols, 32, false, 3 + bits), b(bits, 37, cols, 8, true, 5 + bits),
            c(bits, 70, cols, 70, false, 9 + bits);
        const PackedWeight* ws[3] = {&a.w, &b.w, &c.w};
        for (size_t n_in : {1, 3, 9}) {
          const auto x = random_values(n_in * cols, 31 + n_in + cols);
          std::vector<std::vector<float>> got(3);
          std::span<float> ys[3];
          for (size_t j = 0; j < 3; ++j) {
            got[j].assign(n_in * ws[j]->rows, std::nanf(""));
            ys[j] = got[j];
          }
          ASSERT_TRUE(linear_packed_shared_into(x, ws, ys));
          for (size_t j = 0; j < 3; ++j) {
            auto want = linear_packed(x, *ws[j]);
            ASSERT_TRUE(want.has_value());
            for (size_t i = 0; i < want->size(); ++i)
              ASSERT_TRUE(same_bits(got[j][i], (*want)[i]))
                  << "level " << int(level) << " bits " << int(bits) << " cols " << cols
                  << " matrix " << j << " n_in " << n_in << " at " << i;
          }
        }
      }
  }
  // A wrong output size is refused before anything runs.
  Fixture a(4, 16, 8, 16, false, 1);
  const PackedWeight* ws[1] = {&a.w};
  std::vector<float> x(8, 1.0f), y(15);
  const std::span<float> ys[1] = {y};
  EXPECT_FALSE(linear_packed_shared_into(x, ws, ys));
}

// Only 4-bit group tables of whole blocks and pairs within a group are paired.
TEST(Packed, PairingRefusesOtherLayouts) {
  struct Case {
    uint8_t bits;
    size_t rows, cols, group_rows;
    bool per_channel;
  };
  const Case cases[] = {{2, 16, 16, 16, false}, {8, 16, 16, 16, false}, {4, 16, 16, 16, true},
                        {4, 16, 20, 16, false}, {4, 15, 16, 3, false},  {4, 1, 16, 1, false}};
  for (const auto& c : cases) {
    Fixture f(c.bits, c.rows, c.cols, c.group_rows, c.per_channel, 9);
    const auto before = f.packed;
    EXPECT_FALSE(pair_rows(f.w, f.packed)) << int(c.bits) << " " << c.cols << " " << c.group_rows;
    EXPECT_EQ(f.packed, before);
  }
  Fixture f(4, 16, 16, 16, false, 9);
  f.w.paired = true;
  EXPECT_FALSE(pair_rows(f.w, f.packed));
  // A weight that claims pairs it cannot have is refused before any product.
  Fixture odd(4, 16, 16, 3, false, 9);
  odd.w.paired = true;
  EXPECT_FALSE(check_packed(odd.w));
  EXPECT_FALSE(linear_packed(std::vector<float>(16, 1.0f), odd.w));
}

TEST(Packed, NonFiniteValuesPropagateAsDense) {
  Fixture f(4, 9, 20, 4, false, 5);
  f.codebook[3] = std::numeric_limits<float>::infinity();
  f.codebook[20] = std::numeric_limits<float>::quiet_NaN();
  const auto dense = f.expanded();
  const auto x = random_values(2 * 20, 3);
  for (SimdLevel level : levels()) {
    const ForcedLevel forced(level);
    auto want = linear_cpu(x, dense, 9, 20);
    auto got = linear_packed(x, f.w);
    ASSERT_TRUE(got.has_value());
    for (size_t i = 0; i < want->size(); ++i)
      ASSERT_TRUE(same_bits((*got)[i], (*want)[i]) ||
                  (std::isnan((*got)[i]) && std::isnan((*want)[i])))
          << "level " << int(level) << " at " << i;
  }
}

TEST(Packed, IntoWritesEveryValue) {
  Fixture f(2, 11, 16, 4, true, 9);
  const auto x = random_values(3 * 16, 4);
  auto want = linear_packed(x, f.w);
  ASSERT_TRUE(want.has_value());
  std::vector<float> y(3 * 11, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(linear_packed_into(x, f.w, y).has_value());
  EXPECT_EQ(y, *want);
  std::vector<float> wrong(3 * 11 + 1);
  auto e = linear_packed_into(x, f.w, wrong);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), ErrorKind::ShapeMismatch);
}

TEST(Packed, LinearShapeErrorsAsDense) {
  Fixture f(4, 2, 4, 1, false, 1);
  struct Case {
    size_t x_len, cols;
    const char* msg;
  };
  const Case cases[] = {
      {6, 4, "shape mismatch: linear x len 6 not divisible by in_f 4"},
      {0, 0, "shape mismatch: linear x len 0 not divisible by in_f 0"},
      {5, 0, "shape mismatch: linear x len 5 not divisible by in_f 0"},
  };
  for (const auto& c : cases) {
    PackedWeight w = f.w;
    w.cols = c.cols;
    std::vector<float> x(c.x_len, 1.0f);
    auto r = linear_packed(x, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
  // No input rows, or no output rows: empty and nothing read.
  auto empty = linear_packed({}, f.w);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  PackedWeight none{{}, {}, 4, 0, 4, 1, false};
  std::vector<float> x(8, 1.0f);
  auto r = linear_packed(x, none);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(Packed, HostileWeightsAreRejected) {
  // 8 rows x 20 cols, 4 bits: 80 bytes, 2 groups of 4 rows.
  std::vector<uint8_t> bytes(80, 0xFF);
  std::vector<float> book(2 * 20 * 16, 1.0f);
  const std::span<const uint8_t> p(bytes);
  const std::span<const float> cb(book);
  constexpr size_t kHuge = SIZE_MAX / 2 + 1;
  struct Case {
    const char* what;
    PackedWeight w;
    ErrorKind kind;
    const char* msg;  // nullptr: only the kind is fixed
  };
  const Case cases[] = {
      {"bits 5",
       {p, cb, 5, 8, 20, 4, false},
       ErrorKind::Quant,
       "quant: bits must be 1-4 or 8, got 5"},
      {"bits 0", {p, cb, 0, 8, 20, 4, false}, ErrorKind::Quant, nullptr},
      {"short stream",
       {p.first(79), cb, 4, 8, 20, 4, false},
       ErrorKind::ShapeMismatch,
       "shape mismatch: packed data length 79 < required 80"},
      {"3-bit short by one",
       {p.first(59), cb, 3, 8, 20, 4, false},
       ErrorKind::ShapeMismatch,
       "shape mismatch: packed data length 59 < required 60"},
      {"short group book",
       {p, cb.first(31), 4, 8, 20, 4, false},
       ErrorKind::Quant,
       "quant: packed codebook length 31 < required 32"},
      {"short channel book",
       {p, cb.first(2 * 20 * 16 - 1), 4, 8, 20, 4, true},
       ErrorKind::Quant,
       nullptr},
      {"group_rows 0", {p, cb, 4, 8, 20, 0, false}, ErrorKind::ShapeMismatch, nullptr},
      {"rows*cols overflows", {p, cb, 4, kHuge, 4, 4, false}, ErrorKind::ShapeMismatch, nullptr},
      {"huge stream need",
       {p, cb, 8, SIZE_MAX / 4, 2, SIZE_MAX / 4, false},
       ErrorKind::ShapeMismatch,
       nullptr},
      {"half floats short by a byte",
       {p.first(79), {}, 16, 2, 20, 2, false},
       ErrorKind::ShapeMismatch,
       "shape mismatch: packed data length 79 < required 40*2"},
      {"half floats per channel", {p, {}, 16, 2, 20, 2, true}, ErrorKind::Quant, nullptr},
      {"huge channel shape",
       {p, cb, 8, 2, SIZE_MAX / 4, 1, true},
       ErrorKind::ShapeMismatch,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chk = check_packed(c.w);
    ASSERT_FALSE(chk.has_value());
    EXPECT_EQ(chk.error().kind(), c.kind);
    if (c.msg) {
      EXPECT_EQ(chk.error().to_string(), c.msg);
    }
    // Every entry point refuses the same weight.
    std::vector<float> x(c.w.cols < 64 ? c.w.cols : 0, 1.0f);
    auto lin = linear_packed(x, c.w);
    ASSERT_FALSE(lin.has_value());
    std::vector<float> row(c.w.cols < 64 ? c.w.cols : 0);
    EXPECT_FALSE(expand_packed_rows(c.w, 0, 1, row).has_value());
  }
}

TEST(Packed, ExpandRangeErrors) {
  Fixture f(4, 5, 8, 2, false, 2);
  std::vector<float> out(8);
  EXPECT_FALSE(expand_packed_rows(f.w, 5, 1, out).has_value());
  EXPECT_FALSE(expand_packed_rows(f.w, 1, SIZE_MAX, out).has_value());
  EXPECT_FALSE(expand_packed_rows(f.w, 0, 2, out).has_value());  // out holds one row
  std::vector<float> none;
  EXPECT_TRUE(expand_packed_rows(f.w, 5, 0, none).has_value());
}

}  // namespace
}  // namespace orvo::ops
