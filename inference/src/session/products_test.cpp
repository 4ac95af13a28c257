/*
 * Unit tests for the MatWeight helpers and for the Session methods that run weight products,
 * norms, residual adds and decode-state setup. Products are checked for their values, for shape
 * errors passing through, and for the timer fields that grow only under profile_on. The in-buffer
 * norm, residual and activation loops are compared bit for bit with the ops kernels they replace,
 * over zero rows and values of many magnitudes, including in-place use. The decode-state test
 * covers each layer kind's entry sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "bundle/bundle.h"
#include "ops/linear.h"
#include "ops/norm.h"
#include "session/session.h"

namespace orvo {
namespace {

// Builds a dense matrix from values, without a packed form.
MatWeight mat(std::vector<float> v) {
  return MatWeight::from_values(std::move(v));
}

// The rows of b follow the rows of a, and both inputs keep their lengths.
TEST(MatWeightTest, ConcatOutStacksRows) {
  const MatWeight a = mat({1, 2, 3, 4, 5, 6});
  const MatWeight b = mat({7, 8, 9});
  const MatWeight c = MatWeight::concat_out(a, b);
  EXPECT_EQ(std::vector<float>(c.values().begin(), c.values().end()),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(a.len(), 6u);
  EXPECT_EQ(b.len(), 3u);
}

// The matrix must read the loaded buffer at the same address.
TEST(MatWeightTest, FromLoadedKeepsTheBuffer) {
  LoadedWeight w;
  w.data = make_floats(std::vector<float>{1, 2});
  const float* at = w.data->data();
  const MatWeight m = MatWeight::from_loaded(std::move(w));
  EXPECT_EQ(m.address(), at);
}

TEST(MatWeightTest, AttnKindNames) {
  EXPECT_STREQ(attn_kind_name(AttnKind::Sliding), "Sliding");
  EXPECT_STREQ(attn_kind_name(AttnKind::Full), "Full");
  // Sliding must order before Full.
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
  // Two inputs cannot be split into rows of 3. The error passes through, and no time is added even
  // with profiling on.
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

// Only the chosen timer grows, and only with profiling on. Untimed grows nothing.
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
  // A 256 x 256 weight against 8 input rows.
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
        // Compares member addresses to find the one field that should have grown.
        const bool should_grow = profiling && c.field && fields[k] == &(s.stats.*c.field);
        if (should_grow) {
          EXPECT_GT(all[k], 0.0) << "timer " << int(c.timer);
        } else {
          EXPECT_EQ(all[k], 0.0) << "timer " << int(c.timer) << " field " << k;
        }
      }
      // Products never touch the prefill or decode totals.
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
  // For x = {3, 4} the mean square is 12.5. The plain form gives {3*inv, 0}, and the plus-one form
  // multiplies by 1 + w, giving {2*3*inv, 1*4*inv}.
  const float inv = 1.0f / std::sqrt(12.5f + 1e-6f);
  EXPECT_FLOAT_EQ((*plain)[0], 3 * inv);
  EXPECT_FLOAT_EQ((*plain)[1], 0.0f);
  EXPECT_FLOAT_EQ((*plus)[0], 2 * 3 * inv);
  EXPECT_FLOAT_EQ((*plus)[1], 4 * inv);
}

// Values spread over many magnitudes (and a few zero rows) so any change in
// the order or grouping of the arithmetic shows in the low bits.
std::vector<float> spread(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  // The seed is mixed so nearby seeds give unrelated streams.
  uint32_t st = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    st = st * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 give a value in [0, 1).
    const float u = static_cast<float>(st >> 8) / 16777216.0f;  // [0, 1)
    // The scale is 2^(k-6) for k from 0 to 12, so magnitudes run from about 2^-6 to 2^6.
    v[i] = (u - 0.5f) * std::ldexp(1.0f, static_cast<int>(st % 13) - 6);
  }
  return v;
}

// Compares bit patterns, so signed zeros and NaN payloads must also agree.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The session's in-buffer loops against the kernels they stand in for: rows
// of one token, and prompts large enough to go to the pool.
TEST(InBufferOpsTest, MatchTheKernelsBitForBit) {
  Session s;
  struct Shape {
    size_t rows, width;
  };
  // The shapes cover one short row, a few medium rows, and a prompt large enough for the pool.
  for (const Shape sh : {Shape{1, 7}, Shape{3, 128}, Shape{64, 1024}}) {
    SCOPED_TRACE(std::to_string(sh.rows) + "x" + std::to_string(sh.width));
    const size_t n = sh.rows * sh.width;
    std::vector<float> x = spread(n, 1);
    // The first row is all zeros, so the norm's epsilon path is covered.
    std::fill_n(x.begin(), sh.width, 0.0f);  // a zero row
    const std::vector<float> w = spread(sh.width, 2);
    for (bool plus_one : {false, true}) {
      SCOPED_TRACE(plus_one ? "plus one" : "plain");
      const auto want = plus_one ? ops::rms_norm_gemma(x, w, 1e-6f) : ops::rms_norm(x, w, 1e-6f);
      ASSERT_TRUE(want);
      // Pre-filled with 9.0 so any value left unwritten shows in the comparison.
      std::vector<float> got(n, 9.0f);
      ASSERT_TRUE(s.norm_into(plus_one, x, w, got));
      EXPECT_TRUE(same_bits(got, *want));
      std::vector<float> in_place = x;
      // Input and output alias here, which the in-buffer loop must allow.
      ASSERT_TRUE(s.norm_into(plus_one, in_place, w, in_place));
      EXPECT_TRUE(same_bits(in_place, *want));

      s.norm_plus_one = plus_one;
      std::vector<float> acc = spread(n, 3), sum = acc;
      // The kernel norm is added to acc in the same order as add_normed_residual, which computes
      // norm + x.
      for (size_t i = 0; i < n; ++i) sum[i] = (*want)[i] + sum[i];
      ASSERT_TRUE(s.add_normed_residual(acc, x, w));
      EXPECT_TRUE(same_bits(acc, sum));
    }
    const std::vector<float> up = spread(n, 4);
    for (bool gelu : {false, true}) {
      SCOPED_TRACE(gelu ? "geglu" : "swiglu");
      const auto want = gelu ? ops::geglu(x, up) : ops::swiglu(x, up);
      ASSERT_TRUE(want);
      std::vector<float> got(n, 9.0f);
      // A free function. The flag chooses GELU or SiLU gating, matching geglu and swiglu.
      ASSERT_TRUE(gated_activation_into(gelu, x, up, got));
      EXPECT_TRUE(same_bits(got, *want));
    }
  }
}

TEST(InBufferOpsTest, ShapeErrorsKeepTheKernelsMessages) {
  Session s;
  std::vector<float> y(5);
  struct Case {
    const char* name;
    Result<void> got;
    std::string want;
  };
  const std::vector<float> five(5, 1.0f), two(2, 1.0f), three(3, 1.0f);
  std::vector<float> four(4);
  // Results are computed when the array is built. The cases are a 5-value x against 2 weights, an
  // empty plus-one weight, a 5-value output when 4 is wanted, gate and up lengths that differ, and
  // a 5-value output for 3 values.
  const Case cases[] = {
      {"plain norm", s.norm_into(false, five, two, y),
       "shape mismatch: rms_norm: x length must be multiple of weight len"},
      {"plus-one norm", s.norm_into(true, five, std::span<const float>(), y),
       "shape mismatch: rms_norm_gemma: x length must be multiple of weight len"},
      {"norm output", s.norm_into(false, five, std::span<const float>(five).first(1), four),
       "shape mismatch: norm output length mismatch"},
      {"swiglu", gated_activation_into(false, five, two, y),
       "shape mismatch: swiglu length mismatch"},
      {"geglu", gated_activation_into(true, five, two, y), "shape mismatch: geglu length mismatch"},
      {"activation output", gated_activation_into(false, three, three, y),
       "shape mismatch: activation out length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().to_string(), c.want);
  }
}

TEST(AddNormedResidualTest, AddsWithAndWithoutNorm) {
  Session s;
  std::vector<float> x = {1, 1};
  ASSERT_TRUE(s.add_normed_residual(x, std::vector<float>{2, 3}, std::nullopt));
  EXPECT_EQ(x, (std::vector<float>{3, 4}));

  std::vector<float> y = {1, 1};
  auto n = s.norm(false, std::vector<float>{3, 4}, std::vector<float>{1, 1});
  ASSERT_TRUE(n);
  // The normed delta is added into y, so each value is the norm plus the old 1.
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
  // Three norm weights do not divide four values, so the kernel fails before writing.
  r = s.add_normed_residual(x, std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, 1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  // x keeps its values after both failures.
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
  // Four layers: one attention layer, two convolution layers with kernels 3 and 1, and one delta
  // layer with kernel 4.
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
  // Kernel 3 keeps 2 earlier rows of hidden width 4.
  EXPECT_EQ(st.conv_state[1]->size(), 2u * 4u);
  ASSERT_TRUE(st.conv_state[2]);  // kernel 1: present but empty
  EXPECT_TRUE(st.conv_state[2]->empty());
  EXPECT_FALSE(st.delta_state[1]);
  ASSERT_TRUE(st.conv_state[3]);
  // Kernel 4 keeps 3 rows of 2*2*3 + 2*3 = 18 channels, 54 values.
  EXPECT_EQ(st.conv_state[3]->size(), 3u * (2 * 2 * 3 + 2 * 3));
  ASSERT_TRUE(st.delta_state[3]);
  // 2 value heads times a 3 x 3 matrix, 18 values.
  EXPECT_EQ(st.delta_state[3]->size(), 2u * 3u * 3u);
}

}  // namespace
}  // namespace orvo
