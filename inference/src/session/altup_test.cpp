/*
 * Checks the AltUp and Laurel steps of Session on one hand-made layer of hidden size 4 with two
 * token rows, each stream a flat vector of 2 * H values. The fixture fills the router, coefficient
 * and Laurel weights with ramps. ref_modalities rebuilds the router output in plain code, so the
 * predict and correct tests can derive their per-row coefficients the same way. Each test calls
 * one Session method, compares the result with a reference written out inline, and then breaks a
 * shape or removes a weight to pin the exact error text and kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "session/session.h"
#include "test_expect.h"
#include "test_util.h"

namespace orvo {
namespace {

using Streams = Session::Streams;
using testkit::expect_near_all;
using testkit::ramp;
using testkit::ref_matvec;
using testkit::ref_rms;

// Hidden width of the single layer. The literal 4s elsewhere count AltUp streams, which happen to
// equal H here.
constexpr size_t H = 4;

// One layer of H = 4 with AltUp and Laurel weights, two token rows.
struct AltUpFixture : ::testing::Test {
  Session s;
  LayerWeights& layer() { return s.weights.layers[0]; }
  LayerAltUp& altup() { return *layer().altup; }

  // Weight sizes follow the shapes the tests read back: router 4 x H, prediction coefficients 16 x
  // 4 (sixteen per row), correction coefficients 4 x 4, and a one-value output scale, which
  // applies a single factor to every position.
  void SetUp() override {
    s.config.hidden_size = H;
    s.config.num_layers = 1;
    s.weights.layers.resize(1);
    LayerAltUp a;
    a.router = MatWeight::from_values(ramp(4 * H, -0.6f, 0.09f));
    a.router_norm = {1.1f, 0.9f, 1.3f, 0.7f};
    a.prediction_coefs = MatWeight::from_values(ramp(16 * 4, -0.4f, 0.013f));
    a.correction_coefs = MatWeight::from_values(ramp(4 * 4, 0.3f, -0.04f));
    a.correct_output_scale = {1.0f};
    layer().altup = std::move(a);
    LayerLaurel l;
    // A rank-2 branch: left maps H values to 2 and right maps 2 back to H, as the Laurel test
    // composes them.
    l.rank = 2;
    l.left = MatWeight::from_values(ramp(2 * H, 0.2f, -0.07f));
    l.right = MatWeight::from_values(ramp(H * 2, -0.3f, 0.05f));
    l.post_norm = {0.5f, 1.5f, 1.0f, 2.0f};
    layer().laurel = std::move(l);
  }

  // Four streams of two rows each, built from distinct ramps so that a swapped stream index
  // changes the results.
  Streams streams() const {
    return {ramp(2 * H, 0.5f, -0.1f), ramp(2 * H, -0.2f, 0.07f), ramp(2 * H, 0.9f, -0.3f),
            ramp(2 * H, 0.05f, 0.02f)};
  }

  // Reference router path: RMS-norm each row with router_norm, scale by 0.25 (1 / H), project
  // through the 4 x H router and squash with tanh. This gives four values per row, eight for two
  // rows.
  std::vector<float> ref_modalities(const std::vector<float>& x) {
    std::vector<float> n = ref_rms(x, altup().router_norm);
    for (float& v : n) v *= 0.25f;
    std::vector<float> r = ref_matvec(*altup().router.data, n, 4, H);
    for (float& v : r) v = std::tanh(v);
    return r;
  }
};

TEST_F(AltUpFixture, ModalitiesScaleTheNormalisedStreamByOneOverH) {
  const std::vector<float> x = streams()[0];
  auto m = s.altup_modalities(altup(), x, H);
  ASSERT_TRUE(m.has_value()) << m.error();
  expect_near_all(*m, ref_modalities(x));

  // A two-value norm no longer matches H = 4, so the same call must now fail with the dim-mismatch
  // message.
  altup().router_norm = {1.0f, 1.0f};
  auto bad = s.altup_modalities(altup(), x, H);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Gemma-3n altup.router_norm dim mismatch");
}

TEST_F(AltUpFixture, PredictMixesStreamsWithPerRowCoefficients) {
  const Streams in = streams();
  auto preds = s.altup_predict(layer(), in, H);
  ASSERT_TRUE(preds.has_value()) << preds.error();
  // Coefficients come from the modalities of stream 0 alone, 16 per row, laid out so that stream i
  // reads c[16 * t + 4 * i + m] for source stream m.
  const std::vector<float> c =
      ref_matvec(*altup().prediction_coefs.data, ref_modalities(in[0]), 16, 4);
  ASSERT_EQ(preds->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::vector<float> want(2 * H);
    for (size_t t = 0; t < 2; ++t) {
      for (size_t j = 0; j < H; ++j) {
        const size_t k = t * H + j;
        // Each prediction is the stream itself plus the coefficient-weighted sum of all four
        // streams, summed in double so the reference adds little rounding of its own.
        double v = in[i][k];
        for (size_t m = 0; m < 4; ++m) v += double(c[16 * t + 4 * i + m]) * in[m][k];
        want[k] = float(v);
      }
    }
    expect_near_all((*preds)[i], want);
  }

  // Zero coefficients predict every stream as itself.
  altup().prediction_coefs = MatWeight::from_values(std::vector<float>(64, 0.0f));
  auto same = s.altup_predict(layer(), in, H);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, in);
}

TEST_F(AltUpFixture, CorrectionWithZeroCoefsAddsTheActiveError) {
  // Zero coefficients give zero per-stream factors whatever the modalities are, so every stream's
  // error multiplier is 0 + 1.
  altup().correction_coefs = MatWeight::from_values(std::vector<float>(16, 0.0f));
  const Streams preds = streams();
  const std::vector<float> actual = ramp(2 * H, 1.0f, 0.25f);
  auto out = s.altup_correct(layer(), preds, actual, H);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Stream 0 is replaced by the actual output, since its update is (actual - pred0) * 1 + pred0.
  EXPECT_EQ((*out)[0], actual);
  for (size_t i = 1; i < 4; ++i) {
    std::vector<float> want(2 * H);
    for (size_t k = 0; k < want.size(); ++k)
      want[k] = (actual[k] - preds[0][k]) * 1.0f + preds[i][k];
    EXPECT_EQ((*out)[i], want);
  }
}

TEST_F(AltUpFixture, CorrectionScalesErrorPerStreamAndRow) {
  const Streams preds = streams();
  const std::vector<float> actual = ramp(2 * H, -1.0f, 0.3f);
  auto out = s.altup_correct(layer(), preds, actual, H);
  ASSERT_TRUE(out.has_value());
  // Correction coefficients come from the modalities of the actual output, not of a prediction:
  // four per row, one per stream.
  const std::vector<float> c =
      ref_matvec(*altup().correction_coefs.data, ref_modalities(actual), 4, 4);
  for (size_t i = 0; i < 4; ++i) {
    std::vector<float> want(2 * H);
    for (size_t k = 0; k < want.size(); ++k) {
      // k / H picks the row's four coefficients. For example k = 5 is row 1, so stream i uses c[4
      // + i] + 1 as its error factor.
      want[k] = (actual[k] - preds[0][k]) * (c[4 * (k / H) + i] + 1.0f) + preds[i][k];
    }
    expect_near_all((*out)[i], want);
  }
}

TEST_F(AltUpFixture, MissingWeightsAndStreamCounts) {
  const Streams four = streams();
  // Three streams must be rejected by both predict and unembed, each with its own message.
  const Streams three(four.begin(), four.begin() + 3);
  EXPECT_EQ(s.altup_predict(layer(), three, H).error().message(),
            "Gemma-3n predict expects 4 streams");
  EXPECT_EQ(s.gemma3n_unembed_streams(three, H).error().message(),
            "Gemma-3n unembed expects 4 AltUp streams");
  // With both weight sets removed, predict, correct and Laurel must each return a Format error
  // naming the missing part.
  layer().altup.reset();
  layer().laurel.reset();
  auto p = s.altup_predict(layer(), four, H);
  EXPECT_EQ(p.error().kind(), ErrorKind::Format);
  EXPECT_EQ(p.error().message(), "Gemma-3n layer missing AltUp");
  EXPECT_EQ(s.altup_correct(layer(), four, four[0], H).error().message(),
            "Gemma-3n layer missing AltUp");
  auto l = s.apply_laurel(layer(), four[0], H);
  EXPECT_EQ(l.error().kind(), ErrorKind::Format);
  EXPECT_EQ(l.error().message(), "Gemma-3n layer missing Laurel");
  // Without AltUp weights the active copy is left alone.
  std::vector<float> v = four[1];
  ASSERT_TRUE(s.scale_altup_active(layer(), v, H).has_value());
  EXPECT_EQ(v, four[1]);
}

TEST_F(AltUpFixture, ScaleActiveByOneValueOrPerPosition) {
  std::vector<float> v = ramp(2 * H, 1.0f, 1.0f);
  // A single scale value multiplies every position: 1..8 doubled becomes 2, 4, ..., 16.
  altup().correct_output_scale = {2.0f};
  ASSERT_TRUE(s.scale_altup_active(layer(), v, H).has_value());
  EXPECT_EQ(v, ramp(2 * H, 2.0f, 2.0f));

  v = ramp(2 * H, 1.0f, 1.0f);
  // A per-position scale repeats for each row. Row 0 values 1, 2, 3, 4 give 1, 1, 6, -4, and row 1
  // values 5, 6, 7, 8 give 5, 3, 14, -8.
  altup().correct_output_scale = {1.0f, 0.5f, 2.0f, -1.0f};
  ASSERT_TRUE(s.scale_altup_active(layer(), v, H).has_value());
  EXPECT_EQ(v, (std::vector<float>{1, 1, 6, -4, 5, 3, 14, -8}));

  // Three values fit neither the one-value form nor H, so the call fails with ShapeMismatch.
  altup().correct_output_scale = {1.0f, 1.0f, 1.0f};
  auto bad = s.scale_altup_active(layer(), v, H);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(bad.error().message(), "altup.correct_output_scale len 3 != hidden 4");
}

TEST_F(AltUpFixture, LaurelAddsNormalisedLowRankBranch) {
  const std::vector<float> h = ramp(2 * H, 0.3f, -0.15f);
  auto out = s.apply_laurel(layer(), h, H);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Reference: the left (2 x H) then right (H x 2) projection, RMS-normed with post_norm, then
  // added back to the input as a residual.
  const LayerLaurel& l = *layer().laurel;
  std::vector<float> n =
      ref_rms(ref_matvec(*l.right.data, ref_matvec(*l.left.data, h, 2, H), H, 2), l.post_norm);
  for (size_t k = 0; k < n.size(); ++k) n[k] += h[k];
  expect_near_all(*out, n);
}

TEST_F(AltUpFixture, MatchTokenMagnitude) {
  struct Case {
    const char* name;
    std::vector<float> y, ref;
    size_t hidden;
    std::vector<float> want;
  };
  const float tiny = 1e-3f;  // mean square 1e-6, below the floor
  // y is rescaled per row of hidden values to the RMS of the matching ref row. {3, 4} and {0, 5}
  // both have mean square 12.5, so y is kept, and ref {0, 10} doubles it. A zero y row stays zero,
  // and a mean square below 1e-5 is raised to 1e-5, giving tiny / sqrt(1e-5).
  const Case cases[] = {
      {"same magnitude", {3, 4}, {0, 5}, 2, {3, 4}},
      {"doubled", {3, 4}, {0, 10}, 2, {6, 8}},
      {"zero row stays zero", {0, 0, 3, 4}, {1, 1, 0, 10}, 2, {0, 0, 6, 8}},
      {"floored mean square",
       {tiny, tiny},
       {1, 1},
       2,
       {tiny / std::sqrt(1e-5f), tiny / std::sqrt(1e-5f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.match_token_magnitude(c.y, c.ref, c.hidden);
    ASSERT_TRUE(r.has_value());
    expect_near_all(*r, c.want, 1e-6f);
  }
  // A length mismatch, a length that is not a multiple of hidden, and hidden zero all give the
  // same error.
  const std::vector<float> three(3, 1.0f), four(4, 1.0f);
  for (auto [y, ref, hidden] :
       {std::tuple{three, four, size_t{1}}, std::tuple{three, three, size_t{2}},
        std::tuple{four, four, size_t{0}}}) {
    auto r = s.match_token_magnitude(y, ref, hidden);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Gemma-3n magnitude match length mismatch");
  }
}

TEST_F(AltUpFixture, ExpandAndUnembedStreams) {
  // One expand and one unembed projection per secondary stream, each k using a different ramp.
  for (size_t k = 0; k < 3; ++k) {
    s.weights.altup_projections.push_back(
        MatWeight::from_values(ramp(H * H, 0.1f * float(k + 1), -0.03f)));
    s.weights.altup_unembed_projections.push_back(
        MatWeight::from_values(ramp(H * H, -0.2f, 0.02f * float(k + 1))));
  }
  const std::vector<float> x = ramp(2 * H, 0.7f, -0.2f);
  auto st = s.gemma3n_expand_streams(x, H);
  ASSERT_TRUE(st.has_value()) << st.error();
  ASSERT_EQ(st->size(), 4u);
  // Stream 0 is the input, unchanged.
  EXPECT_EQ((*st)[0], x);
  for (size_t k = 0; k < 3; ++k) {
    const std::vector<float> p = ref_matvec(*s.weights.altup_projections[k].data, x, H, H);
    ASSERT_EQ((*st)[k + 1].size(), x.size());
    for (size_t t = 0; t < 2; ++t) {
      double sp = 0, sx = 0;
      for (size_t j = 0; j < H; ++j) {
        sp += double(p[t * H + j]) * p[t * H + j];
        sx += double(x[t * H + j]) * x[t * H + j];
      }
      // Each projected row is rescaled so its sum of squares equals the input row's, which makes
      // the scale sqrt(sx / sp).
      const double scale = std::sqrt(sx / sp);
      for (size_t j = 0; j < H; ++j)
        EXPECT_NEAR((*st)[k + 1][t * H + j], p[t * H + j] * scale, 1e-5);
    }
  }

  auto merged = s.gemma3n_unembed_streams(*st, H);
  ASSERT_TRUE(merged.has_value());
  // Expected merge: stream 0, plus each secondary stream unembedded and magnitude-matched to
  // stream 0, then averaged over the four streams.
  std::vector<float> want = x;
  for (size_t k = 0; k < 3; ++k) {
    auto y = s.match_token_magnitude(
        ref_matvec(*s.weights.altup_unembed_projections[k].data, (*st)[k + 1], H, H), x, H);
    for (size_t j = 0; j < want.size(); ++j) want[j] += (*y)[j];
  }
  for (float& v : want) v *= 0.25f;
  expect_near_all(*merged, want);
}

TEST_F(AltUpFixture, UnembedOfZeroSecondaryStreamsQuartersStreamZero) {
  // Hidden size 1, so the one-value projections fit.
  s.config.hidden_size = 1;
  for (size_t k = 0; k < 3; ++k)
    s.weights.altup_unembed_projections.push_back(MatWeight::from_values({0.5f}));
  // With the three secondary streams zero, their unembedded rows stay zero after magnitude
  // matching, leaving 4.0 * 0.25 = 1.0.
  const Streams st = {{4.0f}, {0.0f}, {0.0f}, {0.0f}};
  auto merged = s.gemma3n_unembed_streams(st, 1);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, std::vector<float>{1.0f});
}

}  // namespace
}  // namespace orvo
