// The forward step and greedy generation of every family against a plain
// reference written here from the model's definition, on tiny random bundles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "model_bundle.h"
#include "session/session.h"
#include "test_util.h"

namespace orvo {
namespace {

using testkit::GeneratedModel;
using testkit::ModelBundleSpec;
using Vec = std::vector<float>;

// Matches the substring anywhere, so "gemma" selects gemma-3, gemma-3n and gemma-4 ids alike, and
// "qwen" also matches "qwen3.5"; every family flag and layer-type test below goes through it.
bool has(const std::string& s, const char* t) {
  return s.find(t) != std::string::npos;
}

// y = W x for W of rows x cols, one input row.
Vec matvec(const Vec& w, const Vec& x) {
  // The row count comes from the weight length: 96 weights against a 32-value input give 3 rows.
  // Products are summed in double so the reference adds almost no rounding of its own to the 1e-4
  // comparison.
  const size_t cols = x.size();
  const size_t rows = w.size() / cols;
  Vec y(rows, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    double acc = 0.0;
    for (size_t c = 0; c < cols; ++c) acc += double(w[r * cols + c]) * x[c];
    y[r] = float(acc);
  }
  return y;
}

// RMS norm of every run of w.size() values.
Vec rms(const Vec& x, const Vec& w, bool plus_one) {
  Vec y(x.size());
  const size_t d = w.size();
  // Normalises each whole group of d values on its own, so a q of 4 heads by 8 values against an
  // 8-value weight is normalised per head. Values past the last whole group stay zero.
  for (size_t s = 0; s + d <= x.size(); s += d) {
    double ss = 0.0;
    for (size_t i = 0; i < d; ++i) ss += double(x[s + i]) * x[s + i];
    // The 1e-6 goes inside the square root, so an all-zero group gives zeros instead of dividing
    // by zero.
    const double inv = 1.0 / std::sqrt(ss / d + 1e-6);
    for (size_t i = 0; i < d; ++i)
      y[s + i] = float(x[s + i] * inv * (plus_one ? w[i] + 1.0 : w[i]));
  }
  return y;
}

double sigmoid(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}
double gelu(double v) {
  return 0.5 * v * (1.0 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
}
double silu(double v) {
  return v * sigmoid(v);
}

// Rotate-half over the first `rot` values of each head, frequencies over `denom`.
void rope(Vec& x, size_t hd, size_t pairs, size_t denom, size_t pos, double theta) {
  // Each head of hd values is rotated in place. The partner of value i sits hd/2 away for a
  // full-width rotation and denom/2 away otherwise, so a partial rotation pairs values only inside
  // the first denom values.
  for (size_t h = 0; h + hd <= x.size(); h += hd) {
    const size_t half = (denom == hd) ? hd / 2 : denom / 2;
    for (size_t i = 0; i < pairs; ++i) {
      // The frequency of pair i is theta^(-2i/denom). With denom 4 and theta 1e7, pair 0 turns by
      // pos radians and pair 1 by pos/sqrt(1e7).
      const double freq = 1.0 / std::pow(theta, double(2 * i) / double(denom));
      const double a = x[h + i], b = x[h + i + half];
      const double ang = freq * double(pos);
      x[h + i] = float(std::cos(ang) * a - std::sin(ang) * b);
      x[h + i + half] = float(std::sin(ang) * a + std::cos(ang) * b);
    }
  }
}

// A plain model: one token at a time, its own caches and states.
struct Reference {
  // Held by value, while m below is a reference, so the generated model must outlive the
  // Reference.
  ModelBundleSpec recipe;
  const GeneratedModel& m;
  std::string id;
  size_t H, V, L;
  bool plus_one, gemma4, gemma3n, gemma3, qwen35, gelu_act;
  double theta;
  std::optional<double> prf;
  size_t window;
  // Number of tokens stepped so far; attention uses it as the rotary position before step
  // increments it.
  size_t pos = 0;
  // Per layer, the keys and values of every position appended in order, kv_heads*hd values per
  // position.
  std::vector<Vec> kc, vc;
  // Updated each time a layer stores keys, so a layer without projections reads the latest
  // producer of its own kind.
  std::map<int, size_t> source;  // kind (0 sliding, 1 full) -> producer
  // Convolution history and delta-rule state per layer, sized lazily on a layer's first token.
  std::vector<Vec> conv, delta;

  Reference(const ModelBundleSpec& s, const GeneratedModel& g) : recipe(s), m(g), id(s.model_id) {
    H = s.hidden;
    V = s.vocab;
    L = s.layers;
    gemma4 = has(id, "gemma-4");
    gemma3n = has(id, "gemma-3n");
    gemma3 = has(id, "gemma-3-");
    qwen35 = has(id, "qwen3.5");
    // "gemma-3-" does not match gemma-3n or gemma-4 ids, so only Gemma 3 and Qwen 3.5 scale their
    // norms by weight plus one.
    plus_one = gemma3 || qwen35;
    gelu_act = has(id, "gemma") || (s.hidden_act && has(*s.hidden_act, "gelu"));
    theta = s.rope_theta.value_or(10000.0);
    // Only a theta at the 10000 default is replaced. The qwen3.5 test must come first because
    // "qwen3.5" also contains "qwen".
    if (std::fabs(theta - 10000.0) < 0.5) theta = qwen35 ? 1e7 : has(id, "qwen") ? 1e6 : theta;
    prf = s.partial_rotary_factor;
    if (!prf && (gemma4 || qwen35)) prf = 0.25;
    // A window of 0 means sliding layers attend to every cached position.
    window = s.sliding_window.value_or((gemma4 || gemma3 || gemma3n) ? 512 : 0);
    kc.resize(L);
    vc.resize(L);
    conv.resize(L);
    delta.resize(L);
  }

  const Vec& R(const std::string& r) const { return m.role(r); }
  bool has_role(const std::string& r) const { return m.has_role(r); }
  // Builds role names such as "layer.3.q_proj".
  std::string P(size_t i, const char* r) const { return "layer." + std::to_string(i) + "." + r; }
  Vec norm(const Vec& x, const Vec& w) const { return rms(x, w, plus_one); }

  std::string type(size_t i) const {
    // Layers the recipe does not type fall back to a fixed pattern: every fifth layer full for
    // Gemma 4 and 3n (layers 4, 9, ...), every sixth for Gemma 3 (layer 5), otherwise all full.
    if (i >= recipe.layer_types.size()) {
      if (gemma4 || gemma3n) return (i + 1) % 5 == 0 ? "full_attention" : "sliding_attention";
      if (gemma3) return (i + 1) % 6 == 0 ? "full_attention" : "sliding_attention";
      return "full_attention";
    }
    std::string t = recipe.layer_types[i];
    // Lowercased so the substring tests on the type ignore case.
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }

  Vec attention(size_t i, const Vec& h) {
    const Vec& wq = R(P(i, "q_proj"));
    const size_t q_out = wq.size() / H;
    // With a query gate the projection is twice as wide, and half of it is the gate.
    const size_t q_dim = recipe.q_gate ? q_out / 2 : q_out;
    const size_t hd = q_dim / recipe.heads;
    const bool sliding = has(type(i), "sliding");
    const int kind = sliding ? 0 : 1;
    Vec qf = matvec(wq, h), q(q_dim), gate;
    if (recipe.q_gate) {
      gate.resize(q_dim);
      for (size_t j = 0; j < recipe.heads; ++j)
        for (size_t d = 0; d < hd; ++d) {
          // Gated projections hold each head's query followed by its gate. With hd 8, values 0..7
          // are head 0's query, 8..15 its gate, and 16..23 head 1's query.
          q[j * hd + d] = qf[j * 2 * hd + d];
          gate[j * hd + d] = qf[j * 2 * hd + hd + d];
        }
    } else {
      q = qf;
    }
    if (has_role(P(i, "q_norm"))) q = norm(q, R(P(i, "q_norm")));
    // Rotary choice.
    auto rotate = [&](Vec& x) {
      if (gemma4) {
        if (sliding) return rope(x, hd, hd / 2, hd, pos, 10000.0);
        // Gemma 4 full layers rotate only min(hd/2, prf*hd/2) pairs, with frequencies still over
        // the whole head: hd 16 and prf 0.25 rotate pairs (0,8) and (1,9).
        if (prf && *prf > 0 && *prf < 1) {
          return rope(x, hd, std::min(hd / 2, size_t(*prf * hd * 0.5)), hd, pos, 1e6);
        }
        return rope(x, hd, hd / 2, hd, pos, 1e6);
      }
      if (gemma3 || gemma3n) {
        // Gemma 3 and 3n full layers keep a configured theta but swap the 10000 default for 1e6.
        // Sliding layers always use 10000.
        const double t = sliding ? 10000.0 : (std::fabs(theta - 10000.0) < 0.5 ? 1e6 : theta);
        return rope(x, hd, hd / 2, hd, pos, t);
      }
      if (qwen35 && prf && *prf > 0 && *prf < 1) {
        // The rotated width is rounded down to an even count: hd 16 at 0.25 gives 4, so 2 pairs
        // with frequencies over 4. A width outside 2..hd-1 falls through to full rotation.
        const size_t rot = size_t(float(hd) * float(*prf)) & ~size_t(1);
        if (rot >= 2 && rot < hd) return rope(x, hd, rot / 2, rot, pos, theta);
      }
      rope(x, hd, hd / 2, hd, pos, theta);
    };
    rotate(q);
    size_t src = i;
    // A layer listed in layers_without_kv still fills its own cache. A layer without projections
    // that is not listed reads another layer's cache.
    const bool reuses =
        std::count(recipe.layers_without_kv.begin(), recipe.layers_without_kv.end(), i) > 0;
    if (has_role(P(i, "k_proj")) || reuses) {
      // A layer that stores no projection of its own uses the last loaded one.
      size_t j = i;
      while (!has_role(P(j, "k_proj"))) --j;
      Vec k = matvec(R(P(j, "k_proj")), h);
      Vec v = matvec(R(P(j, "v_proj")), h);
      if (has_role(P(i, "k_norm"))) k = norm(k, R(P(i, "k_norm")));
      rotate(k);
      if (has_role(P(i, "v_norm"))) {
        v = norm(v, R(P(i, "v_norm")));
      } else if (gemma4 || gemma3n) {
        // Gemma 4 and 3n without a v_norm weight still RMS-normalise each value head, with unit
        // weight.
        v = rms(v, Vec(hd, 1.0f), false);
      }
      kc[i].insert(kc[i].end(), k.begin(), k.end());
      vc[i].insert(vc[i].end(), v.begin(), v.end());
      // Makes this layer the cache that later projection-less layers of the same kind read.
      source[kind] = i;
    } else {
      // std::map::at throws if no earlier layer of this kind has stored keys.
      src = source.at(kind);
    }
    const size_t kv_dim = hd * recipe.kv_heads;
    const size_t rows = kc[src].size() / kv_dim;
    // Sliding layers attend only to the newest window rows: 5 rows with window 2 start at row 3.
    const size_t first = (sliding && window && rows > window) ? rows - window : 0;
    // Gemma 4 and 3n scores get no 1/sqrt(hd) scaling.
    const double scale = (gemma4 || gemma3n) ? 1.0 : 1.0 / std::sqrt(double(hd));
    // Query heads share key/value heads in groups: 4 heads over 1 kv head give group 4, so every
    // head reads kv head 0.
    const size_t group = recipe.heads / recipe.kv_heads;
    Vec a(q_dim, 0.0f);
    for (size_t hh = 0; hh < recipe.heads; ++hh) {
      const size_t g = hh / group;
      std::vector<double> sc;
      for (size_t t = first; t < rows; ++t) {
        double s = 0;
        for (size_t d = 0; d < hd; ++d)
          s += double(q[hh * hd + d]) * kc[src][t * kv_dim + g * hd + d];
        sc.push_back(s * scale);
      }
      // Subtracting the largest score before exp keeps the softmax finite and does not change its
      // result.
      const double mx = *std::max_element(sc.begin(), sc.end());
      double tot = 0;
      for (double& s : sc) tot += (s = std::exp(s - mx));
      for (size_t d = 0; d < hd; ++d) {
        double o = 0;
        for (size_t t = first; t < rows; ++t)
          o += sc[t - first] / tot * vc[src][t * kv_dim + g * hd + d];
        a[hh * hd + d] = float(o);
      }
    }
    if (recipe.q_gate)
      for (size_t j = 0; j < q_dim; ++j) a[j] = float(a[j] * sigmoid(gate[j]));
    return matvec(R(P(i, "o_proj")), a);
  }

  // Depthwise causal convolution with per-layer history (oldest first).
  static Vec conv_step(const Vec& x, const Vec& w, Vec& hist, size_t K) {
    const size_t C = x.size();
    // The first call zero-fills the history, so positions before the first token count as zero
    // inputs.
    if (hist.empty() && K > 1) hist.assign(C * (K - 1), 0.0f);
    Vec y(C);
    for (size_t c = 0; c < C; ++c) {
      double acc = 0;
      // Output is the kernel dotted with the K-1 past inputs, oldest first, then the current
      // input. With K 3, y = w0*x[t-2] + w1*x[t-1] + w2*x[t].
      for (size_t t = 0; t + 1 < K; ++t) acc += double(w[c * K + t]) * hist[c * (K - 1) + t];
      y[c] = float(acc + double(w[c * K + K - 1]) * x[c]);
      // Shifts the history left by one and appends the current input, keeping it oldest first. K 1
      // keeps no history.
      for (size_t t = 0; t + 2 < K; ++t) hist[c * (K - 1) + t] = hist[c * (K - 1) + t + 1];
      if (K > 1) hist[c * (K - 1) + K - 2] = x[c];
    }
    return y;
  }

  Vec short_conv(size_t i, const Vec& h) {
    const Vec p = matvec(R(P(i, "conv.in_proj")), h);
    Vec bx(H);
    // The in-projection gives 3H values. The first and third thirds are multiplied before the
    // convolution, and the middle third gates its output.
    for (size_t j = 0; j < H; ++j) bx[j] = p[j] * p[2 * H + j];
    const Vec y = conv_step(bx, R(P(i, "conv.kernel")), conv[i], recipe.conv_kernel);
    Vec g(H);
    for (size_t j = 0; j < H; ++j) g[j] = p[H + j] * y[j];
    return matvec(R(P(i, "conv.out_proj")), g);
  }

  Vec delta_net(size_t i, const Vec& h) {
    const size_t nv = recipe.delta_heads, hd = recipe.delta_head_dim, vd = nv * hd;
    // Uses the fused weight when present, otherwise concatenates the two split weights by rows,
    // which is the layout the +split variant writes.
    auto joined = [&](const char* fused, const char* a, const char* b) {
      if (has_role(P(i, fused))) return R(P(i, fused));
      Vec v = R(P(i, a));
      v.insert(v.end(), R(P(i, b)).begin(), R(P(i, b)).end());
      return v;
    };
    const Vec p = matvec(joined("delta.in_proj_qkvz", "delta.in_proj_qkv", "delta.in_proj_z"), h);
    // The first 3*vd values are q, k and v, which go through the causal convolution. The rest is
    // the output gate z.
    Vec qkv(p.begin(), p.begin() + 3 * vd);
    Vec z(p.begin() + 3 * vd, p.end());
    // Shares the per-layer history vector with short_conv; a layer is only ever one of the two
    // mixers.
    Vec c = conv_step(qkv, R(P(i, "delta.conv1d")), conv[i], recipe.delta_kernel);
    for (float& v : c) v = float(silu(v));
    Vec q(c.begin(), c.begin() + vd), k(c.begin() + vd, c.begin() + 2 * vd),
        v(c.begin() + 2 * vd, c.end());
    const Vec ba = matvec(joined("delta.in_proj_ba", "delta.in_proj_b", "delta.in_proj_a"), h);
    const Vec& alog = R(P(i, "delta.A_log"));
    const Vec& dtb = R(P(i, "delta.dt_bias"));
    // Scales each head to unit length, with 1e-6 added to its sum of squares.
    auto l2 = [&](Vec& x) {
      for (size_t hh = 0; hh < nv; ++hh) {
        double s = 1e-6;
        for (size_t d = 0; d < hd; ++d) s += double(x[hh * hd + d]) * x[hh * hd + d];
        for (size_t d = 0; d < hd; ++d) x[hh * hd + d] = float(x[hh * hd + d] / std::sqrt(s));
      }
    };
    l2(q);
    l2(k);
    Vec& S = delta[i];
    if (S.empty()) S.assign(nv * hd * hd, 0.0f);
    Vec o(vd);
    for (size_t hh = 0; hh < nv; ++hh) {
      // The first nv values of ba set each head's write strength, and the next nv set its decay.
      const double beta = sigmoid(ba[hh]);
      const double t = double(ba[nv + hh]) + dtb[hh];
      // Softplus of t. Above 20 it is almost exactly t, so t is used as is.
      const double sp = t > 20.0 ? t : std::log(std::exp(t) + 1.0);
      // Decay g = exp(-softplus(a + dt_bias) * exp(A_log)) lies in (0, 1] and shrinks the whole
      // state before the write.
      const double g = std::exp(sp * -std::exp(double(alog[hh])));
      float* s = S.data() + hh * hd * hd;
      for (size_t e = 0; e < hd * hd; ++e) s[e] = float(s[e] * g);
      // Delta rule per value column j: read the state's current prediction for k, then move that
      // column toward v by beta times the error, along k.
      for (size_t j = 0; j < hd; ++j) {
        double kv = 0;
        for (size_t l = 0; l < hd; ++l) kv += double(s[l * hd + j]) * k[hh * hd + l];
        const double upd = (v[hh * hd + j] - kv) * beta;
        for (size_t l = 0; l < hd; ++l) s[l * hd + j] = float(s[l * hd + j] + k[hh * hd + l] * upd);
      }
      for (size_t j = 0; j < hd; ++j) {
        double acc = 0;
        for (size_t l = 0; l < hd; ++l) acc += double(s[l * hd + j]) * q[hh * hd + l];
        // Reads the state with q and divides by sqrt(hd).
        o[hh * hd + j] = float(acc / std::sqrt(double(hd)));
      }
    }
    // Falls back to a unit weight when the layer has no norm weight, so o is still RMS-normalised
    // per head.
    const Vec on = has_role(P(i, "delta.norm")) ? R(P(i, "delta.norm")) : Vec(hd, 1.0f);
    o = rms(o, on, false);
    for (size_t j = 0; j < vd; ++j) o[j] = float(o[j] * silu(z[j]));
    return matvec(R(P(i, "delta.out_proj")), o);
  }

  Vec ffn(size_t i, const Vec& x) {
    if (recipe.num_experts == 0) {
      const Vec g = matvec(R(P(i, "gate")), x), u = matvec(R(P(i, "up")), x);
      Vec a(g.size());
      for (size_t j = 0; j < g.size(); ++j)
        a[j] = float((gelu_act ? gelu(g[j]) : silu(g[j])) * u[j]);
      return matvec(R(P(i, "down")), a);
    }
    const Vec logits = matvec(R(P(i, "router")), x);
    const size_t E = logits.size();
    std::vector<double> score(E);
    // Recipes that list layer types score experts with independent sigmoids; the others use a
    // softmax over the router logits.
    const bool sig = !recipe.layer_types.empty();
    const double mx = *std::max_element(logits.begin(), logits.end());
    double tot = 0;
    for (size_t e = 0; e < E; ++e)
      tot += (score[e] = sig ? sigmoid(logits[e]) : std::exp(logits[e] - mx));
    if (!sig)
      for (double& s : score) s /= tot;
    std::vector<size_t> order(E);
    std::iota(order.begin(), order.end(), 0);
    // Stable sort, so experts with equal scores keep ascending index order when the top k are
    // chosen.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return score[a] > score[b]; });
    const size_t k = std::min(recipe.experts_per_tok, E);
    double wsum = 0;
    // Chosen scores are renormalised to sum to one: scores 0.5, 0.3, 0.2 with k 2 give weights
    // 0.625 and 0.375.
    for (size_t j = 0; j < k; ++j) wsum += score[order[j]];
    Vec out(H, 0.0f);
    for (size_t j = 0; j < k; ++j) {
      const std::string e = "expert." + std::to_string(order[j]) + ".";
      const Vec g = matvec(R(P(i, (e + "gate").c_str())), x),
                u = matvec(R(P(i, (e + "up").c_str())), x);
      Vec a(g.size());
      // Experts always use SiLU, whatever the dense activation is.
      for (size_t d = 0; d < g.size(); ++d) a[d] = float(silu(g[d]) * u[d]);
      const Vec y = matvec(R(P(i, (e + "down").c_str())), a);
      for (size_t d = 0; d < H; ++d) out[d] = float(out[d] + y[d] * (score[order[j]] / wsum));
    }
    return out;
  }

  std::optional<Vec> ple_inputs(uint32_t tok, const Vec& x) const {
    if (recipe.ple_dim == 0) return std::nullopt;
    const size_t d = recipe.ple_dim, W = L * d;
    const Vec& table = R("ple.embed");
    // The per-layer table can have its own row count, so the token wraps against that count and
    // not against V.
    const size_t pv = table.size() / W;
    const size_t row = tok % pv;
    Vec p = matvec(R("ple.proj"), x);
    for (float& v : p) v = float(v / std::sqrt(double(H)));
    p = rms(p, R("ple.proj_norm"), false);
    Vec out(W);
    for (size_t j = 0; j < W; ++j)
      out[j] = float((p[j] + table[row * W + j] * std::sqrt(double(d))) * M_SQRT1_2);
    return out;
  }

  std::optional<Vec> ple_delta(size_t i, const Vec& x, const std::optional<Vec>& in) const {
    // Layer i uses values i*d to i*d+d-1. Layers without a gate weight, or models without the
    // table, add nothing.
    if (!in || !has_role(P(i, "ple.gate"))) return std::nullopt;
    const size_t d = recipe.ple_dim;
    const Vec g = matvec(R(P(i, "ple.gate")), x);
    Vec mm(d);
    for (size_t j = 0; j < d; ++j) mm[j] = float(gelu(g[j]) * (*in)[i * d + j]);
    return norm(matvec(R(P(i, "ple.proj")), mm), R(P(i, "ple.post_norm")));
  }

  void add_normed(Vec& x, const Vec& delta, const std::string& role) const {
    // Without a post-norm weight the delta is added unnormalised.
    const Vec n = has_role(role) ? norm(delta, R(role)) : delta;
    for (size_t j = 0; j < x.size(); ++j) x[j] += n[j];
  }

  Vec match(const Vec& y, const Vec& ref) const {
    double sy = 0, sr = 0;
    for (size_t j = 0; j < H; ++j) {
      sy += double(y[j]) * y[j];
      sr += double(ref[j]) * ref[j];
    }
    // Rescales y so its RMS over the first H values equals ref's. y's mean square is floored at
    // 1e-5 so a near-zero y is not blown up.
    const double s = std::sqrt(sr / H) / std::sqrt(std::max(sy / H, 1e-5));
    Vec o(y);
    for (float& v : o) v = float(v * s);
    return o;
  }

  Vec modalities(size_t i, const Vec& s) const {
    Vec n = norm(s, R(P(i, "altup.router_norm")));
    // The router sees the normed stream divided by H, and tanh keeps each output in (-1, 1).
    for (float& v : n) v = float(v / double(H));
    Vec r = matvec(R(P(i, "altup.router")), n);
    for (float& v : r) v = float(std::tanh(double(v)));
    return r;
  }

  Vec mixer(size_t i, const Vec& h) {
    const std::string t = type(i);
    // Type names containing "conv" take the convolution mixer, "linear_attention" or "delta" the
    // delta rule, and anything else attention.
    if (has(t, "conv")) return short_conv(i, h);
    if (has(t, "linear_attention") || has(t, "delta")) return delta_net(i, h);
    return attention(i, h);
  }

  Vec step(uint32_t tok) {
    // Token ids wrap modulo V: 70 with V 64 reads row 6.
    Vec x(R("embed").begin() + (tok % V) * H, R("embed").begin() + (tok % V + 1) * H);
    if (has(id, "gemma"))
      for (float& v : x) v = float(v * std::sqrt(double(H)));
    const auto in = ple_inputs(tok, x);
    if (gemma3n && recipe.altup) {
      std::vector<Vec> s = {x};
      for (size_t k = 0; k < 3; ++k)
        s.push_back(match(matvec(R("altup_proj." + std::to_string(k)), x), x));
      for (size_t i = 0; i < L; ++i) {
        const Vec mo = modalities(i, s[0]);
        const Vec c = matvec(R(P(i, "altup.prediction_coefs")), mo);
        std::vector<Vec> pr(4, Vec(H));
        for (size_t a = 0; a < 4; ++a)
          for (size_t j = 0; j < H; ++j) {
            double v = s[a][j];
            // Each predicted stream is the stream plus a mix of all four, weighted by 16
            // coefficients derived from stream 0.
            for (size_t b = 0; b < 4; ++b) v += double(c[4 * a + b]) * s[b][j];
            pr[a][j] = float(v);
          }
        const Vec h = norm(pr[0], R(P(i, "attn_norm")));
        Vec lr = h;
        const Vec lb = norm(matvec(R(P(i, "laurel.right")), matvec(R(P(i, "laurel.left")), h)),
                            R(P(i, "laurel.post_norm")));
        for (size_t j = 0; j < H; ++j) lr[j] += lb[j];
        const Vec o = mixer(i, h);
        Vec act = pr[0];
        add_normed(act, o, P(i, "attn_post_norm"));
        // The attention branch and the low-rank branch are averaged, with a 1/sqrt(2) factor.
        for (size_t j = 0; j < H; ++j) act[j] = float((act[j] + lr[j]) * M_SQRT1_2);
        add_normed(act, ffn(i, norm(act, R(P(i, "ffn_norm")))), P(i, "ffn_post_norm"));
        Vec cc = matvec(R(P(i, "altup.correction_coefs")), modalities(i, act));
        for (size_t a = 0; a < 4; ++a)
          for (size_t j = 0; j < H; ++j)
            s[a][j] = float(pr[a][j] + (act[j] - pr[0][j]) * (cc[a] + 1.0));
        Vec scaled = s[0];
        const Vec& cs = R(P(i, "altup.correct_output_scale"));
        // The output scale may be one value for every element or one per element.
        for (size_t j = 0; j < H; ++j) scaled[j] *= cs.size() == 1 ? cs[0] : cs[j];
        // The per-layer input is derived from the scaled active stream but added only to streams 1
        // to 3.
        if (auto d = ple_delta(i, scaled, in))
          for (size_t a = 1; a < 4; ++a)
            for (size_t j = 0; j < H; ++j) s[a][j] += (*d)[j];
      }
      x = s[0];
      for (size_t k = 0; k < 3; ++k) {
        const Vec y = match(matvec(R("altup_unembed." + std::to_string(k)), s[k + 1]), s[0]);
        for (size_t j = 0; j < H; ++j) x[j] += y[j];
      }
      // The active stream plus three matched unembedded streams are averaged by 0.25.
      for (float& v : x) v *= 0.25f;
    } else {
      for (size_t i = 0; i < L; ++i) {
        const Vec o = mixer(i, norm(x, R(P(i, "attn_norm"))));
        add_normed(x, o, P(i, "attn_post_norm"));
        add_normed(x, ffn(i, norm(x, R(P(i, "ffn_norm")))), P(i, "ffn_post_norm"));
        if (auto d = ple_delta(i, x, in))
          for (size_t j = 0; j < H; ++j) x[j] += (*d)[j];
        // Layers without a layer_scalar weight are not scaled.
        if (has_role(P(i, "layer_scalar"))) {
          const float sc = R(P(i, "layer_scalar"))[0];
          for (float& v : x) v *= sc;
        }
      }
    }
    // Advanced after the layers, so every layer of this token rotated with the same position.
    ++pos;
    x = norm(x, R("final_norm"));
    // Without an lm_head the embedding table serves as the output head.
    Vec logits = matvec(has_role("lm_head") ? R("lm_head") : R("embed"), x);
    if (gemma4 || gemma3n)
      for (float& l : logits) l = float(std::tanh(l / 30.0) * 30.0);
    return logits;
  }
};

// Largest difference relative to the largest reference logit.
double rel_error(const Vec& got, const Vec& want) {
  // The error is relative to the largest reference logit: a largest |want| of 5 and a worst
  // difference of 0.0003 give 6e-5. The 1e-6 floor avoids dividing by zero on all-zero logits.
  double diff = 0, scale = 1e-6;
  for (size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::fabs(double(got[i]) - want[i]));
    scale = std::max(scale, std::fabs(double(want[i])));
  }
  return diff / scale;
}

uint32_t argmax(const Vec& v) {
  // max_element returns the first maximum, so ties pick the lowest token id.
  return uint32_t(std::max_element(v.begin(), v.end()) - v.begin());
}

class ForwardTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Process id and fixture address make the directory distinct for each test run and each
    // parameter.
    root_ = std::filesystem::temp_directory_path() /
            ("orvo_forward_" + std::to_string(::getpid()) + "_" +
             std::to_string(reinterpret_cast<uintptr_t>(this)));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

ModelBundleSpec spec_for(const std::string& name) {
  // name is a registry id, optionally followed by "+" variants.
  const std::string id = name.substr(0, name.find('+'));
  ModelBundleSpec s = testkit::family_preset(id);
  s.hidden = 32;
  s.vocab = 64;
  s.scale = 0.3f;
  if (has(name, "+gqa")) {
    s.heads = 4;
    s.kv_heads = 1;
  }
  if (has(name, "+window")) s.sliding_window = 2;
  if (has(name, "+split")) s.delta_split = true;
  if (has(name, "+reuse")) {
    s.layers = 3;
    s.layers_without_kv = {1};
  }
  if (has(name, "+scalar")) s.layer_scalar = true;
  // The digits after "+seed" give the seed; std::stoul stops at the first non-digit, so "+seed2"
  // gives 2.
  if (has(name, "+seed")) s.seed = std::stoul(name.substr(name.find("+seed") + 5));
  // Six layers, so Gemma 3's every-sixth fallback types layer 5 as full and both attention kinds
  // are exercised.
  if (id.find("gemma-3-") != std::string::npos) s.layers = 6;  // one full layer
  return s;
}

TEST_P(ForwardTest, MatchesReferenceAndGeneratesTheSameTokens) {
  const ModelBundleSpec recipe = spec_for(GetParam());
  auto model =
      testkit::write_model_bundle(testkit::model_bundle_dir(root_, recipe.model_id), recipe);
  ASSERT_TRUE(model) << model.error();
  auto s = testkit::open_cpu_session(model->dir);
  ASSERT_TRUE(s) << s.error();

  Reference ref(recipe, *model);
  // 70 is beyond vocab 64, so both sides must wrap it to row 6.
  const std::vector<uint32_t> prompt = {3, 17, 70, 5};  // 70 wraps around the vocabulary
  // A fresh decode state makes the engine start from position 0, like the new reference.
  s->decode_state = s->fresh_decode_state();
  Vec logits;
  for (uint32_t t : prompt) {
    auto got = s->forward_step(t);
    ASSERT_TRUE(got) << got.error();
    logits = ref.step(t);
    ASSERT_EQ(got->size(), logits.size());
    EXPECT_LT(rel_error(*got, logits), 1e-4) << "token " << t << " at " << ref.pos;
  }
  // One forward step per prompt token must advance the position by one each.
  EXPECT_EQ(s->decode_state->pos, prompt.size());

  // Greedy continuation of the reference (id 0 stops a bundle without tokenizer).
  std::vector<uint32_t> want;
  // Continues the reference greedily from the last prompt logits, for at most six tokens, stopping
  // before token 0.
  for (size_t n = 0; n < 6; ++n) {
    const uint32_t t = argmax(logits);
    if (t == 0) break;
    want.push_back(t);
    logits = ref.step(t);
  }
  // Runs the same prompt again from the engine's own state; the generated tokens must equal the
  // reference's greedy ones.
  auto g = s->generate(prompt, GenerateOptions{6});
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->tokens, want);
  // Generation must leave no decode state behind.
  EXPECT_FALSE(s->decode_state);
}

// Each value is a family id plus "+" variants parsed by spec_for.
INSTANTIATE_TEST_SUITE_P(
    Families, ForwardTest,
    ::testing::Values("qwen/qwen3-0.6b", "qwen/qwen3-1.7b+gqa+reuse", "qwen/qwen3.5-0.8b",
                      "bonsai/bonsai-27b+split", "lfm/lfm2-350m", "lfm/lfm2-8b-a1b",
                      "gemma/gemma-3-1b-it+window", "gemma/gemma-4-e2b-it", "gemma/gemma-3n-e2b-it",
                      "nanbeige/nanbeige4.2-3b+scalar", "openvla/openvla-7b+seed2"),
    [](const auto& info) {
      std::string n = info.param;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

}  // namespace
}  // namespace orvo
