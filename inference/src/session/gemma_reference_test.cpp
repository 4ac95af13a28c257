// Gemma 3n and Gemma 4 models against a plain double-precision reference
// written here from the weights alone: no engine code is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "model_bundle.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Vec = std::vector<double>;

struct TempDir : testkit::TempDir {
  // Places the directory under gtest's temporary directory with a "gemma_ref_" prefix.
  TempDir() : testkit::TempDir("gemma_ref_", ::testing::TempDir()) {}
};

// y = W x for a row-major W of `out` rows.
Vec matvec(const std::vector<float>& w, const Vec& x, size_t out) {
  // The input width comes from x and the row count is passed in, so the weight must hold out*in
  // values.
  const size_t in = x.size();
  Vec y(out, 0.0);
  for (size_t o = 0; o < out; ++o) {
    double s = 0;
    for (size_t i = 0; i < in; ++i) s += double(w[o * in + i]) * x[i];
    y[o] = s;
  }
  return y;
}

// RMS norm of every run of w.size() values.
Vec rms(const Vec& x, const std::vector<float>& w) {
  const size_t n = w.size();
  Vec y(x.size());
  // Only whole runs of n values are normalised; values past the last whole run stay zero. The
  // weight is used as is, with no plus one.
  for (size_t r = 0; r < x.size() / n; ++r) {
    double ss = 0;
    for (size_t j = 0; j < n; ++j) ss += x[r * n + j] * x[r * n + j];
    const double inv = 1.0 / std::sqrt(ss / double(n) + 1e-6);
    for (size_t j = 0; j < n; ++j) y[r * n + j] = x[r * n + j] * inv * w[j];
  }
  return y;
}

double gelu(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

void add(Vec& a, const Vec& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
}

// Rotate-half rotation of the first `pairs` pairs of each head, with the
// frequencies of a head of `d` values.
void rotate(Vec& x, size_t hd, size_t pairs, size_t pos, double theta) {
  for (size_t h = 0; h < x.size() / hd; ++h) {
    double* v = x.data() + h * hd;
    for (size_t i = 0; i < pairs; ++i) {
      // The partner always sits hd/2 away and frequencies are over hd, so a partial rotation just
      // rotates fewer pairs: hd 16 with 2 pairs rotates (0,8) and (1,9).
      const double ang = double(pos) / std::pow(theta, double(2 * i) / double(hd));
      const double a = v[i], b = v[i + hd / 2];
      v[i] = a * std::cos(ang) - b * std::sin(ang);
      v[i + hd / 2] = a * std::sin(ang) + b * std::cos(ang);
    }
  }
}

struct Reference {
  const testkit::GeneratedModel& m;
  const testkit::ModelBundleSpec& recipe;
  // Chooses between the single-residual Gemma 4 layer and the four-stream Gemma 3n layer in run.
  bool gemma4;  // else Gemma 3n with four streams
  size_t window;
  std::vector<Vec> k_cache, v_cache;  // per layer, rows appended
  // Set when a layer stores keys or finds a producer; run resets it to 0 for every layer.
  std::vector<size_t> kv_layer;       // which layer's cache each layer reads

  const std::vector<float>& P(const std::string& role) const { return m.role(role); }
  std::string L(size_t i, const char* what) const {
    return "layer." + std::to_string(i) + "." + what;
  }

  bool full_layer(size_t i) const {
    if (!recipe.layer_types.empty()) return recipe.layer_types[i] == "full_attention";
    // Without listed types, every fifth layer (4, 9, ...) is full.
    return (i + 1) % 5 == 0;
  }

  Vec ffn(size_t i, const Vec& x) const {
    const size_t inter = recipe.intermediate;
    Vec g = matvec(P(L(i, "gate")), x, inter);
    Vec u = matvec(P(L(i, "up")), x, inter);
    for (size_t j = 0; j < inter; ++j) g[j] = gelu(g[j]) * u[j];
    return matvec(P(L(i, "down")), g, recipe.hidden);
  }

  Vec attention(size_t i, const Vec& h, size_t pos) {
    const size_t H = recipe.hidden, heads = recipe.heads, nkv = recipe.kv_heads;
    const size_t q_dim = P(L(i, "q_proj")).size() / H;
    const size_t hd = q_dim / heads;
    const bool full = full_layer(i);
    // Query, key and value norms are all read as required roles.
    Vec q = rms(matvec(P(L(i, "q_proj")), h, q_dim), P(L(i, "q_norm")));
    auto rope = [&](Vec& v) {
      if (gemma4 && full) {
        // Gemma 4 full layers rotate a quarter of the head, so hd 16 gives 2 pairs with theta 1e6.
        // All other layers rotate fully, with 1e6 on full and 1e4 on sliding layers.
        rotate(v, hd, size_t(0.25 * double(hd) / 2.0), pos, 1e6);  // a quarter of the head
      } else {
        rotate(v, hd, hd / 2, pos, full ? 1e6 : 1e4);
      }
    };
    rope(q);
    if (m.has_role(L(i, "k_proj"))) {
      Vec k = rms(matvec(P(L(i, "k_proj")), h, nkv * hd), P(L(i, "k_norm")));
      rope(k);
      Vec v = rms(matvec(P(L(i, "v_proj")), h, nkv * hd), P(L(i, "v_norm")));
      k_cache[i].insert(k_cache[i].end(), k.begin(), k.end());
      v_cache[i].insert(v_cache[i].end(), v.begin(), v.end());
      kv_layer[i] = i;
    } else {
      // A consumer reads the last earlier producer of its kind.
      for (size_t j = i; j-- > 0;) {
        if (m.has_role(L(j, "k_proj")) && full_layer(j) == full) {
          kv_layer[i] = j;
          break;
        }
      }
    }
    const Vec& kc = k_cache[kv_layer[i]];
    const Vec& vc = v_cache[kv_layer[i]];
    const size_t kvd = nkv * hd, rows = kc.size() / kvd;
    // The window applies only to sliding layers: 6 rows with window 3 attend to rows 3 to 5.
    const size_t lo = (!full && rows > window) ? rows - window : 0;
    Vec out(q_dim, 0.0);
    for (size_t hh = 0; hh < heads; ++hh) {
      const size_t g = hh / (heads / nkv);
      std::vector<double> sc;
      double mx = -1e300;
      for (size_t r = lo; r < rows; ++r) {
        double s = 0;
        // Raw dot products with no 1/sqrt(hd) scaling, as in the engine's Gemma path.
        for (size_t d = 0; d < hd; ++d) s += q[hh * hd + d] * kc[r * kvd + g * hd + d];
        sc.push_back(s);
        mx = std::max(mx, s);
      }
      double z = 0;
      for (double& s : sc) z += (s = std::exp(s - mx));
      for (size_t r = lo; r < rows; ++r) {
        for (size_t d = 0; d < hd; ++d)
          out[hh * hd + d] += sc[r - lo] / z * vc[r * kvd + g * hd + d];
      }
    }
    return matvec(P(L(i, "o_proj")), out, H);
  }

  Vec ple_delta(size_t i, const Vec& x, const Vec& inputs) const {
    const size_t d = recipe.ple_dim;
    Vec g = matvec(P(L(i, "ple.gate")), x, d);
    // Layer i reads values i*d to i*d+d-1 of the per-layer inputs.
    for (size_t j = 0; j < d; ++j) g[j] = gelu(g[j]) * inputs[i * d + j];
    return rms(matvec(P(L(i, "ple.proj")), g, recipe.hidden), P(L(i, "ple.post_norm")));
  }

  Vec modalities(size_t i, const Vec& s) const {
    Vec n = rms(s, P(L(i, "altup.router_norm")));
    for (double& v : n) v /= double(recipe.hidden);
    // The router has four outputs, one per stream.
    Vec r = matvec(P(L(i, "altup.router")), n, 4);
    for (double& v : r) v = std::tanh(v);
    return r;
  }

  static Vec match(const Vec& y, const Vec& ref) {
    double sy = 0, sr = 0;
    for (size_t j = 0; j < y.size(); ++j) {
      sy += y[j] * y[j];
      sr += ref[j] * ref[j];
    }
    const double n = double(y.size());
    // Scales y to the RMS of ref, with y's mean square floored at 1e-5.
    const double scale = std::sqrt(sr / n) / std::sqrt(std::max(sy / n, 1e-5));
    Vec out = y;
    for (double& v : out) v *= scale;
    return out;
  }

  // Logits of the last of `ids`, one token at a time.
  std::vector<double> run(const std::vector<uint32_t>& ids) {
    const size_t H = recipe.hidden, layers = recipe.layers, d = recipe.ple_dim, W = layers * d;
    // Clears all caches first, so each call runs the whole sequence from position 0.
    k_cache.assign(layers, {});
    v_cache.assign(layers, {});
    kv_layer.assign(layers, 0);
    Vec x;
    for (size_t pos = 0; pos < ids.size(); ++pos) {
      const size_t id = ids[pos] % recipe.vocab;
      x.assign(H, 0.0);
      // The token wraps modulo the vocabulary, and the embedding is scaled by sqrt(H).
      for (size_t j = 0; j < H; ++j) x[j] = double(P("embed")[id * H + j]) * std::sqrt(double(H));

      Vec p = matvec(P("ple.proj"), x, W);
      for (double& v : p) v /= std::sqrt(double(H));
      p = rms(p, P("ple.proj_norm"));
      const size_t ple_vocab = P("ple.embed").size() / W;
      for (size_t j = 0; j < W; ++j) {
        // The per-layer table is indexed by the raw id modulo its own row count, not by the
        // wrapped id.
        p[j] = (p[j] + P("ple.embed")[(ids[pos] % ple_vocab) * W + j] * std::sqrt(double(d))) /
               std::sqrt(2.0);
      }

      std::vector<Vec> st;
      if (!gemma4) {
        // Only Gemma 3n keeps four streams: the embedding and its three matched projections.
        st.push_back(x);
        for (size_t k = 0; k < 3; ++k)
          st.push_back(match(matvec(P("altup_proj." + std::to_string(k)), x, H), x));
      }
      for (size_t i = 0; i < layers; ++i) {
        if (gemma4) {
          Vec o = attention(i, rms(x, P(L(i, "attn_norm"))), pos);
          add(x, rms(o, P(L(i, "attn_post_norm"))));
          add(x, rms(ffn(i, rms(x, P(L(i, "ffn_norm")))), P(L(i, "ffn_post_norm"))));
          add(x, ple_delta(i, x, p));
          // Every Gemma 4 layer must have a layer_scalar weight; only its first value is used.
          for (double& v : x) v *= P(L(i, "layer_scalar"))[0];
          continue;
        }
        const Vec mod = modalities(i, st[0]);
        // Sixteen coefficients, four per predicted stream.
        const Vec pc = matvec(P(L(i, "altup.prediction_coefs")), mod, 16);
        std::vector<Vec> pred(4, Vec(H));
        for (size_t s = 0; s < 4; ++s) {
          for (size_t j = 0; j < H; ++j) {
            pred[s][j] = st[s][j];
            for (size_t k = 0; k < 4; ++k) pred[s][j] += pc[4 * s + k] * st[k][j];
          }
        }
        const Vec h = rms(pred[0], P(L(i, "attn_norm")));
        Vec laurel = h;
        add(laurel, rms(matvec(P(L(i, "laurel.right")),
                               matvec(P(L(i, "laurel.left")), h, recipe.laurel_rank), H),
                        P(L(i, "laurel.post_norm"))));
        Vec a = pred[0];
        add(a, rms(attention(i, h, pos), P(L(i, "attn_post_norm"))));
        for (size_t j = 0; j < H; ++j) a[j] = (a[j] + laurel[j]) / std::sqrt(2.0);
        add(a, rms(ffn(i, rms(a, P(L(i, "ffn_norm")))), P(L(i, "ffn_post_norm"))));
        const Vec cc = matvec(P(L(i, "altup.correction_coefs")), modalities(i, a), 4);
        for (size_t s = 0; s < 4; ++s) {
          for (size_t j = 0; j < H; ++j)
            st[s][j] = pred[s][j] + (a[j] - pred[0][j]) * (cc[s] + 1.0);
        }
        Vec active = st[0];
        for (size_t j = 0; j < H; ++j) active[j] *= P(L(i, "altup.correct_output_scale"))[j];
        const Vec dl = ple_delta(i, active, p);
        // The per-layer input reaches streams 1 to 3 only, never the active stream.
        for (size_t s = 1; s < 4; ++s) add(st[s], dl);
      }
      if (!gemma4) {
        x = st[0];
        for (size_t k = 0; k < 3; ++k)
          add(x, match(matvec(P("altup_unembed." + std::to_string(k)), st[k + 1], H), st[0]));
        // Combined per token, but only the last token's x reaches the logits.
        for (double& v : x) v *= 0.25;
      }
    }
    // Output weights are tied to the embedding, and the logits are capped to ±30.
    Vec logits = matvec(P("embed"), rms(x, P("final_norm")), recipe.vocab);
    for (double& l : logits) l = std::tanh(l / 30.0) * 30.0;
    return logits;
  }
};

// Every logit must lie within 1e-4 of the largest absolute reference logit; the ASSERT_GT rules
// out an all-zero reference that would make the bound zero.
void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::fabs(got[i] - want[i]), 1e-4 * scale)
        << "logit " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST(GemmaReference, LayersMatchPlainLoops) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  struct Case {
    const char* id;
    bool gemma4;
  };
  for (const Case& c : {Case{"gemma/gemma-3n-e2b-it", false}, Case{"gemma/gemma-4-e2b-it", true}}) {
    SCOPED_TRACE(c.id);
    testkit::ModelBundleSpec recipe = testkit::family_preset(c.id);
    // A window of 3 with six ids means sliding layers drop early rows.
    recipe.sliding_window = 3;
    // Five layers make layer 4 a full layer, so Gemma 3n has both attention kinds.
    if (!c.gemma4) recipe.layers = 5;  // layer 4 is a full layer
    recipe.scale = 0.2f;
    const fs::path dir = testkit::model_bundle_dir(tmp.path, recipe.model_id);
    auto model = testkit::write_model_bundle(dir, recipe);
    ASSERT_TRUE(model.has_value()) << model.error();
    auto s = testkit::open_cpu_session(dir, recipe.model_id);
    ASSERT_TRUE(s.has_value()) << s.error();

    const std::vector<uint32_t> ids = {4, 77, 301, 150, 9, 260};
    // The window must equal the recipe's sliding_window of 3; the caches start empty.
    Reference ref{*model, recipe, c.gemma4, 3, {}, {}, {}};
    const std::vector<double> want = ref.run(ids);

    s->decode_state = s->fresh_decode_state();
    // Batched prefill of all six ids from a fresh state must give the reference's last-token
    // logits.
    auto batched = s->prefill_batched(ids);
    ASSERT_TRUE(batched.has_value()) << batched.error();
    expect_close(*batched, want);

    s->decode_state = s->fresh_decode_state();
    std::vector<float> stepped;
    // Stepping one token at a time from another fresh state must reach the same logits as the
    // batched prefill.
    for (uint32_t id : ids) stepped = *s->forward_step(id);
    expect_close(stepped, want);
  }
}

}  // namespace
}  // namespace orvo
