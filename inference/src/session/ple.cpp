// Per-layer embeddings: one short input per token and layer, built once per
// forward pass and folded back into each layer's residual.
#include <algorithm>
#include <cmath>

#include "ops/norm.h"
#include "session/session.h"

namespace orvo {

namespace {

// 1/sqrt(2) as a 32-bit float.
constexpr float kInvSqrt2 = 0.70710677f;

}  // namespace

// Returns an empty optional when the model has no per-layer embeddings. Otherwise it builds a rows
// × (dim·layers) matrix from a projection of `x`, scaled by 1/sqrt(hidden) and RMS-normed. Each
// row's table entry, scaled by sqrt(dim), is added to it and the sum is scaled by 1/sqrt(2). For
// example, dim 4 and 2 layers give width 8.
Result<std::optional<std::vector<float>>> Session::compute_ple_inputs(
    std::span<const uint32_t> ids, std::span<const float> x) const {
  if (!weights.ple) return std::optional<std::vector<float>>{};
  const PleModel& ple = *weights.ple;
  const size_t hidden = config.hidden_size;
  const size_t rows = ids.size();
  // The division form rejects a too-long `ids` before `rows * hidden` is computed, so that product
  // cannot overflow; with `hidden` 0, only an empty `x` passes.
  if (hidden != 0 && rows > x.size() / hidden) {
    return fail(EngineError::shape("PLE embed sequence length mismatch"));
  }
  if (x.size() != rows * hidden)
    return fail(EngineError::shape("PLE embed sequence length mismatch"));

  const size_t dim = ple.dim;
  const size_t layers = weights.layers.size();
  const size_t width = dim * layers;
  const size_t table_len = ple.embed ? ple.embed->size() : 0;
  // A zero width or a table shorter than one width gives 0 here and fails, which also keeps the
  // modulo below from dividing by zero.
  const size_t vocab_ple = width == 0 ? 0 : table_len / width;
  if (vocab_ple == 0) return fail(EngineError::shape("PLE embed vocab is 0"));

  // Projection part first: one product over every token and layer at once.
  std::vector<float> p = ORVO_TRY(wmm(ple.proj, x, width, hidden, MatmulTimer::Untimed));
  const float inv_sqrt_h = 1.0f / std::sqrt(static_cast<float>(hidden));
  for (float& v : p) v *= inv_sqrt_h;
  // Always the plain form: the projection norm weights are not offsets from one.
  p = ORVO_TRY(ops::rms_norm(p, ple.proj_norm, 1e-6f));

  const float table_scale = std::sqrt(static_cast<float>(dim));
  const float* table = ple.embed->data();
  for (size_t t = 0; t < rows; ++t) {
    size_t id = ids[t];
    // Out-of-range ids wrap instead of failing: with 100 table rows, id 250 reads row 50.
    if (id >= vocab_ple) id %= vocab_ple;
    const float* e = table + id * width;
    float* out = p.data() + t * width;
    // (projection + scaled table) · 1/sqrt(2), the two parts weighted equally.
    for (size_t j = 0; j < width; ++j) out[j] = (out[j] + e[j] * table_scale) * kInvSqrt2;
  }
  return std::optional<std::vector<float>>(std::move(p));
}

// Gates `x` down to `dim`, multiplies the GELU of the gate by this layer's slice of the inputs,
// then projects back to `hidden` and applies the post norm. Returns an empty optional when the
// inputs, this layer's weights or the model-wide weights are absent.
Result<std::optional<std::vector<float>>> Session::ple_delta(
    std::span<const float> x, const LayerWeights& layer, size_t i,
    const std::optional<std::vector<float>>& inputs, size_t hidden) const {
  if (!inputs || !layer.ple || !weights.ple) return std::optional<std::vector<float>>{};
  const LayerPle& lp = *layer.ple;
  const size_t dim = weights.ple->dim;
  const size_t width = dim * weights.layers.size();
  const size_t rows = hidden == 0 ? 0 : x.size() / hidden;
  // A damaged caller must not make us read past the per-layer inputs.
  if (i >= weights.layers.size() || rows > inputs->size() / std::max<size_t>(width, 1)) {
    return fail(EngineError::shape("PLE inputs length mismatch"));
  }

  std::vector<float> g = ORVO_TRY(wmm(lp.gate, x, dim, hidden, MatmulTimer::Ffn));
  std::vector<float> m(rows * dim);
  const float* in = inputs->data();
  for (size_t t = 0; t < rows; ++t) {
    // Token t, layer i starts at t·width + i·dim: with width 8 and dim 4, token 1 and layer 1
    // start at 12.
    const float* slice = in + t * width + i * dim;
    for (size_t j = 0; j < dim; ++j)
      m[t * dim + j] = ops::gelu_pytorch_tanh(g[t * dim + j]) * slice[j];
  }
  std::vector<float> d = ORVO_TRY(wmm(lp.proj, m, hidden, dim, MatmulTimer::Ffn));
  d = ORVO_TRY(norm(norm_plus_one, d, lp.post_norm));
  return std::optional<std::vector<float>>(std::move(d));
}

Result<void> Session::apply_ple(std::span<float> x, const LayerWeights& layer, size_t i,
                                const std::optional<std::vector<float>>& inputs,
                                size_t hidden) const {
  std::optional<std::vector<float>> d = ORVO_TRY(ple_delta(x, layer, i, inputs, hidden));
  if (!d) return {};
  // Adds only over the length both share, so a longer `x` keeps its tail unchanged.
  const size_t n = std::min(x.size(), d->size());
  for (size_t k = 0; k < n; ++k) x[k] = (*d)[k] + x[k];
  return {};
}

}  // namespace orvo
