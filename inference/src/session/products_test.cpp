#include <gtest/gtest.h>

#include <cmath>

#include "ops/linear.h"
#include "bundle/bundle.h"
#include "session/session.h"

namespace orvo {
namespace {

MatWeight mat(std::vector<float> v) { return MatWeight::from_values(std::move(v)); }

TEST(MatWeightTest, ConcatOutStacksRows) {
  const MatWeight a = mat({1, 2, 3, 4, 5, 6});
  const MatWeight b = mat({7, 8, 9});
  const MatWeight c = MatWeight::concat_out(a, b);
  EXPECT_EQ(std::vector<float>(c.values().begin(), c.values().end()),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(a.len(), 6u);
  EXPECT_EQ(b.len(), 3u);
}

TEST(MatWeightTest, FromLoadedKeepsTheBuffer) {
  LoadedWeight w;
  w.data = make_floats(std::vector<float>{1, 2});
  const float* at = w.data->data();
  const MatWeight m = MatWeight::from_loaded(std::move(w));
  EXPECT_EQ(m.address(), at);
}

TEST(MatWeightTest, CopyIsASecondHandleOnOneBuffer) {
  const MatWeight a = mat({1, 2});
  const MatWeight b = a;
  EXPECT_EQ(a.address(), b.address());
  EXPECT_EQ(a.data.use_count(), 2);
}

TEST(MatWeightTest, AttnKindNames) {
  EXPECT_STREQ(attn_kind_name(AttnKind::Sliding), "Sliding");
  EXPECT_STREQ(attn_kind_name(AttnKind::Full), "Full");
  EXPECT_LT(static_cast<int>(AttnKind::Sliding), static_cast<int>(AttnKind::Full));
}

// 2 x 3 weight, one input row.
const std::vector<float> kW = {1, 2, 3, 4, 5, 6};
const std::vector<float> kX = {1, -1, 2};

TEST(WmmTest, CpuProductMatchesKernel) {
  Session s;
  auto y = s.wmm(mat(kW), kX, 2, 3, MatmulTimer::Mixer);
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(*y, (std::vector<float>{5, 11}));
}

TEST(WmmTest, KernelShapeErrorPassesThrough) {
  Session s;
  s.profile_on = true;
  auto y = s.wmm(mat(kW), std::vector<float>{1, 2}, 2, 3, MatmulTimer::Ffn);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(s.stats.ffn_matmul_ms, 0.0);
}

TEST(WmmTest, CudaWithoutContextFailsAndTimesNothing) {
  Session s;
  s.use_cuda = true;
  s.profile_on = true;
  auto y = s.wmm(mat(kW), kX, 2, 3, MatmulTimer::Mixer);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().to_string(), "unsupported: compute=cuda but CudaContext missing");
  EXPECT_EQ(s.stats.mixer_matmul_ms, 0.0);
}

TEST(WmmTest, TimerRouting) {
  struct Case {
    MatmulTimer timer;
    double GenerationStats::*field;  // null: no field grows
  };
  const Case cases[] = {
      {MatmulTimer::Mixer, &GenerationStats::mixer_matmul_ms},
      {MatmulTimer::Ffn, &GenerationStats::ffn_matmul_ms},
      {MatmulTimer::LmHead, &GenerationStats::lm_head_matmul_ms},
      {MatmulTimer::Untimed, nullptr},
  };
  // A product big enough to take measurable time.
  const size_t n = 256;
  const std::vector<float> w(n * n, 0.5f);
  const std::vector<float> x(n * 8, 1.0f);
  for (bool profiling : {false, true}) {
    for (const Case& c : cases) {
      Session s;
      s.profile_on = profiling;
      auto y = s.wmm(mat(w), x, n, n, c.timer);
      ASSERT_TRUE(y);
      const double all[] = {s.stats.mixer_matmul_ms, s.stats.ffn_matmul_ms,
                            s.stats.lm_head_matmul_ms};
      const double* fields[] = {&s.stats.mixer_matmul_ms, &s.stats.ffn_matmul_ms,
                                &s.stats.lm_head_matmul_ms};
      for (size_t k = 0; k < 3; ++k) {
        const bool should_grow = profiling && c.field && fields[k] == &(s.stats.*c.field);
        if (should_grow) {
          EXPECT_GT(all[k], 0.0) << "timer " << int(c.timer);
        } else {
          EXPECT_EQ(all[k], 0.0) << "timer " << int(c.timer) << " field " << k;
        }
      }
      EXPECT_EQ(s.stats.prefill_ms, 0.0);
      EXPECT_EQ(s.stats.decode_ms, 0.0);
    }
  }
}

TEST(NormTest, PlainAndPlusOneForms) {
  Session s;
  const std::vector<float> x = {3, 4};
  const std::vector<float> w = {1, 0};
  auto plain = s.norm(false, x, w);
  auto plus = s.norm(true, x, w);
  ASSERT_TRUE(plain && plus);
  const float inv = 1.0f / std::sqrt(12.5f + 1e-6f);
  EXPECT_FLOAT_EQ((*plain)[0], 3 * inv);
  EXPECT_FLOAT_EQ((*plain)[1], 0.0f);
  EXPECT_FLOAT_EQ((*plus)[0], 2 * 3 * inv);
  EXPECT_FLOAT_EQ((*plus)[1], 4 * inv);
}

TEST(AddNormedResidualTest, AddsWithAndWithoutNorm) {
  Session s;
  std::vector<float> x = {1, 1};
  ASSERT_TRUE(s.add_normed_residual(x, std::vector<float>{2, 3}, std::nullopt));
  EXPECT_EQ(x, (std::vector<float>{3, 4}));

  std::vector<float> y = {1, 1};
  auto n = s.norm(false, std::vector<float>{3, 4}, std::vector<float>{1, 1});
  ASSERT_TRUE(n);
  ASSERT_TRUE(s.add_normed_residual(y, std::vector<float>{3, 4}, std::vector<float>{1, 1}));
  EXPECT_FLOAT_EQ(y[0], (*n)[0] + 1);
  EXPECT_FLOAT_EQ(y[1], (*n)[1] + 1);
}

TEST(AddNormedResidualTest, ErrorsLeaveXUnchanged) {
  Session s;
  std::vector<float> x = {1, 2, 3, 4};
  auto r = s.add_normed_residual(x, std::vector<float>{1, 2, 3}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "shape mismatch: residual length mismatch");
  r = s.add_normed_residual(x, std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, 1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 4}));
}

TEST(FreshDecodeStateTest, EntriesPerLayerKind) {
  Session s;
  s.config.hidden_size = 4;
  s.config.num_layers = 4;
  LayerWeights attn;
  attn.op = AttentionOp{};
  LayerWeights conv;
  ShortConvOp c3;
  c3.kernel_size = 3;
  conv.op = c3;
  LayerWeights conv1;
  ShortConvOp c1;
  c1.kernel_size = 1;
  conv1.op = c1;
  LayerWeights delta;
  GatedDeltaNetOp d;
  d.kernel_size = 4;
  d.n_k_heads = d.n_v_heads = 2;
  d.head_k_dim = d.head_v_dim = 3;
  delta.op = d;
  s.weights.layers = {attn, conv, conv1, delta};

  const DecodeState st = s.fresh_decode_state();
  EXPECT_EQ(st.k_cache.size(), 4u);
  EXPECT_EQ(st.v_cache.size(), 4u);
  EXPECT_TRUE(st.kv_source.empty());
  EXPECT_EQ(st.pos, 0u);
  ASSERT_EQ(st.conv_state.size(), 4u);
  ASSERT_EQ(st.delta_state.size(), 4u);
  EXPECT_FALSE(st.conv_state[0]);
  EXPECT_FALSE(st.delta_state[0]);
  ASSERT_TRUE(st.conv_state[1]);
  EXPECT_EQ(st.conv_state[1]->size(), 2u * 4u);
  ASSERT_TRUE(st.conv_state[2]);  // kernel 1: present but empty
  EXPECT_TRUE(st.conv_state[2]->empty());
  EXPECT_FALSE(st.delta_state[1]);
  ASSERT_TRUE(st.conv_state[3]);
  EXPECT_EQ(st.conv_state[3]->size(), 3u * (2 * 2 * 3 + 2 * 3));
  ASSERT_TRUE(st.delta_state[3]);
  EXPECT_EQ(st.delta_state[3]->size(), 2u * 3u * 3u);
}

}  // namespace
}  // namespace orvo
