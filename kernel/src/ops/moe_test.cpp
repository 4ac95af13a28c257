/*
 * Tests moe_topk_route against hand-worked softmax and sigmoid weights, its descending order with
 * ties kept in index order, top_k clamped to the expert count, all-zero and NaN scores, and the
 * invalid-parameter error for no experts or a zero top_k. Some tests rebuild the scores with the
 * same float operations in the same order as the routine, so its weights can be compared with
 * exact equality.
 */
#include "ops/moe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvo::ops {
namespace {

using Indices = std::vector<size_t>;

// After the max, 3, is subtracted, experts 1 and 2 score in proportion to e^0 and e^-1.
// Renormalising over just those two gives 1/(1+e^-1) and e^-1/(1+e^-1), so expert 0's share drops
// out.
TEST(MoeRoute, SoftmaxPicksTopTwoAndRenormalises) {
  std::vector<float> logits = {1.0f, 3.0f, 2.0f};
  auto r = moe_topk_route(logits, 2, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (Indices{1, 2}));
  const double e1 = std::exp(-1.0);
  EXPECT_NEAR(r->second[0], 1.0 / (1.0 + e1), 1e-6);
  EXPECT_NEAR(r->second[1], e1 / (1.0 + e1), 1e-6);
}

// The reference repeats the routine's steps in order: the max, exp of the shifted logits summed
// from -0.0, and a divide by the sum. That is why EXPECT_EQ on floats holds, and reordering those
// adds or divides in the routine would break it.
TEST(MoeRoute, WeightsFollowTheStatedOrderBitForBit) {
  std::vector<float> logits(13);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(1.7f * float(i)) * 3.1f;
  for (bool sigmoid : {false, true}) {
    std::vector<float> score(logits.size());
    if (sigmoid) {
      for (size_t i = 0; i < logits.size(); ++i) score[i] = 1.0f / (std::exp(-logits[i]) + 1.0f);
    } else {
      float m = -INFINITY, s = -0.0f;
      for (float l : logits) m = l > m ? l : m;
      for (size_t i = 0; i < logits.size(); ++i) s = s + (score[i] = std::exp(logits[i] - m));
      for (float& x : score) x = x / s;
    }
    auto r = moe_topk_route(logits, 5, sigmoid);
    ASSERT_TRUE(r);
    float t = -0.0f;
    for (size_t j = 0; j < 5; ++j) t = t + score[r->first[j]];
    for (size_t j = 0; j < 5; ++j) EXPECT_EQ(r->second[j], score[r->first[j]] / t) << sigmoid << j;
  }
}

// Equal scores never make the merge take from the right run, so indices 0 and 1 win and each gets
// half.
TEST(MoeRoute, TiesKeepTheLowerIndex) {
  std::vector<float> zeros = {0.0f, 0.0f, 0.0f, 0.0f};
  for (bool sigmoid : {false, true}) {
    auto r = moe_topk_route(zeros, 2, sigmoid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (Indices{0, 1}));
    EXPECT_EQ(r->second, (std::vector<float>{0.5f, 0.5f}));
  }
  // Ties across a larger list stay in index order behind the winner.
  std::vector<float> logits = {1.0f, 2.0f, 1.0f, 0.0f, 2.0f, 1.0f, 1.0f, 3.0f, 1.0f};
  auto r = moe_topk_route(logits, 9, true);
  ASSERT_TRUE(r);
  // Sigmoid scores: index 7 (logit 3) first, then the 2s at 1 and 4, then the 1s at 0, 2, 5, 6 and
  // 8, with index 3 (logit 0) last.
  EXPECT_EQ(r->first, (Indices{7, 1, 4, 0, 2, 5, 6, 8, 3}));
}

TEST(MoeRoute, TopKAboveExpertCountReturnsAll) {
  std::vector<float> logits = {0.3f, -1.0f, 2.0f, 0.9f};
  for (bool sigmoid : {false, true}) {
    auto r = moe_topk_route(logits, 8, sigmoid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (Indices{2, 3, 0, 1}));
    float sum = 0;
    for (float w : r->second) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
}

TEST(MoeRoute, SigmoidWeightsAreChosenSigmoidsOverTheirSum) {
  std::vector<float> logits = {-1.0f, 0.5f, 2.0f};
  auto r = moe_topk_route(logits, 2, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (Indices{2, 1}));
  const double s2 = 1 / (1 + std::exp(-2.0)), s1 = 1 / (1 + std::exp(-0.5));
  EXPECT_NEAR(r->second[0], s2 / (s1 + s2), 1e-6);
  EXPECT_NEAR(r->second[1], s1 / (s1 + s2), 1e-6);
}

// exp(100) overflows float to infinity, so both sigmoids are exactly 0. Their sum is not > 0, so
// the divide is skipped and the weights stay 0 rather than 0/0.
TEST(MoeRoute, UnderflowedSigmoidsStayZero) {
  std::vector<float> logits = {-100.0f, -100.0f};
  auto r = moe_topk_route(logits, 2, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (Indices{0, 1}));
  EXPECT_EQ(r->second, (std::vector<float>{0.0f, 0.0f}));
}

// Only the presence of a NaN weight is checked. Comparisons with NaN are false, so where the NaN
// expert lands depends on the merge's tie rule.
TEST(MoeRoute, NanLogitsDoNotFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> logits = {0.0f, nan, 1.0f};
  for (bool sigmoid : {false, true}) {
    auto r = moe_topk_route(logits, 3, sigmoid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.size(), 3u);
    bool has_nan = false;
    for (float w : r->second) has_nan |= std::isnan(w);
    EXPECT_TRUE(has_nan);
  }
}

// An empty logit list with top_k 2 and a one-expert list with top_k 0 must each fail with the same
// message.
TEST(MoeRoute, RejectsNoExpertsOrZeroTopK) {
  std::vector<float> empty, one = {1.0f};
  for (auto* logits : {&empty, &one}) {
    auto r = moe_topk_route(*logits, logits->empty() ? 2 : 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParam);
    EXPECT_EQ(r.error().message(), "moe_topk_route: num_experts and top_k must be > 0");
  }
}

}  // namespace
}  // namespace orvo::ops
