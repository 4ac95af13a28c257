// Greedy generation: prefill the prompt, then arg-max decoding until a stop
// token or the token limit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "session/clock.h"
#include "session/session.h"

namespace orvo {

namespace {

// First index of the strict maximum; NaN never wins, nothing to pick gives 0.
uint32_t argmax(std::span<const float> logits) {
  float best = -std::numeric_limits<float>::infinity();
  size_t idx = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (logits[i] > best) {
      best = logits[i];
      idx = i;
    }
  }
  return static_cast<uint32_t>(idx);
}

// Cache rows reserved up front; longer generations grow the caches as usual.
constexpr size_t kMaxReservedRows = 2048;

}  // namespace

Result<Generation> Session::generate(std::span<const uint32_t> prompt,
                                     const GenerateOptions& options) {
  if (options.max_tokens == 0) return fail(EngineError::invalid_param("max_tokens must be > 0"));

  auto run = [&]() -> Result<Generation> {
    std::vector<uint32_t> ids(prompt.begin(), prompt.end());
    if (ids.empty()) ids.push_back(1);

    decode_state = fresh_decode_state();
    // Room in every producing layer's caches for the rows still to come, so
    // decode steps append without re-copying them.
    const size_t decode_rows = std::min(options.max_tokens, kMaxReservedRows);
    auto reserve_rows = [&](size_t extra) {
      const size_t H = config.hidden_size;
      if (H == 0) return;
      for (size_t i = 0; i < weights.layers.size() && i < decode_state->k_cache.size(); ++i) {
        const auto* a = std::get_if<AttentionOp>(&weights.layers[i].op);
        if (!a || !a->k_proj || !a->v_proj) continue;
        auto& k = decode_state->k_cache[i];
        auto& v = decode_state->v_cache[i];
        k.reserve(k.size() + extra * (a->k_proj->len() / H));
        v.reserve(v.size() + extra * (a->v_proj->len() / H));
      }
    };

    stats = GenerationStats{};
    const auto prefill_start = std::chrono::steady_clock::now();

    bool batched = ids.size() > 1;
    for (const LayerWeights& layer : weights.layers) {
      if (!std::holds_alternative<AttentionOp>(layer.op) ||
          !std::holds_alternative<DenseFfn>(layer.ffn)) {
        batched = false;
        break;
      }
    }
    std::vector<float> logits;
    // The batched path leaves the same caches, position and logits as the
    // token-by-token one.
    if (batched) {
      logits = ORVO_TRY(prefill_batched(ids));
      // The batched layers hand over their own key/value buffers as caches.
      if (decode_state) reserve_rows(decode_rows);
    } else {
      reserve_rows(ids.size() + decode_rows);
      for (uint32_t id : ids) logits = ORVO_TRY(forward_step(id));
    }
    if (profile_on) stats.prefill_ms = session_detail::elapsed_ms(prefill_start);

    const auto decode_start = std::chrono::steady_clock::now();
    std::vector<uint32_t> generated;
    generated.reserve(std::min(options.max_tokens, kMaxReservedRows));
    size_t count = 0;
    while (true) {
      const uint32_t tok = argmax(logits);
      const bool stop = tokenizer ? tokenizer->is_stop(tok) : tok == 0;
      if (stop) break;
      generated.push_back(tok);
      logits = ORVO_TRY(forward_step(tok));
      if (++count == options.max_tokens) break;
    }
    if (profile_on) stats.decode_ms = session_detail::elapsed_ms(decode_start);

    Generation g;
    g.text = decode_tokens(generated);
    g.tokens = std::move(generated);
    return g;
  };

  auto result = run();
  if (profile_on && profile) profile->stats = stats;
  decode_state.reset();
  return result;
}

}  // namespace orvo
