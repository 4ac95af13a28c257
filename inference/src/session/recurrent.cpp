// The recurrent token mixers of one token: gated short convolution and
// Gated DeltaNet linear attention.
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

float silu(float x) { return x / (std::exp(-x) + 1.0f); }

}  // namespace

Result<std::vector<float>> Session::short_conv_mixer(const ShortConvOp& op, size_t layer,
                                                     std::span<const float> h,
                                                     DecodeState& state) const {
  const size_t H = config.hidden_size;
  const auto p = ORVO_TRY(wmm(op.in_proj, h, 3 * H, H, MatmulTimer::Mixer));
  // p holds B, C and x side by side, H values each.
  std::vector<float> bx(H);
  for (size_t j = 0; j < H; ++j) bx[j] = p[j] * p[2 * H + j];
  std::vector<float>* conv = state_entry(state.conv_state, layer);
  if (!conv) return fail(EngineError::shape("missing conv state"));
  auto y = ORVO_TRY(ops::short_conv_step(bx, op.kernel, *conv, H, op.kernel_size));
  for (size_t j = 0; j < H; ++j) y[j] = p[H + j] * y[j];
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

  const auto p = ORVO_TRY(wmm(op.in_proj_qkvz, h, 2 * (kd + vd), H, MatmulTimer::Mixer));
  // q, k and v go through the convolution together; z gates the output.
  std::vector<float> qkv(p.begin(), p.begin() + conv_dim);
  std::vector<float> z(p.begin() + conv_dim, p.begin() + conv_dim + vd);
  std::vector<float>* conv = state_entry(state.conv_state, layer);
  if (!conv) return fail(EngineError::shape("missing delta conv state"));
  auto c = ORVO_TRY(ops::short_conv_step(qkv, op.conv1d, *conv, conv_dim, op.kernel_size));
  for (float& v : c) v = silu(v);
  const std::span<const float> cs(c);
  const auto q = cs.subspan(0, kd), k = cs.subspan(kd, kd), v = cs.subspan(2 * kd, vd);

  const auto ba = ORVO_TRY(wmm(op.in_proj_ba, h, 2 * nv, H, MatmulTimer::Mixer));
  if (op.a_log.size() < nv || op.dt_bias.size() < nv)
    return fail(EngineError::shape("DeltaNet a_log/dt_bias shorter than n_v_heads"));
  std::vector<float> beta(nv), g(nv);
  for (size_t j = 0; j < nv; ++j) {
    beta[j] = 1.0f / (std::exp(-ba[j]) + 1.0f);
    const float t = ba[nv + j] + op.dt_bias[j];
    const float softplus = t > 20.0f ? t : std::log(std::exp(t) + 1.0f);
    g[j] = std::exp(softplus * -std::exp(op.a_log[j]));
  }
  if (nv != op.n_k_heads)
    return fail(EngineError::unsupported("DeltaNet GQA (n_v != n_k) not implemented"));
  std::vector<float>* rec = state_entry(state.delta_state, layer);
  if (!rec) return fail(EngineError::shape("missing delta recurrent state"));
  auto o = ORVO_TRY(ops::gated_delta_step(
      {q, k, v, g, beta, *rec, nv, op.head_k_dim, op.head_v_dim}));
  // Always the plain norm: the stored weight is not an offset from one.
  o = ORVO_TRY(ops::rms_norm(o, op.out_norm, 1e-6f));
  for (size_t j = 0; j < vd; ++j) o[j] = silu(z[j]) * o[j];
  return wmm(op.out_proj, o, H, vd, MatmulTimer::Mixer);
}

}  // namespace orvo
