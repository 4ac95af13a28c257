// Batched prefill: the whole prompt as T rows per layer. Every operation
// treats rows independently and the CPU products compute each row as a
// one-row product would, so caches, position and logits match T single steps.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "ops/attention.h"
#include "ops/rope.h"
#include "parallel.h"
#include "session/session.h"

namespace orvo {

namespace {

bool mul_ok(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// head_dim * factor, truncated toward zero; negative or NaN gives 0, too large
// the largest value.
size_t rotary_width(size_t head_dim, float factor) {
  const float r = static_cast<float>(head_dim) * factor;
  if (!(r > 0.0f)) return 0;
  if (r >= 18446744073709551616.0f) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(r);
}

Result<std::vector<float>> prefill_rows(const Session& s, DecodeState& state,
                                        std::span<const uint32_t> ids) {
  const ModelConfig& cfg = s.config;
  const ModelWeights& w = s.weights;
  const size_t hidden = cfg.hidden_size;
  if (hidden == 0) return fail(EngineError::shape("hidden_size is 0"));

  const size_t embed_len = w.embed.len();
  const size_t vocab = cfg.vocab_size;
  size_t table = 0;
  if (vocab == 0 || !mul_ok(vocab, hidden, table) || embed_len < table || embed_len % hidden != 0) {
    return fail(EngineError::shape("embedding length " + std::to_string(embed_len) +
                                   " not compatible with vocab=" + std::to_string(vocab) +
                                   " hidden=" + std::to_string(hidden)));
  }

  const size_t rows = ids.size();
  size_t total = 0;
  if (!mul_ok(rows, hidden, total)) return fail(EngineError::shape("prompt too long"));
  std::vector<float> x(total);
  const float* embed = w.embed.values().data();
  for (size_t t = 0; t < rows; ++t) {
    const size_t id = ids[t] >= vocab ? ids[t] % vocab : ids[t];
    std::copy_n(embed + id * hidden, hidden, x.data() + t * hidden);
  }
  if (s.embed_scale != 1.0f) {
    for (float& v : x) v *= s.embed_scale;
  }

  const std::optional<std::vector<float>> ple = ORVO_TRY(s.compute_ple_inputs(ids, x));
  const bool four_streams =
      s.gemma3n_arch && w.altup_projections.size() == 3 && w.altup_unembed_projections.size() == 3;
  Session::Streams streams;
  if (four_streams) streams = ORVO_TRY(s.gemma3n_expand_streams(x, hidden));

  for (size_t i = 0; i < w.layers.size(); ++i) {
    const LayerWeights& layer = w.layers[i];
    const auto* op = std::get_if<AttentionOp>(&layer.op);
    // Recurrent mixers and expert blocks work one token at a time.
    if (op == nullptr || !std::holds_alternative<DenseFfn>(layer.ffn)) {
      return fail(EngineError::unsupported(
          "batched prefill needs attention mixers and dense feed-forward blocks (layer " +
          std::to_string(i) + ")"));
    }
    if (four_streams) {
      Session::Streams preds = ORVO_TRY(s.altup_predict(layer, streams, hidden));
      std::vector<float> h = ORVO_TRY(s.norm(s.norm_plus_one, preds[0], layer.attn_norm));
      std::vector<float> laurel = ORVO_TRY(s.apply_laurel(layer, h, hidden));
      std::vector<float> o = ORVO_TRY(s.attention_seq(*op, i, h, rows, state));
      ORVO_CHECK(s.gemma3n_after_attn(streams, preds, laurel, o, i, ple));
      continue;
    }
    std::vector<float> h = ORVO_TRY(s.norm(s.norm_plus_one, x, layer.attn_norm));
    std::vector<float> o = ORVO_TRY(s.attention_seq(*op, i, h, rows, state));
    ORVO_CHECK(s.add_normed_residual(x, o, layer.attn_post_norm));
    std::vector<float> fin = ORVO_TRY(s.norm(s.norm_plus_one, x, layer.ffn_norm));
    std::vector<float> f = ORVO_TRY(s.apply_ffn(layer, fin, hidden));
    ORVO_CHECK(s.add_normed_residual(x, f, layer.ffn_post_norm));
    ORVO_CHECK(s.apply_ple(x, layer, i, ple, hidden));
    apply_layer_scalar(x, layer.layer_scalar);
  }
  if (four_streams) x = ORVO_TRY(s.gemma3n_unembed_streams(streams, hidden));

  state.pos += rows;

  // Only the last row needs the final norm and the output head.
  if (x.size() < hidden) return fail(EngineError::shape("hidden state shorter than one row"));
  std::span<const float> last = std::span<const float>(x).last(hidden);
  return s.output_logits(last);
}

}  // namespace

Result<std::vector<float>> Session::prefill_batched(std::span<const uint32_t> ids) {
  return with_decode_state([&](DecodeState& state) { return prefill_rows(*this, state, ids); });
}

Result<std::vector<float>> Session::attention_seq(const AttentionOp& op, size_t layer,
                                                  std::span<const float> h, size_t rows,
                                                  DecodeState& state) const {
  const size_t hidden = config.hidden_size;
  const size_t heads = config.num_attention_heads;
  const size_t n_kv = config.num_kv_heads;

  const size_t q_len = op.q_proj.len();
  if (hidden == 0 || q_len % hidden != 0) {
    return fail(EngineError::shape("attn q proj weight not divisible by hidden_size"));
  }
  const size_t q_out = q_len / hidden;
  const size_t q_dim = op.q_gate ? q_out / 2 : q_out;
  if (heads == 0 || q_dim % heads != 0) {
    return fail(EngineError::shape("q_dim not divisible by num_attention_heads"));
  }
  const size_t hd = q_dim / heads;
  if (op.o_proj.len() != q_dim * hidden) {
    return fail(EngineError::shape("attn output proj weight shape mismatch (wo_len=" +
                                   std::to_string(op.o_proj.len()) + " hidden=" +
                                   std::to_string(hidden) + " q_dim=" + std::to_string(q_dim) + ")"));
  }

  std::vector<float> qf = ORVO_TRY(wmm(op.q_proj, h, q_out, hidden, MatmulTimer::Mixer));
  std::vector<float> q;
  std::vector<float> gate;
  if (op.q_gate) {
    auto split = ORVO_TRY(split_interleaved_q_gate(qf, rows, heads, hd));
    q = std::move(split.first);
    gate = std::move(split.second);
  } else {
    q = std::move(qf);
  }
  if (op.q_norm) {
    if (op.q_norm->size() != hd) {
      return fail(EngineError::shape("q_norm len " + std::to_string(op.q_norm->size()) +
                                     " != head_dim " + std::to_string(hd)));
    }
    q = ORVO_TRY(norm(norm_plus_one, q, *op.q_norm));
  }
  const RopeParams rope = rope_params(op.attn_kind);
  const size_t start = state.pos;
  ORVO_CHECK(apply_rope_seq(q, rows, q_dim, hd, rope.theta, rope.factor, start, rope.mode));

  if (layer >= state.k_cache.size() || layer >= state.v_cache.size()) {
    return fail(EngineError::shape("decode state has no cache for layer " + std::to_string(layer)));
  }
  size_t src = layer;
  if (!op.k_proj || !op.v_proj) {
    const std::optional<size_t> producer = state.kv_source.get(op.attn_kind);
    if (!producer) {
      return fail(EngineError::format("KV-consumer layer " + std::to_string(layer) +
                                      " has no producer of kind " + attn_kind_name(op.attn_kind)));
    }
    src = *producer;
    if (src >= state.k_cache.size() || src >= state.v_cache.size()) {
      return fail(EngineError::shape("KV source layer out of range"));
    }
  } else {
    const size_t k_len = op.k_proj->len();
    const size_t v_len = op.v_proj->len();
    if (k_len % hidden != 0 || v_len % hidden != 0) {
      return fail(EngineError::shape("attn kv proj weight not divisible by hidden_size"));
    }
    const size_t k_out = k_len / hidden;
    const size_t v_out = v_len / hidden;
    const size_t kv_dim = hd * n_kv;
    if (k_out != kv_dim || v_out != kv_dim) {
      return fail(EngineError::shape("kv dims " + std::to_string(k_out) + "/" +
                                     std::to_string(v_out) + " != n_kv*head_dim " +
                                     std::to_string(kv_dim)));
    }
    std::vector<float> k = ORVO_TRY(wmm(*op.k_proj, h, k_out, hidden, MatmulTimer::Mixer));
    std::vector<float> v = ORVO_TRY(wmm(*op.v_proj, h, v_out, hidden, MatmulTimer::Mixer));
    if (op.k_norm) {
      if (op.k_norm->size() != hd) {
        return fail(EngineError::shape("k_norm len " + std::to_string(op.k_norm->size()) +
                                       " != head_dim " + std::to_string(hd)));
      }
      k = ORVO_TRY(norm(norm_plus_one, k, *op.k_norm));
    }
    ORVO_CHECK(apply_rope_seq(k, rows, k_out, hd, rope.theta, rope.factor, start, rope.mode));
    v = ORVO_TRY(apply_v_norm(std::move(v), op.v_norm, hd));
    // The computed rows become the caches themselves.
    state.k_cache[layer] = std::move(k);
    state.v_cache[layer] = std::move(v);
    state.kv_source.set(op.attn_kind, layer);
  }

  std::optional<size_t> window;
  if (op.attn_kind == AttnKind::Sliding && config.sliding_window && *config.sliding_window != 0) {
    window = *config.sliding_window;
  }
  const float scale = query_scale(hd);
  std::vector<float> a = ORVO_TRY(ops::attention_causal_with_scale(
      q, state.k_cache[src], state.v_cache[src], heads, n_kv, hd, window, scale));
  if (op.q_gate) ORVO_CHECK(apply_sigmoid_gate(a, gate));
  return wmm(op.o_proj, a, hidden, q_dim, MatmulTimer::Mixer);
}

Result<void> Session::apply_rope_seq(std::span<float> x, size_t rows, size_t width,
                                     size_t head_dim, float theta, float factor,
                                     size_t start_pos, int mode) const {
  size_t total = 0;
  if (!mul_ok(rows, width, total) || x.size() != total) {
    return fail(EngineError::shape("rope seq buffer length mismatch"));
  }
  const size_t rot = rotary_width(head_dim, factor);
  const size_t rot_even = rot & ~static_cast<size_t>(1);
  const bool full = rot_even >= head_dim || rot < 2;
  auto rotate_row = [&](size_t t) -> Result<void> {
    std::span<float> row = x.subspan(t * width, width);
    const size_t pos = start_pos + t;
    if (mode == 0 || (mode == 1 && full)) return ops::rope_half(row, head_dim, pos, theta);
    if (mode == 1) return ops::rope_half_partial(row, head_dim, rot_even, pos, theta);
    return ops::rope_half_proportional(row, head_dim, pos, factor, theta);
  };
  if (rows == 0) return {};
  // Every row has the same shape: the first one shows any shape error, and
  // the others then go to the pool.
  ORVO_CHECK(rotate_row(0));
  std::atomic<bool> failed{false};
  parallel::for_range(rows - 1, 4, [&](size_t b, size_t e) {
    for (size_t t = b + 1; t < e + 1; ++t) {
      if (!rotate_row(t)) failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return fail(EngineError::shape("rope seq row failed"));
  return {};
}

}  // namespace orvo
