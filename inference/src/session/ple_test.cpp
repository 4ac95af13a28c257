/*
 * Tests the session's per-layer embedding path against plain reference loops. compute_ple_inputs
 * turns token ids and hidden rows into one W-wide input per token, ple_delta turns one layer's
 * DIM-wide slice of those inputs into an H-wide delta, and apply_ple adds that delta to x. The
 * fixture builds a two-layer model with small ramp weights, and ref_inputs and ref_delta recompute
 * both stages with loops so that each result can be compared value by value. Where the model or a
 * layer's weights are missing, the calls still succeed but hold an empty optional. On failure the
 * error kind and message are checked and x is left unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "session/session.h"
#include "test_expect.h"
#include "test_util.h"

namespace orvo {
namespace {

using testkit::expect_near_all;
using testkit::ramp;
using testkit::ref_matvec;
using testkit::ref_rms;

// Plain references, independent of the kernels.
double ref_gelu(double x) {
  // The tanh form of GELU, computed in double; ref_delta casts its product back to float before
  // normalising.
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

constexpr size_t H = 4;
constexpr size_t DIM = 2;
constexpr size_t LAYERS = 2;
// One token's inputs hold every layer's slice back to back: layer i owns values i*DIM to
// i*DIM+DIM-1, so W = 2*2 = 4.
constexpr size_t W = DIM * LAYERS;
// Row count of the per-layer table. The reference reduces ids modulo this, not modulo the model
// vocabulary.
constexpr size_t VOCAB_PLE = 4;

// Two layers of H = 4 with per-layer width 2 and a per-layer table of 4 rows.
struct PleFixture : ::testing::Test {
  Session s;
  // VOCAB_PLE*W = 16 values, with row r starting at r*W.
  std::vector<float> table = ramp(VOCAB_PLE * W, -0.8f, 0.1f);
  // A W x H matrix that maps one hidden row to all layers' inputs in one product.
  std::vector<float> proj = ramp(W * H, -0.5f, 0.07f);
  // DIM weights, one per value of a layer slice, rather than W or H of them.
  std::vector<float> proj_norm = {0.9f, 1.2f};

  void SetUp() override {
    s.config.hidden_size = H;
    s.config.num_layers = LAYERS;
    s.weights.layers.resize(LAYERS);
    for (size_t i = 0; i < LAYERS; ++i) {
      LayerPle lp;
      // A DIM x H gate. The start of the ramp moves with i, so the two layers give different
      // deltas.
      lp.gate = MatWeight::from_values(ramp(DIM * H, 0.3f - 0.2f * float(i), -0.05f));
      // An H x DIM projection back to hidden width; its step also changes with the layer.
      lp.proj = MatWeight::from_values(ramp(H * DIM, -0.2f, 0.06f + 0.01f * float(i)));
      // H weights, so the post-norm normalises each hidden row of the delta.
      lp.post_norm = {1.0f, 0.5f, 1.5f, 0.8f};
      s.weights.layers[i].ple = std::move(lp);
    }
    set_ple();
  }

  // Installs a PleModel built from the current table, proj and proj_norm. Tests that edit those
  // vectors call it again so the session uses the new values.
  void set_ple() {
    PleModel ple;
    ple.embed = make_floats(table);
    ple.proj = MatWeight::from_values(proj);
    ple.proj_norm = proj_norm;
    // The per-layer width the session uses to find each layer's slice in a token's W values.
    ple.dim = DIM;
    s.weights.ple = std::move(ple);
  }

  // The per-layer inputs computed with plain loops.
  std::vector<float> ref_inputs(const std::vector<uint32_t>& ids, const std::vector<float>& x) {
    // Projects every token row of x to W values, then scales by 1/sqrt(H) = 0.5 before the plain
    // norm.
    std::vector<float> p = ref_matvec(proj, x, W, H);
    for (float& v : p) v *= 1.0f / std::sqrt(float(H));
    p = ref_rms(p, proj_norm, false);
    std::vector<float> out(ids.size() * W);
    for (size_t t = 0; t < ids.size(); ++t) {
      // For example, with 4 rows id 10 maps to row 2 and id 7 maps to row 3.
      const size_t row = ids[t] % VOCAB_PLE;
      for (size_t j = 0; j < W; ++j) {
        // Table values are scaled by sqrt(DIM), about 1.414.
        const float e = table[row * W + j] * std::sqrt(float(DIM));
        // The projected and table parts are summed, then scaled by about 1/sqrt(2).
        out[t * W + j] = (p[t * W + j] + e) * 0.70710677f;
      }
    }
    return out;
  }

  std::vector<float> ref_delta(const std::vector<float>& x, size_t i, const std::vector<float>& in,
                               bool plus_one) {
    const LayerPle& lp = *s.weights.layers[i].ple;
    // DIM gate values per token row of x.
    std::vector<float> g = ref_matvec(*lp.gate.data, x, DIM, H);
    const size_t rows = x.size() / H;
    std::vector<float> m(rows * DIM);
    for (size_t t = 0; t < rows; ++t) {
      for (size_t j = 0; j < DIM; ++j) {
        // GELU of the gate times this layer's slice, which sits at offset i*DIM inside token t's
        // W-wide block.
        m[t * DIM + j] = float(ref_gelu(g[t * DIM + j]) * in[t * W + i * DIM + j]);
      }
    }
    // Projected back to H values per token, then normalised with post_norm in the form plus_one
    // selects.
    return ref_rms(ref_matvec(*lp.proj.data, m, H, DIM), lp.post_norm, plus_one);
  }
};

// With no PleModel, every stage returns a successful result that holds no value, and x keeps its
// values even though both layers carry LayerPle weights.
TEST_F(PleFixture, WithoutPleModelEverythingIsAbsent) {
  s.weights.ple.reset();
  std::vector<float> x = ramp(H, 0.1f, 0.2f);
  const uint32_t ids[] = {3};
  auto in = s.compute_ple_inputs(ids, x);
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->has_value());
  // The layers carry LayerPle weights, but without inputs nothing is added.
  auto d = s.ple_delta(x, s.weights.layers[0], 0, *in, H);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
  std::vector<float> before = x;
  ASSERT_TRUE(s.apply_ple(x, s.weights.layers[1], 1, *in, H).has_value());
  EXPECT_EQ(x, before);
}

TEST_F(PleFixture, LayerWithoutPleGetsNothing) {
  std::vector<float> x = ramp(H, 0.1f, 0.2f);
  const uint32_t ids[] = {1};
  auto in = s.compute_ple_inputs(ids, x);
  ASSERT_TRUE(in && *in);
  // The weights are removed only after the inputs exist, so the empty result comes from the layer
  // and not from missing inputs.
  s.weights.layers[1].ple.reset();
  auto d = s.ple_delta(x, s.weights.layers[1], 1, *in, H);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
}

TEST_F(PleFixture, InputsMatchPlainReferenceAndWrapIdsByTableRows) {
  // Ids beyond the table wrap by its own row count, not by the vocabulary.
  s.config.vocab_size = 1000;
  // With 4 table rows, id 10 must use row 2; wrapping by the vocabulary of 1000 would point past
  // the table.
  const std::vector<uint32_t> ids = {0, 10, 3, 7};
  std::vector<float> x = ramp(ids.size() * H, -0.9f, 0.13f);
  auto in = s.compute_ple_inputs(ids, x);
  ASSERT_TRUE(in.has_value()) << in.error();
  ASSERT_TRUE(in->has_value());
  expect_near_all(**in, ref_inputs(ids, x));

  // With a zero projection the table part alone shows which row was taken.
  proj.assign(proj.size(), 0.0f);
  set_ple();
  auto only_table = s.compute_ple_inputs(ids, x);
  ASSERT_TRUE(only_table && *only_table);
  // sqrt(2) * 0.70710677 is about 1, so each expected value is close to the raw table entry.
  const float k = std::sqrt(float(DIM)) * 0.70710677f;
  // Token 1 has id 10, which wraps to row 10 % 4 = 2.
  for (size_t j = 0; j < W; ++j) EXPECT_FLOAT_EQ((**only_table)[1 * W + j], table[2 * W + j] * k);
}

TEST_F(PleFixture, ProjectionNormIsPlainWhilePostNormFollowsSwitch) {
  const std::vector<uint32_t> ids = {2, 5};
  std::vector<float> x = ramp(ids.size() * H, 0.4f, -0.11f);
  for (bool plus_one : {false, true}) {
    SCOPED_TRACE(plus_one);
    s.norm_plus_one = plus_one;
    auto in = s.compute_ple_inputs(ids, x);
    ASSERT_TRUE(in && *in);
    // ref_inputs always uses the plain norm. Matching it under both switch values shows the
    // projection norm ignores norm_plus_one, while the deltas below follow it.
    expect_near_all(**in, ref_inputs(ids, x));
    for (size_t i = 0; i < LAYERS; ++i) {
      auto d = s.ple_delta(x, s.weights.layers[i], i, *in, H);
      ASSERT_TRUE(d.has_value()) << d.error();
      ASSERT_TRUE(d->has_value());
      expect_near_all(**d, ref_delta(x, i, **in, plus_one));
    }
  }
}

TEST_F(PleFixture, LayerReadsOnlyItsOwnSlice) {
  std::vector<float> x = ramp(H, 0.2f, 0.3f);
  // Inputs of one token: layer 0 owns values 0-1, layer 1 values 2-3.
  std::optional<std::vector<float>> in = std::vector<float>{0.0f, 0.0f, 1.0f, -2.0f};
  auto d0 = s.ple_delta(x, s.weights.layers[0], 0, in, H);
  ASSERT_TRUE(d0 && *d0);
  // Layer 0's slice is zero: the projection input is zero, the norm of zero is zero.
  for (float v : **d0) EXPECT_EQ(v, 0.0f);
  auto d1 = s.ple_delta(x, s.weights.layers[1], 1, in, H);
  ASSERT_TRUE(d1 && *d1);
  expect_near_all(**d1, ref_delta(x, 1, *in, false));
}

TEST_F(PleFixture, ApplyAddsDeltaAndLeavesXOnFailure) {
  const std::vector<uint32_t> ids = {1, 2};
  std::vector<float> x = ramp(ids.size() * H, 0.5f, -0.1f);
  auto in = s.compute_ple_inputs(ids, x);
  ASSERT_TRUE(in && *in);
  // The expected result is x plus the layer-0 delta, computed before apply_ple changes x.
  std::vector<float> want = ref_delta(x, 0, **in, false);
  for (size_t k = 0; k < want.size(); ++k) want[k] += x[k];
  ASSERT_TRUE(s.apply_ple(x, s.weights.layers[0], 0, *in, H).has_value());
  expect_near_all(x, want);

  // A post-norm that does not divide the rows fails inside the delta.
  s.weights.layers[0].ple->post_norm = {1.0f, 1.0f, 1.0f};
  // The copy shows that the failing apply writes nothing into x.
  std::vector<float> before = x;
  auto r = s.apply_ple(x, s.weights.layers[0], 0, *in, H);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(x, before);
}

TEST_F(PleFixture, ShapeErrors) {
  struct Case {
    const char* name;
    size_t x_len;
    size_t table_len;
    const char* message;
  };
  // x must hold whole rows of H = 4, one per id. The table must hold at least one W-wide row: 3
  // values give 3 / 4 = 0 rows, reported as vocab 0.
  const Case cases[] = {
      {"x not T rows", 5, VOCAB_PLE * W, "PLE embed sequence length mismatch"},
      {"x empty", 0, VOCAB_PLE * W, "PLE embed sequence length mismatch"},
      {"table shorter than a row", H, W - 1, "PLE embed vocab is 0"},
      {"empty table", H, 0, "PLE embed vocab is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table = ramp(c.table_len, 0.1f, 0.1f);
    set_ple();
    // The single id matches x only when x_len is exactly H.
    std::vector<float> x(c.x_len, 0.5f);
    const uint32_t ids[] = {0};
    auto r = s.compute_ple_inputs(ids, x);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(PleFixture, ShortInputsFailInsteadOfReadingPastThem) {
  std::vector<float> x = ramp(2 * H, 0.1f, 0.1f);
  // x holds two token rows, but the inputs hold one. Layer 1 would read token 1's slice at offsets
  // 6 and 7 of a 4-value buffer, so the call must fail with ShapeMismatch.
  std::optional<std::vector<float>> in = std::vector<float>(W, 1.0f);  // one token's worth
  auto d = s.ple_delta(x, s.weights.layers[1], 1, in, H);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ErrorKind::ShapeMismatch);
}

}  // namespace
}  // namespace orvo
