// AltUp streams and Laurel blocks: the hidden state of a four-stream model
// is four vectors per token; only stream 0 goes through attention and the
// feed-forward block, the others follow by learned prediction and correction.
#include <algorithm>
#include <cmath>

#include "ops/norm.h"
#include "session/session.h"

namespace orvo {

namespace {

// Predict, correct and unembed refuse any stream count other than this.
constexpr size_t kStreams = 4;
// 1/sqrt(2) scales the sum of the attention residual and the Laurel output.
constexpr float kInvSqrt2 = 0.70710677f;

// Adds over the shorter of the two lengths, so entries past it in either span are left untouched.
void add_into(std::span<float> acc, std::span<const float> y) {
  const size_t n = std::min(acc.size(), y.size());
  for (size_t k = 0; k < n; ++k) acc[k] += y[k];
}

}  // namespace

// Rescales each row of hidden values in y so that its root mean square matches the same row of
// ref. For example, with hidden = 2, y row (3, 4) and ref row (1, 1): ms = 12.5, scale =
// 1/sqrt(12.5) ≈ 0.283, and the output (0.849, 1.131) has mean square 1.
Result<std::vector<float>> Session::match_token_magnitude(std::span<const float> y,
                                                          std::span<const float> ref,
                                                          size_t hidden) const {
  if (y.size() != ref.size() || hidden == 0 || y.size() % hidden != 0) {
    return fail(EngineError::shape("Gemma-3n magnitude match length mismatch"));
  }
  const float h = static_cast<float>(hidden);
  std::vector<float> out(y.begin(), y.end());
  for (size_t row = 0; row < y.size() / hidden; ++row) {
    const size_t base = row * hidden;
    float sy = 0.0f;
    float sr = 0.0f;
    for (size_t j = 0; j < hidden; ++j) {
      sy += y[base + j] * y[base + j];
      sr += ref[base + j] * ref[base + j];
    }
    // A NaN mean square also takes the floor.
    const float ms = sy / h;
    // The floor keeps an all-zero row of y from dividing by zero; the scale is then
    // sqrt(sr/h)/sqrt(1e-5).
    const float floored = ms >= 1e-5f ? ms : 1e-5f;
    const float scale = std::sqrt(sr / h) / std::sqrt(floored);
    for (size_t j = 0; j < hidden; ++j) out[base + j] *= scale;
  }
  return out;
}

Result<Session::Streams> Session::gemma3n_expand_streams(std::span<const float> x,
                                                         size_t hidden) const {
  Streams streams;
  streams.reserve(kStreams);
  // Stream 0 is x unchanged. Each projection adds one further stream, rescaled to x's per-token
  // magnitude, so the count is 1 plus the number of projections.
  streams.emplace_back(x.begin(), x.end());
  for (const MatWeight& proj : weights.altup_projections) {
    std::vector<float> p = ORVO_TRY(wmm(proj, x, hidden, hidden, MatmulTimer::Untimed));
    streams.push_back(ORVO_TRY(match_token_magnitude(p, x, hidden)));
  }
  return streams;
}

Result<std::vector<float>> Session::altup_modalities(const LayerAltUp& altup,
                                                     std::span<const float> s,
                                                     size_t hidden) const {
  if (altup.router_norm.size() != hidden) {
    return fail(EngineError::shape("Gemma-3n altup.router_norm dim mismatch"));
  }
  std::vector<float> n = ORVO_TRY(norm(norm_plus_one, s, altup.router_norm));
  // The router sees the normalised stream scaled by 1/H, not 1/sqrt(H).
  const float inv_h = 1.0f / static_cast<float>(hidden);
  for (float& v : n) v *= inv_h;
  // Gives kStreams router outputs per token, each squashed into (-1, 1) by tanh.
  std::vector<float> r = ORVO_TRY(wmm(altup.router, n, kStreams, hidden, MatmulTimer::Untimed));
  for (float& v : r) v = std::tanh(v);
  return r;
}

Result<Session::Streams> Session::altup_predict(const LayerWeights& layer, const Streams& streams,
                                                size_t hidden) const {
  if (!layer.altup) return fail(EngineError::format("Gemma-3n layer missing AltUp"));
  if (streams.size() != kStreams)
    return fail(EngineError::format("Gemma-3n predict expects 4 streams"));
  const LayerAltUp& altup = *layer.altup;
  // Integer division drops any partial trailing row of stream 0.
  const size_t rows = streams[0].size() / hidden;
  std::vector<float> m = ORVO_TRY(altup_modalities(altup, streams[0], hidden));
  // Maps the four router values to sixteen per token: a 4x4 block per token whose row i weights
  // the four streams for prediction i.
  std::vector<float> c =
      ORVO_TRY(wmm(altup.prediction_coefs, m, kStreams * kStreams, kStreams, MatmulTimer::Untimed));
  for (const auto& s : streams) {
    if (s.size() < rows * hidden)
      return fail(EngineError::shape("Gemma-3n stream length mismatch"));
  }
  if (c.size() < rows * kStreams * kStreams) {
    return fail(EngineError::shape("Gemma-3n prediction coefs length mismatch"));
  }

  Streams preds(kStreams, std::vector<float>(rows * hidden, 0.0f));
  for (size_t t = 0; t < rows; ++t) {
    const float* ct = c.data() + t * kStreams * kStreams;
    const size_t base = t * hidden;
    for (size_t i = 0; i < kStreams; ++i) {
      const float* w = ct + kStreams * i;
      const float* si = streams[i].data() + base;
      float* out = preds[i].data() + base;
      for (size_t j = 0; j < hidden; ++j) {
        // pred_i = s_i + sum over j of w[j] * s_j. For example, a row w = (0.5, 0, 0, 0) gives s_i
        // + 0.5 * s_0.
        out[j] = si[j] + w[0] * streams[0][base + j] + w[1] * streams[1][base + j] +
                 w[2] * streams[2][base + j] + w[3] * streams[3][base + j];
      }
    }
  }
  return preds;
}

Result<std::vector<float>> Session::apply_laurel(const LayerWeights& layer,
                                                 std::span<const float> h, size_t hidden) const {
  if (!layer.laurel) return fail(EngineError::format("Gemma-3n layer missing Laurel"));
  const LayerLaurel& l = *layer.laurel;
  // A low-rank path, hidden to rank and back to hidden, timed together with the feed-forward
  // block.
  std::vector<float> a = ORVO_TRY(wmm(l.left, h, l.rank, hidden, MatmulTimer::Ffn));
  std::vector<float> b = ORVO_TRY(wmm(l.right, a, hidden, l.rank, MatmulTimer::Ffn));
  std::vector<float> n = ORVO_TRY(norm(norm_plus_one, b, l.post_norm));
  std::vector<float> out(h.begin(), h.end());
  // The output is h plus the normalised low-rank output, over the shorter of the two lengths.
  add_into(out, n);
  return out;
}

Result<void> Session::gemma3n_after_attn(Streams& streams, const Streams& preds,
                                         std::span<const float> laurel, std::span<const float> o,
                                         size_t i,
                                         const std::optional<std::vector<float>>& inputs) const {
  const size_t hidden = config.hidden_size;
  if (i >= weights.layers.size())
    return fail(EngineError::shape("Gemma-3n layer index out of range"));
  if (preds.size() != kStreams || streams.size() != kStreams) {
    return fail(EngineError::format("Gemma-3n predict expects 4 streams"));
  }
  const LayerWeights& layer = weights.layers[i];

  // Starts from the predicted stream 0, not from the current streams[0].
  std::vector<float> a = preds[0];
  ORVO_CHECK(add_normed_residual(a, o, layer.attn_post_norm));
  if (laurel.size() < a.size()) return fail(EngineError::shape("Gemma-3n laurel length mismatch"));
  std::vector<float> al(a.size());
  // Averages the attention residual with the Laurel output, scaled by 1/sqrt(2) instead of 1/2.
  for (size_t k = 0; k < a.size(); ++k) al[k] = (a[k] + laurel[k]) * kInvSqrt2;

  std::vector<float> normed = ORVO_TRY(norm(norm_plus_one, al, layer.ffn_norm));
  std::vector<float> f = ORVO_TRY(apply_ffn(layer, normed, hidden));
  ORVO_CHECK(add_normed_residual(al, f, layer.ffn_post_norm));

  Streams corrected = ORVO_TRY(altup_correct(layer, preds, al, hidden));
  // streams is written only here, after every earlier step has succeeded, so an earlier failure
  // leaves the caller's streams unchanged.
  for (size_t j = 0; j < kStreams; ++j) streams[j] = std::move(corrected[j]);

  // The per-layer embedding feeds the secondary streams from a scaled copy of
  // the active one; stream 0 itself stays unscaled.
  std::vector<float> active = streams[0];
  ORVO_CHECK(scale_altup_active(layer, active, hidden));
  std::optional<std::vector<float>> d = ORVO_TRY(ple_delta(active, layer, i, inputs, hidden));
  if (d) {
    // Only streams 1 to 3 receive the delta. When ple_delta yields no value, they stay as
    // corrected.
    for (size_t j = 1; j < kStreams; ++j) add_into(streams[j], *d);
  }
  return {};
}

Result<Session::Streams> Session::altup_correct(const LayerWeights& layer, const Streams& preds,
                                                std::span<const float> actual,
                                                size_t hidden) const {
  if (!layer.altup) return fail(EngineError::format("Gemma-3n layer missing AltUp"));
  const LayerAltUp& altup = *layer.altup;
  // The router input here is the actual stream 0 output, not the prediction.
  const size_t rows = actual.size() / hidden;
  std::vector<float> m = ORVO_TRY(altup_modalities(altup, actual, hidden));
  std::vector<float> c =
      ORVO_TRY(wmm(altup.correction_coefs, m, kStreams, kStreams, MatmulTimer::Untimed));
  // The +1 means a zero router output still applies the full innovation. For example, with ci = 1
  // every stream becomes pred_i + (actual - pred_0), so stream 0 becomes actual itself.
  for (float& v : c) v += 1.0f;
  if (preds.size() != kStreams)
    return fail(EngineError::format("Gemma-3n predict expects 4 streams"));
  for (const auto& p : preds) {
    if (p.size() < rows * hidden)
      return fail(EngineError::shape("Gemma-3n stream length mismatch"));
  }
  if (c.size() < rows * kStreams) {
    return fail(EngineError::shape("Gemma-3n correction coefs length mismatch"));
  }

  Streams out(preds.begin(), preds.end());
  for (size_t i = 0; i < kStreams; ++i) {
    float* dst = out[i].data();
    for (size_t t = 0; t < rows; ++t) {
      // The coefficients are laid out as kStreams per token, indexed by token then stream.
      const float ci = c[kStreams * t + i];
      const size_t base = t * hidden;
      for (size_t l = 0; l < hidden; ++l) {
        dst[base + l] = (actual[base + l] - preds[0][base + l]) * ci + dst[base + l];
      }
    }
  }
  return out;
}

Result<void> Session::scale_altup_active(const LayerWeights& layer, std::span<float> v,
                                         size_t hidden) const {
  // Layers without AltUp are left unscaled, and this counts as success.
  if (!layer.altup) return {};
  const std::vector<float>& s = layer.altup->correct_output_scale;
  // A one-element scale is applied to every value, without any check against hidden.
  if (s.size() == 1) {
    for (float& x : v) x *= s[0];
    return {};
  }
  if (s.size() != hidden) {
    return fail(EngineError::shape("altup.correct_output_scale len " + std::to_string(s.size()) +
                                   " != hidden " + std::to_string(hidden)));
  }
  // Scales whole rows only; a trailing partial row is left unscaled, and hidden = 0 skips the
  // loop.
  for (size_t base = 0; hidden != 0 && base + hidden <= v.size(); base += hidden) {
    for (size_t j = 0; j < hidden; ++j) v[base + j] *= s[j];
  }
  return {};
}

Result<std::vector<float>> Session::gemma3n_unembed_streams(const Streams& streams,
                                                            size_t hidden) const {
  if (streams.size() != kStreams) {
    return fail(EngineError::format("Gemma-3n unembed expects 4 AltUp streams"));
  }
  std::vector<float> acc = streams[0];
  // Uses at most three projections, one for each secondary stream. Extra projections are ignored
  // and fewer give fewer terms.
  const size_t n = std::min(weights.altup_unembed_projections.size(), kStreams - 1);
  for (size_t k = 0; k < n; ++k) {
    std::vector<float> p = ORVO_TRY(wmm(weights.altup_unembed_projections[k], streams[k + 1],
                                        hidden, hidden, MatmulTimer::Untimed));
    std::vector<float> y = ORVO_TRY(match_token_magnitude(p, streams[0], hidden));
    add_into(acc, y);
  }
  // The fixed 0.25 equals 1/kStreams, however many projections were added.
  for (float& v : acc) v *= 0.25f;
  return acc;
}

}  // namespace orvo
