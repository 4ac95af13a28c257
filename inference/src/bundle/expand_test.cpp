/*
 * Unit tests for dequantize, hadamard_tile_sizes_from_meta and Bundle::weight_loaded(_any), built
 * from hand-made tensor records instead of bundle files. codebook() assembles a
 * TensorData::Codebook whose index bytes are kept alive by a shared vector, and bundle_with() puts
 * such records into a Bundle under names. Most tests compare an expansion with values traced by
 * hand, or compare an error's kind and message with the exact text the expansion code builds.
 * Rotated cases are checked against the inverse transform applied to the plain expansion. The
 * profiling test changes the globals LOAD_ON and LOAD and puts them back at its end.
 */
#include "bundle/expand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ops/hadamard.h"
#include "ops/packed.h"
#include "profile/profile.h"

namespace orvo {
namespace {

// Distinct values, exact in binary32, so lookups compare with == and a wrong index shows up as a
// wrong value.
constexpr float a = 1.5f, b = -2.0f, c = 0.25f, d = 8.0f;

TensorData::Codebook codebook(std::string share, std::vector<uint8_t> packed, std::vector<float> cb,
                              std::vector<size_t> cb_shape, size_t gs, size_t rows, size_t cols,
                              uint8_t bits, json::Value hadamard = json::Object{}) {
  TensorData::Codebook t;
  t.codebook_share = std::move(share);
  // packed_indices refers to these bytes, and packed_owner holds them, so the view stays valid
  // after this function returns.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(packed));
  t.packed_indices = *bytes;
  t.packed_owner = bytes;
  t.codebook = make_floats(std::move(cb));
  t.codebook_shape = std::move(cb_shape);
  t.hadamard = std::move(hadamard);
  t.group_size = gs;
  t.rows = rows;
  t.cols = cols;
  t.bits = bits;
  return t;
}

// Group example: two one-row tables [a, b] and [c, d]; indices 0, 1, 1, 0.
TensorData::Codebook group_example(size_t rows = 2, json::Value hadamard = json::Object{}) {
  // G = 2 groups of gs = 1 row and N = 2 give n = 4 one-bit indices; 0x06 read from the least
  // significant bit gives 0, 1, 1, 0, so row 0 reads [a, b] as a, b and row 1 reads [c, d] as d,
  // c. With rows = 1, kept(1*2, 4) keeps only the first row.
  return codebook("group", {0x06}, {a, b, c, d}, {2, 2}, 1, rows, 2, 1, std::move(hadamard));
}

// An f32 record with no half data, so weight_loaded hands its buffer back without expanding it.
TensorData raw(std::vector<float> v, std::vector<size_t> shape) {
  TensorData::Raw r;
  r.dtype = "f32";
  r.shape = std::move(shape);
  r.data = make_floats(std::move(v));
  return TensorData{std::move(r)};
}

Bundle bundle_with(std::vector<std::pair<std::string, TensorData>> tensors) {
  Bundle bd;
  for (auto& [n, t] : tensors) bd.tensors.emplace(n, std::move(t));
  return bd;
}

// Records a failure without aborting, so a loop over cases goes on and compares against an empty
// vector.
std::vector<float> values_of(const Result<LoadedWeight>& w) {
  EXPECT_TRUE(w.has_value());
  if (!w) return {};
  return {w->values().begin(), w->values().end()};
}

json::Value meta(json::Object o) {
  return json::Value(std::move(o));
}

// Each pair is (start, size), in the object form hadamard_tile_sizes_from_meta reads.
json::Value blocks(std::vector<std::pair<uint64_t, uint64_t>> tiles) {
  json::Array arr;
  for (auto [s, n] : tiles) arr.push_back(json::Object{{"start", s}, {"size", n}});
  return arr;
}

TEST(Dequantize, GroupAndChannelWorkedExamples) {
  auto g = dequantize(group_example());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, (std::vector<float>{a, b, d, c}));
  // Rows = 1 against groups covering two rows: only K*N = 2 values are looked up.
  auto g1 = dequantize(group_example(1));
  ASSERT_TRUE(g1);
  EXPECT_EQ(*g1, (std::vector<float>{a, b}));

  // One row group of two rows; column 0 uses [a, b], column 1 uses [c, d].
  auto ch = dequantize(codebook("channel", {0x0A}, {a, b, c, d}, {1, 2, 2}, 2, 2, 2, 1));
  ASSERT_TRUE(ch) << ch.error();
  // 0x0A gives indices 0, 1, 0, 1; the per-channel table for column j starts at j*kc, so column 0
  // reads [a, b][0] = a and column 1 reads [c, d][1] = d, in both rows of the single group.
  EXPECT_EQ(*ch, (std::vector<float>{a, d, a, d}));
}

TEST(Dequantize, LayoutAndSizeErrors) {
  struct Case {
    const char* what;
    TensorData::Codebook t;
    ErrorKind kind;
    std::string msg;
  };
  const size_t big = size_t{1} << 62;
  std::vector<Case> cases;
  cases.push_back({"group needs 2-D", codebook("group", {0}, {a, b}, {1, 2, 1}, 1, 1, 1, 1),
                   ErrorKind::ShapeMismatch, "group codebook must be 2D"});
  cases.push_back({"channel needs 3-D", codebook("channel", {0}, {a, b}, {1, 2}, 1, 1, 1, 1),
                   ErrorKind::ShapeMismatch, "channel codebook must be 3D"});
  // n = 1*1*5 = 5 three-bit indices need 15 bits, which is two bytes, and one byte is given.
  cases.push_back({"short packed",
                   codebook("group", {0xD1}, std::vector<float>(8), {1, 8}, 1, 1, 5, 3),
                   ErrorKind::ShapeMismatch, "packed data length 1 < required 2"});
  // The bit width is checked after the layout and the index count, but before the packed length.
  cases.push_back({"bad bits", codebook("group", {0}, std::vector<float>(32), {1, 32}, 1, 1, 1, 5),
                   ErrorKind::Quant, "bits must be 1-4 or 8, got 5"});
  // G * gs * N beyond 64 bits: refused before any index is read.
  cases.push_back(
      {"group count overflow", codebook("group", {0xFF}, {a, b, c, d}, {2, 2}, big, 2, 8, 1),
       ErrorKind::ShapeMismatch, "codebook index count 2*" + std::to_string(big) + "*8 overflows"});
  // 1 * 2^62 still fits, but times N = 8 it passes 64 bits; in the group case above, 2 * 2^62 fits
  // and only the multiplication by 8 overflows.
  cases.push_back({"channel count overflow",
                   codebook("channel", {0xFF}, std::vector<float>(16), {1, 8, 2}, big, 2, 8, 1),
                   ErrorKind::ShapeMismatch,
                   "codebook index count 1*" + std::to_string(big) + "*8 overflows"});
  // A large but representable count still needs its bytes.
  cases.push_back(
      {"huge count, few bytes", codebook("group", {0xFF}, {a, b}, {1, 2}, big, big, 1, 1),
       ErrorKind::ShapeMismatch, "packed data length 1 < required " + std::to_string(big / 8)});
  // A channel codebook too short for R*N*kc tables must not be read past its end.
  cases.push_back({"short channel codebook",
                   codebook("channel", {0xFF}, {a, b}, {1, 2, 2}, 2, 2, 2, 1), ErrorKind::Quant,
                   "dequant codebook length mismatch"});
  // dequantize returns each error of checked_index_count with its kind and message unchanged.
  for (const auto& cs : cases) {
    auto r = dequantize(cs.t);
    ASSERT_FALSE(r) << cs.what;
    EXPECT_EQ(r.error().kind(), cs.kind) << cs.what;
    EXPECT_EQ(r.error().message(), cs.msg) << cs.what;
  }
}

// gs = 0 makes n = 0, so the output is empty and returned before any lookup; the empty index bytes
// are never read.
TEST(Dequantize, ZeroGroupSizeGivesNoValues) {
  auto r = dequantize(codebook("group", {}, {a, b}, {1, 2}, 0, 2, 2, 1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// Asked to keep a codebook matrix packed: the same errors as its expansion;
// packed only when the product kernels can read every row in place, else the
// expanded values as before.
TEST(WeightLoaded, KeepPackedOnlyWhatTheKernelsCanRead) {
  struct Case {
    const char* what;
    TensorData::Codebook t;
    bool packed;
  };
  std::vector<Case> cases;
  cases.push_back({"group", group_example(), true});
  cases.push_back(
      {"per channel", codebook("channel", {0x0A}, {a, b, c, d}, {1, 2, 2}, 2, 2, 2, 1), true});
  // The two groups cover more rows than the one row, so packed_form accepts the record.
  cases.push_back({"last group padded", group_example(1), true});
  // A rotated record skips packed_form and is always expanded.
  cases.push_back({"rotated", group_example(2, meta({{"applied", true}})), false});
  // gs = 0 makes packed_form return nullopt, so the empty expansion is returned.
  cases.push_back({"zero group size", codebook("group", {}, {a, b}, {1, 2}, 0, 2, 2, 1), false});
  // G*gs = 2 < K = 3, so the record is expanded, to 4 values, not 6.
  cases.push_back({"groups short of the rows",
                   codebook("group", {0x06}, {a, b, c, d}, {2, 2}, 1, 3, 2, 1), false});
  for (auto& cs : cases) {
    const auto want = dequantize(cs.t);
    ASSERT_TRUE(want) << cs.what;
    Bundle bd = bundle_with({{"t", TensorData{cs.t}}});
    auto w = bd.weight_loaded("t", true);
    ASSERT_TRUE(w) << cs.what << ": " << w.error();
    EXPECT_EQ(w->packed != nullptr, cs.packed) << cs.what;
    if (w->packed) {
      const ops::PackedWeight pw = w->packed->weight();
      // A packed weight's length is rows*cols, not the G*gs*N indices its groups hold.
      EXPECT_EQ(w->len(), pw.rows * pw.cols) << cs.what;
      std::vector<float> got(w->len());
      ASSERT_TRUE(ops::expand_packed_rows(pw, 0, pw.rows, got)) << cs.what;
      EXPECT_EQ(got, *want) << cs.what;
    } else if (!cs.t.hadamard.find("applied")) {
      EXPECT_EQ(values_of(w), *want) << cs.what;
    }
  }
  // Broken tensors fail as their expansion does.
  for (auto t : {codebook("group", {0xD1}, std::vector<float>(8), {1, 8}, 1, 1, 5, 3),
                 codebook("channel", {0xFF}, {a, b}, {1, 2, 2}, 2, 2, 2, 1),
                 codebook("group", {0}, {a, b}, {1, 2, 1}, 1, 1, 1, 1)}) {
    const auto dense = dequantize(t);
    Bundle bd = bundle_with({{"t", TensorData{t}}});
    auto w = bd.weight_loaded("t", true);
    ASSERT_FALSE(w);
    ASSERT_FALSE(dense);
    // packed_form runs checked_index_count first, so keeping the weight packed fails with the same
    // text as expanding it.
    EXPECT_EQ(w.error().to_string(), dense.error().to_string());
  }
}

TEST(HadamardTiles, BlocksOrFallback) {
  struct Case {
    const char* what;
    json::Value meta;
    size_t n;
    std::vector<size_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"exact blocks", meta({{"blocks", blocks({{0, 8}, {8, 4}})}}), 12, {8, 4}});
  // The blocks sum to 12, not 16, so the power-of-two split of 16 is used.
  cases.push_back({"blocks short of n", meta({{"blocks", blocks({{0, 8}, {8, 4}})}}), 16, {16}});
  // Recorded blocks are taken as they are; the transform refuses a non-power-of-two tile later
  // (see NonPowerOfTwoBlockFailsInTheTransform).
  cases.push_back({"non power of two kept", meta({{"blocks", blocks({{0, 6}})}}), 6, {6}});
  // The start 9 differs from the running sum 8, so the recorded blocks are dropped for the split 8
  // + 4.
  cases.push_back({"gap between blocks", meta({{"blocks", blocks({{0, 8}, {9, 3}})}}), 12, {8, 4}});
  cases.push_back({"zero size", meta({{"blocks", blocks({{0, 0}, {0, 12}})}}), 12, {8, 4}});
  // No blocks: 11 splits into 8 + 2 + 1.
  cases.push_back({"empty blocks", meta({{"blocks", json::Array{}}}), 11, {8, 2, 1}});
  cases.push_back({"no blocks", meta({}), 3, {2, 1}});
  cases.push_back({"not an object", json::Value("blocks"), 5, {4, 1}});
  cases.push_back(
      {"element not an object", meta({{"blocks", json::Array{json::Value(4)}}}), 4, {4}});
  // A start must be an unsigned JSON integer; 0.0 and a negative size both fail that test.
  cases.push_back({"start as float",
                   meta({{"blocks", json::Array{json::Object{{"start", 0.0}, {"size", 4}}}}}),
                   4,
                   {4}});
  cases.push_back({"size negative",
                   meta({{"blocks", json::Array{json::Object{{"start", 0}, {"size", -4}}}}}),
                   4,
                   {4}});
  // Sizes that wrap a 64-bit sum must not line up with n by accident.
  cases.push_back({"wrapping sum",
                   meta({{"blocks", blocks({{0, std::numeric_limits<uint64_t>::max()},
                                            {std::numeric_limits<uint64_t>::max(), 3}})}}),
                   2,
                   {2}});
  // In the wrapping case the second start matches the running sum, the maximum, but adding 3
  // saturates to the maximum, which is not 2, so the split {2} is used.
  for (const auto& cs : cases) {
    auto r = hadamard_tile_sizes_from_meta(cs.meta, cs.n);
    ASSERT_TRUE(r) << cs.what << ": " << r.error();
    EXPECT_EQ(*r, cs.want) << cs.what;
  }
  // With n = 0 the fallback split fails and its error is passed through.
  auto zero = hadamard_tile_sizes_from_meta(meta({}), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "pow2_tile_sizes expects k>=1");
}

TEST(WeightLoaded, MissingNamesAreFormatErrors) {
  Bundle bd = bundle_with({});
  auto one = bd.weight_loaded("blk.0.attn_q.weight");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), "format: missing tensor blk.0.attn_q.weight");
  auto two = bd.weight_loaded_any({"x.weight", "y.weight"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(), "format: missing tensor (tried x.weight, y.weight)");
  // With no names the loop never runs, so the list of names tried is empty.
  auto none = bd.weight_loaded_any({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "format: missing tensor (tried )");
}

TEST(WeightLoaded, RawComesBackWhateverItsShape) {
  Bundle bd = bundle_with({{"w", raw({1, 2, 3}, {7, 7})}});
  // The raw f32 path returns the buffer without comparing its length with the shape, here 3 values
  // against 7 by 7.
  EXPECT_EQ(values_of(bd.weight_loaded("w")), (std::vector<float>{1, 2, 3}));
}

TEST(WeightLoadedAny, FirstPresentWinsAndBrokenTensorStopsTheSearch) {
  Bundle bd = bundle_with({
      {"good", raw({4, 5}, {2})},
      {"short", TensorData{codebook("group", {0xD1}, std::vector<float>(8), {1, 8}, 1, 1, 5, 3)}},
  });
  // A missing name is a format error, so the search moves on to the next name.
  EXPECT_EQ(values_of(bd.weight_loaded_any({"absent", "good"})), (std::vector<float>{4, 5}));
  // A shape error is not a format error, so it ends the search even though "good" comes later.
  auto broken = bd.weight_loaded_any({"short", "good"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "shape mismatch: packed data length 1 < required 2");
}

TEST(WeightLoaded, RotationFlagOnlyByJsonTrue) {
  // The group example is 2 x 2; a rotation would mix its rows.
  const std::vector<float> plain = {a, b, d, c};
  // Only a JSON true under "applied" counts: a string, a number, false and a meta that is not an
  // object all leave the values unrotated.
  const json::Value not_rotated[] = {
      meta({{"applied", "true"}}), meta({{"applied", 1}}), meta({{"applied", false}}),
      json::Value(true),           json::Value(nullptr),
  };
  for (const auto& m : not_rotated) {
    Bundle bd = bundle_with({{"t", TensorData{group_example(2, m)}}});
    EXPECT_EQ(values_of(bd.weight_loaded("t")), plain);
  }
  Bundle rot = bundle_with({{"t", TensorData{group_example(2, meta({{"applied", true}}))}}});
  std::vector<float> want = plain;
  // K = 2 gives the single tile {2}, and no seed comes from the meta.
  ASSERT_TRUE(
      ops::hadamard_blocked_rows_tiles(want, 2, 2, std::nullopt, true, std::vector<size_t>{2}));
  EXPECT_EQ(values_of(rot.weight_loaded("t")), want);
}

TEST(WeightLoaded, RotatedTensorMustCoverItsShape) {
  // Group size 0: the expansion is empty; unrotated that is returned as is.
  auto empty = codebook("group", {}, {a, b}, {1, 2}, 0, 3, 2, 1);
  Bundle plain = bundle_with({{"e", TensorData{empty}}});
  EXPECT_TRUE(values_of(plain.weight_loaded("e")).empty());
  // Rotated, the length is checked against K*N: 0 values against 3*2.
  empty.hadamard = meta({{"applied", true}});
  Bundle bd = bundle_with({
      {"e", TensorData{empty}},
      // Two groups of one row cover 2 of 3 rows.
      {"short", TensorData{codebook("group", {0x06}, {a, b, c, d}, {2, 2}, 1, 3, 2, 1,
                                    meta({{"applied", true}}))}},
  });
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {{"e", "shape mismatch: dequant e len 0 != shape 3*2"},
               {"short", "shape mismatch: dequant short len 4 != shape 3*2"}};
  for (const auto& cs : cases) {
    auto r = bd.weight_loaded(cs.name);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().to_string(), cs.msg);
  }
  // K * N beyond 64 bits cannot match any expansion.
  auto huge = codebook("group", {0x06, 0x00}, {a, b, c, d}, {2, 2}, 1, size_t{1} << 62, 8, 1,
                       meta({{"applied", true}}));
  Bundle hb = bundle_with({{"h", TensorData{huge}}});
  // K*N overflows, so kept returns n = 2*1*8 = 16; two index bytes hold those 16 bits, and the
  // rotation check reports 16 against the shape.
  auto r = hb.weight_loaded("h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "shape mismatch: dequant h len 16 != shape 4611686018427387904*8");
}

TEST(WeightLoaded, SingleRowIsNotTransformed) {
  Bundle bd =
      bundle_with({{"t", TensorData{group_example(1, meta({{"applied", true}, {"seed", 3}}))}}});
  // K = 1 < 2 skips the transform even with a seed.
  EXPECT_EQ(values_of(bd.weight_loaded("t")), (std::vector<float>{a, b}));
}

TEST(WeightLoaded, NonPowerOfTwoBlockFailsInTheTransform) {
  // Six rows of one column, one group per row, all index 0.
  auto t = codebook("group", {0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {6, 2}, 1, 6, 1, 1,
                    meta({{"applied", true}, {"blocks", blocks({{0, 6}})}}));
  Bundle bd = bundle_with({{"t", TensorData{t}}});
  auto r = bd.weight_loaded("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "shape mismatch: fwht length must be power of two");
}

// Four rows of two columns, one group per row: group g's table is [g+1, -(g+1)].
TensorData::Codebook four_rows(json::Value hadamard) {
  // Only the first byte is looked up (n = 4*1*2 = 8): its indices 0, 1, 0, 1, 1, 0, 1, 0 give rows
  // 1, -1 / 2, -2 / -3, 3 / -4, 4.
  return codebook("group", {0x5A, 0x3C}, {1, -1, 2, -2, 3, -3, 4, -4}, {4, 2}, 1, 4, 2, 1,
                  std::move(hadamard));
}

std::vector<float> inverse(std::vector<float> v, std::optional<int64_t> seed,
                           std::vector<size_t> tiles) {
  // Two columns, so v.size()/2 is the number of rows.
  EXPECT_TRUE(ops::hadamard_blocked_rows_tiles(v, v.size() / 2, 2, seed, true, tiles));
  return v;
}

TEST(WeightLoaded, SeedChoice) {
  auto plain = dequantize(four_rows(json::Object{}));
  ASSERT_TRUE(plain);
  // 2^63 is above the int64 maximum, so meta_seed gives no seed.
  const uint64_t above = uint64_t{1} << 63;
  struct Case {
    const char* what;
    json::Value meta;
    std::optional<int64_t> bundle_seed;
    std::optional<int64_t> want_seed;
    std::vector<size_t> tiles;
  };
  std::vector<Case> cases;
  cases.push_back({"tensor seed", meta({{"applied", true}, {"seed", 42}}), std::nullopt, 42, {4}});
  cases.push_back(
      {"negative seed", meta({{"applied", true}, {"seed", -7}}), std::nullopt, -7, {4}});
  // A seed set on the bundle takes precedence over the tensor's own.
  cases.push_back({"bundle seed wins", meta({{"applied", true}, {"seed", 42}}), 5, 5, {4}});
  cases.push_back({"seed above i64 is none",
                   meta({{"applied", true}, {"seed", above}}),
                   std::nullopt,
                   std::nullopt,
                   {4}});
  // 3.0 is not an integer value in JSON terms, so it gives no seed.
  cases.push_back({"fractional seed is none",
                   meta({{"applied", true}, {"seed", 3.0}}),
                   std::nullopt,
                   std::nullopt,
                   {4}});
  cases.push_back({"blocks used",
                   meta({{"applied", true}, {"seed", 9}, {"blocks", blocks({{0, 2}, {2, 2}})}}),
                   std::nullopt,
                   9,
                   {2, 2}});
  // The seeds in play give different signs, so a wrong choice shows.
  ASSERT_NE(inverse(*plain, 42, {4}), inverse(*plain, 5, {4}));
  ASSERT_NE(inverse(*plain, 42, {4}), inverse(*plain, std::nullopt, {4}));
  for (const auto& cs : cases) {
    Bundle bd = bundle_with({{"t", TensorData{four_rows(cs.meta)}}});
    // Set after construction, so each case chooses between the bundle seed and the tensor seed.
    bd.hadamard_seed = cs.bundle_seed;
    EXPECT_EQ(values_of(bd.weight_loaded("t")), inverse(*plain, cs.want_seed, cs.tiles)) << cs.what;
  }
}

TEST(WeightLoaded, ProfileAddsOnlyWhenSwitchedOn) {
  Bundle bd = bundle_with({{"t", TensorData{four_rows(meta({{"applied", true}, {"seed", 1}}))}}});
  profile::load_profile_reset();
  // With the switch off, neither the dequant time nor the Hadamard time is added.
  LOAD_ON = false;
  ASSERT_TRUE(bd.weight_loaded("t"));
  EXPECT_EQ(LOAD.dequant_ms, 0.0);
  EXPECT_EQ(LOAD.hadamard_ms, 0.0);
  LOAD_ON = true;
  ASSERT_TRUE(bd.weight_loaded("t"));
  EXPECT_GT(LOAD.dequant_ms, 0.0);
  EXPECT_GT(LOAD.hadamard_ms, 0.0);
  // A failed expansion adds nothing.
  const double before = LOAD.dequant_ms;
  // n = 1*1*5 = 5 one-bit indices need one byte and none is given, so the check fails before any
  // time is added.
  Bundle bad = bundle_with({{"t", TensorData{codebook("group", {}, {a, b}, {1, 2}, 1, 1, 5, 1)}}});
  ASSERT_FALSE(bad.weight_loaded("t"));
  EXPECT_EQ(LOAD.dequant_ms, before);
  // Both globals are restored so later tests see profiling off and zeroed.
  LOAD_ON = false;
  profile::load_profile_reset();
}

}  // namespace
}  // namespace orvo
