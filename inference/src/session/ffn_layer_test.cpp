// Feed-forward blocks and the sparsity cut on tiny hand-made weights against
// a plain reference.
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
using testkit::ref_matmul;

using Vec = std::vector<float>;
using DVec = std::vector<double>;

// Deterministic noise of n floats from the seed, with the third argument fixed at 3u.
Vec noise(size_t n, uint32_t seed, float amp = 1.0f) {
  return test_data::noise(n, seed, 3u, amp);
}

// SwiGLU in double: g * sigmoid(g) * u.
double swiglu(double g, double u) {
  return g / (1.0 + std::exp(-g)) * u;
}
// GEGLU in double with the tanh form of GELU; 0.7978845608 is sqrt(2/pi).
double geglu(double g, double u) {
  return 0.5 * g * (1.0 + std::tanh(0.7978845608 * (g + 0.044715 * g * g * g))) * u;
}

// Double-precision mirror of gaussian_topk_into, except that k is passed in directly instead of
// being derived from a sparsity.
DVec sparsify_ref(const DVec& g, size_t width, double k) {
  DVec out(g.size());
  for (size_t r = 0; r < g.size() / width; ++r) {
    double mean = 0, var = 0;
    for (size_t i = 0; i < width; ++i) mean += g[r * width + i];
    mean /= width;
    for (size_t i = 0; i < width; ++i) var += (g[r * width + i] - mean) * (g[r * width + i] - mean);
    const double cut = mean + std::sqrt(var / width) * k;
    for (size_t i = 0; i < width; ++i) out[r * width + i] = std::max(g[r * width + i] - cut, 0.0);
  }
  return out;
}

// Dense fixture with hidden 6 and intermediate 10, using noise seeds 1, 2 and 3 for gate, up and
// down.
struct Dense {
  size_t H = 6, inter = 10;
  LayerWeights layer;
  Dense() {
    layer.ffn = DenseFfn{MatWeight::from_values(noise(inter * H, 1)),
                         MatWeight::from_values(noise(inter * H, 2)),
                         MatWeight::from_values(noise(H * inter, 3))};
  }
  const DenseFfn& w() const { return std::get<DenseFfn>(layer.ffn); }
  // A negative sparsity_k skips the cut; otherwise it is the multiplier used by sparsify_ref.
  DVec reference(const Vec& x, bool gelu, double sparsity_k) const {
    const DVec xd(x.begin(), x.end());
    DVec g = ref_matmul(*w().gate.data, xd, inter, H);
    if (sparsity_k >= 0) g = sparsify_ref(g, inter, sparsity_k);
    const DVec u = ref_matmul(*w().up.data, xd, inter, H);
    DVec a(g.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = gelu ? geglu(g[i], u[i]) : swiglu(g[i], u[i]);
    return ref_matmul(*w().down.data, a, H, inter);
  }
};

TEST(FfnLayer, DenseBlocksMatchReferenceRowByRow) {
  Dense d;
  const Vec x = noise(3 * d.H, 4);  // three rows, as the batched prefill passes
  // Each activation gets a fresh Session, so only use_gelu differs between the two runs.
  for (bool gelu : {false, true}) {
    Session s;
    s.use_gelu = gelu;
    auto y = s.apply_ffn(d.layer, x, d.H);
    ASSERT_TRUE(y) << y.error().to_string();
    expect_close(*y, d.reference(x, gelu, -1), gelu ? "geglu" : "swiglu");
  }
  // With the sparsity cut on the gate (0.95: the plain normal quantile).
  d.layer.activation_sparsity = 0.95f;
  Session s;
  auto y = s.apply_ffn(d.layer, x, d.H);
  ASSERT_TRUE(y);
  // 1.6448538 is the multiplier the code uses when sparsity is 0.95, so the reference applies that
  // cut.
  expect_close(*y, d.reference(x, false, 1.6448538), "sparse");
}

TEST(FfnLayer, DenseShapeErrors) {
  struct Case {
    size_t gate, up, down;
    const char* text;
  };
  // With hidden 6: 13 is not a multiple of 6; 0 gives inter 0; an up length of 18 differs from a
  // gate length of 12; a down length of 6 differs from an up length of 12.
  const Case cases[] = {
      {13, 12, 12, "shape mismatch: dense gate len not divisible by hidden"},
      {0, 0, 0, "shape mismatch: dense FFN weight shape mismatch"},
      {12, 18, 18, "shape mismatch: dense FFN weight shape mismatch"},
      {12, 12, 6, "shape mismatch: dense FFN weight shape mismatch"},
  };
  Session s;
  for (const auto& c : cases) {
    LayerWeights l;
    l.ffn = DenseFfn{MatWeight::from_values(Vec(c.gate)), MatWeight::from_values(Vec(c.up)),
                     MatWeight::from_values(Vec(c.down))};
    auto y = s.apply_ffn(l, Vec(6), 6);
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().to_string(), c.text);
  }
}

TEST(FfnLayer, GaussianTopkCut) {
  // A single spike: mean = 10/11 ≈ 0.909 and sd ≈ 2.875, so cut ≈ 0.909 + 2.875 * 1.645 ≈ 5.638.
  // The spike becomes about 4.362 and the zeros fall below the cut.
  Vec row(11, 0.0f);
  row[4] = 10.0f;
  auto r = gaussian_topk(row, 11, 0.95f);
  ASSERT_TRUE(r);
  const double mean = 10.0 / 11,
               sd = std::sqrt((10 * mean * mean + (10 - mean) * (10 - mean)) / 11);
  for (size_t i = 0; i < 11; ++i) {
    if (i == 4)
      EXPECT_NEAR((*r)[i], 10.0 - (mean + sd * 1.6448538), 1e-5);
    else
      EXPECT_EQ((*r)[i], 0.0f);
  }
  // Two flat rows of width 4 have a deviation of zero, so every value equals the cut and becomes
  // zero.
  auto flat = gaussian_topk(Vec(8, 2.5f), 4, 0.95f);
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, Vec(8, 0.0f));

  // The multiplier for other levels: 0.5 scales it, 5.0 caps at 4x.
  const Vec g = noise(16, 5, 3.0f);
  // 0.5 scales the quantile, 5.0 hits the 4x cap, and 0.96 lies within 0.02 of 0.95, so it uses
  // the quantile unscaled.
  for (float sp : {0.5f, 5.0f, 0.96f}) {
    const double k = std::fabs(sp - 0.95) < 0.02 ? 1.6448538 : std::min(sp / 0.95, 4.0) * 1.6448538;
    auto got = gaussian_topk(g, 8, sp);
    ASSERT_TRUE(got);
    expect_close(*got, sparsify_ref(DVec(g.begin(), g.end()), 8, k), "k");
  }
  // A length of 10 is not a multiple of width 4.
  auto bad = gaussian_topk(Vec(10), 4, 0.95f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "shape mismatch: gaussian_topk: gate len not divisible by intermediate_size");
  // An empty gate has zero rows and succeeds with empty output.
  auto empty = gaussian_topk(Vec{}, 4, 0.95f);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Fixture with 4 experts on hidden 4, whose widths run from 3 to 6, so each expert derives its own
// width.
struct Moe {
  size_t H = 4, E = 4;
  LayerWeights layer;
  Moe(size_t top_k, bool sigmoid) {
    MoeFfn m;
    m.router = MatWeight::from_values(noise(E * H, 30, 2.0f));
    for (size_t e = 0; e < E; ++e) {
      const size_t ie = 3 + e;  // experts may differ in width
      m.experts.push_back({MatWeight::from_values(noise(ie * H, 40 + e)),
                           MatWeight::from_values(noise(ie * H, 50 + e)),
                           MatWeight::from_values(noise(H * ie, 60 + e))});
    }
    m.top_k = top_k;
    m.sigmoid_router = sigmoid;
    layer.ffn = std::move(m);
  }
  const MoeFfn& w() const { return std::get<MoeFfn>(layer.ffn); }
  // Reference routing: softmax (max-shifted) or per-expert sigmoid scores, a stable descending
  // sort, the top min(top_k, E) experts, and then their scores renormalised to sum to one.
  DVec reference(const Vec& x) const {
    const DVec xd(x.begin(), x.end());
    const DVec logits = ref_matmul(*w().router.data, xd, E, H);
    DVec score(E);
    double m = -1e300, tot = 0;
    for (double l : logits) m = std::max(m, l);
    for (size_t e = 0; e < E; ++e) {
      score[e] = w().sigmoid_router ? 1 / (1 + std::exp(-logits[e])) : std::exp(logits[e] - m);
      tot += score[e];
    }
    if (!w().sigmoid_router)
      for (auto& s : score) s /= tot;
    std::vector<size_t> order(E);
    for (size_t e = 0; e < E; ++e) order[e] = e;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return score[a] > score[b]; });
    // top_k 9 is clipped to all 4 experts.
    order.resize(std::min(w().top_k, E));
    double sum = 0;
    for (size_t e : order) sum += score[e];
    DVec out(H, 0.0);
    for (size_t e : order) {
      const auto& ex = w().experts[e];
      const size_t ie = ex.gate.len() / H;
      const DVec g = ref_matmul(*ex.gate.data, xd, ie, H), u = ref_matmul(*ex.up.data, xd, ie, H);
      DVec a(ie);
      for (size_t i = 0; i < ie; ++i) a[i] = swiglu(g[i], u[i]);
      const DVec y = ref_matmul(*ex.down.data, a, H, ie);
      // Dividing by the chosen scores' sum makes the weights sum to one, for the sigmoid router as
      // well.
      for (size_t j = 0; j < H; ++j) out[j] += y[j] * score[e] / sum;
    }
    return out;
  }
};

TEST(FfnLayer, MixtureOfExpertsMatchesReference) {
  for (bool sigmoid : {false, true}) {
    // 1 and 2 select subsets, while 9 exceeds the expert count.
    for (size_t k : {size_t{1}, size_t{2}, size_t{9}}) {
      Moe m(k, sigmoid);
      Session s;
      s.use_gelu = true;  // experts stay SwiGLU
      // A single row of H values, so apply_ffn takes its single-row path.
      const Vec x = noise(m.H, 70 + k);
      auto y = s.apply_ffn(m.layer, x, m.H);
      ASSERT_TRUE(y) << y.error().to_string();
      expect_close(*y, m.reference(x), "moe");
    }
  }
}

TEST(FfnLayer, MixtureOfExpertsErrors) {
  Session s;
  Moe m(1, false);
  const Vec x = noise(m.H, 80);
  // Find the expert the router picks; break another one: still fine.
  auto& mf = std::get<MoeFfn>(m.layer.ffn);
  const DVec ref = m.reference(x);
  size_t chosen = 0;
  // With top_k 1, breaking each expert in turn on a fresh fixture shows which one is routed to:
  // only breaking that expert makes apply_ffn fail. A gate of 5 values is not a multiple of hidden
  // 4.
  for (size_t e = 0; e < m.E; ++e) {
    Moe probe(1, false);
    std::get<MoeFfn>(probe.layer.ffn).experts[e].gate = MatWeight::from_values(Vec(5));
    if (!s.apply_ffn(probe.layer, x, m.H)) chosen = e;
  }
  const size_t other = (chosen + 1) % m.E;
  mf.experts[other].gate = MatWeight::from_values(Vec(5));
  auto ok = s.apply_ffn(m.layer, x, m.H);
  ASSERT_TRUE(ok);
  expect_close(*ok, ref, "unselected broken expert");
  // Breaking the routed expert does surface the shape error.
  mf.experts[chosen].gate = MatWeight::from_values(Vec(5));
  auto bad = s.apply_ffn(m.layer, x, m.H);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "shape mismatch: expert gate len not divisible by hidden");

  // A top_k of zero is rejected by the routing step itself, before any expert runs.
  Moe zero_k(0, false);
  auto zk = s.apply_ffn(zero_k.layer, x, m.H);
  ASSERT_FALSE(zk);
  EXPECT_EQ(zk.error().to_string(),
            "invalid param: moe_topk_route: num_experts and top_k must be > 0");
}

}  // namespace
}  // namespace orvo
