// The recurrent token mixers: gated short convolution and Gated DeltaNet
// linear attention. The products take every row at once; the recurrence steps
// row by row through the layer's state.
#include <cmath>
#include <string>

#include "ops/norm.h"
#include "ops/recurrent.h"
#include "session/session.h"

namespace orvo {

namespace {

// The layer's entry of a per-layer state list, or null when it is absent.
std::vector<float>* state_entry(std::vector<std::optional<std::vector<float>>>& list,
                                size_t layer) {
  if (layer >= list.size() || !list[layer]) return nullptr;
  return &*list[layer];
}

float silu(float x) {
  return x / (std::exp(-x) + 1.0f);
}

}  // namespace

Result<std::vector<float>> Session::short_conv_mixer(const ShortConvOp& op, size_t layer,
                                                     std::span<const float> h,
                                                     DecodeState& state) const {
  const size_t H = config.hidden_size;
  const auto p = ORVO_TRY(wmm(op.in_proj, h, 3 * H, H, MatmulTimer::Mixer));
  const size_t rows = H == 0 ? 0 : p.size() / (3 * H);
  std::vector<float>* conv = state_entry(state.conv_state, layer);
  if (!conv) return fail(EngineError::shape("missing conv state"));
  std::vector<float> y(rows * H);
  std::vector<float> bx(H);
  for (size_t t = 0; t < rows; ++t) {
    // Each row of p holds B, C and x side by side, H values each.
    const float* pr = p.data() + t * 3 * H;
    for (size_t j = 0; j < H; ++j) bx[j] = pr[j] * pr[2 * H + j];
    const auto yr = ORVO_TRY(ops::short_conv_step(bx, op.kernel, *conv, H, op.kernel_size));
    float* out = y.data() + t * H;
    for (size_t j = 0; j < H; ++j) out[j] = pr[H + j] * yr[j];
  }
  return wmm(op.out_proj, y, H, H, MatmulTimer::Mixer);
}

Result<std::vector<float>> Session::gated_delta_mixer(const GatedDeltaNetOp& op, size_t layer,
                                                      std::span<const float> h,
                                                      DecodeState& state) const {
  const size_t H = config.hidden_size;
  const size_t nv = op.n_v_heads;
  const size_t kd = op.n_k_heads * op.head_k_dim;
  const size_t vd = nv * op.head_v_dim;
  const size_t conv_dim = 2 * kd + vd;

  const size_t qkvz = 2 * (kd + vd);
  const auto p = ORVO_TRY(wmm(op.in_proj_qkvz, h, qkvz, H, MatmulTimer::Mixer));
  const size_t rows = qkvz == 0 ? 0 : p.size() / qkvz;
  std::vector<float>* conv = state_entry(state.conv_state, layer);
  if (!conv) return fail(EngineError::shape("missing delta conv state"));

  // Checked as a single step checks them: after the first row's convolution.
  std::vector<float> ba;
  std::vector<float>* rec = nullptr;
  std::vector<float> o(rows * vd);
  std::vector<float> beta(nv), g(nv);
  for (size_t t = 0; t < rows; ++t) {
    const float* pr = p.data() + t * qkvz;
    // q, k and v go through the convolution together; z gates the output.
    const std::span<const float> qkv(pr, conv_dim);
    const std::span<const float> z(pr + conv_dim, vd);
    auto c = ORVO_TRY(ops::short_conv_step(qkv, op.conv1d, *conv, conv_dim, op.kernel_size));
    for (float& v : c) v = silu(v);
    const std::span<const float> cs(c);
    const auto q = cs.subspan(0, kd), k = cs.subspan(kd, kd), v = cs.subspan(2 * kd, vd);

    if (t == 0) {
      ba = ORVO_TRY(wmm(op.in_proj_ba, h, 2 * nv, H, MatmulTimer::Mixer));
      if (op.a_log.size() < nv || op.dt_bias.size() < nv)
        return fail(EngineError::shape("DeltaNet a_log/dt_bias shorter than n_v_heads"));
      if (nv != op.n_k_heads)
        return fail(EngineError::unsupported("DeltaNet GQA (n_v != n_k) not implemented"));
      rec = state_entry(state.delta_state, layer);
      if (!rec) return fail(EngineError::shape("missing delta recurrent state"));
      if (ba.size() / rows != 2 * nv)
        return fail(EngineError::shape("DeltaNet ba length mismatch"));
    }
    const float* bar = ba.data() + t * 2 * nv;
    for (size_t j = 0; j < nv; ++j) {
      beta[j] = 1.0f / (std::exp(-bar[j]) + 1.0f);
      const float u = bar[nv + j] + op.dt_bias[j];
      const float softplus = u > 20.0f ? u : std::log(std::exp(u) + 1.0f);
      g[j] = std::exp(softplus * -std::exp(op.a_log[j]));
    }
    auto orow =
        ORVO_TRY(ops::gated_delta_step({q, k, v, g, beta, *rec, nv, op.head_k_dim, op.head_v_dim}));
    // Always the plain norm: the stored weight is not an offset from one.
    orow = ORVO_TRY(ops::rms_norm(orow, op.out_norm, 1e-6f));
    float* out = o.data() + t * vd;
    for (size_t j = 0; j < vd && j < orow.size(); ++j) out[j] = silu(z[j]) * orow[j];
  }
  return wmm(op.out_proj, o, H, vd, MatmulTimer::Mixer);
}

}  // namespace orvo
