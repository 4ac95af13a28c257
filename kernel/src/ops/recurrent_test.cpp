/*
 * Checks both kernels against hand-worked values, against a double-precision reference within
 * 1e-4, and bit for bit against a float routine that runs the delta rule one phase at a time in
 * the order the kernel must keep. Shape tests check each error message and kind, and check that a
 * rejected call leaves the state untouched. The multi-step loops carry state from call to call,
 * and their largest cases are big enough to take the threaded path.
 */
#include "ops/recurrent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/test_data.h"

namespace orvo::ops {
namespace {

// Every draw goes through this helper, so only n and seed change between draws.
std::vector<float> noise(size_t n, uint32_t seed) {
  return test_data::noise(n, seed, 7u);
}

TEST(ShortConv, KernelOneHasNoHistory) {
  // With kernel 1 the output is w*x per channel (0.5*2 = 1 and 4*-3 = -12), and the state is
  // empty.
  std::vector<float> x = {2.0f, -3.0f}, w = {0.5f, 4.0f}, state;
  auto y = short_conv_step(x, w, state, 2, 1);
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, (std::vector<float>{1.0f, -12.0f}));
}

TEST(ShortConv, KernelThreeShiftsHistoryOldestFirst) {
  // Two channels, taps [a, b, c] per channel.
  std::vector<float> w = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f};
  std::vector<float> state(4, 0.0f);
  std::vector<float> x1 = {1.0f, 2.0f}, x2 = {10.0f, 20.0f}, x3 = {-1.0f, 4.0f};
  // From a zero window only the last tap counts: 3*1 = 3 and 0.25*2 = 0.5. Each window then holds
  // [0, x].
  auto y1 = short_conv_step(x1, w, state, 2, 3);
  ASSERT_TRUE(y1);
  EXPECT_EQ(*y1, (std::vector<float>{3.0f, 0.5f}));
  EXPECT_EQ(state, (std::vector<float>{0.0f, 1.0f, 0.0f, 2.0f}));
  auto y2 = short_conv_step(x2, w, state, 2, 3);
  ASSERT_TRUE(y2);
  EXPECT_EQ(*y2, (std::vector<float>{2.0f + 30.0f, 1.0f + 5.0f}));
  EXPECT_EQ(state, (std::vector<float>{1.0f, 10.0f, 2.0f, 20.0f}));
  auto y3 = short_conv_step(x3, w, state, 2, 3);
  ASSERT_TRUE(y3);
  // With windows [1, 10] and [2, 20]: 1 + 20 - 3 = 18 and -2 + 10 + 1 = 9.
  EXPECT_EQ(*y3, (std::vector<float>{1.0f + 20.0f - 3.0f, -2.0f + 10.0f + 1.0f}));
}

TEST(ShortConv, BadShapesFailAndKeepState) {
  std::vector<float> x2(2), x3(3), w6(6), w5(5), s4 = {1, 2, 3, 4}, s3 = {1, 2, 3};
  struct Case {
    std::vector<float>* x;
    std::vector<float>* w;
    std::vector<float>* s;
    size_t hidden, kernel;
    const char* message;
  };
  // There is one case per check, in the order the kernel makes them: zero hidden, zero kernel, x
  // of length 3, weight of length 5, state of length 3.
  Case cases[] = {
      {&x2, &w6, &s4, 0, 3, "short_conv_step: hidden and kernel must be > 0"},
      {&x2, &w6, &s4, 2, 0, "short_conv_step: hidden and kernel must be > 0"},
      {&x3, &w6, &s4, 2, 3, "short_conv_step: x len != hidden"},
      {&x2, &w5, &s4, 2, 3, "short_conv_step: weight len != hidden*kernel"},
      {&x2, &w6, &s3, 2, 3, "short_conv_step: state len != hidden*(kernel-1)"},
  };
  for (auto& c : cases) {
    const auto before = *c.s;
    auto r = short_conv_step(*c.x, *c.w, *c.s, c.hidden, c.kernel);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(*c.s, before);
  }
}

// Plain double reference of one gated delta step (state in double too).
std::vector<double> delta_reference(std::vector<float> q, std::vector<float> k,
                                    const std::vector<float>& v, const std::vector<float>& g,
                                    const std::vector<float>& beta, std::vector<double>& S,
                                    size_t heads, size_t dk, size_t dv) {
  std::vector<double> out(heads * dv);
  for (size_t h = 0; h < heads; ++h) {
    // Starting both sums at 1e-6 matches the kernel's epsilon, so the norms agree up to rounding.
    double qn = 1e-6, kn = 1e-6;
    for (size_t l = 0; l < dk; ++l) {
      qn += double(q[h * dk + l]) * q[h * dk + l];
      kn += double(k[h * dk + l]) * k[h * dk + l];
    }
    std::vector<double> qq(dk), kk(dk);
    for (size_t l = 0; l < dk; ++l) {
      qq[l] = q[h * dk + l] / std::sqrt(qn);
      kk[l] = k[h * dk + l] / std::sqrt(kn);
    }
    double* s = S.data() + h * dk * dv;
    // The whole matrix is decayed first. The column-by-column write that follows reads and writes
    // only column j, so in exact arithmetic it matches the kernel's row-order loops.
    for (size_t i = 0; i < dk * dv; ++i) s[i] *= g[h];
    for (size_t j = 0; j < dv; ++j) {
      double pred = 0;
      for (size_t l = 0; l < dk; ++l) pred += s[l * dv + j] * kk[l];
      const double d = (v[h * dv + j] - pred) * beta[h];
      for (size_t l = 0; l < dk; ++l) s[l * dv + j] += kk[l] * d;
    }
    for (size_t j = 0; j < dv; ++j) {
      double o = 0;
      for (size_t l = 0; l < dk; ++l) o += s[l * dv + j] * qq[l];
      out[h * dv + j] = o / std::sqrt(double(dk));
    }
  }
  return out;
}

TEST(GatedDelta, SeveralStepsTrackPlainReference) {
  struct Case {
    size_t heads, dk, dv;
  };
  // The last case is large enough to run its heads on several threads.
  for (const Case c : {Case{1, 4, 3}, Case{3, 5, 2}, Case{8, 64, 128}}) {
    // Float and double states are carried separately over three steps, so drift that builds up
    // shows in the state comparison.
    std::vector<float> state(c.heads * c.dk * c.dv, 0.0f);
    std::vector<double> ref_state(state.size(), 0.0);
    for (uint32_t step = 0; step < 3; ++step) {
      auto q = noise(c.heads * c.dk, step * 10 + 1), k = noise(c.heads * c.dk, step * 10 + 2),
           v = noise(c.heads * c.dv, step * 10 + 3), g = noise(c.heads, step * 10 + 4),
           beta = noise(c.heads, step * 10 + 5);
      // Rescale the noise into the values fed in as decay and write strength.
      for (auto& x : g) x = 0.6f + 0.3f * x;
      for (auto& x : beta) x = 0.5f + 0.4f * x;
      auto out = gated_delta_step({q, k, v, g, beta, state, c.heads, c.dk, c.dv});
      ASSERT_TRUE(out);
      auto ref = delta_reference(q, k, v, g, beta, ref_state, c.heads, c.dk, c.dv);
      for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR((*out)[i], ref[i], 1e-4) << i;
      // State is compared as well as output, so an update that happens to give the right read-out
      // still fails.
      for (size_t i = 0; i < state.size(); ++i) ASSERT_NEAR(state[i], ref_state[i], 1e-4) << i;
    }
  }
}

// The step in 32-bit floats, phase by phase over the whole matrix as stated;
// the kernel may fuse loops but every element must keep these roundings.
std::vector<float> delta_stated_order(std::vector<float> q, std::vector<float> k,
                                      const std::vector<float>& v, const std::vector<float>& g,
                                      const std::vector<float>& beta, std::vector<float>& S,
                                      size_t heads, size_t dk, size_t dv) {
  // Normalises every head of q and k before any state work, using the kernel's float
  // sum-then-epsilon order.
  for (auto* x : {&q, &k})
    for (size_t h = 0; h < heads; ++h) {
      float s = 0.0f;
      for (size_t l = 0; l < dk; ++l) {
        const float p = (*x)[h * dk + l] * (*x)[h * dk + l];
        s = s + p;
      }
      s = s + 1e-6f;
      if (s > 0.0f)
        for (size_t l = 0; l < dk; ++l) (*x)[h * dk + l] = (*x)[h * dk + l] / std::sqrt(s);
    }
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  std::vector<float> out(heads * dv);
  for (size_t h = 0; h < heads; ++h) {
    float* m = S.data() + h * dk * dv;
    const float* kh = k.data() + h * dk;
    // The phases run separately: decay the whole matrix, sum kv over l in ascending order, write,
    // then read out. The kernel fuses decay with the sum and the write with the read-out, so these
    // loops fix the roundings it must keep.
    for (size_t i = 0; i < dk * dv; ++i) m[i] = m[i] * g[h];
    std::vector<float> kv(dv, 0.0f);
    for (size_t l = 0; l < dk; ++l)
      for (size_t j = 0; j < dv; ++j) {
        const float p = m[l * dv + j] * kh[l];
        kv[j] = kv[j] + p;
      }
    for (size_t j = 0; j < dv; ++j)
      for (size_t l = 0; l < dk; ++l) {
        // d is recomputed for each l from the same operands, so it rounds to the same value as the
        // kernel's single delta[j].
        const float d = (v[h * dv + j] - kv[j]) * beta[h];
        const float p = kh[l] * d;
        m[l * dv + j] = m[l * dv + j] + p;
      }
    for (size_t j = 0; j < dv; ++j) {
      float o = 0.0f;
      for (size_t l = 0; l < dk; ++l) {
        const float p = m[l * dv + j] * q[h * dk + l];
        o = o + p;
      }
      out[h * dv + j] = o * scale;
    }
  }
  return out;
}

TEST(GatedDelta, FollowsTheStatedOrderBitForBit) {
  struct Case {
    size_t heads, dk, dv;
  };
  // The last case runs its heads on several threads.
  for (const Case c : {Case{1, 3, 5}, Case{3, 17, 6}, Case{8, 64, 128}}) {
    // Starts from a nonzero state and uses raw noise for g and beta, so every element is changed.
    auto state = noise(c.heads * c.dk * c.dv, 60);
    auto want_state = state;
    for (uint32_t step = 0; step < 2; ++step) {
      auto q = noise(c.heads * c.dk, step * 10 + 61), k = noise(c.heads * c.dk, step * 10 + 62),
           v = noise(c.heads * c.dv, step * 10 + 63), g = noise(c.heads, step * 10 + 64),
           beta = noise(c.heads, step * 10 + 65);
      auto out = gated_delta_step({q, k, v, g, beta, state, c.heads, c.dk, c.dv});
      ASSERT_TRUE(out);
      auto want = delta_stated_order(q, k, v, g, beta, want_state, c.heads, c.dk, c.dv);
      // memcmp compares raw bits, so even a flipped sign on a zero fails.
      ASSERT_EQ(std::memcmp(out->data(), want.data(), want.size() * sizeof(float)), 0) << c.dk;
      ASSERT_EQ(std::memcmp(state.data(), want_state.data(), state.size() * sizeof(float)), 0)
          << c.dk;
    }
  }
}

TEST(GatedDelta, FromZeroStateWritesBetaOuterProduct) {
  std::vector<float> q = {1.0f, 0.0f}, k = {3.0f, 4.0f}, v = {2.0f, -1.0f, 0.5f};
  std::vector<float> g = {0.7f}, beta = {0.5f}, state(6, 0.0f);
  auto out = gated_delta_step({q, k, v, g, beta, state, 1, 2, 3});
  ASSERT_TRUE(out);
  const float kn[2] = {3.0f / std::sqrt(25.000001f), 4.0f / std::sqrt(25.000001f)};
  for (size_t l = 0; l < 2; ++l)
    for (size_t j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(state[l * 3 + j], kn[l] * (v[j] * 0.5f));
  for (size_t j = 0; j < 3; ++j)
    EXPECT_NEAR((*out)[j], state[j] * (1.0f / std::sqrt(1.000001f)) / std::sqrt(2.0f), 1e-6);
}

TEST(GatedDelta, ZeroKeyOnlyReadsTheDecayedState) {
  std::vector<float> q = {0.0f, 2.0f}, k = {0.0f, 0.0f}, v = {5.0f}, g = {0.5f}, beta = {1.0f};
  std::vector<float> state = {4.0f, 8.0f};
  // The zero key stays zero after normalisation, so the prediction and the write are both zero.
  // State [4, 8] is only halved to [2, 4], and q normalises to about [0, 1], so the read-out is
  // 4/sqrt(2).
  auto out = gated_delta_step({q, k, v, g, beta, state, 1, 2, 1});
  ASSERT_TRUE(out);
  EXPECT_EQ(state, (std::vector<float>{2.0f, 4.0f}));
  EXPECT_NEAR((*out)[0], 4.0 / std::sqrt(2.0), 1e-5);
}

TEST(GatedDelta, DecayAndWriteStrengthExtremes) {
  auto q = noise(4, 1), k = noise(4, 2), v = noise(4, 3);
  std::vector<float> one = {1.0f, 1.0f}, zero = {0.0f, 0.0f};
  auto state = noise(8, 4);
  const auto before = state;
  // With g = 1 and beta = 0 every row is multiplied by 1 and gains k times 0, so the state is
  // unchanged.
  ASSERT_TRUE(gated_delta_step({q, k, v, one, zero, state, 2, 2, 2}));
  EXPECT_EQ(state, before);
  // g = 0 clears the state first, leaving only this token's write.
  auto fresh = std::vector<float>(8, 0.0f);
  // The same call runs on the state left by the first call and on a zero state; with g = 0 both
  // must end equal.
  ASSERT_TRUE(gated_delta_step({q, k, v, zero, one, state, 2, 2, 2}));
  ASSERT_TRUE(gated_delta_step({q, k, v, zero, one, fresh, 2, 2, 2}));
  EXPECT_EQ(state, fresh);
}

TEST(GatedDelta, BadShapesFailAndKeepState) {
  std::vector<float> q(4), k(4), v(6), g(2), beta(2), g1(1), state = noise(12, 5);
  const auto before = state;
  // dk = 0 fails the first check. A g of length 1 for two heads and an 11-element state view (12
  // are needed) fail the shape check. None of them changes the state.
  auto zero = gated_delta_step({q, k, v, g, beta, state, 2, 0, 3});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "gated_delta_step: heads/dk/dv must be > 0");
  auto bad_g = gated_delta_step({q, k, v, g1, beta, state, 2, 2, 3});
  ASSERT_FALSE(bad_g);
  EXPECT_EQ(bad_g.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(bad_g.error().message(), "gated_delta_step: q/k/v/g/beta/state shape mismatch");
  auto bad_state = gated_delta_step({q, k, v, g, beta, std::span(state).first(11), 2, 2, 3});
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace orvo::ops
