// The softmax-attention token mixer of one layer over T rows, and its
// rotary, value-norm and output-gate helpers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "ops/attention.h"
#include "ops/rope.h"
#include "parallel.h"
#include "session/session.h"

namespace orvo {

namespace {

std::string num(size_t v) {
  return std::to_string(v);
}

// float -> size_t truncating toward zero, saturating; NaN and negatives give 0.
size_t saturating_size(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 18446744073709551616.0f) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(f);
}

bool mul_ok(size_t a, size_t b, size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Before `rows` rows are added to a windowed cache: their queries, and all
// later ones, read at most the window - 1 rows before their own, and so do
// the layers sharing this cache (same kind, same window). Older rows go only
// when the cache would pass 2 * window - 1 rows, so a step pays the move once
// per window of steps, and a cache never holds more than that or window - 1
// plus the rows of one call.
void drop_unseen_rows(CacheRows& kc, CacheRows& vc, size_t kv_dim, size_t window, size_t rows) {
  const size_t held = std::min(kc.size(), vc.size()) / kv_dim;
  const size_t keep = window - 1;
  if (held <= keep || held + rows - keep <= window) return;
  const size_t drop = (held - keep) * kv_dim;
  kc.erase(kc.begin(), kc.begin() + static_cast<std::ptrdiff_t>(drop));
  vc.erase(vc.begin(), vc.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The head norm (norm_row; a no-op when there is none) and then the rotary
// of each of `rows` rows of x, one row at a time so the row is still in
// cache for its rotation. Every row has the same shape: the first shows any
// shape error, and the others then go to the pool.
template <class NormRow>
Result<void> norm_rope_rows(std::span<float> x, size_t rows, size_t width, size_t head_dim,
                            float theta, float factor, size_t start_pos, int mode,
                            NormRow&& norm_row) {
  size_t total = 0;
  if (!mul_ok(rows, width, total) || x.size() != total) {
    return fail(EngineError::shape("rope seq buffer length mismatch"));
  }
  const size_t rot = saturating_size(static_cast<float>(head_dim) * factor);
  const size_t rot_even = rot & ~static_cast<size_t>(1);
  const bool full = rot_even >= head_dim || rot < 2;
  auto one_row = [&](size_t t) -> Result<void> {
    std::span<float> row = x.subspan(t * width, width);
    ORVO_CHECK(norm_row(row));
    const size_t pos = start_pos + t;
    if (mode == 0 || (mode == 1 && full)) return ops::rope_half(row, head_dim, pos, theta);
    if (mode == 1) return ops::rope_half_partial(row, head_dim, rot_even, pos, theta);
    return ops::rope_half_proportional(row, head_dim, pos, factor, theta);
  };
  if (rows == 0) return {};
  ORVO_CHECK(one_row(0));
  std::atomic<bool> failed{false};
  parallel::for_range(rows - 1, 4, [&](size_t b, size_t e) {
    for (size_t t = b + 1; t < e + 1; ++t) {
      if (!one_row(t)) failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return fail(EngineError::shape("rope seq row failed"));
  return {};
}

Result<void> no_norm(std::span<float>) {
  return {};
}

}  // namespace

std::optional<size_t> Session::attention_window(AttnKind kind) const {
  if (kind == AttnKind::Sliding && config.sliding_window && *config.sliding_window != 0)
    return config.sliding_window;
  return std::nullopt;
}

RopeParams Session::rope_params(AttnKind kind) const {
  return FamilyChoices::rope_params(kind, config);
}

Result<void> Session::apply_rope(std::span<float> x, size_t head_dim, size_t pos, int mode,
                                 float theta, float factor) const {
  if (mode == 0) return ops::rope_half(x, head_dim, pos, theta);
  if (mode == 1) {
    const size_t rot = saturating_size(static_cast<float>(head_dim) * factor);
    const size_t rot_even = rot & ~size_t{1};
    if (rot < 2 || rot_even >= head_dim) return ops::rope_half(x, head_dim, pos, theta);
    return ops::rope_half_partial(x, head_dim, rot_even, pos, theta);
  }
  return ops::rope_half_proportional(x, head_dim, pos, factor, theta);
}

Result<std::vector<float>> Session::apply_v_norm(std::vector<float> v,
                                                 const std::optional<std::vector<float>>& v_norm,
                                                 size_t head_dim) const {
  ORVO_CHECK(v_norm_in_place(v, v_norm, head_dim));
  return v;
}

Result<void> Session::v_norm_in_place(std::span<float> v,
                                      const std::optional<std::vector<float>>& v_norm,
                                      size_t head_dim) const {
  if (v_norm) {
    if (v_norm->size() != head_dim) {
      return fail(EngineError::shape("v_norm len " + num(v_norm->size()) + " != head_dim " +
                                     num(head_dim)));
    }
    return norm_into(norm_plus_one, v, *v_norm, v);
  }
  if (unit_v_norm()) {
    // Always the plain form.
    const std::vector<float> ones(head_dim, 1.0f);
    return norm_into(false, v, ones, v);
  }
  return {};
}

Result<std::pair<std::vector<float>, std::vector<float>>> split_interleaved_q_gate(
    std::span<const float> x, size_t seq, size_t heads, size_t head_dim) {
  size_t q_dim = 0, two_q = 0, want = 0;
  const bool overflow = __builtin_mul_overflow(heads, head_dim, &q_dim) ||
                        __builtin_mul_overflow(q_dim, size_t{2}, &two_q);
  if (overflow) two_q = std::numeric_limits<size_t>::max();
  if (overflow || q_dim == 0 || __builtin_mul_overflow(seq, two_q, &want) || x.size() != want) {
    return fail(EngineError::shape("gated q_proj out " + num(x.size()) + " != seq*2*q_dim " +
                                   num(seq) + "*" + num(two_q)));
  }
  std::vector<float> q(seq * q_dim), gate(seq * q_dim);
  for (size_t t = 0; t < seq; ++t) {
    for (size_t j = 0; j < heads; ++j) {
      const float* src = x.data() + t * two_q + 2 * j * head_dim;
      float* qd = q.data() + t * q_dim + j * head_dim;
      float* gd = gate.data() + t * q_dim + j * head_dim;
      for (size_t d = 0; d < head_dim; ++d) {
        qd[d] = src[d];
        gd[d] = src[head_dim + d];
      }
    }
  }
  return std::pair{std::move(q), std::move(gate)};
}

Result<void> apply_sigmoid_gate(std::span<float> x, std::span<const float> gate) {
  if (x.size() != gate.size()) {
    return fail(EngineError::shape("attn output gate len " + num(gate.size()) + " != attn out " +
                                   num(x.size())));
  }
  for (size_t i = 0; i < x.size(); ++i) x[i] = (1.0f / (std::exp(-gate[i]) + 1.0f)) * x[i];
  return {};
}

Result<std::vector<float>> Session::attention_mixer(const AttentionOp& op, size_t layer,
                                                    std::span<const float> h,
                                                    DecodeState& state) const {
  const std::span<const float> out = ORVO_TRY(attention_rows(op, layer, h, state));
  return std::vector<float>(out.begin(), out.end());
}

Result<std::span<const float>> Session::attention_rows(const AttentionOp& op, size_t layer,
                                                       std::span<const float> h,
                                                       DecodeState& state) const {
  const size_t H = config.hidden_size;
  const size_t heads = config.num_attention_heads;
  const size_t n_kv = config.num_kv_heads;
  const size_t start = state.pos;

  const size_t q_len = op.q_proj.len();
  if (H == 0 || q_len % H != 0)
    return fail(EngineError::shape("attn q proj weight not divisible by hidden_size"));
  const size_t rows = h.size() / H;
  const size_t q_out = q_len / H;
  const size_t q_dim = op.q_gate ? q_out / 2 : q_out;
  if (heads == 0 || q_dim % heads != 0)
    return fail(EngineError::shape("q_dim not divisible by num_attention_heads"));
  const size_t hd = q_dim / heads;
  size_t o_want = 0;
  if (__builtin_mul_overflow(q_dim, H, &o_want) || op.o_proj.len() != o_want) {
    return fail(EngineError::shape(
        "attn output proj weight shape mismatch (wo_len=" + num(op.o_proj.len()) +
        " hidden=" + num(H) + " q_dim=" + num(q_dim) + ")"));
  }

  size_t kv_dim = 0;
  if (__builtin_mul_overflow(hd, n_kv, &kv_dim)) kv_dim = std::numeric_limits<size_t>::max();
  // With well-shaped key and value weights the three products of one input
  // share one pool batch; any shape fault takes the one-by-one path and its errors.
  Scratch& sc = state.scratch;
  std::span<float> qf = Scratch::take(sc.q, rows * q_out);
  std::span<float> k_done, v_done;
  bool kv_done = false;
  // Rows appended to this layer's caches, written there by the products
  // (no copy afterwards); taken back if anything fails before they are done.
  struct Appended {
    CacheRows* kc = nullptr;
    CacheRows* vc = nullptr;
    size_t k_old = 0, v_old = 0;
    ~Appended() {
      if (kc) kc->resize(k_old);
      if (vc) vc->resize(v_old);
    }
  } appended;
  const std::optional<size_t> window = attention_window(op.attn_kind);
  if (op.k_proj && op.v_proj && op.k_proj->len() % H == 0 && op.v_proj->len() % H == 0 &&
      op.k_proj->len() / H == kv_dim && op.v_proj->len() / H == kv_dim) {
    if (layer < state.k_cache.size() && layer < state.v_cache.size()) {
      CacheRows& kc = state.k_cache[layer];
      CacheRows& vc = state.v_cache[layer];
      if (window && state.trim_windows && kv_dim != 0)
        drop_unseen_rows(kc, vc, kv_dim, *window, rows);
      appended.kc = &kc;
      appended.vc = &vc;
      appended.k_old = kc.size();
      appended.v_old = vc.size();
      kc.resize(appended.k_old + rows * kv_dim);
      vc.resize(appended.v_old + rows * kv_dim);
      k_done = std::span<float>(kc).subspan(appended.k_old);
      v_done = std::span<float>(vc).subspan(appended.v_old);
    } else {
      k_done = Scratch::take(sc.k, rows * kv_dim);
      v_done = Scratch::take(sc.v, rows * kv_dim);
    }
    const MatWeight* ws[3] = {&op.q_proj, &*op.k_proj, &*op.v_proj};
    const size_t outs[3] = {q_out, kv_dim, kv_dim};
    const std::span<float> ys[3] = {qf, k_done, v_done};
    ORVO_CHECK(wmm_shared_into(ws, h, outs, H, MatmulTimer::Mixer, ys));
    kv_done = true;
  } else {
    ORVO_CHECK(wmm_into(op.q_proj, h, q_out, H, MatmulTimer::Mixer, qf));
  }
  // q stays in the scratch buffer unless the gate split makes a new one;
  // the head norms work in place.
  std::vector<float> q_hold, gate;
  std::span<float> q = op.q_gate ? std::span<float>() : qf;
  if (op.q_gate) {
    auto [qs, gs] = ORVO_TRY(split_interleaved_q_gate(qf, rows, heads, hd));
    q_hold = std::move(qs);
    gate = std::move(gs);
    q = q_hold;
  }
  if (op.q_norm) {
    if (op.q_norm->size() != hd) {
      return fail(
          EngineError::shape("q_norm len " + num(op.q_norm->size()) + " != head_dim " + num(hd)));
    }
  }
  const RopeParams rp = rope_params(op.attn_kind);
  // Head norms and rotary in one pass over the rows.
  auto q_norm_row = [&](std::span<float> row) -> Result<void> {
    return op.q_norm ? norm_into(norm_plus_one, row, *op.q_norm, row) : no_norm(row);
  };
  ORVO_CHECK(norm_rope_rows(q, rows, q_dim, hd, rp.theta, rp.factor, start, rp.mode, q_norm_row));

  size_t src = 0;
  if (!op.k_proj || !op.v_proj) {
    const auto producer = state.kv_source.get(op.attn_kind);
    if (!producer) {
      return fail(EngineError::format("KV-consumer layer " + num(layer) +
                                      " has no producer of kind " + attn_kind_name(op.attn_kind)));
    }
    src = *producer;
  } else {
    const size_t k_len = op.k_proj->len(), v_len = op.v_proj->len();
    if (k_len % H != 0 || v_len % H != 0)
      return fail(EngineError::shape("attn kv proj weight not divisible by hidden_size"));
    const size_t k_out = k_len / H, v_out = v_len / H;
    if (k_out != kv_dim || v_out != kv_dim) {
      return fail(EngineError::shape("kv dims " + num(k_out) + "/" + num(v_out) +
                                     " != n_kv*head_dim " + num(kv_dim)));
    }
    std::span<float> k = k_done, v = v_done;
    if (!kv_done) {
      k = Scratch::take(sc.k, rows * k_out);
      v = Scratch::take(sc.v, rows * v_out);
      ORVO_CHECK(wmm_into(*op.k_proj, h, k_out, H, MatmulTimer::Mixer, k));
      ORVO_CHECK(wmm_into(*op.v_proj, h, v_out, H, MatmulTimer::Mixer, v));
    }
    if (op.k_norm) {
      if (op.k_norm->size() != hd) {
        return fail(
            EngineError::shape("k_norm len " + num(op.k_norm->size()) + " != head_dim " + num(hd)));
      }
    }
    auto k_norm_row = [&](std::span<float> row) -> Result<void> {
      return op.k_norm ? norm_into(norm_plus_one, row, *op.k_norm, row) : no_norm(row);
    };
    ORVO_CHECK(norm_rope_rows(k, rows, k_out, hd, rp.theta, rp.factor, start, rp.mode, k_norm_row));
    ORVO_CHECK(v_norm_in_place(v, op.v_norm, hd));
    if (layer >= state.k_cache.size() || layer >= state.v_cache.size())
      return fail(EngineError::shape("missing kv cache for layer " + num(layer)));
    if (appended.kc) {
      appended.kc = appended.vc = nullptr;  // the rows are already in place
    } else {
      CacheRows& kc = state.k_cache[layer];
      CacheRows& vc = state.v_cache[layer];
      if (window && state.trim_windows && kv_dim != 0)
        drop_unseen_rows(kc, vc, kv_dim, *window, rows);
      kc.insert(kc.end(), k.begin(), k.end());
      vc.insert(vc.end(), v.begin(), v.end());
    }
    state.kv_source.set(op.attn_kind, layer);
    src = layer;
  }
  if (src >= state.k_cache.size() || src >= state.v_cache.size())
    return fail(EngineError::shape("missing kv cache for layer " + num(src)));

  const float scale = query_scale(hd);
  const std::span<const float> kc = state.k_cache[src];
  const std::span<const float> vc = state.v_cache[src];
  const std::span<float> a = Scratch::take(sc.attn, q.size());
  const size_t cached = kv_dim == 0 ? 0 : kc.size() / kv_dim;
  if (rows <= 1 || cached == rows) {
    // One row, or a sequence from the first position: causal over the cache.
    ORVO_CHECK(ops::attention_causal_with_scale_into(q, kc, vc, heads, n_kv, hd, window, scale, a));
  } else {
    // Rows after earlier ones: each sees the cache up to its own position.
    const size_t before = cached >= rows ? cached - rows : 0;
    for (size_t t = 0; t < rows; ++t) {
      const size_t seen = std::min(cached, before + t + 1) * kv_dim;
      ORVO_CHECK(ops::attention_causal_with_scale_into(
          std::span<const float>(q).subspan(t * q_dim, q_dim), kc.first(std::min(seen, kc.size())),
          vc.first(std::min(seen, vc.size())), heads, n_kv, hd, window, scale,
          a.subspan(t * q_dim, q_dim)));
    }
  }
  if (op.q_gate) ORVO_CHECK(apply_sigmoid_gate(a, gate));
  const std::span<float> o = Scratch::take(sc.out, rows * H);
  ORVO_CHECK(wmm_into(op.o_proj, a, H, q_dim, MatmulTimer::Mixer, o));
  return std::span<const float>(o);
}

Result<void> Session::apply_rope_seq(std::span<float> x, size_t rows, size_t width, size_t head_dim,
                                     float theta, float factor, size_t start_pos, int mode) const {
  return norm_rope_rows(x, rows, width, head_dim, theta, factor, start_pos, mode, no_norm);
}

}  // namespace orvo
