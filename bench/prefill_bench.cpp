// Batched prefill throughput on a 0.6B-shaped random model: tokens/s,
// achieved GFLOP/s against the measured FMA peak, and causal attention's
// share of the prefill time.
#include <benchmark/benchmark.h>

#include <cmath>

#include "ops/attention.h"
#include "session_bench_common.h"

namespace {

using namespace orvo;

// Deterministic ids: id i is (i * 7919 + 13) mod vocab, so with vocab 151936 the first two are 13
// and 7932.
std::vector<uint32_t> prompt_ids(size_t n, size_t vocab) {
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>((i * 7919 + 13) % vocab);
  return ids;
}

// Multiply-adds count two FLOPs: every weight product over T rows, causal
// attention (scores and weighted values) per layer, and the head for one row.
double prefill_flops(const Session& s, size_t rows) {
  // The head is left out of the per-row count because prefill takes logits for the last row only;
  // it is added back once at the end of the return.
  const double per_row =
      2.0 * (bench::weight_values_per_token(s) - double(s.weights.lm_head.len()));
  const ModelConfig& c = s.config;
  double attn = 0;
  for (const LayerWeights& l : s.weights.layers) {
    if (const auto* a = std::get_if<AttentionOp>(&l.op)) {
      // Query width from the output projection's size: a 2048 x 1024 o_proj with hidden 1024 gives
      // q_dim 2048.
      const double q_dim = double(a->o_proj.len()) / double(c.hidden_size);
      // Causal rows see 1, 2, ..., rows keys, rows(rows+1)/2 pairs in all (131328 at 512). Scores
      // and weighted values are two products, each two FLOPs per multiply-add.
      attn += 2.0 * 2.0 * q_dim * double(rows) * double(rows + 1) / 2.0;
    }
  }
  return per_row * double(rows) + attn + 2.0 * double(s.weights.lm_head.len());
}

// Seconds of the causal attention kernel alone for one prefill of `rows`.
double attention_seconds(const Session& s, size_t rows) {
  const ModelConfig& c = s.config;
  // Falls back to 128 when the config gives no head dimension.
  const size_t hd = c.head_dim.value_or(128);
  std::vector<float> q(rows * c.num_attention_heads * hd), k(rows * c.num_kv_heads * hd),
      v(k.size());
  for (size_t i = 0; i < q.size(); ++i) q[i] = std::sin(float(i) * 0.37f);
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = std::cos(float(i) * 0.11f), v[i] = std::sin(float(i) * 0.23f);
  double best = 1e30;
  // The fastest of three passes is kept, so one slow spell does not inflate the share.
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t l = 0; l < s.weights.layers.size(); ++l) {
      // One call per layer; every layer reuses the same synthetic q, k and v.
      auto a = ops::attention_causal_with_scale(q, k, v, c.num_attention_heads, c.num_kv_heads, hd,
                                                std::nullopt, 1.0f / std::sqrt(float(hd)));
      benchmark::DoNotOptimize(a);
    }
    best = std::min(best, bench::seconds_since(t0));
  }
  return best;
}

void BM_Prefill(benchmark::State& st) {
  auto& m = bench::bench_model();
  if (!m.session) {
    st.SkipWithError(m.error.c_str());
    return;
  }
  Session& s = *m.session;
  const size_t rows = static_cast<size_t>(st.range(0));
  const std::vector<uint32_t> ids = prompt_ids(rows, s.config.vocab_size);
  const double peak = bench::fma_peak_gflops();
  double secs = 0;
  double matmul_ms = 0;
  s.profile_on = true;  // wmm then times every product
  for (auto _ : st) {
    // A fresh decode state and zeroed stats make each iteration a prefill from position zero, and
    // let the matmul times below cover that prefill alone.
    s.decode_state = s.fresh_decode_state();
    s.stats = GenerationStats{};
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = s.prefill_batched(ids);
    secs += bench::seconds_since(t0);
    if (!logits) {
      st.SkipWithError(logits.error().to_string().c_str());
      break;
    }
    matmul_ms += s.stats.mixer_matmul_ms + s.stats.ffn_matmul_ms + s.stats.lm_head_matmul_ms;
    benchmark::DoNotOptimize(logits);
  }
  s.profile_on = false;
  s.decode_state.reset();
  // Stays zero when the first prefill failed, so no counters are written.
  if (secs <= 0) return;
  const double per_prefill = secs / double(st.iterations());
  const double gflops = prefill_flops(s, rows) / per_prefill * 1e-9;
  st.counters["tokens_per_s"] = double(rows) / per_prefill;
  st.counters["GFLOP_per_s"] = gflops;
  st.counters["fma_peak_GFLOP_per_s"] = peak;
  st.counters["of_peak"] = gflops / peak;
  st.counters["matmul_share"] = matmul_ms * 1e-3 / secs;
  // Measured once after the loop, against the mean time of one prefill.
  st.counters["attention_share"] = attention_seconds(s, rows) / per_prefill;
}
BENCHMARK(BM_Prefill)
    ->Arg(128)
    ->Arg(512)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
