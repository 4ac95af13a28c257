// Greedy generation: prefill the prompt, then arg-max decoding until a stop
// token or the token limit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <sys/mman.h>

#include "large_pages.h"
#include "session/argmax.h"
#include "session/clock.h"
#include "session/session.h"

namespace orvo {

uint32_t greedy_argmax(std::span<const float> logits) {
  // The maximum first, in eight independent lanes (a vocabulary-long chain
  // of compares would be latency-bound), then the first index holding it:
  // the same answer as the plain scan keeping the first strict maximum.
  constexpr size_t L = 8;
  const float neg_inf = -std::numeric_limits<float>::infinity();
  float lane[L];
  for (float& m : lane) m = neg_inf;
  const size_t n = logits.size();
  const float* x = logits.data();
  size_t i = 0;
  for (; i + L <= n; i += L)
    for (size_t j = 0; j < L; ++j) lane[j] = x[i + j] > lane[j] ? x[i + j] : lane[j];
  float m = neg_inf;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  for (float v : lane) m = v > m ? v : m;
  if (!(m > neg_inf)) return 0;
  // m compares equal only to itself (or the other zero, which the scan
  // would not have preferred either).
  for (i = 0; i < n; ++i)
    if (x[i] == m) break;
  return static_cast<uint32_t>(i);
}

namespace {

// Cache rows reserved up front; longer generations grow the caches as usual.
constexpr size_t kMaxReservedRows = 2048;

// Fresh cache pages, left to fault in one by one as each step appends its
// row, cost a trap per 4 KB of every layer's keys and values; made present
// a window of rows ahead in one call instead. Only what the next steps will
// write is touched, and a buffer that moved starts over from its size.
class CachePages {
 public:
  static constexpr size_t kRowsAhead = 64;

  CachePages(CacheRows& cache, size_t row) : cache_(cache), row_(row) {}

  // Makes the pages of the next `rows` rows present when the next row
  // would pass what is known present.
  void ahead(size_t rows) {
    if (cache_.capacity() == 0 || row_ == 0) return;
    if (cache_.data() != base_) {
      base_ = cache_.data();
      ready_ = cache_.size();
    }
    if (cache_.size() + row_ <= ready_) return;
    const size_t end = std::min(cache_.capacity(), cache_.size() + rows * row_);
    if (end <= ready_) return;
#ifdef MADV_POPULATE_WRITE
    // Whole pages inside the buffer; a failure (an older kernel) leaves the
    // pages to fault in as before.
    constexpr uintptr_t kPage = kSmallPage;
    const uintptr_t b = reinterpret_cast<uintptr_t>(base_ + ready_) & ~(kPage - 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(base_ + end) & ~(kPage - 1);
    if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
#endif
    ready_ = end;
  }

 private:
  CacheRows& cache_;
  size_t row_;
  const float* base_ = nullptr;
  size_t ready_ = 0;
};

}  // namespace

Result<Generation> Session::generate(std::span<const uint32_t> prompt,
                                     const GenerateOptions& options) {
  if (options.max_tokens == 0) return fail(EngineError::invalid_param("max_tokens must be > 0"));

  const TimingScope timing(stats);
  auto run = [&]() -> Result<Generation> {
    std::vector<uint32_t> ids(prompt.begin(), prompt.end());
    if (ids.empty()) ids.push_back(1);

    decode_state = fresh_decode_state();
    // The last request's cache buffers, emptied: their pages are already in.
    for (size_t i = 0; i < decode_state->k_cache.size() && i < workspace.k_cache.size(); ++i) {
      decode_state->k_cache[i].swap(workspace.k_cache[i]);
      decode_state->k_cache[i].clear();
    }
    for (size_t i = 0; i < decode_state->v_cache.size() && i < workspace.v_cache.size(); ++i) {
      decode_state->v_cache[i].swap(workspace.v_cache[i]);
      decode_state->v_cache[i].clear();
    }
    // Room in every producing layer's caches for the prompt and the rows
    // still to come, so no step re-copies them.
    const size_t H = config.hidden_size;
    const size_t reserved = ids.size() + std::min(options.max_tokens, kMaxReservedRows);
    std::vector<CachePages> pages;
    for (size_t i = 0; H != 0 && i < weights.layers.size() && i < decode_state->k_cache.size();
         ++i) {
      const auto* a = std::get_if<AttentionOp>(&weights.layers[i].op);
      if (!a || !a->k_proj || !a->v_proj) continue;
      size_t rows = reserved;
      // A windowed cache never holds more than the prompt or two windows.
      if (const auto w = attention_window(a->attn_kind); w && *w <= kMaxReservedRows)
        rows = std::min(rows, std::max(ids.size(), 2 * *w));
      decode_state->k_cache[i].reserve(rows * (a->k_proj->len() / H));
      decode_state->v_cache[i].reserve(rows * (a->v_proj->len() / H));
      pages.emplace_back(decode_state->k_cache[i], a->k_proj->len() / H);
      pages.emplace_back(decode_state->v_cache[i], a->v_proj->len() / H);
    }
    for (CachePages& p : pages) p.ahead(ids.size() + CachePages::kRowsAhead);

    stats = GenerationStats{};
    const auto prefill_start = std::chrono::steady_clock::now();
    // The whole prompt as rows of one forward pass, whatever the layers.
    std::vector<float> logits =
        ORVO_TRY(with_decode_state([&](DecodeState& st) { return forward_rows(st, ids); }));
    if (profile_on) stats.prefill_ms = session_detail::elapsed_ms(prefill_start);

    const auto decode_start = std::chrono::steady_clock::now();
    std::vector<uint32_t> generated;
    generated.reserve(std::min(options.max_tokens, kMaxReservedRows));
    size_t count = 0;
    while (true) {
      const uint32_t tok = greedy_argmax(logits);
      const bool stop = tokenizer ? tokenizer->is_stop(tok) : tok == 0;
      if (stop) break;
      generated.push_back(tok);
      // The step after the last allowed token would never be read.
      if (++count == options.max_tokens) break;
      for (CachePages& p : pages) p.ahead(CachePages::kRowsAhead);
      logits = ORVO_TRY(forward_step(tok));
    }
    if (profile_on) stats.decode_ms = session_detail::elapsed_ms(decode_start);

    Generation g;
    g.text = decode_tokens(generated);
    g.tokens = std::move(generated);
    return g;
  };

  auto result = run();
  if (profile_on && profile) profile->stats = stats;
  if (decode_state) {
    workspace.k_cache = std::move(decode_state->k_cache);
    workspace.v_cache = std::move(decode_state->v_cache);
  }
  decode_state.reset();
  return result;
}

}  // namespace orvo
