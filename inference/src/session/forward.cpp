// The forward pass: T rows of ids through every layer, the one path of the
// single step, the batched prefill and generation. Every operation treats rows
// independently and the CPU products compute each row as a one-row product
// would, so T rows leave the same caches, position and logits as T steps.
#include <algorithm>
#include <cmath>
#include <utility>

#include "ops/norm.h"
#include "session/session.h"

namespace orvo {

namespace {

std::string num(size_t v) {
  return std::to_string(v);
}

}  // namespace

Result<std::vector<float>> Session::forward_rows(DecodeState& state,
                                                 std::span<const uint32_t> ids) const {
  const size_t H = config.hidden_size;
  if (H == 0) return fail(EngineError::shape("hidden_size is 0"));
  const size_t V = config.vocab_size;
  const size_t E = weights.embed.len();
  size_t vh = 0;
  if (V == 0 || __builtin_mul_overflow(V, H, &vh) || E < vh || E % H != 0) {
    return fail(EngineError::shape("embedding length " + num(E) +
                                   " not compatible with vocab=" + num(V) + " hidden=" + num(H)));
  }

  const size_t rows = ids.size();
  size_t total = 0;
  if (__builtin_mul_overflow(rows, H, &total)) return fail(EngineError::shape("prompt too long"));
  Scratch& sc = state.scratch;
  // The hidden rows, in the request's buffer (the four-stream models end in
  // a fresh one).
  std::span<float> x = Scratch::take(sc.x, total);
  std::vector<float> unembedded;
  for (size_t t = 0; t < rows; ++t) {
    const size_t id = ids[t] >= V ? ids[t] % V : ids[t];
    ORVO_CHECK(weights.embed.copy_row(id, H, x.subspan(t * H, H)));
  }
  if (embed_scale != 1.0f) {
    for (float& v : x) v *= embed_scale;
  }

  const auto ple = ORVO_TRY(compute_ple_inputs(ids, x));

  const bool with_streams = gemma3n_arch && weights.altup_projections.size() == 3 &&
                            weights.altup_unembed_projections.size() == 3;
  Streams streams;
  if (with_streams) streams = ORVO_TRY(gemma3n_expand_streams(x, H));

  for (size_t i = 0; i < weights.layers.size(); ++i) {
    const LayerWeights& layer = weights.layers[i];
    Streams preds;
    std::vector<float> laurel;
    // The normalised rows: the mixer's input, then the feed-forward block's.
    std::span<float> h;
    if (with_streams) {
      preds = ORVO_TRY(altup_predict(layer, streams, H));
      h = Scratch::take(sc.norm, preds[0].size());
      ORVO_CHECK(norm_into(norm_plus_one, preds[0], layer.attn_norm, h));
      laurel = ORVO_TRY(apply_laurel(layer, h, H));
    } else {
      h = Scratch::take(sc.norm, x.size());
      ORVO_CHECK(norm_into(norm_plus_one, x, layer.attn_norm, h));
    }

    // The mixer's rows: in the scratch for attention, held here otherwise.
    std::vector<float> held;
    std::span<const float> out;
    const auto* attn = std::get_if<AttentionOp>(&layer.op);
    if (attn) {
      out = ORVO_TRY(attention_rows(*attn, i, h, state));
    } else if (const auto* conv = std::get_if<ShortConvOp>(&layer.op)) {
      held = ORVO_TRY(short_conv_mixer(*conv, i, h, state));
      out = held;
    } else {
      held = ORVO_TRY(gated_delta_mixer(std::get<GatedDeltaNetOp>(layer.op), i, h, state));
      out = held;
    }

    if (attn && with_streams) {
      ORVO_CHECK(gemma3n_after_attn(streams, preds, laurel, out, i, ple));
      continue;
    }

    // Plain residual adds go to the pool: on the calling thread they would
    // leave every worker waiting.
    if (layer.attn_post_norm) {
      ORVO_CHECK(add_normed_residual(x, out, layer.attn_post_norm));
    } else {
      ORVO_CHECK(ops::residual_add_into(x, out));
    }
    ORVO_CHECK(norm_into(norm_plus_one, x, layer.ffn_norm, h));
    const auto f = ORVO_TRY(apply_ffn(layer, h, H, sc));
    if (layer.ffn_post_norm) {
      ORVO_CHECK(add_normed_residual(x, f, layer.ffn_post_norm));
    } else {
      ORVO_CHECK(ops::residual_add_into(x, f));
    }
    ORVO_CHECK(apply_ple(x, layer, i, ple, H));
    apply_layer_scalar(x, layer.layer_scalar);
  }

  if (with_streams) {
    unembedded = ORVO_TRY(gemma3n_unembed_streams(streams, H));
    x = unembedded;
  }
  state.pos += rows;

  // Only the last row needs the final norm and the output head.
  if (x.size() < H) return fail(EngineError::shape("hidden state shorter than one row"));
  return output_logits(std::span<const float>(x).last(H));
}

Result<std::vector<float>> Session::forward_step_with(DecodeState& state, uint32_t token) const {
  const uint32_t ids[1] = {token};
  return forward_rows(state, ids);
}

Result<std::vector<float>> Session::output_logits(std::span<const float> row) const {
  const size_t H = config.hidden_size;
  const auto x = ORVO_TRY(norm(norm_plus_one, row, weights.final_norm));
  const size_t L = weights.lm_head.len();
  if (L % H != 0) {
    return fail(EngineError::shape("lm_head len " + num(L) + " not divisible by hidden " + num(H)));
  }
  auto logits = ORVO_TRY(wmm(weights.lm_head, x, L / H, H, MatmulTimer::LmHead));
  if (logit_softcap && *logit_softcap > 0.0f && !logits.empty()) {
    const float c = *logit_softcap;
    for (float& l : logits) l = std::tanh(l / c) * c;
  }
  return logits;
}

void apply_layer_scalar(std::span<float> x, float s) {
  if (std::fabs(s + -1.0f) < 1e-8f) return;
  for (float& v : x) v *= s;
}

Result<std::vector<float>> Session::forward_step(uint32_t token) {
  return with_decode_state([&](DecodeState& state) { return forward_step_with(state, token); });
}

}  // namespace orvo
