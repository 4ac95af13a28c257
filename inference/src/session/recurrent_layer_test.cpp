// Short-convolution and Gated DeltaNet mixers on tiny hand-made weights
// against a plain reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "session/session.h"
#include "test_expect.h"
#include "test_util.h"
#include "testing/test_data.h"

namespace orvo {
namespace {

using testkit::expect_close;

using Vec = std::vector<float>;
using DVec = std::vector<double>;

// Draws amplitude-scaled values for n positions from the given seed, with the one fixed extra
// argument every call here shares.
Vec noise(size_t n, uint32_t seed, float amp = 1.0f) {
  return test_data::noise(n, seed, 5u, amp);
}

// Double-precision reference product; the input width is taken from x's length, so w must hold out
// * x.size() values.
DVec matvec(const Vec& w, const DVec& x, size_t out) {
  return testkit::ref_matmul(w, x, out, x.size());
}

// Same SiLU as the mixers use, in double, for the reference side.
double silu(double x) {
  return x / (1.0 + std::exp(-x));
}

// Depthwise causal convolution over a full input history (newest last).
DVec conv_ref(const std::vector<DVec>& hist, const Vec& taps, size_t K) {
  // The channel count comes from the newest entry, so every history entry must have the same
  // width.
  const size_t C = hist.back().size();
  DVec y(C, 0.0);
  for (size_t c = 0; c < C; ++c)
    for (size_t t = 0; t < K; ++t) {
      // tap K-1 meets the newest input, tap K-1-j the input j steps back.
      const size_t back = K - 1 - t;
      // A tap that reaches past the oldest input contributes nothing, matching a zero-filled conv
      // state. With K=3 and one input, taps 0 and 1 are skipped and only tap 2 meets the input.
      if (back < hist.size()) y[c] += double(taps[c * K + t]) * hist[hist.size() - 1 - back][c];
    }
  return y;
}

// A bare session carrying only the hidden size and one layer; every other field keeps its default.
Session make_session(size_t H) {
  Session s;
  s.config.hidden_size = H;
  s.config.num_layers = 1;
  s.model_id = "lfm2-test";
  return s;
}

// Either per-layer entry may be nullopt so that the mixers' missing-state checks can be reached.
DecodeState one_layer_state(std::optional<Vec> conv, std::optional<Vec> delta) {
  DecodeState st;
  st.k_cache.resize(1);
  st.v_cache.resize(1);
  st.conv_state.push_back(std::move(conv));
  st.delta_state.push_back(std::move(delta));
  return st;
}

// K=1 needs an empty conv state, since (K-1)*H is 0. K=3 carries two rows of history. Four tokens
// go in one call each, so the state must carry history across calls.
TEST(ShortConvLayer, GatedConvolutionMatchesReferenceOverTokens) {
  const size_t H = 5;
  for (size_t K : {size_t{1}, size_t{3}}) {
    Session sess = make_session(H);
    ShortConvOp op;
    op.in_proj = MatWeight::from_values(noise(3 * H * H, 1, 0.6f));
    op.out_proj = MatWeight::from_values(noise(H * H, 2, 0.6f));
    op.kernel = noise(H * K, 3);
    op.kernel_size = K;
    DecodeState st = one_layer_state(Vec((K - 1) * H, 0.0f), std::nullopt);
    std::vector<DVec> hist;
    for (uint32_t t = 0; t < 4; ++t) {
      const Vec h = noise(H, 10 + t);
      const DVec p = matvec(*op.in_proj.data, DVec(h.begin(), h.end()), 3 * H);
      DVec bx(H);
      // B times x enters the convolution; C gates its output afterwards, as the mixer splits each
      // projected row.
      for (size_t j = 0; j < H; ++j) bx[j] = p[j] * p[2 * H + j];
      hist.push_back(bx);
      DVec y = conv_ref(hist, op.kernel, K);
      for (size_t j = 0; j < H; ++j) y[j] *= p[H + j];
      auto out = sess.short_conv_mixer(op, 0, h, st);
      ASSERT_TRUE(out) << out.error().to_string();
      expect_close(*out, matvec(*op.out_proj.data, y, H), "short conv");
    }
  }
}

// Three failures: the entry is absent, the state has the wrong length, and the layer index is past
// the list.
TEST(ShortConvLayer, MissingOrWrongStateFails) {
  const size_t H = 2;
  Session sess = make_session(H);
  ShortConvOp op;
  op.in_proj = MatWeight::from_values(noise(3 * H * H, 1));
  op.out_proj = MatWeight::from_values(noise(H * H, 2));
  op.kernel = noise(H * 2, 3);
  op.kernel_size = 2;
  DecodeState absent = one_layer_state(std::nullopt, std::nullopt);
  auto r = sess.short_conv_mixer(op, 0, noise(H, 4), absent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "shape mismatch: missing conv state");
  // The state has 3 floats, while H*(kernel-1) = 2*1 = 2, so the step rejects it.
  DecodeState wrong = one_layer_state(Vec(3, 0.0f), std::nullopt);
  auto w = sess.short_conv_mixer(op, 0, noise(H, 4), wrong);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "short_conv_step: state len != hidden*(kernel-1)");
  // A layer index past the state's entries counts as absent.
  auto past = sess.short_conv_mixer(op, 3, noise(H, 4), absent);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "missing conv state");
}

// With these sizes, kd=6 and vd=4, so the convolution width is 16, the qkvz row is 20 and the
// recurrent state is nv*dk*dv = 12.
struct DeltaModel {
  size_t H = 6, nv = 2, dk = 3, dv = 2, K = 3;
  GatedDeltaNetOp op;

  DeltaModel() {
    const size_t kd = nv * dk, vd = nv * dv, C = 2 * kd + vd;
    op.in_proj_qkvz = MatWeight::from_values(noise((2 * kd + 2 * vd) * H, 21, 0.7f));
    op.in_proj_ba = MatWeight::from_values(noise(2 * nv * H, 22, 0.7f));
    op.conv1d = noise(C * K, 23);
    op.out_proj = MatWeight::from_values(noise(H * vd, 24, 0.7f));
    op.out_norm = noise(dv, 25);
    op.a_log = {-0.5f, 0.3f};
    op.dt_bias = {0.2f, 22.0f};  // the second head takes the large-t softplus branch
    op.kernel_size = K;
    op.n_k_heads = nv;
    op.n_v_heads = nv;
    op.head_k_dim = dk;
    op.head_v_dim = dv;
  }
  // (3-1)*16 = 32 floats of convolution history.
  size_t conv_len() const { return (K - 1) * (2 * nv * dk + nv * dv); }
};

TEST(GatedDeltaLayer, MatchesReferenceOverTokens) {
  DeltaModel m;
  Session sess = make_session(m.H);
  const size_t kd = m.nv * m.dk, vd = m.nv * m.dv;
  DecodeState st = one_layer_state(Vec(m.conv_len(), 0.0f), Vec(m.nv * m.dk * m.dv, 0.0f));
  std::vector<DVec> hist;
  DVec S(m.nv * m.dk * m.dv, 0.0);
  for (uint32_t step = 0; step < 4; ++step) {
    const Vec h = noise(m.H, 40 + step);
    const DVec hd(h.begin(), h.end());
    const DVec p = matvec(*m.op.in_proj_qkvz.data, hd, 2 * kd + 2 * vd);
    // Only q, k and v, the first 2*kd+vd values, enter the convolution history; z is kept aside
    // for the output gate.
    hist.emplace_back(p.begin(), p.begin() + 2 * kd + vd);
    DVec c = conv_ref(hist, m.op.conv1d, m.K);
    for (auto& x : c) x = silu(x);
    const DVec ba = matvec(*m.op.in_proj_ba.data, hd, 2 * m.nv);
    DVec o(vd);
    for (size_t j = 0; j < m.nv; ++j) {
      const double beta = 1.0 / (1.0 + std::exp(-ba[j]));
      const double t = ba[m.nv + j] + m.op.dt_bias[j];
      const double sp = t > 20.0 ? t : std::log1p(std::exp(t));
      const double g = std::exp(-sp * std::exp(double(m.op.a_log[j])));
      DVec q(c.begin() + j * m.dk, c.begin() + (j + 1) * m.dk);
      DVec k(c.begin() + kd + j * m.dk, c.begin() + kd + (j + 1) * m.dk);
      const double* v = c.data() + 2 * kd + j * m.dv;
      // q and k are L2-normalised per head, with 1e-6 added inside the square root.
      for (DVec* u : {&q, &k}) {
        double n = 1e-6;
        for (double x : *u) n += x * x;
        for (double& x : *u) x /= std::sqrt(n);
      }
      double* s = S.data() + j * m.dk * m.dv;
      // The state decays by g before the delta update, and that order matters for matching the
      // mixer.
      for (size_t i = 0; i < m.dk * m.dv; ++i) s[i] *= g;
      for (size_t b = 0; b < m.dv; ++b) {
        double pred = 0;
        // Each value column predicts from k, then moves toward v by beta times the error.
        for (size_t l = 0; l < m.dk; ++l) pred += s[l * m.dv + b] * k[l];
        for (size_t l = 0; l < m.dk; ++l) s[l * m.dv + b] += k[l] * (v[b] - pred) * beta;
      }
      double ms = 0;
      for (size_t b = 0; b < m.dv; ++b) {
        double r = 0;
        for (size_t l = 0; l < m.dk; ++l) r += s[l * m.dv + b] * q[l];
        // The readout by q is scaled by 1/sqrt(dk).
        o[j * m.dv + b] = r / std::sqrt(double(m.dk));
        ms += o[j * m.dv + b] * o[j * m.dv + b];
      }
      // Per-head plain RMS norm, then the SiLU(z) gate.
      const double inv = 1.0 / std::sqrt(ms / m.dv + 1e-6);
      for (size_t b = 0; b < m.dv; ++b)
        o[j * m.dv + b] *= inv * m.op.out_norm[b] * silu(p[2 * kd + vd + j * m.dv + b]);
    }
    auto out = sess.gated_delta_mixer(m.op, 0, h, st);
    ASSERT_TRUE(out) << out.error().to_string();
    expect_close(*out, matvec(*m.op.out_proj.data, o, m.H), "delta");
  }
}

// b sets norm_plus_one, yet both outputs must be bit-identical, because the mixer calls the plain
// RMS norm directly.
TEST(GatedDeltaLayer, OutNormIgnoresNormPlusOne) {
  DeltaModel m;
  Session a = make_session(m.H), b = make_session(m.H);
  b.norm_plus_one = true;
  DecodeState sa = one_layer_state(Vec(m.conv_len(), 0.0f), Vec(m.nv * m.dk * m.dv, 0.0f));
  // A copy, so both sessions start from identical state.
  DecodeState sb = sa;
  const Vec h = noise(m.H, 7);
  auto ra = a.gated_delta_mixer(m.op, 0, h, sa);
  auto rb = b.gated_delta_mixer(m.op, 0, h, sb);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
}

TEST(GatedDeltaLayer, FailuresAndWhatTheyLeaveBehind) {
  DeltaModel m;
  Session sess = make_session(m.H);
  const Vec h = noise(m.H, 8);

  DecodeState no_conv = one_layer_state(std::nullopt, Vec(m.nv * m.dk * m.dv, 0.0f));
  auto r1 = sess.gated_delta_mixer(m.op, 0, h, no_conv);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "shape mismatch: missing delta conv state");

  // The recurrent state is tested after the convolution history moved.
  DecodeState no_rec = one_layer_state(Vec(m.conv_len(), 0.0f), std::nullopt);
  auto r2 = sess.gated_delta_mixer(m.op, 0, h, no_rec);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "shape mismatch: missing delta recurrent state");
  // The failure comes after row 0's convolution step, so the conv history has already moved. A
  // failed call therefore leaves the state changed.
  bool advanced = false;
  for (float x : *no_rec.conv_state[0]) advanced |= x != 0.0f;
  EXPECT_TRUE(advanced);

  // With one k head, kd=3 and vd=4, so qkvz is 14 wide, the convolution is 10 wide and its state
  // is (K-1)*10 = 20. This lets the run pass the convolution and reach the head-count check on row
  // 0.
  GatedDeltaNetOp gqa = m.op;
  gqa.n_k_heads = 1;
  gqa.in_proj_qkvz = MatWeight::from_values(noise((2 * 3 + 2 * 4) * m.H, 9));
  gqa.conv1d = noise((2 * 3 + 4) * m.K, 10);
  DecodeState st = one_layer_state(Vec((m.K - 1) * 10, 0.0f), Vec(12, 0.0f));
  auto r3 = sess.gated_delta_mixer(gqa, 0, h, st);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().to_string(), "unsupported: DeltaNet GQA (n_v != n_k) not implemented");
}

}  // namespace
}  // namespace orvo
