// Feed-forward blocks: gated dense (with the optional sparsity cut) and
// mixture of experts.
#include <algorithm>
#include <cmath>

#include "ops/moe.h"
#include "ops/norm.h"
#include "session/session.h"

namespace orvo {

// This allocating form sizes the output to match the gate and returns any error from
// gaussian_topk_into.
Result<std::vector<float>> gaussian_topk(std::span<const float> gate, size_t width,
                                         float sparsity) {
  std::vector<float> out(gate.size());
  ORVO_CHECK(gaussian_topk_into(gate, width, sparsity, out));
  return out;
}

// Each width-wide row keeps only values above cut = mean + k * population standard deviation,
// shifted down by cut, and all others become zero. An empty gate passes the divisibility check and
// writes nothing.
Result<void> gaussian_topk_into(std::span<const float> gate, size_t width, float sparsity,
                                std::span<float> out) {
  if (width == 0 || gate.size() % width != 0)
    return fail(EngineError::shape("gaussian_topk: gate len not divisible by intermediate_size"));
  if (out.size() != gate.size())
    return fail(EngineError::shape("gaussian_topk out length mismatch"));
  constexpr float kZ95 = 1.6448538f;  // 0.95 quantile of the standard normal
  // A sparsity within 0.02 of 0.95 uses the quantile itself. Any other value scales it by
  // sparsity/0.95, clamped to [0, 4]: 0.5 gives about 0.866, 5.0 is capped at 4 * 1.6448538 ≈
  // 6.579, and a negative sparsity gives k = 0, so the cut is the row mean.
  const float k = std::fabs(sparsity + -0.95f) < 0.02f
                      ? kZ95
                      : std::min(std::max(sparsity / 0.95f, 0.0f), 4.0f) * kZ95;
  const float wf = static_cast<float>(width);
  for (size_t r = 0; r < gate.size() / width; ++r) {
    const float* row = gate.data() + r * width;
    float* dst = out.data() + r * width;
    float sum = 0.0f;
    for (size_t i = 0; i < width; ++i) sum = sum + row[i];
    const float mean = sum / wf;
    float sq = 0.0f;
    for (size_t i = 0; i < width; ++i) {
      const float dv = row[i] - mean;
      sq = sq + dv * dv;
    }
    // The variance divides by width, not width-1. A flat row has a deviation of zero, so the cut
    // equals every value and the whole row becomes zero.
    const float cut = mean + std::sqrt(sq / wf) * k;
    for (size_t i = 0; i < width; ++i) {
      const float v = row[i] - cut;
      dst[i] = v > 0.0f ? v : 0.0f;
    }
  }
  return {};
}

// Uses a local Scratch and copies the result out, because the returned span views that Scratch's
// buffers, which end with this call.
Result<std::vector<float>> Session::apply_ffn(const LayerWeights& layer, std::span<const float> x,
                                              size_t hidden) const {
  Scratch scratch;
  const std::span<const float> out = ORVO_TRY(apply_ffn(layer, x, hidden, scratch));
  return std::vector<float>(out.begin(), out.end());
}

// The returned span views a buffer taken from sc, so sc must outlive any use of it. Dense layers
// run the whole batch through matrix calls. Mixture-of-experts layers route each row separately.
Result<std::span<const float>> Session::apply_ffn(const LayerWeights& layer,
                                                  std::span<const float> x, size_t hidden,
                                                  Scratch& sc) const {
  const size_t H = hidden;
  if (const auto* dense = std::get_if<DenseFfn>(&layer.ffn)) {
    const size_t g_len = dense->gate.len();
    if (H == 0 || g_len % H != 0)
      return fail(EngineError::shape("dense gate len not divisible by hidden"));
    // The intermediate width comes from the gate length: H=6 with 60 gate values gives inter=10.
    // The up matrix must match the gate's length and the down matrix must match the up's length.
    const size_t inter = g_len / H;
    if (inter == 0 || dense->up.len() != g_len || dense->down.len() != dense->up.len())
      return fail(EngineError::shape("dense FFN weight shape mismatch"));
    // Gate and up share their input: one pool batch for both.
    const size_t rows = x.size() / H;
    const MatWeight* ws[2] = {&dense->gate, &dense->up};
    const size_t outs[2] = {inter, inter};
    const std::span<float> g = Scratch::take(sc.gate, rows * inter);
    const std::span<float> u = Scratch::take(sc.up, rows * inter);
    const std::span<float> ys[2] = {g, u};
    // Gate and up are filled into g and u by one call, inter outputs per row.
    ORVO_CHECK(wmm_shared_into(ws, x, outs, H, MatmulTimer::Ffn, ys));
    std::span<const float> gate = g;
    // The cut runs only for positive sparsity, in its own buffer, and it replaces the gate input
    // to the activation while u stays unchanged.
    if (layer.activation_sparsity > 0.0f) {
      const std::span<float> cut = Scratch::take(sc.cut, g.size());
      ORVO_CHECK(gaussian_topk_into(g, inter, layer.activation_sparsity, cut));
      gate = cut;
    }
    const std::span<float> a = Scratch::take(sc.act, gate.size());
    // use_gelu chooses between the two gated activations; the tests expect GEGLU when it is set
    // and SwiGLU otherwise.
    ORVO_CHECK(ops::gated_activation_into(use_gelu, gate, u, a));
    const std::span<float> y = Scratch::take(sc.out, rows * H);
    // Projects each row's inter activations back to H outputs.
    ORVO_CHECK(wmm_into(dense->down, a, H, inter, MatmulTimer::Ffn, y));
    return std::span<const float>(y);
  }

  // Experts route each row on its own.
  const auto& moe = std::get<MoeFfn>(layer.ffn);
  const size_t E = moe.experts.size();
  // Router logits for every row come from one matrix call, E per row.
  const auto logits = ORVO_TRY(wmm(moe.router, x, E, H, MatmulTimer::Ffn));
  // A zero hidden size gives zero rows, which takes the single-row path below.
  const size_t rows = H == 0 ? 0 : x.size() / H;
  // The length check applies only to batches; a single row passes its logits to moe_row unchanged.
  if (rows > 1 && logits.size() / rows != E)
    return fail(EngineError::shape("router logits length mismatch"));
  if (rows <= 1) {
    const auto y = ORVO_TRY(moe_row(moe, x, logits, H));
    const std::span<float> out = Scratch::take(sc.out, y.size());
    std::copy(y.begin(), y.end(), out.begin());
    return std::span<const float>(out);
  }
  const std::span<float> out = Scratch::take(sc.out, rows * H);
  // The output is zeroed first, so an expert output shorter than H leaves zeros in the rest of its
  // row.
  std::fill(out.begin(), out.end(), 0.0f);
  for (size_t t = 0; t < rows; ++t) {
    const auto y = ORVO_TRY(
        moe_row(moe, x.subspan(t * H, H), std::span<const float>(logits).subspan(t * E, E), H));
    std::copy_n(y.begin(), std::min(H, y.size()), out.begin() + static_cast<std::ptrdiff_t>(t * H));
  }
  return std::span<const float>(out);
}

// Routes one row. moe_topk_route picks expert indices and weights, each chosen expert runs gate
// and up, then SwiGLU, then down, and its output is added in scaled by its weight.
Result<std::vector<float>> Session::moe_row(const MoeFfn& moe, std::span<const float> x,
                                            std::span<const float> logits, size_t hidden) const {
  const size_t H = hidden;
  const auto [indices, weights] =
      ORVO_TRY(ops::moe_topk_route(logits, moe.top_k, moe.sigmoid_router));
  std::vector<float> out(H, 0.0f);
  // Pairs indices and weights only up to the shorter of the two lists.
  const size_t n = std::min(indices.size(), weights.size());
  for (size_t s = 0; s < n; ++s) {
    const ExpertWeights& ex = moe.experts[indices[s]];
    const float w = weights[s];
    const size_t g_len = ex.gate.len();
    // The width of each expert is derived only once that expert is selected, so a malformed expert
    // that is never routed to causes no error.
    if (H == 0 || g_len % H != 0)
      return fail(EngineError::shape("expert gate len not divisible by hidden"));
    const size_t ie = g_len / H;
    const auto g = ORVO_TRY(wmm(ex.gate, x, ie, H, MatmulTimer::Ffn));
    const auto u = ORVO_TRY(wmm(ex.up, x, ie, H, MatmulTimer::Ffn));
    // Experts are SwiGLU whatever the dense activation is.
    const auto a = ORVO_TRY(ops::swiglu(g, u));
    const auto y = ORVO_TRY(wmm(ex.down, a, H, ie, MatmulTimer::Ffn));
    const size_t m = std::min(H, y.size());
    for (size_t j = 0; j < m; ++j) out[j] = out[j] + y[j] * w;
  }
  return out;
}

}  // namespace orvo
