// The attention mixer on tiny hand-made weights against a plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ops/rope.h"
#include "session/session.h"
#include "test_expect.h"
#include "test_util.h"
#include "testing/test_data.h"

namespace orvo {
namespace {

using testkit::expect_close;

using Vec = std::vector<float>;
using DVec = std::vector<double>;

// Seeded test values of length n scaled by amp. Every call here passes the same fixed extra
// argument, so the seed alone picks the values.
Vec noise(size_t n, uint32_t seed, float amp = 1.0f) {
  return test_data::noise(n, seed, 99u, amp);
}

// ---- plain reference, double precision, no engine code ----

DVec matvec(const Vec& w, const DVec& x, size_t out) {
  // A double-precision product of an out x x.size() weight with x, so the reference rounds less
  // than the engine does.
  return testkit::ref_matmul(w, x, out, x.size());
}

// Per-head RMS norm with weight w (plus_one: scale 1 + w).
DVec head_norm(const DVec& x, const Vec& w, bool plus_one) {
  // Norms each head-width group of x on its own. The head width d comes from the weight length,
  // and 1e-6 is added to the mean square before the root.
  const size_t d = w.size();
  DVec y(x.size());
  for (size_t h = 0; h < x.size() / d; ++h) {
    double s = 0;
    for (size_t i = 0; i < d; ++i) s += x[h * d + i] * x[h * d + i];
    const double inv = 1.0 / std::sqrt(s / d + 1e-6);
    for (size_t i = 0; i < d; ++i)
      y[h * d + i] = x[h * d + i] * inv * (plus_one ? 1.0 + w[i] : w[i]);
  }
  return y;
}

// Half-split rotary: element i pairs with i + hd/2 and turns by pos / theta^(2i/hd). For example
// hd 4, i 1, pos 3 and theta 100 give an angle of 3 / 10 = 0.3.
void rope_ref(DVec& x, size_t hd, size_t pos, double theta) {
  for (size_t h = 0; h < x.size() / hd; ++h)
    for (size_t i = 0; i < hd / 2; ++i) {
      const double ang = pos / std::pow(theta, 2.0 * i / hd);
      const double a = x[h * hd + i], b = x[h * hd + i + hd / 2];
      x[h * hd + i] = a * std::cos(ang) - b * std::sin(ang);
      x[h * hd + i + hd / 2] = a * std::sin(ang) + b * std::cos(ang);
    }
}

// Softmax attention of one query over cached rows lo..end. Query head h reads kv group h / (heads
// / n_kv), so with 4 heads and 2 kv heads, heads 0 and 1 use group 0 and heads 2 and 3 use group
// 1.
DVec attend_ref(const DVec& q, const std::vector<DVec>& ks, const std::vector<DVec>& vs, size_t lo,
                size_t heads, size_t n_kv, size_t hd, double scale) {
  DVec out(heads * hd, 0.0);
  for (size_t h = 0; h < heads; ++h) {
    const size_t g = h / (heads / n_kv);
    DVec s;
    // Subtracting the largest score before exp keeps the exponentials at or below 1.
    double m = -1e300;
    for (size_t t = lo; t < ks.size(); ++t) {
      double d = 0;
      for (size_t i = 0; i < hd; ++i) d += q[h * hd + i] * ks[t][g * hd + i];
      s.push_back(d * scale);
      m = std::max(m, d * scale);
    }
    double tot = 0;
    for (auto& e : s) tot += (e = std::exp(e - m));
    for (size_t t = lo; t < ks.size(); ++t)
      for (size_t i = 0; i < hd; ++i) out[h * hd + i] += s[t - lo] / tot * vs[t][g * hd + i];
  }
  return out;
}

double sigmoid(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

DVec widen(std::span<const float> x) {
  return DVec(x.begin(), x.end());
}

// ---- fixtures ----

struct Shape {
  // The default shape gives q_dim 4 * 4 = 16 and kv_dim 2 * 4 = 8, with two query heads per kv
  // head.
  size_t H = 8, heads = 4, n_kv = 2, hd = 4;
};

Session make_session(const Shape& s, size_t layers, const char* model_id = "qwen3-test") {
  Session sess;
  sess.config.hidden_size = s.H;
  sess.config.num_layers = layers;
  sess.config.num_attention_heads = s.heads;
  sess.config.num_kv_heads = s.n_kv;
  sess.config.rope_theta = 100.0f;
  sess.model_id = model_id;
  // Family choices are resolved after the config fields are set, and only the FamilyChoices part
  // of the session is overwritten.
  static_cast<FamilyChoices&>(sess) = resolve_family(model_id, sess.config);
  return sess;
}

// One empty slot per layer for each kind of state, so layer indices up to layers - 1 have a cache
// to write.
DecodeState fresh(size_t layers) {
  DecodeState st;
  st.k_cache.resize(layers);
  st.v_cache.resize(layers);
  st.conv_state.resize(layers);
  st.delta_state.resize(layers);
  return st;
}

// Gated ops need q_proj twice as tall, because each head's query and gate come out of one product.
// Seeds are offset per weight so the four matrices differ.
AttentionOp make_op(const Shape& s, uint32_t seed, bool gated = false) {
  AttentionOp op;
  const size_t q_out = s.heads * s.hd * (gated ? 2 : 1);
  op.q_proj = MatWeight::from_values(noise(q_out * s.H, seed, 0.5f));
  op.k_proj = MatWeight::from_values(noise(s.n_kv * s.hd * s.H, seed + 1, 0.5f));
  op.v_proj = MatWeight::from_values(noise(s.n_kv * s.hd * s.H, seed + 2, 0.5f));
  op.o_proj = MatWeight::from_values(noise(s.H * s.heads * s.hd, seed + 3, 0.5f));
  op.q_gate = gated;
  return op;
}

// Reference of a producer layer over a token sequence; returns outputs per step.
std::vector<DVec> reference_run(const Shape& s, const AttentionOp& op, const std::vector<Vec>& hs,
                                double theta, std::optional<size_t> window, bool plus_one) {
  // Runs the producer one token at a time with growing key and value lists, so each step attends
  // over every earlier row, or only the window when one is given.
  std::vector<DVec> ks, vs, outs;
  const size_t q_dim = s.heads * s.hd;
  for (size_t pos = 0; pos < hs.size(); ++pos) {
    const DVec h = widen(hs[pos]);
    DVec qf = matvec(*op.q_proj.data, h, op.q_proj.len() / s.H);
    DVec q(q_dim), gate(q_dim);
    // Gated output interleaves per head: hd query values, then hd gate values.
    if (op.q_gate) {
      for (size_t j = 0; j < s.heads; ++j)
        for (size_t d = 0; d < s.hd; ++d) {
          q[j * s.hd + d] = qf[2 * j * s.hd + d];
          gate[j * s.hd + d] = qf[2 * j * s.hd + s.hd + d];
        }
    } else {
      q = qf;
    }
    if (op.q_norm) q = head_norm(q, *op.q_norm, plus_one);
    rope_ref(q, s.hd, pos, theta);
    DVec k = matvec(*op.k_proj->data, h, s.n_kv * s.hd);
    DVec v = matvec(*op.v_proj->data, h, s.n_kv * s.hd);
    if (op.k_norm) k = head_norm(k, *op.k_norm, plus_one);
    rope_ref(k, s.hd, pos, theta);
    if (op.v_norm) v = head_norm(v, *op.v_norm, plus_one);
    ks.push_back(k);
    vs.push_back(v);
    // With window 2 and three rows cached, lo is 1, so only the last two rows count.
    const size_t lo = (window && ks.size() > *window) ? ks.size() - *window : 0;
    // The score scale 1 / sqrt(hd) is 0.5 for hd 4.
    DVec a = attend_ref(q, ks, vs, lo, s.heads, s.n_kv, s.hd, 1.0 / std::sqrt(double(s.hd)));
    if (op.q_gate)
      for (size_t i = 0; i < q_dim; ++i) a[i] *= sigmoid(gate[i]);
    outs.push_back(matvec(*op.o_proj.data, a, s.H));
  }
  return outs;
}

// Seeds step by 17 per token so that each input differs.
std::vector<Vec> inputs(size_t n, size_t H, uint32_t seed) {
  std::vector<Vec> hs;
  for (size_t i = 0; i < n; ++i) hs.push_back(noise(H, seed + 17 * i));
  return hs;
}

// ---- tests ----

TEST(AttentionLayer, GroupedHeadsWithNormsMatchReferenceOverSeveralTokens) {
  const Shape s;
  // Both norm forms are run, with q, k and v norms all present, over four single-token steps whose
  // position advances through st.pos.
  for (bool plus_one : {false, true}) {
    Session sess = make_session(s, 1);
    sess.norm_plus_one = plus_one;
    AttentionOp op = make_op(s, 10);
    op.q_norm = noise(s.hd, 20, 0.3f);
    op.k_norm = noise(s.hd, 21, 0.3f);
    op.v_norm = noise(s.hd, 22, 0.3f);
    const auto hs = inputs(4, s.H, 30);
    const auto want = reference_run(s, op, hs, 100.0, std::nullopt, plus_one);
    DecodeState st = fresh(1);
    for (size_t t = 0; t < hs.size(); ++t) {
      auto out = sess.attention_mixer(op, 0, hs[t], st);
      ASSERT_TRUE(out) << out.error().to_string();
      expect_close(*out, want[t], "step");
      st.pos += 1;
    }
    // Four steps cache four rows of kv_dim 8, and layer 0 is recorded as the Full-kind producer.
    EXPECT_EQ(st.k_cache[0].size(), 4 * s.n_kv * s.hd);
    EXPECT_EQ(st.kv_source.get(AttnKind::Full), 0u);
  }
}

TEST(AttentionLayer, InterleavedGateMultipliesBySigmoidBeforeOutput) {
  const Shape s;
  Session sess = make_session(s, 1);
  const AttentionOp op = make_op(s, 40, /*gated=*/true);
  const auto hs = inputs(3, s.H, 50);
  const auto want = reference_run(s, op, hs, 100.0, std::nullopt, false);
  DecodeState st = fresh(1);
  for (size_t t = 0; t < hs.size(); ++t) {
    auto out = sess.attention_mixer(op, 0, hs[t], st);
    ASSERT_TRUE(out) << out.error().to_string();
    expect_close(*out, want[t], "gated");
    st.pos += 1;
  }
}

TEST(AttentionLayer, SlidingConsumerReadsProducerRowsInsideTheWindow) {
  const Shape s;
  // Two layers share a window of 2. Layer 0 computes keys and values, while layer 1 has no k/v
  // projection and must read layer 0's cache.
  Session sess = make_session(s, 2);
  sess.config.sliding_window = 2;
  AttentionOp prod = make_op(s, 60);
  prod.attn_kind = AttnKind::Sliding;
  AttentionOp cons = make_op(s, 70);
  cons.attn_kind = AttnKind::Sliding;
  cons.k_proj.reset();
  cons.v_proj.reset();
  const auto hs = inputs(4, s.H, 80);
  const auto want = reference_run(s, prod, hs, 100.0, 2, false);

  DecodeState st = fresh(2);
  for (size_t t = 0; t < hs.size(); ++t) {
    auto out = sess.attention_mixer(prod, 0, hs[t], st);
    ASSERT_TRUE(out);
    expect_close(*out, want[t], "producer");
    // The consumer reuses layer 0's last two rows with its own queries.
    auto c = sess.attention_mixer(cons, 1, hs[t], st);
    ASSERT_TRUE(c) << c.error().to_string();
    // The consumer's query has no norm, only rotary at position t.
    DVec q = matvec(*cons.q_proj.data, widen(hs[t]), s.heads * s.hd);
    rope_ref(q, s.hd, t, 100.0);
    // The rows it can see end the producer's cache, which keeps no others
    // for long.
    std::vector<DVec> ks, vs;
    const size_t kvd = s.n_kv * s.hd;
    const size_t held = st.k_cache[0].size() / kvd;
    // A token sees at most window rows: 1 at t = 0, then 2.
    const size_t seen = std::min<size_t>(t + 1, 2);
    ASSERT_GE(held, seen);
    for (size_t r = held - seen; r < held; ++r) {
      ks.push_back(widen(std::span(st.k_cache[0]).subspan(r * kvd, kvd)));
      vs.push_back(widen(std::span(st.v_cache[0]).subspan(r * kvd, kvd)));
    }
    // The producer cache may hold at most 3 rows, which is 2 * window - 1.
    EXPECT_LE(held, 3u);
    // 0.5 is 1 / sqrt(hd) for hd 4.
    const DVec a = attend_ref(q, ks, vs, 0, s.heads, s.n_kv, s.hd, 0.5);
    expect_close(*c, matvec(*cons.o_proj.data, a, s.H), "consumer");
    st.pos += 1;
  }
  // The consumer never writes its own cache.
  EXPECT_TRUE(st.k_cache[1].empty());
  EXPECT_EQ(st.kv_source.get(AttnKind::Sliding), 0u);
}

TEST(AttentionLayer, GemmaScaleAndUnitValueNorm) {
  // Gemma 3n/4 layers use scale 1 and RMS-normalise values with unit weight.
  const Shape s;
  Session sess = make_session(s, 1, "gemma-4-test");
  sess.gemma4_arch = true;
  const AttentionOp op = make_op(s, 90);
  const Vec h = noise(s.H, 91);
  DecodeState st = fresh(1);
  // Position 3 with an empty cache: the single row attends only to itself, rotated for position 3.
  st.pos = 3;
  auto out = sess.attention_mixer(op, 0, h, st);
  ASSERT_TRUE(out) << out.error().to_string();

  const DVec hd = widen(h);
  DVec q = matvec(*op.q_proj.data, hd, s.heads * s.hd);
  DVec k = matvec(*op.k_proj->data, hd, s.n_kv * s.hd);
  // Values are RMS-normed with unit weight in the plain form, not plus-one.
  DVec v = head_norm(matvec(*op.v_proj->data, hd, s.n_kv * s.hd), Vec(s.hd, 1.0f), false);
  rope_ref(q, s.hd, 3, 1e6);  // full layer: base 1e6
  rope_ref(k, s.hd, 3, 1e6);
  // The score scale is 1.0 here, not 1 / sqrt(hd).
  const DVec a = attend_ref(q, {k}, {v}, 0, s.heads, s.n_kv, s.hd, 1.0);
  expect_close(*out, matvec(*op.o_proj.data, a, s.H), "gemma4");
  // The normed values, not the raw ones, are what lands in the cache.
  expect_close(std::vector<float>(st.v_cache[0].begin(), st.v_cache[0].end()), v, "cached v");

  // Another family caches the raw values.
  Session other = make_session(s, 1);
  // With no v_norm weight, the default family passes values through unchanged.
  auto raw = other.apply_v_norm(Vec{3.0f, 4.0f, 0.0f, 0.0f}, std::nullopt, 4);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (Vec{3.0f, 4.0f, 0.0f, 0.0f}));
  // A weight of length 3 against head_dim 4 fails with the lengths in the message.
  auto bad = other.apply_v_norm(Vec(4, 1.0f), Vec(3, 1.0f), 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "shape mismatch: v_norm len 3 != head_dim 4");
}

TEST(AttentionLayer, RopeParameterTable) {
  struct Case {
    const char* id;
    bool g4, g3n;
    std::optional<float> f;
    float rope_theta;
    AttnKind kind;
    int mode;
    float theta, factor;  // factor checked only for modes 1 and 2
  };
  // Gemma-4 full layers with a factor below 1 take proportional mode 2 at theta 1e6, and its
  // sliding layers take mode 0 at 1e4. Gemma-3 full layers keep a config theta of 5e5 but use 1e6
  // for 10000. qwen3.5 uses mode 1 with factor 0.25 when none is set, while qwen3 stays in mode 0
  // despite a factor.
  const Case cases[] = {
      {"gemma-4-x", true, false, 0.25f, 5.0f, AttnKind::Full, 2, 1e6f, 0.25f},
      {"gemma-4-x", true, false, 0.25f, 5.0f, AttnKind::Sliding, 0, 1e4f, 0},
      {"gemma-4-x", true, false, 1.0f, 5.0f, AttnKind::Full, 0, 1e6f, 0},
      {"gemma-4-x", true, false, std::nullopt, 5.0f, AttnKind::Full, 0, 1e6f, 0},
      {"google/gemma-3-1b", false, false, std::nullopt, 10000.0f, AttnKind::Full, 0, 1e6f, 0},
      {"google/gemma-3-1b", false, false, std::nullopt, 500000.0f, AttnKind::Full, 0, 5e5f, 0},
      {"google/gemma-3-1b", false, false, std::nullopt, 500000.0f, AttnKind::Sliding, 0, 1e4f, 0},
      {"gemma-3n-x", false, true, std::nullopt, 10000.2f, AttnKind::Full, 0, 1e6f, 0},
      {"qwen3.5-2b", false, false, std::nullopt, 7.0f, AttnKind::Full, 1, 7.0f, 0.25f},
      {"qwen3.5-2b", false, false, 0.5f, 7.0f, AttnKind::Sliding, 1, 7.0f, 0.5f},
      {"qwen3.5-2b", false, false, 1.0f, 7.0f, AttnKind::Full, 0, 7.0f, 0},
      {"qwen3-0.6b", false, false, 0.5f, 7.0f, AttnKind::Full, 0, 7.0f, 0},
  };
  for (const auto& c : cases) {
    Session sess = make_session(Shape{}, 1, c.id);
    sess.gemma4_arch = c.g4;
    sess.gemma3n_arch = c.g3n;
    sess.config.partial_rotary_factor = c.f;
    sess.config.rope_theta = c.rope_theta;
    const RopeParams p = sess.rope_params(c.kind);
    EXPECT_EQ(p.mode, c.mode) << c.id;
    EXPECT_EQ(p.theta, c.theta) << c.id;
    if (c.mode != 0) {
      EXPECT_EQ(p.factor, c.factor) << c.id;
    }
  }
}

TEST(AttentionLayer, ApplyRopeModes) {
  Session sess = make_session(Shape{}, 1);
  auto via = [&](int mode, size_t hd, float factor) {
    Vec x = noise(2 * hd, 5);
    EXPECT_TRUE(sess.apply_rope(x, hd, 9, mode, 1e4f, factor));
    return x;
  };
  auto direct = [&](size_t hd, size_t rot) {
    Vec x = noise(2 * hd, 5);
    EXPECT_TRUE(rot == hd ? ops::rope_half(x, hd, 9, 1e4f)
                          : ops::rope_half_partial(x, hd, rot, 9, 1e4f));
    return x;
  };
  // Mode 1 rotates hd * factor dims rounded down to even: 256 * 0.25 = 64.
  EXPECT_EQ(via(1, 256, 0.25f), direct(256, 64));
  EXPECT_EQ(via(1, 10, 0.5f), direct(10, 4));  // rot 5 rounds down to 4
  EXPECT_EQ(via(1, 8, 1.0f), direct(8, 8));
  // 0.8 rotated dims is below 2, so whole heads rotate.
  EXPECT_EQ(via(1, 8, 0.1f), direct(8, 8));  // rot < 2: whole heads
  // A negative factor gives 0 rotated dims, also below 2, so whole heads rotate.
  EXPECT_EQ(via(1, 8, -1.0f), direct(8, 8));
  Vec p = noise(32, 5);
  ASSERT_TRUE(ops::rope_half_proportional(p, 16, 9, 0.25f, 1e4f));
  // Mode 2 must equal the proportional rope exactly.
  EXPECT_EQ(via(2, 16, 0.25f), p);
}

TEST(AttentionLayer, GateHelpers) {
  // Per head, hd query values are followed by hd gate values.
  Vec x = {1, 2, 10, 20, 3, 4, 30, 40};  // seq 1, heads 2, hd 2
  auto r = split_interleaved_q_gate(x, 1, 2, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (Vec{1, 2, 3, 4}));
  EXPECT_EQ(r->second, (Vec{10, 20, 30, 40}));
  // Two rows of one head: each row's first hd values are query and the next hd are gate.
  auto two = split_interleaved_q_gate(Vec{1, 2, 10, 20, 5, 6, 50, 60}, 2, 1, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->first, (Vec{1, 2, 5, 6}));

  auto bad = split_interleaved_q_gate(Vec{1, 2, 3}, 1, 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "shape mismatch: gated q_proj out 3 != seq*2*q_dim 1*4");
  // Zero heads give q_dim 0, so the call fails even though the empty input matches the length.
  auto zero = split_interleaved_q_gate(Vec{}, 1, 0, 2);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "gated q_proj out 0 != seq*2*q_dim 1*0");
  // heads * hd is 2^64, which overflows, so the message shows SIZE_MAX for 2 * q_dim.
  auto huge = split_interleaved_q_gate(Vec{1}, 1, size_t{1} << 62, 4);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "gated q_proj out 1 != seq*2*q_dim 1*" + std::to_string(SIZE_MAX));

  Vec a = {2.0f, -4.0f};
  // sigmoid(0) = 0.5 halves 2 to 1, and sigmoid(100) rounds to 1 in float, so -4 stays exact.
  ASSERT_TRUE(apply_sigmoid_gate(a, Vec{0.0f, 100.0f}));
  EXPECT_EQ(a, (Vec{1.0f, -4.0f}));
  auto mism = apply_sigmoid_gate(a, Vec{1.0f});
  ASSERT_FALSE(mism);
  EXPECT_EQ(mism.error().message(), "attn output gate len 1 != attn out 2");
  // The length check fails before anything is written, so a keeps its values.
  EXPECT_EQ(a, (Vec{1.0f, -4.0f}));
}

TEST(AttentionLayer, ShapeErrorsInOrder) {
  const Shape s;
  struct Case {
    const char* name;
    void (*tweak)(AttentionOp&, Session&);
    const char* text;
  };
  // Each case breaks one shape on an otherwise valid op, and the expected text is the first check
  // the mixer reaches. 7 values are not a multiple of H = 8. 48 / 8 gives q_dim 6, which 4 heads
  // do not divide. o_proj needs 16 * 8 = 128. A 32-value v_proj gives 4 outputs against kv_dim 8.
  const Case cases[] = {
      {"q not /H", [](AttentionOp& op, Session&) { op.q_proj = MatWeight::from_values(Vec(7)); },
       "shape mismatch: attn q proj weight not divisible by hidden_size"},
      {"q_dim / heads",
       [](AttentionOp& op, Session&) { op.q_proj = MatWeight::from_values(Vec(8 * 6)); },
       "shape mismatch: q_dim not divisible by num_attention_heads"},
      {"no heads", [](AttentionOp&, Session& s) { s.config.num_attention_heads = 0; },
       "shape mismatch: q_dim not divisible by num_attention_heads"},
      {"o_proj", [](AttentionOp& op, Session&) { op.o_proj = MatWeight::from_values(Vec(10)); },
       "shape mismatch: attn output proj weight shape mismatch (wo_len=10 hidden=8 q_dim=16)"},
      {"q_norm", [](AttentionOp& op, Session&) { op.q_norm = Vec(3, 1.0f); },
       "shape mismatch: q_norm len 3 != head_dim 4"},
      {"k not /H", [](AttentionOp& op, Session&) { op.k_proj = MatWeight::from_values(Vec(9)); },
       "shape mismatch: attn kv proj weight not divisible by hidden_size"},
      {"v not /H", [](AttentionOp& op, Session&) { op.v_proj = MatWeight::from_values(Vec(9)); },
       "shape mismatch: attn kv proj weight not divisible by hidden_size"},
      {"kv dims", [](AttentionOp& op, Session&) { op.v_proj = MatWeight::from_values(Vec(8 * 4)); },
       "shape mismatch: kv dims 8/4 != n_kv*head_dim 8"},
      {"k_norm", [](AttentionOp& op, Session&) { op.k_norm = Vec(5, 1.0f); },
       "shape mismatch: k_norm len 5 != head_dim 4"},
      {"consumer",
       [](AttentionOp& op, Session&) {
         // Without k and v projections the layer is a consumer, and no Full producer has run yet.
         op.k_proj.reset();
         op.v_proj.reset();
       },
       "format: KV-consumer layer 0 has no producer of kind Full"},
  };
  for (const auto& c : cases) {
    Session sess = make_session(s, 1);
    AttentionOp op = make_op(s, 100);
    c.tweak(op, sess);
    DecodeState st = fresh(1);
    auto r = sess.attention_mixer(op, 0, noise(s.H, 1), st);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    // A failed call must leave no rows appended to the layer's cache.
    EXPECT_TRUE(st.k_cache[0].empty()) << c.name;
  }
}

}  // namespace
}  // namespace orvo
